#include "toolrunner.h"

#include "platform.h"

#include <QAtomicInt>
#include <QDebug>
#include <QDir>
#include <QProcess>

const QString expectedToolVersionText
    = QStringLiteral("dfu-util 0.9\n"
                     "\n"
                     "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                     "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                     "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                     "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                     "\n");

namespace {

QMap<int, ToolCommand> buildCommandTable()
{
    const QString tool = QStringLiteral("dfu-util");
    QMap<int, ToolCommand> table;
    table.insert(Version, { tool, { "-V" } });
    table.insert(List, { tool, { "-d", "0483", "-l" } });
    table.insert(UploadOtp, { tool, { "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U" } });
    table.insert(UploadFwInfo, { tool, { "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U" } });
    table.insert(UploadFw, { tool, { "-d", "0483", "-a", "0" } });
    table.insert(DownloadFw, { tool, { "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D" } });
    table.insert(SetupPreparedConfig, { tool, {} });
    return table;
}

QMap<int, ToolCommand> commandTable = buildCommandTable();
QString directory;
int waitMs = 30000;
QAtomicInt refusedLogged;

// Decoded as UTF-8, cut at the first NUL the tool printed.
QString decodeOutput(QByteArray bytes)
{
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

} // namespace

QMap<int, ToolCommand> &toolCommands()
{
    return commandTable;
}

QString toolDirectory()
{
    return directory;
}

void setToolDirectory(const QString &newDirectory)
{
    directory = newDirectory;
}

int toolWaitMs()
{
    return waitMs;
}

void setToolWaitMs(int milliseconds)
{
    waitMs = milliseconds;
}

ToolResult runTool(int key, const QStringList &extraArguments)
{
    const ToolCommand command = commandTable[key];
    const QString program
        = directory.isEmpty() ? command.program : directory + QLatin1Char('/') + command.program;
    const QStringList arguments = command.arguments + extraArguments;

    // A bare name would be looked up on the search path, which is never the tool we
    // unpacked; that happens only when the working directory could not be created.
    if (QDir::isRelativePath(program)) {
        if (refusedLogged.testAndSetRelaxed(0, 1))
            qInfo() << "Not starting the flashing tool, it has no directory to run from:" << program;
        return { -1, QString() };
    }

    // The listing runs on every poll, so its start is not logged.
    if (key != List)
        qInfo() << "Start " << program << arguments;

    QProcess process;
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        qInfo() << "Failed to start" << program << "error:" << process.errorString();
        return { -1, QString() };
    }

    QByteArray output;
    if (!process.waitForFinished(waitMs)) {
        output += process.readAllStandardOutput();
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:" << process.exitStatus()
                << "and output:" << decodeOutput(output);
        qInfo() << "will wait again, forever";
        process.waitForFinished(-1);
    }
    output += process.readAllStandardOutput();

    ToolResult result;
    result.code = process.exitStatus() != QProcess::NormalExit ? -1 : process.exitCode();
    result.output = decodeOutput(output);
    if (result.code != 0)
        qInfo() << "Exit with" << result.code << "from" << program << arguments
                << "returned:" << result.output;
    return result;
}

bool runToolSelfTest()
{
    const ToolResult result = runTool(Version);
    QString output = result.output;
    if (currentPlatform() == Platform::Windows)
        output.remove(QLatin1Char('\r'));
    const bool matches = output == expectedToolVersionText;
    qInfo() << "Result of execution test: status was" << (result.code == 0 ? "ok" : "bad")
            << "and output:" << (matches ? QStringLiteral("as expected") : output);
    return result.code == 0 && matches;
}
