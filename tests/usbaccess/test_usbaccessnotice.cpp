#include "testcompat.h"
#include "usbaccessnotice.h"
#include "usbfixture.h"

#include "messagecapture.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Someone who is neither the nodes' owner nor in their group.
AccessIdentity stranger(const QString &node)
{
    struct stat info = {};
    ::stat(QFile::encodeName(node).constData(), &info);
    AccessIdentity identity;
    // Offsetting the owner's uid keeps the identity from being root even if the tests run as root:
    // 0 + 4242 = 4242.
    identity.uid = info.st_uid + 4242;
    identity.gid = info.st_gid + 4242;
    return identity;
}

constexpr int period = 20;
} // namespace

class TestUsbAccessNotice : public QObject
{
    Q_OBJECT

private slots:
    void reportsUnitPluggedInBeforeStart();
    void silentWhileAccessIsFine_data();
    void silentWhileAccessIsFine();
    void reportsEachUnitOnceAndAgainAfterReplug();
    void adviceDependsOnInstalledRule();
    void toolsOwnWordCountsToo();
    void fullLookOnlyOnChange_data();
    void fullLookOnlyOnChange();
};

void TestUsbAccessNotice::reportsUnitPluggedInBeforeStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true, 0664);
    const QString node = tree.nodePath(1, 5);

    MessageCapture capture;
    UsbAccessNotice notice(nullptr, 60000, tree.sysfsRoot(), tree.devRoot(), stranger(node));
    notice.setRuleDirectories({ pathIn(dir, QStringLiteral("rules.d")) });
    QSignalSpy denied(&notice, &UsbAccessNotice::accessDenied);
    QVERIFY(denied.isValid());

    // The first check runs as soon as the event loop does, not after the period.
    QTRY_COMPARE_WITH_TIMEOUT(denied.count(), 1, 5000);
    QCOMPARE(denied.at(0).at(0).toStringList(), QStringList { node });
    QCOMPARE(notice.inaccessible(), QStringList { node });

    const QStringList warnings = capture.texts(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QCOMPARE(warnings.at(0),
             QStringLiteral("This user may not open the unit in DFU mode (USB 0483:df11) at %1. ").arg(node)
                 + notice.advice());
    // Offscreen nobody could close a box.
    QVERIFY(!notice.messageBox());
}

void TestUsbAccessNotice::silentWhileAccessIsFine_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("seatAcl");
    QTest::addColumn<bool>("unitPresent");

    QTest::newRow("no unit") << 0664 << false << false;
    QTest::newRow("node open to everyone") << 0666 << false << true;
    QTest::newRow("rule gave the seat user access") << 0664 << true << true;
}

void TestUsbAccessNotice::silentWhileAccessIsFine()
{
    QFETCH(int, mode);
    QFETCH(bool, seatAcl);
    QFETCH(bool, unitPresent);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    // A device this user may not open that is not a unit: never reported.
    tree.addDevice(QStringLiteral("2-1"), QStringLiteral("046d"), QStringLiteral("c077"), 2, 3, true, 0600);
    if (unitPresent)
        tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true,
                       mode_t(mode));
    // Taken from the mouse's node because the unit may be absent. Both nodes are created by the
    // same process, so the identity is a stranger to the unit's node as well.
    const AccessIdentity identity = stranger(tree.nodePath(2, 3));
    if (seatAcl) {
        const int error = setAccessAcl(tree.nodePath(1, 5),
                                       { { UserObj, 6, noId },
                                         { User, 6, identity.uid },
                                         { GroupObj, 6, noId },
                                         { Mask, 6, noId },
                                         { Other, 4, noId } });
        if (error == ENOTSUP || error == EOPNOTSUPP)
            QSKIP("The temporary directory's file system keeps no ACLs");
        QCOMPARE(error, 0);
    }

    MessageCapture capture;
    UsbAccessNotice notice(nullptr, period, tree.sysfsRoot(), tree.devRoot(), identity);
    QSignalSpy denied(&notice, &UsbAccessNotice::accessDenied);
    QVERIFY(denied.isValid());
    // Several periods' worth of checks.
    QTest::qWait(10 * period);

    QCOMPARE(denied.count(), 0);
    QVERIFY(notice.inaccessible().isEmpty());
    QCOMPARE(capture.texts(), QStringList());
}

