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

// Drives a DriverNotice on a live X display and checks both of its boxes: the driver message that
// driverStateReported raises, and the result box that installFinished or installNotStarted raises.
// Each test sets up a temporary program folder, a shown parent window, a log capture and the
// notice, then goes from report to box to button click to box gone. Only a signal spy listens to
// driverInstallRequested, so the tests feed the outcome of an install back by hand. The order
// matters in the second test: the result box is expected at the position the first box had when
// its button was clicked.
class TestDriverNoticeDisplay : public QObject
{
    Q_OBJECT

private slots:
    // The one flag sets both the folder's content and the expected branch: true gives a non-empty
    // driverPackage() and the install button, false an empty one and plain Ok.
    void messageOnceWithTheOffer_data()
    {
        QTest::addColumn<bool>("package");
        QTest::newRow("driver package shipped") << true;
        QTest::newRow("no driver package") << false;
    }
    void messageOnceWithTheOffer()
    {
        QFETCH(bool, package);
        // Fails on another platform plugin such as offscreen, so a run that never reached an X
        // server cannot pass unnoticed.
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
                 "run under an X server (xvfb-run) with QT_QPA_PLATFORM=xcb");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The .inf stays empty: its presence under driver/ is what counts here. The folder is made
        // first because QFile::open does not create missing folders.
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

        // Capturing starts before the notice exists, because the exact count of warnings at the
        // end has to include its first one.
        MessageCapture capture;
        DriverNotice notice(&window);
        notice.setDriverPackage(DriverNotice::shippedDriverPackage(dir.path()));
        QCOMPARE(notice.driverPackage().isEmpty(), !package);
        QSignalSpy install(&notice, &DriverNotice::driverInstallRequested);
        QVERIFY(install.isValid());
        notice.driverStateReported(decideDriverState(true, QString()));
        // The null check comes first because messageBox() may still be null while the event loop
        // is being polled.
        QTRY_VERIFY(notice.messageBox() && notice.messageBox()->isVisible());
        QMessageBox *box = notice.messageBox();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QCOMPARE(box->windowTitle(), QStringLiteral("Vantora Firmware Upgrade Tool"));
        QCOMPARE(box->text(), QStringLiteral("The unit is connected, but Windows has no USB driver for it."));
        QCOMPARE(box->informativeText(), notice.adviceHtml());
        // Non-modal, so the main window stays usable while the message is open.
        QCOMPARE(box->windowModality(), Qt::NonModal);
        QCOMPARE(box->parentWidget(), &window);

        QTest::qWait(200); // let the window manager-less server paint the box fully
        const QImage shot = screenOf(box)->grabWindow(box->winId()).toImage();
        // The suffix keeps one row's picture from overwriting the other's:
        // driver-message-package.png and driver-message-steps.png. save() returns false if the
        // folder does not exist, which fails the test.
        QVERIFY(shot.save(
            QStringLiteral(SCREENSHOT_DIR "/driver-message-%1.png").arg(package ? "package" : "steps")));

        // Looked up by object name, not by label; a null result is how the row without a package
        // proves that nothing is offered.
        auto *offer = box->findChild<QPushButton *>(QStringLiteral("installDriverButton"));
        if (package) {
            QVERIFY(offer);
            QCOMPARE(offer->text(), QStringLiteral("Install the driver"));
            QVERIFY(box->informativeText().contains("pnputil"));
            offer->click();
            QCOMPARE(install.count(), 1);
            // First emission, first argument: the signal has to carry the same path that the
            // notice holds.
            QCOMPARE(install.at(0).at(0).toString(), notice.driverPackage());
        } else {
            QVERIFY(!offer);
            QVERIFY(box->informativeText().contains("Zadig"));
            QAbstractButton *ok = box->button(QMessageBox::Ok);
            QVERIFY(ok);
            ok->click();
            QCOMPARE(install.count(), 0);
        }
        // Either button must bring messageBox() back to null; otherwise the check after the next
        // report could not tell an old box from a new one.
        QTRY_VERIFY(!notice.messageBox());

