#pragma once

#include "platform.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

enum FileId {
    DfuUtilExe = 0,
    FirmwareDfu = 1,
    FirmwareBin = 2,
    UploadedFw = 3,
    UploadedFwInfo = 4,
    UploadedOtp = 5
};

// The private directory the flashing tool runs in: the tool and the firmware are
// copied out of the resources into it, and every file the tool writes lands here.
// Made in workDirParent() before main() runs; moveTo() replaces it by one in
// another folder. The current directory is removed with its contents when it is
// replaced and at static destruction.
class WorkDir
{
public:
    explicit WorkDir(const QString &parent);
    ~WorkDir();

    bool isValid() const { return m_dir->isValid(); }
    QString path() const { return m_dir->path(); }
    QString errorString() const { return m_dir->errorString(); }
    const QTemporaryDir &directory() const { return *m_dir; }
    // See workDirLockDescriptor().
    int lockDescriptor() const { return m_lock; }
    // Whether the directory carries the program's mark (see workDirMarkName).
    bool isMarked() const { return m_marked; }

    // Makes a fresh directory ("upgrade_" and six characters) in `parent`, locks and
    // marks it and unpacks `ids` into it; only when all of that worked does it become the
    // working directory, and the one before is removed. Otherwise nothing changes
    // and `error` says why.
    bool moveTo(const QString &parent, const QList<FileId> &ids, QString *error);

private:
    Q_DISABLE_COPY(WorkDir)
    void release();

    std::unique_ptr<QTemporaryDir> m_dir;
    int m_lock = -1;
    // Windows: the mark, open for writing and shared for reading only; see
    // removeStaleWorkDirs().
    void *m_markHandle = nullptr;
    bool m_marked = false;
};

extern WorkDir workDir;
// The directory the working directory is made in: the temporary directory, or
// TMPDIR as given when it names no directory.
QString workDirParent();
// The environment variables that choose the temporary directory, as advice names
// them: TMPDIR, which the Windows program ignores; there Windows' own TMP and TEMP.
QString temporaryDirectoryVariables(Platform platform = currentPlatform());

// Folders of the user's own that the working directory moves to, in this order,
// when the temporary directory lets no program run: the cache folder, the local
// data folder and (on Linux, when the session has one) the runtime folder, each
// with a folder "vantora-upgrade" of the program's own in it. The name is fixed,
// not the application's, so that every copy (and every test running the program's
// code) finds the directories that an earlier one left there.
QStringList fallbackWorkDirParents();

// Whether programs may be started from files in `folder` (or, while it does not
// exist, in the folder it would be made in): false on a file system mounted
// noexec. Elsewhere than on Linux always true.
bool folderLetsProgramsRun(const QString &folder);

// Makes `folder` and the folders above it that are missing, for the owner only. False, with `error` saying
// why, when it cannot be made or is not a private folder of this user's (a link, another user's, writable by
// others).
bool makePrivateFolder(const QString &folder, QString *error);

// A descriptor of the working directory with an exclusive flock() on it (Linux),
// taken right after the directory was made and inherited by every tool: while the
// program or one of its tools runs, the directory counts as in use. -1 elsewhere,
// or when the directory could not be made. A new one once the directory moved.
int workDirLockDescriptor();

// The file that every working directory gets first, before anything else is put
// into it, holding workDirMarkText: a name like "upgrade_" and six characters is
// also what other programs (mktemp) and people make, and only the mark tells the
// program's own directories from theirs.
extern const QString workDirMarkName;
extern const QByteArray workDirMarkText;

// Removes this user's working directories of earlier runs ("upgrade_" and six
// characters, in workDirParent() and in each of fallbackWorkDirParents()) that no
// running program or tool holds: a run that was killed cannot remove its own.
// A directory goes only when it carries the mark, holds nothing but the files the
// program puts there (no folder, link or other file), lies on the same file system
// as the folder it is in and is no mount point, and nobody holds it: on Linux its
// flock(), on Windows the mark that the program (and every tool, which inherits
// the handle) keeps open. Anything else is left as it is, whatever its name.
// Returns the paths removed; each is logged.
QStringList removeStaleWorkDirs();
// The same in the given folders only.
QStringList removeStaleWorkDirsIn(const QStringList &parents);

// The fixed file names inside the working directory.
extern QMap<FileId, QString> fileNames;

// On platforms whose process start adds no extension, the unpacked tool is named
// like the program the runner starts ("dfu-util"), so both name the same file.
extern const QString dfuUtilExeName;
extern const QString firmwareDfuName;
extern const QString firmwareBinName;
extern const QString uploadedFwName;
extern const QString uploadedFwInfoName;
extern const QString uploadedOtpName;

// The working directory's path, "/", and the file's name.
QString workFilePath(FileId id);

// Copies the embedded files into the working directory, each read back to be
// complete. With `strict`, returns false when one of them failed; `error` then
// names the first that failed and why (or why the directory is unusable).
bool extractResources(const QList<FileId> &ids, bool strict, QString *error = nullptr);
// The same, into any directory; the working directory is the one used at start-up.
bool extractResourcesTo(const QTemporaryDir &dir, const QList<FileId> &ids, bool strict,
                        QString *error = nullptr);

QString toolPath();

// Hands back the memory pages of an embedded file (":resources/...") that has been
// read and is not needed again soon; see releaseReadOnlyPages().
void releaseResourcePages(const QString &path);
// The same for the embedded copies of files that are unpacked.
void releaseEmbeddedPages(const QList<FileId> &ids);

bool makeExecutable(const QString &path);

// Deletes a regular file that a tool run is about to rewrite. Returns false when a
// file is still there afterwards, so a stale copy is never taken for new data.
bool removeStaleFile(const QString &path);
