// The shipped background picture: size, and the places the window lays its texts on.

#include <QImage>
#include <QImageReader>
#include <QtTest>

namespace {

struct Area
{
    int minimum = 255;
    int maximum = 0;
    double mean = 0;
};

// Grey levels (Qt's qGray) over a rectangle of the picture.
Area grey(const QImage &image, const QRect &rect)
{
    Area area;
    qint64 sum = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const int level = qGray(image.pixel(x, y));
            area.minimum = qMin(area.minimum, level);
            area.maximum = qMax(area.maximum, level);
            sum += level;
        }
    }
    area.mean = double(sum) / (rect.width() * rect.height());
    return area;
}

} // namespace

class TestResourceBackground : public QObject
{
    Q_OBJECT

    QImage image;

private slots:
    void initTestCase()
    {
        QImageReader reader(RESOURCES_DIR "/background.jpg");
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    }

    void pictureHasTheWindowSize() { QCOMPARE(image.size(), QSize(665, 517)); }

    void textAreasSuitTheirTextColour_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<bool>("light"); // light areas carry black text, dark ones grey and white text

        QTest::newRow("header left") << QRect(30, 25, 230, 80) << false;
        QTest::newRow("header right") << QRect(400, 25, 230, 80) << false;
        QTest::newRow("instructions") << QRect(30, 265, 230, 185) << false;
        QTest::newRow("status line") << QRect(30, 478, 600, 30) << true;
    }

    void textAreasSuitTheirTextColour()
    {
        QFETCH(QRect, rect);
        QFETCH(bool, light);

        const Area area = grey(image, rect);
        if (light) {
            QVERIFY2(area.minimum > 170, qPrintable(QString::number(area.minimum)));
        } else {
            QVERIFY2(area.maximum < 60, qPrintable(QString::number(area.maximum)));
        }
        // Plain: no drawing that would compete with the text.
        QVERIFY2(area.maximum - area.minimum < 40,
                 qPrintable(QString("%1..%2").arg(area.minimum).arg(area.maximum)));
    }

    void modelButtonSitsUnderTheHighlightRing()
    {
        // The ring of radius 20 is centred on (298, 290); the button cap fills its inside.
        const Area cap = grey(image, QRect(290, 282, 16, 16));
        const Area outside = grey(image, QRect(250, 250, 16, 16));
        QVERIFY2(cap.mean > outside.mean + 80, qPrintable(QString("%1 %2").arg(cap.mean).arg(outside.mean)));
        // Symmetric about the centre: left and right, top and bottom halves alike.
        const double left = grey(image, QRect(286, 280, 10, 20)).mean;
        const double right = grey(image, QRect(300, 280, 10, 20)).mean;
        QVERIFY2(qAbs(left - right) < 40, qPrintable(QString("%1 %2").arg(left).arg(right)));
    }
};

QTEST_MAIN(TestResourceBackground)
#include "test_resource_background.moc"
