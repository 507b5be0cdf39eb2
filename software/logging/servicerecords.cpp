#include "servicerecords.h"

#include "logwindowdialog.h"
#include "messagehandler.h"
#include "programversion.h"
#include "sessionlog.h"

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QMetaObject>

#include <cstdlib>
#include <type_traits>

namespace {
// Set on the GUI thread during the start, read by every thread that logs.
QAtomicPointer<std::remove_pointer<QtMessageHandler>::type> handlerBefore;
QAtomicInt toLogWindow;
// Qt's own output, where the finish request's reset sends the records (besides the
// file), whatever handler was in place before the service records.
QAtomicPointer<std::remove_pointer<QtMessageHandler>::type> qtDefaultHandler;
QAtomicInt toQtDefault;
// What the log window's note says about this session's log; GUI thread only.
QString sessionLogNote;

// Where records go besides the file, for a record that is not to go into it.
void passOn(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (toLogWindow.loadAcquire())
        messageHandler(type, context, text);
    else if (QtMessageHandler next
             = (toQtDefault.loadAcquire() ? qtDefaultHandler : handlerBefore).loadAcquire())
        next(type, context, text);
}

void showSessionLogNote(const QString &note)
{
    if (logWindow && logWindow->dialog())
        QMetaObject::invokeMethod(logWindow->dialog(), "setSessionLogNote", Qt::AutoConnection,
                                  Q_ARG(QString, note));
}

// On the writer's thread, once: the log stopped taking records.
void sessionLogStopped(const QString &text)
{
    const QMessageLogContext none;
    passOn(QtWarningMsg, none, text);
    if (toLogWindow.loadAcquire())
        showSessionLogNote(text);
}

void recordingHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // A fatal record ends the process in the next handler: it must be in the
    // file before.
    SessionLog::addToCurrent(LogRecord::fromMessage(type, context, text), type == QtFatalMsg);
    passOn(type, context, text);
}

} // namespace

void sendRecordsToLogWindow()
{
    toLogWindow.storeRelease(1);
    showSessionLogNote(sessionLogNote);
}

void stopRecordsToLogWindow()
{
    toQtDefault.storeRelease(1);
    toLogWindow.storeRelease(0);
}

void keepServiceRecords()
{
    SessionLog::removeOldLogsOfCurrent();
}

void discardServiceRecords()
{
    SessionLog::discardCurrent();
}

void startServiceRecords()
{
    toLogWindow.storeRelease(0);
    toQtDefault.storeRelease(0);
    static bool drainAtExit = false;
    if (!drainAtExit) {
        drainAtExit = true;
        // A start that fails ends the process from main, past the shutdown: the
        // records of why are still queued then.
        std::atexit([] { SessionLog::drainCurrent(); });
    }
    // Qt hands out its own handler only as the one replaced: installing none puts it
    // in place. Done while the start is still the only thread that logs.
    const QtMessageHandler before = qInstallMessageHandler(nullptr);
    qtDefaultHandler.storeRelease(qInstallMessageHandler(recordingHandler));
    if (before != recordingHandler)
        handlerBefore.storeRelease(before);
    SessionLog::setProblemReporter(sessionLogStopped);
    const QString directory = recordsDirectory();
    QString error;
    // The old logs stay until the start is known to run (keepServiceRecords): a
    // copy refused beside a running one removes none.
    SessionLog *log = SessionLog::open(directory, QDateTime::currentDateTime(), &error, sessionLogLimitBytes,
                                       SessionLog::KeepOldLogs);
    if (!log) {
        sessionLogNote
            = QStringLiteral("No session log is kept: %1 - the program works on without it.").arg(error);
        qWarning().noquote() << sessionLogNote;
        return;
    }
    sessionLogNote = QStringLiteral("This session's log: %1").arg(QDir::toNativeSeparators(log->path()));
    qInfo().noquote() << sessionLogNote;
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
