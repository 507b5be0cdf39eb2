#include "instancelock.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QVector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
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
// How long a refused copy looks for the holder's number, which the holder writes
// just after taking the lock.
constexpr int holderReadMs = 1000;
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

// A lock held by this process, one for each place of it.
struct HeldLock
{
    int descriptor = -1;
};

QVector<HeldLock> instanceLocks;
QVector<HeldLock> unitLocks;

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The names of a path's levels, without the empty ones of doubled or outer slashes
// (split()'s way of leaving them out changed its name in Qt 5.14).
QStringList pathParts(const QString &path)
{
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (!part.isEmpty())
            parts << part;
    }
    return parts;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A level of a lock folder's path that someone else could change: replace a
// folder below it, or move the lock folder away. Root's folders and the user's
// own are sound; a folder that others may write in only when it is sticky, as
// /tmp is, where nobody may move what is not theirs.
QString unsoundLevel(const struct stat &info)
{
    if (info.st_uid != 0 && info.st_uid != ::getuid())
        return QStringLiteral("belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
        return QStringLiteral("may be written by other users");
    return QString();
}

// Checks every level of `folder` from the root down, as written and as the links
// in it lead, and the links themselves. `missing` receives the first level that
// does not exist, when there is one.
bool checkLevels(const QString &folder, QString *error, QString *missing)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    QStringList paths { folder };
    if (!canonical.isEmpty() && canonical != folder)
        paths << canonical;
    for (const QString &path : paths) {
        const QStringList parts = pathParts(path);
        QString level;
        for (int i = 0; i <= parts.size(); ++i) {
            level = i == 0 ? QStringLiteral("/")
                           : (i == 1 ? QString() : level) + QLatin1Char('/') + parts.at(i - 1);
            const QByteArray name = QFile::encodeName(level);
            struct stat info;
            if (::lstat(name.constData(), &info) != 0) {
                if (errno == ENOENT) {
                    if (missing && missing->isEmpty())
                        *missing = level;
                    break;
                }
                *error
                    = lockFolderRefusal(level, QStringLiteral("cannot be read (%1)").arg(errnoText(errno)));
                return false;
            }
            if (S_ISLNK(info.st_mode)) {
                // Only its owner, or the owner of the folder it is in, may change a link.
                if (info.st_uid != 0 && info.st_uid != ::getuid()) {
                    *error
                        = lockFolderRefusal(level, QStringLiteral("is a link that belongs to another user"));
                    return false;
                }
                if (::stat(name.constData(), &info) != 0) {
                    if (errno == ENOENT) {
                        if (missing && missing->isEmpty())
                            *missing = level;
                        break;
                    }
                    *error = lockFolderRefusal(level,
                                               QStringLiteral("cannot be read (%1)").arg(errnoText(errno)));
                    return false;
                }
            }
            if (!S_ISDIR(info.st_mode)) {
                *error = lockFolderRefusal(level, QStringLiteral("is not a folder"));
                return false;
            }
            const QString reason = unsoundLevel(info);
            if (!reason.isEmpty()) {
                *error = lockFolderRefusal(level, reason);
                return false;
            }
        }
    }
    return true;
}

