// The USB access message as a person sees it: on a real (virtual) X server, the
// box comes up once beside the window, says what to do, and is grabbed from the
// screen into the build directory.

#include "testcompat.h"
#include "testcompat_gui.h"
#include "usbaccessnotice.h"
#include "usbfixture.h"

#include "messagecapture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
AccessIdentity stranger(const QString &node)
{
    struct stat info = {};
    ::stat(QFile::encodeName(node).constData(), &info);
    AccessIdentity identity;
    identity.uid = info.st_uid + 4242;
    identity.gid = info.st_gid + 4242;
    return identity;
}

int distinctColours(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    }
    return colours.size();
}
} // namespace

class TestUsbAccessNoticeDisplay : public QObject
{
    Q_OBJECT

private slots:
    void messageBoxOnceWithAdvice();
};

void TestUsbAccessNoticeDisplay::messageBoxOnceWithAdvice()
{
    QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
             "run under an X server (xvfb-run) with QT_QPA_PLATFORM=xcb");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true, 0664);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
    window.resize(665, 517);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    MessageCapture capture;
    UsbAccessNotice notice(&window, 50, tree.sysfsRoot(), tree.devRoot(), stranger(tree.nodePath(1, 5)));
    notice.setRuleDirectories({ pathIn(dir, QStringLiteral("rules.d")) });
    QTRY_VERIFY(notice.messageBox() && notice.messageBox()->isVisible());
    QMessageBox *box = notice.messageBox();
    QVERIFY(QTest::qWaitForWindowExposed(box));

    QCOMPARE(box->windowTitle(), QStringLiteral("Vantora Firmware Upgrade Tool"));
    QCOMPARE(box->text(), QStringLiteral("The unit is connected, but this user may not open it over USB."));
    QCOMPARE(box->informativeText(), notice.adviceHtml());
    QVERIFY(box->informativeText().contains(QLatin1String("<tt>sudo udevadm control --reload</tt>")));
    QVERIFY(box->informativeText().contains(QLatin1String("<tt>sudo udevadm trigger</tt>")));
    QCOMPARE(box->detailedText(), tree.nodePath(1, 5));
    // Not modal: the window goes on following the unit.
    QCOMPARE(box->windowModality(), Qt::NonModal);
    QCOMPARE(box->parentWidget(), &window);

    QTest::qWait(200); // let the window manager-less server paint the box fully
    const QImage shot = screenOf(box)->grabWindow(box->winId()).toImage();
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QStringLiteral(SCREENSHOT_DIR "/usb-access-message.png")));
    // A painted box has text, an icon and a button, not one flat colour.
    QVERIFY2(distinctColours(shot) > 8, "the grabbed box looks empty");

    QAbstractButton *ok = box->button(QMessageBox::Ok);
    QVERIFY(ok);
    ok->click();
    QTRY_VERIFY(!notice.messageBox());

    // A second unit is logged, but the user is not interrupted again.
    QSignalSpy denied(&notice, &UsbAccessNotice::accessDenied);
    QVERIFY(denied.isValid());
    tree.addDevice(QStringLiteral("1-2"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 6, true, 0664);
    QTRY_COMPARE(denied.count(), 1);
    QTest::qWait(200);
    QVERIFY(!notice.messageBox());
    QCOMPARE(capture.texts(QtWarningMsg).size(), 2);
}

QTEST_MAIN(TestUsbAccessNoticeDisplay)
#include "test_usbaccessnotice_display.moc"
