/*
 * Builds a script from an interpreter line and a body, then makes it executable for its owner; an
 * empty path means the file could not be opened.
 */
#include "standintool.h"

#include <QFile>

QString writeStandInTool(const QString &directory, const QString &name, const QString &body,
                         const QByteArray &interpreter)
{
    const QString path = directory + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write("#!" + interpreter + "\n");
    file.write(body.toUtf8());
    file.write("\n");
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}
