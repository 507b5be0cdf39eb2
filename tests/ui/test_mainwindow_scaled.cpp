#include "circle.h"
#include "deviceinfo.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "progressbar.h"
#include "statusevents.h"
#include "statuslineview.h"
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
    // Gives nullptr unless a direct child has both this name and the type T. The default QWidget
    // is enough for geometry; Circle is named where its own getters are needed.
    template<typename T = QWidget> T *child(const QString &name) const
    {
        return m_window->findChild<T *>(name, Qt::FindDirectChildrenOnly);
    }

    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
    // One view for the window, as the program has.
    StatusLineView *m_view = nullptr;
};

void TestMainWindowScaled::initTestCase()
{
    QVERIFY2(QApplication::desktop()->logicalDpiX() == 144, "QT_FONT_DPI=144 is not in force");
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, true);
    m_view = new StatusLineView(m_window);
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
    // Truncated, unlike the label positions: 207 * 1.5 = 310.5 gives 310 and 417 * 1.5 = 625.5
    // gives 625, while 250 x 40 becomes exactly 375 x 60.
    QCOMPARE(m_window->installButton->geometry(), QRect(310, 625, 375, 60));
    // The bar takes the very rectangle of the button, so it has to start hidden or it would cover
    // it.
    QCOMPARE(m_window->progressBar->geometry(), QRect(310, 625, 375, 60));
    QVERIFY(m_window->progressBar->isHidden());
}

void TestMainWindowScaled::labels()
{
    // Positions are rounded: 37 * 1.5 = 55.5 -> 56, 483 * 1.5 = 724.5 -> 725.
    QCOMPARE(child("label_5")->pos(), QPoint(56, 405));
    QCOMPARE(child("label_status_noDev")->pos(), QPoint(56, 725));
    // From (480, 407) at scale 1: 407 * 1.5 = 610.5 is rounded up to 611.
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
    // The square around the centre: 447 - 30 = 417, 435 - 30 = 405, with sides of 2 * 30.
    QCOMPARE(ring->geometry(), QRect(417, 405, 60, 60));
    QCOMPARE(ring->penWidth(), 7);
    QCOMPARE(ring->outlineRadius(), 27);
}

void TestMainWindowScaled::statusTextsFitTheWindow_data()
{
    QTest::addColumn<QStringList>("events");
    for (const StatusExample &example : statusExamples())
        QTest::newRow(example.name) << example.events;
}

// Every status line stays inside the scaled window, each line with room, clear of
// the install button; a short line after it is back in the label's own place.
void TestMainWindowScaled::statusTextsFitTheWindow()
{
    QFETCH(QStringList, events);
    QLabel *label = m_window->statusLabel;
    QVERIFY(label);
    StatusModel model(m_config.desiredDeviceType);
    connect(&model, &StatusModel::changed, m_view, &StatusLineView::show);
    for (const QString &event : events)
        feedStatus(model, event);
    const QString expected = statusLineText(m_config.settings, model.line());
    QVERIFY(!expected.isEmpty());
    QCOMPARE(label->text(), expected);
    // A one-line text keeps the label's place as the window made it (the cable
    // hint's), whose box is as high as its markup; the text has to end inside the window.
    if (!label->wordWrap()) {
        QVERIFY2(label->x() + label->sizeHint().width() <= m_window->width(),
                 qPrintable(QString::number(label->sizeHint().width())));
    } else {
        QVERIFY2(m_window->rect().contains(label->geometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(label->x())
                                .arg(label->y())
                                .arg(label->width())
                                .arg(label->height())));
        QVERIFY(!label->geometry().intersects(m_window->installButton->geometry()));
        QVERIFY(label->heightForWidth(label->width()) <= label->height());
    }
    // Another unit ends a failed write's text; then the flow's "no unit".
    feedStatus(model, "identify 99AA 3 C1");
    feedStatus(model, "offered");
    feedStatus(model, "gone");
    if (model.facts().stopped || model.facts().closePending || model.facts().closeHeld
        || model.facts().simulatorNotInstalled || model.facts().earlierToolRunning)
        return;
    QCOMPARE(label->text(), statusLineText(m_config.settings, model.line()));
    QVERIFY(label->pos() == QPoint(56, 725) || label->wordWrap());
}

// The .moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestMainWindowScaled)
#include "test_mainwindow_scaled.moc"
