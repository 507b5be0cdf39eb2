#pragma once

#include <QObject>
#include <QString>

class QWinEventNotifier;

// Setup and uninstall have to find the running program, ask it to close and wait
// until it has ended, without going by window titles: a message box of the program
// has the main window's title, and so has an Explorer window on a folder named
// like the program. On Windows the program therefore holds a named mutex for as
// long as it runs (setup opens it to learn that the program runs, and waits on it
// to learn that it has ended) and follows a named event, which setup sets to ask
// it to close. Only the first copy owns the mutex; every copy follows the event.
// Elsewhere nothing is created and no request ever comes. Lives on the GUI thread,
// whose end abandons the mutex if it is still held.
class CloseRequestListener : public QObject
{
    Q_OBJECT

public:
    // The names setup and uninstall open, in the session's own namespace (so that
    // an elevated setup of the same session finds them).
    static QString runningMutexName();
    static QString closeEventName();

    explicit CloseRequestListener(QObject *parent = nullptr);
    // Tests give names of their own.
    CloseRequestListener(const QString &mutexName, const QString &eventName, QObject *parent = nullptr);
    ~CloseRequestListener() override;

    // Whether the close event is followed; false off Windows, or with the reason.
    bool isListening() const { return m_notifier != nullptr; }
    // Whether this copy holds the mutex (the first one does).
    bool ownsRunningMutex() const { return m_ownsMutex; }
    QString errorString() const { return m_error; }

signals:
    // Once: the program goes on closing as it does for a user's close.
    void closeRequested();

private:
    void *m_mutex = nullptr;
    void *m_event = nullptr;
    bool m_ownsMutex = false;
    QWinEventNotifier *m_notifier = nullptr;
    QString m_error;
};
