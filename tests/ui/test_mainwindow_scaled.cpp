#include "circle.h"
#include "deviceinfo.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "progressbar.h"
#include "statuspresentation.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QScreen>
#include <QtTest>

// Runs with QT_FONT_DPI=144, which the platform reports as the logical DPI, on a
// virtual screen of 2560 x 1600 that holds the window: the scale factor is 1.5.
class TestMainWindowScaled : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void scaleFactor();
    void windowSize();
    void buttonAndProgressBar();
    void labels();
    void circle();
    void statusTextsFitTheWindow_data();
    void statusTextsFitTheWindow();

private:
    template<typename T = QWidget> T *child(const QString &name) const
    {
        return m_window->findChild<T *>(name, Qt::FindDirectChildrenOnly);
    }

    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
};

void TestMainWindowScaled::initTestCase()
{
    QVERIFY2(QApplication::desktop()->logicalDpiX() == 144, "QT_FONT_DPI=144 is not in force");
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, true);
}

void TestMainWindowScaled::cleanupTestCase()
{
    delete m_window;
}

void TestMainWindowScaled::scaleFactor()
{
    QCOMPARE(m_window->scaleFactor(), 1.5);
}

void TestMainWindowScaled::windowSize()
{
    // 665 * 1.5 = 997.5 and 517 * 1.5 = 775.5: the fixed size truncates.
    QCOMPARE(m_window->size(), QSize(997, 775));
    QCOMPARE(m_window->minimumSize(), QSize(997, 775));
    QCOMPARE(m_window->maximumSize(), QSize(997, 775));
    // Centred on the 2560 x 1600 screen at (781, 412), then 75 lower; without a
    // window manager there is no frame.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 2560, 1600));
    QTRY_COMPARE(m_window->frameGeometry(), QRect(781, 487, 997, 775));
}

void TestMainWindowScaled::buttonAndProgressBar()
{
    QCOMPARE(m_window->installButton->geometry(), QRect(310, 625, 375, 60));
    QCOMPARE(m_window->progressBar->geometry(), QRect(310, 625, 375, 60));
    QVERIFY(m_window->progressBar->isHidden());
}

void TestMainWindowScaled::labels()
{
    // Positions are rounded: 37 * 1.5 = 55.5 -> 56, 483 * 1.5 = 724.5 -> 725.
    QCOMPARE(child("label_5")->pos(), QPoint(56, 405));
    QCOMPARE(child("label_status_noDev")->pos(), QPoint(56, 725));
    QCOMPARE(child("label_sim_mode")->pos(), QPoint(720, 611));
    QCOMPARE(child("label_2")->pos(), QPoint(56, 48));
    // The revision header's forced width is truncated: 228 * 1.5 = 342.
    QCOMPARE(child("label_4")->pos(), QPoint(600, 48));
    QCOMPARE(child("label_4")->width(), 342);
}

void TestMainWindowScaled::circle()
{
    // Centre rounded (447, 435), radius 30 and pen 7 truncated from 7.5.
    auto *ring = child<Circle>("circle_Head-button");
    QVERIFY(ring);
    QCOMPARE(ring->geometry(), QRect(417, 405, 60, 60));
    QCOMPARE(ring->penWidth(), 7);
    QCOMPARE(ring->outlineRadius(), 27);
}

void TestMainWindowScaled::statusTextsFitTheWindow_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("reasonId");
    QTest::newRow("more than one unit") << "status_multipleUnits" << QString();
    QTest::newRow("closing after the write") << "status_closeAfterWrite" << QString();
    QTest::newRow("stopping after the write") << "status_stopAfterWrite" << QString();
    QTest::newRow("unit unreadable") << "status_devError" << QString();
    QTest::newRow("check found a difference") << "status_fwDiffers" << QString();
    // The two longest reasons.
    QTest::newRow("write failed, the tool's error") << "status_writeFailed"
                                                    << "reason_toolError";
    QTest::newRow("write failed, unit busy") << "status_writeFailed"
                                             << "reason_unitBusy";
}

// The status texts that replace the cable hint stay inside the scaled window, each
// line with room, clear of the install button.
void TestMainWindowScaled::statusTextsFitTheWindow()
{
    QFETCH(QString, id);
    QFETCH(QString, reasonId);
    QLabel *label = m_window->statusLabel;
    QVERIFY(label);
    DeviceInfo unit;
    unit.valid = true;
    unit.otp_info.product.type = 3;
    unit.device_type = 3;
    unit.fw_revision = QStringLiteral("1.4.1");
    QString expected = labelText(m_config.settings, id);
    if (id == QLatin1String("status_multipleUnits")) {
        showMultipleUnits(m_window);
    } else if (id == QLatin1String("status_closeAfterWrite")) {
        showCloseAfterWrite(m_window);
    } else if (id == QLatin1String("status_stopAfterWrite")) {
        showStopAfterWrite(m_window);
    } else if (id == QLatin1String("status_devError")) {
        showDeviceError(m_window);
    } else if (id == QLatin1String("status_fwDiffers")) {
        showCheckDiffers(m_window, unit);
    } else {
        showWriteResult(m_window, false, reasonId, unit);
        expected = expected.arg(labelText(m_config.settings, reasonId));
    }
    QVERIFY(!expected.isEmpty());
    QCOMPARE(label->text(), expected);
    QVERIFY2(m_window->rect().contains(label->geometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(label->x())
                            .arg(label->y())
                            .arg(label->width())
                            .arg(label->height())));
    QVERIFY(!label->geometry().intersects(m_window->installButton->geometry()));
    QVERIFY(label->heightForWidth(label->width()) <= label->height() || !label->wordWrap());
    // Another unit ends a failed write's text; then the cable hint in its place.
    DeviceInfo other = unit;
    other.otp_info.product.variant[0] = 1;
    showDeviceConnected(m_window, other);
    m_window->setStatusHeld(false);
    showUpgradeImpossible(m_window);
    QCOMPARE(label->text(), labelText(m_config.settings, QStringLiteral("status_noDev")));
    QCOMPARE(label->pos(), QPoint(56, 725));
}

QTEST_MAIN(TestMainWindowScaled)
#include "test_mainwindow_scaled.moc"
