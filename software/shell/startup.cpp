#include "startup.h"

#include "appobjects.h"
#include "deviceinfo.h"
#include "sm_a.h"
#include "sm_b.h"
#include "workershutdown.h"

#include "drivernotice.h"
#include "fonts.h"
#include "fwinfo.h"
#include "guisettings.h"
#include "handover.h"
#include "instancelock.h"
#include "logwindowdialog.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "options.h"
#include "platform.h"
#include "productinfo.h"
#include "programversion.h"
#include "servicerecords.h"
#include "simulatorbackend.h"
#include "statusmodel.h"
#include "statuspresentation.h"
#include "terminationsignals.h"
#include "toolrunner.h"
#include "translation.h"
#include "uilanguage.h"
#include "upgradehistory.h"
#ifdef Q_OS_LINUX
#include "usbaccessnotice.h"
#endif
#include "wiring.h"
#include "workdir.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

QPointer<MainWindow> mainWindow;
SM_A *sm_A = nullptr;
SM_B *sm_B = nullptr;

namespace {
// After the pause of the shutdown, how long the worker may still take to end, and
// how long a tool run (a write at the chip's speed is the longest) is allowed to
// finish before the process gives up on it.
constexpr int workerShutdownWaitMs = 3000;
constexpr int workerShutdownToolRunWaitMs = 120000;
// How often the holder of the locks looks whether their files are still there.
constexpr int lockRenewMs = 5000;
// How often a copy that waits for an earlier write tries the unit lock again.
constexpr int unitLockRetryMs = 500;
// How long a second copy waits for the running copy to show its window. The
// running copy answers from its event loop, which nothing blocks for long.
constexpr int handoverTimeoutMs = 5000;

const QString handedOverText = QStringLiteral(
    "The Vantora Firmware Upgrade Tool is already running. Its window has been brought to the front; use it "
    "to upgrade the unit.");
const QString stillRunningText = QStringLiteral(
    "The Vantora Firmware Upgrade Tool is already running, or is still ending. Wait a moment, then start it "
    "again.");

// Why the self-test could not start the tool at all; empty when it ran.
QString toolStartError;
QPointer<QTimer> unitLockRetry;
// What the window's status line says; owned by the window.
QPointer<StatusModel> statusModel;
#ifdef Q_OS_LINUX
QPointer<UsbAccessNotice> accessNotice;
#endif
// Where later copies of the program ask this one for its window; only a copy that
// holds the instance lock has one.
QPointer<HandoverServer> handoverServer;

void startWorker()
{
    qInfo() << "Starting sm_A";
    sm_A->start();
}

// Every tool inherits the unit lock and the working directory's lock, so that a
// tool that outlives the program (a write, when the program was killed) keeps both:
// the next copy neither identifies the unit during the write nor removes the
// directory the tool works in.
void passLocksToTools()
{
    QVector<int> descriptors = unitLockDescriptors();
    if (workDirLockDescriptor() >= 0)
        descriptors << workDirLockDescriptor();
    setToolInheritedDescriptors(descriptors);
}

// A temporary folder that lets no program run (mounted noexec on hardened
// systems) is nothing a photographer can change: the tool and the firmware are
// unpacked again into a folder of the user's own, one after the other, until the
// tool starts there. The directory that does not work is removed as the next one
// takes its place; every tool run from then on starts from, and inherits the lock
// of, the new one. With none that works, `result` is that of the last try.
void runSelfTestElsewhere(ToolResult *result)
{
    const QString temporary = QDir::toNativeSeparators(workDirParent());
    for (const QString &parent : fallbackWorkDirParents()) {
        const QString shown = QDir::toNativeSeparators(parent);
        if (!folderLetsProgramsRun(parent)) {
            qInfo().noquote() << "Not working in" << shown << "either: it does not let programs run.";
            continue;
        }
        QString error;
        if (!makePrivateFolder(parent, &error)
            || !workDir.moveTo(parent, { FirmwareDfu, FirmwareBin, DfuUtilExe }, &error)) {
            qInfo().noquote() << "Cannot work in" << shown << QStringLiteral("(%1).").arg(error);
            continue;
        }
        makeExecutable(toolPath());
        setToolDirectory(workDir.path());
        passLocksToTools();
        qInfo().noquote() << QStringLiteral(
                                 "The temporary folder %1 does not let programs run; working in %2 "
                                 "instead.")
                                 .arg(temporary, QDir::toNativeSeparators(workDir.path()));
        runToolSelfTest(result);
        if (result->startError.isEmpty())
            return;
        qInfo().noquote() << "The flashing tool cannot run in" << QDir::toNativeSeparators(workDir.path())
                          << "either:" << result->startError;
    }
}

// From the first tool run on: the self-test, the worker and the flow. Reached at
// once in the usual case; after waiting, once the earlier write has ended.
void startToolWork()
{
    passLocksToTools();
    runStartupSelfTest();
}

// A termination signal during a firmware write: the shutdown would wait for the
// write with the event loop stopped, the window frozen and saying nothing for as
// long as the write takes. The window goes on instead, says that the program ends
// when the write has ended, and the program ends then, whatever its outcome.
void endWhenNoWriteRuns()
{
    if (!sm_A || !sm_A->isWriting()) {
        QCoreApplication::quit();
        return;
    }
    qInfo() << "The firmware is being written: the program ends when the write has ended";
    // No write may start after this one.
    sm_A->requestStop();
    if (statusModel)
        statusModel->endingAfterWrite();
    // A second signal connects once more: the loop ends all the same, once.
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    // The write may have ended between the first look and the connection.
    if (!sm_A->isWriting())
        QCoreApplication::quit();
}

// `earlierToolWaitMs`: how long this copy waited for a tool of an earlier one, or
// -1 when it did not wait.
void startFlow(DriverNotice *driverNotice, qint64 earlierToolWaitMs = -1)
{
    registerDeviceMetaTypes();
    const FW_Info &desired = desiredFwInfo();
    sm_A = new SM_A(workFilePath(FirmwareDfu), workFilePath(FirmwareBin), workFilePath(UploadedFw));
    sm_A->noDevicePeriod = 500;
    sm_A->devicePeriod = 1000;
    sm_A->connectDebugTrace();
    // The history goes with the worker, whose signals it follows to the end. It is
    // the story of real units: a simulated one (its serial made up, its writes
    // pretended) keeps none, so that nothing in it can be taken for a unit's.
    auto *history = new UpgradeHistory(simulator::use ? QString() : upgradeHistoryPath(), programVersion(),
                                       desired.revision, sm_A);
    // Before the worker's first record: the write of the copy that was gone ended
    // before this copy identifies the unit again.
    if (earlierToolWaitMs >= 0)
        history->earlierToolEnded(earlierToolWaitMs);
    connectRecords(sm_A, history);

    sm_B = new SM_B(sm_A, desired.product, desired.revision, desired.valid);
    sm_B->addDebugConnections();

    connectObjects(statusModel);
    connectDriverNoticeToWorker(driverNotice, sm_A);
#ifdef Q_OS_LINUX
    if (accessNotice)
        followToolListings(sm_A, accessNotice);
#endif
    QObject::connect(sm_B, &QStateMachine::started, startWorker);
    setTerminationHandler(endWhenNoWriteRuns);
    sm_B->start();
}

// A tool an earlier copy started holds the unit lock (the copy itself is gone, or
// the instance lock would have refused this one): the window says so and the
// program tries again twice a second, with the event loop running.
void waitForEarlierWrite(DriverNotice *driverNotice)
{
    // The lock says that a tool holds the unit, not what it does: a write, or a
    // read of a copy that was killed during the check.
    qWarning().noquote() << QStringLiteral(
                                "A flashing tool started earlier is still working on the unit (it holds "
                                "the unit lock %1); waiting for it to end before looking for units.")
                                .arg(QDir::toNativeSeparators(unitLockPath()));
    if (statusModel)
        statusModel->earlierToolRunning();
    auto *timer = new QTimer(mainWindow);
    unitLockRetry = timer;
    timer->setInterval(unitLockRetryMs);
    QPointer<DriverNotice> notice(driverNotice);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, notice, waited] {
        QString error;
        const UnitLockResult result = takeUnitLock(&error);
        if (result == UnitLockResult::Busy)
            return;
        timer->stop();
        timer->deleteLater();
        if (result == UnitLockResult::Failed) {
            qWarning().noquote()
                << "Waiting for the earlier flashing tool has ended: the unit lock cannot be "
                   "taken:"
                << error;
            if (statusModel)
                statusModel->waitFailed(error);
            return;
        }
        qInfo() << "The earlier flashing tool has ended; going on.";
        if (statusModel)
            statusModel->earlierToolEnded();
        startToolWork();
        startFlow(notice, waited.elapsed());
    });
    // Escape or Q while waiting: nothing is started any more.
    QObject::connect(mainWindow, &MainWindow::finished, timer, [timer] {
        timer->stop();
        showStopped(mainWindow, false);
        if (statusModel)
            statusModel->stopRequested(false);
    });
    timer->start();
}

