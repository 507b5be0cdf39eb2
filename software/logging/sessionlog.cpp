#include "sessionlog.h"

#include "programversion.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QQueue>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThread>
#include <QTime>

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

void removeOldSessions(QDir &directory, const QString &keep)
{
    QStringList names
        = directory.entryList({ sessionPrefix + QLatin1Char('*') + sessionSuffix }, QDir::Files, QDir::Name);
    // The names sort by their start time; the newest, this one among them, stay.
    while (names.size() > sessionLogsKept) {
        const QString oldest = names.takeFirst();
        if (oldest != keep)
            directory.remove(oldest);
    }
}

// One line: a value with line ends (a tool's error text) would break the header.
QByteArray headerFieldValue(const QString &value, int width)
{
    QString text = value;
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > width) {
        int cut = width - 3;
        // Not inside a character of more than one byte.
        while (cut > 0 && (uchar(bytes.at(cut)) & 0xC0) == 0x80)
            --cut;
        bytes = bytes.left(cut) + "...";
    }
    return bytes + QByteArray(width - bytes.size(), ' ');
}
} // namespace

QString recordsDirectory()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/vantora-upgrade");
}

QByteArray sessionLogLine(const LogRecord &record)
{
    QByteArray line = standardErrorLine(record);
    if (line.endsWith('\n'))
        line.chop(1);
    return line;
}

class SessionLog::Writer : public QThread
{
public:
    Writer(const QString &path, qint64 limit)
        : m_file(path)
        , m_patchFile(path)
        , m_limit(limit)
    {
    }

    bool openFile() { return m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered); }
    QString errorString() const { return m_file.errorString(); }
    QString path() const { return m_file.fileName(); }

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
            return;
        }
        if (m_file.write(line) != line.size())
            m_failed = true; // The disk is full or gone; the records still go to the log.
        m_written += line.size();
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

SessionLog *SessionLog::current()
{
    std::lock_guard<std::mutex> locker(currentMutex);
    return currentLog;
}

SessionLog *SessionLog::open(const QString &directory, const QDateTime &start, QString *error,
                             qint64 limitBytes)
{
    closeCurrent();
    if (directory.isEmpty()) {
        *error = QStringLiteral("the system names no data folder for this user");
        return nullptr;
    }
    QDir dir(directory);
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(directory));
        return nullptr;
    }
    // Milliseconds in the name: two starts within a second (a test, a restart)
    // still get a file each, and the names sort by time.
    QString name = sessionPrefix + start.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + sessionSuffix;
    for (int i = 1; dir.exists(name) && i < 1000; ++i)
        name = sessionPrefix + start.addMSecs(i).toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))
            + sessionSuffix;
    auto *writer = new Writer(dir.filePath(name), limitBytes);
    if (!writer->openFile()) {
        *error
            = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(writer->path()), writer->errorString());
        delete writer;
        return nullptr;
    }
    writer->start();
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
    writer->enqueue(header);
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
    m_writer->enqueue(time + ' ' + sessionLogLine(record) + '\n');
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
