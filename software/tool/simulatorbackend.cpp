#include "simulatorbackend.h"

#include "platform.h"
#include "toolrunner.h"

#include <QDebug>
#include <QStandardPaths>
#include <QStringList>

const QString simulatorDirectory = QStringLiteral(SIMULATOR_DIRECTORY);

namespace {
// Windows starts no shell script by itself: there the script runs through the bash
// found on the search path (Git for Windows, MSYS2, Cygwin). Empty: start it directly.
QString scriptShell;
} // namespace

QString simulatorShell()
{
    return currentPlatform() == Platform::Windows ? QStandardPaths::findExecutable(QStringLiteral("bash"))
                                                  : QString();
}

QString simulatorScriptPath(const QString &fileName)
{
    return simulatorDirectory + QLatin1Char('/') + fileName;
}

void setSimulatorCommand(int key, const QString &simulatedName, bool fastProgress)
{
    ToolCommand &command = toolCommands()[key];
    const QString script = simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh"));
    QStringList arguments;
    if (scriptShell.isEmpty()) {
        command.program = script;
    } else {
        command.program = scriptShell;
        arguments << script;
    }
    arguments << QStringLiteral("--dfu-util-command") << simulatedName;
    if (fastProgress)
        arguments << QStringLiteral("--fast-progress");
    command.arguments = arguments + command.arguments;
}

void configureSimulator(bool fastProgress)
{
    scriptShell = simulatorShell();
    if (currentPlatform() == Platform::Windows && scriptShell.isEmpty())
        qInfo() << "No bash on the search path (PATH): the simulator script cannot run without one."
                << "Install Git for Windows or MSYS2 and add the folder of its bash.exe to PATH.";
    else if (!scriptShell.isEmpty())
        qInfo() << "The simulator script runs through" << scriptShell;
    setSimulatorCommand(List, QStringLiteral("list"), fastProgress);
    setSimulatorCommand(Version, QStringLiteral("version"), fastProgress);
    setSimulatorCommand(UploadOtp, QStringLiteral("upload_OTP"), fastProgress);
    setSimulatorCommand(UploadFwInfo, QStringLiteral("upload_FW"), fastProgress);
    setSimulatorCommand(UploadFw, QStringLiteral("upload_FW"), fastProgress);
    setSimulatorCommand(DownloadFw, QStringLiteral("download_FW"), fastProgress);
    setSimulatorCommand(SetupPreparedConfig, QStringLiteral("setup_prepared_config"), fastProgress);
}

qint32 setupSimulationConfig(const QString &configName)
{
    const qint32 code = runTool(SetupPreparedConfig, { configName }).code;
    if (code != 0)
        qInfo() << "Failed to setup simulation config " << configName << "with code" << code;
    return code;
}
