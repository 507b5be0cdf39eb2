#include "workdir.h"

#include "platform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QSaveFile>
#include <QStandardPaths>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <QVector>

#include <cerrno>
#include <cstring>
#include <utility>

QString workDirParent()
{
    // Qt gives an empty temporary path when TMPDIR names no directory; the working
    // directory then has to fail in that directory, not land at the root.
    const QString temp = QDir::tempPath();
    if (!temp.isEmpty())
        return temp;
    const QString variable = QString::fromLocal8Bit(qgetenv("TMPDIR"));
    return QDir::cleanPath(variable.isEmpty() ? QStringLiteral("/tmp") : variable);
}

QString temporaryDirectoryVariables(Platform platform)
{
    // Windows takes TMP first, then TEMP (GetTempPath); both are set for a user.
    return platform == Platform::Windows ? QStringLiteral("TMP and TEMP") : QStringLiteral("TMPDIR");
}

namespace {

const QString workDirPrefix = QStringLiteral("upgrade_");
constexpr int workDirNameLength = 8 + 6;
const QString fallbackFolderName = QStringLiteral("vantora-upgrade");
// Plain constants: the working directory is made and marked during static
// initialisation, before the QString and QByteArray objects of this file exist.
constexpr char markFileName[] = ".vantora-upgrade-workdir";
constexpr char markFileText[]
    = "Working directory of the Vantora Firmware Upgrade Tool. It is removed when no copy\n"
      "of the program and none of its flashing tools uses it any more.\n";

std::unique_ptr<QTemporaryDir> makeWorkDir(const QString &parent)
{
    return std::unique_ptr<QTemporaryDir>(
        new QTemporaryDir(parent + QLatin1Char('/') + workDirPrefix + QStringLiteral("XXXXXX")));
}

#ifdef Q_OS_LINUX
QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Close-on-exec: the tool run hands it to each tool, and no other child gets it.
int lockWorkDir(const QTemporaryDir &dir, QString *error = nullptr)
{
    if (!dir.isValid())
        return -1;
    const int descriptor
        = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0)
        return descriptor;
    const int code = errno;
    if (descriptor >= 0)
        ::close(descriptor);
    if (error)
        *error = QStringLiteral("it cannot be locked (%1)").arg(errnoText(code));
    return -1;
}
#endif

bool isWorkDirName(const QString &name)
{
    return name.size() == workDirNameLength && name.startsWith(workDirPrefix)
        && !name.contains(QLatin1Char('/'));
}

// What the program puts into a working directory, and nothing else: the mark, the
// unpacked tool and firmware, and what the tool reads back.
#ifdef Q_OS_WIN
using MarkLength = DWORD;
#else
using MarkLength = size_t;
#endif

bool isOwnFileName(const QString &name)
{
    return name == QLatin1String(markFileName) || name == dfuUtilExeName || name == firmwareDfuName
        || name == firmwareBinName || name == uploadedFwName || name == uploadedFwInfoName
        || name == uploadedOtpName;
}

// Writes the mark into a directory just made, as its first entry: on Linux relative
// to the locked descriptor when there is one. On Windows the mark stays open, shared
// for reading only, in `*handle`, and every child inherits it: while the program or a
// tool it started runs, no sweep can open the mark for itself alone.
bool markWorkDir(const QTemporaryDir &dir, int lock, void **handle, QString *error)
{
    if (!dir.isValid())
        return false;
    const QString path = dir.path() + QLatin1Char('/') + QLatin1String(markFileName);
    const MarkLength length = sizeof(markFileText) - 1;
#ifdef Q_OS_WIN
    Q_UNUSED(lock)
    SECURITY_ATTRIBUTES inherited = { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    const QString native = QDir::toNativeSeparators(path);
    HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_WRITE,
                                FILE_SHARE_READ, &inherited, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE && ::WriteFile(file, markFileText, length, &written, nullptr)
        && written == length) {
        *handle = file;
        return true;
    }
    const DWORD code = ::GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
        ::DeleteFileW(reinterpret_cast<const wchar_t *>(native.utf16()));
    }
    if (error)
        *error = QStringLiteral("it cannot be marked (%1)").arg(qt_error_string(int(code)));
    return false;
