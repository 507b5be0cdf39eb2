#pragma once

#include <QString>
#include <QtGlobal>

// Opens this start's session log in recordsDirectory() and installs the handler that
// writes every record to it. Besides the file, records go on to the handler that was
// in place (Qt's own output on standard error) until sendRecordsToLogWindow.
// A folder that cannot be written is said once in the log and stops nothing.
void startServiceRecords();
// From now on records go to the log window (and standard error, in its format)
// besides the file.
void sendRecordsToLogWindow();
// Ends the session log, what is queued written first; the records go on to where
// they went besides the file.
void stopServiceRecords();

// Header lines of the session log that become known during the start.
void setEmbeddedFirmware(const QString &product, const QString &revision);
void setToolVersionLine(const QString &line);

// Where the upgrade history is kept: "upgrade-history.jsonl" in recordsDirectory();
// empty when there is no records folder.
QString upgradeHistoryPath();
