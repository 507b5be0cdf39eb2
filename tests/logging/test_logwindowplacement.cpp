// Where the log window goes beside the main window, and how large it is at first,
// for the screens and scale factors the program meets.

#include "logwindowplacement.h"

#include <QtTest>

#include <cmath>

Q_DECLARE_METATYPE(QMargins)

class TestLogWindowPlacement : public QObject
{
    Q_OBJECT

private slots:
    void place_data();
    void place();
    void frameInsideTheArea_data() { place_data(); }
    void frameInsideTheArea();
    void size_data();
    void size();
};

void TestLogWindowPlacement::place_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("main");
    QTest::addColumn<QMargins>("frame"); // the dialog's; the main window's is the same
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("expected");

    const QMargins none;
    const QMargins decorated(4, 30, 4, 4);

    // Main windows centred 50 scaled pixels below the middle, as the program puts them.
    QTest::newRow("1920x1080 at 1.0: right of it") << QRect(0, 0, 1920, 1040) << QRect(627, 282, 665, 517)
                                                   << none << QSize(600, 400) << QRect(1291, 282, 600, 400);
    // No room on either side; above it at the area's right edge it covers least:
    // 438 x 373 pixels of the main window's top right, against 438 x 600 at its top.
    QTest::newRow("1920x1080 at 1.5: above, at the right edge")
        << QRect(0, 0, 1920, 1080) << QRect(461, 227, 997, 775) << none << QSize(900, 600)
        << QRect(1020, 0, 900, 600);
    // Left and right edge cover alike (905 columns); the right one comes first.
    QTest::newRow("1920x1080 at 2.0: above, at the right edge")
        << QRect(0, 0, 1920, 1080) << QRect(295, 123, 1330, 1034) << none << QSize(1200, 800)
        << QRect(720, 0, 1200, 800);
    // 249 x 225 pixels covered, against 250 x 225 at the left edge.
    QTest::newRow("1366x768 at 1.0: above, at the right edge")
        << QRect(0, 0, 1366, 728) << QRect(350, 175, 665, 517) << none << QSize(600, 400)
        << QRect(766, 0, 600, 400);
    QTest::newRow("1366x768 at 1.5: above, at the right edge")
        << QRect(0, 0, 1366, 728) << QRect(184, 71, 997, 775) << none << QSize(900, 600)
        << QRect(466, 0, 900, 600);
    // The right edge of the dialog on the main window's first column.
    QTest::newRow("main window near the right edge: left of it")
        << QRect(0, 0, 1920, 1080) << QRect(1200, 100, 665, 517) << none << QSize(600, 400)
        << QRect(601, 100, 600, 400);
    QTest::newRow("main window near the bottom: right of it, moved up")
        << QRect(0, 0, 1920, 1080) << QRect(100, 900, 665, 517) << none << QSize(600, 400)
        << QRect(764, 680, 600, 400);
    QTest::newRow("with frames: right of it") << QRect(0, 0, 1920, 1040) << QRect(10, 40, 665, 517)
                                              << decorated << QSize(600, 400) << QRect(674, 40, 600, 400);
    // Its title bar stays on the area.
    QTest::newRow("with frames, main window at the top: moved down")
        << QRect(0, 0, 1920, 1040) << QRect(10, 5, 665, 517) << decorated << QSize(600, 400)
        << QRect(674, 30, 600, 400);
    // Below the main window it covers 665 x 37 pixels, at its top 665 x 500.
    QTest::newRow("wider than the area: left edge on it, below")
        << QRect(0, 0, 1920, 1080) << QRect(100, 100, 665, 517) << none << QSize(2000, 500)
        << QRect(0, 580, 2000, 500);
    // A screen right of the primary one: its own area, not the primary's.
    QTest::newRow("second screen: bottom right corner")
        << QRect(1920, 0, 1280, 1024) << QRect(2100, 200, 665, 517) << none << QSize(600, 400)
        << QRect(2600, 624, 600, 400);
}

void TestLogWindowPlacement::place()
{
    QFETCH(QRect, available);
    QFETCH(QRect, main);
    QFETCH(QMargins, frame);
    QFETCH(QSize, size);
    QFETCH(QRect, expected);

    QCOMPARE(logWindowPlace(main, main.marginsAdded(frame), size, frame, available), expected);
}

void TestLogWindowPlacement::frameInsideTheArea()
{
    QFETCH(QRect, available);
    QFETCH(QRect, main);
    QFETCH(QMargins, frame);
    QFETCH(QSize, size);

    const QRect place = logWindowPlace(main, main.marginsAdded(frame), size, frame, available);
    QCOMPARE(place.size(), size);
    const QRect framed = place.marginsAdded(frame);
    if (framed.width() <= available.width() && framed.height() <= available.height()) {
        QVERIFY2(available.contains(framed),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(framed.x())
                                .arg(framed.y())
                                .arg(framed.width())
                                .arg(framed.height())));
    } else {
        QVERIFY(available.contains(framed.topLeft()));
    }
}

void TestLogWindowPlacement::size_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("expected");

    const QRect fullHd(0, 0, 1920, 1040);
    QTest::newRow("96 dpi") << 1.0 << QMargins() << fullHd << QSize(600, 400);
    QTest::newRow("120 dpi") << 1.25 << QMargins() << fullHd << QSize(750, 500);
    QTest::newRow("144 dpi") << 1.5 << QMargins() << fullHd << QSize(900, 600);
    QTest::newRow("192 dpi") << 2.0 << QMargins() << fullHd << QSize(1200, 800);
    // Truncated as the main window's size is: 600 * 1.33 = 798, 400 * 1.33 = 532.
    QTest::newRow("128 dpi, truncated") << 1.33 << QMargins() << fullHd << QSize(798, 532);
    // 800 high would not fit under a 30-pixel title bar on 728 available lines.
    QTest::newRow("1366x768 at 2.0: as high as fits")
        << 2.0 << QMargins(4, 30, 4, 4) << QRect(0, 0, 1366, 728) << QSize(1200, 694);
    QTest::newRow("no factor") << 0.0 << QMargins() << fullHd << QSize(600, 400);
    QTest::newRow("not a number") << double(NAN) << QMargins() << fullHd << QSize(600, 400);
}

void TestLogWindowPlacement::size()
{
    QFETCH(double, scale);
    QFETCH(QMargins, frame);
    QFETCH(QRect, available);
    QFETCH(QSize, expected);

    QCOMPARE(logWindowSize(QSize(600, 400), scale, frame, available), expected);
}

QTEST_GUILESS_MAIN(TestLogWindowPlacement)
#include "test_logwindowplacement.moc"
