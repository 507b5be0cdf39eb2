// The window at 192 dpi (QT_FONT_DPI) on the offscreen platform's 800 x 600 screen,
// which cannot hold it at scale 2: it takes the largest scale that fits, and every
// child, the texts given in points and the background picture follow that scale.
#include "circle.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "progressbar.h"
#include "windowfit.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QScreen>
#include <QtTest>

// One window, built in initTestCase, serves all the slots below, which Qt Test runs in the order
// of their declaration. They read its state and leave it unchanged, so none depends on an earlier
// one.
class TestMainWindowFitted : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void frameOnTheScreen();
    void childrenFollowTheScale();
    void fontsFollowTheScale();
    void textsInPointsFollowTheScale_data();
    void textsInPointsFollowTheScale();
    void backgroundFillsTheWindow();

private:
    // Gives null when no direct child has both the name and the type T; a deeper descendant of the
    // same name is not found.
    template<typename T = QWidget> T *child(const QString &name) const
    {
        return m_window->findChild<T *>(name, Qt::FindDirectChildrenOnly);
    }

    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
};

void TestMainWindowFitted::initTestCase()
{
    // The variable has to be set before the process starts. 192 dpi asks for scale 2, as 144 dpi
    // asks for 1.5; under another value the numbers below would test something else.
    QVERIFY2(QApplication::desktop()->logicalDpiX() == 192, "QT_FONT_DPI=192 is not in force");
    QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry(), QRect(0, 0, 800, 600));
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, false);
    // Frame and position are only meaningful once the window is shown, so the slots must not start
    // earlier.
    QVERIFY(QTest::qWaitForWindowExposed(m_window, 20000));
}

void TestMainWindowFitted::cleanupTestCase()
{
    delete m_window;
}

void TestMainWindowFitted::frameOnTheScreen()
{
    QCOMPARE(m_window->requestedScaleFactor(), 2.0);
    // The unscaled window is 665 x 517, so height is the tighter limit: 600 / 517 is about 1.16,
    // against 800 / 665, about 1.20. At 1.1 the window would be 568 high and leave 32 pixels for
    // the frame.
    const double s = m_window->scaleFactor();
    // 1330 x 1034 would not fit; the window is only as much smaller as needed: at
    // least as high as the screen less a title bar and borders of 200 %.
    QVERIFY2(s < 1.1 && s > 1.0, qPrintable(QString::number(s)));
    QCOMPARE(m_window->size(), mainWindowSize(s));
    QCOMPARE(m_window->minimumSize(), m_window->maximumSize());
    // Proves that the platform draws a frame here. Without one the next check would cover just the
    // client area and say nothing about the title bar.
    QVERIFY(m_window->frameGeometry() != m_window->geometry());
    // Retried, since the final position may arrive through the event loop after the window is
    // exposed.
    QTRY_VERIFY2(QRect(0, 0, 800, 600).contains(m_window->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(m_window->frameGeometry().x())
                                .arg(m_window->frameGeometry().y())
                                .arg(m_window->frameGeometry().width())
                                .arg(m_window->frameGeometry().height())));
    // The status line, where every instruction appears, on the screen. Its label is
    // sized by its markup, wider and higher than the line of text it shows.
    QLabel *status = m_window->statusLabel;
    QVERIFY(status);
    // One pixel wide and one text line high, in screen coordinates: it tests where the line starts
    // and its full height, not how far it runs to the right.
    const QRect line(status->mapToGlobal(QPoint(0, 0)), QSize(1, status->fontMetrics().height()));
    QVERIFY2(QRect(0, 0, 800, 600).contains(line),
             qPrintable(QStringLiteral("%1,%2").arg(line.left()).arg(line.bottom())));
}

void TestMainWindowFitted::childrenFollowTheScale()
{
    const double s = m_window->scaleFactor();
    // The button's numbers are truncated, while label positions are rounded. At 1.5 the difference
    // shows: 207 gives 310.5 and becomes 310, but 37 gives 55.5 and becomes 56.
    const QRect button(int(207 * s), int(417 * s), int(250 * s), int(40 * s));
    QCOMPARE(m_window->installButton->geometry(), button);
    QCOMPARE(m_window->progressBar->geometry(), button);
    QCOMPARE(child("label_5")->pos(), QPoint(qRound(37 * s), qRound(270 * s)));
    QCOMPARE(child("label_status_noDev")->pos(), QPoint(qRound(37 * s), qRound(483 * s)));
    QCOMPARE(child("label_4")->width(), int(228 * s));
    auto *ring = child<Circle>("circle_Head-button");
    QVERIFY(ring);
    QCOMPARE(ring->penWidth(), int(5 * s));
    // The radius is truncated before it is used, and the box is built around the rounded centre.
    // At 1.5 that is centre (447, 435), radius 30 and the box 417,405 60x60.
    const int radius = int(20 * s);
    QCOMPARE(ring->geometry(),
             QRect(qRound(298 * s) - radius, qRound(290 * s) - radius, 2 * radius, 2 * radius));
    // Every child starts inside the window.
    for (QWidget *widget : m_window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (widget->isVisible())
            QVERIFY2(m_window->rect().contains(widget->geometry().topLeft()),
                     qPrintable(widget->objectName()));
    }
}

