#include "simulatorbackend.h"

#include "toolrunner.h"

#include <QDebug>
#include <QStringList>

const QString simulatorDirectory = QStringLiteral(SIMULATOR_DIRECTORY);

QString simulatorScriptPath(const QString &fileName)
{
    return simulatorDirectory + QLatin1Char('/') + fileName;
}

void setSimulatorCommand(int key, const QString &simulatedName, bool fastProgress)
{
    ToolCommand &command = toolCommands()[key];
    command.program = simulatorScriptPath(QStringLiteral("dfu-util_simulator.sh"));
    QStringList arguments { QStringLiteral("--dfu-util-command"), simulatedName };
    if (fastProgress)
        arguments << QStringLiteral("--fast-progress");
    command.arguments = arguments + command.arguments;
}

void configureSimulator(bool fastProgress)
{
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
