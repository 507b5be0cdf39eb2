// The driver message as a person sees it, on a real (virtual) X server: it comes up
// once beside the window when Windows lists the unit without a usable driver, and
// offers the install of the driver package only when one came with the program.
#include "drivernotice.h"
#include "messagecapture.h"
#include "testcompat.h"
#include "testcompat_gui.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class TestDriverNoticeDisplay : public QObject
{
    Q_OBJECT

private slots:
    void messageOnceWithTheOffer_data()
    {
        QTest::addColumn<bool>("package");
        QTest::newRow("driver package shipped") << true;
        QTest::newRow("no driver package") << false;
    }
    void messageOnceWithTheOffer()
    {
        QFETCH(bool, package);
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
                 "run under an X server (xvfb-run) with QT_QPA_PLATFORM=xcb");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        if (package) {
            QVERIFY(QDir(dir.path()).mkdir("driver"));
            QFile inf(pathIn(dir, "driver/vantora-dfu.inf"));
            QVERIFY(inf.open(QIODevice::WriteOnly));
        }

        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
        window.resize(665, 517);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        MessageCapture capture;
        DriverNotice notice(&window);
        notice.setDriverPackage(DriverNotice::shippedDriverPackage(dir.path()));
        QCOMPARE(notice.driverPackage().isEmpty(), !package);
        QSignalSpy install(&notice, &DriverNotice::driverInstallRequested);
        QVERIFY(install.isValid());
        notice.driverStateReported(decideDriverState(true, QString()));
        QTRY_VERIFY(notice.messageBox() && notice.messageBox()->isVisible());
        QMessageBox *box = notice.messageBox();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QCOMPARE(box->windowTitle(), QStringLiteral("Vantora Firmware Upgrade Tool"));
        QCOMPARE(box->text(), QStringLiteral("The unit is connected, but Windows has no USB driver for it."));
        QCOMPARE(box->informativeText(), notice.adviceHtml());
        QCOMPARE(box->windowModality(), Qt::NonModal);
        QCOMPARE(box->parentWidget(), &window);

        QTest::qWait(200); // let the window manager-less server paint the box fully
        const QImage shot = screenOf(box)->grabWindow(box->winId()).toImage();
        QVERIFY(shot.save(
            QStringLiteral(SCREENSHOT_DIR "/driver-message-%1.png").arg(package ? "package" : "steps")));

        auto *offer = box->findChild<QPushButton *>(QStringLiteral("installDriverButton"));
        if (package) {
            QVERIFY(offer);
            QCOMPARE(offer->text(), QStringLiteral("Install the driver"));
            QVERIFY(box->informativeText().contains("pnputil"));
            offer->click();
            QCOMPARE(install.count(), 1);
            QCOMPARE(install.at(0).at(0).toString(), notice.driverPackage());
        } else {
            QVERIFY(!offer);
            QVERIFY(box->informativeText().contains("Zadig"));
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            QVERIFY(ok);
            ok->click();
            QCOMPARE(install.count(), 0);
        }
        QTRY_VERIFY(!notice.messageBox());

        // Another driver later is logged, but the user is not interrupted again.
        notice.driverStateReported(decideDriverState(true, QStringLiteral("STTub30")));
        QTest::qWait(200);
        QVERIFY(!notice.messageBox());
        QCOMPARE(capture.texts(QtWarningMsg).size(), 2);
        QVERIFY(capture.texts(QtWarningMsg).at(1).contains("the driver \"STTub30\""));
    }
};

QTEST_MAIN(TestDriverNoticeDisplay)
#include "test_drivernotice_display.moc"
