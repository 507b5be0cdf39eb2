// vantora-toolhost: runs the flashing tool for the upgrade program. The program
// starts it once; each tool start then costs the fork of this small process instead
// of the program's whole address space.
#include "toolhost.h"

#include <QCoreApplication>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Outside the terminal's session and with SIGPIPE blocked, nothing but the tool
    // itself ends a write: neither Ctrl+C nor a closed terminal, nor this host dying
    // and leaving the tool's output pipes without a reader (its writes then fail with
    // EPIPE). QProcess sets the child's SIGPIPE back to the default, but it keeps the
    // signal mask, which the tool inherits through exec.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    if (::getsid(0) != ::getpid())
        ::setsid();
    // The host only waits on a few descriptors; Qt's own event dispatcher does
    // that with fewer system calls per tool run than GLib's. The setting is
    // read when the application is made and is not passed on to the tools.
    const bool choseDispatcher = !qEnvironmentVariableIsSet("QT_NO_GLIB");
    if (choseDispatcher)
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    if (choseDispatcher)
        qunsetenv("QT_NO_GLIB");
    ToolHost host(STDIN_FILENO);
    return application.exec();
}
