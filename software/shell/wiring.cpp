#include "wiring.h"

#include "appobjects.h"
#include "drivernotice.h"
#include "installbutton.h"
#include "logwindow.h"
#include "logwindowdialog.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "servicerecords.h"
#include "sessionlog.h"
#include "sm_a.h"
#include "sm_b.h"
#include "statuslineview.h"
#include "statusmodel.h"
#include "statuspresentation.h"
#ifdef Q_OS_LINUX
#include "usbaccessnotice.h"
#endif
#include "upgradehistory.h"
#include "workershutdown.h"
#include "writefailure.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

QShortcut *logShortcut(QWidget *parent)
{
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_L), parent);
    shortcut->setContext(Qt::WindowShortcut);
    return shortcut;
}

// Calls `call` on the thread of `context`, from any thread.
template<typename Call> void postTo(QObject *context, Call call)
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 10, 0)
    QMetaObject::invokeMethod(context, call, Qt::QueuedConnection);
#else
    // Before Qt 5.10 no functor is invoked in another thread; a zero timer moves to
    // the context's thread and fires there.
    QTimer::singleShot(0, context, call);
#endif
}

// The flow's states and the worker's reports, as facts for the status line.
void connectStatusModel(StatusModel *status, SM_A *worker, SM_B *flow)
{
    QObject::connect(flow->B1, &QState::entered, status, &StatusModel::unitGone);
    QObject::connect(flow, &SM_B::sig_UnitIdentified, status, &StatusModel::unitIdentified);
    QObject::connect(flow->B2, &QState::entered, status, &StatusModel::unitOffered);
    QObject::connect(flow->B3, &QState::entered, status, &StatusModel::writeStarted);
    QObject::connect(flow->B4, &QState::entered, status, &StatusModel::checkStarted);
    QObject::connect(flow->B7, &QState::entered, status, &StatusModel::unitOffered);
    QObject::connect(flow->B8, &QState::entered, status, &StatusModel::unitOfOtherProduct);
    QObject::connect(flow->B9, &QState::entered, status, &StatusModel::unitBlank);
    if (!worker)
        return;
    // Queued to the GUI thread ahead of the worker's "no unit" that ends the flow's
    // writing state.
    QObject::connect(
        worker, &SM_A::sig_FwWriteEnded, status,
        [status](const QString &serial, int code, const QString &output, const QString &errorOutput) {
            status->writeEnded(serial, classifyWrite(code, output, errorOutput));
        });
    QObject::connect(worker, &SM_A::sig_FwCheckEnded, status,
                     [status](const QString &serial, int outcome, int code, const QString &output,
                              const QString &errorOutput, const QString &problem) {
                         status->checkEnded(serial, CheckOutcome(outcome),
                                            classifyReadBack(code, output, errorOutput),
                                            code == 0 && !problem.isEmpty());
                     });
    QObject::connect(worker, &SM_A::sig_MultipleUnits, status, &StatusModel::multipleUnits);
    QObject::connect(worker, &SM_A::sig_DeviceError, status, [status] { status->unitUnreadable(); });
    // The worker says "no unit" on every poll, twice a second; the status has
    // something to do with it only after a device error. Deciding that on the
    // worker's thread spares the GUI thread a wake-up per poll.
    auto errorSaid = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(
        worker, &SM_A::sig_DeviceError, worker, [errorSaid] { errorSaid->store(true); },
        Qt::DirectConnection);
    QPointer<StatusModel> model(status);
    QObject::connect(
        worker, &SM_A::sig_NoDevConn, worker,
        [errorSaid, model] {
            if (errorSaid->exchange(false) && model)
                postTo(model, [model] {
                    if (model)
                        model->unitUnreadableOver();
                });
        },
        Qt::DirectConnection);
}

// What the window's progress bar and button do along the flow.
void connectProgress(MainWindow *window, SM_A *worker, SM_B *flow)
{
    QObject::connect(flow, &SM_B::sig_UpgradeImpossible, window, [window] { showUpgradeImpossible(window); });
    // The bar starts only when the flow really goes to write: a click in a state that
    // does not write (another product's unit, no unit) starts nothing.
    QObject::connect(flow->B3, &QState::entered, window, [window] { showDownloadStarted(window); });
    QObject::connect(flow, &SM_B::sig_UploadingVerifying, window, [window] { showVerifying(window); });
    QObject::connect(flow, &SM_B::sig_FwMatches, window, [window] { showFwMatches(window); });
    QObject::connect(flow, &SM_B::sig_FwDiffers, window, [window] { showFwDiffers(window); });
    if (!worker)
        return;
    // Straight from the worker (queued to the window): the tool's own progress and
    // the end of a write after a stop.
    QObject::connect(worker, &SM_A::sig_FwProgress, window,
                     [window](int percent) { showShare(window, percent); });
    // Not QThread::finished: that is emitted after the worker's last access that
    // the race detector can see ordered before the wait for it.
    QObject::connect(worker, &SM_A::sig_FwDownloaded, window, [window] { showWriteEnded(window); });
}

