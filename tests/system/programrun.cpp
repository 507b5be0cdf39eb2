#include "programrun.h"
#include "testcompat.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QThread>

#ifdef Q_OS_WIN
#include <windows.h>

#include <tlhelp32.h>
#else
#include <csignal>
#endif

ProgramRun::ProgramRun(const QStringList &arguments, const QStringList &environment)
    : m_arguments(arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", m_temp.path());
    // Windows takes its temporary folder from TMP or TEMP, and a GUI program's Qt
    // messages go to the debugger rather than to standard error unless told.
    env.insert("TMP", QDir::toNativeSeparators(m_temp.path()));
    env.insert("TEMP", QDir::toNativeSeparators(m_temp.path()));
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    // A runtime directory of its own, for the lock that keeps a second copy out.
    env.insert("XDG_RUNTIME_DIR", m_runtime.path());
    // The program's locks in a place of this run's own, never the user's.
    env.insert("VANTORA_LOCK_DIR", m_runtime.path() + QStringLiteral("/locks"));
    // And its session logs and upgrade history (on Linux; Wine's profile is a
    // temporary one anyway).
    env.insert("XDG_DATA_HOME", m_runtime.path() + QStringLiteral("/data"));
#ifndef Q_OS_WIN
    // Whatever else it or Qt keeps for the user (a font cache, settings) stays in
    // the run's folders too. Under Wine the home holds Wine's own prefix.
    QDir().mkpath(m_runtime.path() + QStringLiteral("/home"));
    env.insert("HOME", m_runtime.path() + QStringLiteral("/home"));
    env.insert("XDG_CONFIG_HOME", m_runtime.path() + QStringLiteral("/config"));
    env.insert("XDG_CACHE_HOME", m_runtime.path() + QStringLiteral("/cache"));
#endif
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "default.debug=true");
    for (const QString &entry : environment) {
        if (entry.startsWith('-')) {
            env.remove(entry.mid(1));
            continue;
        }
        const int equals = entry.indexOf('=');
        env.insert(entry.left(equals), entry.mid(equals + 1));
    }
    m_process.setProcessEnvironment(env);
    m_process.setProgram(environmentVariable("VANTORA_PROGRAM"));
    m_process.setArguments(m_arguments);
}

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QStringList ProgramRun::userFolders() const
{
    const QProcessEnvironment env = m_process.processEnvironment();
    QStringList entries;
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                              "VANTORA_LOCK_DIR" }) {
        const QString key = QString::fromLatin1(name);
        if (env.contains(key))
            entries << key + QLatin1Char('=') + env.value(key);
    }
    return entries;
}

bool ProgramRun::start()
{
    m_process.start();
    return m_process.waitForStarted(10000);
}

QString ProgramRun::errorOutput()
{
    m_error += QString::fromLocal8Bit(m_process.readAllStandardError());
    // A Windows program writes its standard error in text mode, CR LF at each line end.
    m_error.remove(QLatin1Char('\r'));
    return m_error;
}

QStringList ProgramRun::messages()
{
    return errorOutput().split('\n', skipEmptyParts);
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

#ifdef Q_OS_WIN
// Windows has no SIGTERM. A WM_QUIT posted to the program's first thread (the GUI
// thread) ends its event loop as a normal quit does, which a test can do without a
// window to close.
bool ProgramRun::terminate(int timeoutMs)
{
    const DWORD processId = DWORD(m_process.processId());
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    DWORD mainThread = 0;
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry;
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more && !mainThread;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == processId)
                mainThread = entry.th32ThreadID;
        }
        CloseHandle(snapshot);
    }
    if (!mainThread || !PostThreadMessageW(mainThread, WM_QUIT, 0, 0))
        return false;
    return waitForExit(timeoutMs);
}
#else
bool ProgramRun::terminate(int timeoutMs)
{
    ::kill(pid_t(m_process.processId()), SIGTERM);
    return waitForExit(timeoutMs);
}
#endif

bool ProgramRun::waitForExit(int timeoutMs)
{
    const bool finished = m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
    errorOutput();
    return finished;
}
