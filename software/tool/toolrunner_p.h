#pragma once

// Shared by the two ways a tool run is started: with posix_spawn on Linux, with
// QProcess elsewhere.
#include "toolrunner.h"

#include <QDebug>
#include <QtGlobal>

// Decoded as UTF-8, cut at the first NUL the tool printed.
QString decodeToolOutput(QByteArray bytes);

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
    QString startError; // set when the tool could not be started
};

#ifdef Q_OS_LINUX
// Starts the tool as this process's child (toolspawn_linux.cpp), passes its output
// to `streams` as it comes and waits for its exit, logging once after firstWaitMs.
RunEnd spawnToolRun(const QString &program, const QStringList &arguments, StreamCollector &streams,
                    int firstWaitMs);
#endif
