#pragma once

class SM_A;

// Stops the worker within a bound: asks it to stop and waits waitMs for its thread.
// A worker still writing the firmware is waited for up to writeWaitMs more (the
// write is never cut short while it makes progress); any other worker still running
// (a hanging tool run) is terminated. Returns true when the thread has ended.
// Writes "Oops, SM_A not dead yet" when the first wait was not enough.
bool stopWorker(SM_A *worker, int waitMs, int writeWaitMs = 120000);

// The handler for the main window's finish request: "Trying to stop sm_A", then
// stopWorker with a 1000 ms wait; a worker that is writing the firmware is only
// asked to stop (it ends after the write) and not waited for.
void stopWorkerOnFinish(SM_A *worker);

// Takes the place of deleting the worker at shutdown: stops it with stopWorker and
// deletes it once its thread has ended. A thread that could not be ended even by
// termination is left to the process exit (deleting a running QThread aborts) and
// false is returned; the pointer is nulled either way.
bool shutdownWorker(SM_A *&worker, int waitMs, int writeWaitMs = 120000);
