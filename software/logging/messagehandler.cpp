#include "messagehandler.h"

#include <QThread>

#include <cstdlib>

QPointer<LogWindow> logWindow;

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    LogWindow *window = logWindow.data();
    if (!window)
        return;
    if (type == QtFatalMsg && QThread::currentThread() != window->thread()) {
        // The process ends before the GUI thread could show the record; waiting
        // for it could hang, since the GUI thread may be waiting for this thread.
        echoToStandardError(LogRecord::fromMessage(type, context, text));
        abort();
    }
    if (window->hasEventLoopEnded()) {
        // Shutdown: a queued record would never be shown, and the dialog is gone
        // from the screen; standard error still gets every line.
        echoToStandardError(LogRecord::fromMessage(type, context, text));
        if (type == QtFatalMsg)
            abort();
        return;
    }
    window->outputMessage(type, context, text);
}
