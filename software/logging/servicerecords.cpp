#include "servicerecords.h"

#include "messagehandler.h"
#include "programversion.h"
#include "sessionlog.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QDateTime>
#include <QDebug>
#include <QDir>

#include <cstdlib>
#include <type_traits>

namespace {
// Set on the GUI thread during the start, read by every thread that logs.
QAtomicPointer<std::remove_pointer<QtMessageHandler>::type> handlerBefore;
QAtomicInt toLogWindow;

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
    SessionLog::setHeaderFieldOfCurrent(SessionLog::EmbeddedFirmware,
                                        QStringLiteral("%1, revision %2").arg(product, revision));
}

void setToolVersionLine(const QString &line)
{
    SessionLog::setHeaderFieldOfCurrent(SessionLog::FlashingTool, line);
}

QString upgradeHistoryPath()
{
    const QString directory = recordsDirectory();
    return directory.isEmpty() ? QString() : directory + QStringLiteral("/upgrade-history.jsonl");
}
