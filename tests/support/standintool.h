#pragma once

#include <QString>

// Writes an executable script named `name` into `directory` and returns its full
// path. Tests use such scripts as stand-ins for the flashing tool.
QString writeStandInTool(const QString &directory, const QString &name, const QString &body,
                         const QByteArray &interpreter = "/bin/sh");
