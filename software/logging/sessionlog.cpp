#include "sessionlog.h"

#include "privatefile.h"
#include "programversion.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQueue>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTime>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {
const QString sessionPrefix = QStringLiteral("session-");
const QString sessionSuffix = QStringLiteral(".log");

QAtomicInt writeRunning;
// Standard mutexes: the race detector cannot see how Qt 5's own mutex orders
// two threads, and records come from every thread.
std::mutex currentMutex;
SessionLog *currentLog = nullptr;

// The tool runner's line when a tool runs longer than its first wait.
const QString waitAgainText = QStringLiteral("will wait again, forever");

std::atomic<SessionLog::ProblemReporter> problemReporter { nullptr };

// By age, not by name: a clock set wrong puts a name in the future, where it would
// stay for ever and push every later log out. A log that a running copy holds is
// never removed (it would write into a deleted file) and counts among those kept.
void removeOldSessions(QDir &directory, const QString &keep)
{
    QFileInfoList logs = directory.entryInfoList({ sessionPrefix + QLatin1Char('*') + sessionSuffix },
                                                 QDir::Files | QDir::Hidden);
    std::sort(logs.begin(), logs.end(), [](const QFileInfo &a, const QFileInfo &b) {
        const QDateTime first = a.lastModified();
        const QDateTime second = b.lastModified();
        return first != second ? first > second : a.fileName() > b.fileName();
    });
    int kept = 1; // this start's own
    for (const QFileInfo &log : logs) {
        if (log.fileName() == keep)
            continue;
        if (kept < sessionLogsKept || isPrivateFileHeld(log.filePath())) {
            ++kept;
            continue;
        }
        directory.remove(log.fileName());
    }
}

const char *typeName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug";
    case QtWarningMsg:
        return "Warning";
    case QtCriticalMsg:
        return "Critical";
    case QtFatalMsg:
        return "Fatal";
    case QtInfoMsg:
        return "Info";
    }
    return nullptr;
}

