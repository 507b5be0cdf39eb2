#pragma once

#include <QString>

// Keeps a second copy of the program, started by the same user, from driving
// units while this one does: two copies would write the same unit at once. The
// lock is a file in the user's runtime directory, held until the process ends;
// a copy that crashed leaves it behind, and the next copy finds its holder gone
// and takes it over.
//
// Returns false when another copy holds the lock or the lock cannot be made;
// `error` then says which, naming the file.
bool lockAgainstSecondCopy(QString *error);

// The lock file's path, in the user's runtime directory; empty when there is none.
QString instanceLockPath();
