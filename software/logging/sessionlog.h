#pragma once

#include "logrecord.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// The folder of the service records (the session logs and the upgrade history):
// the program's local data folder (QStandardPaths::AppLocalDataLocation of
// "vantora-upgrade", which names no organisation), ~/.local/share/vantora-upgrade
// on Linux (below XDG_DATA_HOME when set), %LOCALAPPDATA%\vantora-upgrade on
// Windows. Built here rather than taken from the application's name, so that a
// renamed executable (and every test that runs the program's code) finds the same
// folder.
QString recordsDirectory();

// How many session logs the folder keeps, and how large one may grow.
constexpr int sessionLogsKept = 20;
constexpr qint64 sessionLogLimitBytes = 10 * 1024 * 1024;
// How much of one record the file takes (a tool's whole output can be 4 MiB): the
// rest is left out, and the record's line says how large it was.
constexpr qint64 sessionLogRecordLimitBytes = 64 * 1024;

// The log file of one start of the program: a header, then every record with its
// time of day, one record a line in the standard-error format (its context left out
// where the build has none); the record's further lines follow it, each with the
// time and indented. The file is the user's own (0600 in a 0700 folder). Records are handed to a writer
// thread that writes and flushes each on its own (the file is opened for appending), so the thread that
// raised a record never waits for the disk, and a crash loses at most what was still queued.
class SessionLog
{
public:
    // Header lines whose values become known only later in the start: the file
    // holds a place of fixed width for each from the start on, filled in when the
    // value comes, so that the header stays ahead of every record.
    enum HeaderField {
        EmbeddedFirmware,
        FlashingTool,
    };

    // The open session log of the process, or null.
    static SessionLog *current();

    enum Pruning { RemoveOldLogs, KeepOldLogs };
    // Opens a new file for a start at `start` in `directory` and makes it the
    // current one (closing an earlier one); with RemoveOldLogs it removes the oldest
    // (by the time they were last written) so that the newest sessionLogsKept stay,
    // but never one that another open log holds. Returns null with the reason in
    // `error` when the folder or the header cannot be written; nothing else depends
    // on it.
    static SessionLog *open(const QString &directory, const QDateTime &start, QString *error,
                            qint64 limitBytes = sessionLogLimitBytes, Pruning pruning = RemoveOldLogs);
    // The removal of open(), for the current log's folder: for a start that has
    // turned out to be one that runs, not one refused.
    static void removeOldLogsOfCurrent();
    // Closes the current log and removes its file: a start that is refused leaves
    // nothing that would push out the logs of starts that ran.
    static void discardCurrent();
    // Called once, on the writer's thread, when the current log cannot be written
    // any more, or has reached its bound. It must not write to the session log.
    using ProblemReporter = void (*)(const QString &text);
    static void setProblemReporter(ProblemReporter reporter);
    // Writes what is queued and closes the current log.
    static void closeCurrent();
    // Hands the record to the current log, if there is one, and with `wait` returns
    // only once it is in the file. Safe against closeCurrent on another thread.
    static void addToCurrent(const LogRecord &record, bool wait);
    // Returns once what the current log has queued is in the file.
    static void drainCurrent();
    // Fills in the header field of the current log, if there is one.
    static void setHeaderFieldOfCurrent(HeaderField field, const QString &value);

    QString path() const;
    // Fills in the field's place in the header; a value longer than the place is
    // cut short with "...", a shorter one is padded with spaces.
    void setHeaderField(HeaderField field, const QString &value);
    // Queues the record with the time of day it came in.
    void add(const LogRecord &record);
    // Returns once every record queued so far is in the file.
    void drain();
    // Set while a firmware write runs: the tool runner's "will wait again" line is
    // then followed by a note that the write goes on.
    static void setWriteRunning(bool running);

    ~SessionLog();

private:
    class Writer;
    struct Place
    {
        qint64 offset;
        int width;
    };
    explicit SessionLog(Writer *writer);
    Writer *m_writer;
    Place m_places[2] = {};
};

// How many bytes the header keeps for each late field's value.
constexpr int headerFieldWidth(SessionLog::HeaderField field)
{
    return field == SessionLog::EmbeddedFirmware ? 60 : 200;
}

// The record's lines as the file holds them, stamped with `time`, each with its line
// end; empty for a type the log does not know.
QByteArray sessionLogRecord(const QByteArray &time, const LogRecord &record);