void TestUsbAccessNotice::reportsEachUnitOnceAndAgainAfterReplug()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true, 0664);
    const AccessIdentity identity = stranger(tree.nodePath(1, 5));

    MessageCapture capture;
    UsbAccessNotice notice(nullptr, period, tree.sysfsRoot(), tree.devRoot(), identity);
    QSignalSpy denied(&notice, &UsbAccessNotice::accessDenied);
    QVERIFY(denied.isValid());
    QTRY_COMPARE(denied.count(), 1);
    // Several more checks pass while the unit stays closed to this user; the count must remain 1,
    // so repeats are neither signalled nor logged.
    QTest::qWait(10 * period);
    QCOMPARE(denied.count(), 1);
    QCOMPARE(capture.texts(QtWarningMsg).size(), 1);

    // A second unit joins: only it is reported.
    tree.addDevice(QStringLiteral("1-2"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 6, true, 0664);
    QTRY_COMPARE(denied.count(), 2);
    // The signal carries only the new node, while inaccessible() holds both, in name order.
    QCOMPARE(denied.at(1).at(0).toStringList(), QStringList { tree.nodePath(1, 6) });
    QCOMPARE(notice.inaccessible(), (QStringList { tree.nodePath(1, 5), tree.nodePath(1, 6) }));

    // Both leave; the first comes back under its old number (a new node): reported again.
    tree.removeDevice(QStringLiteral("1-1"), 1, 5);
    tree.removeDevice(QStringLiteral("1-2"), 1, 6);
    // Waiting for the empty list proves that a check ran while both units were gone. Without it
    // they could leave and return between two checks, and the test would not exercise an absence.
    QTRY_VERIFY(notice.inaccessible().isEmpty());
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true, 0664);
    QTRY_COMPARE(denied.count(), 3);
    QCOMPARE(denied.at(2).at(0).toStringList(), QStringList { tree.nodePath(1, 5) });

    // The user fixed the access: nothing more is said.
    ::chmod(QFile::encodeName(tree.nodePath(1, 5)).constData(), 0666);
    // The list empties though the node is still there: it follows access, not just presence.
    QTRY_VERIFY(notice.inaccessible().isEmpty());
    // The three are the start, the second unit and the replug; gaining access adds none.
    QCOMPARE(denied.count(), 3);
    QCOMPARE(capture.texts(QtWarningMsg).size(), 3);
}

void TestUsbAccessNotice::adviceDependsOnInstalledRule()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    UsbAccessNotice notice(nullptr, 60000, pathIn(dir, QStringLiteral("sys")),
                           pathIn(dir, QStringLiteral("dev")));
    const QString etc = pathIn(dir, QStringLiteral("etc-rules.d"));
    const QString lib = pathIn(dir, QStringLiteral("lib-rules.d"));
    QVERIFY(QDir().mkpath(etc));
    QVERIFY(QDir().mkpath(lib));
    notice.setRuleDirectories({ etc, lib });

    QVERIFY(!notice.ruleInstalled());
    QCOMPARE(notice.advice(),
             QStringLiteral(
                 "Install the Vantora Firmware Upgrade Tool package, which brings the USB access rule "
                 "70-vantora-dfu.rules (or copy that rule into /etc/udev/rules.d), then run 'sudo udevadm "
                 "control --reload' and 'sudo udevadm trigger' and connect the USB cable again."));

    // Another rule file in the directory is not ours.
    FakeUsbTree::write(lib + QStringLiteral("/69-other.rules"), QString());
    QVERIFY(!notice.ruleInstalled());

    FakeUsbTree::write(lib + QStringLiteral("/70-vantora-dfu.rules"), QString());
    QVERIFY(notice.ruleInstalled());
    QVERIFY2(
        notice.advice().startsWith(QLatin1String("The USB access rule 70-vantora-dfu.rules is installed")),
        qPrintable(notice.advice()));
    QVERIFY(notice.advice().contains(QLatin1String("sudo udevadm control --reload")));
}

// The system as the notice reads it, counted: the device nodes, and the units a
// full look finds refused.
struct CountedSource
{
    QStringList nodes;
    QStringList refused;
    int nodeLooks = 0;
    int fullLooks = 0;

    UsbAccessSource source()
    {
        return UsbAccessSource { [this] {
                                    ++nodeLooks;
                                    return nodes;
                                },
                                 [this] {
                                     ++fullLooks;
                                     return refused;
                                 } };
    }
};

void TestUsbAccessNotice::fullLookOnlyOnChange_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");

    const QString mouse = QStringLiteral("/dev/bus/usb/002/003");
    const QString unit = QStringLiteral("/dev/bus/usb/001/005");
    QTest::newRow("a device plugged in") << QStringList { mouse } << QStringList { mouse, unit };
    QTest::newRow("a device pulled out") << QStringList { mouse, unit } << QStringList { mouse };
    QTest::newRow("a unit plugged in again under a new number")
        << QStringList { unit } << QStringList { QStringLiteral("/dev/bus/usb/001/006") };
    QTest::newRow("the first device on an empty bus") << QStringList() << QStringList { unit };
}

