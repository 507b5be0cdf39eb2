#include "workdir.h"

#include "platform.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>
#include <QSaveFile>

#include <QUuid>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#endif

#include <cerrno>
#include <cstring>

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

QTemporaryDir workDir(workDirParent() + QStringLiteral("/upgrade_XXXXXX"));

namespace {

const QString workDirPrefix = QStringLiteral("upgrade_");
constexpr int workDirNameLength = 8 + 6;

#ifdef Q_OS_LINUX
// Not close-on-exec: every child inherits it, the tools among them.
int lockWorkDir()
{
    if (!workDir.isValid())
        return -1;
    const int descriptor
        = ::open(QFile::encodeName(workDir.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (descriptor < 0)
        return -1;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Made in the same translation unit right after workDir, so it is set up after it.
const int workDirLock = lockWorkDir();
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

int workDirLockDescriptor()
{
#ifdef Q_OS_LINUX
    return workDirLock;
#else
    return -1;
#endif
}

QStringList removeStaleWorkDirs()
{
    QStringList removed;
    const QString parent = workDirParent();
    const QString own = workDir.isValid() ? QFileInfo(workDir.path()).fileName() : QString();
#ifdef Q_OS_LINUX
    const int parentDescriptor
        = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentDescriptor < 0)
        return removed;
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
        if (!isWorkDirName(name) || name == own)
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
        const QString path = parent + QLatin1Char('/') + name;
        if (gone) {
            qInfo().noquote() << "Removed the working directory of an earlier run:" << path;
            removed << path;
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
        if (name == own)
            continue;
        const QString path = folder.filePath(name);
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
            removed << path;
        } else {
            qWarning().noquote() << "Could not remove the working directory of an earlier run:"
                                 << QDir::toNativeSeparators(target);
        }
    }
#endif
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
    return extractResourcesTo(workDir, ids, strict, error);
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
