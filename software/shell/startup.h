#pragma once

#include <QtGlobal>

class MainWindow;

// Brings every subsystem to life in a fixed order; called once by main() after
// the application object exists and before the event loop runs. Returns false
// when the program cannot start (its settings are unreadable); the user has then
// been told why.
bool setupApplication();

// Runs the tool's self-test. When the tool cannot be started at all (TMPDIR
// forbids running programs, the tool or the host that starts it is missing), logs
// why as a warning and says so on the window's status line (at once, or when the
// window is made). Returns that reason; empty when the tool ran.
QString runStartupSelfTest();

// True while the program waits for a firmware write that an earlier copy started
// (its tool holds the unit lock): the window says so and nothing polls yet.
bool waitingForEarlierWrite();

// Stops the worker and deletes the long-lived objects once the event loop has
// returned; gives back the loop's result as the process exit code.
qint32 shutdownApplication(qint32 exitCode);

// Ends the threads the program leaves behind once its worker is gone: Qt's shared
// pool (Qt converts and scales the window's pictures on it; its idle threads end on
// their own 30 s later, possibly while the process exits) and the session log's
// writer. The process then ends with one thread, which the leak check at exit
// needs. Records after this go to standard error only.
void endRemainingThreads();