// Fonts in points would keep their size at 192 dpi and outgrow the smaller window.
void TestMainWindowFitted::fontsFollowTheScale()
{
    // Point sizes already grow with the dpi, here by 2, so they need only the remaining factor: at
    // a fitted scale of 1.05 the ratio is 0.525.
    const double ratio = m_window->scaleFactor() / m_window->requestedScaleFactor();
    const QFont unfitted = QApplication::font();
    // A font set in pixels reports -1 here, and the comparison below would mean nothing.
    QVERIFY(unfitted.pointSizeF() > 0);
    for (QWidget *widget : { child("label_5"), static_cast<QWidget *>(m_window->installButton),
                             static_cast<QWidget *>(m_window->progressBar) }) {
        QVERIFY(widget);
        QVERIFY2(qAbs(widget->font().pointSizeF() - unfitted.pointSizeF() * ratio) < 0.01,
                 qPrintable(
                     QStringLiteral("%1: %2 pt").arg(widget->objectName()).arg(widget->font().pointSizeF())));
    }
    // What is drawn: about half the pixels of a label of the requested scale.
    QLabel plain(QStringLiteral("Follow the steps below"));
    // Both values are line heights in whole pixels, hence the slack of 0.1 on the ratio.
    const int fittedWidth = child<QLabel>("label_5")->fontMetrics().height();
    const int unfittedWidth = plain.fontMetrics().height();
    QVERIFY2(fittedWidth < unfittedWidth * (ratio + 0.1),
             qPrintable(QStringLiteral("%1 against %2").arg(fittedWidth).arg(unfittedWidth)));
}

void TestMainWindowFitted::textsInPointsFollowTheScale_data()
{
    // The points column lists the sizes before scaling, in the order of the text; an empty list
    // means the text must come back unchanged.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVector<double>>("points");
    QTest::newRow("one size") << QStringLiteral("<span style=\"font-size:20pt\">Firmware</span>")
                              << QVector<double> { 20 };
    QTest::newRow("two sizes, spaces, a fraction")
        << QStringLiteral("<span style=\"color:#000000; font-size : 9pt\">a</span><span "
                          "style=\"font-size:10.5pt\">b</span>")
        << QVector<double> { 9, 10.5 };
    QTest::newRow("pixels stay") << QStringLiteral("<span style=\"font-size:12px\">a</span>")
                                 << QVector<double>();
    QTest::newRow("plain text") << QStringLiteral("1. Disconnect power cable") << QVector<double>();
}

void TestMainWindowFitted::textsInPointsFollowTheScale()
{
    QFETCH(QString, text);
    QFETCH(QVector<double>, points);
    const double ratio = m_window->scaleFactor() / m_window->requestedScaleFactor();
    const QString fitted = m_window->fittedText(text);
    const QRegularExpression size(QStringLiteral("font-size\\s*:\\s*([0-9.]+)pt"));
    QRegularExpressionMatchIterator matches = size.globalMatch(fitted);
    QVector<double> found;
    while (matches.hasNext())
        found.append(matches.next().captured(1).toDouble());
    // Has to come before the loop, which indexes found by the length of points.
    QCOMPARE(found.size(), points.size());
    for (int i = 0; i < points.size(); ++i)
        QVERIFY2(qAbs(found.at(i) - points.at(i) * ratio) < 0.01, qPrintable(fitted));
    if (points.isEmpty())
        QCOMPARE(fitted, text);
    // Nothing but the numbers changes.
    QString withoutNumbers = fitted;
    // remove() edits the string in place, so copies are used. With sizes such as "10.5pt" cut from
    // both, the rest must match to the character, spaces around the colon included.
    QString originalWithoutNumbers = text;
    const QRegularExpression number(QStringLiteral("[0-9.]+pt"));
    QCOMPARE(withoutNumbers.remove(number), originalWithoutNumbers.remove(number));
}

void TestMainWindowFitted::backgroundFillsTheWindow()
{
    const QPixmap background = m_window->background();
    QVERIFY(!background.isNull());
    // A pixmap's size counts device pixels and the window's does not, so the window's size is
    // multiplied by the ratio.
    QCOMPARE(background.size(), m_window->size() * background.devicePixelRatio());
}

QTEST_MAIN(TestMainWindowFitted)
#include "test_mainwindow_fitted.moc"
