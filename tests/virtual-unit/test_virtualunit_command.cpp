// The virtual-unit control command: creating units with their OTP areas and
// firmware, plugging them, reading and changing their memory, and staying
// consistent while the flashing tool works on the same unit.
#include "virtualunitfixture.h"

#include <QtTest>

#include <memory>
#include <vector>

namespace {

// refusals() spells this serial out once more as a literal when it compares the output of list, so
// a change here has to be made there too.
const QString Serial = QStringLiteral("3574364C3034");

// Splits at the first '=' of a line, so a value may itself contain one. If a key came twice the
// later line would win, because insert() replaces. A caller that asks the map for an absent key
// gets an empty string, the same as for a line such as "swap_with=" with nothing after the sign.
QMap<QString, QString> keyValues(const QByteArray &text)
{
    QMap<QString, QString> map;
    for (const QByteArray &line : text.split('\n')) {
        // indexOf() gives -1 for a line without '=' and 0 for one with an empty key. Both are
        // skipped, as is the empty piece that split() leaves after the final newline.
        const int eq = line.indexOf('=');
        if (eq > 0)
            map.insert(QString::fromLatin1(line.left(eq)), QString::fromLatin1(line.mid(eq + 1)));
    }
    return map;
}

} // namespace

// Runs the control command as a user would and judges it from outside, by exit code, output and
// error text, then reads the unit back with show, list, dump or the bus's own view of the mode. A
// test that needs units creates them on a VirtualBus of its own, so no test depends on what
// another left behind. Qt Test calls a slot named like another with _data added first, and then
// runs the other once per row.
class TestVirtualUnitCommand : public QObject
{
    Q_OBJECT

private slots:
    // The list is kept by hand, so a new command or option is checked only once it is added here.
    // The word doubles as the failure message, which then names what the help text lacks.
    void helpNamesEveryCommand()
    {
        VirtualBus bus;
        const RunResult r = bus.unit({ QStringLiteral("--help") });
        QCOMPARE(r.code, 0);
        for (const char *word : { "create",
                                  "remove",
                                  "list",
                                  "state",
                                  "show",
                                  "plug",
                                  "unplug",
                                  "enter-dfu",
                                  "wait",
                                  "set",
                                  "dump",
                                  "load",
                                  "hold",
                                  "claim-state",
                                  "--otp-type",
                                  "--otp-blank",
                                  "--otp-file",
                                  "--timing",
                                  "--reenter-after",
                                  "--pull-after",
                                  "--corrupt-read",
                                  "--leave-error" })
            QVERIFY2(r.out.contains(word), word);
    }

