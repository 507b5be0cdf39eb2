#pragma once

#include <QString>
#include <QtGlobal>

// Directory that holds "dfu-util_simulator.sh", fixed when the program is built.
extern const QString simulatorDirectory;

// On Windows the bash found on the search path, which runs the script there; empty
// when there is none, and on platforms that start scripts themselves.
QString simulatorShell();

// Points every command table entry at the simulator script. Called once at
// start-up in simulator mode, before the first tool run.
void configureSimulator(bool fastProgress);

// Rewrites one entry: the script (on Windows: bash and the script), "--dfu-util-command", simulatedName,
// optionally
// "--fast-progress", then the entry's current arguments.
void setSimulatorCommand(int key, const QString &simulatedName, bool fastProgress);

QString simulatorScriptPath(const QString &fileName);

// Switches the simulator to one of its prepared configurations; returns the code.
qint32 setupSimulationConfig(const QString &configName);