// Creates the folder (0700, and every missing level above it) and makes sure that
// it is the user's alone, and that nobody else can move it or a folder above it:
// a folder that someone else owns or may write in could be made to hold a lock
// that blocks the user, or one that lets two copies run. A link to a folder of the
// user's own is followed.
bool prepareFolder(const QString &folder, QString *error)
{
    if (folder.isEmpty()) {
        *error = lockFolderRefusal(QStringLiteral("(none)"),
                                   QStringLiteral("cannot be found: this user has no home directory"));
        return false;
    }
    QString missing;
    if (!checkLevels(folder, error, &missing))
        return false;
    if (!missing.isEmpty()) {
        // Level by level, so that a failure names the level that cannot be made.
        const QStringList parts = pathParts(folder.mid(missing.size()));
        QString level = missing;
        for (int i = 0; i <= parts.size(); ++i) {
            if (i > 0)
                level += QLatin1Char('/') + parts.at(i - 1);
            if (::mkdir(QFile::encodeName(level).constData(), 0700) != 0 && errno != EEXIST) {
                *error = lockFolderRefusal(level,
                                           QStringLiteral("cannot be created (%1)").arg(errnoText(errno)));
                return false;
            }
        }
        missing.clear();
        if (!checkLevels(folder, error, &missing))
            return false;
    }
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0) {
        *error = lockFolderRefusal(folder, QStringLiteral("cannot be read (%1)").arg(errnoText(errno)));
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
// made: what is there must never keep the program from starting. Close-on-exec:
// no child gets it by chance; the tool run hands the unit lock to each tool.
int openLockFile(const QString &file, int *errorCode)
{
    const QByteArray path = QFile::encodeName(file);
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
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

// Takes the kernel lock on the file the name stands for. A lock on a file that
// has lost its name meanwhile (removed, or replaced by another copy's) protects
// nothing: the name is looked up again once the lock is held, and the lock is
// taken anew on what it names now. 0: taken; EWOULDBLOCK: another open file
// holds it; else the error.
int lockFile(const QString &file, int *lockedDescriptor)
{
    const QByteArray path = QFile::encodeName(file);
    int code = ELOOP;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int descriptor = openLockFile(file, &code);
        if (descriptor < 0)
            return code;
        while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) {
                code = errno;
                ::close(descriptor);
                return code;
            }
        }
        struct stat held;
        struct stat named;
        if (::fstat(descriptor, &held) == 0 && ::lstat(path.constData(), &named) == 0
            && sameFile(held, named)) {
            *lockedDescriptor = descriptor;
            return 0;
        }
        ::close(descriptor);
        code = ESTALE;
    }
    return code;
}

// The second place of each lock: a folder of the user's in the system's runtime
// folder, which clearing the user's cache does not touch. A copy takes a lock only
// where it is free in both places, so that removing either folder, or the files in
// it, while a copy or its tool holds the locks lets no other copy in: the lock in
// the other place still stands. Where the lock folder is the runtime one, there is
// no second place. Each explicit lock folder has its own second place, so that the
// copies of separate lock folders never meet.
QString secondLockDirectory()
{
    const QString runtime = userRuntimeFolder();
    if (runtime.isEmpty())
        return QString();
    QString second = runtime + QStringLiteral("/vantora-upgrade");
    const QString explicitFolder = QString::fromLocal8Bit(qgetenv("VANTORA_LOCK_DIR"));
    if (!explicitFolder.isEmpty()) {
        const QByteArray key = QFile::encodeName(lockDirectory());
        second += QStringLiteral("/for-")
            + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
    }
    return second == lockDirectory() ? QString() : second;
}

QStringList lockPaths(const QString &name)
{
    QStringList paths { lockDirectory() + QLatin1Char('/') + name };
    const QString second = secondLockDirectory();
    if (!second.isEmpty())
        paths << second + QLatin1Char('/') + name;
    return paths;
}

void closeAll(QVector<HeldLock> *locks)
{
    for (const HeldLock &lock : qAsConst(*locks))
        ::close(lock.descriptor);
    locks->clear();
}

// The holder's process number, for the log of a refused copy. The holder writes it
// just after it has taken the lock: a copy that comes in between, or finds the
// number of a process that is gone, reads again for a moment rather than name a
// process that is not the holder.
qint64 holderOf(int descriptor)
{
    QElapsedTimer clock;
    clock.start();
    forever
    {
        char buffer[32] = {};
        const ssize_t read = ::pread(descriptor, buffer, sizeof buffer - 1, 0);
        const qint64 pid = read > 0 ? pidFromContent(QByteArray(buffer, int(read))) : 0;
        if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
            return pid;
        if (clock.elapsed() > holderReadMs)
            return 0;
        QThread::msleep(10);
    }
}

