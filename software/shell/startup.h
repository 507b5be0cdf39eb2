#pragma once

#include <QtGlobal>

// Brings every subsystem to life in a fixed order; called once by main() after
// the application object exists and before the event loop runs.
void setupApplication();

// Stops the worker and deletes the long-lived objects once the event loop has
// returned; gives back the loop's result as the process exit code.
qint32 shutdownApplication(qint32 exitCode);
