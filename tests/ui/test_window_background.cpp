// The window's background picture as drawn, at the logical DPI the test runs with
// (QT_FONT_DPI: 96, 100, 144 or 192, so scale 1, 1.04, 1.5 or 2). At scale 1 the
// window shows the picture pixel for pixel; just above it, the picture of its own
// size smoothly enlarged; well above it the window draws from the double-size
// picture, so that it is as sharp as its size allows instead of an enlarged
// scale-1 picture.
#include "guisettings.h"
#include "mainwindow.h"
#include "windowfit.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QThreadPool>
#include <QtTest>

#include <memory>

namespace {

QImage picture(const QString &name)
{
    return QImage(QStringLiteral(":/resources/") + name).convertToFormat(QImage::Format_RGB32);
}

QImage smoothlyScaled(const QImage &image, const QSize &size)
{
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Pixels of the window that no child covers (the central widget draws nothing).
QVector<QPoint> bare(MainWindow *window)
{
    QRegion covered;
    for (QWidget *child : window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible() && child->objectName() != QLatin1String("centralWidget"))
            covered += child->geometry();
    }
    const QRegion free = QRegion(window->rect()) - covered;
    QVector<QPoint> points;
#if QT_VERSION >= QT_VERSION_CHECK(5, 8, 0)
    for (const QRect &rect : free) {
#else
    for (const QRect &rect : free.rects()) {
#endif
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                points.append(QPoint(x, y));
    }
    return points;
}

int difference(QRgb a, QRgb b)
{
    return qMax(qAbs(qRed(a) - qRed(b)), qMax(qAbs(qGreen(a) - qGreen(b)), qAbs(qBlue(a) - qBlue(b))));
}

struct Comparison
{
    int differing = 0; // pixels more than 24 levels apart in a channel
    int maximum = 0;
};

Comparison compare(const QImage &drawn, const QImage &reference, const QVector<QPoint> &points)
{
    Comparison result;
    for (const QPoint &point : points) {
        const int d = difference(drawn.pixel(point), reference.pixel(point));
        result.maximum = qMax(result.maximum, d);
        if (d > 24)
            ++result.differing;
    }
    return result;
}

// Detail of a picture: the summed squared grey-level steps between neighbours
// along both axes, over the given pixels. Edges drawn from more pixels are steeper.
double detail(const QImage &image, const QVector<QPoint> &points)
{
    double sum = 0;
    for (const QPoint &point : points) {
        if (point.x() + 1 >= image.width() || point.y() + 1 >= image.height())
            continue;
        const int here = qGray(image.pixel(point));
        const int right = qGray(image.pixel(point.x() + 1, point.y()));
        const int below = qGray(image.pixel(point.x(), point.y() + 1));
        sum += double(right - here) * (right - here) + double(below - here) * (below - here);
    }
    return sum;
}

// Threads of Qt's global thread pool in this process (Qt names them so); -1 where
// the process's threads cannot be listed.
int pooledThreads()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    if (!tasks.exists())
        return -1;
    int pooled = 0;
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name(tasks.filePath(task + QStringLiteral("/comm")));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "Thread (pooled)")
            ++pooled;
    }
    return pooled;
}

} // namespace

class TestWindowBackground : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void pictureFillsTheWindow();
    void drawnFromThePictureOfItsSize();
    void decodedOnce();
    void noPoolThreadsLeft();

private:
    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
};

void TestWindowBackground::initTestCase()
{
    QVERIFY2(QApplication::desktop()->logicalDpiX() == EXPECTED_DPI, "QT_FONT_DPI is not in force");
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, false);
    QCOMPARE(m_window->scaleFactor(), EXPECTED_DPI / 96.0);
}

void TestWindowBackground::cleanupTestCase()
{
    delete m_window;
}

void TestWindowBackground::pictureFillsTheWindow()
{
    const QPixmap background = m_window->background();
    QVERIFY(!background.isNull());
    QCOMPARE(background.size(), m_window->size() * background.devicePixelRatio());
    QCOMPARE(picture(QStringLiteral("background.jpg")).size(), QSize(665, 517));
    QCOMPARE(picture(QStringLiteral("background@2x.jpg")).size(), QSize(1330, 1034));
}

