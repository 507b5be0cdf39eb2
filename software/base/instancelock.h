#pragma once

#include <QString>

// The program's two locks, both kernel locks on files in one folder of the user's
// own (on Linux flock(), on Windows a file opened without sharing). What a lock
// file holds never decides anything: an empty, garbled or replaced file does not
// block a start, and a lock whose holder has ended is free again.
//
// - The instance lock keeps a second copy of the program, started by the same
//   user, from driving units while this one does: two copies would write the same
//   unit at once. Only the program holds it; no child process inherits it.
// - The unit lock is held by the program and inherited by every tool it starts, so
//   a firmware write that outlives its program (killed, crashed) still holds it and
//   the next copy waits for it instead of identifying the unit during the write.

// The folder of both locks: VANTORA_LOCK_DIR when it is set (tests, service use),
// otherwise defaultLockDirectory().
QString lockDirectory();
// Never taken from the environment (HOME, XDG_*, TMPDIR), so that every copy of
// the user's finds the same locks and no other user can put anything in their way:
// on Linux "<home>/.cache/vantora-upgrade" with the home directory from the
// password database, on Windows the program's local application data folder.
// Empty when there is none.
QString defaultLockDirectory();

QString instanceLockPath();
QString unitLockPath();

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

// The unit lock's descriptor (Linux), for the tools to inherit; -1 while it is not
// held and on other platforms, where the handle is inheritable by itself.
int unitLockDescriptor();

// Gives both locks back (the files stay). For tests that start the program more
// than once in one process.
void releaseProgramLocks();
