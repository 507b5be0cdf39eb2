#include "logwindow.h"

#include "logwindowdialog.h"

#include <QCoreApplication>
#if QT_VERSION < QT_VERSION_CHECK(5, 14, 0)
#include <QApplication>
#include <QDesktopWidget>
#endif
#include <QGuiApplication>
#include <QMainWindow>
#include <QMutexLocker>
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
    {
        // From here on no queued record would ever be delivered: the handler writes
        // new ones itself. Set under the lock that another thread holds from its look
        // at the flag until its record is queued, so that every record is either
        // queued before the flush below or written by the handler after it.
        QMutexLocker locker(&m_endMutex);
        m_loopEnded = true;
    }
    // Records still on their way from the worker are shown now.
    QCoreApplication::sendPostedEvents(m_dialog, QEvent::MetaCall);
    m_dialog->hide();
}

bool LogWindow::queueUnlessLoopEnded(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QMutexLocker locker(&m_endMutex);
    if (m_loopEnded.load())
        return false;
    outputMessage(type, context, text);
    return true;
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
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    const QScreen *screen = mainWindow->screen();
#else
    // Before Qt 5.14 a widget does not tell its screen; the desktop widget numbers
    // the screen that holds most of it, in the order of QGuiApplication::screens().
    const QList<QScreen *> screens = QGuiApplication::screens();
    const int number = QApplication::desktop()->screenNumber(mainWindow);
    const QScreen *screen
        = number >= 0 && number < screens.size() ? screens.at(number) : QGuiApplication::primaryScreen();
#endif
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
