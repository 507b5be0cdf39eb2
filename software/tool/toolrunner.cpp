#include "toolrunner.h"

#include "platform.h"
#include "toolrunner_p.h"

#include <QAtomicInt>
#include <QDebug>
#include <QDir>
#include <QHash>
#ifndef Q_OS_LINUX
#include <QProcess>
#endif

#include <mutex>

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
QAtomicInt refusedLogged;

// Set during start-up (and by tests between runs), read by every run on whichever
// thread it is; a standard mutex, which the race detector understands. The command
// table is rewritten only at start-up, before the first run; the runs' own lookups
// take this lock.
std::mutex settingsMutex;
QString directory;
int waitMs = 30000;
QVector<int> inheritedDescriptors;

#ifndef Q_OS_LINUX
// Starting a process on Windows copies nothing of the program, so QProcess serves.
RunEnd runWithQProcess(const QString &program, const QStringList &arguments, StreamCollector &streams,
                       int firstWaitMs)
{
    RunEnd end;
    QProcess process;
    // Qt emits these from inside the waits below too, so both pipes are drained as
    // the tool writes and neither of Qt's buffers grows beyond one read.
    QObject::connect(&process, &QProcess::readyReadStandardOutput,
                     [&] { streams.addOutput(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError,
                     [&] { streams.addError(process.readAllStandardError()); });
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        qInfo() << "Failed to start" << program << "error:" << process.errorString();
        end.startError = process.errorString();
        return end;
    }
    end.started = true;

    if (!process.waitForFinished(firstWaitMs)) {
        streams.addOutput(process.readAllStandardOutput());
        logStillRunning(process.exitStatus(), streams);
        process.waitForFinished(-1);
    }
    streams.addOutput(process.readAllStandardOutput());
    streams.addError(process.readAllStandardError());
    end.normalExit = process.exitStatus() == QProcess::NormalExit;
    end.exitCode = process.exitCode();
    return end;
}
#endif

// The listing fails the same way on every poll while, say, the unit cannot be
// opened; its standard error is worth one warning, not two a second. A tool that
// prints past the bound on every run would put megabytes into the log each time:
// what it kept is quoted at the first such run of its command only, later runs
// say how much it printed. (A standard mutex: the race detector cannot see how
// Qt 5's QMutex orders two threads.)
struct LoggedRuns
{
    QString errorOutput; // the standard error last warned about
    bool outputCutQuoted = false;
    bool errorCutQuoted = false;
};
std::mutex warnedMutex;
QHash<int, LoggedRuns> loggedRuns;

// True the first time a stream of the command is cut since a run of it that was
// not; a run that is not cut starts afresh.
bool firstCut(int key, bool cut, bool LoggedRuns::*quoted)
{
    std::lock_guard<std::mutex> lock(warnedMutex);
    LoggedRuns &runs = loggedRuns[key];
    if (!cut) {
        runs.*quoted = false;
        return false;
    }
    const bool first = !(runs.*quoted);
    runs.*quoted = true;
    return first;
}

QString quotedText(const QString &text)
{
    QString quoted;
    QDebug(&quoted).nospace() << loggedToolText(text);
    return quoted;
}

QString cutNote(qint64 printed)
{
    return QStringLiteral("... (output cut: %1 of %2 bytes kept)").arg(toolStreamLimitBytes).arg(printed);
}

// The tool's text for a record: quoted whole when it was not cut; when it was,
// quoted with a line that says how much the tool printed, and at later cut runs of
// the same command that line alone.
QString loggedStream(const QString &text, bool cut, qint64 printed, bool quote)
{
    if (!cut)
        return quotedText(text);
    if (quote)
        return quotedText(text) + QLatin1Char('\n') + cutNote(printed);
    return cutNote(printed)
        + QStringLiteral(", the kept part not quoted again (it was at the first such run)");
}

void logExit(int key, const ToolResult &result, const StreamCollector &streams, const QString &program,
             const QStringList &arguments)
{
    const bool quote = firstCut(key, streams.outputCut(), &LoggedRuns::outputCutQuoted);
    if (result.code == 0)
        return;
    QDebug line = qInfo();
    line << "Exit with" << result.code << "from" << program << arguments << "returned:";
    line.noquote() << loggedStream(result.output, streams.outputCut(), streams.outputBytes(), quote);
}

void warnAboutStandardError(int key, const ToolResult &result, const StreamCollector &streams,
                            const QString &program, const QStringList &arguments)
{
    const bool quote = firstCut(key, streams.errorCut(), &LoggedRuns::errorCutQuoted);
    std::lock_guard<std::mutex> lock(warnedMutex);
    LoggedRuns &runs = loggedRuns[key];
    if (result.code == 0) {
        runs.errorOutput.clear();
        return;
    }
    if (runs.errorOutput == result.errorOutput && !(streams.errorCut() && quote))
        return;
    runs.errorOutput = result.errorOutput;
    if (result.errorOutput.isEmpty())
        return;
    QDebug line = qWarning();
    line << "Standard error of" << program << arguments << "was:";
    line.noquote() << loggedStream(result.errorOutput, streams.errorCut(), streams.errorBytes(), quote);
}

} // namespace

