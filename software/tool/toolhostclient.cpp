#include "toolhostclient.h"

#include "platform.h"
#include "toolhostprotocol.h"
#include "toolrunprivate.h"

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QVector>

#include <mutex>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const QString hostName = QStringLiteral("vantora-toolhost");
constexpr int stopWaitMs = 5000;

// Guards the host's process and control channel: runTool is called from the worker
// thread and, at start-up, from the GUI thread. A run holds the lock only while it
// hands its socket to the host.
std::mutex hostMutex;
QString hostProgram;
int control = -1;
pid_t hostPid = -1;
QVector<pid_t> endedHosts; // reaped once they have exited
QAtomicInt inUse;

// Each calling thread keeps its socket to the host from one run to the next; a
// poll twice a second then costs one request and its answer, not a new socket
// pair handed over each time. Closed when the thread ends.
struct Connection
{
    int socket = -1;
    pid_t host = -1;
    void close()
    {
        if (socket >= 0)
            ::close(socket);
        socket = -1;
        host = -1;
    }
    ~Connection() { close(); }
};
thread_local Connection connection;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

void reapEndedHosts()
{
    for (int i = endedHosts.size() - 1; i >= 0; --i) {
        int status = 0;
        const pid_t reaped = ::waitpid(endedHosts.at(i), &status, WNOHANG);
        if (reaped == endedHosts.at(i) || (reaped < 0 && errno == ECHILD))
            endedHosts.remove(i);
    }
}

void forgetHost()
{
    if (control >= 0)
        ::close(control);
    control = -1;
    if (hostPid > 0)
        endedHosts.append(hostPid);
    hostPid = -1;
    reapEndedHosts();
}

// The host never writes to the control channel: anything to read there is its end.
bool hostRunning()
{
    if (control < 0)
        return false;
    pollfd watch = { control, POLLIN, 0 };
    return ::poll(&watch, 1, 0) == 0;
}