// The window's language, before anything is shown: the boxes of a start that
// fails speak it too. The records stay in English.
void chooseWindowLanguage()
{
    const LanguageChoice choice = chooseLanguage(currentLanguageSources(forcedLanguage));
    if (!choice.unknownForced.isEmpty())
        qWarning().noquote() << QStringLiteral("The language \"%1\" is not one the program speaks (%2): the "
                                               "window is in English.")
                                    .arg(choice.unknownForced, shippedLanguages().join(QStringLiteral(", ")));
    QString error;
    GUI_Config.translation = loadTranslation(choice.language, &error);
    if (!error.isEmpty())
        qWarning().noquote() << "The texts of" << choice.language << "cannot be read (" << error
                             << "): the window is in English.";
    qInfo().noquote() << "Window language:" << choice.language;
    useFallbackFontsFor(choice.language);
    if (choice.language != QLatin1String("en") && !installQtTranslation(choice.language))
        qInfo().noquote() << "Qt's own texts (dialog buttons) stay in English: no Qt translation for"
                          << choice.language;
}

// The lock's refusal names folders and reasons for service; the box frames it in
// the user's language.
QString lockErrorShown(const QString &lockError)
{
    return uiText(QStringLiteral("box_lockFailed"), QStringLiteral("%1")).arg(lockError);
}

