#pragma once

#include "logrecord.h"

#include <QObject>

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

signals:
    // Reaches the dialog directly on the GUI thread and through the GUI thread's
    // event queue from any other thread.
    void sendMessage(const LogRecord &record);

public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // Hides a visible dialog; otherwise shows it with its top-left corner on the
    // main window's top-right corner, keeping its size.
    void toggle_visibility(QMainWindow *mainWindow);

private:
    LogWindowDialog *m_dialog;
};