// A tool's output as it came: CR LF line ends (Windows) and progress bars redrawn
// with a bare CR, thousands of times in one line. Each line keeps what a terminal
// would have shown last.
QList<QByteArray> visibleLines(QByteArray text)
{
    text.replace("\r\n", "\n");
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray &line : lines) {
        if (!line.contains('\r'))
            continue;
        const QList<QByteArray> states = line.split('\r');
        line.clear();
        for (auto state = states.crbegin(); state != states.crend(); ++state) {
            if (!state->isEmpty()) {
                line = *state;
                break;
            }
        }
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Not inside a character of more than one byte.
int characterBoundary(const QByteArray &bytes, int cut)
{
    while (cut > 0 && (uchar(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// One line: a value with line ends (a tool's error text) would break the header.
QByteArray headerFieldValue(const QString &value, int width)
{
    QString text = value;
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > width)
        bytes = bytes.left(characterBoundary(bytes, width - 3)) + "...";
    return bytes + QByteArray(width - bytes.size(), ' ');
}
} // namespace

QString recordsDirectory()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/vantora-upgrade");
}

QByteArray sessionLogRecord(const QByteArray &time, const LogRecord &record)
{
    const char *type = typeName(record.type);
    if (!type)
        return QByteArray();
    const QByteArray text = record.text.toUtf8();
    QList<QByteArray> lines = visibleLines(text);
    if (lines.isEmpty())
        lines.append(QByteArray());
    QByteArray first = time + ' ' + type + ": " + lines.takeFirst();
    // Release builds carry no context: nothing to say then.
    if (!record.file.isNull() || !record.function.isNull() || record.line != 0) {
        first += " (" + (record.file.isNull() ? QByteArray("(null)") : record.file) + ':'
            + QByteArray::number(record.line) + ", "
            + (record.function.isNull() ? QByteArray("(null)") : record.function) + ')';
    }
    QByteArray bytes = first + '\n';
    const QByteArray indent = time + QByteArray(5, ' ');
    for (const QByteArray &line : lines) {
        bytes += indent + line + '\n';
        if (bytes.size() > sessionLogRecordLimitBytes)
            break;
    }
    if (bytes.size() > sessionLogRecordLimitBytes) {
        bytes = bytes.left(characterBoundary(bytes, int(sessionLogRecordLimitBytes)));
        bytes.truncate(bytes.lastIndexOf('\n') + 1);
        bytes += indent + "[cut: the record held " + QByteArray::number(text.size())
            + " bytes; the rest is not in this file]\n";
    }
    return bytes;
}

class SessionLog::Writer : public QThread
{
public:
    Writer(const QString &path, qint64 limit)
        : m_path(path)
        , m_patchFile(path)
        , m_limit(limit)
    {
    }

    // Held locked while open: the clean-up of another start leaves it alone.
    bool openFile(QString *error) { return openPrivateFileForAppend(m_file, m_path, true, error); }
    QString path() const { return m_path; }
    // Before the thread runs: a log whose first lines cannot be written is none.
    bool writeNow(const QByteArray &bytes, QString *error)
    {
        if (m_file.write(bytes) == bytes.size()) {
            m_written += bytes.size();
            return true;
        }
        *error = QStringLiteral("%1 cannot be written: %2")
                     .arg(QDir::toNativeSeparators(path()), m_file.errorString());
        return false;
    }
    void removeFile()
    {
        m_file.close();
        QFile::remove(path());
    }

    void enqueue(const QByteArray &line) { enqueueJob({ -1, line }); }
    // Overwrites the bytes at `offset`, which an earlier line has written.
    void enqueuePatch(qint64 offset, const QByteArray &bytes) { enqueueJob({ offset, bytes }); }

    void drain()
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        while (!m_queue.isEmpty() || m_busy)
            m_drained.wait(locker);
    }

    void end()
    {
        {
            std::lock_guard<std::mutex> locker(m_mutex);
            m_ending = true;
            m_wake.notify_all();
        }
        wait();
        // The thread's last touch of the queue was under the lock: taking it once
        // more orders that before the queue is destroyed, where the race detector
        // cannot see through QThread::wait.
        std::lock_guard<std::mutex> ended(m_mutex);
    }

protected:
    void run() override
    {
        std::unique_lock<std::mutex> locker(m_mutex);
        for (;;) {
            while (m_queue.isEmpty() && !m_ending)
                m_wake.wait(locker);
            if (m_queue.isEmpty()) {
                m_drained.notify_all();
                return;
            }
            const Job job = m_queue.dequeue();
            m_busy = true;
            locker.unlock();
            if (job.offset < 0)
                writeLine(job.bytes);
            else
                patch(job.offset, job.bytes);
            locker.lock();
            m_busy = false;
            if (m_queue.isEmpty())
                m_drained.notify_all();
        }
    }

private:
    struct Job
    {
        qint64 offset; // negative: appended
        QByteArray bytes;
    };

    void enqueueJob(const Job &job)
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_ending)
            return;
        m_queue.enqueue(job);
        m_wake.notify_all();
    }

    // One write per record: with the file unbuffered and opened for appending the
    // record is in the file as soon as the call returns, whatever happens next.
    void writeLine(const QByteArray &line)
    {
        if (m_full || m_failed)
            return;
        const QByteArray last = QByteArrayLiteral("The session log has reached its limit of ")
            + QByteArray::number(m_limit / (1024 * 1024))
            + QByteArrayLiteral(" MiB; later records are not in this file.\n");
        if (m_written + line.size() + last.size() > m_limit) {
            m_full = true;
            m_file.write(last);
            // Said where the technician looks as well: nobody reads a log's last line
            // while the program runs.
            reportProblem(QStringLiteral("The session log %1 has reached its limit of %2 MiB; later records "
                                         "are not in it.")
                              .arg(QDir::toNativeSeparators(path()))
                              .arg(m_limit / (1024 * 1024)));
            return;
        }
        if (m_file.write(line) != line.size()) {
            // The disk is full or gone; the records still go to the log window and
            // standard error, which say so once.
            m_failed = true;
            reportProblem(QStringLiteral("The session log %1 has stopped (%2); later records are not in it.")
                              .arg(QDir::toNativeSeparators(path()), m_file.errorString()));
            return;
        }
        m_written += line.size();
    }

    static void reportProblem(const QString &text)
    {
        if (const ProblemReporter report = problemReporter.load())
            report(text);
    }

    // Writes through a handle of its own: the appending one writes at the end
    // whatever its position. The size stays as it is.
    void patch(qint64 offset, const QByteArray &bytes)
    {
        if (m_failed || offset + bytes.size() > m_written)
            return;
        if (!m_patchFile.isOpen() && !m_patchFile.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            return;
        if (m_patchFile.seek(offset))
            m_patchFile.write(bytes);
    }

    const QString m_path;
    QFile m_file;
    QFile m_patchFile;
    const qint64 m_limit;
    qint64 m_written = 0;
    bool m_full = false;
    bool m_failed = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    QQueue<Job> m_queue;
    bool m_busy = false;
    bool m_ending = false;
};

SessionLog::SessionLog(Writer *writer)
    : m_writer(writer)
{
}

SessionLog::~SessionLog()
{
    m_writer->end();
    delete m_writer;
}

void SessionLog::setProblemReporter(ProblemReporter reporter)
{
    problemReporter.store(reporter);
}

void SessionLog::removeOldLogsOfCurrent()
{
    std::lock_guard<std::mutex> locker(currentMutex);
    if (!currentLog)
        return;
    const QFileInfo own(currentLog->path());
    QDir directory = own.absoluteDir();
    removeOldSessions(directory, own.fileName());
}

