#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

// Files the flashing tool writes into the working directory are read only as the
// tool leaves them: a regular file with no other name. Whatever else stands at the
// path afterwards (a symbolic link, a second name of another file, a directory, a
// pipe) was not written by the tool, and following it could compare or decode the
// wrong bytes, for instance the image itself in place of the flash read back.

// Opens `path` read-only when it is such a file. Otherwise logs why it is not read,
// leaves `file` closed and returns false; `problem` then says why.
bool openToolWrittenFile(QFile &file, const QString &path, QString *problem = nullptr);

struct ToolWrittenFile
{
    // The file could be opened as above and holds exactly the bytes asked for.
    bool ok = false;
    QByteArray bytes;
    // Why it is not ok, for the log and the caller's report.
    QString problem;
};

// Reads a file the tool was asked to fill with `expectedBytes` bytes. A file that
// holds fewer (or more) is not ok: a read that ended early is no picture of the unit.
ToolWrittenFile readToolWrittenFile(const QString &path, qint64 expectedBytes);
