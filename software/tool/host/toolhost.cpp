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

HostedRun::HostedRun(int socketDescriptor, QObject *parent)
    : QObject(parent)
    , m_socket(socketDescriptor)
{
    connect(&m_process, &QProcess::started, this, [this] { send(toolhost::frame(toolhost::Started)); });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        send(toolhost::frame(toolhost::FailedToStart, m_process.errorString().toUtf8()));
        finish();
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
                finish();
            });
    m_flush.setSingleShot(true);
    m_flush.setInterval(outputDelayMs);
    connect(&m_flush, &QTimer::timeout, this, &HostedRun::writePending);
    const int flags = ::fcntl(m_socket, F_GETFL);
    if (flags < 0 || ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        closeSocket();
        return;
    }
    m_reader = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    m_writer = new QSocketNotifier(m_socket, QSocketNotifier::Write, this);
    m_writer->setEnabled(false);
    connect(m_reader, &QSocketNotifier::activated, this, &HostedRun::readSocket);
    connect(m_writer, &QSocketNotifier::activated, this, &HostedRun::writePending);
}

HostedRun::~HostedRun()
{
    closeSocket();
}

bool HostedRun::isOpen() const
{
    return m_socket >= 0;
}

void HostedRun::readSocket()
{
    char bytes[4096];
    const ssize_t got = ::recv(m_socket, bytes, sizeof(bytes), 0);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (got <= 0) {
        // The program has closed the run (it has ended). A tool already started
        // runs on to its end; its output goes nowhere.
        closeSocket();
        if (!m_started)
            finish();
        endIfIdle();
        return;
    }
    if (m_started)
        return; // nothing more is asked of a run
    m_request.append(bytes, int(got));
    if (m_request.size() < 4)
        return;
    const int length = toolhost::lengthAt(m_request, 0);
    if (length < 0 || length > toolhost::maxPayloadBytes) {
        m_started = true;
        finish();
        return;
    }
    if (m_request.size() < 4 + length)
        return;
    m_started = true;
    QString program;
    QStringList arguments;
    if (!toolhost::decodeRequest(m_request.mid(4, length), &program, &arguments)) {
        finish();
        return;
    }
    m_request.clear();
    // The tools read nothing: no pipe for their standard input.
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.start(program, arguments, QIODevice::ReadWrite);
}

// Each stream is passed on up to one byte past the limit the program keeps, so the
// program sees that it was cut; the rest stays here and is dropped.
void HostedRun::forward(char type, const QByteArray &bytes, qint64 &forwarded)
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

void HostedRun::send(const QByteArray &bytes)
{
    if (m_socket < 0)
        return;
    m_pending += bytes;
    writePending();
}

void HostedRun::writePending()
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

void HostedRun::closeSocket()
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

void HostedRun::finish()
{
    m_finished = true;
    endIfIdle();
}

// Done once the tool has ended (or never started) and everything it said has
// been written or can no longer be.
void HostedRun::endIfIdle()
{
    if (!m_finished || m_done || (m_socket >= 0 && !m_pending.isEmpty()))
        return;
    if (m_process.state() != QProcess::NotRunning)
        return;
    closeSocket();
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
            auto *run = new HostedRun(descriptor, this);
            if (!run->isOpen()) {
                delete run;
                continue;
            }
            m_runs.insert(run);
            connect(
                run, &HostedRun::done, this,
                [this](HostedRun *finished) {
                    m_runs.remove(finished);
                    finished->deleteLater();
                    quitIfDone();
                },
                Qt::QueuedConnection);
        }
    }
}

void ToolHost::quitIfDone()
{
    if (m_programGone && m_runs.isEmpty())
        QCoreApplication::quit();
}
