// Both windows on a 1920 x 1080 virtual X server at 192 dpi (QT_FONT_DPI) with a
// window manager (openbox) that frames them, as a desktop at 200 % would: each
// whole frame, title bar included, lies on the screen's available area once the
// window manager has framed it.
#include "guisettings.h"
#include "logwindow.h"
#include "logwindowdialog.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QScreen>
#include <QtTest>

namespace {

bool framed(const QWidget *window)
{
    return window->frameGeometry() != window->geometry();
}

QString text(const QRect &rect)
{
    return QStringLiteral("%1,%2 %3x%4").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

} // namespace

class TestWindowsOnScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void mainWindowInside();
    void logWindowInside();

private:
    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
    LogWindow *m_log = nullptr;
};

void TestWindowsOnScreen::initTestCase()
{
    QVERIFY2(QApplication::desktop()->logicalDpiX() == 192, "QT_FONT_DPI=192 is not in force");
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, false);
    m_window->setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
    QVERIFY(QTest::qWaitForWindowExposed(m_window, 20000));
    m_log = new LogWindow;
}

void TestWindowsOnScreen::cleanupTestCase()
{
    delete m_log;
    delete m_window;
}

void TestWindowsOnScreen::mainWindowInside()
{
    QTRY_VERIFY_WITH_TIMEOUT(framed(m_window), 20000);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // At 200 % the window and its title bar are higher than the screen: smaller.
    QCOMPARE(m_window->requestedScaleFactor(), 2.0);
    QVERIFY(m_window->scaleFactor() < 2.0);
    QVERIFY(m_window->height() > 900);
    QTRY_VERIFY2_WITH_TIMEOUT(available.contains(m_window->frameGeometry()),
                              qPrintable(text(m_window->frameGeometry())), 20000);
    QLabel *status = m_window->statusLabel;
    QVERIFY(status);
    const QRect onScreen(status->mapToGlobal(QPoint(0, 0)), status->size());
    QVERIFY2(available.contains(onScreen), qPrintable(text(onScreen)));
}

void TestWindowsOnScreen::logWindowInside()
{
    LogWindowDialog *dialog = m_log->dialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Vantora Firmware Upgrade Tool \u2013 Log"));
    m_log->toggle_visibility(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(dialog, 20000));
    QTRY_VERIFY_WITH_TIMEOUT(framed(dialog), 20000);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Its title bar on the screen, where it can be dragged.
    QTRY_VERIFY2_WITH_TIMEOUT(available.contains(dialog->frameGeometry()),
                              qPrintable(text(dialog->frameGeometry())), 20000);
    QVERIFY(dialog->frameGeometry().top() < dialog->geometry().top());
    // The main window has stayed where it was.
    QVERIFY(available.contains(m_window->frameGeometry()));

    // Hidden and shown again: on the screen at once, with the frame now known.
    m_log->toggle_visibility(m_window);
    QTRY_VERIFY(!dialog->isVisible());
    m_log->toggle_visibility(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(dialog, 20000));
    QTRY_VERIFY2_WITH_TIMEOUT(available.contains(dialog->frameGeometry()) && framed(dialog),
                              qPrintable(text(dialog->frameGeometry())), 20000);
}

QTEST_MAIN(TestWindowsOnScreen)
#include "test_windows_on_screen.moc"
