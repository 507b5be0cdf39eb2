#include "logwindow.h"

#include "logwindowdialog.h"

#include <QMainWindow>

LogWindow::LogWindow(QObject *parent)
    : QObject(parent)
    , m_dialog(new LogWindowDialog)
{
    // Records from the worker thread travel as queued calls and must be copyable.
    qRegisterMetaType<LogRecord>();
    connect(this, &LogWindow::sendMessage, m_dialog, &LogWindowDialog::outputMessage);
}

LogWindow::~LogWindow()
{
    delete m_dialog;
}

void LogWindow::outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    emit sendMessage(LogRecord::fromMessage(type, context, text));
}

void LogWindow::toggle_visibility(QMainWindow *mainWindow)
{
    if (m_dialog->isVisible()) {
        m_dialog->hide();
        return;
    }
    m_dialog->show();
    if (mainWindow) {
        const QRect beside = mainWindow->geometry();
        m_dialog->setGeometry(beside.x() + beside.width() - 1, beside.y(), m_dialog->width(),
                              m_dialog->height());
    }
}
