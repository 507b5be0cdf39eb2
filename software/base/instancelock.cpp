#include "instancelock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

const QString instanceLockName = QStringLiteral("vantora-upgrade.lock");
const QString unitLockName = QStringLiteral("vantora-unit.lock");
#ifndef Q_OS_WIN
const QString handoverSocketName = QStringLiteral("vantora-upgrade.socket");
#endif

QString lockFolderRefusal(const QString &folder, const QString &reason)
{
    return QStringLiteral("Cannot start: the folder %1 for the locks that keep a second copy of the program "
                          "from starting %2. Set VANTORA_LOCK_DIR to a folder of your own.")
        .arg(QDir::toNativeSeparators(folder), reason);
}

QString lockFileRefusal(const QString &path, const QString &reason)
{
    return QStringLiteral("Cannot start: the lock file %1 that keeps a second copy of the program from "
                          "starting cannot be created (%2).")
        .arg(QDir::toNativeSeparators(path), reason);
}

// For the log only: the user is told in plain words, and the running copy is asked
// to show its window. The number is whatever the file holds, which may be stale.
QString heldByAnotherCopy(qint64 pid, const QString &path)
{
    return QStringLiteral("Another copy of the program holds the instance lock %1 (%2).")
        .arg(QDir::toNativeSeparators(path),
             pid > 0 ? QStringLiteral("process %1, as the lock file says").arg(pid)
                     : QStringLiteral("the lock file names no process"));
}

// The holder's process number, written into the instance lock for the log of the
// copy it refuses; anything else in the file reads as 0.
qint64 pidFromContent(const QByteArray &content)
{
    bool ok = false;
    const qint64 pid = content.trimmed().toLongLong(&ok);
    return ok && pid > 0 ? pid : 0;
}

#ifdef Q_OS_WIN

HANDLE instanceHandle = INVALID_HANDLE_VALUE;
HANDLE unitHandle = INVALID_HANDLE_VALUE;

QString windowsErrorText(DWORD code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    const QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed()
                                : QStringLiteral("error %1").arg(code);
    LocalFree(buffer);
    return text;
}

bool prepareFolder(const QString &folder, QString *error)
{
    if (folder.isEmpty()) {
        *error = lockFolderRefusal(QStringLiteral("(none)"), QStringLiteral("does not exist"));
        return false;
    }
    if (!QDir().mkpath(folder)) {
        *error = lockFolderRefusal(folder, QStringLiteral("cannot be created"));
        return false;
    }
    return true;
}

// Opened without sharing for writing: while this handle (or a child's inherited
// copy of it) is open, nobody else opens the file for writing. The instance lock
// may be read, for its holder's process number.
HANDLE openExclusively(const QString &path, bool inheritable, bool readable, DWORD *errorCode)
{
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = nullptr;
    attributes.bInheritHandle = inheritable ? TRUE : FALSE;
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, readable ? FILE_SHARE_READ : 0,
                                &attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        *errorCode = GetLastError();
    return handle;
}

qint64 holderOf(const QString &path)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    char buffer[32] = {};
    DWORD read = 0;
    ReadFile(handle, buffer, sizeof buffer - 1, &read, nullptr);
    CloseHandle(handle);
    return pidFromContent(QByteArray(buffer, int(read)));
}

