#include "terminationsignals.h"

#include "closerequest.h"
#include "platform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QSocketNotifier>

namespace {
// Receives the signals on the GUI thread and holds what is done with them.
class TerminationNotifier : public QSocketNotifier
{
public:
    using QSocketNotifier::QSocketNotifier;
    std::function<void()> handler;
};
QPointer<TerminationNotifier> terminationNotifier;

// The Windows program's counterpart: setup's or uninstall's request to close.
class CloseRequestNotifier : public CloseRequestListener
{
public:
    using CloseRequestListener::CloseRequestListener;
    std::function<void()> handler;
};
QPointer<CloseRequestNotifier> closeRequestNotifier;
} // namespace

void setTerminationHandler(const std::function<void()> &handler)
{
    if (terminationNotifier)
        terminationNotifier->handler = handler;
    if (closeRequestNotifier)
        closeRequestNotifier->handler = handler;
}

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int signalPipe[2] = { -1, -1 };

// Only async-signal-safe work here: the event loop picks the byte up.
void onSignal(int signalNumber)
{
    const char byte = char(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}
} // namespace

void quitOnTerminationSignals()
{
    if (currentPlatform() == Platform::Windows || signalPipe[0] >= 0)
        return;
        // Close-on-exec: a process this program starts has no business with it.
#ifdef SOCK_CLOEXEC
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    for (int end : signalPipe)
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
#endif
    auto *notifier
        = new TerminationNotifier(signalPipe[1], QSocketNotifier::Read, QCoreApplication::instance());
    terminationNotifier = notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        char byte = 0;
        if (::read(signalPipe[1], &byte, 1) == 1)
            qInfo() << "Received signal" << int(byte) << "- quitting";
        if (notifier->handler)
            notifier->handler();
        else
            QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGQUIT (Ctrl+\ in a terminal) too: its default, a core dump, would leave the
    // working directory behind and not wait for a write.
    for (int signalNumber : { SIGTERM, SIGINT, SIGHUP, SIGQUIT })
        sigaction(signalNumber, &action, nullptr);
    // A log read through a pipe ("2>&1 | tee") loses its reader to the same Ctrl+C;
    // the next line must not end the program before its shutdown has run.
    std::signal(SIGPIPE, SIG_IGN);
}
#else
void quitOnTerminationSignals()
{
    if (currentPlatform() != Platform::Windows || closeRequestNotifier)
        return;
    // Windows has no termination signals; what ends the program from outside, short
    // of killing it, is setup or uninstall asking it to close, which is taken as a
    // signal is elsewhere: a write under way is finished first.
    auto *notifier = new CloseRequestNotifier(QCoreApplication::instance());
    closeRequestNotifier = notifier;
    if (!notifier->isListening())
        qWarning().noquote() << "Setup cannot ask this program to close:" << notifier->errorString();
    QObject::connect(notifier, &CloseRequestListener::closeRequested, notifier, [notifier] {
        qInfo() << "Setup or uninstall asked the program to close";
        if (notifier->handler)
            notifier->handler();
        else
            QCoreApplication::quit();
    });
}
#endif
