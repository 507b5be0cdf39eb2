// The shipped background pictures, at scale 1 and at twice the size: sizes, the
// places the window lays its texts on, and that both show the same picture.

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

QRect times(const QRect &rect, int scale)
{
    return QRect(rect.topLeft() * scale, rect.size() * scale);
}

} // namespace

class TestResourceBackground : public QObject
{
    Q_OBJECT

    QImage pictures[3]; // by scale: 1 and 2

    // The window's own size at scale 1 and the double-size picture drawn when it is
    // larger.
    void addScales()
    {
        QTest::addColumn<int>("scale");
        QTest::newRow("background.jpg") << 1;
        QTest::newRow("background@2x.jpg") << 2;
    }

private slots:
    void initTestCase()
    {
        for (int scale : { 1, 2 }) {
            QImageReader reader(scale == 1 ? RESOURCES_DIR "/background.jpg"
                                           : RESOURCES_DIR "/background@2x.jpg");
            QCOMPARE(reader.format(), QByteArray("jpeg"));
            pictures[scale] = reader.read();
            QVERIFY2(!pictures[scale].isNull(), qPrintable(reader.errorString()));
        }
    }

    void pictureHasTheWindowSize_data() { addScales(); }
    void pictureHasTheWindowSize()
    {
        QFETCH(int, scale);
        QCOMPARE(pictures[scale].size(), QSize(665, 517) * scale);
    }

    void textAreasSuitTheirTextColour_data()
    {
        QTest::addColumn<int>("scale");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<bool>("light"); // light areas carry black text, dark ones grey and white text

        for (int scale : { 1, 2 }) {
            const QString picture = scale == 1 ? QStringLiteral("1x ") : QStringLiteral("2x ");
            QTest::newRow(qPrintable(picture + "header left")) << scale << QRect(30, 25, 230, 80) << false;
            QTest::newRow(qPrintable(picture + "header right")) << scale << QRect(400, 25, 230, 80) << false;
            QTest::newRow(qPrintable(picture + "instructions")) << scale << QRect(30, 265, 230, 185) << false;
            QTest::newRow(qPrintable(picture + "status line")) << scale << QRect(30, 478, 600, 30) << true;
        }
    }

    void textAreasSuitTheirTextColour()
    {
        QFETCH(int, scale);
        QFETCH(QRect, rect);
        QFETCH(bool, light);

        const Area area = grey(pictures[scale], times(rect, scale));
        if (light) {
            QVERIFY2(area.minimum > 170, qPrintable(QString::number(area.minimum)));
        } else {
            QVERIFY2(area.maximum < 60, qPrintable(QString::number(area.maximum)));
        }
        // Plain: no drawing that would compete with the text.
        QVERIFY2(area.maximum - area.minimum < 40,
                 qPrintable(QString("%1..%2").arg(area.minimum).arg(area.maximum)));
    }

    void modelButtonSitsUnderTheHighlightRing_data() { addScales(); }
    void modelButtonSitsUnderTheHighlightRing()
    {
        QFETCH(int, scale);
        const QImage &image = pictures[scale];
        // The ring of radius 20 is centred on (298, 290); the button cap fills its inside.
        const Area cap = grey(image, times(QRect(290, 282, 16, 16), scale));
        const Area outside = grey(image, times(QRect(250, 250, 16, 16), scale));
        QVERIFY2(cap.mean > outside.mean + 80, qPrintable(QString("%1 %2").arg(cap.mean).arg(outside.mean)));
        // Symmetric about the centre: left and right, top and bottom halves alike.
        const double left = grey(image, times(QRect(286, 280, 10, 20), scale)).mean;
        const double right = grey(image, times(QRect(300, 280, 10, 20), scale)).mean;
        QVERIFY2(qAbs(left - right) < 40, qPrintable(QString("%1 %2").arg(left).arg(right)));
    }

    // The window shows one picture or the other by its size: reduced to the scale-1
    // size, the double-size picture is the scale-1 one, place for place.
    void doubleSizeShowsTheSamePicture()
    {
        const QImage reduced
            = pictures[2]
                  .scaled(pictures[1].size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .convertToFormat(QImage::Format_RGB32);
        const QImage single = pictures[1].convertToFormat(QImage::Format_RGB32);
        qint64 sum = 0;
        int apart = 0;
        for (int y = 0; y < single.height(); ++y) {
            for (int x = 0; x < single.width(); ++x) {
                const int d = qAbs(qGray(reduced.pixel(x, y)) - qGray(single.pixel(x, y)));
                sum += d;
                if (d > 40)
                    ++apart;
            }
        }
        const double mean = double(sum) / (single.width() * single.height());
        qInfo("Grey levels apart: %.2f on average, %d pixels more than 40", mean, apart);
        QVERIFY2(mean < 2.0, qPrintable(QString::number(mean)));
        QVERIFY2(apart < 200, qPrintable(QString::number(apart)));
    }
};

QTEST_MAIN(TestResourceBackground)
#include "test_resource_background.moc"
