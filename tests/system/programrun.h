#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The built program started as a child process with a private temporary
// directory (TMPDIR), so a test can see exactly what the program leaves there,
// and a private runtime directory (XDG_RUNTIME_DIR) that also holds its locks
// (VANTORA_LOCK_DIR).
class ProgramRun
{
public:
    // `environment`: "NAME=value" entries set, "-NAME" entries removed.
    explicit ProgramRun(const QStringList &arguments = {}, const QStringList &environment = {});
    ~ProgramRun();

    bool start();
    // Waits until the standard error output holds `text`; false on time-out or exit.
    bool waitForMessage(const QString &text, int timeoutMs = 20000);
    // Asks the program to quit as a desktop session would (SIGTERM) and waits for it.
    bool terminate(int timeoutMs = 20000);
    bool waitForExit(int timeoutMs = 20000);

    QString errorOutput();
    QStringList messages();
    QString tempPath() const { return m_temp.path(); }
    // This run's folders of the user's (home, configuration, cache, data, runtime
    // and lock folders) as "NAME=value" entries: another run given them is a copy
    // started by the same user.
    QStringList userFolders() const;
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QTemporaryDir m_temp;
    QTemporaryDir m_runtime;
    QStringList m_arguments;
    QString m_error;
};