void SessionLog::discardCurrent()
{
    SessionLog *log = nullptr;
    {
        std::lock_guard<std::mutex> locker(currentMutex);
        log = currentLog;
        currentLog = nullptr;
    }
    if (!log)
        return;
    log->m_writer->end();
    log->m_writer->removeFile();
    delete log;
}

SessionLog *SessionLog::current()
{
    std::lock_guard<std::mutex> locker(currentMutex);
    return currentLog;
}

SessionLog *SessionLog::open(const QString &directory, const QDateTime &start, QString *error,
                             qint64 limitBytes, Pruning pruning)
{
    closeCurrent();
    if (directory.isEmpty()) {
        *error = QStringLiteral("the system names no data folder for this user");
        return nullptr;
    }
    if (!makeRecordsFolder(directory, error))
        return nullptr;
    QDir dir(directory);
    // Milliseconds in the name: two starts within a second (a test, a restart)
    // still get a file each, and the names sort by time.
    QString name = sessionPrefix + start.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + sessionSuffix;
    for (int i = 1; dir.exists(name) && i < 1000; ++i)
        name = sessionPrefix + start.addMSecs(i).toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))
            + sessionSuffix;
    auto *writer = new Writer(dir.filePath(name), limitBytes);
    if (!writer->openFile(error)) {
        delete writer;
        return nullptr;
    }
    auto *log = new SessionLog(writer);
    // Everything that makes the file readable on its own comes first, before any
    // record; the two values known only later get a place of their own here.
    const auto line = [](const QString &text) { return "# " + text.toUtf8() + '\n'; };
    QByteArray header = line(QStringLiteral("Vantora Firmware Upgrade Tool %1").arg(programVersion()));
    const QString lateFields[] = { QStringLiteral("Embedded firmware: "), QStringLiteral("Flashing tool: ") };
    for (const HeaderField field : { EmbeddedFirmware, FlashingTool }) {
        const QByteArray label = "# " + lateFields[field].toUtf8();
        log->m_places[field] = { header.size() + label.size(), headerFieldWidth(field) };
        header += label + headerFieldValue(QStringLiteral("(not known yet)"), headerFieldWidth(field)) + '\n';
    }
    header += line(QStringLiteral("Operating system: %1 (%2 %3, %4)")
                       .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                            QSysInfo::currentCpuArchitecture()));
    header += line(QStringLiteral("Qt: %1 (built with %2)")
                       .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR)));
    header += line(
        QStringLiteral("Started: %1").arg(start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz t"))));
    if (!writer->writeNow(header, error)) {
        writer->removeFile();
        delete log;
        return nullptr;
    }
    writer->start();
    if (pruning == RemoveOldLogs)
        removeOldSessions(dir, name);
    std::lock_guard<std::mutex> locker(currentMutex);
    currentLog = log;
    return log;
}

void SessionLog::addToCurrent(const LogRecord &record, bool wait)
{
    // Under the lock, so that a log closed meanwhile is never written to.
    std::lock_guard<std::mutex> locker(currentMutex);
    if (!currentLog)
        return;
    currentLog->add(record);
    if (wait)
        currentLog->drain();
}

void SessionLog::drainCurrent()
{
    std::lock_guard<std::mutex> locker(currentMutex);
    if (currentLog)
        currentLog->drain();
}

void SessionLog::closeCurrent()
{
    SessionLog *log = nullptr;
    {
        std::lock_guard<std::mutex> locker(currentMutex);
        log = currentLog;
        currentLog = nullptr;
    }
    delete log;
}

QString SessionLog::path() const
{
    return m_writer->path();
}

void SessionLog::setHeaderField(HeaderField field, const QString &value)
{
    m_writer->enqueuePatch(m_places[field].offset, headerFieldValue(value, m_places[field].width));
}

void SessionLog::setHeaderFieldOfCurrent(HeaderField field, const QString &value)
{
    std::lock_guard<std::mutex> locker(currentMutex);
    if (currentLog)
        currentLog->setHeaderField(field, value);
}

void SessionLog::add(const LogRecord &record)
{
    const QByteArray time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
    m_writer->enqueue(sessionLogRecord(time, record));
    // The first wait for a tool is shorter than a write at the chip's speed: during
    // a write the line is the usual course, not a failure, and the file says so.
    if (writeRunning.loadAcquire() && record.text.startsWith(waitAgainText)) {
        m_writer->enqueue(time
                          + " Info: the firmware write is still running (a write takes about half a "
                            "minute); waiting for it is normal\n");
    }
}

void SessionLog::drain()
{
    m_writer->drain();
}

void SessionLog::setWriteRunning(bool running)
{
    writeRunning.storeRelease(running ? 1 : 0);
}
