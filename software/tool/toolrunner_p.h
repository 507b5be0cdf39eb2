#pragma once

// Shared by the two ways a tool run is started: with posix_spawn on Linux, with
// QProcess elsewhere.
#include "toolrunner.h"

#include <QDebug>
#include <QProcess>
#include <QtGlobal>

// Decoded as UTF-8, cut at the first NUL the tool printed.
QString decodeToolOutput(QByteArray bytes);

// What the tool printed as the log quotes it: a Windows tool ends its lines with
// CR LF, which the log ends with LF alone, and a CR left at a line's end says
// nothing either. The bare CRs of a redrawn progress bar stay, so that the bar
// still reads as the states it went through.
QString loggedToolText(const QString &text);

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
        m_outputBytes += chunk.size();
        const QByteArray kept = keep(m_output, m_outputCut, chunk, "output");
        if (!kept.isEmpty() && m_sink)
            m_sink(kept);
    }
    void addError(const QByteArray &chunk)
    {
        m_errorBytes += chunk.size();
        keep(m_error, m_errorCut, chunk, "error");
    }

    const QByteArray &output() const { return m_output; }
    const QByteArray &error() const { return m_error; }
    bool cut() const { return m_outputCut || m_errorCut; }
    bool outputCut() const { return m_outputCut; }
    bool errorCut() const { return m_errorCut; }
    // How much the tool printed on each stream, what was dropped included.
    qint64 outputBytes() const { return m_outputBytes; }
    qint64 errorBytes() const { return m_errorBytes; }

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
    qint64 m_outputBytes = 0;
    qint64 m_errorBytes = 0;
};

// The tool has run longer than the first wait: the log says so, with what it has
// printed so far (unless that was cut: the line at the run's end has it then).
void logStillRunning(QProcess::ExitStatus status, const StreamCollector &streams);

// How a run ended, before the streams are looked at.
struct RunEnd
{
    bool started = false;
    bool normalExit = false;
    qint32 exitCode = -1;
    QString startError; // set when the tool could not be started
};

#ifdef Q_OS_LINUX
// Starts the tool as this process's child (toolspawn_linux.cpp), passes its output
// to `streams` as it comes and waits for its exit, logging once after firstWaitMs.
RunEnd spawnToolRun(const QString &program, const QStringList &arguments, StreamCollector &streams,
                    int firstWaitMs);
#endif
