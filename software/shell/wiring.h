#pragma once

class MainWindow;
class SM_A;
class StatusModel;
class UsbAccessNotice;
class DriverNotice;
class UpgradeHistory;

// The window's status line: the model that decides it, owned by the window, and
// the view that draws it there. Null without a window.
StatusModel *createStatusModel(MainWindow *window);

// Ties the main window, the upgrade flow, the worker and the log window together,
// and feeds `status` (when given) from the flow and the worker. Called once during
// start-up, after the flow machine has its debug connections and before it is
// started. Needs mainWindow, sm_A, sm_B and logWindow to exist.
void connectObjects(StatusModel *status = nullptr);

// The finish request's handlers, in the order connectObjects runs them.
// Puts Qt's default message handler back; from here on nothing reaches the log dialog.
void resetMessageHandler();
// "Trying to stop sm_A", then ends the worker thread within a bound.
void stopWorkerOnFinishRequest();
// Shows the log dialog beside the main window, or hides it.
void toggleLogWindow();

// Linux: the flashing tool's own word about a unit it could not open, from every
// listing of the worker, reaches the access notice (only when it changes).
void followToolListings(SM_A *worker, UsbAccessNotice *notice);
// The records kept of the worker's work: `history` follows the worker, and the
// session log knows while a firmware write runs. Call before the worker starts.
void connectRecords(SM_A *worker, UpgradeHistory *history);

// The driver notice follows every listing of the worker: the tool's lines about a
// unit it could not open reach the notice on its own thread, and the driver check
// runs right after the listing, on the worker's. Call before the worker starts.
void connectDriverNoticeToWorker(DriverNotice *notice, SM_A *worker);
