#pragma once

#include "logrecord.h"

#include <QElapsedTimer>
#include <QMargins>
#include <QMutex>
#include <QObject>
#include <QPointer>

#include <atomic>

class LogWindowDialog;
class QMainWindow;

// Receives every message from the message handler, on whichever thread raised it,
// and hands it to its dialog. Created once on the GUI thread and never deleted.
class LogWindow : public QObject
{
    Q_OBJECT

public:
    explicit LogWindow(QObject *parent = nullptr);
    ~LogWindow() override;

    LogWindowDialog *dialog() const { return m_dialog; }

    // True once the application's event loop has ended: no queued record would be
    // delivered any more.
    bool hasEventLoopEnded() const;

    // For a thread other than the GUI thread: queues the record for the dialog
    // unless the event loop has ended, and says whether it did. Atomic with the end
    // of the loop's last flush of queued records, so no record falls between them.
    bool queueUnlessLoopEnded(QtMsgType type, const QMessageLogContext &context, const QString &text);

signals:
    // Reaches the dialog directly on the GUI thread and through the GUI thread's
    // event queue from any other thread.
    void sendMessage(const LogRecord &record);

public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // Hides a visible dialog; otherwise shows it beside the main window, on the
    // available area of the main window's screen (logWindowPlace). At its first
    // showing the dialog takes the main window's scale factor (its "scaleFactor"
    // property) for its size; later it keeps its size.
    void toggle_visibility(QMainWindow *mainWindow);

private slots:
    void eventLoopEnded();
    void dialogFrameChanged();
    void dialogMoved();

private:
    void place(QMainWindow *mainWindow);

    LogWindowDialog *m_dialog;
    bool m_sized = false;
    // The main window the dialog was last shown beside, while the dialog waits for
    // the frame the window manager gives it (X11 frames a window only after it is
    // shown): it is placed once more with that frame.
    QPointer<QMainWindow> m_placedBeside;
    // The main window the dialog was last shown beside, and how often since then it
    // was put back on the screen after the window manager had moved it off.
    QPointer<QMainWindow> m_shownBeside;
    int m_putBack = 0;
    QElapsedTimer m_sinceShown;
    // Read by the message handler on any thread.
    std::atomic<bool> m_loopEnded { false };
    // Held by the GUI thread only while it sets m_loopEnded, never while a record is
    // shown: a record the dialog raises then would wait for it.
    QMutex m_endMutex;
};
