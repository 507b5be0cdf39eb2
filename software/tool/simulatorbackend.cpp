/*
 * Turns the program's tool runs into runs of a shell script by rewriting the entries of the
 * command table, so callers of runTool need no simulator case of their own. The folder and the
 * shell in use are kept in file-level variables shared by the functions below. locateSimulator
 * picks the folder first, then configureSimulator picks the shell and copies both into the table
 * entries. A folder chosen after that changes what simulatorScriptPath returns, but not the
 * entries already written.
 */
#include "simulatorbackend.h"

#include "platform.h"
#include "toolrunner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

const QString simulatorDirectory = QStringLiteral(SIMULATOR_DIRECTORY);

namespace {
const QString scriptName = QStringLiteral("dfu-util_simulator.sh");

// Windows starts no shell script by itself: there the script runs through a bash of
// Git for Windows, MSYS2 or Cygwin (simulatorShell()). Empty: start it directly.
QString scriptShell;
QString directoryInUse = simulatorDirectory;
QStringList foldersSet;
// Tells a list set on purpose from none set: after setSimulatorFolders with an empty list, the
// search looks nowhere instead of falling back to the default folders.
bool foldersGiven = false;

QString absoluteFolder(const QString &folder)
{
    // An empty name stays empty, and checkSimulatorScript then reports it as FolderMissing.
    return folder.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}
} // namespace

SimulatorScriptCheck checkSimulatorScript(const QString &directory)
{
    if (directory.isEmpty() || !QFileInfo(directory).isDir())
        return SimulatorScriptCheck::FolderMissing;
    // The order of the tests decides the reason given: each one presumes that those before it
    // passed. A link whose target is gone counts as ScriptMissing, because exists() follows links.
    const QFileInfo script(QDir(directory).filePath(scriptName));
    if (!script.exists())
        return SimulatorScriptCheck::ScriptMissing;
    // A folder, a device or a pipe by that name is nothing to start.
    if (!script.isFile())
        return SimulatorScriptCheck::NotRegularFile;
    // Windows knows no execute permission for a script; its bash runs any file.
    if (currentPlatform() != Platform::Windows && !script.isExecutable())
        return SimulatorScriptCheck::NotExecutable;
    return SimulatorScriptCheck::Found;
}

QString simulatorScriptCheckText(SimulatorScriptCheck check)
{
    switch (check) {
    case SimulatorScriptCheck::Found:
        return QString();
    case SimulatorScriptCheck::FolderMissing:
        return QStringLiteral("the folder does not exist");
    case SimulatorScriptCheck::ScriptMissing:
        return QStringLiteral("no %1 in it").arg(scriptName);
    case SimulatorScriptCheck::NotRegularFile:
        return QStringLiteral("its %1 is not a regular file").arg(scriptName);
    case SimulatorScriptCheck::NotExecutable:
        return QStringLiteral("its %1 may not be run").arg(scriptName);
    }
    // Reached only by a value outside the enumeration; without a default case the compiler can
    // warn when a new enumerator has no text.
    return QString();
}

SimulatorSearch findSimulator(const QStringList &folders)
{
    SimulatorSearch search;
    QStringList seen;
    for (const QString &given : folders) {
        const QString folder = absoluteFolder(given);
        // Compared as cleaned absolute paths, so "/opt/sim" and "/opt/x/../sim" are looked at
        // once. Links are not resolved: two links to one folder count as two.
        if (seen.contains(folder))
            continue;
        seen << folder;
        const SimulatorScriptCheck check = checkSimulatorScript(folder);
        if (check == SimulatorScriptCheck::Found) {
            search.directory = folder;
            return search;
        }
        // Both texts go into one arg() call, which replaces the markers in a single pass; with
        // chained calls a folder name containing "%2" would be taken for a marker.
        search.notUsed << QStringLiteral("\"%1\" (%2)")
                              .arg(QDir::toNativeSeparators(folder.isEmpty() ? given : folder),
                                   simulatorScriptCheckText(check));
    }
    return search;
}

QStringList simulatorFolders()
{
    if (foldersGiven)
        return foldersSet;
    QStringList folders { simulatorDirectory };
    // applicationDirPath() needs the application object; before that exists only the build-time
    // folder is offered.
    if (QCoreApplication::instance())
        folders << QCoreApplication::applicationDirPath() + QStringLiteral("/" SIMULATOR_BESIDE_PROGRAM);
    return folders;
}

void setSimulatorFolders(const QStringList &folders)
{
    foldersSet = folders;
    foldersGiven = true;
}

bool locateSimulator()
{
    const SimulatorSearch search = findSimulator(simulatorFolders());
    if (!search.directory.isEmpty()) {
        directoryInUse = search.directory;
        // The search result is absolute and cleaned, so the build-time folder gets the same
        // treatment before the comparison; otherwise a "..", say, in it would make it look like an
        // installed one.
        if (directoryInUse != absoluteFolder(simulatorDirectory))
            qInfo().noquote() << "Simulator mode uses the simulator installed in"
                              << QDir::toNativeSeparators(directoryInUse);
        return true;
    }
    // Drops the choice of an earlier successful call as well.
    directoryInUse = simulatorDirectory;
    qWarning().noquote() << "Simulator mode is not installed: looked for" << scriptName << "in"
                         << search.notUsed.join(QStringLiteral(", "))
                         << "- nothing is simulated. Start the program without -s to upgrade a unit.";
    return false;
}

QString simulatorDirectoryInUse()
{
    return directoryInUse;
}

