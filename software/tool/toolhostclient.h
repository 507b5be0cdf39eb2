#pragma once

#include <QString>

// The tool host: a small QtCore-only process (vantora-toolhost) that starts every
// tool run for the program, so that a start forks that process and not the whole
// GUI program. It runs in its own session with SIGPIPE blocked, so a Ctrl+C or a
// hang-up in the program's terminal, or the program's death, never reaches a
// running tool. It ends when the program has gone (after a tool run still going
// has finished); a host that has ended is started again by the next run, and a
// run it cannot carry out reports -1 like a tool that cannot be started.
//
// Only POSIX systems use it; elsewhere runTool starts the tool itself.

// Unpacks the host from the resources into `directory` and starts it. From then on
// every runTool goes through it. Returns false (and logs) when it could not start;
// runs then try again and report -1 while it cannot.
bool startToolHost(const QString &directory);

// Closes the control channel and waits a little for the host to end. Runs after
// this start the tool in this process again.
void stopToolHost();

// The running host's process id, or -1.
qint64 toolHostProcessId();
