#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The program's two locks, both kernel locks on files in one folder of the user's
// own (on Linux flock(), on Windows a file opened without sharing). What a lock
// file holds never decides anything: an empty, garbled or replaced file does not
// block a start, and a lock whose holder has ended is free again.
//
// - The instance lock keeps a second copy of the program, started by the same
//   user, from driving units while this one does: two copies would write the same
//   unit at once. Only the program holds it; no child process inherits it.
// - The unit lock is held by the program and handed to every tool it starts, so a
//   firmware write that outlives its program (killed, crashed) still holds it and
//   the next copy waits for it instead of identifying the unit during the write.
//   No other child gets it: the descriptors are close-on-exec.
//
// On Linux each lock is kept in two places, the lock folder and a folder of the
// program's in the user's runtime folder (when the system has one and the lock
// folder is not there already), and a copy holds a lock only when it holds it in
// both. Removing the lock folder, as clearing ~/.cache does, cannot then let a
// second copy in while the first, or a tool of it, still runs. A lock is held only
// on the file its name still stands for once the lock is taken.

// The folder of both locks: VANTORA_LOCK_DIR when it is set (tests, service use),
// otherwise defaultLockDirectory().
QString lockDirectory();
// Never taken from the environment (HOME, XDG_*, TMPDIR), so that every copy of
// the user's finds the same locks and no other user can put anything in their way:
// on Linux "<home>/.cache/vantora-upgrade" with the home directory from the
// password database, or, where that cannot be used or made (no home, a read-only
// one, ~/.cache not a folder), "vantora-upgrade" in the user's runtime folder; on
// Windows the program's local application data folder. Empty when there is none.
QString defaultLockDirectory();
// The choice of defaultLockDirectory() for a given home and runtime folder.
QString lockDirectoryFor(const QString &home, const QString &runtimeFolder);
// The user's runtime folder (Linux): XDG_RUNTIME_DIR, or else /run/user/<uid>,
// when it is a folder of the user's alone (mode 0700); empty when there is none.
QString userRuntimeFolder();

QString instanceLockPath();
QString unitLockPath();
// Every place of each lock: the path above first, then the second place, if any.
QStringList instanceLockPaths();
QStringList unitLockPaths();

// Where the holder of the instance lock listens for a copy started after it: on
// Linux a socket in the lock folder, on Windows a pipe name made from that folder.
// Both depend only on the lock folder, so a copy that finds the lock held finds
// the holder's socket, and other users' copies never meet.
QString handoverName();

// Takes the instance lock. Returns false when another copy holds it or the lock
// cannot be made; `error` then says which, naming the file (for the log), and
// `heldElsewhere`, when given, whether it was another copy. Holding it already
// counts as success.
bool lockAgainstSecondCopy(QString *error, bool *heldElsewhere = nullptr);

enum class UnitLockResult {
    Taken, // held by this process from now on (or already)
    Busy, // held by another process: a tool an earlier copy started
    Failed // the lock file cannot be made; `error` says why
};
UnitLockResult takeUnitLock(QString *error);
bool unitLockTaken();

// The unit lock's descriptor (Linux), in the lock folder; -1 while it is not held
// and on other platforms, where the handle is inheritable by itself.
int unitLockDescriptor();
// Every descriptor of the unit lock (Linux: one in each of its places), for the
// tools; empty while it is not held and on other platforms.
QVector<int> unitLockDescriptors();

// Where a lock's file has been removed or replaced since it was taken, takes it
// again on a new file in that place, keeping the old one too (the program calls
// this now and then, so that the places removed one after the other never leave
// a lock without a file). True when the unit lock has a new descriptor, which the
// tools started from then on must get as well.
bool renewProgramLocks();

// Gives both locks back (the files stay). For tests that start the program more
// than once in one process.
void releaseProgramLocks();
