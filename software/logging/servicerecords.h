#pragma once

#include <QString>
#include <QtGlobal>

// Opens this start's session log in recordsDirectory() and installs the handler that
// writes every record to it. Besides the file, records go on to the handler that was
// in place (Qt's own output on standard error) until sendRecordsToLogWindow.
// A folder that cannot be written is said once in the log and stops nothing; so is a
// log that stops taking records later (a full disk, or its size bound reached).
void startServiceRecords();
// From now on records go to the log window (and standard error, in its format)
// besides the file; the log window says where the file is (or why there is none).
void sendRecordsToLogWindow();
// From now on records go to the handler that was in place before the service
// records again (Qt's own output), never to the log window, and still to the file:
// for the end of the program, while the log window may be going.
void stopRecordsToLogWindow();
// The start runs: the oldest session logs of other starts are removed, so that the
// newest sessionLogsKept stay (a log that a running copy holds among them).
void keepServiceRecords();
// The start is refused: its own log is removed again, so that it never pushes out
// a log of a start that ran.
void discardServiceRecords();
// Ends the session log, what is queued written first; the records go on to where
// they went besides the file.
void stopServiceRecords();

// Header lines of the session log that become known during the start.
void setEmbeddedFirmware(const QString &product, const QString &revision);
void setToolVersionLine(const QString &line);

// Where the upgrade history is kept: "upgrade-history.jsonl" in recordsDirectory();
// empty when there is no records folder.
QString upgradeHistoryPath();