// Takes the lock `name` in every place of it, or in none. `heldBy` receives the
// holder's process number read from the place that refused, when it is asked for.
int takeLock(const QString &name, QVector<HeldLock> *locks, QString *failedPath, qint64 *heldBy)
{
    QVector<HeldLock> taken;
    const QStringList paths = lockPaths(name);
    for (int i = 0; i < paths.size(); ++i) {
        const QString &path = paths.at(i);
        QString error;
        if (i > 0 && !prepareFolder(QFileInfo(path).path(), &error)) {
            // The second place backs up the first; without it the lock is as good
            // as the lock folder alone.
            qWarning().noquote() << "The lock" << QDir::toNativeSeparators(path)
                                 << "cannot be kept beside the lock folder's:" << error;
            continue;
        }
        int descriptor = -1;
        const int code = lockFile(path, &descriptor);
        if (code != 0) {
            if (code == EWOULDBLOCK && heldBy) {
                const int reader = ::open(QFile::encodeName(path).constData(),
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                *heldBy = reader >= 0 ? holderOf(reader) : 0;
                if (reader >= 0)
                    ::close(reader);
            }
            closeAll(&taken);
            *failedPath = path;
            return code;
        }
        taken << HeldLock { descriptor };
    }
    *locks = taken;
    return 0;
}

// Whether one of `locks` is the file at `path` now.
bool holdsFileAt(const QVector<HeldLock> &locks, const QString &path)
{
    struct stat named;
    if (::lstat(QFile::encodeName(path).constData(), &named) != 0)
        return false;
    for (const HeldLock &lock : locks) {
        struct stat held;
        if (::fstat(lock.descriptor, &held) == 0 && sameFile(held, named))
            return true;
    }
    return false;
}

// Takes the lock anew in each place whose file is gone or is another file now,
// keeping the descriptors of the old one (a tool may hold them as well). False
// when nothing changed.
bool renewLock(const QString &name, QVector<HeldLock> *locks)
{
    if (locks->isEmpty())
        return false;
    bool renewed = false;
    for (const QString &path : lockPaths(name)) {
        if (holdsFileAt(*locks, path))
            continue;
        QString error;
        int descriptor = -1;
        const int code = prepareFolder(QFileInfo(path).path(), &error) ? lockFile(path, &descriptor) : -1;
        if (code == 0) {
            *locks << HeldLock { descriptor };
            renewed = true;
        } else {
            qWarning().noquote() << "The lock" << QDir::toNativeSeparators(path)
                                 << "was removed and cannot be taken again:"
                                 << (code == EWOULDBLOCK ? QStringLiteral("another process holds it")
                                         : code < 0      ? error
                                                         : errnoText(code));
        }
    }
    return renewed;
}

// Written into every place of the instance lock, for the log of the copy it
// refuses; a lock file is only ever this process's while it holds it.
void writePid(const QVector<HeldLock> &locks)
{
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    for (const HeldLock &lock : locks) {
        if (::pwrite(lock.descriptor, text.constData(), size_t(text.size()), 0) != text.size())
            continue; // the number is for the log of a refused copy only
        if (::ftruncate(lock.descriptor, text.size()) != 0)
            continue;
    }
}

#endif

} // namespace