void writePid(HANDLE handle)
{
    const QByteArray text = QByteArray::number(qint64(GetCurrentProcessId())) + '\n';
    DWORD written = 0;
    SetFilePointer(handle, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(handle);
    WriteFile(handle, text.constData(), DWORD(text.size()), &written, nullptr);
}

#else

int instanceDescriptor = -1;
int unitDescriptor = -1;

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Creates the folder (0700) and makes sure that it is the user's alone: a folder
// that someone else owns or may write in could be made to hold a lock that blocks
// the user, or one that lets two copies run.
bool prepareFolder(const QString &folder, QString *error)
{
    if (folder.isEmpty()) {
        *error = lockFolderRefusal(QStringLiteral("(none)"),
                                   QStringLiteral("cannot be found: this user has no home directory"));
        return false;
    }
    const QByteArray path = QFile::encodeName(folder);
    struct stat info;
    if (::lstat(path.constData(), &info) != 0) {
        const QFileInfo location(folder);
        if (!QDir().mkpath(location.absolutePath())
            || (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)) {
            *error
                = lockFolderRefusal(folder, QStringLiteral("cannot be created (%1)").arg(errnoText(errno)));
            return false;
        }
        if (::lstat(path.constData(), &info) != 0) {
            *error = lockFolderRefusal(folder, QStringLiteral("cannot be read (%1)").arg(errnoText(errno)));
            return false;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = lockFolderRefusal(folder, QStringLiteral("is not a folder"));
        return false;
    }
    if (info.st_uid != ::getuid()) {
        *error = lockFolderRefusal(folder, QStringLiteral("belongs to another user"));
        return false;
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = lockFolderRefusal(folder, QStringLiteral("may be written by other users"));
        return false;
    }
    return true;
}

// Opens a lock file without following a link. A link, or anything else that is
// not a regular file of this user's, in its place is removed and a fresh file
// made: what is there must never keep the program from starting.
int openLockFile(const QString &file, bool inheritable, int *errorCode)
{
    const QByteArray path = QFile::encodeName(file);
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (inheritable ? 0 : O_CLOEXEC);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int descriptor = ::open(path.constData(), flags, 0600);
        if (descriptor >= 0) {
            struct stat info;
            if (::fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid())
                return descriptor;
            ::close(descriptor);
        } else if (errno != ELOOP) {
            *errorCode = errno;
            return -1;
        }
        if (::unlink(path.constData()) != 0 && errno != ENOENT) {
            *errorCode = errno;
            return -1;
        }
    }
    *errorCode = ELOOP;
    return -1;
}

// 0: taken; EWOULDBLOCK: another open file holds it; else the error.
int lockExclusively(int descriptor)
{
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

void writePid(int descriptor)
{
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(descriptor, 0) == 0 && ::pwrite(descriptor, text.constData(), size_t(text.size()), 0) < 0)
        return; // the number is for the log of a refused copy only
}

qint64 holderOf(int descriptor)
{
    char buffer[32] = {};
    const ssize_t read = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
    return read > 0 ? pidFromContent(QByteArray(buffer, int(read))) : 0;
}

#endif

} // namespace

QString defaultLockDirectory()
{
#ifdef Q_OS_WIN
    // The local application data folder comes from the user's profile, not from
    // the environment; the program's name is fixed here, as tests run under others.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/vantora-upgrade");
#else
    const struct passwd *entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir)
        return QString();
    return QDir::cleanPath(QFile::decodeName(entry->pw_dir)) + QStringLiteral("/.cache/vantora-upgrade");
#endif
}

QString lockDirectory()
{
    const QString explicitFolder = QString::fromLocal8Bit(qgetenv("VANTORA_LOCK_DIR"));
    return explicitFolder.isEmpty() ? defaultLockDirectory() : QDir::cleanPath(explicitFolder);
}

QString instanceLockPath()
{
    return lockDirectory() + QLatin1Char('/') + instanceLockName;
}

QString unitLockPath()
{
    return lockDirectory() + QLatin1Char('/') + unitLockName;
}

QString handoverName()
{
#ifdef Q_OS_WIN
    // A pipe name is seen by every session of the machine: the user's own lock
    // folder (their profile's, unless set for tests) tells one user's copies from
    // another's without putting a path into it.
    const QByteArray folder = QDir::cleanPath(lockDirectory()).toLower().toUtf8();
    return QStringLiteral("vantora-upgrade-")
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(24));
#else
    // In the lock folder, which is the user's alone (mode 0700, checked before the
    // instance lock is taken), rather than in the shared temporary folder.
    return lockDirectory() + QLatin1Char('/') + handoverSocketName;
#endif
}

