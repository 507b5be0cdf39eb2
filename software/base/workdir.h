#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// The private directory the flashing tool runs in: the tool and the firmware are
// copied out of the resources into it, and every file the tool writes lands here.
// Created before main() runs and removed with its contents at static destruction.
extern QTemporaryDir workDir;
// The directory the working directory is made in: the temporary directory, or
// TMPDIR as given when it names no directory.
QString workDirParent();

// A descriptor of the working directory with an exclusive flock() on it (Linux),
// taken right after the directory was made and inherited by every tool: while the
// program or one of its tools runs, the directory counts as in use. -1 elsewhere,
// or when the directory could not be made.
int workDirLockDescriptor();

// Removes this user's working directories of earlier runs ("upgrade_" and six
// characters, in workDirParent()) that no running program or tool holds: a run
// that was killed cannot remove its own. Links are never followed. On Windows a
// directory is removed only once it could be renamed, which fails while a tool
// in it runs. Returns the paths removed; each is logged.
QStringList removeStaleWorkDirs();

enum FileId {
    DfuUtilExe = 0,
    FirmwareDfu = 1,
    FirmwareBin = 2,
    UploadedFw = 3,
    UploadedFwInfo = 4,
    UploadedOtp = 5
};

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
