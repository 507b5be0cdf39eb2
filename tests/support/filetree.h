// Small trees of files that the tests of the project's own checks (layers, links,
// the man page, the Qt floor) write for each case and run the check over.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

// Files as "path" -> contents, below a folder of the test's own.
using FileTree = QMap<QString, QString>;

inline bool writeFileTree(const QString &root, const FileTree &tree)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        if (!QDir().mkpath(QFileInfo(path).path()))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value().toUtf8()) < 0)
            return false;
    }
    return true;
}
