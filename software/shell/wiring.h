#pragma once

class DriverNotice;
class SM_A;
class UpgradeHistory;

// Ties the main window, the upgrade flow, the worker and the log window together.
// Called once during start-up, after the flow machine has its debug connections
// and before it is started. Needs mainWindow, sm_A, sm_B and logWindow to exist.
void connectObjects();

// The finish request's handlers, in the order connectObjects runs them.
// Puts Qt's default message handler back; from here on nothing reaches the log dialog.
void resetMessageHandler();
// "Trying to stop sm_A", then ends the worker thread within a bound.
void stopWorkerOnFinishRequest();
// Shows the log dialog beside the main window, or hides it.
void toggleLogWindow();

// The records kept of the worker's work: `history` follows the worker, and the
// session log knows while a firmware write runs. Call before the worker starts.
void connectRecords(SM_A *worker, UpgradeHistory *history);

// The driver notice follows every listing of the worker: the tool's lines about a
// unit it could not open reach the notice on its own thread, and the driver check
// runs right after the listing, on the worker's. Call before the worker starts.
void connectDriverNoticeToWorker(DriverNotice *notice, SM_A *worker);
