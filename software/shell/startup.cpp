#include "startup.h"

#include "fonts.h"
#include "platform.h"
#include "toolrunner.h"
#include "workdir.h"

#include <QApplication>
#include <QDebug>
#include <QMainWindow>
#include <QPointer>
#include <QThread>

namespace {
QPointer<QMainWindow> window;
}

void setupApplication()
{
    setDefaultFont();

    qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";
    setToolDirectory(workDir.path());

    qInfo() << "Compiled for platform (OS):" << currentPlatform() << "with 'DEBUG'"
            << (debugBuild ? "defined" : "not defined");

    extractResources({ FirmwareDfu, FirmwareBin, DfuUtilExe }, true);
    makeExecutable(toolPath());
    runToolSelfTest();

    window = new QMainWindow;
    window->setFixedSize(665, 517);
    window->setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
    window->show();
}

qint32 shutdownApplication(qint32 exitCode)
{
    qInfo() << "app.exec() returns: " << exitCode;
    qInfo() << "Waiting 2 s before deleting objects";
    QThread::sleep(2);
    return exitCode;
}
