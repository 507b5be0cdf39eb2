#include "workdir.h"

#include "platform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QSaveFile>
#include <QStandardPaths>

#include <QUuid>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#endif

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

namespace {

const QString workDirPrefix = QStringLiteral("upgrade_");
constexpr int workDirNameLength = 8 + 6;
const QString fallbackFolderName = QStringLiteral("vantora-upgrade");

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

#ifdef Q_OS_LINUX
// A descriptor of its own for reading a directory's entries: a duplicate would
// share the reading position with the one it came from.
int openListing(int directory)
{
    return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes everything below the open directory, without following any link: a link
// is removed as the link it is.
bool removeContents(int directory)
{
    const int listing = openListing(directory);
    if (listing < 0)
        return false;
    DIR *stream = ::fdopendir(listing);
    if (!stream) {
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (const dirent *entry = ::readdir(stream)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat info;
        if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const int child = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                ok = false;
                continue;
            }
            ok = removeContents(child) && ok;
            ::close(child);
            ok = ::unlinkat(directory, name, AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = ::unlinkat(directory, name, 0) == 0 && ok;
        }
    }
    ::closedir(stream);
    return ok;
}

bool isEmptyDirectory(int directory)
{
    const int listing = openListing(directory);
    DIR *stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!stream) {
        if (listing >= 0)
            ::close(listing);
        return false;
    }
    bool empty = true;
    while (const dirent *entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(stream);
    return empty;
}

// A program holds its directory from just after making it; only in that moment is
// a directory of a running program unlocked, and it is still empty then. An empty
// directory is therefore left alone for a while after it was made.
constexpr time_t freshEmptySeconds = 60;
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
}

WorkDir::~WorkDir()
{
    // The directory goes first: while its lock is held, no other copy's sweep takes
    // it for one of a killed run.
    m_dir.reset();
#ifdef Q_OS_LINUX
    if (m_lock >= 0)
        ::close(m_lock);
#endif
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
    if (!extractResourcesTo(*fresh, ids, true, error)) {
#ifdef Q_OS_LINUX
        ::close(lock);
#endif
        return false;
    }
    std::swap(m_dir, fresh);
    std::swap(m_lock, lock);
    fresh.reset();
#ifdef Q_OS_LINUX
    if (lock >= 0)
        ::close(lock);
#endif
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

// The sweep of one folder; `own` is the path of this program's directory.
void removeStaleWorkDirsIn(const QString &parent, const QString &own, QStringList *removed)
{
#ifdef Q_OS_LINUX
    const int parentDescriptor
        = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentDescriptor < 0)
        return;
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
        if (::fstatat(parentDescriptor, entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
            continue;
        const int directory
            = ::openat(parentDescriptor, entry.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (directory < 0)
            continue;
        struct stat opened;
        // Held by a running program or one of its tools: in use.
        const bool same = ::fstat(directory, &opened) == 0 && opened.st_dev == info.st_dev
            && opened.st_ino == info.st_ino;
        if (!same || ::flock(directory, LOCK_EX | LOCK_NB) != 0) {
            ::close(directory);
            continue;
        }
        if (isEmptyDirectory(directory) && ::time(nullptr) - opened.st_mtime < freshEmptySeconds) {
            ::close(directory);
            continue;
        }
        const bool emptied = removeContents(directory);
        const bool gone = emptied && ::unlinkat(parentDescriptor, entry.constData(), AT_REMOVEDIR) == 0;
        ::close(directory);
        if (gone) {
            qInfo().noquote() << "Removed the working directory of an earlier run:" << path;
            *removed << path;
        } else {
            qWarning().noquote() << "Could not remove the working directory of an earlier run:" << path;
        }
    }
    ::close(parentDescriptor);
#else
    const QDir folder(parent);
    const QStringList candidates
        = folder.entryList({ workDirPrefix + QStringLiteral("??????"),
                             workDirPrefix + QStringLiteral("??????") + QStringLiteral("-stale*") },
                           QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : candidates) {
        const QString path = folder.filePath(name);
        if (QDir::cleanPath(path) == own)
            continue;
        QString target = path;
        if (isWorkDirName(name)) {
            // A directory that a running tool has files open in cannot be renamed.
            target = path + QStringLiteral("-stale") + QUuid::createUuid().toString().mid(1, 8);
            if (!QDir().rename(path, target))
                continue;
        }
        if (QDir(target).removeRecursively()) {
            qInfo().noquote() << "Removed the working directory of an earlier run:"
                              << QDir::toNativeSeparators(path);
            *removed << path;
        } else {
            qWarning().noquote() << "Could not remove the working directory of an earlier run:"
                                 << QDir::toNativeSeparators(target);
        }
    }
#endif
}

} // namespace

QStringList removeStaleWorkDirs()
{
    QStringList removed;
    const QString own = workDir.isValid() ? QDir::cleanPath(workDir.path()) : QString();
    // A killed run's directory may lie in any folder it could have moved to; a
    // folder that is not there has none, and is not made for the sweep.
    const QStringList parents = QStringList(workDirParent()) + fallbackWorkDirParents();
    for (const QString &parent : parents)
        removeStaleWorkDirsIn(parent, own, &removed);
    return removed;
}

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
