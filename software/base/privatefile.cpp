/*
 * Sets up a private folder and append-only files in it, and tells whether such a file is locked.
 * On Linux a file is opened as a raw descriptor, checked, locked on request and only then handed
 * to the QFile. The lock lives with that open descriptor, and the probe tests it by trying the
 * same lock through a descriptor of its own. Other systems go through Qt alone, without lock or
 * mode change.
 */
#include "privatefile.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

bool makeRecordsFolder(const QString &path, QString *error)
{
    if (!QDir(path).mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("the folder %1 cannot be created").arg(QDir::toNativeSeparators(path));
        return false;
    }
#ifdef Q_OS_LINUX
    // Also a folder made by an earlier version, world-readable.
    if (::chmod(QFile::encodeName(path).constData(), S_IRWXU) != 0) {
        *error = QStringLiteral("the folder %1 cannot be made private: %2")
                     .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
#endif
    return true;
}

// Parent folders are not created here, so makeRecordsFolder() has to succeed first.
bool openPrivateFileForAppend(QFile &file, const QString &path, bool lock, QString *error)
{
    file.setFileName(path);
#ifdef Q_OS_LINUX
    // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader.
    const int descriptor = ::open(
        QFile::encodeName(path).constData(),
        O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (descriptor < 0) {
        *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path),
                                              QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Asking the descriptor, not the path, ties the answer to the file actually opened. The mode
    // is needed too, since open() applies 0600 only to a file it creates: an existing 0644 leaves
    // 044 under the mask and is narrowed.
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        *error = QStringLiteral("%1: not a regular file").arg(QDir::toNativeSeparators(path));
        return false;
    }
    // A file of the user's own made world-readable before stays the user's own.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::fchmod(descriptor, S_IRUSR | S_IWUSR);
    if (lock && ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        *error = QStringLiteral("%1: in use by another copy").arg(QDir::toNativeSeparators(path));
        return false;
    }
    // From here the QFile owns the descriptor: closing it also drops the lock. Until this
    // succeeds, each failure path must close the descriptor itself.
    if (!file.open(descriptor, QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
#else
    Q_UNUSED(lock);
    // Below the user's own profile folder, which only the user can read.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        *error = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
#endif
}

bool isPrivateFileHeld(const QString &path)
{
#ifdef Q_OS_LINUX
    // Without O_CREAT a probe never leaves a new file behind; a missing one counts as not held.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return false;
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(descriptor);
    return held;
#else
    Q_UNUSED(path);
    return false;
#endif
}
