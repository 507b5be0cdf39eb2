// The decision on a unit's USB driver, from what Windows' device manager lists, and
// the system's own probe (on Windows it asks SetupAPI; Wine has no such device).
#include "driverinstall.h"
#include "driverprobe.h"

#include <QDir>

#include <QtTest>

// QTest keeps column values as metatypes and hands them back through QFETCH, so DriverState has to
// be made known to the metatype system before the first addColumn<DriverState>.
Q_DECLARE_METATYPE(DriverState)

class TestDriverProbe : public QObject
{
    Q_OBJECT

private slots:
    // QTest finds this table by its _data suffix and calls decision() once for each row. QFETCH
    // looks a column up by its name, so renaming a column here means renaming the variable there.
    void decision_data()
    {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("service");
        QTest::addColumn<DriverState>("state");
        QTest::addColumn<QString>("named");

        QTest::newRow("nothing present") << false << QString() << DriverState::NoUnit << QString();
        // Presence is judged before the service: with no unit attached, the WinUSB left over
        // neither makes the state Usable nor gets reported as a name.
        QTest::newRow("absent, a service left over") << false << "WinUSB" << DriverState::NoUnit << QString();
        QTest::newRow("WinUSB") << true << "WinUSB" << DriverState::Usable << QString();
        // The service name is compared without regard to case, and a usable driver is never named
        // in the decision: the last column stays empty for every spelling of WinUSB.
        QTest::newRow("WinUSB in capitals") << true << "WINUSB" << DriverState::Usable << QString();
        QTest::newRow("winusb in small letters") << true << "winusb" << DriverState::Usable << QString();
        QTest::newRow("no driver") << true << QString() << DriverState::NoDriver << QString();
        // A service made only of spaces counts as none, so it must give NoDriver and not
        // WrongDriver with a blank name.
        QTest::newRow("blank service") << true << "  " << DriverState::NoDriver << QString();
        QTest::newRow("ST's DFU driver") << true << "STTub30" << DriverState::WrongDriver << "STTub30";
        QTest::newRow("libusbK") << true << "libusbK" << DriverState::WrongDriver << "libusbK";
        QTest::newRow("libusb0") << true << "libusb0" << DriverState::WrongDriver << "libusb0";
        QTest::newRow("USB printing support") << true << "usbprint" << DriverState::WrongDriver << "usbprint";
        // The whole name has to match. A test for the beginning alone would take "WinUSBx" for
        // WinUSB and call the unit usable.
        QTest::newRow("a name that only begins like WinUSB")
            << true << "WinUSBx" << DriverState::WrongDriver << "WinUSBx";
    }
    void decision()
    {
        QFETCH(bool, present);
        QFETCH(QString, service);
        QFETCH(DriverState, state);
        QFETCH(QString, named);
        const DriverDecision decision = decideDriverState(present, service);
        QCOMPARE(decision.state, state);
        QCOMPARE(decision.service, named);
        // unusable() is true for the two states in which a unit is there but cannot be used.
        // NoUnit is not one of them, so a caller that has to tell "nothing attached" from "ready"
        // must look at the state.
        QCOMPARE(decision.unusable(), state == DriverState::NoDriver || state == DriverState::WrongDriver);
    }

