// The log window beside the main window on a real (virtual) X server of 1920 x 1080
// pixels at 144 dpi (QT_FONT_DPI; run under xvfb-run, no window manager): it takes
// the main window's scale factor of 1.5 for its size and stays on the screen.
#include "guisettings.h"
#include "logwindow.h"
#include "logwindowdialog.h"
#include "mainwindow.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QScreen>
#include <QtTest>

class TestLogWindowScaled : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void shownAtTheMainWindowsScale();

private:
    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
    LogWindow *m_log = nullptr;
};

void TestLogWindowScaled::initTestCase()
{
    QVERIFY2(QApplication::desktop()->logicalDpiX() == 144, "QT_FONT_DPI=144 is not in force");
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, false);
    QVERIFY(QTest::qWaitForWindowExposed(m_window, 20000));
    m_log = new LogWindow;
}

void TestLogWindowScaled::cleanupTestCase()
{
    delete m_log;
    delete m_window;
}

void TestLogWindowScaled::shownAtTheMainWindowsScale()
{
    LogWindowDialog *dialog = m_log->dialog();
    QCOMPARE(dialog->size(), QSize(600, 400));
    m_log->toggle_visibility(m_window);
    QVERIFY(QTest::qWaitForWindowExposed(dialog, 20000));
    QCOMPARE(dialog->size(), QSize(900, 600));

    // 997 x 775, centred 75 pixels below the middle of the screen; with no window
    // manager there is no frame.
    QTRY_COMPARE(m_window->frameGeometry(), QRect(461, 227, 997, 775));
    // No room for 900 pixels on either side: above the main window's top at the
    // screen's right edge it covers least of it (438 x 373 pixels of its top right).
    QTRY_COMPARE(dialog->frameGeometry(), QRect(1020, 0, 900, 600));
    QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(dialog->frameGeometry()));

    // Hidden and shown again: the same size, the same place.
    m_log->toggle_visibility(m_window);
    QVERIFY(!dialog->isVisible());
    m_log->toggle_visibility(m_window);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->size(), QSize(900, 600));
}

QTEST_MAIN(TestLogWindowScaled)
#include "test_logwindow_scaled.moc"
