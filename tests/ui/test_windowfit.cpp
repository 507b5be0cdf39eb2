// The main window's scale and place on the screens and at the scales the program
// meets: the whole window, frame included, on the screen's available area.

#include "windowfit.h"

#include <QtTest>

Q_DECLARE_METATYPE(QMargins)

class TestWindowFit : public QObject
{
    Q_OBJECT

private slots:
    void fit_data();
    void fit();
    void frameInsideTheArea_data() { fit_data(); }
    void frameInsideTheArea();
    void noScreen();
    void backgroundPicture_data();
    void backgroundPicture();
};

void TestWindowFit::fit_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<double>("requested");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("expected");

    // A 40-pixel panel at the bottom and a window manager's title bar and borders.
    const QRect fullHd(0, 0, 1920, 1040);
    const QMargins decorated(4, 30, 4, 4);

    QTest::newRow("1920x1080 at 100%: 50 pixels below the middle")
        << fullHd << decorated << 1.0 << 1.0 << QRect(627, 324, 665, 517);
    QTest::newRow("1920x1080 at 150%: 75 pixels below the middle")
        << fullHd << decorated << 1.5 << 1.5 << QRect(461, 220, 997, 775);
    // Centred at 81, the frame's bottom on the panel's edge: 51 of the 88 pixels.
    QTest::newRow("1920x1080 at 175%: part of the offset")
        << fullHd << decorated << 1.75 << 1.75 << QRect(378, 132, 1163, 904);
    // 1034 lines do not fit under the title bar: 1006 do, at 1006 / 517.
    QTest::newRow("1920x1080 at 200%: as high as the area")
        << fullHd << decorated << 2.0 << 1006 / 517.0 << QRect(313, 30, 1293, 1006);
    QTest::newRow("1920x1080 at 250%: as high as the area")
        << fullHd << decorated << 2.5 << 1006 / 517.0 << QRect(313, 30, 1293, 1006);
    QTest::newRow("1366x768 at 100%")
        << QRect(0, 0, 1366, 728) << decorated << 1.0 << 1.0 << QRect(350, 168, 665, 517);
    // Centred at 54: 24 of the 63 pixels keep the frame on the area.
    QTest::newRow("1366x768 at 125%: part of the offset")
        << QRect(0, 0, 1366, 728) << decorated << 1.25 << 1.25 << QRect(267, 78, 831, 646);
    QTest::newRow("1366x768 at 150%: as high as the area")
        << QRect(0, 0, 1366, 728) << decorated << 1.5 << 694 / 517.0 << QRect(237, 30, 892, 694);
    QTest::newRow("3840x2160 at 200%, frame at 200%")
        << QRect(0, 0, 3840, 2120) << QMargins(8, 60, 8, 8) << 2.0 << 2.0 << QRect(1255, 669, 1330, 1034);
    // What a bare X server (no window manager, no panel) shows.
    QTest::newRow("1920x1080 at 150%, no frame")
        << QRect(0, 0, 1920, 1080) << QMargins() << 1.5 << 1.5 << QRect(461, 227, 997, 775);
    // 800 / 665 exactly: not a pixel less for the rounding of the division.
    QTest::newRow("portrait 800x1200 at 150%: as wide as the area")
        << QRect(0, 0, 800, 1200) << QMargins() << 1.5 << 800 / 665.0 << QRect(0, 349, 800, 621);
    QTest::newRow("second screen: its own area")
        << QRect(1920, 0, 1280, 1024) << QMargins() << 1.0 << 1.0 << QRect(2227, 303, 665, 517);
    // A panel at the top: the title bar below it.
    QTest::newRow("panel at the top, 1366x768 at 150%")
        << QRect(0, 32, 1366, 736) << decorated << 1.5 << 702 / 517.0 << QRect(232, 62, 902, 702);
}

void TestWindowFit::fit()
{
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(double, requested);
    QFETCH(double, scale);
    QFETCH(QRect, expected);

    const MainWindowFit fit = fitMainWindow(available, frame, requested);
    QVERIFY2(qAbs(fit.scale - scale) < 1e-9, qPrintable(QString::number(fit.scale, 'g', 12)));
    QCOMPARE(fit.geometry, expected);
    QCOMPARE(mainWindowPlace(available, frame, fit.scale), expected);
}

void TestWindowFit::frameInsideTheArea()
{
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(double, requested);

    const MainWindowFit fit = fitMainWindow(available, frame, requested);
    QVERIFY(fit.scale <= requested);
    QCOMPARE(fit.geometry.size(), mainWindowSize(fit.scale));
    const QRect framed = fit.geometry.marginsAdded(frame);
    QVERIFY2(available.contains(framed),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(framed.x())
                            .arg(framed.y())
                            .arg(framed.width())
                            .arg(framed.height())));
    // Made smaller only as far as needed: one of its sides fills the area.
    if (fit.scale < requested)
        QVERIFY(framed.width() == available.width() || framed.height() == available.height());
    // Never above the middle of the area, wherever the offset is cut short.
    QVERIFY(framed.top() - available.top() >= available.bottom() - framed.bottom());
}

void TestWindowFit::noScreen()
{
    const MainWindowFit fit = fitMainWindow(QRect(), QMargins(4, 30, 4, 4), 1.5);
    QCOMPARE(fit.scale, 1.5);
    QCOMPARE(fit.geometry, QRect(0, 0, 997, 775));
    // A factor that is no factor is taken as 1.
    QCOMPARE(fitMainWindow(QRect(0, 0, 1920, 1080), QMargins(), 0.0).scale, 1.0);
}

void TestWindowFit::backgroundPicture_data()
{
    QTest::addColumn<QSize>("deviceSize");
    QTest::addColumn<bool>("doubleSize");

    QTest::newRow("96 dpi, the picture's own size") << QSize(665, 517) << false;
    QTest::newRow("made smaller to fit a small screen") << QSize(532, 413) << false;
    QTest::newRow("100 dpi: 4 % larger") << QSize(692, 538) << false;
    QTest::newRow("110 dpi") << QSize(762, 592) << false;
    QTest::newRow("just below 1.2") << QSize(797, 620) << false;
    QTest::newRow("1.2") << QSize(798, 620) << true;
    QTest::newRow("120 dpi (125 %)") << QSize(831, 646) << true;
    QTest::newRow("144 dpi (150 %)") << QSize(997, 775) << true;
    QTest::newRow("192 dpi, the double-size picture's own size") << QSize(1330, 1034) << true;
    QTest::newRow("288 dpi, larger than both") << QSize(1995, 1551) << true;
    QTest::newRow("wider than 1.2, not taller") << QSize(798, 600) << true;
}

void TestWindowFit::backgroundPicture()
{
    QFETCH(QSize, deviceSize);
    QFETCH(bool, doubleSize);
    QCOMPARE(backgroundPictureFor(deviceSize) == BackgroundPicture::DoubleSize, doubleSize);
}

QTEST_GUILESS_MAIN(TestWindowFit)
#include "test_windowfit.moc"