void TestWindowBackground::drawnFromThePictureOfItsSize()
{
    const QImage drawn = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(drawn.size(), m_window->size());
    const QVector<QPoint> points = bare(m_window);
    // Most of the window shows the picture: enough to judge it by.
    QVERIFY2(points.size() > drawn.width() * drawn.height() / 2, qPrintable(QString::number(points.size())));

    const QImage single = picture(QStringLiteral("background.jpg"));
    const QImage twice = picture(QStringLiteral("background@2x.jpg"));
    if (drawn.size() == single.size()) {
        const Comparison same = compare(drawn, single, points);
        QVERIFY2(same.maximum == 0,
                 qPrintable(QStringLiteral("up to %1 levels off the picture").arg(same.maximum)));
    } else if (drawn.size() == twice.size()) {
        const Comparison same = compare(drawn, twice, points);
        QVERIFY2(same.maximum == 0,
                 qPrintable(QStringLiteral("up to %1 levels off the double-size picture").arg(same.maximum)));
    } else if (backgroundPictureFor(drawn.size()) == BackgroundPicture::OwnSize) {
        // Just above scale 1: the picture of the window's own size, smoothly
        // enlarged; the double-size one is not decoded for a few per cent.
        const Comparison fromSingle = compare(drawn, smoothlyScaled(single, drawn.size()), points);
        QVERIFY2(fromSingle.differing == 0,
                 qPrintable(QStringLiteral("%1 pixels unlike the enlarged picture, up to %2 levels")
                                .arg(fromSingle.differing)
                                .arg(fromSingle.maximum)));
        const Comparison fromTwice = compare(drawn, smoothlyScaled(twice, drawn.size()), points);
        QVERIFY2(
            fromTwice.maximum > fromSingle.maximum,
            qPrintable(QStringLiteral("as close to the reduced double-size picture (%1 levels) as to the "
                                      "enlarged one (%2)")
                           .arg(fromTwice.maximum)
                           .arg(fromSingle.maximum)));
    } else {
        // Between the two sizes: the double-size picture reduced, not the scale-1
        // one enlarged, which has softer edges and so less detail.
        const QImage reduced = smoothlyScaled(twice, drawn.size());
        const QImage enlarged = smoothlyScaled(single, drawn.size());
        const Comparison fromTwice = compare(drawn, reduced, points);
        QVERIFY2(
            fromTwice.differing == 0,
            qPrintable(QStringLiteral("%1 pixels unlike the reduced double-size picture, up to %2 levels")
                           .arg(fromTwice.differing)
                           .arg(fromTwice.maximum)));
        const double drawnDetail = detail(drawn, points);
        const double enlargedDetail = detail(enlarged, points);
        qInfo("Detail: %.0f drawn, %.0f in the enlarged scale-1 picture (%.2f times)", drawnDetail,
              enlargedDetail, drawnDetail / enlargedDetail);
        QVERIFY2(drawnDetail > 1.2 * enlargedDetail,
                 qPrintable(QStringLiteral("detail %1 against %2 of the enlarged picture")
                                .arg(drawnDetail)
                                .arg(enlargedDetail)));
    }
}

void TestWindowBackground::decodedOnce()
{
    // Drawn (and grabbed) by the tests before: the picture made in the
    // constructor is the one every paint uses.
    m_window->grab();
    m_window->repaint();
    QCOMPARE(m_window->backgroundDecodes(), 1);
}

void TestWindowBackground::noPoolThreadsLeft()
{
    if (pooledThreads() < 0)
        QSKIP("this system does not list a process's threads");
    // The comparisons above scaled pictures on the pool too.
    QThreadPool::globalInstance()->waitForDone();
    QTRY_COMPARE_WITH_TIMEOUT(pooledThreads(), 0, 10000);
    // A window of its own: the pool's idle threads would otherwise stay for 30 s
    // after its picture was scaled.
    std::unique_ptr<MainWindow> window(createMainWindow(m_config, nullptr, false));
    window->grab();
    QTRY_COMPARE_WITH_TIMEOUT(pooledThreads(), 0, 10000);
}

QTEST_MAIN(TestWindowBackground)
#include "test_window_background.moc"