// Escape or Q, and a close, while the firmware may be being written: the window
// stays, and says so, until the write has ended; a write that failed keeps it open.
void connectStopAndClose(MainWindow *window, SM_A *worker, StatusModel *status)
{
    QPointer<SM_A> running(worker);
    QObject::connect(window, &MainWindow::finished, window, [window, running, status] {
        const bool writing = running && running->isWriting();
        showStopped(window, running && running->isRunning());
        if (status)
            status->stopRequested(writing);
    });
    if (!worker)
        return;
    window->setWriteRunningQuery([running] { return running && running->isWriting(); });
    QObject::connect(window, &MainWindow::closeDeferred, window, [running, status] {
        // No further write may start; the worker ends after this one.
        if (running)
            running->requestStop();
        if (status)
            status->closeDeferred();
    });
    // The close is carried out when the write is over (sig_FwDownloaded, which comes
    // last), and only after a write that worked.
    auto written = std::make_shared<bool>(false);
    QObject::connect(worker, &SM_A::sig_FwWriteEnded, window,
                     [written](const QString &, int code, const QString &output, const QString &errorOutput) {
                         *written = classifyWrite(code, output, errorOutput) == WriteFailure::None;
                     });
    QObject::connect(worker, &SM_A::sig_FwDownloaded, window,
                     [window, written] { window->writeEnded(*written); });
}

} // namespace

void resetMessageHandler()
{
    // Qt's own output from here on, as before the log window, and nothing more into
    // the log window, which the end of the program takes down. The session log still
    // gets every record, the end of a write and the shutdown among them.
    stopRecordsToLogWindow();
    qInfo() << "Msg-handler reset";
}

void stopWorkerOnFinishRequest()
{
    stopWorkerOnFinish(sm_A);
}

void toggleLogWindow()
{
    if (logWindow)
        logWindow->toggle_visibility(mainWindow);
}

StatusModel *createStatusModel(MainWindow *window)
{
    if (!window)
        return nullptr;
    auto *status = new StatusModel(window->config().desiredDeviceType, window);
    auto *view = new StatusLineView(window);
    QObject::connect(status, &StatusModel::changed, view, &StatusLineView::show);
    return status;
}

#ifdef Q_OS_LINUX
void followToolListings(SM_A *worker, UsbAccessNotice *notice)
{
    if (!worker || !notice)
        return;
    // Only a change crosses to the GUI thread: the worker lists twice a second.
    // `last` is touched only on the worker's thread, where the listing is reported.
    auto last = std::make_shared<QStringList>();
    QObject::connect(
        worker, &SM_A::sig_Listed, worker,
        [last, notice](const DfuDeviceList &list) {
            if (list.unopened == *last)
                return;
            *last = list.unopened;
            QMetaObject::invokeMethod(notice, "listingReported", Qt::QueuedConnection,
                                      Q_ARG(QStringList, list.unopened));
        },
        Qt::DirectConnection);
}
#endif

void connectObjects(StatusModel *status)
{
    MainWindow *window = mainWindow;

    // The handlers without a context object run in the emitting thread; every sender
    // here lives on the GUI thread, so they all run there.
    QObject::connect(window, &MainWindow::finished, resetMessageHandler);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, stopWorkerOnFinishRequest);

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    if (window && window->installButton)
        QObject::connect(window->installButton, &QPushButton::clicked, sm_B, &SM_B::do_download);
    if (status)
        connectStatusModel(status, sm_A, sm_B);
    if (window) {
        connectProgress(window, sm_A, sm_B);
        connectStopAndClose(window, sm_A, status);
    }

    // Both exist whether or not the log option was given; without it they toggle an
    // empty dialog.
    if (window)
        QObject::connect(logShortcut(window), &QShortcut::activated, toggleLogWindow);
    if (logWindow && logWindow->dialog())
        QObject::connect(logShortcut(logWindow->dialog()), &QShortcut::activated, toggleLogWindow);
}

void connectRecords(SM_A *worker, UpgradeHistory *history)
{
    // On the worker's thread, right around the tool's run: the runner's "will wait
    // again" line during a write, the usual course at the chip's speed, is followed
    // in the session log by a note that the write goes on. Set before the history's
    // line of the start, cleared before its info line of the end.
    QObject::connect(
        worker, &SM_A::sig_FwDownloading, worker, [] { SessionLog::setWriteRunning(true); },
        Qt::DirectConnection);
    QObject::connect(
        worker, &SM_A::sig_FwWriteEnded, worker, [] { SessionLog::setWriteRunning(false); },
        Qt::DirectConnection);
    if (history)
        history->follow(worker);
}

void connectDriverNoticeToWorker(DriverNotice *notice, SM_A *worker)
{
    if (!notice || !worker)
        return;
    QObject::connect(worker, &SM_A::sig_Listed, notice, &DriverNotice::listed);
    // Asking Windows' device list is a blocking call: it stays on the worker's
    // thread, which lists anyway, and so is never made more often than a listing.
    if (const auto check = notice->driverCheckAfterListing())
        QObject::connect(worker, &SM_A::sig_Listed, worker, check, Qt::DirectConnection);
}