QString chooseSimulatorShell(const QStringList &pathFolders, const QStringList &usualFolders,
                             const QString &systemFolder, QStringList *refused)
{
    // Makes spellings of one Windows folder equal: "C:\Windows\System32\" and
    // "c:/windows/system32" both become "c:/windows/system32".
    const auto normalized
        = [](const QString &folder) { return QDir::cleanPath(QDir::fromNativeSeparators(folder)).toLower(); };
    const QString system = normalized(systemFolder);
    for (const QString &folder : pathFolders + usualFolders) {
        // A PATH such as "C:\a;;C:\b" yields an empty entry, and QDir takes an empty path as the
        // current directory, so a bash.exe lying there would be picked up.
        if (folder.trimmed().isEmpty())
            continue;
        const QString bash = QDir(QDir::fromNativeSeparators(folder)).filePath(QStringLiteral("bash.exe"));
        if (!QFileInfo(bash).isFile())
            continue;
        const QString place = normalized(folder);
        // The folder name is matched as a whole path component: "c:/users/a/windowsapps" is
        // refused, "c:/mywindowsapps" is not.
        if ((!system.isEmpty() && place == system)
            || place.split(QLatin1Char('/')).contains(QStringLiteral("windowsapps"))) {
            if (refused && !refused->contains(QDir::toNativeSeparators(bash)))
                *refused << QDir::toNativeSeparators(bash);
            continue;
        }
        return QDir::toNativeSeparators(bash);
    }
    return QString();
}

QString simulatorShell(QStringList *refused)
{
    if (currentPlatform() != Platform::Windows)
        return QString();
    const QStringList path = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(';'));
    QStringList usual;
    for (const char *variable : { "ProgramW6432", "ProgramFiles", "LOCALAPPDATA" }) {
        const QString root = QString::fromLocal8Bit(qgetenv(variable));
        if (root.isEmpty())
            continue;
        // A per-user installation of Git sits one level deeper, under Programs in LOCALAPPDATA.
        const QString git
            = QString::fromLatin1(qstrcmp(variable, "LOCALAPPDATA") == 0 ? "/Programs/Git" : "/Git");
        usual << root + git + QStringLiteral("/bin") << root + git + QStringLiteral("/usr/bin");
    }
    usual << QStringLiteral("C:/msys64/usr/bin");
    const QString systemRoot = QString::fromLocal8Bit(qgetenv("SystemRoot"));
    // Without SystemRoot the system folder is passed as empty, which leaves only the WindowsApps
    // test to refuse a bash.
    return chooseSimulatorShell(
        path, usual, systemRoot.isEmpty() ? QString() : systemRoot + QStringLiteral("/System32"), refused);
}

QString simulatorScriptPath(const QString &fileName)
{
    return directoryInUse + QLatin1Char('/') + fileName;
}

void setSimulatorCommand(int key, const QString &simulatedName, bool fastProgress)
{
    ToolCommand &command = toolCommands()[key];
    const QString script = simulatorScriptPath(scriptName);
    QStringList arguments;
    if (scriptShell.isEmpty()) {
        command.program = script;
    } else {
        command.program = scriptShell;
        arguments << script;
    }
    arguments << QStringLiteral("--dfu-util-command") << simulatedName;
    if (fastProgress)
        arguments << QStringLiteral("--fast-progress");
    // The new arguments go in front of the entry's own, so the script sees its options first. With
    // a shell, fast progress and the name "list", the shell gets: script, --dfu-util-command,
    // list, --fast-progress, then the old arguments. A second call for the same key would put
    // another such prefix before the first.
    command.arguments = arguments + command.arguments;
}

void configureSimulator(bool fastProgress)
{
    QStringList refused;
    // Has to come before the setSimulatorCommand calls, which read scriptShell to decide what
    // program each entry starts.
    scriptShell = simulatorShell(&refused);
    if (currentPlatform() == Platform::Windows && scriptShell.isEmpty() && !refused.isEmpty())
        qInfo().noquote() << QStringLiteral(
                                 "Simulator mode needs the bash of Git for Windows or MSYS2: the bash "
                                 "found (%1) is WSL's, which cannot run the simulator script. Install "
                                 "Git for Windows or MSYS2 and add the folder of its bash.exe to PATH.")
                                 .arg(refused.join(QStringLiteral(", ")));
    else if (currentPlatform() == Platform::Windows && scriptShell.isEmpty())
        qInfo() << "No bash on the search path (PATH): the simulator script cannot run without one."
                << "Install Git for Windows or MSYS2 and add the folder of its bash.exe to PATH.";
    else if (!scriptShell.isEmpty())
        qInfo() << "The simulator script runs through" << scriptShell;
    setSimulatorCommand(List, QStringLiteral("list"), fastProgress);
    setSimulatorCommand(Version, QStringLiteral("version"), fastProgress);
    setSimulatorCommand(UploadOtp, QStringLiteral("upload_OTP"), fastProgress);
    setSimulatorCommand(UploadFwInfo, QStringLiteral("upload_FW"), fastProgress);
    // Gets the same simulated name as UploadFwInfo, so only the arguments after the prefix can
    // differ between the two.
    setSimulatorCommand(UploadFw, QStringLiteral("upload_FW"), fastProgress);
    setSimulatorCommand(DownloadFw, QStringLiteral("download_FW"), fastProgress);
    setSimulatorCommand(SetupPreparedConfig, QStringLiteral("setup_prepared_config"), fastProgress);
}

qint32 setupSimulationConfig(const QString &configName)
{
    // Goes through the table like any other run, so configureSimulator must have rewritten the
    // entry before.
    const qint32 code = runTool(SetupPreparedConfig, { configName }).code;
    if (code != 0)
        qInfo() << "Failed to setup simulation config " << configName << "with code" << code;
    return code;
}
