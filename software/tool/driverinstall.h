#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

// Installs the driver package shipped with the program, as setup's driver component
// does: `pnputil /add-driver <inf> /install`, which needs an administrator. The
// program itself runs with the user's rights, so it asks Windows to start pnputil
// elevated (the user confirms it) and follows that process until it has ended.
// Lives on the GUI thread; nothing blocks while the user decides.
class ElevatedDriverInstall : public QObject
{
    Q_OBJECT

public:
    explicit ElevatedDriverInstall(QObject *parent = nullptr);
    ~ElevatedDriverInstall() override;

    // pnputil in the system folder, never one found on a search path. Tests give a
    // stand-in.
    void setProgram(const QString &program) { m_program = program; }
    QString program() const { return m_program; }

    // Starts the install of `infPath`; false (with the reason) when it could not
    // start: no Windows, the user declined, an install is still running.
    bool start(const QString &infPath, QString *error = nullptr);
    bool isRunning() const { return m_process != nullptr; }

    // pnputil's arguments for `infPath`, and the Windows command line they make.
    static QStringList arguments(const QString &infPath);
    static QString commandLine(const QStringList &arguments);
    // pnputil's exit codes that mean installed: 0, 259 (added; no matching device
    // present) and 3010 (restart wanted).
    static bool succeeded(int exitCode);
    // Of those, the one that needs Windows restarted before the driver is used.
    static bool restartNeeded(int exitCode) { return exitCode == 3010; }

signals:
    void finished(int exitCode);

private:
    void poll();

    QString m_program;
    void *m_process = nullptr;
    QTimer m_poll;
};
