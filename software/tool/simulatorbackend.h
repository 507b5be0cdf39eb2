#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Directory that holds "dfu-util_simulator.sh", fixed when the program is built.
extern const QString simulatorDirectory;

// What a folder offers simulator mode.
enum class SimulatorScriptCheck {
    Found, // a regular file that may be started (on Windows, where bash runs it: a regular file)
    FolderMissing,
    ScriptMissing,
    NotRegularFile,
    NotExecutable,
};

// Looks at "dfu-util_simulator.sh" in `directory`. A link to a script is followed.
SimulatorScriptCheck checkSimulatorScript(const QString &directory);
// The check's reason for the log ("the folder does not exist", ...); empty for Found.
QString simulatorScriptCheckText(SimulatorScriptCheck check);

struct SimulatorSearch
{
    QString directory; // the first folder whose script can run; empty when there is none
    QStringList notUsed; // each folder looked at before, or instead: "\"folder\" (reason)"
};

// Goes through `folders` in order (each once) and stops at the first whose script
// can run.
SimulatorSearch findSimulator(const QStringList &folders);

// The folders simulator mode looks in: the one fixed at build time, then the
// simulator installed beside the program (bin/../share/vantora-upgrade/simulator),
// for a package that carries it. Tests set others.
QStringList simulatorFolders();
void setSimulatorFolders(const QStringList &folders);

// Before configureSimulator: finds the script in simulatorFolders() and makes its
// folder the one the command table points at. When no folder has a script that can
// run, logs a warning that names every folder looked at and returns false; the
// table then keeps the folder fixed at build time.
bool locateSimulator();

// The folder the command table's entries point at in simulator mode.
QString simulatorDirectoryInUse();

// On Windows the bash that runs the script there (chooseSimulatorShell() over the
// search path and the usual folders of Git for Windows and MSYS2); empty when there
// is none, and on platforms that start scripts themselves. `refused`: the bash
// files passed over (WSL's).
QString simulatorShell(QStringList *refused = nullptr);

// The first bash.exe in `pathFolders` (the search path, in order), then in
// `usualFolders`, that can run the script: not WSL's, whose bash.exe sits in
// `systemFolder` (System32) or in a WindowsApps folder and runs Linux commands in
// WSL's own distribution, where the script and the Windows paths it is given mean
// nothing. Every WSL bash met goes to `refused`. Empty when there is none.
QString chooseSimulatorShell(const QStringList &pathFolders, const QStringList &usualFolders,
                             const QString &systemFolder, QStringList *refused = nullptr);

// Points every command table entry at the simulator script. Called once at
// start-up in simulator mode, before the first tool run.
void configureSimulator(bool fastProgress);

// Rewrites one entry: the script (on Windows: bash and the script), "--dfu-util-command", simulatedName,
// optionally
// "--fast-progress", then the entry's current arguments.
void setSimulatorCommand(int key, const QString &simulatedName, bool fastProgress);

// fileName in the folder in use (simulatorDirectory unless locateSimulator chose
// the installed one).
QString simulatorScriptPath(const QString &fileName);

// Switches the simulator to one of its prepared configurations; returns the code.
qint32 setupSimulationConfig(const QString &configName);
