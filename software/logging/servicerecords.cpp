#include "servicerecords.h"

#include "messagehandler.h"
#include "programversion.h"
#include "sessionlog.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace {
// Set on the GUI thread during the start, read by every thread that logs.
QAtomicPointer<std::remove_pointer<QtMessageHandler>::type> handlerBefore;
QAtomicInt toLogWindow;

std::mutex historyMutex; // a standard mutex, which the race detector understands
QString historyPath;
bool historyFailureSaid = false;
QString embeddedRevision;
// The unit the history lines are about.
QString unitSerial;
QString unitProduct;
QString unitRevision;
bool unitKnown = false;

void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // A fatal record ends the process in the next handler: it must be in the
    // file before.
    SessionLog::addToCurrent(LogRecord::fromMessage(type, context, text), type == QtFatalMsg);
    if (toLogWindow.loadAcquire())
        messageHandler(type, context, text);
    else if (QtMessageHandler next = handlerBefore.loadAcquire())
        next(type, context, text);
}

// Called with historyMutex held.
void appendHistory(const QString &event, QJsonObject fields)
{
    if (historyPath.isEmpty())
        return;
    fields.insert(QStringLiteral("time"),
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("serial"), unitSerial);
    fields.insert(QStringLiteral("product"), unitProduct);
    fields.insert(QStringLiteral("revision"), unitRevision);
    fields.insert(QStringLiteral("program_version"), programVersion());
    fields.insert(QStringLiteral("embedded_revision"), embeddedRevision);
    const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
    // Opened for appending for each line and closed again: lines of other
    // programs (a newer version's fields among them) stay as they are, and every
    // line is in the file once the call returns.
    QFile file(historyPath);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Append)
        && file.write(line) == line.size() && file.flush();
    if (!written && !historyFailureSaid) {
        historyFailureSaid = true;
        const QString reason = file.errorString();
        // The message handler takes no lock of the history: logging here is safe.
        qWarning().noquote() << "The upgrade history" << QDir::toNativeSeparators(historyPath)
                             << "cannot be written (" + reason + "); the upgrade goes on without it.";
    }
}
} // namespace

void sendRecordsToLogWindow()
{
    toLogWindow.storeRelease(1);
}

void startServiceRecords()
{
    toLogWindow.storeRelease(0);
    static bool drainAtExit = false;
    if (!drainAtExit) {
        drainAtExit = true;
        // A start that fails ends the process from main, past the shutdown: the
        // records of why are still queued then.
        std::atexit([] { SessionLog::drainCurrent(); });
    }
    const QtMessageHandler before = qInstallMessageHandler(recordingHandler);
    if (before != recordingHandler)
        handlerBefore.storeRelease(before);
    const QString directory = recordsDirectory();
    QString error;
    SessionLog *log = SessionLog::open(directory, QDateTime::currentDateTime(), &error);
    {
        std::lock_guard<std::mutex> locker(historyMutex);
        historyPath = directory.isEmpty() ? QString() : directory + QStringLiteral("/upgrade-history.jsonl");
        historyFailureSaid = false;
        embeddedRevision.clear();
        unitKnown = false;
    }
    if (!log) {
        qWarning().noquote() << "No session log is kept:" << error << "- the program works on without it.";
        return;
    }
    qInfo().noquote() << "This session's log:" << QDir::toNativeSeparators(log->path());
}

void stopServiceRecords()
{
    SessionLog::closeCurrent();
}

void setEmbeddedFirmware(const QString &product, const QString &revision)
{
    {
        std::lock_guard<std::mutex> locker(historyMutex);
        embeddedRevision = revision;
    }
    SessionLog::setHeaderFieldOfCurrent(SessionLog::EmbeddedFirmware,
                                        QStringLiteral("%1, revision %2").arg(product, revision));
}

void setToolVersionLine(const QString &line)
{
    SessionLog::setHeaderFieldOfCurrent(SessionLog::FlashingTool, line);
}

QString upgradeHistoryPath()
{
    std::lock_guard<std::mutex> locker(historyMutex);
    return historyPath;
}

void recordUnitIdentified(const QString &serial, const QString &product, const QString &revision)
{
    std::lock_guard<std::mutex> locker(historyMutex);
    unitSerial = serial;
    unitProduct = product;
    unitRevision = revision;
    unitKnown = true;
    appendHistory(QStringLiteral("identified"), {});
}

void recordWriteStarted()
{
    SessionLog::setWriteRunning(true);
    std::lock_guard<std::mutex> locker(historyMutex);
    appendHistory(QStringLiteral("write started"), {});
}

void recordWriteEnded(qint32 code, qint64 milliseconds, const QString &toolError)
{
    SessionLog::setWriteRunning(false);
    QString line = QStringLiteral("The firmware write ended: the tool's exit code %1, after %2 s")
                       .arg(code)
                       .arg(double(milliseconds) / 1000.0, 0, 'f', 1);
    if (!toolError.isEmpty())
        line += QStringLiteral("; the tool said: ") + toolError;
    qInfo().noquote() << line;
    std::lock_guard<std::mutex> locker(historyMutex);
    QJsonObject fields { { QStringLiteral("code"), code },
                         { QStringLiteral("duration_ms"), double(milliseconds) } };
    if (!toolError.isEmpty())
        fields.insert(QStringLiteral("tool_error"), toolError);
    appendHistory(QStringLiteral("write ended"), fields);
}

void recordCheck(bool matched, bool compared)
{
    std::lock_guard<std::mutex> locker(historyMutex);
    appendHistory(!compared     ? QStringLiteral("check failed")
                      : matched ? QStringLiteral("check matched")
                                : QStringLiteral("check differed"),
                  {});
}

void recordUnitLeft()
{
    std::lock_guard<std::mutex> locker(historyMutex);
    if (!unitKnown)
        return;
    appendHistory(QStringLiteral("unit left"), {});
    unitKnown = false;
}
