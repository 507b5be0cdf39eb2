#pragma once

#include <QObject>
#include <QProcess>
#include <QSet>
#include <QTimer>

class QSocketNotifier;

// One calling thread of the program: reads its requests from the socket, one at
// a time, starts each tool and sends back what the tool prints and how it ended.
// A tool is never stopped here: when the program goes away mid-run, the tool
// still runs to its end (it may be writing a unit) and what it prints is dropped.
class HostConnection : public QObject
{
    Q_OBJECT

public:
    explicit HostConnection(int socketDescriptor, QObject *parent = nullptr);
    ~HostConnection() override;
    bool isOpen() const;
    // A tool is running, or what it said is still being written.
    bool busy() const;

signals:
    // A run has ended and everything it said has been written.
    void idle();
    // The program has closed the socket and no tool of it is left running.
    void done(HostConnection *connection);

private:
    void readSocket();
    void startNextRun();
    void writePending();
    void forward(char type, const QByteArray &bytes, qint64 &forwarded);
    void send(const QByteArray &bytes);
    void closeSocket();
    void endRun();
    void endIfIdle();

    int m_socket;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
    QByteArray m_pending;
    QTimer m_flush;
    QProcess m_process;
    QByteArray m_requests;
    bool m_running = false; // from a request until the end of its tool
    bool m_done = false;
    qint64 m_outputForwarded = 0;
    qint64 m_errorForwarded = 0;
};

// Takes the program's connections from the control channel (its standard input)
// and ends once the program has closed that channel and no tool is left running.
class ToolHost : public QObject
{
    Q_OBJECT

public:
    explicit ToolHost(int controlDescriptor, QObject *parent = nullptr);

private:
    void readControl();
    void quitIfDone();

    int m_control;
    QSocketNotifier *m_notifier;
    QSet<HostConnection *> m_connections;
    bool m_programGone = false;
};
