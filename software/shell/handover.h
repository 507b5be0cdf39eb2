#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QWidget;

// A copy of the program started while another holds the instance lock does not
// just refuse: it asks the running copy to bring its window to the front, so the
// user finds the window they already have. The running copy listens on a local
// socket of the user's own (see handoverName()); the new copy sends one fixed
// request and waits for the fixed answer.
//
// Whatever else arrives on the socket comes from an unknown program and is
// ignored: the connection is closed, nothing is done.
class HandoverServer : public QObject
{
    Q_OBJECT

public:
    explicit HandoverServer(QObject *parent = nullptr);
    ~HandoverServer() override;

    // Only the holder of the instance lock listens: a socket left at `name` by a
    // copy that crashed is removed first. False, with the reason in `error`, when
    // the socket cannot be made (or the build has no local sockets).
    bool listen(const QString &name, QString *error);
    bool isListening() const;

    // Listens anew where the socket's file is gone since listen() (its folder was
    // removed while the program runs, as clearing ~/.cache does, and made again by
    // the locks' renewal) or something else lies in its place: a copy started then
    // would find nobody to ask. Says so in the log, and once while it cannot. A
    // Windows pipe is no file in a folder and never goes that way.
    void listenAgainIfGone();

    // How long a peer may take to send the whole request before it is dropped.
    void setPeerTimeout(int milliseconds) { m_peerTimeoutMs = milliseconds; }

signals:
    // A new copy asked for the window. Emitted before the answer is sent, so what
    // is connected has run by the time the new copy hears back.
    void windowRequested();
    // A peer sent something other than the request, or not all of it in time.
    void peerIgnored();

private:
    void acceptPeers();
    void readRequest(QLocalSocket *peer);
    void dropPeer(QLocalSocket *peer);
    // Nothing more is read from the peer, and its time-out is off.
    void forgetPeer(QLocalSocket *peer);

    QLocalServer *m_server = nullptr;
    QString m_name;
    int m_peerTimeoutMs = 5000;
    // The socket could not be made again at the last try; said once.
    bool m_listenAgainFailed = false;
};

// The new copy's side: connects to the running copy at `name`, asks for its window
// and waits up to `timeoutMs` for the answer. True when the running copy answered
// that it showed its window; otherwise `detail` says why not, for the log.
bool askRunningCopyForItsWindow(const QString &name, int timeoutMs, QString *detail);

// Shows `window` again if it was minimised (as it was before, maximised or not),
// puts it above the other windows and gives it the keyboard focus.
void bringWindowToFront(QWidget *window);

// The exact bytes of the request and of the answer.
QByteArray handoverRequest();
QByteArray handoverAnswer();
