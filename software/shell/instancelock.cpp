#include "instancelock.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>

#include <memory>

namespace {

// Held for the life of the process; its destructor at exit removes the file.
std::unique_ptr<QLockFile> instanceLock;

} // namespace

QString instanceLockPath()
{
    // XDG_RUNTIME_DIR, checked to be this user's alone; without it Qt's own
    // per-user directory below the temporary directory.
    const QString directory = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return directory.isEmpty() ? QString() : directory + QStringLiteral("/vantora-upgrade.lock");
}

bool lockAgainstSecondCopy(QString *error)
{
    if (instanceLock)
        return true;
    const QString path = instanceLockPath();
    if (path.isEmpty()) {
        *error
            = QStringLiteral("Cannot start: there is no runtime directory for the lock that keeps a second "
                             "copy of the program from starting (set XDG_RUNTIME_DIR).");
        return false;
    }
    auto lock = std::make_unique<QLockFile>(path);
    // Only a holder that is no longer running makes the lock stale, never its age:
    // an upgrade session may last for hours.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        instanceLock = std::move(lock);
        return true;
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        lock->getLockInfo(&pid, &host, &application);
        *error = QStringLiteral("Another copy of the Vantora Firmware Upgrade Tool is already running "
                                "(process %1). Only one copy may work with the units at a time: use "
                                "the one that is open, or close it and start again. Lock file: %2")
                     .arg(pid)
                     .arg(QDir::toNativeSeparators(path));
    } else {
        *error = QStringLiteral("Cannot start: the lock file %1 that keeps a second copy of the program "
                                "from starting cannot be created (%2).")
                     .arg(QDir::toNativeSeparators(path),
                          lock->error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                      : QStringLiteral("unknown error"));
    }
    return false;
}
