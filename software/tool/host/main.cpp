// vantora-toolhost: runs the flashing tool for the upgrade program. The program
// starts it once; each tool start then costs the fork of this small process instead
// of the program's whole address space.
#include "toolhost.h"

#include <QCoreApplication>

#include <csignal>
#include <unistd.h>

int main(int argc, char *argv[])
{
    // Outside the terminal's session and with SIGPIPE ignored (which the tools
    // inherit), nothing but the tool itself ends a write: neither Ctrl+C nor a
    // closed terminal, nor the program dying and leaving a pipe without a reader.
    std::signal(SIGPIPE, SIG_IGN);
    if (::getsid(0) != ::getpid())
        ::setsid();
    QCoreApplication application(argc, argv);
    ToolHost host(STDIN_FILENO);
    return application.exec();
}