    void hardwareId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("matches");
        QTest::newRow("the ID") << "USB\\VID_0483&PID_DF11" << true;
        // Windows appends the revision to the ID, so more text after the product ID is accepted,
        // but only as a new part that starts with "&".
        QTest::newRow("with the revision") << "USB\\VID_0483&PID_DF11&REV_2200" << true;
        QTest::newRow("small letters") << "usb\\vid_0483&pid_df11&rev_2200" << true;
        QTest::newRow("another product ID") << "USB\\VID_0483&PID_DF12" << false;
        // The counterpart of the revision row: this ID also begins with the wanted text, yet the
        // next character is "0" and not "&", so it belongs to another product.
        QTest::newRow("a longer product ID") << "USB\\VID_0483&PID_DF110" << false;
        QTest::newRow("another vendor") << "USB\\VID_1234&PID_DF11" << false;
        QTest::newRow("compatible ID") << "USB\\Class_FE&SubClass_01" << false;
        QTest::newRow("empty") << QString() << false;
    }
    void hardwareId()
    {
        QFETCH(QString, id);
        QFETCH(bool, matches);
        QCOMPARE(isDfuHardwareId(id), matches);
    }

    // Several units: the first one without a usable driver decides.
    void decisionOverEntries_data()
    {
        // Each string stands for one attached unit and becomes one entry, in this order. The order
        // matters, as the rows with two units show.
        QTest::addColumn<QStringList>("services");
        QTest::addColumn<DriverState>("state");
        QTest::addColumn<QString>("named");
        QTest::newRow("none") << QStringList() << DriverState::NoUnit << QString();
        QTest::newRow("one with WinUSB") << QStringList { "WinUSB" } << DriverState::Usable << QString();
        // The usable first unit is passed over and the second one decides, so a single good unit
        // does not hide a bad one.
        QTest::newRow("WinUSB, then none")
            << QStringList { "WinUSB", "" } << DriverState::NoDriver << QString();
        // Both units are unusable here, and the earlier one wins: the result is WrongDriver with
        // its name, not the NoDriver of the second.
        QTest::newRow("ST's, then none")
            << QStringList { "STTub30", "" } << DriverState::WrongDriver << "STTub30";
        QTest::newRow("two with WinUSB")
            << QStringList { "WinUSB", "WINUSB" } << DriverState::Usable << QString();
    }
    void decisionOverEntries()
    {
        QFETCH(QStringList, services);
        QFETCH(DriverState, state);
        QFETCH(QString, named);
        QVector<DriverProbeEntry> entries;
        for (const QString &service : services) {
            DriverProbeEntry entry;
            // All entries carry the same matching ID, so the rows differ in nothing but the
            // service.
            entry.hardwareId = QStringLiteral("USB\\VID_0483&PID_DF11&REV_2200");
            entry.service = service;
            entries << entry;
        }
        const DriverDecision decision = decideDriverState(entries);
        QCOMPARE(decision.state, state);
        QCOMPARE(decision.service, named);
    }

    // The text quotes a foreign service as it was given, but says "WinUSB" in one spelling even
    // when the service was listed as "winusb".
    void decisionText()
    {
        QCOMPARE(driverDecisionText(decideDriverState(true, QString())), QString("no driver"));
        QCOMPARE(driverDecisionText(decideDriverState(true, "STTub30")), QString("the driver \"STTub30\""));
        QCOMPARE(driverDecisionText(decideDriverState(true, "winusb")), QString("the WinUSB driver"));
        QCOMPARE(driverDecisionText(decideDriverState(false, QString())), QString("no unit present"));
    }

    // What the program hands to pnputil, as setup does.
    void installCommandLine_data()
    {
        QTest::addColumn<QString>("inf");
        QTest::addColumn<QString>("line");
        const QString folder
            = QStringLiteral("C:/Program Files/Vantora Firmware Upgrade Tool/driver/vantora-dfu.inf");
        // A path with spaces has to be in quotes, or the command line would be split at "Program
        // Files"; the row below shows that a path without spaces gets none.
        QTest::newRow("below Program Files")
            << folder << QStringLiteral("/add-driver \"%1\" /install").arg(QDir::toNativeSeparators(folder));
        QTest::newRow("no space") << "D:/tools/driver/vantora-dfu.inf"
                                  << QStringLiteral("/add-driver %1 /install")
                                         .arg(QDir::toNativeSeparators("D:/tools/driver/vantora-dfu.inf"));
    }
    void installCommandLine()
    {
        QFETCH(QString, inf);
        QFETCH(QString, line);
        const QStringList arguments = ElevatedDriverInstall::arguments(inf);
        QCOMPARE(arguments.size(), 3);
        // The path is the middle one of three arguments and uses the native separators. It carries
        // no quotes at this stage: those are added when commandLine() joins the list.
        QCOMPARE(arguments.at(1), QDir::toNativeSeparators(inf));
        QCOMPARE(ElevatedDriverInstall::commandLine(arguments), line);
    }

    void installExitCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("installed");
        QTest::newRow("done") << 0 << true;
        // A code other than 0 is not a failure in itself: 259 and 3010 also mean that the driver
        // package was taken, so a plain test against 0 would report these installs as failed.
        QTest::newRow("added, no unit present") << 259 << true;
        QTest::newRow("restart wanted") << 3010 << true;
        QTest::newRow("access denied") << 5 << false;
        QTest::newRow("not found") << 2 << false;
        // -1 stands for a run that gave no exit code at all and must count as not installed.
        QTest::newRow("no exit code") << -1 << false;
    }
    void installExitCodes()
    {
        QFETCH(int, code);
        QFETCH(bool, installed);
        QCOMPARE(ElevatedDriverInstall::succeeded(code), installed);
    }

    // Only Windows has the question. Under Wine the probe asks SetupAPI for real: no
    // unit there, and the call must come back (twice, as the listings repeat it).
    void systemProbe()
    {
        const std::unique_ptr<DriverProbe> probe = createSystemDriverProbe();
        QVERIFY(probe);
#ifdef Q_OS_WIN
        QVERIFY(probe->applicable());
#else
        QVERIFY(!probe->applicable());
#endif
        // The count of zero holds on Windows only while no such unit is attached to the machine
        // that runs the test.
        QCOMPARE(probe->presentUnits().size(), 0);
        QCOMPARE(probe->presentUnits().size(), 0);
        // An empty list gives NoUnit, the same state on systems where the probe does not apply;
        // only applicable() tells the two cases apart.
        QCOMPARE(decideDriverState(probe->presentUnits()).state, DriverState::NoUnit);
    }
};

QTEST_GUILESS_MAIN(TestDriverProbe)
#include "test_driverprobe.moc"
