#pragma once

// On POSIX systems, turns SIGTERM, SIGINT, SIGHUP and SIGQUIT (a logout, Ctrl+C in a
// terminal, a closed terminal, Ctrl+\) into a normal end of the event loop, so the
// shutdown runs (it waits for a firmware write to end) and the working directory is
// removed instead of being left behind. SIGPIPE is ignored, so a log reader that
// went with the same Ctrl+C does not end the program either. The tool itself runs
// in a session of its own, out of reach of the terminal's signals.
void quitOnTerminationSignals();