bool lockAgainstSecondCopy(QString *error, bool *heldElsewhere)
{
    if (heldElsewhere)
        *heldElsewhere = false;
#ifdef Q_OS_WIN
    if (instanceHandle != INVALID_HANDLE_VALUE)
        return true;
    if (!prepareFolder(lockDirectory(), error))
        return false;
    const QString path = instanceLockPath();
    DWORD code = 0;
    HANDLE handle = openExclusively(path, false, true, &code);
    if (handle == INVALID_HANDLE_VALUE) {
        const bool held = code == ERROR_SHARING_VIOLATION;
        if (heldElsewhere)
            *heldElsewhere = held;
        *error
            = held ? heldByAnotherCopy(holderOf(path), path) : lockFileRefusal(path, windowsErrorText(code));
        return false;
    }
    writePid(handle);
    instanceHandle = handle;
    return true;
#else
    if (instanceDescriptor >= 0)
        return true;
    if (!prepareFolder(lockDirectory(), error))
        return false;
    const QString path = instanceLockPath();
    int code = 0;
    const int descriptor = openLockFile(path, false, &code);
    if (descriptor < 0) {
        *error = lockFileRefusal(path, errnoText(code));
        return false;
    }
    code = lockExclusively(descriptor);
    if (code != 0) {
        const bool held = code == EWOULDBLOCK;
        if (heldElsewhere)
            *heldElsewhere = held;
        *error
            = held ? heldByAnotherCopy(holderOf(descriptor), path) : lockFileRefusal(path, errnoText(code));
        ::close(descriptor);
        return false;
    }
    writePid(descriptor);
    instanceDescriptor = descriptor;
    return true;
#endif
}

UnitLockResult takeUnitLock(QString *error)
{
#ifdef Q_OS_WIN
    if (unitHandle != INVALID_HANDLE_VALUE)
        return UnitLockResult::Taken;
    if (!prepareFolder(lockDirectory(), error))
        return UnitLockResult::Failed;
    const QString path = unitLockPath();
    DWORD code = 0;
    // Inheritable: every tool the program starts holds the file open, unshared,
    // for as long as it runs.
    HANDLE handle = openExclusively(path, true, false, &code);
    if (handle == INVALID_HANDLE_VALUE) {
        if (code == ERROR_SHARING_VIOLATION)
            return UnitLockResult::Busy;
        *error = lockFileRefusal(path, windowsErrorText(code));
        return UnitLockResult::Failed;
    }
    unitHandle = handle;
    return UnitLockResult::Taken;
#else
    if (unitDescriptor >= 0)
        return UnitLockResult::Taken;
    if (!prepareFolder(lockDirectory(), error))
        return UnitLockResult::Failed;
    const QString path = unitLockPath();
    int code = 0;
    // Without close-on-exec: the tools inherit it, so the lock lasts as long as the
    // last of them.
    const int descriptor = openLockFile(path, true, &code);
    if (descriptor < 0) {
        *error = lockFileRefusal(path, errnoText(code));
        return UnitLockResult::Failed;
    }
    code = lockExclusively(descriptor);
    if (code != 0) {
        ::close(descriptor);
        if (code == EWOULDBLOCK)
            return UnitLockResult::Busy;
        *error = lockFileRefusal(path, errnoText(code));
        return UnitLockResult::Failed;
    }
    unitDescriptor = descriptor;
    return UnitLockResult::Taken;
#endif
}

bool unitLockTaken()
{
#ifdef Q_OS_WIN
    return unitHandle != INVALID_HANDLE_VALUE;
#else
    return unitDescriptor >= 0;
#endif
}

int unitLockDescriptor()
{
#ifdef Q_OS_WIN
    return -1;
#else
    return unitDescriptor;
#endif
}

void releaseProgramLocks()
{
#ifdef Q_OS_WIN
    for (HANDLE *handle : { &instanceHandle, &unitHandle }) {
        if (*handle != INVALID_HANDLE_VALUE)
            CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
#else
    for (int *descriptor : { &instanceDescriptor, &unitDescriptor }) {
        if (*descriptor >= 0)
            ::close(*descriptor);
        *descriptor = -1;
    }
#endif
}
