#include "messagehandler.h"

#include <QThread>

#include <cstdlib>

QPointer<LogWindow> logWindow;

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    LogWindow *window = logWindow.data();
    if (!window)
        return;
    const bool onGuiThread = QThread::currentThread() == window->thread();
    if (type == QtFatalMsg && !onGuiThread) {
        // The process ends before the GUI thread could show the record; waiting
        // for it could hang, since the GUI thread may be waiting for this thread.
        echoToStandardError(LogRecord::fromMessage(type, context, text));
        abort();
    }
    if (onGuiThread) {
        // Shown at once; the loop's end is this thread's own doing.
        if (!window->hasEventLoopEnded()) {
            window->outputMessage(type, context, text);
            return;
        }
    } else if (window->queueUnlessLoopEnded(type, context, text)) {
        return;
    }
    // Shutdown: a queued record would never be shown, and the dialog is gone from
    // the screen; standard error still gets every line.
    echoToStandardError(LogRecord::fromMessage(type, context, text));
    if (type == QtFatalMsg)
        abort();
}
