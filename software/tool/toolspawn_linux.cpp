// Linux: the tool is started with glibc's posix_spawn, which starts the child with
// CLONE_VM | CLONE_VFORK and copies nothing of this (large, GUI) process. Qt 5's
// QProcess would fork the whole program for each of the two listings a second.
// The tool stays this program's own child: its end is seen and waited for here,
// however long it takes, and no run can be lost track of while it still writes.
#include "toolrunner_p.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QVector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// How much one read takes from a pipe: the kernel's default pipe buffer.
constexpr int readPieceBytes = 64 * 1024;
// Where the kernel has no pidfd (before 5.3), how often the run looks whether the
// tool has ended.
constexpr int exitCheckMs = 20;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void closeDescriptor(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

// Every descriptor this run opens for the start, closed when it ends whichever
// way it goes.
struct Descriptors
{
    int outputRead = -1;
    int outputWrite = -1;
    int errorRead = -1;
    int errorWrite = -1;
    int exitWatch = -1;
    QVector<int> copies; // close-on-exec copies of the descriptors the tool inherits

    ~Descriptors()
    {
        closeDescriptor(outputRead);
        closeDescriptor(outputWrite);
        closeDescriptor(errorRead);
        closeDescriptor(errorWrite);
        closeDescriptor(exitWatch);
        for (int &copy : copies)
            closeDescriptor(copy);
    }
};

// A pipe whose ends are both numbered at least `lowest` (so that no end can be one
// of the numbers the tool's descriptors are moved to) and close-on-exec, so that a
// run started at the same time on the other thread does not inherit them either.
bool makePipe(int lowest, int *readEnd, int *writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    for (int &end : ends) {
        if (end >= lowest)
            continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, lowest);
        const int error = errno;
        ::close(end);
        end = moved;
        if (moved < 0) {
            for (int other : ends)
                if (other >= 0)
                    ::close(other);
            errno = error;
            return false;
        }
    }
    *readEnd = ends[0];
    *writeEnd = ends[1];
    // Only this side's reads may return at once: the tool's writes block as usual.
    ::fcntl(*readEnd, F_SETFL, ::fcntl(*readEnd, F_GETFL) | O_NONBLOCK);
    return true;
}

int openExitWatch(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid)
    return -1;
#endif
}

// Closes in the child every descriptor from `lowest` on: what this program has
// open (sockets, files, the other thread's pipes), with or without close-on-exec,
// never reaches the tool.
void closeTheRest(posix_spawn_file_actions_t *actions, int lowest)
{
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(actions, lowest);
#else
    // An older C library: the descriptors open now, from /proc. A close of one that
    // has been closed meanwhile is ignored by the start.
    if (DIR *open = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(open);
        while (const dirent *entry = ::readdir(open)) {
            const int descriptor = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && descriptor >= lowest && descriptor != own)
                posix_spawn_file_actions_addclose(actions, descriptor);
        }
        ::closedir(open);
    }
#endif
}

// Reads from the pipe into the stream, at most `pieces` reads and only what it
// holds now; closes it at end of file.
void readAvailable(int &descriptor, QByteArray &piece, StreamCollector &streams, bool output, int pieces)
{
    for (int i = 0; i < pieces && descriptor >= 0;) {
        const ssize_t got = ::read(descriptor, piece.data(), size_t(piece.size()));
        if (got < 0 && errno == EINTR)
            continue;
        ++i;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            closeDescriptor(descriptor);
            return;
        }
        const QByteArray chunk(piece.constData(), int(got));
        if (output)
            streams.addOutput(chunk);
        else
            streams.addError(chunk);
    }
}

} // namespace

