#pragma once

class SM_A;

// Stops the worker within a bound: asks it to stop and waits waitMs for its thread.
// A worker still in a tool run (the firmware write, but also a read-back, an
// identification or a listing) is waited for up to toolRunWaitMs more, as long as
// that run lasts. The thread is never ended from outside: a tool run cut off there
// would leave the tool unwaited for and the run's records half written, and the
// thread could die holding their locks. Returns true when the thread has ended.
// Writes "Oops, SM_A not dead yet" when the first wait was not enough.
bool stopWorker(SM_A *worker, int waitMs, int toolRunWaitMs = 120000);

// The handler for the main window's finish request: "Trying to stop sm_A", then a
// stop request. A worker that is writing is not waited for; any other is waited for
// up to 1000 ms, and one still in a tool run then (a long read-back) is left to end
// after it: the window stays responsive, and the shutdown waits for the worker.
void stopWorkerOnFinish(SM_A *worker);

// Takes the place of deleting the worker at shutdown: stops it with stopWorker and
// deletes it once its thread has ended. A thread still in a tool run after the
// bounds is left to the process exit (deleting a running QThread aborts) and false
// is returned; the pointer is nulled either way.
bool shutdownWorker(SM_A *&worker, int waitMs, int toolRunWaitMs = 120000);