        // Another driver later is logged, but the user is not interrupted again.
        notice.driverStateReported(decideDriverState(true, QStringLiteral("STTub30")));
        // A fixed wait, since polling for "no box" would succeed at once, before a late box had a
        // chance to appear.
        QTest::qWait(200);
        QVERIFY(!notice.messageBox());
        // One warning for each of the two reports; index 1 is the later one, which names the
        // driver.
        QCOMPARE(capture.texts(QtWarningMsg).size(), 2);
        QVERIFY(capture.texts(QtWarningMsg).at(1).contains("the driver \"STTub30\""));
    }

    // How the install asked for by the box's button ended is told in a box of its
    // own where that box was, not only in the log: installed, installed but Windows
    // to be restarted, pnputil failing, or not started at all (the administrator's
    // consent not given, pnputil missing), which offers the install again.
    void installResultInTheBoxsPlace_data()
    {
        // An empty notStarted means that pnputil ran and exitCode counts; otherwise the text
        // counts and the -1 beside it is never passed on.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("notStarted");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("informativePart");
        QTest::addColumn<bool>("offersInstallAgain");
        QTest::addColumn<bool>("warning");
        QTest::newRow("installed") << 0 << QString() << "The USB driver is installed."
                                   << "connect the USB cable again" << false << false;
        // Expects the same as exit code 0, so a non-zero code is not by itself a failure.
        QTest::newRow("added, no unit to bind") << 259 << QString() << "The USB driver is installed."
                                                << "connect the USB cable again" << false << false;
        QTest::newRow("installed, restart wanted")
            << 3010 << QString()
            << "The USB driver is installed, but Windows must be restarted before it is used."
            << "Restart Windows" << false << false;
        // A warning without a second offer: the box gives the manual way instead.
        QTest::newRow("pnputil failed")
            << 5 << QString() << "The USB driver could not be installed (pnputil ended with 5)."
            << "Zadig" << false << true;
        // The reason is worked into the headline, after "The USB driver was not installed: " and
        // before a full stop.
        QTest::newRow("consent not given")
            << -1 << "the administrator's consent was not given"
            << "The USB driver was not installed: the administrator's consent was not given."
            << "to try again" << true << true;
        QTest::newRow("pnputil missing")
            << -1 << "C:\\Windows\\System32\\pnputil.exe could not be started (error 2)"
            << "The USB driver was not installed: C:\\Windows\\System32\\pnputil.exe could not be started "
               "(error 2)."
            << "to try again" << true << true;
    }
    void installResultInTheBoxsPlace()
    {
        QFETCH(int, exitCode);
        QFETCH(QString, notStarted);
        QFETCH(QString, headline);
        QFETCH(QString, informativePart);
        QFETCH(bool, offersInstallAgain);
        QFETCH(bool, warning);
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
                 "run under an X server (xvfb-run) with QT_QPA_PLATFORM=xcb");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Needed in every row, as the first box has an install button to click only when a package
        // is found.
        QVERIFY(QDir(dir.path()).mkdir("driver"));
        QFile inf(pathIn(dir, QStringLiteral("driver/vantora-dfu.inf")));
        QVERIFY(inf.open(QIODevice::WriteOnly));
        inf.close();

        QMainWindow window;
        window.setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
        window.resize(665, 517);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        MessageCapture capture;
        DriverNotice notice(&window);
        notice.setDriverPackage(DriverNotice::shippedDriverPackage(dir.path()));
        QSignalSpy install(&notice, &DriverNotice::driverInstallRequested);
        QVERIFY(install.isValid());
        notice.driverStateReported(decideDriverState(true, QString()));
        QTRY_VERIFY(notice.messageBox() && notice.messageBox()->isVisible());
        QMessageBox *box = notice.messageBox();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        // Somewhere of its own, so that the result's place is not a default one.
        box->move(box->pos() + QPoint(37, 23));
        QTRY_VERIFY(box->pos() != QPoint());
        // Read before the click, which makes this box go away.
        const QPoint place = box->pos();
        auto *offer = box->findChild<QPushButton *>(QStringLiteral("installDriverButton"));
        QVERIFY(offer);
        offer->click();
        QCOMPARE(install.count(), 1);
        // The click alone must not produce a result box; that waits until an outcome is reported.
        QTRY_VERIFY(!notice.messageBox());
        QVERIFY(!notice.installResultBox());

        if (notStarted.isEmpty())
            notice.installFinished(exitCode);
        else
            notice.installNotStarted(notStarted);
        QTRY_VERIFY(notice.installResultBox() && notice.installResultBox()->isVisible());
        QMessageBox *result = notice.installResultBox();
        QVERIFY(QTest::qWaitForWindowExposed(result));
        QCOMPARE(result->windowTitle(), QStringLiteral("Vantora Firmware Upgrade Tool"));
        QCOMPARE(result->text(), headline);
        QVERIFY2(result->informativeText().contains(informativePart), qPrintable(result->informativeText()));
        QCOMPARE(result->icon(), warning ? QMessageBox::Warning : QMessageBox::Information);
        QCOMPARE(result->parentWidget(), &window);
        QCOMPARE(result->windowModality(), Qt::NonModal);
        // Retried because the X server reports a window's final position only through later
        // events.
        QTRY_COMPARE(result->pos(), place);
        // The log says it too, as a warning where something is left to do, with no
        // blank before the closing parenthesis.
        const QStringList logged = capture.texts(warning ? QtWarningMsg : QtInfoMsg);
        // Without this, an empty log would pass the next check for a stray blank.
        QVERIFY(!logged.isEmpty());
        QVERIFY2(!logged.join('\n').contains(" )"), qPrintable(logged.join('\n')));
        if (notStarted.isEmpty())
            QVERIFY2(logged.join('\n').contains(QStringLiteral("(pnputil ended with %1)").arg(exitCode)),
                     qPrintable(logged.join('\n')));

        auto *again = result->findChild<QPushButton *>(QStringLiteral("installDriverButton"));
        QCOMPARE(again != nullptr, offersInstallAgain);
        if (again) {
            again->click();
            // The first box's click plus this one: trying again goes out through the same signal.
            QCOMPARE(install.count(), 2);
        } else {
            QAbstractButton *ok = result->button(QMessageBox::Ok);
            QVERIFY(ok);
            ok->click();
            QCOMPARE(install.count(), 1);
        }
        QTRY_VERIFY(!notice.installResultBox());
    }
};

// QTEST_MAIN supplies the QApplication that the widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(TestDriverNoticeDisplay)
#include "test_drivernotice_display.moc"
