/* The few POSIX calls the virtual unit uses, for its Windows build (mingw-w64),
 * where the stand-in library is loaded by the Windows build of the flashing tool
 * under Wine. Files are always opened in binary mode; a rename replaces its target
 * as on POSIX; flock() becomes a whole-file LockFileEx lock (LOCK_NB: fail at once),
 * which Wine keeps among Windows processes (it does not exclude a Linux process's
 * flock). */
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <pthread_time.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8

static inline int vu_win_flock(int fd, int operation)
{
    HANDLE handle = (HANDLE)_get_osfhandle(fd);
    OVERLAPPED overlapped = { 0 };
    BOOL ok;
    if (operation & LOCK_UN)
        ok = UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &overlapped);
    else
        ok = LockFileEx(handle,
                        ((operation & LOCK_EX) ? LOCKFILE_EXCLUSIVE_LOCK : 0)
                            | ((operation & LOCK_NB) ? LOCKFILE_FAIL_IMMEDIATELY : 0),
                        0, MAXDWORD, MAXDWORD, &overlapped);
    if (!ok) {
        errno = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
        return -1;
    }
    return 0;
}

static inline ssize_t vu_win_pread(int fd, void *buffer, size_t size, off_t offset)
{
    HANDLE handle = (HANDLE)_get_osfhandle(fd);
    OVERLAPPED overlapped = { 0 };
    overlapped.Offset = (DWORD)((unsigned long long)offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    DWORD done = 0;
    if (!ReadFile(handle, buffer, (DWORD)size, &done, &overlapped)) {
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = EIO;
        return -1;
    }
    return (ssize_t)done;
}

static inline ssize_t vu_win_pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    HANDLE handle = (HANDLE)_get_osfhandle(fd);
    OVERLAPPED overlapped = { 0 };
    overlapped.Offset = (DWORD)((unsigned long long)offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
    DWORD done = 0;
    if (!WriteFile(handle, buffer, (DWORD)size, &done, &overlapped)) {
        errno = EIO;
        return -1;
    }
    return (ssize_t)done;
}

static inline int vu_win_rename(const char *from, const char *to)
{
    if (!MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

#define flock(fd, operation) vu_win_flock((fd), (operation))
#define pread(fd, buffer, size, offset) vu_win_pread((fd), (buffer), (size), (offset))
#define pwrite(fd, buffer, size, offset) vu_win_pwrite((fd), (buffer), (size), (offset))
#define rename(from, to) vu_win_rename((from), (to))
#define open(path, flags, ...) _open((path), (flags) | _O_BINARY, ##__VA_ARGS__)
#define mkdir(path, mode) _mkdir(path)

#endif
