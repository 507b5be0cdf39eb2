#pragma once

#include <QString>

class QFile;

// The service records hold serials, the home path and temporary paths: they are
// the user's own. These open them so that nobody else can read them and so that
// nothing else in their place (a FIFO, a device, a symlink) can block or redirect
// the writer.

// Creates `path` (and its parents) if needed and makes it readable by the user
// only (0700 on Linux). False with the reason in `error` when it cannot.
bool makeRecordsFolder(const QString &path, QString *error);

// Opens `path` for appending (and reading what it holds) into `file`, creating it readable by the user only
// (0600 on Linux); unbuffered, so that each write is in the file when it returns.
// On Linux a symlink, a FIFO or any other non-regular file is refused without
// blocking. With `lock`, the file also gets an exclusive flock() that is held
// while the file is open: a file held so is in use by a running copy. False with
// the reason in `error`.
bool openPrivateFileForAppend(QFile &file, const QString &path, bool lock, QString *error);

// True when another open file holds the lock of openPrivateFileForAppend on
// `path` (always false where there is no such lock: on Windows an open file
// cannot be removed anyway).
bool isPrivateFileHeld(const QString &path);
