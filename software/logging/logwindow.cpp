#include "logwindow.h"

#include "logwindowdialog.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

LogWindow::LogWindow(QObject *parent)
    : QObject(parent)
    , m_dialog(new LogWindowDialog)
{
    // Records from the worker thread travel as queued calls and must be copyable.
    qRegisterMetaType<LogRecord>();
    connect(this, &LogWindow::sendMessage, m_dialog, &LogWindowDialog::outputMessage);
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &LogWindow::eventLoopEnded);
}

bool LogWindow::hasEventLoopEnded() const
{
    return m_loopEnded.load();
}

void LogWindow::eventLoopEnded()
{
    // Records still on their way from the worker are shown now; from here on no
    // queued record would ever be delivered, so the handler writes them itself.
    QCoreApplication::sendPostedEvents(m_dialog, QEvent::MetaCall);
    m_loopEnded = true;
    m_dialog->hide();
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
    if (!mainWindow)
        return;
    const QRect beside = mainWindow->geometry();
    QRect place(beside.x() + beside.width() - 1, beside.y(), m_dialog->width(), m_dialog->height());
    // Beside the main window where that fits; otherwise moved inside the screen's
    // available area, frame included, so that its buttons can be reached.
    const QScreen *screen = mainWindow->screen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        const QMargins frame(m_dialog->geometry().left() - m_dialog->frameGeometry().left(),
                             m_dialog->geometry().top() - m_dialog->frameGeometry().top(),
                             m_dialog->frameGeometry().right() - m_dialog->geometry().right(),
                             m_dialog->frameGeometry().bottom() - m_dialog->geometry().bottom());
        const QRect framed = place.marginsAdded(frame);
        if (!available.contains(framed)) {
            QPoint shift;
            if (framed.right() > available.right())
                shift.rx() = available.right() - framed.right();
            if (framed.left() + shift.x() < available.left())
                shift.rx() = available.left() - framed.left();
            if (framed.bottom() > available.bottom())
                shift.ry() = available.bottom() - framed.bottom();
            if (framed.top() + shift.y() < available.top())
                shift.ry() = available.top() - framed.top();
            place.translate(shift);
        }
    }
    m_dialog->setGeometry(place);
}