#else
    Q_UNUSED(handle)
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int file = lock >= 0 ? ::openat(lock, markFileName, flags, 0600)
                               : ::open(QFile::encodeName(path).constData(), flags, 0600);
    bool ok = file >= 0 && ::write(file, markFileText, length) == ssize_t(length);
    int code = errno;
    if (file >= 0 && ::close(file) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok)
        return true;
    if (file >= 0)
        ::unlink(QFile::encodeName(path).constData());
    if (error)
        *error = QStringLiteral("it cannot be marked (%1)").arg(QString::fromLocal8Bit(std::strerror(code)));
    return false;
#endif
}

void closeMark(void **handle)
{
#ifdef Q_OS_WIN
    if (*handle)
        ::CloseHandle(*handle);
#endif
    *handle = nullptr;
}

#ifdef Q_OS_LINUX
// A descriptor of its own for reading a directory's entries: a duplicate would
// share the reading position with the one it came from.
int openListing(int directory)
{
    return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The status of an entry, without following a link or an automount, and whether it
// is the root of a mount: a folder of the same file system mounted there (a bind
// mount) has the device number of the folder around it. Kernels before 5.8 do not
// say; there the device number is all there is.
bool entryStatus(int directory, const char *name, struct stat *info, bool *mountRoot)
{
    *mountRoot = false;
    if (::fstatat(directory, name, info, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
        return false;
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx extended;
    if (::statx(directory, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &extended) == 0)
        *mountRoot = (extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
            && (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT);
#endif
    return true;
}

bool carriesMarkText(int directory)
{
    const int file
        = ::openat(directory, markFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return false;
    char buffer[sizeof(markFileText) + 1];
    ssize_t total = 0;
    for (;;) {
        const ssize_t got = ::read(file, buffer + total, sizeof(buffer) - size_t(total));
        if (got <= 0)
            break;
        total += got;
        if (total == ssize_t(sizeof(buffer)))
            break;
    }
    ::close(file);
    const ssize_t expected = ssize_t(sizeof(markFileText) - 1);
    return total == expected && std::memcmp(buffer, markFileText, size_t(expected)) == 0;
}

struct OwnFile
{
    QByteArray name;
    ino_t inode;
};

// The files of a working directory when it is the program's alone: the mark with
// its text and nothing but files of the program's names, each a regular file of
// this user's on `device` and no mount point. False when anything else is there.
bool listOwnFiles(int directory, dev_t device, QVector<OwnFile> *files)
{
    const int listing = openListing(directory);
    DIR *stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!stream) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool own = true;
    bool marked = false;
    while (const dirent *entry = ::readdir(stream)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat info;
        bool mountRoot = false;
        if (!isOwnFileName(QFile::decodeName(name)) || !entryStatus(directory, name, &info, &mountRoot)
            || !S_ISREG(info.st_mode) || info.st_dev != device || mountRoot || info.st_uid != ::getuid()) {
            own = false;
            break;
        }
        if (std::strcmp(name, markFileName) == 0) {
            marked = carriesMarkText(directory);
            // The mark goes last: a directory that could not be emptied keeps it.
            files->append({ QByteArray(name), info.st_ino });
        } else {
            files->prepend({ QByteArray(name), info.st_ino });
        }
    }
    ::closedir(stream);
    return own && marked;
}

// Removes the files found by listOwnFiles(), each only while its name still leads to
// the file that was checked.
bool removeOwnFiles(int directory, const QVector<OwnFile> &files)
{
    for (const OwnFile &file : files) {
        struct stat info;
        if (::fstatat(directory, file.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(info.st_mode) || info.st_ino != file.inode)
            return false;
        if (::unlinkat(directory, file.name.constData(), 0) != 0)
            return false;
    }
    return true;
}
#endif

} // namespace

WorkDir workDir(workDirParent());

WorkDir::WorkDir(const QString &parent)
    : m_dir(makeWorkDir(parent))
{
#ifdef Q_OS_LINUX
    // Right after the directory was made: see removeStaleWorkDirs().
    m_lock = lockWorkDir(*m_dir);
#endif
    // Before anything else goes in. A directory that cannot be marked still works;
    // no sweep takes it for the program's, so it stays behind only after a kill.
    m_marked = markWorkDir(*m_dir, m_lock, &m_markHandle, nullptr);
}

WorkDir::~WorkDir()
{
    release();
}

// The directory goes before its lock: while the lock is held, no other copy's sweep
// takes it for one of a killed run. Windows cannot delete the mark while it is open.
void WorkDir::release()
{
    closeMark(&m_markHandle);
    m_dir.reset();
#ifdef Q_OS_LINUX
    if (m_lock >= 0)
        ::close(m_lock);
#endif
    m_lock = -1;
    m_marked = false;
}

bool WorkDir::moveTo(const QString &parent, const QList<FileId> &ids, QString *error)
{
    std::unique_ptr<QTemporaryDir> fresh = makeWorkDir(parent);
    if (!fresh->isValid()) {
        *error = fresh->errorString();
        return false;
    }
    int lock = -1;
#ifdef Q_OS_LINUX
    lock = lockWorkDir(*fresh, error);
    if (lock < 0)
        return false;
#endif
    void *markHandle = nullptr;
    if (!markWorkDir(*fresh, lock, &markHandle, error) || !extractResourcesTo(*fresh, ids, true, error)) {
        closeMark(&markHandle);
#ifdef Q_OS_LINUX
        ::close(lock);
#endif
        return false;
    }
    release();
    m_dir = std::move(fresh);
    m_lock = lock;
    m_markHandle = markHandle;
    m_marked = true;
    return true;
}

int workDirLockDescriptor()
{
    return workDir.lockDescriptor();
}

QStringList fallbackWorkDirParents()
{
    QStringList bases = { QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation),
                          QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) };
    // The session's runtime folder is the user's own tmpfs, which logind mounts
    // without noexec; Qt's stand-in for a missing one lies in the temporary directory,
    // which is where the tool could not run. Elsewhere the runtime location is the
    // home folder itself.
    if (currentPlatform() == Platform::Linux) {
        const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
        if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
            bases << runtime;
    }
    QStringList parents;
    const QString temporary = QDir::cleanPath(workDirParent());
    for (const QString &base : qAsConst(bases)) {
        if (base.isEmpty())
            continue;
        const QString parent = QDir::cleanPath(base + QLatin1Char('/') + fallbackFolderName);
        if (parent != temporary && !parents.contains(parent))
            parents << parent;
    }
    return parents;
}

bool folderLetsProgramsRun(const QString &folder)
{
#ifdef Q_OS_LINUX
    // A folder still to be made lands on the file system of the nearest one there is.
    QString existing = QDir::cleanPath(folder);
    struct statvfs info;
    for (;;) {
        if (::statvfs(QFile::encodeName(existing).constData(), &info) == 0)
            return !(info.f_flag & ST_NOEXEC);
        if (errno != ENOENT || existing == QLatin1String("/") || QDir::isRelativePath(existing))
            return false;
        existing = QFileInfo(existing).path();
    }
#else
    Q_UNUSED(folder)
    return true;
#endif
}

bool makePrivateFolder(const QString &folder, QString *error)
{
#ifdef Q_OS_LINUX
    const QString clean = QDir::cleanPath(folder);
    QStringList missing;
    QString existing = clean;
    struct stat info;
    while (::lstat(QFile::encodeName(existing).constData(), &info) != 0) {
        if (errno != ENOENT || existing == QLatin1String("/") || QDir::isRelativePath(existing)) {
            *error = QStringLiteral("%1 cannot be read (%2)").arg(existing, errnoText(errno));
            return false;
        }
        missing.prepend(existing);
        existing = QFileInfo(existing).path();
    }
    for (const QString &level : qAsConst(missing)) {
        if (::mkdir(QFile::encodeName(level).constData(), 0700) != 0 && errno != EEXIST) {
            *error = QStringLiteral("%1 cannot be created (%2)").arg(level, errnoText(errno));
            return false;
        }
    }
    if (::lstat(QFile::encodeName(clean).constData(), &info) != 0) {
        *error = QStringLiteral("%1 cannot be read (%2)").arg(clean, errnoText(errno));
        return false;
    }
    // The working directory is private in any case; its parent must not let anyone
    // else swap it, or what the start-up sweep removes there, for something else.
    if (!S_ISDIR(info.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(clean);
        return false;
    }
    if (info.st_uid != ::getuid()) {
        *error = QStringLiteral("%1 belongs to another user").arg(clean);
        return false;
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = QStringLiteral("%1 may be written by other users").arg(clean);
        return false;
    }
    return true;
#else
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("%1 cannot be created").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    return true;
#endif
}

namespace {

#ifdef Q_OS_WIN
// Opens an entry itself, a link or junction as what it is, never what it leads to.
HANDLE openEntry(const QString &path, DWORD access, DWORD share)
{
    const QString native = QDir::toNativeSeparators(path);
    return ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), access, share, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A plain file (or, with `directory`, folder) on the volume `volume`: no link, junction
// or mount point.
bool isPlainEntry(HANDLE handle, DWORD volume, bool directory)
{
    BY_HANDLE_FILE_INFORMATION info;
    return ::GetFileInformationByHandle(handle, &info) != 0 && info.dwVolumeSerialNumber == volume
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        && bool(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == directory;
}

bool setDeletion(HANDLE handle, bool remove)
{
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition)) != 0;
}

bool carriesMarkText(HANDLE mark)
{
    char buffer[sizeof(markFileText) + 1];
    DWORD total = 0;
    DWORD got = 0;
    while (total < sizeof(buffer)
           && ::ReadFile(mark, buffer + total, DWORD(sizeof(buffer)) - total, &got, nullptr) && got > 0)
        total += got;
    return total == sizeof(markFileText) - 1 && std::memcmp(buffer, markFileText, total) == 0;
}

// Removes the directory at `path` when it is a working directory of the program's
// that nobody holds; `failed` tells one that was but could not be removed. Every
// entry is opened for this sweep alone before anything is deleted, and deleted by
// its handle: what was checked is what goes. The tool goes first: while it runs,
// its program file cannot be deleted, and then nothing is.
bool removeIfOwn(const QString &path, DWORD volume, bool *failed)
{
    // Not shared for deletion: nobody renames or removes it while the sweep looks.
    // Without deleting access itself, or listing it would be refused.
    HANDLE directory
        = openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    QVector<HANDLE> handles;
    const auto closeAll = [&handles]() {
        for (HANDLE handle : qAsConst(handles))
            ::CloseHandle(handle);
        handles.clear();
    };
    // The mark opened for nobody else: that fails while a copy of the program, or a
    // tool one started, holds it.
    HANDLE mark = openEntry(path + QLatin1Char('/') + QLatin1String(markFileName), GENERIC_READ | DELETE, 0);
    bool own = isPlainEntry(directory, volume, true) && mark != INVALID_HANDLE_VALUE
        && isPlainEntry(mark, volume, false) && carriesMarkText(mark);
    if (own) {
        WIN32_FIND_DATAW found;
        const QString pattern = QDir::toNativeSeparators(path + QStringLiteral("/*"));
        HANDLE search = ::FindFirstFileW(reinterpret_cast<const wchar_t *>(pattern.utf16()), &found);
        own = search != INVALID_HANDLE_VALUE;
        while (own) {
            const QString name = QString::fromWCharArray(found.cFileName);
            if (name != QLatin1String(".") && name != QLatin1String("..")
                && name != QLatin1String(markFileName)) {
                HANDLE file = isOwnFileName(name)
                    ? openEntry(path + QLatin1Char('/') + name, DELETE | FILE_READ_ATTRIBUTES, 0)
                    : INVALID_HANDLE_VALUE;
                if (file == INVALID_HANDLE_VALUE) {
                    own = false;
                    break;
                }
                if (name == dfuUtilExeName)
                    handles.prepend(file);
                else
                    handles.append(file);
                if (!isPlainEntry(file, volume, false)) {
                    own = false;
                    break;
                }
            }
            if (!::FindNextFileW(search, &found))
                break;
        }
        if (search != INVALID_HANDLE_VALUE)
            ::FindClose(search);
    }
    bool gone = false;
    if (own) {
        handles.append(mark);
        mark = INVALID_HANDLE_VALUE;
        int marked = 0;
        while (marked < handles.size() && setDeletion(handles.at(marked), true))
            ++marked;
        if (marked < handles.size()) {
            // Nothing goes unless everything does; a tool that still runs from it
            // (its program file comes first) keeps it in use, which is no failure.
            *failed = marked > 0;
            while (marked > 0)
                setDeletion(handles.at(--marked), false);
        } else {
            closeAll();
            ::CloseHandle(directory);
            directory = INVALID_HANDLE_VALUE;
            // Only an empty directory can be removed: whatever came in meanwhile stays.
            const QString native = QDir::toNativeSeparators(path);
            gone = ::RemoveDirectoryW(reinterpret_cast<const wchar_t *>(native.utf16())) != 0;
            *failed = !gone;
        }
    }
    closeAll();
    if (mark != INVALID_HANDLE_VALUE)
        ::CloseHandle(mark);
    if (directory != INVALID_HANDLE_VALUE)
        ::CloseHandle(directory);
    return gone && !QFileInfo::exists(path);
}
#endif

// The sweep of one folder; `own` is the path of this program's directory.
void removeStaleWorkDirsFrom(const QString &parent, const QString &own, QStringList *removed)
{
#ifdef Q_OS_LINUX
    const int parentDescriptor
        = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat parentInfo;
    if (parentDescriptor < 0)
        return;
    if (::fstat(parentDescriptor, &parentInfo) != 0) {
        ::close(parentDescriptor);
        return;
    }
    QStringList names;
    {
        const int listing = ::dup(parentDescriptor);
        DIR *stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (stream) {
            while (const dirent *entry = ::readdir(stream))
                names << QFile::decodeName(entry->d_name);
            ::closedir(stream);
        } else if (listing >= 0) {
            ::close(listing);
        }
    }
    for (const QString &name : qAsConst(names)) {
        const QString path = parent + QLatin1Char('/') + name;
        if (!isWorkDirName(name) || QDir::cleanPath(path) == own)
            continue;
        const QByteArray entry = QFile::encodeName(name);
        struct stat info;
        bool mountRoot = false;
        if (!entryStatus(parentDescriptor, entry.constData(), &info, &mountRoot) || !S_ISDIR(info.st_mode)
            || info.st_uid != ::getuid() || info.st_dev != parentInfo.st_dev || mountRoot)
            continue;
        const int directory
            = ::openat(parentDescriptor, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (directory < 0)
            continue;
        struct stat opened;
        // Held by a running program or one of its tools: in use.
        const bool same = ::fstat(directory, &opened) == 0 && opened.st_dev == info.st_dev
            && opened.st_ino == info.st_ino;
        QVector<OwnFile> files;
        if (!same || ::flock(directory, LOCK_EX | LOCK_NB) != 0
            || !listOwnFiles(directory, info.st_dev, &files)) {
            ::close(directory);
            continue;
        }
        // Everything by the descriptors checked, nothing by a path that could have
        // been swapped meanwhile; rmdir() takes only an empty directory in any case.
        struct stat now;
        const bool gone = removeOwnFiles(directory, files)
            && ::fstatat(parentDescriptor, entry.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
            && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino
            && ::unlinkat(parentDescriptor, entry.constData(), AT_REMOVEDIR) == 0;
        ::close(directory);
        if (gone) {
            qInfo().noquote() << "Removed the working directory of an earlier run:" << path;
            *removed << path;
        } else {
            qWarning().noquote() << "Could not remove the working directory of an earlier run:" << path;
        }
    }
    ::close(parentDescriptor);
#elif defined(Q_OS_WIN)
    const QString native = QDir::toNativeSeparators(parent);
    HANDLE folder = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION folderInfo;
    const bool known = ::GetFileInformationByHandle(folder, &folderInfo) != 0;
    ::CloseHandle(folder);
    if (!known)
        return;
    const QStringList candidates
        = QDir(parent).entryList({ workDirPrefix + QStringLiteral("??????") },
                                 QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : candidates) {
        const QString path = parent + QLatin1Char('/') + name;
        if (!isWorkDirName(name) || QDir::cleanPath(path) == own)
            continue;
        bool failed = false;
        if (removeIfOwn(path, folderInfo.dwVolumeSerialNumber, &failed)) {
            qInfo().noquote() << "Removed the working directory of an earlier run:"
                              << QDir::toNativeSeparators(path);
            *removed << path;
        } else if (failed) {
            qWarning().noquote() << "Could not remove the working directory of an earlier run:"
                                 << QDir::toNativeSeparators(path);
        }
    }
#else
    // Elsewhere nothing is known to hold a directory: all of them stay.
    Q_UNUSED(parent)
    Q_UNUSED(own)
    Q_UNUSED(removed)
#endif
}

} // namespace

QStringList removeStaleWorkDirs()
{
    // A killed run's directory may lie in any folder it could have moved to; a
    // folder that is not there has none, and is not made for the sweep.
    return removeStaleWorkDirsIn(QStringList(workDirParent()) + fallbackWorkDirParents());
}

QStringList removeStaleWorkDirsIn(const QStringList &parents)
{
    QStringList removed;
    const QString own = workDir.isValid() ? QDir::cleanPath(workDir.path()) : QString();
    for (const QString &parent : parents)
        removeStaleWorkDirsFrom(parent, own, &removed);
    return removed;
}

const QString workDirMarkName = QString::fromLatin1(markFileName);
const QByteArray workDirMarkText(markFileText);

const QString dfuUtilExeName
    = currentPlatform() == Platform::Windows ? QStringLiteral("dfu-util.exe") : QStringLiteral("dfu-util");
const QString firmwareDfuName = QStringLiteral("firmware.dfu");
const QString firmwareBinName = QStringLiteral("firmware.bin");
const QString uploadedFwName = QStringLiteral("uploaded_FW.bin");
const QString uploadedFwInfoName = QStringLiteral("uploaded_FW_info.bin");
const QString uploadedOtpName = QStringLiteral("uploaded_OTP.bin");

QMap<FileId, QString> fileNames = {
    { DfuUtilExe, dfuUtilExeName }, { FirmwareDfu, firmwareDfuName },       { FirmwareBin, firmwareBinName },
    { UploadedFw, uploadedFwName }, { UploadedFwInfo, uploadedFwInfoName }, { UploadedOtp, uploadedOtpName },
};

QString workFilePath(FileId id)
{
    return workDir.path() + QLatin1Char('/') + fileNames.value(id);
}

namespace {

// Why writing failed. Qt reports a write that ran out of room on flushing as an
// unknown error; the system's own reason is still in errno then.
QString writeFailure(const QSaveFile &file)
{
    const int code = errno;
    if (file.error() != QFileDevice::NoError && file.errorString() != QLatin1String("Unknown error"))
        return file.errorString();
    return code != 0 ? QString::fromLocal8Bit(std::strerror(code)) : file.errorString();
}

// Unpacks in pieces and hands each piece's pages of the program file back once it is
// written, so that unpacking adds a piece, not the whole image, to the program's
// memory. Like QFile::copy: fails if the target exists, leaves no partial file, and
// gives the copy the embedded file's permissions (read-only).
bool copyResource(const QString &source, const QString &target, QString *reason)
{
    const QResource resource(source);
    if (!resource.isValid() || !resource.data()) {
        QFile file(source);
        const bool copied = file.copy(target);
        *reason = file.errorString();
        return copied;
    }
    const char *data = reinterpret_cast<const char *>(resource.data());
    // A compressed file is unpacked whole by Qt; its packed bytes are not read again.
#if QT_VERSION >= QT_VERSION_CHECK(5, 13, 0)
    const bool compressed = resource.compressionAlgorithm() != QResource::NoCompression;
#else
    const bool compressed = resource.isCompressed();
#endif
    if (compressed) {
        QFile file(source);
        const bool copied = file.copy(target);
        *reason = file.errorString();
        releaseReadOnlyPages(data, resource.size());
        return copied;
    }
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        *reason = QStringLiteral("the file is already there");
        return false;
    }
    constexpr qint64 pieceBytes = 64 * 1024;
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly)) {
        *reason = file.errorString();
        return false;
    }
    for (qint64 done = 0; done < resource.size();) {
        const qint64 piece = qMin(pieceBytes, resource.size() - done);
        if (file.write(data + done, piece) != piece) {
            *reason = writeFailure(file);
            return false; // the save file removes what it wrote
        }
        done += piece;
        // Everything written so far: a page that a piece ends in goes with the next.
        releaseReadOnlyPages(data, done);
    }
    if (!file.commit()) {
        *reason = writeFailure(file);
        return false;
    }
    return QFile::setPermissions(target, QFile(source).permissions());
}

// Copies one embedded file and checks that the copy has all of it: a full disk can
// let a copy seem to succeed with the file cut short.
bool extractFile(const QString &source, const QString &target, QString *reason)
{
    if (!copyResource(source, target, reason))
        return false;
    const qint64 expected = QFileInfo(source).size();
    const QFileInfo copy(target);
    if (!copy.isFile() || copy.isSymLink() || copy.size() != expected) {
        *reason = QStringLiteral("only %1 of %2 bytes arrived; the disk may be full")
                      .arg(copy.isFile() ? copy.size() : 0)
                      .arg(expected);
        QFile::remove(target);
        return false;
    }
    return true;
}

} // namespace

void releaseResourcePages(const QString &path)
{
    const QResource resource(path);
    if (resource.isValid())
        releaseReadOnlyPages(resource.data(), resource.size());
}

void releaseEmbeddedPages(const QList<FileId> &ids)
{
    for (FileId id : ids)
        releaseResourcePages(QStringLiteral(":resources/") + fileNames.value(id));
}

bool extractResources(const QList<FileId> &ids, bool strict, QString *error)
{
    return extractResourcesTo(workDir.directory(), ids, strict, error);
}

bool extractResourcesTo(const QTemporaryDir &dir, const QList<FileId> &ids, bool strict, QString *error)
{
    if (!dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << dir.errorString();
        if (error)
            *error = dir.errorString();
        return false;
    }
    bool ok = true;
    for (FileId id : ids) {
        const QString name = fileNames[id]; // an unknown id keeps an empty entry, as the copy then fails
        const QString source = QStringLiteral(":resources/") + name;
        const QString target = dir.path() + QLatin1Char('/') + name;
        QString reason;
        if (extractFile(source, target, &reason)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            if (error && ok)
                *error = QStringLiteral("%1: %2").arg(name, reason);
            ok = false;
        }
    }
    // Copying one file maps pages next to it again (the system maps what lies around
    // a page it reads in): once more over all of them.
    releaseEmbeddedPages(ids);
    return strict ? ok : true;
}

QString toolPath()
{
    return QStringLiteral("%1/%2").arg(workDir.path(), dfuUtilExeName);
}

bool makeExecutable(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        qWarning() << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qDebug() << "Changing file permissions to make it executable:" << path;
    // The *User flags describe what this process may do (as root: everything), not the
    // file's mode, so only the owner, group and other bits are carried over.
    const QFileDevice::Permissions modeBits = file.permissions()
        & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
           | QFileDevice::WriteOther | QFileDevice::ExeOther);
    return file.setPermissions(modeBits | QFileDevice::ExeUser | QFileDevice::ExeGroup
                               | QFileDevice::ExeOther);
}

bool removeStaleFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    if (info.isFile() || info.isSymLink())
        QFile::remove(path);
    const QFileInfo after(path);
    return !after.exists() && !after.isSymLink();
}
