#include "toolhost.h"

#include "toolhostprotocol.h"
#include "toolrunner.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int outputDelayMs = 5;
}

HostConnection::HostConnection(int socketDescriptor, QObject *parent)
    : QObject(parent)
    , m_socket(socketDescriptor)
{
    connect(&m_process, &QProcess::started, this, [this] { send(toolhost::frame(toolhost::Started)); });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        send(toolhost::frame(toolhost::FailedToStart, m_process.errorString().toUtf8()));
        endRun();
    });
    connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] {
        forward(toolhost::StandardOutput, m_process.readAllStandardOutput(), m_outputForwarded);
    });
    connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { forward(toolhost::StandardError, m_process.readAllStandardError(), m_errorForwarded); });
    connect(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int exitCode, QProcess::ExitStatus status) {
                forward(toolhost::StandardOutput, m_process.readAllStandardOutput(), m_outputForwarded);
                forward(toolhost::StandardError, m_process.readAllStandardError(), m_errorForwarded);
                send(toolhost::frame(toolhost::Exited,
                                     toolhost::exitPayload(status == QProcess::NormalExit, exitCode)));
                endRun();
            });
    // The tools read nothing: no pipe for their standard input.
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_flush.setSingleShot(true);
    m_flush.setInterval(outputDelayMs);
    connect(&m_flush, &QTimer::timeout, this, &HostConnection::writePending);
    const int flags = ::fcntl(m_socket, F_GETFL);
    if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        closeSocket();
        return;
    }
    m_reader = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    m_writer = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
    m_writer->setEnabled(false);
    connect(m_reader, &QSocketNotifier::activated, this, &HostConnection::readSocket);
    connect(m_writer, &QSocketNotifier::activated, this, &HostConnection::writePending);
}

HostConnection::~HostConnection()
{
    closeSocket();
}

bool HostConnection::isOpen() const
{
    return m_socket >= 0;
}

bool HostConnection::busy() const
{
    return m_running || m_process.state() != QProcess::NotRunning || (m_socket >= 0 && !m_pending.isEmpty());
}

void HostConnection::readSocket()
{
    char bytes[4096];
    const ssize_t got = ::recv(m_socket, bytes, sizeof(bytes), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        // The program has closed its side (the thread or the program has ended). A
        // tool already started runs on to its end; its output goes nowhere.
        closeSocket();
        endIfIdle();
        return;
    }
    // The program asks for the next run only after the end of the last; bytes
    // that come early wait for it.
    m_requests.append(bytes, int(got));
    if (m_requests.size() > 4 + toolhost::maxPayloadBytes) {
        closeSocket(); // a broken peer
        endIfIdle();
        return;
    }
    if (!m_running)
        startNextRun();
}

void HostConnection::startNextRun()
{
    if (m_requests.size() < 4)
        return;
    const int length = toolhost::lengthAt(m_requests, 0);
    if (length < 0 || length > toolhost::maxPayloadBytes) {
        closeSocket();
        endIfIdle();
        return;
    }
    if (m_requests.size() < 4 + length)
        return;
    QString program;
    QStringList arguments;
    const bool valid = toolhost::decodeRequest(m_requests.mid(4, length), &program, &arguments);
    m_requests.remove(0, 4 + length);
    if (!valid) {
        closeSocket();
        endIfIdle();
        return;
    }
    m_running = true;
    m_outputForwarded = 0;
    m_errorForwarded = 0;
    m_process.start(program, arguments, QIODevice::ReadWrite);
}

// Each stream is passed on up to one byte past the limit the program keeps, so the
// program sees that it was cut; the rest stays here and is dropped.
void HostConnection::forward(char type, const QByteArray &bytes, qint64 &forwarded)
{
    const qint64 room = qint64(toolStreamLimitBytes) + 1 - forwarded;
    const int size = int(qMin<qint64>(bytes.size(), qMax<qint64>(room, 0)));
    forwarded += size;
    if (m_socket < 0)
        return;
    for (int offset = 0; offset < size; offset += toolhost::pieceBytes)
        m_pending += toolhost::frame(toolhost::FrameType(type),
                                     bytes.mid(offset, qMin(toolhost::pieceBytes, size - offset)));
    // A tool's output goes out a moment later, so that a short run's output and its
    // end reach the program together and wake it once.
    if (!m_pending.isEmpty() && !m_flush.isActive())
        m_flush.start();
}

void HostConnection::send(const QByteArray &bytes)
{
    if (m_socket < 0)
        return;
    m_pending += bytes;
    writePending();
}

void HostConnection::writePending()
{
    m_flush.stop();
    while (m_socket >= 0 && !m_pending.isEmpty()) {
        const ssize_t n = ::send(m_socket, m_pending.constData(), size_t(m_pending.size()), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            closeSocket(); // the program has gone
            break;
        }
        m_pending.remove(0, int(n));
    }
    if (m_writer)
        m_writer->setEnabled(m_socket >= 0 && !m_pending.isEmpty());
    endIfIdle();
}

void HostConnection::closeSocket()
{
    delete m_reader;
    delete m_writer;
    m_reader = nullptr;
    m_writer = nullptr;
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_pending.clear();
}

void HostConnection::endRun()
{
    m_running = false;
    // QProcess is not started again from inside its own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_running && m_socket >= 0)
                startNextRun();
        },
        Qt::QueuedConnection);
    endIfIdle();
}

// Idle once the tool has ended and everything it said has been written or can no
// longer be; done once the program has closed its side as well.
void HostConnection::endIfIdle()
{
    if (m_done || busy())
        return;
    if (m_socket >= 0) {
        emit idle();
        return;
    }
    m_done = true;
    emit done(this);
}

ToolHost::ToolHost(int controlDescriptor, QObject *parent)
    : QObject(parent)
    , m_control(controlDescriptor)
    , m_notifier(new QSocketNotifier(controlDescriptor, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &ToolHost::readControl);
}

void ToolHost::readControl()
{
    char byte = 0;
    iovec part = { &byte, 1 };
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof(space);
    const ssize_t got = ::recvmsg(m_control, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        // The program has ended (or closed the channel on purpose at its exit).
        m_notifier->setEnabled(false);
        m_programGone = true;
        quitIfDone();
        return;
    }
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const int count = int((header->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; ++i) {
            int descriptor = -1;
            memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            auto *connection = new HostConnection(descriptor, this);
            if (!connection->isOpen()) {
                delete connection;
                continue;
            }
            m_connections.insert(connection);
            connect(connection, &HostConnection::idle, this, &ToolHost::quitIfDone, Qt::QueuedConnection);
            connect(
                connection, &HostConnection::done, this,
                [this](HostConnection *finished) {
                    m_connections.remove(finished);
                    finished->deleteLater();
                    quitIfDone();
                },
                Qt::QueuedConnection);
        }
    }
}

// Connections that wait for their next request keep nothing going.
void ToolHost::quitIfDone()
{
    if (!m_programGone)
        return;
    for (const HostConnection *connection : qAsConst(m_connections)) {
        if (connection->busy())
            return;
    }
    QCoreApplication::quit();
}