    // The rows run against a bus that already holds Serial, made by refusals(). Code 2 mostly
    // marks a command line that is wrong in itself, code 1 a request that the state of things
    // forbids: no such unit, a unit that exists already, a file that cannot be found. The serial
    // "a/b" shows that the place matters too, with 1 as the operand of create and 2 as a value of
    // --swap-before.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::newRow("no command") << QStringList() << 2;
        QTest::newRow("unknown command") << QStringList { "frobnicate" } << 2;
        QTest::newRow("unknown unit") << QStringList { "state", "NOSUCHUNIT" } << 1;
        QTest::newRow("serial with a slash") << QStringList { "create", "a/b" } << 1;
        // The type takes one byte of the record, so 300 is beyond the largest value, 255.
        QTest::newRow("bad OTP type") << QStringList { "create", "U2", "--otp-type", "300" } << 2;
        QTest::newRow("two OTP sources")
            << QStringList { "create", "U2", "--otp-type", "3", "--otp-blank" } << 2;
        // The variant is three bytes, given as six hex digits as in the row "variant, payload and
        // slot" of otpArea_data(); "12" is only one byte.
        QTest::newRow("bad variant") << QStringList {
            "create", "U2", "--otp-type", "3", "--otp-variant", "12"
        } << 2;
        QTest::newRow("record details without a type")
            << QStringList { "create", "U2", "--otp-slot", "2" } << 2;
        QTest::newRow("bad timing") << QStringList { "set", Serial, "--timing", "slow" } << 2;
        QTest::newRow("missing value") << QStringList { "set", Serial, "--pull-after" } << 2;
        QTest::newRow("negative byte count") << QStringList { "set", Serial, "--pull-after", "-5" } << 2;
        QTest::newRow("unit exists") << QStringList { "create", Serial } << 1;
        QTest::newRow("unknown area") << QStringList { "dump", Serial, "sram", "x.bin" } << 2;
        // 500 + 13 = 513, one byte more than the 512 of the OTP area; a length of 12 would end
        // exactly at its edge.
        QTest::newRow("dump beyond the area")
            << QStringList { "dump", Serial, "otp", "x.bin", "--offset", "500", "--length", "13" } << 2;
        QTest::newRow("USB id without leading zeros")
            << QStringList { "set", Serial, "--usb-id", "483:df11" } << 2;
        QTest::newRow("USB id without colon") << QStringList { "set", Serial, "--usb-id", "0483df11" } << 2;
        QTest::newRow("USB id not hex") << QStringList { "set", Serial, "--usb-id", "0483:dfxx" } << 2;
        QTest::newRow("swap on an unknown kind of run")
            << QStringList { "set", Serial, "--swap-before", "write", "U4" } << 2;
        // --swap-before takes two values, the kind of run and the serial of the unit that takes
        // over. Here the second one is absent.
        QTest::newRow("swap without the other unit")
            << QStringList { "set", Serial, "--swap-before", "download" } << 2;
        QTest::newRow("swap with a bad serial")
            << QStringList { "set", Serial, "--swap-before", "download", "a/b" } << 2;
        QTest::newRow("missing firmware file")
            << QStringList { "create", "U3", "--firmware", "/nonexistent/fw.bin" } << 1;
        QTest::newRow("hold without a serial") << QStringList { "hold" } << 2;
        QTest::newRow("hold of an unknown unit") << QStringList { "hold", "NOSUCHUNIT" } << 1;
        QTest::newRow("claim state of two units") << QStringList { "claim-state", Serial, Serial } << 2;
    }

    // Only a unit on the bus in DFU mode can be claimed; the claim ends with the
    // holder's standard input.
    void holdNeedsAUnitInDfuMode()
    {
        VirtualBus bus;
        QCOMPARE(
            bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--mode"), QStringLiteral("app") })
                .code,
            0);
        const RunResult refused = bus.unit({ QStringLiteral("hold"), Serial });
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains("not in DFU mode"), refused.err.constData());
        // The refused hold must not leave a claim behind, or the unit would stay blocked with
        // nobody to release it.
        QCOMPARE(bus.claimState(Serial), QStringLiteral("free"));

        QCOMPARE(bus.unit({ QStringLiteral("enter-dfu"), Serial }).code, 0);
        QProcess holder;
        QVERIFY(bus.startHolder(holder, Serial));
        // The claim carries the process id of the holder itself, so this also shows that the
        // process started here, and no other, owns it.
        QCOMPARE(bus.claimState(Serial), QStringLiteral("claimed by process %1").arg(holder.processId()));
        // Closing the channel gives the holder end of file on its standard input, which is its
        // signal to let go. It then has to exit by itself with code 0, so the test does not kill
        // it.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitCode(), 0);
        QCOMPARE(bus.claimState(Serial), QStringLiteral("free"));
    }

    // Takes the whole output of show before the refused command and compares it byte for byte
    // afterwards, so a setting changed before the refusal would be noticed. The unit gets an OTP
    // record first, which gives the rows that name Serial a unit to be refused on.
    void refusals()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        VirtualBus bus;
        QCOMPARE(
            bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--otp-type"), QStringLiteral("3") })
                .code,
            0);
        const QByteArray stateBefore = bus.unit({ QStringLiteral("show"), Serial }).out;

        const RunResult r = bus.unit(arguments);
        // QVERIFY2 rather than QCOMPARE, so that a wrong code is reported together with the
        // description of the run.
        QVERIFY2(r.code == code, qPrintable(r.describe()));
        QVERIFY(r.err.startsWith("virtual-unit: "));
        // A refused command changes nothing.
        QCOMPARE(bus.unit({ QStringLiteral("show"), Serial }).out, stateBefore);
        // Comparing the complete list also catches a refused create that had already put U2 or U3
        // on the bus.
        QCOMPARE(bus.unit({ QStringLiteral("list") }).out, QByteArray("3574364C3034 dfu\n"));
    }

    // Starts the command directly with the variable taken out of the inherited environment,
    // because the caller of the test may have it set. The error text has to name the variable, so
    // that the user knows what to provide.
    void noDirectoryIsAnError()
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("VIRTUAL_UNIT_DIR"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(VIRTUAL_UNIT_COMMAND), { QStringLiteral("list") });
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(process.readAllStandardError().contains("VIRTUAL_UNIT_DIR"));
    }

    // The options go to create as they stand. An empty fileBytes means that no file is written;
    // otherwise otpArea() appends the path of the file, so --otp-file has to be the last option of
    // its row.
    void otpArea_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("fileBytes");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("default is blank") << QStringList() << QByteArray() << QByteArray(512, '\xff');
        QTest::newRow("blank") << QStringList { "--otp-blank" } << QByteArray() << QByteArray(512, '\xff');
        QTest::newRow("this product") << QStringList { "--otp-type", "3" } << QByteArray() << otpRecord(3);
        QTest::newRow("another product")
            << QStringList { "--otp-type", "43" } << QByteArray() << otpRecord(43);
        QTest::newRow("unknown product")
            << QStringList { "--otp-type", "77" } << QByteArray() << otpRecord(77);

        // Slots are 16 bytes and counted from 0, so slot 5 starts at 5 * 16 = 80. After four
        // leading bytes the record holds the type 03, the variant 0102ff and the eight payload
        // bytes a0 to a7, which makes 4 + 1 + 3 + 8 = 16. Replacing 16 bytes with 16 keeps the
        // area at 512.
        QByteArray slot5(512, '\xff');
        slot5.replace(80, 16, QByteArray::fromHex("11472301030102ffa0a1a2a3a4a5a6a7"));
        QTest::newRow("variant, payload and slot") << QStringList {
            "--otp-type", "3", "--otp-variant", "0102ff", "--otp-payload", "a0a1a2a3a4a5a6a7",
            "--otp-slot", "5"
        } << QByteArray() << slot5;

        // Two records, type 43 in slot 0 and type 3 in slot 1, make a file of 32 bytes. The 480
        // bytes that the file does not cover must read as unprogrammed, 0xff.
        const QByteArray two = otpRecord(43).left(16) + otpRecord(3).left(16);
        QByteArray fromFile(512, '\xff');
        fromFile.replace(0, 32, two);
        QTest::newRow("from a short file") << QStringList { "--otp-file" } << two << fromFile;
    }

    // Creates a unit with the options of the row and compares the whole area, so bytes written
    // outside the intended slot are noticed as well.
    void otpArea()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, fileBytes);
        QFETCH(QByteArray, expected);
        VirtualBus bus;
        QStringList args { QStringLiteral("create"), Serial };
        args << options;
        if (!fileBytes.isEmpty()) {
            QVERIFY(bus.writeFile(QStringLiteral("otp.bin"), fileBytes));
            args << bus.path(QStringLiteral("otp.bin"));
        }
        const RunResult r = bus.unit(args);
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        QCOMPARE(bus.dump(Serial, QStringLiteral("otp")), expected);
        // The lock bytes are an area of their own and stay 0xff whatever the OTP area was filled
        // with; creating a record does not lock its slot.
        QCOMPARE(bus.dump(Serial, QStringLiteral("otp-lock")), QByteArray(16, '\xff'));
    }

    // Follows one image through create, dump and load. Its length of 12345 bytes is no multiple of
    // a sector or of four, so the border between firmware and erased flash falls at an odd address
    // and has to be right to the byte.
    void firmwareAndErasedFlash()
    {
        VirtualBus bus;
        const QByteArray image = firmwareImage(12345, 9);
        QVERIFY(bus.writeFile(QStringLiteral("fw.bin"), image));
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--firmware"),
                            bus.path(QStringLiteral("fw.bin")) })
                     .code,
                 0);
        const QByteArray flash = bus.dump(Serial, QStringLiteral("flash"));
        QCOMPARE(flash.size(), 0x100000);
        QCOMPARE(flash.left(image.size()), image);
        QCOMPARE(flash.mid(image.size()), QByteArray(0x100000 - image.size(), '\xff'));

        // dump with offset and length, to a file or standard output
        const RunResult part
            = bus.unit({ QStringLiteral("dump"), Serial, QStringLiteral("flash"), QStringLiteral("-"),
                         QStringLiteral("--offset"), QStringLiteral("0x100"), QStringLiteral("--length"),
                         QStringLiteral("64") });
        // With "-" as the file the bytes go to standard output, which must then hold the 64 bytes
        // and nothing else. The numbers are accepted in both notations: 0x100 is 256, and 64 is
        // decimal.
        QCOMPARE(part.code, 0);
        QCOMPARE(part.out, image.mid(0x100, 64));

        // load puts bytes in place as they are
        QVERIFY(bus.writeFile(QStringLiteral("patch.bin"), QByteArray(3, '\x5a')));
        // Programming flash can only clear bits, but load stores instead of programming: bytes 10
        // to 12 become 0x5a whatever they held, with no erase and no alignment needed.
        QCOMPARE(bus.unit({ QStringLiteral("load"), Serial, QStringLiteral("flash"),
                            bus.path(QStringLiteral("patch.bin")), QStringLiteral("--offset"),
                            QStringLiteral("10") })
                     .code,
                 0);
        QByteArray patched = image;
        patched.replace(10, 3, QByteArray(3, '\x5a'));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(image.size()), patched);
    }

    // The steps are commands that need nothing but the serial, since modes() passes them no other
    // argument.
    void modes_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("mode");
        QTest::newRow("created in DFU mode") << QStringList() << "dfu";
        QTest::newRow("unplugged") << QStringList { "unplug" } << "off";
        QTest::newRow("plugged in normally runs the application")
            << QStringList { "unplug", "plug" } << "app";
        QTest::newRow("MODEL held while connecting") << QStringList { "unplug", "enter-dfu" } << "dfu";
        QTest::newRow("plugging a connected unit changes nothing") << QStringList { "plug" } << "dfu";
        QTest::newRow("from its application back to DFU mode")
            << QStringList { "unplug", "plug", "enter-dfu" } << "dfu";
    }

    void modes()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, mode);
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--reenter-after"),
                            QStringLiteral("0") })
                     .code,
                 0);
        // The steps run in order and each has to succeed, including those that change nothing,
        // such as plug on a connected unit.
        for (const QString &step : steps)
            QCOMPARE(bus.unit({ step, Serial }).code, 0);
        // A unit plugged in normally is not coming back to DFU mode by itself,
        // even with a re-entry delay of zero: it never left DFU mode.
        QCOMPARE(bus.mode(Serial), mode);
        // The mode is asked for in three ways, through the fixture, list and show, and all of them
        // must agree.
        QCOMPARE(bus.unit({ QStringLiteral("list") }).out,
                 QStringLiteral("%1 %2\n").arg(Serial, mode).toLatin1());
        QCOMPARE(keyValues(bus.unit({ QStringLiteral("show"), Serial }).out).value(QStringLiteral("mode")),
                 mode);
    }

    void createInOtherModes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("app") << "app";
        QTest::newRow("off") << "off";
        QTest::newRow("dfu") << "dfu";
    }

    // --mode puts the unit into the mode at creation, with no plug, unplug or download before it.
    void createInOtherModes()
    {
        QFETCH(QString, mode);
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--mode"), mode }).code, 0);
        QCOMPARE(bus.mode(Serial), mode);
    }

    // Works in three stages on one unit: options given to create, a set that adds to them, and a
    // set that clears the faults. After each change show has to give the new values and keep those
    // that were not named.
    void settingsAreShown()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--timing"),
                            QStringLiteral("realistic"), QStringLiteral("--pull-after"),
                            QStringLiteral("4096"), QStringLiteral("--leave-error") })
                     .code,
                 0);
        // Only the two named settings may change, so timing, pull_after and leave_error from
        // create are checked again below. The delay is given in seconds and shown in milliseconds:
        // 2.5 becomes 2500.
        QCOMPARE(bus.unit({ QStringLiteral("set"), Serial, QStringLiteral("--corrupt-read"),
                            QStringLiteral("0x08000010"), QStringLiteral("--reenter-after"),
                            QStringLiteral("2.5") })
                     .code,
                 0);
        QMap<QString, QString> st = keyValues(bus.unit({ QStringLiteral("show"), Serial }).out);
        QCOMPARE(st.value(QStringLiteral("serial")), Serial);
        QCOMPARE(st.value(QStringLiteral("timing")), QStringLiteral("realistic"));
        QCOMPARE(st.value(QStringLiteral("pull_after")), QStringLiteral("4096"));
        QCOMPARE(st.value(QStringLiteral("leave_error")), QStringLiteral("1"));
        QCOMPARE(st.value(QStringLiteral("corrupt_read")), QStringLiteral("0x08000010"));
        QCOMPARE(st.value(QStringLiteral("reenter_after_ms")), QStringLiteral("2500"));
        QCOMPARE(st.value(QStringLiteral("vendor")), QStringLiteral("0x0483"));
        QCOMPARE(st.value(QStringLiteral("product")), QStringLiteral("0xdf11"));
        QCOMPARE(st.value(QStringLiteral("swap_before")), QStringLiteral("none"));

        // The ids are taken in either case and shown in lower case, 1D50 as 0x1d50. No unit U7
        // exists on this bus: the partner of a swap is not looked up when it is set.
        QCOMPARE(
            bus.unit({ QStringLiteral("set"), Serial, QStringLiteral("--usb-id"), QStringLiteral("1D50:6017"),
                       QStringLiteral("--swap-before"), QStringLiteral("download"), QStringLiteral("U7") })
                .code,
            0);
        st = keyValues(bus.unit({ QStringLiteral("show"), Serial }).out);
        QCOMPARE(st.value(QStringLiteral("vendor")), QStringLiteral("0x1d50"));
        QCOMPARE(st.value(QStringLiteral("product")), QStringLiteral("0x6017"));
        QCOMPARE(st.value(QStringLiteral("swap_before")), QStringLiteral("download"));
        QCOMPARE(st.value(QStringLiteral("swap_with")), QStringLiteral("U7"));

        // Clearing the faults brings back their resting values, -1 for pull_after, 0 for
        // leave_error and none for corrupt_read and the swap. The re-entry delay keeps its 2500
        // ms, so it does not count as a fault, and another setting may be changed in the same
        // command.
        QCOMPARE(bus.unit({ QStringLiteral("set"), Serial, QStringLiteral("--clear-faults"),
                            QStringLiteral("--timing"), QStringLiteral("fast") })
                     .code,
                 0);
        st = keyValues(bus.unit({ QStringLiteral("show"), Serial }).out);
        QCOMPARE(st.value(QStringLiteral("timing")), QStringLiteral("fast"));
        QCOMPARE(st.value(QStringLiteral("pull_after")), QStringLiteral("-1"));
        QCOMPARE(st.value(QStringLiteral("leave_error")), QStringLiteral("0"));
        QCOMPARE(st.value(QStringLiteral("corrupt_read")), QStringLiteral("none"));
        QCOMPARE(st.value(QStringLiteral("reenter_after_ms")), QStringLiteral("2500"));
        QCOMPARE(st.value(QStringLiteral("swap_before")), QStringLiteral("none"));
        QCOMPARE(st.value(QStringLiteral("swap_with")), QString());
        // The ids are what the device is, not a fault.
        QCOMPARE(st.value(QStringLiteral("vendor")), QStringLiteral("0x1d50"));
    }

    void waitForAMode()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--reenter-after"),
                            QStringLiteral("1") })
                     .code,
                 0);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), firmwareImage(2048, 1)));
        // The ":leave" makes the unit run its application after the download, and that starts the
        // one-second delay. The application mode is not checked in between, because the unit may
        // be back before the next command runs; wait has to succeed then too.
        QCOMPARE(bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                               QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
                               QStringLiteral("-D"), bus.path(QStringLiteral("image.bin")) })
                     .code,
                 0);
        const RunResult back = bus.unit({ QStringLiteral("wait"), Serial, QStringLiteral("dfu"),
                                          QStringLiteral("--timeout"), QStringLiteral("20") });
        QVERIFY2(back.code == 0, qPrintable(back.describe()));
        // Nothing moves this unit to off, so wait gives up after 0.2 seconds with code 1, and its
        // message names both the mode found and the one asked for.
        const RunResult never = bus.unit({ QStringLiteral("wait"), Serial, QStringLiteral("off"),
                                           QStringLiteral("--timeout"), QStringLiteral("0.2") });
        QCOMPARE(never.code, 1);
        QVERIFY(never.err.contains("is dfu, not off"));
    }

    // A second unit stays on the bus to show that only the named one goes. The entry under the bus
    // directory that bears the serial must vanish as well, and removing the unit again fails as
    // for any unknown unit.
    void removeTakesItOffTheBus()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial }).code, 0);
        QCOMPARE(bus.unit({ QStringLiteral("create"), QStringLiteral("SECOND") }).code, 0);
        QCOMPARE(bus.unit({ QStringLiteral("remove"), Serial }).code, 0);
        QCOMPARE(bus.unit({ QStringLiteral("list") }).out, QByteArray("SECOND dfu\n"));
        QVERIFY(!QFileInfo::exists(bus.busDir() + QLatin1Char('/') + Serial));
        QCOMPARE(bus.unit({ QStringLiteral("remove"), Serial }).code, 1);
    }

    // Starts all eight commands before it waits for the first, so that they compete for free
    // numbers. Two creates that picked the same port or device number would make a set smaller
    // than 8, since a set keeps equal values once.
    void concurrentCreatesGetTheirOwnPorts()
    {
        VirtualBus bus;
        std::vector<std::unique_ptr<QProcess>> processes;
        for (int i = 0; i < 8; ++i) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(bus.environment());
            p->start(QStringLiteral(VIRTUAL_UNIT_COMMAND),
                     { QStringLiteral("create"), QStringLiteral("UNIT%1").arg(i) });
            // A QProcess can be neither copied nor moved, so the vector holds pointers to them.
            processes.push_back(std::move(p));
        }
        QSet<QString> ports, devnums;
        for (auto &p : processes) {
            QVERIFY(p->waitForFinished(30000));
            QCOMPARE(p->exitCode(), 0);
        }
        for (int i = 0; i < 8; ++i) {
            const auto st
                = keyValues(bus.unit({ QStringLiteral("show"), QStringLiteral("UNIT%1").arg(i) }).out);
            ports.insert(st.value(QStringLiteral("port")));
            devnums.insert(st.value(QStringLiteral("devnum")));
        }
        QCOMPARE(ports.size(), 8);
        QCOMPARE(devnums.size(), 8);
    }

    // The control command and the tool touch the same unit at once: every state
    // the command reads is complete, and the download is not disturbed.
    void commandWhileTheToolDownloads()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial }).code, 0);
        // A large image keeps the tool busy while the loop below starts its own commands.
        const QByteArray image = firmwareImage(400000, 10);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), image));

        QProcess tool;
        tool.setProcessEnvironment(bus.environment());
        tool.start(QStringLiteral(DFU_UTIL_PATH),
                   { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
                     QStringLiteral("-s"), QStringLiteral("0x08000000:leave"), QStringLiteral("-D"),
                     bus.path(QStringLiteral("image.bin")) });
        QVERIFY(tool.waitForStarted());
        int reads = 0;
        // Goes on until the tool has ended and at least five states have been read, so a quick
        // download still gets its share of checks.
        while (tool.state() != QProcess::NotRunning || reads < 5) {
            const RunResult shown = bus.unit({ QStringLiteral("show"), Serial });
            QCOMPARE(shown.code, 0);
            const auto st = keyValues(shown.out);
            // The count is exact: a key added to or taken from the output of show needs a new
            // number here.
            QCOMPARE(st.size(), 30); // every key, so never half a file
            QVERIFY(st.value(QStringLiteral("downloaded")).toInt() <= image.size());
            // Corruption was never switched on, so this set cannot alter the download. It makes
            // the command act on the unit during the run instead of only reading it.
            QCOMPARE(bus.unit({ QStringLiteral("set"), Serial, QStringLiteral("--no-corrupt-read") }).code,
                     0);
            ++reads;
            // No event loop runs here, so state() would go on saying Running after the tool has
            // ended. Even with a timeout of 0 this call lets QProcess notice the exit; without it
            // the loop would not end.
            tool.waitForFinished(0);
        }
        QVERIFY(tool.state() == QProcess::NotRunning || tool.waitForFinished(60000));
        // An exit code means something only after a normal exit, so a crash is ruled out first.
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        QCOMPARE(bus.mode(Serial), QStringLiteral("app"));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(image.size()), image);
    }
};

QTEST_GUILESS_MAIN(TestVirtualUnitCommand)
#include "test_virtualunit_command.moc"
