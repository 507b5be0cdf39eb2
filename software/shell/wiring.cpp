#include "wiring.h"

#include "appobjects.h"
#include "drivernotice.h"
#include "installbutton.h"
#include "logwindow.h"
#include "logwindowdialog.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "sessionlog.h"
#include "sm_a.h"
#include "sm_b.h"
#include "statuspresentation.h"
#include "upgradehistory.h"
#include "workershutdown.h"
#include "writefailure.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>

#include <atomic>

namespace {

std::atomic<bool> deviceErrorSignalled { false };

QShortcut *logShortcut(QWidget *parent)
{
    auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_L), parent);
    shortcut->setContext(Qt::WindowShortcut);
    return shortcut;
}

// How a write and the check after it ended, and why nothing is offered to a unit
// of another variant.
void connectWriteOutcome(MainWindow *window)
{
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, [] { showCheckDiffers(mainWindow, sm_B->deviceInfo); });
    QObject::connect(sm_B, &SM_B::sig_InvalidProduct, [] { showOtherVariant(mainWindow, sm_B->deviceInfo); });
    if (!window || !sm_A)
        return;
    // Queued to the window ahead of the worker's "no unit" that ends the flow's
    // writing state, so sm_B->deviceInfo is still the unit written.
    QObject::connect(sm_A, &SM_A::sig_FwWriteEnded, window,
                     [](const QString &, int code, const QString &output, const QString &errorOutput) {
                         const WriteFailure failure = classifyWrite(code, output, errorOutput);
                         showWriteResult(mainWindow, failure == WriteFailure::None,
                                         writeFailureReasonId(failure), sm_B->deviceInfo);
                     });
}

} // namespace

void resetMessageHandler()
{
    qInstallMessageHandler(nullptr);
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

void connectObjects()
{
    MainWindow *window = mainWindow;

    // The handlers without a context object run in the emitting thread; every sender
    // here lives on the GUI thread, so they all run there.
    QObject::connect(window, &MainWindow::finished, resetMessageHandler);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, stopWorkerOnFinishRequest);

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected,
                     [] { showDeviceConnected(mainWindow, sm_B->deviceInfo); });
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision,
                     [] { showDifferingRevision(mainWindow, sm_B->deviceInfo); });
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, [] { showUpgradeImpossible(mainWindow); });
    if (window && window->installButton)
        QObject::connect(window->installButton, &QPushButton::clicked, sm_B, &SM_B::do_download);
    // The bar starts only when the flow really goes to write: a click in a state that
    // does not write (another product's unit, no unit) starts nothing.
    QObject::connect(sm_B->B3, &QState::entered, [] { showDownloadStarted(mainWindow); });
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, [] { showVerifying(mainWindow); });
    QObject::connect(sm_B, &SM_B::sig_FwMatches, [] { showFwMatches(mainWindow, sm_B->deviceInfo); });
    connectWriteOutcome(window);
    // Straight from the worker (queued to the window): the tool's own progress, a
    // unit it could not read, and the end of a write after a stop.
    if (window && sm_A) {
        QObject::connect(sm_A, &SM_A::sig_FwProgress, window,
                         [](int percent) { showShare(mainWindow, percent); });
        QObject::connect(sm_A, &SM_A::sig_DeviceError, window, [] { showDeviceError(mainWindow); });
        // The worker says "no unit" on every poll, twice a second; the window has
        // something to do with it only after a device error. Deciding that in the
        // worker's thread spares the window a wake-up per poll.
        deviceErrorSignalled.store(false);
        QObject::connect(
            sm_A, &SM_A::sig_DeviceError, sm_A, [] { deviceErrorSignalled.store(true); },
            Qt::DirectConnection);
        QObject::connect(
            sm_A, &SM_A::sig_NoDevConn, sm_A,
            [] {
                // Queued to the application, which outlives the worker; the window
                // may be gone by then, which mainWindow tells.
                if (deviceErrorSignalled.exchange(false)) {
#if QT_VERSION >= QT_VERSION_CHECK(5, 10, 0)
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(), [] { showDeviceErrorOver(mainWindow); },
                        Qt::QueuedConnection);
#else
                    // Before Qt 5.10 no functor is invoked in another thread; a zero
                    // timer moves to the application's thread and fires there.
                    QTimer::singleShot(0, QCoreApplication::instance(),
                                       [] { showDeviceErrorOver(mainWindow); });
#endif
                }
            },
            Qt::DirectConnection);
        // Not QThread::finished: that is emitted after the worker's last access that
        // the race detector can see ordered before the wait for it.
        QObject::connect(sm_A, &SM_A::sig_FwDownloaded, window, [] { showWriteEnded(mainWindow); });
        QObject::connect(window, &MainWindow::finished, window,
                         [] { showStopped(mainWindow, sm_A && sm_A->isRunning()); });
    }

    // More than one unit on the bus, and its end.
    if (window && sm_A) {
        QObject::connect(sm_A, &SM_A::sig_MultipleUnits, window, [](bool multiple) {
            if (multiple)
                showMultipleUnits(mainWindow);
            else
                showMultipleUnitsOver(mainWindow);
        });
    }

    // A close or a stop while the firmware is being written: the window stays, and
    // says so, until the write has ended.
    if (window && sm_A) {
        window->setWriteRunningQuery([] { return sm_A && sm_A->isWriting(); });
        QObject::connect(window, &MainWindow::closeDeferred, window, [] {
            // No further write may start; the worker ends after this one.
            if (sm_A)
                sm_A->requestStop();
            showCloseAfterWrite(mainWindow);
        });
        QObject::connect(window, &MainWindow::finished, window, [] {
            if (sm_A && sm_A->isWriting())
                showStopAfterWrite(mainWindow);
        });
        QObject::connect(sm_A, &SM_A::sig_FwDownloaded, window, [] {
            showStoppedAfterWrite(mainWindow);
            if (mainWindow)
                mainWindow->writeEnded();
        });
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