#ifndef Q_OS_WIN
namespace {

bool privateFolderOfTheUser(const QString &folder)
{
    struct stat info;
    return !folder.isEmpty() && QDir::isAbsolutePath(folder)
        && ::stat(QFile::encodeName(folder).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// Whether the folder is there for the locks or can be made, without making
// anything: every level that exists is a sound folder, and the last of them may be
// written (a read-only file system says so here too).
bool folderUsable(const QString &folder)
{
    QString error;
    QString missing;
    if (!checkLevels(folder, &error, &missing))
        return false;
    const QString deepest = missing.isEmpty() ? folder : QFileInfo(missing).path();
    return ::access(QFile::encodeName(deepest).constData(), W_OK | X_OK) == 0;
}

} // namespace
#endif

QString userRuntimeFolder()
{
#ifdef Q_OS_WIN
    return QString();
#else
    // Made by the system at login for the user alone (mode 0700), and not below the
    // home: XDG_RUNTIME_DIR names it, when it is a folder of that kind.
    const QString named = QDir::cleanPath(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")));
    if (privateFolderOfTheUser(named))
        return named;
    const QString system = QStringLiteral("/run/user/%1").arg(::getuid());
    return privateFolderOfTheUser(system) ? system : QString();
#endif
}

QString lockDirectoryFor(const QString &home, const QString &runtimeFolder)
{
    if (home.isEmpty())
        return runtimeFolder.isEmpty() ? QString() : runtimeFolder + QStringLiteral("/vantora-upgrade");
    const QString inHome = QDir::cleanPath(home) + QStringLiteral("/.cache/vantora-upgrade");
#ifdef Q_OS_WIN
    Q_UNUSED(runtimeFolder)
    return inHome;
#else
    // A home that is not there is never made: it is the system's to make.
    struct stat info;
    const bool homeThere = ::stat(QFile::encodeName(home).constData(), &info) == 0 && S_ISDIR(info.st_mode);
    if ((homeThere && folderUsable(inHome)) || runtimeFolder.isEmpty())
        return inHome;
    return runtimeFolder + QStringLiteral("/vantora-upgrade");
#endif
}

QString defaultLockDirectory()
{
#ifdef Q_OS_WIN
    // The local application data folder comes from the user's profile, not from
    // the environment; the program's name is fixed here, as tests run under others.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return base.isEmpty() ? QString() : base + QStringLiteral("/vantora-upgrade");
#else
    const struct passwd *entry = ::getpwuid(::getuid());
    const QString home = entry && entry->pw_dir && *entry->pw_dir
        ? QDir::cleanPath(QFile::decodeName(entry->pw_dir))
        : QString();
    return lockDirectoryFor(home, userRuntimeFolder());
#endif
}

QString lockDirectory()
{
    const QString explicitFolder = QString::fromLocal8Bit(qgetenv("VANTORA_LOCK_DIR"));
    return explicitFolder.isEmpty() ? defaultLockDirectory()
                                    : QDir::cleanPath(QFileInfo(explicitFolder).absoluteFilePath());
}

QString instanceLockPath()
{
    return lockDirectory() + QLatin1Char('/') + instanceLockName;
}

QString unitLockPath()
{
    return lockDirectory() + QLatin1Char('/') + unitLockName;
}

QStringList instanceLockPaths()
{
#ifdef Q_OS_WIN
    return { instanceLockPath() };
#else
    return lockPaths(instanceLockName);
#endif
}

QStringList unitLockPaths()
{
#ifdef Q_OS_WIN
    return { unitLockPath() };
#else
    return lockPaths(unitLockName);
#endif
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
    if (!instanceLocks.isEmpty())
        return true;
    if (!prepareFolder(lockDirectory(), error))
        return false;
    QString path;
    qint64 holder = 0;
    const int code = takeLock(instanceLockName, &instanceLocks, &path, &holder);
    if (code != 0) {
        const bool held = code == EWOULDBLOCK;
        if (heldElsewhere)
            *heldElsewhere = held;
        *error = held ? heldByAnotherCopy(holder, path) : lockFileRefusal(path, errnoText(code));
        return false;
    }
    writePid(instanceLocks);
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
    if (!unitLocks.isEmpty())
        return UnitLockResult::Taken;
    if (!prepareFolder(lockDirectory(), error))
        return UnitLockResult::Failed;
    QString path;
    const int code = takeLock(unitLockName, &unitLocks, &path, nullptr);
    if (code == EWOULDBLOCK)
        return UnitLockResult::Busy;
    if (code != 0) {
        *error = lockFileRefusal(path, errnoText(code));
        return UnitLockResult::Failed;
    }
    return UnitLockResult::Taken;
#endif
}

bool unitLockTaken()
{
#ifdef Q_OS_WIN
    return unitHandle != INVALID_HANDLE_VALUE;
#else
    return !unitLocks.isEmpty();
#endif
}

int unitLockDescriptor()
{
#ifdef Q_OS_WIN
    return -1;
#else
    return unitLocks.isEmpty() ? -1 : unitLocks.first().descriptor;
#endif
}

QVector<int> unitLockDescriptors()
{
    QVector<int> descriptors;
#ifndef Q_OS_WIN
    for (const HeldLock &lock : qAsConst(unitLocks))
        descriptors << lock.descriptor;
#endif
    return descriptors;
}

bool renewProgramLocks()
{
#ifdef Q_OS_WIN
    // A file opened without sharing cannot be removed while it is open.
    return false;
#else
    if (renewLock(instanceLockName, &instanceLocks))
        writePid(instanceLocks);
    return renewLock(unitLockName, &unitLocks);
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
    closeAll(&instanceLocks);
    closeAll(&unitLocks);
#endif
}
