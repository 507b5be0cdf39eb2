#pragma once

// On POSIX systems, turns SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C in a terminal,
// a closed terminal) into a normal end of the event loop, so the shutdown runs and
// the working directory is removed instead of being left behind.
void quitOnTerminationSignals();