// Another copy holds the instance lock: rather than leave the user with a second
// window that cannot work, this copy asks the running one to show its window and
// ends. `lockDetail` (the lock file, the holder's number) is for the log only.
void handOverToRunningCopy(const QString &lockDetail)
{
    // A refused start keeps no log: twenty of them would push out the logs of the
    // starts that ran. What it says goes to standard error as before.
    discardServiceRecords();
    qInfo().noquote() << lockDetail;
    QString detail;
    if (askRunningCopyForItsWindow(handoverName(), handoverTimeoutMs, &detail)) {
        qInfo() << "The running copy has brought its window to the front; this copy ends.";
        reportStartupNotice(handedOverText, false, uiText(QStringLiteral("box_handedOver"), handedOverText));
        return;
    }
    // Starting up before its window exists, ending, or hanging: nothing to show yet.
    qWarning().noquote() << "The running copy did not answer:" << detail;
    reportStartupNotice(stillRunningText, true, uiText(QStringLiteral("box_stillRunning"), stillRunningText));
}

// Once the window exists, so that every request finds something to show.
void listenForLaterCopies()
{
    auto *server = new HandoverServer(qApp);
    QString error;
    if (!server->listen(handoverName(), &error)) {
        qWarning().noquote() << QStringLiteral(
                                    "A copy started later cannot ask this one for its window (%1): "
                                    "it will only be told that the program is running.")
                                    .arg(error);
        delete server;
        return;
    }
    handoverServer = server;
    QObject::connect(server, &HandoverServer::windowRequested, mainWindow, [] {
        qInfo() << "Another copy was started: bringing the window to the front";
        bringWindowToFront(mainWindow);
    });
}
} // namespace

