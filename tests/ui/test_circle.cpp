/*
 * Checks a ring-shaped widget from three sides: where it sits and how big it is, how it is set up
 * for layouts and background, and which pixels it paints. Each test turns plain numbers into a
 * CircleInfo through makeCircle() and builds a Circle from it under an ordinary parent widget. The
 * pixel test samples points on and off the ring, first on a transparent image and then over a
 * black parent.
 */
#include "circle.h"
#include "guisettings.h"

#include <QImage>
#include <QtTest>

// Lets a CircleInfo travel through the QVariant-based test table; the macro has to stand outside
// the anonymous namespace.
Q_DECLARE_METATYPE(CircleInfo)

namespace {

CircleInfo makeCircle(qint32 x, qint32 y, qint32 radius, qint32 penWidth, const QColor &color)
{
    CircleInfo circle;
    circle.name = QStringLiteral("ring");
    circle.x = x;
    circle.y = y;
    circle.radius = radius;
    circle.penWidth = penWidth;
    circle.color = color;
    return circle;
}

} // namespace

// Qt Test runs the private slots as tests, with geometry_data() feeding geometry(). setUp() is a
// plain test too, not a hook that runs before the others: Qt's name for that is init().
class TestCircle : public QObject
{
    Q_OBJECT

private slots:
    void geometry_data();
    void geometry();
    void setUp();
    void paintedRing();
};

// The widget is a square of side 2 * radius around the centre: 298 - 20 = 278, 290 - 20 = 270, 40
// wide. The outline radius is radius - penWidth / 2 in whole numbers, so pens 4 and 5 both give 20
// - 2 = 18.
void TestCircle::geometry_data()
{
    QTest::addColumn<CircleInfo>("info");
    QTest::addColumn<QRect>("widgetRect");
    QTest::addColumn<int>("outlineRadius");

    QTest::newRow("shipped circle") << makeCircle(298, 290, 20, 5, QColor(255, 64, 64, 96))
                                    << QRect(278, 270, 40, 40) << 18;
    QTest::newRow("pen 1 keeps the radius")
        << makeCircle(50, 60, 20, 1, Qt::red) << QRect(30, 40, 40, 40) << 20;
    QTest::newRow("even pen") << makeCircle(50, 60, 20, 4, Qt::red) << QRect(30, 40, 40, 40) << 18;
    QTest::newRow("scaled shipped circle")
        << makeCircle(447, 435, 30, 7, Qt::red) << QRect(417, 405, 60, 60) << 27;
    QTest::newRow("radius 0: empty widget") << makeCircle(10, 10, 0, 0, Qt::red) << QRect(10, 10, 0, 0) << 0;
}

void TestCircle::geometry()
{
    QFETCH(CircleInfo, info);
    QFETCH(QRect, widgetRect);
    QFETCH(int, outlineRadius);

    // The parent is declared first so that the circle is destroyed first and detaches itself; the
    // other way round the parent would delete a stack object.
    QWidget parent;
    Circle circle(info, &parent);
    QCOMPARE(circle.geometry(), widgetRect);
    QCOMPARE(circle.minimumSize(), widgetRect.size());
    QCOMPARE(circle.maximumSize(), widgetRect.size());
    QCOMPARE(circle.outlineRadius(), outlineRadius);
    QCOMPARE(circle.centerX(), info.x);
    QCOMPARE(circle.centerY(), info.y);
    QCOMPARE(circle.color(), info.color);
}

void TestCircle::setUp()
{
    QWidget parent;
    Circle circle(makeCircle(298, 290, 20, 5, QColor(255, 64, 64, 96)), &parent);
    QCOMPARE(circle.backgroundRole(), QPalette::Base);
    QVERIFY(!circle.autoFillBackground());
    QCOMPARE(circle.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(circle.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(circle.sizePolicy().controlType(), QSizePolicy::DefaultType);
}

void TestCircle::paintedRing()
{
    const QColor color(255, 64, 64, 96);
    const auto close = [](const QColor &actual, const QColor &expected) {
        return qAbs(actual.alpha() - expected.alpha()) <= 3 && qAbs(actual.red() - expected.red()) <= 3
            && qAbs(actual.green() - expected.green()) <= 3 && qAbs(actual.blue() - expected.blue()) <= 3;
    };
    const auto describe = [](const QPoint &point, const QColor &pixel) {
        return QStringLiteral("pixel at (%1,%2) is %3")
            .arg(point.x())
            .arg(point.y())
            .arg(pixel.name(QColor::HexArgb));
    };
    // The ring is centred on radius 18 and 5 pixels thick: points 18 pixels from the
    // centre (20, 20) in each direction lie in the middle of it.
    const QList<QPoint> onRing { QPoint(20, 2), QPoint(20, 37), QPoint(2, 20), QPoint(37, 20) };
    // The centre and a point 8 pixels from it lie in the hole; the two corners are some 27 pixels
    // out, beyond the outer edge at 20.5.
    const QList<QPoint> offRing { QPoint(20, 20), QPoint(12, 20), QPoint(0, 0), QPoint(39, 39) };

    // The widget's own painting, on a transparent image: only the ring is drawn.
    {
        QWidget parent;
        Circle circle(makeCircle(298, 290, 20, 5, color), &parent);
        QImage image(circle.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // Empty render flags leave out the window background, which the default flags would paint
        // over the transparent fill.
        circle.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        for (const QPoint &point : onRing)
            QVERIFY2(close(image.pixelColor(point), color),
                     qPrintable(describe(point, image.pixelColor(point))));
        for (const QPoint &point : offRing)
            QVERIFY2(image.pixelColor(point).alpha() == 0,
                     qPrintable(describe(point, image.pixelColor(point))));
    }

    // Grabbed over a black parent: the ring is the translucent red over black, and
    // the parent shows through everywhere else.
    {
        QWidget parent;
        parent.resize(400, 400);
        QPalette palette = parent.palette();
        palette.setColor(QPalette::Window, Qt::black);
        parent.setPalette(palette);
        parent.setAutoFillBackground(true);
        Circle circle(makeCircle(298, 290, 20, 5, color), &parent);
        const QImage image = circle.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(40, 40));
        // Alpha 96 over black scales the channels by 96 / 255: 255 becomes 96 and 64 becomes about
        // 24.
        const QColor blended(96, 24, 24);
        for (const QPoint &point : onRing)
            QVERIFY2(close(image.pixelColor(point), blended),
                     qPrintable(describe(point, image.pixelColor(point))));
        for (const QPoint &point : offRing)
            QVERIFY2(image.pixelColor(point) == QColor(Qt::black),
                     qPrintable(describe(point, image.pixelColor(point))));
    }
}

QTEST_MAIN(TestCircle)
#include "test_circle.moc"
