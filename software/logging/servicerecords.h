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

// Header lines that become known during the start; the embedded firmware's
// revision also goes into every line of the upgrade history.
void setEmbeddedFirmware(const QString &product, const QString &revision);
void setToolVersionLine(const QString &line);

// The upgrade history: one JSON object a line, appended to upgradeHistoryPath()
// and never rewritten. Called by the worker as the upgrade goes on; a history that
// cannot be written is said once and stops nothing.
QString upgradeHistoryPath();
void recordUnitIdentified(const QString &serial, const QString &product, const QString &revision);
void recordWriteStarted();
// Also writes the info line on how the write ended.
void recordWriteEnded(qint32 code, qint64 milliseconds, const QString &toolError);
// A check that could not be made (the read-back failed) compared nothing: it is
// recorded as failed, not as differing.
void recordCheck(bool matched, bool compared = true);
// Only when a unit was identified since it was last left.
void recordUnitLeft();