bool setupApplication()
{
#ifdef Q_OS_UNIX
    // A parent that ignores SIGCHLD hands that on to this program: the kernel would
    // then reap every tool as it ends, and no run could learn how its tool ended.
    ::signal(SIGCHLD, SIG_DFL);
#endif
    // First, so that a termination signal during the start-up steps is held until
    // the event loop runs and still ends through the shutdown (which removes the
    // working directory), instead of killing the process half set up.
    quitOnTerminationSignals();
    // Every record of the start also goes to its own file in the records folder,
    // with the log window or without it.
    startServiceRecords();
    parseOptions(*qApp);
    setDefaultFont();
    chooseWindowLanguage();

    logWindow = new LogWindow;
    logWindow->dialog()->setButtonTexts(uiText(QStringLiteral("log_clear"), QStringLiteral("clear")),
                                        uiText(QStringLiteral("log_save"), QStringLiteral("save output")),
                                        uiText(QStringLiteral("log_hide"), QStringLiteral("hide log")));
    if (useLogWindow)
        sendRecordsToLogWindow();

    // Everything the tool reads and writes lives in the working directory: without
    // it (or with the files cut short) the program has nothing sound to work with.
    if (!workDir.isValid()) {
        const QString english = QStringLiteral("Cannot create the working directory in %1 (%2). Set %3 "
                                               "to a writable directory with free space.");
        const QString folder = QDir::toNativeSeparators(workDirParent());
        reportFatalStartupError(
            english.arg(folder, workDir.errorString(), temporaryDirectoryVariables()),
            uiText(QStringLiteral("box_workDirFailed"), english)
                .arg(folder, workDir.errorString(), temporaryDirectoryVariables()));
        return false;
    }
    bool waitForUnitLock = false;
    if (!simulator::use) {
        QString lockError;
        bool anotherCopy = false;
        if (!lockAgainstSecondCopy(&lockError, &anotherCopy)) {
            if (anotherCopy)
                handOverToRunningCopy(lockError);
            else
                reportFatalStartupError(lockError, lockErrorShown(lockError));
            return false;
        }
        // Before the first tool run: a tool of an earlier copy may still be writing.
        const UnitLockResult unitLock = takeUnitLock(&lockError);
        if (unitLock == UnitLockResult::Failed) {
            reportFatalStartupError(lockError, lockErrorShown(lockError));
            return false;
        }
        waitForUnitLock = unitLock == UnitLockResult::Busy;
        // A lock folder removed while the program runs (a cleared ~/.cache) is made
        // again with the locks in it, before the second place can go as well; the
        // tools started from then on get the new unit lock too. The hand-over's
        // socket went with the folder: it is made again after the locks, in the
        // folder they made again, so that a copy started later is answered.
        auto *renewal = new QTimer(qApp);
        QObject::connect(renewal, &QTimer::timeout, renewal, [] {
            if (renewProgramLocks() && unitLockTaken() && !waitingForEarlierWrite())
                passLocksToTools();
            if (handoverServer)
                handoverServer->listenAgainIfGone();
        });
        renewal->start(lockRenewMs);
    }
    // Not refused: this start's log counts among those kept.
    keepServiceRecords();
    // A run that was killed leaves its working directory behind; the tool of one
    // that still runs holds its directory, which stays.
    removeStaleWorkDirs();

    // Without its script simulator mode has nothing to run: the window says so
    // instead of trying a script that is not there every half second.
    bool simulatorMissing = false;
    if (simulator::use) {
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
        simulatorMissing = !locateSimulator();
        configureSimulator(false);
    } else {
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
        setToolDirectory(workDir.path());
    }

    qInfo() << "Compiled for platform (OS):" << currentPlatform() << "with 'DEBUG'"
            << (debugBuild ? "defined" : "not defined");

    QString extractError;
    if (!extractResources({ FirmwareDfu, FirmwareBin, DfuUtilExe }, true, &extractError)) {
        const QString english = QStringLiteral(
            "Cannot unpack the flashing tool and the firmware into the working directory %1 (%2).");
        const QString folder = QDir::toNativeSeparators(workDir.path());
        reportFatalStartupError(
            english.arg(folder, extractError),
            uiText(QStringLiteral("box_unpackFailed"), english).arg(folder, extractError));
        return false;
    }
    makeExecutable(toolPath());
    if (!waitForUnitLock && !simulatorMissing)
        startToolWork();

    const FW_Info &desired = desiredFwInfo();
    qInfo().noquote() << "Desired (embedded)" << fwInfoText(desired);
    setEmbeddedFirmware(productShortName(desired.product.type), desired.revision);

    QString error;
    const QString settingsPath = QStringLiteral(":resources/settings_GUI.json");
    if (!loadGuiConfig(settingsPath, desired.product.type, desired.revision, &error)) {
        reportFatalStartupError(
            error,
            uiText(QStringLiteral("box_fileOpenFailed"), QStringLiteral("Couldn't open file: %1"))
                .arg(settingsPath));
        return false;
    }

    mainWindow = createMainWindow(GUI_Config, nullptr, simulator::use);
    mainWindow->setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
    statusModel = createStatusModel(mainWindow);
    if (!toolStartError.isEmpty())
        statusModel->toolCannotRun(toolStartError);
    // The window has decoded its background picture and keeps the scaled pixels;
    // reading it and the settings mapped pages of the unpacked files next to them again.
    releaseResourcePages(QStringLiteral(":resources/background.jpg"));
    releaseResourcePages(QStringLiteral(":resources/background@2x.jpg"));
    releaseEmbeddedPages({ FirmwareDfu, FirmwareBin, DfuUtilExe });
    if (!simulator::use)
        listenForLaterCopies();
#ifdef Q_OS_LINUX
    // The tool silently leaves out a unit this user may not open; tell the user why
    // nothing happens instead. The check reads Linux's USB device list.
    if (!simulator::use && currentPlatform() == Platform::Linux) {
        accessNotice = new UsbAccessNotice(mainWindow);
        QObject::connect(accessNotice.data(), &UsbAccessNotice::accessRefusedChanged, statusModel.data(),
                         &StatusModel::accessRefused);
    }
#endif
    // On Windows a unit the tool cannot open, or does not see, is one without the
    // WinUSB driver; Windows' device list tells which driver it has instead.
    DriverNotice *driverNotice = nullptr;
    if (!simulator::use && currentPlatform() == Platform::Windows) {
        driverNotice = new DriverNotice(mainWindow);
        driverNotice->followDriverState(createSystemDriverProbe());
        connectDriverNotice(driverNotice, statusModel);
    }

    // Without the script nothing is started at all: no self-test, no polling. A
    // script that failed the check is never run.
    if (waitForUnitLock)
        waitForEarlierWrite(driverNotice);
    else if (simulatorMissing) {
        mainWindow->disableDownload();
        statusModel->simulatorNotInstalled();
    } else
        startFlow(driverNotice);

    // Everything up to here ran once: Qt's platform set-up, the fonts, the style
    // sheets, decoding the picture, unpacking, the self-test. The pages of
    // code and constant data it touched are handed back before the window is shown;
    // what showing it and the work from here on use comes back from the files. The
    // worker thread starts only once the event loop runs, but others run already
    // (Qt's display reader, its bus connection and thread pool, the session log's
    // writer): the hand-back touches only segments that none of them can unmap.
    releaseMappedFilePages();
    mainWindow->show();
    return true;
}

