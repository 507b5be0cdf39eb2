#include "toolrunner.h"

#include "platform.h"

#include <QAtomicInt>
#include <QDebug>
#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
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

// Keeps the first toolStreamLimitBytes of each stream and drops the rest, saying
// so once per stream and run.
class StreamCollector
{
public:
    StreamCollector(const QString &program, const ToolOutputSink &sink)
        : m_program(program)
        , m_sink(sink)
    {
    }

    void addOutput(const QByteArray &chunk)
    {
        const QByteArray kept = keep(m_output, m_outputCut, chunk, "output");
        if (!kept.isEmpty() && m_sink)
            m_sink(kept);
    }
    void addError(const QByteArray &chunk) { keep(m_error, m_errorCut, chunk, "error"); }

    const QByteArray &output() const { return m_output; }
    const QByteArray &error() const { return m_error; }
    bool cut() const { return m_outputCut || m_errorCut; }

private:
    QByteArray keep(QByteArray &stream, bool &cut, const QByteArray &chunk, const char *name)
    {
        if (cut || chunk.isEmpty())
            return QByteArray();
        const int room = toolStreamLimitBytes - stream.size();
        if (chunk.size() <= room) {
            stream += chunk;
            return chunk;
        }
        cut = true;
        qWarning().nospace() << "Standard " << name << " of " << m_program << " passed "
                             << toolStreamLimitBytes
                             << " bytes; the rest is dropped and the run counts as failed";
        const QByteArray kept = chunk.left(room);
        stream += kept;
        return kept;
    }

    const QString m_program;
    const ToolOutputSink &m_sink;
    QByteArray m_output;
    QByteArray m_error;
    bool m_outputCut = false;
    bool m_errorCut = false;
};

// How a run ended, before the streams are looked at.
struct RunEnd
{
    bool started = false;
    bool normalExit = false;
    qint32 exitCode = -1;
};

RunEnd runInProcess(const QString &program, const QStringList &arguments, StreamCollector &streams)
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
        return end;
    }
    end.started = true;

    if (!process.waitForFinished(waitMs)) {
        streams.addOutput(process.readAllStandardOutput());
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:" << process.exitStatus()
                << "and output:" << decodeOutput(streams.output());
        qInfo() << "will wait again, forever";
        process.waitForFinished(-1);
    }
    streams.addOutput(process.readAllStandardOutput());
    streams.addError(process.readAllStandardError());
    end.normalExit = process.exitStatus() == QProcess::NormalExit;
    end.exitCode = process.exitCode();
    return end;
}

// The listing fails the same way on every poll while, say, the unit cannot be
// opened; its standard error is worth one warning, not two a second.
QMutex warnedMutex;
QHash<int, QString> warnedErrorOutput;

void warnAboutStandardError(int key, const ToolResult &result, const QString &program,
                            const QStringList &arguments)
{
    QMutexLocker lock(&warnedMutex);
    if (result.code == 0) {
        warnedErrorOutput.remove(key);
        return;
    }
    const auto previous = warnedErrorOutput.constFind(key);
    if (previous != warnedErrorOutput.constEnd() && *previous == result.errorOutput)
        return;
    warnedErrorOutput.insert(key, result.errorOutput);
    if (!result.errorOutput.isEmpty())
        qWarning() << "Standard error of" << program << arguments << "was:" << result.errorOutput;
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

ToolResult runTool(int key, const QStringList &extraArguments, const ToolOutputSink &onOutput)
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
        return { -1, QString(), QString() };
    }

    // The listing runs on every poll, so its start is not logged.
    if (key != List)
        qInfo() << "Start " << program << arguments;

    StreamCollector streams(program, onOutput);
    const RunEnd end = runInProcess(program, arguments, streams);
    if (!end.started)
        return { -1, QString(), QString() };

    ToolResult result;
    result.code = !end.normalExit || streams.cut() ? -1 : end.exitCode;
    result.output = decodeOutput(streams.output());
    result.errorOutput = QString::fromUtf8(streams.error());
    if (result.code != 0)
        qInfo() << "Exit with" << result.code << "from" << program << arguments
                << "returned:" << result.output;
    warnAboutStandardError(key, result, program, arguments);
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
