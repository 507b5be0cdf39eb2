#pragma once

#include <QString>

// Writes an executable /bin/sh script named `name` into `directory` and returns
// its full path. Tests use such scripts as stand-ins for the flashing tool.
QString writeStandInTool(const QString &directory, const QString &name, const QString &body);
