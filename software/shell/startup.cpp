#include "startup.h"

#include "appobjects.h"
#include "deviceinfo.h"
#include "sm_a.h"
#include "sm_b.h"

#include "drivernotice.h"
#include "fonts.h"
#include "fwinfo.h"
#include "guisettings.h"
#include "instancelock.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "options.h"
#include "platform.h"
#include "simulatorbackend.h"
#include "terminationsignals.h"
#include "toolrunner.h"
#ifdef Q_OS_LINUX
#include "usbaccessnotice.h"
#endif
#include "wiring.h"
#include "workdir.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QPointer>
#include <QThread>

QPointer<MainWindow> mainWindow;
SM_A *sm_A = nullptr;
SM_B *sm_B = nullptr;

namespace {
// After the pause of the shutdown, how long the worker may still take to end, and
// how long a firmware write is allowed to finish before the process gives up on it.
constexpr int workerShutdownWaitMs = 3000;
constexpr int workerShutdownWriteWaitMs = 120000;

void startWorker()
{
    qInfo() << "Starting sm_A";
    sm_A->start();
}
} // namespace

bool setupApplication()
{
    // First, so that a termination signal during the start-up steps is held until
    // the event loop runs and still ends through the shutdown (which removes the
    // working directory), instead of killing the process half set up.
    quitOnTerminationSignals();
    parseOptions(*qApp);
    setDefaultFont();

    logWindow = new LogWindow;
    if (useLogWindow)
        qInstallMessageHandler(messageHandler);

    // Everything the tool reads and writes lives in the working directory: without
    // it (or with the files cut short) the program has nothing sound to work with.
    if (!workDir.isValid()) {
        reportFatalStartupError(
            QStringLiteral("Cannot create the working directory in %1 (%2). Set TMPDIR to a writable "
                           "directory with free space.")
                .arg(QDir::toNativeSeparators(workDirParent()), workDir.errorString()));
        return false;
    }
    if (!simulator::use) {
        QString lockError;
        if (!lockAgainstSecondCopy(&lockError)) {
            reportFatalStartupError(lockError);
            return false;
        }
    }

    if (simulator::use) {
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
        configureSimulator(false);
    } else {
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
        setToolDirectory(workDir.path());
    }

    qInfo() << "Compiled for platform (OS):" << currentPlatform() << "with 'DEBUG'"
            << (debugBuild ? "defined" : "not defined");

    QString extractError;
    if (!extractResources({ FirmwareDfu, FirmwareBin, DfuUtilExe }, true, &extractError)) {
        reportFatalStartupError(QStringLiteral("Cannot unpack the flashing tool and the firmware into the "
                                               "working directory %1 (%2).")
                                    .arg(QDir::toNativeSeparators(workDir.path()), extractError));
        return false;
    }
    makeExecutable(toolPath());
    runToolSelfTest();

    const FW_Info &desired = desiredFwInfo();
    qInfo().noquote() << "Desired (embedded)" << fwInfoText(desired);

    QString error;
    if (!loadGuiConfig(QStringLiteral(":resources/settings_GUI.json"), desired.product.type, desired.revision,
                       &error)) {
        reportFatalStartupError(error);
        return false;
    }

    mainWindow = createMainWindow(GUI_Config, nullptr, simulator::use);
    mainWindow->setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
    // The window's style has decoded its background picture and keeps the pixels;
    // reading it and the settings mapped pages of the unpacked files next to them again.
    releaseResourcePages(QStringLiteral(":resources/background.jpg"));
    releaseEmbeddedPages({ FirmwareDfu, FirmwareBin, DfuUtilExe });
    // The tool silently leaves out a unit this user may not open; tell the user why
    // nothing happens instead. The check reads Linux's USB device list.
#ifdef Q_OS_LINUX
    if (!simulator::use && currentPlatform() == Platform::Linux)
        new UsbAccessNotice(mainWindow);
#endif
    // On Windows a unit the tool cannot open is one without the WinUSB driver.
    if (!simulator::use && currentPlatform() == Platform::Windows)
        (new DriverNotice(mainWindow))->followListings();

    registerDeviceMetaTypes();
    sm_A = new SM_A(workFilePath(FirmwareDfu), workFilePath(FirmwareBin), workFilePath(UploadedFw));
    sm_A->noDevicePeriod = 500;
    sm_A->devicePeriod = 1000;
    sm_A->connectDebugTrace();

    sm_B = new SM_B(sm_A, desired.product, desired.revision, desired.valid);
    sm_B->addDebugConnections();

    connectObjects();
    QObject::connect(sm_B, &QStateMachine::started, startWorker);
    sm_B->start();

    // Everything up to here ran once: Qt's platform set-up, the fonts, the style
    // sheets, decoding the picture, unpacking, the self-test. The pages of
    // code and constant data it touched are handed back before the window is shown;
    // what showing it and the work from here on use comes back from the files. The
    // worker thread starts only once the event loop runs.
    releaseMappedFilePages();
    mainWindow->show();
    return true;
}

qint32 shutdownApplication(qint32 exitCode)
{
    qInfo() << "app.exec() returns: " << exitCode;
    if (sm_B)
        sm_B->stop();
    if (sm_A)
        sm_A->requestStop();
    qInfo() << "Waiting 2 s before deleting objects";
    QThread::sleep(2);
    // Deleting a running worker would wait for ever if a tool run hangs; this ends it
    // within a bound, letting a firmware write finish first.
    shutdownWorker(sm_A, workerShutdownWaitMs, workerShutdownWriteWaitMs);
    delete sm_B;
    sm_B = nullptr;
    return exitCode;
}
