#include "programrun.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>

ProgramRun::ProgramRun(const QStringList &arguments, const QStringList &environment)
    : m_arguments(arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", m_temp.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "default.debug=true");
    for (const QString &entry : environment) {
        const int equals = entry.indexOf('=');
        env.insert(entry.left(equals), entry.mid(equals + 1));
    }
    m_process.setProcessEnvironment(env);
    m_process.setProgram(qEnvironmentVariable("VANTORA_PROGRAM"));
    m_process.setArguments(m_arguments);
}

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool ProgramRun::start()
{
    m_process.start();
    return m_process.waitForStarted(10000);
}

QString ProgramRun::errorOutput()
{
    m_error += QString::fromLocal8Bit(m_process.readAllStandardError());
    return m_error;
}

QStringList ProgramRun::messages()
{
    return errorOutput().split('\n', Qt::SkipEmptyParts);
}

bool ProgramRun::waitForMessage(const QString &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!errorOutput().contains(text)) {
        if (timer.elapsed() > timeoutMs || m_process.state() == QProcess::NotRunning)
            return errorOutput().contains(text);
        m_process.waitForReadyRead(100);
    }
    return true;
}

bool ProgramRun::terminate(int timeoutMs)
{
    ::kill(pid_t(m_process.processId()), SIGTERM);
    return waitForExit(timeoutMs);
}

bool ProgramRun::waitForExit(int timeoutMs)
{
    const bool finished = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    errorOutput();
    return finished;
}