QString loggedToolText(const QString &text)
{
    QString logged = text;
    logged.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (!logged.contains(QLatin1Char('\r')))
        return logged;
    QStringList lines = logged.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        int end = line.size();
        while (end > 0 && line.at(end - 1) == QLatin1Char('\r'))
            --end;
        line.truncate(end);
    }
    return lines.join(QLatin1Char('\n'));
}

void logStillRunning(QProcess::ExitStatus status, const StreamCollector &streams)
{
    {
        QDebug line = qInfo();
        line << "waitForFinished(): Process did not finish in time, exit status:" << status << "and output:";
        // Megabytes that the line at the run's end says all about.
        if (streams.outputCut())
            line.noquote() << QStringLiteral("(cut at %1 bytes so far; said when the tool has ended)")
                                  .arg(toolStreamLimitBytes);
        else
            line << loggedToolText(decodeToolOutput(streams.output()));
    }
    qInfo() << "will wait again, forever";
}

QString decodeToolOutput(QByteArray bytes)
{
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

QMap<int, ToolCommand> &toolCommands()
{
    return commandTable;
}

QString toolDirectory()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return directory;
}

void setToolDirectory(const QString &newDirectory)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    directory = newDirectory;
}

void setToolInheritedDescriptors(const QVector<int> &descriptors)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    inheritedDescriptors = descriptors;
}

QVector<int> toolInheritedDescriptors()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return inheritedDescriptors;
}

int toolWaitMs()
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    return waitMs;
}

void setToolWaitMs(int milliseconds)
{
    std::lock_guard<std::mutex> lock(settingsMutex);
    waitMs = milliseconds;
}

ToolResult runTool(int key, const QStringList &extraArguments, const ToolOutputSink &onOutput)
{
    ToolCommand command;
    QString base;
    {
        // Under the lock: the lookup may insert a default entry, and a table that is
        // shared with a copy detaches on it, from either thread.
        std::lock_guard<std::mutex> lock(settingsMutex);
        command = commandTable[key];
        base = directory;
    }
    const QString program = base.isEmpty() ? command.program : base + QLatin1Char('/') + command.program;
    const QStringList arguments = command.arguments + extraArguments;

    // A bare name would be looked up on the search path, which is never the tool we
    // unpacked; that happens only when the working directory could not be created.
    if (QDir::isRelativePath(program)) {
        if (refusedLogged.testAndSetRelaxed(0, 1))
            qInfo() << "Not starting the flashing tool, it has no directory to run from:" << program;
        return { -1, QString(), QString(), QStringLiteral("the flashing tool has no directory to run from") };
    }

    // The listing runs on every poll, so its start is not logged.
    if (key != List)
        qInfo() << "Start " << program << arguments;

    StreamCollector streams(program, onOutput);
#ifdef Q_OS_LINUX
    const RunEnd end = spawnToolRun(program, arguments, streams, toolWaitMs());
#else
    const RunEnd end = runWithQProcess(program, arguments, streams, toolWaitMs());
#endif
    if (!end.started)
        return { -1, QString(), QString(), end.startError };
    // The result says -1 for a cut run; what the tool itself said is worth keeping.
    if (streams.cut()) {
        if (end.normalExit)
            qInfo() << "The output of" << program << arguments << "was cut; the tool itself exited with"
                    << end.exitCode;
        else
            qInfo() << "The output of" << program << arguments
                    << "was cut; the tool itself did not exit normally";
    }

    ToolResult result;
    result.code = !end.normalExit || streams.cut() ? -1 : end.exitCode;
    result.output = decodeToolOutput(streams.output());
    result.errorOutput = QString::fromUtf8(streams.error());
    result.outputCut = streams.outputCut();
    result.errorCut = streams.errorCut();
    logExit(key, result, streams, program, arguments);
    warnAboutStandardError(key, result, streams, program, arguments);
    return result;
}

bool runToolSelfTest(ToolResult *runResult)
{
    const ToolResult result = runTool(Version);
    if (runResult)
        *runResult = result;
    QString output = result.output;
    if (currentPlatform() == Platform::Windows)
        output.remove(QLatin1Char('\r'));
    const bool matches = output == expectedToolVersionText;
    qInfo() << "Result of execution test: status was" << (result.code == 0 ? "ok" : "bad")
            << "and output:" << (matches ? QStringLiteral("as expected") : output);
    return result.code == 0 && matches;
}