QString runStartupSelfTest()
{
    ToolResult result;
    runToolSelfTest(&result);
    // The tool of the simulator is a script outside the working directory.
    if (!result.startError.isEmpty() && !simulator::use)
        runSelfTestElsewhere(&result);
    setToolVersionLine(result.startError.isEmpty() ? result.output.section(QLatin1Char('\n'), 0, 0).trimmed()
                                                   : result.startError);
    toolStartError = result.startError;
    if (!toolStartError.isEmpty()) {
        qWarning().noquote()
            << "The flashing tool cannot run:" << toolStartError
            << "- no unit can be upgraded (the temporary folder and the user's own folders were tried).";
        if (statusModel)
            statusModel->toolCannotRun(toolStartError);
    }
    return toolStartError;
}

bool waitingForEarlierWrite()
{
    return unitLockRetry && unitLockRetry->isActive();
}

qint32 shutdownApplication(qint32 exitCode)
{
    qInfo() << "app.exec() returns: " << exitCode;
    // From here on the window is going: a copy started now is told to wait.
    delete handoverServer;
    if (sm_B)
        sm_B->stop();
    if (sm_A)
        sm_A->requestStop();
    qInfo() << "Waiting 2 s before deleting objects";
    QThread::sleep(2);
    // Deleting a running worker would wait for ever if a tool run hangs; this waits
    // within a bound, letting a tool run (a firmware write above all) finish first.
    shutdownWorker(sm_A, workerShutdownWaitMs, workerShutdownToolRunWaitMs);
    delete sm_B;
    sm_B = nullptr;
    endRemainingThreads();
    return exitCode;
}

void endRemainingThreads()
{
    QThreadPool::globalInstance()->waitForDone();
    stopServiceRecords();
}
