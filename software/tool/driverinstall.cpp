/*
 * Starts pnputil elevated through the Windows shell and reports its exit code without blocking.
 * start() builds the command line, launches the process and keeps its handle in m_process; the
 * timer then has poll() test that handle until the process has ended, and finished() carries the
 * exit code out. A non-null m_process marks an install as running and makes a second start() fail.
 * Off Windows, start() does nothing but fail with a reason.
 */
#include "driverinstall.h"

#include <QDebug>
#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#endif

namespace {
// How often the install's end is looked for; pnputil takes a few seconds.
constexpr int pollMs = 250;

QString systemPnputil()
{
#ifdef Q_OS_WIN
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // The call returns 0 on failure and the size it needs when the buffer is too small, so only a
    // length between the two bounds means that folder was filled.
    if (length > 0 && length < MAX_PATH)
        return QDir(QString::fromWCharArray(folder, int(length))).filePath(QStringLiteral("pnputil.exe"));
#endif
    return QStringLiteral("pnputil.exe");
}
} // namespace

ElevatedDriverInstall::ElevatedDriverInstall(QObject *parent)
    : QObject(parent)
    , m_program(systemPnputil())
{
    m_poll.setInterval(pollMs);
    connect(&m_poll, &QTimer::timeout, this, &ElevatedDriverInstall::poll);
}

ElevatedDriverInstall::~ElevatedDriverInstall()
{
#ifdef Q_OS_WIN
    // pnputil goes on by itself; only the handle is ours.
    if (m_process)
        CloseHandle(static_cast<HANDLE>(m_process));
#endif
}

QStringList ElevatedDriverInstall::arguments(const QString &infPath)
{
    return { QStringLiteral("/add-driver"), QDir::toNativeSeparators(infPath), QStringLiteral("/install") };
}

QString ElevatedDriverInstall::commandLine(const QStringList &arguments)
{
    // Paths under "Program Files" hold spaces; nothing of ours holds a quote.
    QStringList quoted;
    for (const QString &argument : arguments) {
        // An empty argument is quoted too, or it would vanish from the line. With the path C:\My
        // App\a.inf the result is: /add-driver "C:\My App\a.inf" /install
        if (argument.isEmpty() || argument.contains(QLatin1Char(' ')) || argument.contains(QLatin1Char('\t')))
            quoted << QLatin1Char('"') + argument + QLatin1Char('"');
        else
            quoted << argument;
    }
    return quoted.join(QLatin1Char(' '));
}

bool ElevatedDriverInstall::succeeded(int exitCode)
{
    return exitCode == 0 || exitCode == 259 || exitCode == 3010;
}

bool ElevatedDriverInstall::start(const QString &infPath, QString *error)
{
    const auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (m_process)
        return fail(QStringLiteral("a driver installation is still running"));
#ifdef Q_OS_WIN
    // Both strings must outlive the ShellExecuteExW call, as info only points into them.
    const std::wstring file = QDir::toNativeSeparators(m_program).toStdWString();
    const std::wstring parameters = commandLine(arguments(infPath)).toStdWString();
    SHELLEXECUTEINFOW info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    // The first flag makes Windows hand back a process handle, which this object must then close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    // "runas": Windows asks the user for an administrator's consent first.
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        const DWORD code = GetLastError();
        if (code == ERROR_CANCELLED)
            return fail(QStringLiteral("the administrator's consent was not given"));
        return fail(QStringLiteral("%1 could not be started (error %2)")
                        .arg(QDir::toNativeSeparators(m_program))
                        .arg(code));
    }
    if (!info.hProcess)
        return fail(QStringLiteral("%1 started without a process to follow").arg(m_program));
    m_process = info.hProcess;
    m_poll.start();
    return true;
#else
    Q_UNUSED(infPath)
    return fail(QStringLiteral("driver packages are installed only on Windows"));
#endif
}

void ElevatedDriverInstall::poll()
{
#ifdef Q_OS_WIN
    const HANDLE process = static_cast<HANDLE>(m_process);
    if (!process || WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
        return;
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code))
        code = DWORD(-1);
    CloseHandle(process);
    // Handle and timer are reset before the signal, so a slot called directly from it can start()
    // the next install without having its polling stopped afterwards.
    m_process = nullptr;
    m_poll.stop();
    emit finished(int(code));
#endif
}
