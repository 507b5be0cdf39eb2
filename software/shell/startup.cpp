#include "startup.h"

#include "fonts.h"
#include "fwinfo.h"
#include "guisettings.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "options.h"
#include "platform.h"
#include "simulatorbackend.h"
#include "terminationsignals.h"
#include "toolrunner.h"
#include "workdir.h"

#include <QApplication>
#include <QDebug>
#include <QPointer>
#include <QThread>

QPointer<MainWindow> mainWindow;

bool setupApplication()
{
    parseOptions(*qApp);
    setDefaultFont();

    logWindow = new LogWindow;
    if (useLogWindow)
        qInstallMessageHandler(messageHandler);

    if (simulator::use) {
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
        configureSimulator(false);
    } else {
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
        setToolDirectory(workDir.path());
    }

    qInfo() << "Compiled for platform (OS):" << currentPlatform() << "with 'DEBUG'"
            << (debugBuild ? "defined" : "not defined");

    extractResources({ FirmwareDfu, FirmwareBin, DfuUtilExe }, true);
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

    quitOnTerminationSignals();
    mainWindow->show();
    return true;
}

qint32 shutdownApplication(qint32 exitCode)
{
    qInfo() << "app.exec() returns: " << exitCode;
    qInfo() << "Waiting 2 s before deleting objects";
    QThread::sleep(2);
    return exitCode;
}
