#pragma once

#include <QObject>
#include <QProcess>
#include <QSet>
#include <QTimer>

class QSocketNotifier;

// One tool run for the program: reads the request from its socket, starts the
// tool and sends back what the tool prints and how it ended. The tool is never
// stopped here: when the program goes away mid-run, the tool still runs to its end
// (it may be writing a unit) and what it prints is dropped.
class HostedRun : public QObject
{
    Q_OBJECT

public:
    explicit HostedRun(int socketDescriptor, QObject *parent = nullptr);
    ~HostedRun() override;
    bool isOpen() const;

signals:
    void done(HostedRun *run);

private:
    void readSocket();
    void writePending();
    void forward(char type, const QByteArray &bytes, qint64 &forwarded);
    void send(const QByteArray &bytes);
    void closeSocket();
    void finish();
    void endIfIdle();

    int m_socket;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
    QByteArray m_pending;
    QTimer m_flush;
    QProcess m_process;
    QByteArray m_request;
    bool m_started = false;
    bool m_finished = false;
    bool m_done = false;
    qint64 m_outputForwarded = 0;
    qint64 m_errorForwarded = 0;
};

// Takes runs from the control channel (its standard input) and ends once the
// program has closed that channel and no run is left.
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
    QSet<HostedRun *> m_runs;
    bool m_programGone = false;
};
