#include "toolfile.h"

#include <QDebug>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool refuse(const QString &path, const QString &why, QString *problem)
{
    qWarning().noquote() << QStringLiteral("Not reading \"%1\": %2").arg(path, why);
    if (problem)
        *problem = why;
    return false;
}

} // namespace

bool openToolWrittenFile(QFile &file, const QString &path, QString *problem)
{
#ifdef Q_OS_UNIX
    // Opened without following a link and then judged by the open descriptor, so
    // nothing can be put in its place between the check and the read. Not blocking,
    // so that a pipe put at the path cannot hold the worker up.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return refuse(path, QStringLiteral("the tool left no file"), problem);
        if (error == ELOOP)
            return refuse(path, QStringLiteral("a symbolic link, not a file the tool wrote"), problem);
        return refuse(path, QString::fromLocal8Bit(std::strerror(error)), problem);
    }
    struct stat status = {};
    QString why;
    if (::fstat(fd, &status) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(status.st_mode))
        why = QStringLiteral("not a regular file");
    else if (status.st_nlink != 1)
        why = QStringLiteral("a file with another name too, not a file the tool wrote");
    if (!why.isEmpty()) {
        ::close(fd);
        return refuse(path, why, problem);
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(path, file.errorString(), problem);
    }
    return true;
#else
    const QFileInfo info(path);
    if (info.isSymLink())
        return refuse(path, QStringLiteral("a symbolic link, not a file the tool wrote"), problem);
    if (!info.exists())
        return refuse(path, QStringLiteral("the tool left no file"), problem);
    if (!info.isFile())
        return refuse(path, QStringLiteral("not a regular file"), problem);
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(path, file.errorString(), problem);
    return true;
#endif
}

ToolWrittenFile readToolWrittenFile(const QString &path, qint64 expectedBytes)
{
    ToolWrittenFile result;
    QFile file;
    if (!openToolWrittenFile(file, path, &result.problem))
        return result;
    // One byte more than asked tells a longer file from an exact one without
    // reading whatever size it has.
    result.bytes = file.read(expectedBytes + 1);
    if (result.bytes.size() != expectedBytes) {
        result.problem = result.bytes.size() < expectedBytes
            ? QStringLiteral("the tool read %1 of the %2 bytes asked for")
                  .arg(result.bytes.size())
                  .arg(expectedBytes)
            : QStringLiteral("the file holds more than the %1 bytes asked for").arg(expectedBytes);
        refuse(path, result.problem, nullptr);
        result.bytes.clear();
        return result;
    }
    result.ok = true;
    return result;
}
