#pragma once

#include <functional>

// On POSIX systems, turns SIGTERM, SIGINT, SIGHUP and SIGQUIT (a logout, Ctrl+C in a
// terminal, a closed terminal, Ctrl+\) into a normal end of the event loop, so the
// shutdown runs (it waits for a firmware write to end) and the working directory is
// removed instead of being left behind. SIGPIPE is ignored, so a log reader that
// went with the same Ctrl+C does not end the program either. The tool itself runs
// in a session of its own, out of reach of the terminal's signals. On Windows,
// setup's and uninstall's request to close (CloseRequestListener) is taken the same
// way.
void quitOnTerminationSignals();

// What a termination signal (or the request to close) does once the program's work has begun, in place of
// ending the event loop at once: the handler runs on the GUI thread, from the event
// loop, and decides when the loop ends (during a firmware write, once it has ended,
// so that the window goes on meanwhile). Without one the loop ends at once.
void setTerminationHandler(const std::function<void()> &handler);
