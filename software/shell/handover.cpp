#include "handover.h"

#include "platform.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <QWidget>

#ifdef VANTORA_LOCAL_SOCKETS
#include <QLocalServer>
#include <QLocalSocket>
#endif

namespace {
// Versioned, so that a copy of another release that speaks differently is ignored
// rather than misread.
const char requestText[] = "vantora-upgrade 1 show-window\n";
const char answerText[] = "vantora-upgrade 1 shown\n";
} // namespace

QByteArray handoverRequest()
{
    return QByteArray(requestText);
}

QByteArray handoverAnswer()
{
    return QByteArray(answerText);
}

HandoverServer::HandoverServer(QObject *parent)
    : QObject(parent)
{
}

HandoverServer::~HandoverServer() = default;

#ifdef VANTORA_LOCAL_SOCKETS

bool HandoverServer::listen(const QString &name, QString *error)
{
    m_name = name;
    delete m_server;
    m_server = new QLocalServer(this);
    // Only the user's own processes may connect (on Linux the socket's mode, on
    // Windows the pipe's access list); the folder it lies in is the user's alone too.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The caller holds the instance lock, so nobody else listens here: what is left
    // at the name is the socket of a copy that ended without removing it.
    QLocalServer::removeServer(name);
    if (!m_server->listen(name)) {
        *error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &HandoverServer::acceptPeers);
    return true;
}

bool HandoverServer::isListening() const
{
    return m_server && m_server->isListening();
}

void HandoverServer::listenAgainIfGone()
{
    if (m_name.isEmpty() || currentPlatform() == Platform::Windows)
        return;
    if (m_server) {
        // A socket is neither a file nor a folder; what else may lie there is not ours.
        const QFileInfo socket(m_server->fullServerName());
        if (socket.exists() && !socket.isFile() && !socket.isDir() && !socket.isSymLink())
            return;
    }
    QString error;
    if (!listen(m_name, &error)) {
        if (!m_listenAgainFailed)
            qWarning().noquote() << QStringLiteral(
                                        "The window hand-over's socket %1 is gone and cannot be made "
                                        "again (%2): a copy started later will only be told that "
                                        "the program is running.")
                                        .arg(QDir::toNativeSeparators(m_name), error);
        m_listenAgainFailed = true;
        return;
    }
    m_listenAgainFailed = false;
    qInfo().noquote() << QStringLiteral("The window hand-over's socket %1 was gone: listening on a new one.")
                             .arg(QDir::toNativeSeparators(m_name));
}

void HandoverServer::acceptPeers()
{
    while (QLocalSocket *peer = m_server->nextPendingConnection()) {
        // Room for the request and one byte more: anything longer is not it, and a
        // peer that sends a lot never fills memory.
        peer->setReadBufferSize(handoverRequest().size() + 1);
        auto *deadline = new QTimer(peer);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, peer, [this, peer] { dropPeer(peer); });
        deadline->start(m_peerTimeoutMs);
        connect(peer, &QLocalSocket::readyRead, peer, [this, peer] { readRequest(peer); });
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        // What came before the connections were made.
        if (peer->bytesAvailable() > 0)
            readRequest(peer);
    }
}

void HandoverServer::readRequest(QLocalSocket *peer)
{
    const QByteArray request = handoverRequest();
    const QByteArray received = peer->peek(request.size() + 1);
    if (!request.startsWith(received)) {
        dropPeer(peer);
        return;
    }
    if (received.size() < request.size())
        return; // the rest is still on its way
    peer->read(request.size());
    // Answered once: whatever the peer sends afterwards is not read.
    forgetPeer(peer);
    emit windowRequested();
    peer->write(handoverAnswer());
    peer->disconnectFromServer();
}

void HandoverServer::forgetPeer(QLocalSocket *peer)
{
    disconnect(peer, &QLocalSocket::readyRead, peer, nullptr);
    for (QTimer *deadline : peer->findChildren<QTimer *>())
        deadline->stop();
}

void HandoverServer::dropPeer(QLocalSocket *peer)
{
    qInfo() << "Ignored a connection to the window hand-over that did not send this program's request";
    forgetPeer(peer);
    peer->abort();
    peer->deleteLater();
    emit peerIgnored();
}

bool askRunningCopyForItsWindow(const QString &name, int timeoutMs, QString *detail)
{
    // The copy the user just started may hand the foreground on; the running copy
    // could not take it by itself on every platform.
    allowOtherProcessToTakeForeground();
    QElapsedTimer clock;
    clock.start();
    const auto remaining = [&clock, timeoutMs] { return qMax(1, timeoutMs - int(clock.elapsed())); };
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(remaining())) {
        *detail = QStringLiteral("nothing listens on %1 (%2)").arg(name, socket.errorString());
        return false;
    }
    socket.write(handoverRequest());
    if (!socket.waitForBytesWritten(remaining())) {
        *detail = QStringLiteral("the request could not be sent (%1)").arg(socket.errorString());
        return false;
    }
    const QByteArray expected = handoverAnswer();
    QByteArray answer;
    // Until the whole answer is there, or what came cannot be the start of it.
    while (answer.size() < expected.size() && expected.startsWith(answer) && clock.elapsed() < timeoutMs) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(remaining()))
            break;
        answer += socket.read(expected.size() - answer.size());
    }
    if (answer != expected) {
        *detail = answer.isEmpty()
            ? QStringLiteral("no answer within %1 ms (%2)").arg(timeoutMs).arg(socket.errorString())
            : QStringLiteral("an answer that is not this program's");
        return false;
    }
    socket.disconnectFromServer();
    return true;
}

#else

bool HandoverServer::listen(const QString &name, QString *error)
{
    Q_UNUSED(name)
    *error = QStringLiteral("this build has no local sockets");
    return false;
}

bool HandoverServer::isListening() const
{
    return false;
}

void HandoverServer::listenAgainIfGone() { }

void HandoverServer::acceptPeers() { }
void HandoverServer::readRequest(QLocalSocket *) { }
void HandoverServer::dropPeer(QLocalSocket *) { }

bool askRunningCopyForItsWindow(const QString &name, int timeoutMs, QString *detail)
{
    Q_UNUSED(name)
    Q_UNUSED(timeoutMs)
    *detail = QStringLiteral("this build has no local sockets to ask the running copy");
    return false;
}

#endif

void bringWindowToFront(QWidget *window)
{
    if (window->isMinimized()) {
        if (window->windowState() & Qt::WindowMaximized)
            window->showMaximized();
        else
            window->showNormal();
    } else if (!window->isVisible()) {
        window->show();
    }
    window->raise();
    window->activateWindow();
}