void TestUsbAccessNotice::fullLookOnlyOnChange()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);

    CountedSource system;
    system.nodes = before;
    UsbAccessNotice notice(nullptr, period, system.source());
    QSignalSpy refused(&notice, &UsbAccessNotice::accessRefusedChanged);
    QVERIFY(refused.isValid());

    // The first check looks; the ones after it find the same nodes and do not.
    QTRY_VERIFY(system.nodeLooks >= 6);
    QCOMPARE(system.fullLooks, 1);

    // The list changes: one full look, then quiet again.
    system.nodes = after;
    QTRY_COMPARE(system.fullLooks, 2);
    int looks = system.nodeLooks;
    QTRY_VERIFY(system.nodeLooks >= looks + 5);
    QCOMPARE(system.fullLooks, 2);

    // A unit found refused is looked at every check, until its access is granted.
    system.refused = QStringList { after.isEmpty() ? QStringLiteral("/dev/bus/usb/001/007") : after.last() };
    system.nodes = before;
    QTRY_COMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).toBool(), true);
    const int fullAt = system.fullLooks;
    const int nodesAt = system.nodeLooks;
    QTRY_VERIFY(system.nodeLooks >= nodesAt + 4);
    QCOMPARE(system.fullLooks - fullAt, system.nodeLooks - nodesAt);
    system.refused.clear();
    QTRY_COMPARE(refused.count(), 2);
    QCOMPARE(refused.at(1).at(0).toBool(), false);
    const int granted = system.fullLooks;
    looks = system.nodeLooks;
    QTRY_VERIFY(system.nodeLooks >= looks + 5);
    QCOMPARE(system.fullLooks, granted);
}

// The notice can create a QMessageBox, so a full QApplication is needed rather than the GUI-less
// main.
QTEST_MAIN(TestUsbAccessNotice)
#include "test_usbaccessnotice.moc"

// The tool may say that it cannot open a unit that the system's device list shows
// as open to this user (a rule that came after the unit): said once per unit, in
// the log and by the notice's signals, and over when the tool no longer says it.
void TestUsbAccessNotice::toolsOwnWordCountsToo()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    MessageCapture capture;
    UsbAccessNotice notice(nullptr, 60000, pathIn(dir, QStringLiteral("sys")),
                           pathIn(dir, QStringLiteral("dev")));
    QSignalSpy denied(&notice, &UsbAccessNotice::accessDenied);
    QSignalSpy refused(&notice, &UsbAccessNotice::accessRefusedChanged);
    QVERIFY(denied.isValid() && refused.isValid());
    const QString line011
        = QStringLiteral("Cannot open DFU device 0483:df11 found on devnum 12 (LIBUSB_ERROR_ACCESS)");
    const QString line09 = QStringLiteral("Cannot open DFU device 0483:df11");

    notice.listingReported({ line011 });
    QCOMPARE(denied.count(), 1);
    QCOMPARE(denied.at(0).at(0).toStringList(), QStringList { line011 });
    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).toBool(), true);
    QCOMPARE(capture.count(QStringLiteral("This user may not open the unit in DFU mode")), 1);
    QVERIFY(capture.contains(QStringLiteral("devnum 12")));
    // The same unit on every listing: said once.
    notice.listingReported({ line011 });
    notice.listingReported({ line011 });
    QCOMPARE(denied.count(), 1);
    QCOMPARE(capture.count(QStringLiteral("This user may not open the unit in DFU mode")), 1);
    // Another unit (0.9 names no reason): said for it once it has stayed a while,
    // for a unit that left the bus during a listing looks the same.
    notice.listingReported({ line011, line09 });
    QCOMPARE(denied.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(denied.count(), 2, 20000);
    QCOMPARE(denied.at(1).at(0).toStringList(), QStringList { line09 });
    QCOMPARE(refused.count(), 1);
    // Listings without the lines: access is no longer refused.
    notice.listingReported({});
    QCOMPARE(refused.count(), 2);
    QCOMPARE(refused.at(1).at(0).toBool(), false);
    // Back again: said again.
    notice.listingReported({ line011 });
    QCOMPARE(denied.count(), 3);
    // A unit that left the bus while it was listed, or one another program holds:
    // not a matter of access.
    notice.listingReported({});
    QCOMPARE(refused.count(), 4);
    notice.listingReported(
        { QStringLiteral("Cannot open DFU device 0483:df11 found on devnum 13 (LIBUSB_ERROR_NO_DEVICE)"),
          QStringLiteral("Cannot open DFU device 0483:df11 found on devnum 14 (LIBUSB_ERROR_BUSY)") });
    QCOMPARE(denied.count(), 3);
    QCOMPARE(refused.count(), 4);
    // A reasonless line gone at the next listing: a unit that left, never said.
    notice.listingReported({ line09 });
    notice.listingReported({});
    QTest::qWait(4000);
    QCOMPARE(denied.count(), 3);
    QCOMPARE(refused.count(), 4);
}
