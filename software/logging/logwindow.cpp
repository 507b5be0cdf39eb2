#include "logwindow.h"

#include "logwindowdialog.h"
#include "logwindowplacement.h"

#include <QCoreApplication>
#if QT_VERSION < QT_VERSION_CHECK(5, 14, 0)
#include <QApplication>
#include <QDesktopWidget>
#endif
#include <QGuiApplication>
#include <QMainWindow>
#include <QMutexLocker>
#include <QScreen>
#include <QVariant>

LogWindow::LogWindow(QObject *parent)
    : QObject(parent)
    , m_dialog(new LogWindowDialog)
{
    // Records from the worker thread travel as queued calls and must be copyable.
    qRegisterMetaType<LogRecord>();
    connect(this, &LogWindow::sendMessage, m_dialog, &LogWindowDialog::outputMessage);
    connect(m_dialog, &LogWindowDialog::frameMarginsChanged, this, &LogWindow::dialogFrameChanged);
    connect(m_dialog, &LogWindowDialog::moved, this, &LogWindow::dialogMoved);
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
        m_placedBeside = nullptr;
        return;
    }
    m_dialog->show();
    m_shownBeside = mainWindow;
    m_putBack = 0;
    m_sinceShown.start();
    if (!mainWindow)
        return;
    place(mainWindow);
}

void LogWindow::dialogMoved()
{
    // A window manager may place a newly framed window by its own rules, after the
    // program has placed it: its title bar must still end up on the screen, where
    // it can be dragged. Bounded, so that the program never fights a window manager
    // (or a user) for good.
    if (!m_shownBeside || !m_dialog->isVisible() || m_dialog->frameMargins().isNull() || m_putBack >= 5
        || m_sinceShown.elapsed() > 10000)
        return;
    const QPoint centre = m_dialog->frameGeometry().center();
    const QScreen *screen = QGuiApplication::primaryScreen();
    for (QScreen *candidate : QGuiApplication::screens()) {
        if (candidate->geometry().contains(centre))
            screen = candidate;
    }
    if (!screen || screen->availableGeometry().contains(m_dialog->frameGeometry()))
        return;
    ++m_putBack;
    place(m_shownBeside);
}

void LogWindow::dialogFrameChanged()
{
    if (m_placedBeside && m_dialog->isVisible())
        place(m_placedBeside);
    // A frame that arrives with no move after it (the window manager framed the
    // dialog where it put it) is checked too.
    dialogMoved();
}

void LogWindow::place(QMainWindow *mainWindow)
{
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
    // On X11 the window manager frames the dialog only some time after it is shown,
    // and its title bar must not end up above the screen's top edge then. Until its
    // own frame is known, the main window's (framed by the same window manager)
    // stands in for it; once it is known the dialog is placed again, with it.
    const QRect mainClient = mainWindow->geometry();
    const QRect mainOuter = mainWindow->frameGeometry();
    const QMargins mainFrame(mainClient.left() - mainOuter.left(), mainClient.top() - mainOuter.top(),
                             mainOuter.right() - mainClient.right(),
                             mainOuter.bottom() - mainClient.bottom());
    const QMargins ownFrame = m_dialog->frameMargins();
    const QMargins frame = ownFrame.isNull() ? mainFrame : ownFrame;
    m_placedBeside = ownFrame.isNull() && !mainFrame.isNull() ? mainWindow : nullptr;
    const QRect available = screen ? screen->availableGeometry() : QRect();

    // The main window grows with the screen's resolution, and a log of the same
    // pixel size would be hard to read beside it. Sized once: a size the user gave
    // it, or gave it before it was first shown, stays.
    if (!m_sized) {
        m_sized = true;
        if (m_dialog->size() == LogWindowDialog::initialSize) {
            const QVariant factor = mainWindow->property("scaleFactor");
            const double scale = factor.isValid() ? factor.toDouble() : 1.0;
            m_dialog->resize(logWindowSize(LogWindowDialog::initialSize, scale, frame, available));
        }
    }

    QRect place(mainClient.right(), mainClient.top(), m_dialog->width(), m_dialog->height());
    if (screen)
        place = logWindowPlace(mainClient, mainOuter, m_dialog->size(), frame, available);
    m_dialog->setGeometry(place);
}