// Starts the host with one end of a new socket pair as its standard input. Returns
// an error text, empty on success.
QString spawnHost()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errnoText(errno);
    // Standard input may be closed in this process; the host's end must not be fd 0
    // already, or the duplication below would keep close-on-exec set on it.
    int hostEnd = pair[1];
    if (hostEnd <= STDERR_FILENO) {
        hostEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(pair[1]);
        if (hostEnd < 0) {
            ::close(pair[0]);
            return errnoText(errno);
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, hostEnd, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID; // the host calls setsid() itself where this is missing
#endif
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);

    QByteArray path = QFile::encodeName(hostProgram);
    char *arguments[] = { path.data(), nullptr };
    pid_t pid = -1;
    // The host takes this process's environment as it is now; the tools get it from there.
    const int error = ::posix_spawn(&pid, path.constData(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(hostEnd);
    if (error != 0) {
        ::close(pair[0]);
        return errnoText(error);
    }
    control = pair[0];
    hostPid = pid;
    return QString();
}

bool passDescriptor(int descriptor)
{
    char byte = 'R';
    iovec part = { &byte, 1 };
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(control, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

// Hands the host's end of a socket pair to a running host, starting one if there
// is none. Returns an error text, empty on success, and the host that took it.
QString handOver(int descriptor, pid_t *host)
{
    std::lock_guard<std::mutex> lock(hostMutex);
    reapEndedHosts();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!hostRunning()) {
            if (hostPid > 0)
                qInfo() << "The tool host" << hostPid << "has ended, starting it again";
            forgetHost();
            const QString error = spawnHost();
            if (!error.isEmpty())
                return QStringLiteral("the tool host %1 could not be started: %2").arg(hostProgram, error);
        }
        if (passDescriptor(descriptor)) {
            *host = hostPid;
            return QString();
        }
        forgetHost();
    }
    return QStringLiteral("the tool host %1 does not take runs").arg(hostProgram);
}

bool writeAll(int descriptor, const QByteArray &bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n
            = ::send(descriptor, bytes.constData() + written, size_t(bytes.size() - written), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// A new socket to the host for this thread. Returns an error text, empty on success.
QString connectToHost()
{
    connection.close();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errnoText(errno);
    pid_t host = -1;
    const QString error = handOver(pair[1], &host);
    ::close(pair[1]);
    if (!error.isEmpty()) {
        ::close(pair[0]);
        return error;
    }
    connection.socket = pair[0];
    connection.host = host;
    return QString();
}

// This thread's socket is still one to the running host (not to one that has
// been replaced or stopped since).
bool connectedToCurrentHost()
{
    if (connection.socket < 0)
        return false;
    std::lock_guard<std::mutex> lock(hostMutex);
    return connection.host == hostPid;
}

// Sends the request over this thread's socket, connecting first where there is
// none. A socket whose host has gone fails the send: then once more over a new
// one, which starts a new host. Returns an error text, empty on success.
QString sendRequest(const QByteArray &request)
{
    if (connectedToCurrentHost() && writeAll(connection.socket, request))
        return QString();
    const QString error = connectToHost();
    if (!error.isEmpty())
        return error;
    if (writeAll(connection.socket, request))
        return QString();
    connection.close();
    return QStringLiteral("the tool host ended");
}

} // namespace

bool toolHostInUse()
{
    return inUse.loadAcquire() != 0;
}

RunEnd runThroughToolHost(const QString &program, const QStringList &arguments, StreamCollector &streams)
{
    RunEnd end;
    const QString sendError = sendRequest(toolhost::request(program, arguments));
    if (!sendError.isEmpty()) {
        qInfo() << "Failed to start" << program << "error:" << sendError;
        end.startError = sendError;
        return end;
    }
    const int run = connection.socket;

    QElapsedTimer clock;
    clock.start();
    bool waitedOnce = false;
    QByteArray buffer;
    QByteArray piece(toolhost::pieceBytes, Qt::Uninitialized);
    forever
    {
        // Every complete frame in the buffer.
        int offset = 0;
        while (buffer.size() - offset >= toolhost::frameHeaderBytes) {
            const char type = buffer.at(offset);
            const int length = toolhost::lengthAt(buffer, offset + 1);
            if (length < 0 || length > toolhost::maxPayloadBytes)
                goto hostEnded;
            if (buffer.size() - offset - toolhost::frameHeaderBytes < length)
                break;
            const QByteArray payload = buffer.mid(offset + toolhost::frameHeaderBytes, length);
            offset += toolhost::frameHeaderBytes + length;
            switch (type) {
            case toolhost::Started:
                end.started = true;
                break;
            case toolhost::FailedToStart:
                qInfo() << "Failed to start" << program << "error:" << QString::fromUtf8(payload);
                end.startError = QString::fromUtf8(payload);
                if (offset != buffer.size())
                    goto hostEnded; // nothing may follow the end of a run
                return end;
            case toolhost::StandardOutput:
                streams.addOutput(payload);
                break;
            case toolhost::StandardError:
                streams.addError(payload);
                break;
            case toolhost::Exited:
                if (!end.started || !toolhost::decodeExit(payload, &end.normalExit, &end.exitCode)
                    || offset != buffer.size())
                    goto hostEnded;
                return end;
            default:
                goto hostEnded;
            }
        }
        buffer.remove(0, offset);

        const int timeout = waitedOnce ? -1 : int(qMax<qint64>(0, toolWaitMs() - clock.elapsed()));
        pollfd watch = { run, POLLIN, 0 };
        const int ready = ::poll(&watch, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                    << QProcess::NormalExit << "and output:" << decodeToolOutput(streams.output());
            qInfo() << "will wait again, forever";
            waitedOnce = true;
            continue;
        }
        const ssize_t got = ::recv(run, piece.data(), size_t(piece.size()), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            goto hostEnded;
        buffer.append(piece.constData(), int(got));
    }

hostEnded:
    connection.close();
    if (end.started) {
        qInfo() << "The tool host ended during the run of" << program << "- the run counts as failed";
        end.normalExit = false;
    } else {
        qInfo() << "Failed to start" << program << "error:" << QStringLiteral("the tool host ended");
    }
    return end;
}

bool startToolHost(const QString &directory)
{
    if (currentPlatform() == Platform::Windows)
        return false;
    const QString path = directory + QLatin1Char('/') + hostName;
    if (!QFile::exists(path) && !QFile::copy(QStringLiteral(":resources/") + hostName, path)) {
        qWarning() << "Failed to extract " << hostName << "into" << directory;
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    std::lock_guard<std::mutex> lock(hostMutex);
    hostProgram = path;
    inUse.storeRelease(1);
    if (hostRunning())
        return true;
    forgetHost();
    const QString error = spawnHost();
    if (!error.isEmpty()) {
        qWarning() << "The tool host" << path << "could not be started:" << error;
        return false;
    }
    qInfo() << "Tool host started:" << path << "process" << hostPid;
    return true;
}

void stopToolHost()
{
    std::lock_guard<std::mutex> lock(hostMutex);
    inUse.storeRelease(0);
    if (control >= 0)
        ::close(control);
    control = -1;
    if (hostPid > 0) {
        QElapsedTimer clock;
        clock.start();
        int status = 0;
        while (::waitpid(hostPid, &status, WNOHANG) == 0) {
            if (clock.elapsed() > stopWaitMs) {
                qWarning() << "The tool host" << hostPid << "is still running a tool; it ends after it";
                break;
            }
            QThread::msleep(5);
        }
    }
    hostPid = -1;
    reapEndedHosts();
}

qint64 toolHostProcessId()
{
    std::lock_guard<std::mutex> lock(hostMutex);
    return hostPid;
}

namespace {
// A program that leaves without its shutdown (a start-up error) still lets the
// host go before the working directory is removed.
struct StopAtExit
{
    ~StopAtExit() { stopToolHost(); }
} stopAtExit;
} // namespace

#else
bool toolHostInUse()
{
    return false;
}

RunEnd runThroughToolHost(const QString &, const QStringList &, StreamCollector &)
{
    return RunEnd();
}

bool startToolHost(const QString &)
{
    return false;
}

void stopToolHost() { }

qint64 toolHostProcessId()
{
    return -1;
}
#endif
