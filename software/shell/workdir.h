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