RunEnd spawnToolRun(const QString &program, const QStringList &arguments, StreamCollector &streams,
                    int firstWaitMs)
{
    RunEnd end;
    Descriptors fds;
    const QVector<int> inherited = toolInheritedDescriptors();
    // In the tool: 0 /dev/null, 1 and 2 the pipes, the inherited ones from 3 on.
    const int firstFree = STDERR_FILENO + 1 + inherited.size();

    const auto failToStart = [&](int error) {
        end.startError = errnoText(error);
        qInfo() << "Failed to start" << program << "error:" << end.startError;
        return end;
    };
    if (!makePipe(firstFree, &fds.outputRead, &fds.outputWrite)
        || !makePipe(firstFree, &fds.errorRead, &fds.errorWrite))
        return failToStart(errno);
    // Copies numbered above the targets, so that moving one into place can never
    // overwrite another that is still to be moved (the unit lock may well be fd 3).
    // A listed descriptor that is not open fails the start: a tool that does not
    // hold the unit lock must not write the unit.
    for (int descriptor : inherited) {
        const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0)
            return failToStart(errno);
        fds.copies << copy;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds.outputWrite, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds.errorWrite, STDERR_FILENO);
    for (int i = 0; i < fds.copies.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, fds.copies.at(i), STDERR_FILENO + 1 + i);
    closeTheRest(&actions, firstFree);

    // A session of its own: a terminal's Ctrl+C or hang-up, meant for the program,
    // never reaches a tool in the middle of a write. SIGPIPE stays blocked, so a tool
    // whose reader (this program) has died gets EPIPE from its next write instead of
    // dying, and finishes its work; dfu-util and libusb leave the mask alone. Every
    // other signal is at its default, whatever this program does with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    QByteArray path = QFile::encodeName(program);
    QVector<QByteArray> encoded;
    encoded.reserve(arguments.size());
    for (const QString &argument : arguments)
        encoded << argument.toLocal8Bit();
    QVector<char *> argv;
    argv.reserve(encoded.size() + 2);
    argv << path.data();
    for (QByteArray &argument : encoded)
        argv << argument.data();
    argv << nullptr;

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return failToStart(error);
    end.started = true;
    // Only the tool writes into the pipes now: their end of file is the tool's (or
    // that of a process the tool left running with them).
    closeDescriptor(fds.outputWrite);
    closeDescriptor(fds.errorWrite);
    for (int &copy : fds.copies)
        closeDescriptor(copy);
    fds.exitWatch = openExitWatch(pid);

    QElapsedTimer clock;
    clock.start();
    bool waitedOnce = false;
    bool reaped = false;
    bool pollFailed = false;
    int status = 0;
    QByteArray piece(readPieceBytes, Qt::Uninitialized);
    forever
    {
        int timeout = waitedOnce ? -1 : int(qMax<qint64>(0, firstWaitMs - clock.elapsed()));
        if (fds.exitWatch < 0 || pollFailed)
            timeout = timeout < 0 ? exitCheckMs : qMin(timeout, exitCheckMs);
        pollfd watch[3]
            = { { fds.outputRead, POLLIN, 0 }, { fds.errorRead, POLLIN, 0 }, { fds.exitWatch, POLLIN, 0 } };
        const int ready = ::poll(watch, 3, timeout);
        if (ready < 0 && errno != EINTR && !pollFailed) {
            // Cannot happen short of the kernel's memory running out; the end is
            // then looked for as without a pidfd, and the pipes on each turn.
            qWarning() << "Waiting for" << program << "failed:" << errnoText(errno);
            pollFailed = true;
        }
        // One read per stream and turn: a tool that prints without end cannot keep
        // the other stream or the time-out waiting.
        if (ready > 0 || pollFailed) {
            if (watch[0].revents != 0 || pollFailed)
                readAvailable(fds.outputRead, piece, streams, true, 1);
            if (watch[1].revents != 0 || pollFailed)
                readAvailable(fds.errorRead, piece, streams, false, 1);
        }
        // The tool's exit ends the run, not the end of file of its pipes: a process
        // it started may keep them open long after.
        if (fds.exitWatch >= 0 && !pollFailed) {
            if (ready > 0 && watch[2].revents != 0)
                break;
        } else {
            const pid_t ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == pid) {
                reaped = true;
                break;
            }
            if (ended < 0 && errno == ECHILD)
                break; // reaped elsewhere: said below
        }
        if (!waitedOnce && clock.elapsed() >= firstWaitMs) {
            // The tool goes on: it may be in the middle of a write, and stopping it
            // there would leave the unit without a firmware.
            logStillRunning(QProcess::NormalExit, streams);
            waitedOnce = true;
        }
    }
    while (!reaped) {
        const pid_t ended = ::waitpid(pid, &status, 0);
        if (ended == pid)
            reaped = true;
        else if (errno != EINTR) {
            // Someone else reaped it (SIGCHLD ignored): how it ended is unknown.
            qWarning() << "Could not learn how" << program << "ended:" << errnoText(errno);
            return end;
        }
    }
    // What the tool wrote before it ended is in the pipes (a pipe holds at most
    // 1 MiB); a process it left behind writing into them is not waited for.
    constexpr int drainPieces = 1024 * 1024 / readPieceBytes;
    readAvailable(fds.outputRead, piece, streams, true, drainPieces);
    readAvailable(fds.errorRead, piece, streams, false, drainPieces);
    end.normalExit = WIFEXITED(status);
    end.exitCode = end.normalExit ? WEXITSTATUS(status) : -1;
    return end;
}
