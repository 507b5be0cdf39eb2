// The real flashing tool against the virtual unit: it loads the USB stand-in,
// lists, uploads and downloads, and meets the unit's faults.
#include "testcompat.h"
#include "virtualunitfixture.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// Other sorts before Serial as a string, since '2' comes before '3'. listing() relies on this,
// because it sorts the serials to get the expected order and picks the port by comparing with
// Serial. A change to either value must keep that order.
const QString Serial = QStringLiteral("3276387B3034");
const QString Other = QStringLiteral("208338865643");

// Keeps the lines that begin with "Found " and drops the tool's banner, its messages and the empty
// piece after the last newline. The tool prints one such line per alternate setting, so a single
// unit counts as four lines, not one.
QStringList foundLines(const QByteArray &out)
{
    QStringList lines;
    for (const QString &line : QString::fromLatin1(out).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Found ")))
            lines << line;
    return lines;
}

// Builds the exact text the tool should print for one alternate setting, for comparison with
// foundLines(). alt indexes the table of four names and must be from 0 to 3.
QString foundLine(const QString &serial, int devnum, int port, int alt)
{
    // The names are memory maps in DfuSe notation, count times sector size. The flash adds up to 4
    // x 16 + 1 x 64 + 7 x 128 = 1024 KB, which is the 0x100000 bytes the tests below use as the
    // flash size.
    static const char *const names[4] = {
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
        "@Option Bytes  /0x1FFFC000/01*016 e",
        "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
        "@Device Feature/0xFFFF0000/01*004 e",
    };
    // The USB path came (back) with 0.9: 0.8's lines go from the interface
    // straight to the alternate setting.
    const QString path
        = toolVersion() >= QVersionNumber(0, 9) ? QStringLiteral("path=\"1-%1\", ").arg(port) : QString();
    // The path brings its own comma and space, so an empty one leaves no gap: "intf=0, alt=3".
    // With port 1 the same place reads "intf=0, path="1-1", alt=3".
    return QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=%1, cfg=1, intf=0, %2alt=%3, "
                          "name=\"%4\", serial=\"%5\"")
        .arg(devnum)
        .arg(path)
        .arg(alt)
        .arg(QLatin1String(names[alt]), serial);
}

// Asks the unit's control command for its present state and takes the first number after
// "devnum=". The pattern accepts digits alone, so the -1 for a missing entry cannot be mistaken
// for a real device number. The value is good until the unit enumerates again.
int devnumOf(const VirtualBus &bus, const QString &serial)
{
    const QByteArray show = bus.unit({ QStringLiteral("show"), serial }).out;
    const QRegularExpressionMatch m
        = QRegularExpression(QStringLiteral("devnum=(\\d+)")).match(QString::fromLatin1(show));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Looks for a line that starts with the key and an equals sign, so a longer key with the same
// beginning does not match. For "dfu_state=10" the key has 9 characters and the value starts at
// index 10, giving "10".
QString keyValue(const VirtualBus &bus, const QString &serial, const QString &key)
{
    for (const QByteArray &line : bus.unit({ QStringLiteral("show"), serial }).out.split('\n')) {
        if (line.startsWith(key.toLatin1() + '='))
            return QString::fromLatin1(line.mid(key.size() + 1));
    }
    // A text no test expects: an absent key makes the comparison fail and shows the reason in its
    // message, where an empty string would look like an empty value.
    return QStringLiteral("<missing>");
}

// Arguments for writing a raw image to the start of the flash. The "leave" modifier makes the tool
// send the unit out of DFU mode after the write, which is why callers then expect mode "app".
// Callers that address one unit append "-S" and its serial.
const QStringList downloadArgs(const QString &file)
{
    return { QStringLiteral("-d"), QStringLiteral("0483"),
             QStringLiteral("-a"), QStringLiteral("0"),
             QStringLiteral("-s"), QStringLiteral("0x08000000:leave"),
             QStringLiteral("-D"), file };
}

} // namespace

// Each test creates its own VirtualBus, so no unit or fault carries over to the next. A test sets
// the scene with bus.unit(), runs the tool with bus.dfuUtil(), and then checks both sides: the
// tool's exit code and output, and the unit's own memory, mode and DFU state through dump(),
// mode() and keyValue().
class TestVirtualUnitDfuUtil : public QObject
{
    Q_OBJECT

private:
    // A unit whose flash is filled with data everywhere, so that a download
    // shows which sectors it erased.
    static bool createFullUnit(const VirtualBus &bus, const QString &serial, QByteArray *flash)
    {
        *flash = firmwareImage(0x100000, 77);
        // The unit is created only once the image file is written. Callers must check the result,
        // and they keep flash as the reference for sectors a download should leave alone. The OTP
        // type of 3 is what upload() later compares with otpRecord(3).
        return bus.writeFile(QStringLiteral("old.bin"), *flash)
            && bus.unit({ QStringLiteral("create"), serial, QStringLiteral("--otp-type"), QStringLiteral("3"),
                          QStringLiteral("--firmware"), bus.path(QStringLiteral("old.bin")) })
                   .code
            == 0;
    }

private slots:
    // Asks for the version alone, which needs no unit. Anything on the error stream fails the
    // test, so a complaint while the tool loads cannot hide behind an exit code of 0.
    void versionLoadsTheStandIn()
    {
        VirtualBus bus;
        const RunResult r = bus.dfuUtil({ QStringLiteral("-V") });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        // The banner the tool printed at configure time, with the system's libusb.
        QVERIFY2(r.out.startsWith(DFU_UTIL_BANNER "\n\n"), r.out.constData());
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        // The rows below that depend on the version read it from that banner.
        QVERIFY2(toolVersion() >= QVersionNumber(0, 8), DFU_UTIL_BANNER);
    }

    // The units in the second column are created and then unplugged, so they are known to the bus
    // but not connected. That differs from a unit that was never created, and the last row shows
    // it stays out of the list.
    void listing_data()
    {
        QTest::addColumn<QStringList>("dfuUnits");
        QTest::addColumn<QStringList>("absentUnits");
        QTest::newRow("no units") << QStringList() << QStringList();
        QTest::newRow("one unit") << QStringList { Serial } << QStringList();
        QTest::newRow("two units") << QStringList { Serial, Other } << QStringList();
        QTest::newRow("unplugged unit not listed") << QStringList { Serial } << QStringList { Other };
    }

    // Compares the complete list in order, so an extra, missing or misplaced line fails. The
    // device numbers are read from the units rather than written down here, because the bus hands
    // them out.
    void listing()
    {
        QFETCH(QStringList, dfuUnits);
        QFETCH(QStringList, absentUnits);
        VirtualBus bus;
        for (const QString &s : dfuUnits)
            QCOMPARE(bus.unit({ QStringLiteral("create"), s }).code, 0);
        for (const QString &s : absentUnits) {
            QCOMPARE(bus.unit({ QStringLiteral("create"), s }).code, 0);
            QCOMPARE(bus.unit({ QStringLiteral("unplug"), s }).code, 0);
        }

        const RunResult r
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        // The tool prints the last device of the bus first, highest alt first.
        QStringList expected;
        QStringList sorted = dfuUnits;
        sorted.sort();
        // Walks the sorted serials backwards. With two units the expected list is Serial with
        // settings 3, 2, 1, 0, then Other with 3, 2, 1, 0: eight lines. Serial is expected on port
        // 1 and Other on port 2, which fits the rows above, where Serial is created first.
        for (int i = sorted.size() - 1; i >= 0; --i) {
            const int port = sorted[i] == Serial ? 1 : 2;
            for (int alt = 3; alt >= 0; --alt)
                expected << foundLine(sorted[i], devnumOf(bus, sorted[i]), port, alt);
        }
        QCOMPARE(foundLines(r.out), expected);
    }

    // Starts the tool directly instead of through bus.dfuUtil(), because the environment has to
    // differ: VIRTUAL_UNIT_DIR is taken out of a copy and the rest is kept. The tool must then
    // finish normally with an empty list, not fail.
    void listingWithoutBusDirectoryIsEmpty()
    {
        VirtualBus bus;
        QProcess process;
        QProcessEnvironment env = bus.environment();
        env.remove(QStringLiteral("VIRTUAL_UNIT_DIR"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(DFU_UTIL_PATH), { QStringLiteral("-l") });
        // False when the tool did not start or is still running after 30 seconds, so a hang
        // becomes a test failure. The exit code and output are read only after this.
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(foundLines(process.readAllStandardOutput()).isEmpty());
    }

    // The tool still exits with 0 when it cannot open a unit, and its list looks the same as that
    // of an empty bus. The error stream is the one place where the difference shows, so a caller
    // has to read it.
    void unitThatCannotBeOpenedIsLeftOut()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--open-fail") }).code, 0);
        const RunResult r
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
        QCOMPARE(r.code, 0);
        QVERIFY(foundLines(r.out).isEmpty());
        // Left out although it is on the bus in DFU mode; every version names the
        // ids it could not open (0.11 adds the device number and libusb's error).
        QCOMPARE(bus.mode(Serial), QStringLiteral("dfu"));
        QVERIFY2(r.err.contains("Cannot open DFU device 0483:df11"), r.err.constData());
    }

    void upload_data()
    {
        QTest::addColumn<QString>("alt");
        QTest::addColumn<QString>("area");
        QTest::addColumn<quint32>("address");
        QTest::addColumn<int>("length");
        QTest::newRow("OTP area") << "2"
                                  << "otp" << 0x1FFF7800u << 512;
        QTest::newRow("firmware information block") << "0"
                                                    << "flash" << 0x08000000u << 2048;
        // With blocks of 2048 bytes, 5000 bytes take two full blocks and a last one of 904, so
        // both the block count and the short end are exercised.
        QTest::newRow("flash read-back over three blocks") << "0"
                                                           << "flash" << 0x08000000u << 5000;
        // Starts at offset 0xf000 (61440) and ends at 71440. The fourth 16 KB sector ends at
        // 65536, so 4096 bytes come from it and 5904 from the 64 KB sector.
        QTest::newRow("flash across a sector boundary") << "0"
                                                        << "flash" << 0x0800f000u << 10000;
        QTest::newRow("one byte") << "0"
                                  << "flash" << 0x08000000u << 1;
        QTest::newRow("option bytes") << "1"
                                      << "options" << 0x1FFFC000u << 16;
    }

    // Reads part of one memory area through the tool and compares the file with the same part of
    // the unit's own dump. The unit comes from createFullUnit(), so its flash holds a known image
    // and its OTP area a record.
    void upload()
    {
        QFETCH(QString, alt);
        QFETCH(QString, area);
        QFETCH(quint32, address);
        QFETCH(int, length);
        VirtualBus bus;
        QByteArray flash;
        QVERIFY(createFullUnit(bus, Serial, &flash));

        const QString file = bus.path(QStringLiteral("up.bin"));
        const RunResult r = bus.dfuUtil(
            { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), alt, QStringLiteral("-s"),
              QStringLiteral("0x%1:%2").arg(address, 8, 16, QLatin1Char('0')).arg(length),
              QStringLiteral("-U"), file });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        const QByteArray uploaded = VirtualBus::readFile(file);
        QCOMPARE(uploaded.size(), length);
        // A dump starts at the beginning of its area, so the USB address has to be turned into an
        // offset. For 0x0800f000 in the flash that is 0x0800f000 - 0x08000000 = 0xf000.
        const quint32 base = area == QLatin1String("flash") ? 0x08000000u
            : area == QLatin1String("otp")                  ? 0x1FFF7800u
                                                            : 0x1FFFC000u;
        QCOMPARE(uploaded, bus.dump(Serial, area).mid(int(address - base), length));
        // The comparison with the dump shows that the tool and the unit agree. This one also ties
        // the content to the record the unit was created with.
        if (area == QLatin1String("otp"))
            QCOMPARE(uploaded, otpRecord(3));
        // The address carried no "leave", so a read must not send the unit out of DFU mode.
        QCOMPARE(bus.mode(Serial), QStringLiteral("dfu"));
    }

    // Each size ends in a different kind of sector. 5000 ends in the first one, 40000 in the third
    // (below 0xc000), 70000 in the 64 KB sector (below 0x20000) and 200000 in the first 128 KB
    // sector (below 0x40000).
    void downloadRawImage_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("part of one sector") << 5000;
        QTest::newRow("three 16 KB sectors") << 40000;
        QTest::newRow("into the 64 KB sector") << 70000;
        QTest::newRow("into the 128 KB sectors") << 200000;
    }

    // Writes an image over a full flash and checks three ranges of the result: the image itself,
    // the erased rest of the last sector it touched, and the untouched data after that sector. The
    // full flash is needed, because on a blank one the last two ranges would look alike.
    void downloadRawImage()
    {
        QFETCH(int, size);
        VirtualBus bus;
        QByteArray old;
        QVERIFY(createFullUnit(bus, Serial, &old));
        const QByteArray image = firmwareImage(size, 1);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), image));

        const RunResult r = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin"))));
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        QVERIFY(r.out.contains("File downloaded successfully"));
        QVERIFY(r.out.contains("Transitioning to dfuMANIFEST state"));
        QCOMPARE(bus.mode(Serial), QStringLiteral("app"));

        const QByteArray flash = bus.dump(Serial, QStringLiteral("flash"));
        QCOMPARE(flash.size(), 0x100000);
        QCOMPARE(flash.left(size), image);
        // The sectors the image touched are erased beyond it; the others keep their data.
        quint32 end = 0;
        // Ends of the first seven sectors, in rising order. The loop takes the first end that is
        // not below the image size, so an image that stops exactly on a boundary does not count
        // the next sector. For 40000 that is 0xc000 (49152), which leaves 9152 erased bytes to
        // check. The table must reach past the largest size in the data rows, or end stays 0.
        const quint32 sectorEnds[] = { 0x4000, 0x8000, 0xc000, 0x10000, 0x20000, 0x40000, 0x60000 };
        for (quint32 e : sectorEnds)
            if (end == 0 && e >= quint32(size))
                end = e;
        QCOMPARE(flash.mid(size, int(end) - size), QByteArray(int(end) - size, '\xff'));
        QCOMPARE(flash.mid(int(end)), old.mid(int(end)));
    }

    // Writes a DfuSe file, which holds its own target address, so "-s" passes ":leave" with no
    // address in front. The file is first checked with dfu-suffix, so a failure of the container
    // helper is told apart from a failure of the download.
    void downloadDfuseContainer()
    {
        VirtualBus bus;
        QVERIFY(bus.unit({ QStringLiteral("create"), Serial }).code == 0);
        const QByteArray image = firmwareImage(30000, 2);
        QVERIFY(bus.writeFile(QStringLiteral("image.dfu"), dfuseContainer(image, 0x08000000)));
        // Debian's own suffix checker accepts the container.
        const RunResult check = bus.run(QStringLiteral("dfu-suffix"),
                                        { QStringLiteral("-c"), bus.path(QStringLiteral("image.dfu")) });
        // 0x011A is the DFU version that marks a file as DfuSe. The tool's handling of the address
        // inside the file depends on it.
        QVERIFY2(check.code == 0 && check.out.contains("BCD DFU:\t0x011A") && check.err.isEmpty(),
                 qPrintable(check.describe()));

        const RunResult r = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                                          QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral(":leave"),
                                          QStringLiteral("-D"), bus.path(QStringLiteral("image.dfu")) });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        // The tool complains about the suffix when a file has none it accepts. Silence here shows
        // that it took the file as a container and not as raw bytes.
        QVERIFY2(!r.err.contains("suffix"), r.err.constData());
        QCOMPARE(bus.mode(Serial), QStringLiteral("app"));
        const QByteArray flash = bus.dump(Serial, QStringLiteral("flash"));
        QCOMPARE(flash.left(image.size()), image);
        // The image of 30000 bytes ends in the second sector, whose end is 0x8000 (32768), so 2768
        // bytes follow it. They must still read 0xff, which shows that none of the container's
        // header or suffix was written to the flash.
        QCOMPARE(flash.mid(image.size(), 0x8000 - image.size()), QByteArray(0x8000 - image.size(), '\xff'));
    }

    // The release inputs the program embeds: the raw image with the address the
    // program passes, and the container that carries its own address.
    void downloadReleaseInputs_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("address");
        QTest::newRow("raw image") << QStringLiteral(FIRMWARE_BIN_PATH) << QStringLiteral("0x08000000:leave");
        QTest::newRow("DfuSe container") << QStringLiteral(FIRMWARE_DFU_PATH) << QStringLiteral(":leave");
    }

    // Both rows are compared with the raw image, so the container must carry the same firmware,
    // and at the same address. An empty image is turned away first, for it would leave nothing to
    // compare at the end.
    void downloadReleaseInputs()
    {
        QFETCH(QString, file);
        QFETCH(QString, address);
        const QByteArray image = VirtualBus::readFile(QStringLiteral(FIRMWARE_BIN_PATH));
        QVERIFY2(!image.isEmpty(), FIRMWARE_BIN_PATH);
        QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        VirtualBus bus;
        QCOMPARE(
            bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--otp-type"), QStringLiteral("3") })
                .code,
            0);
        const RunResult r
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                            QStringLiteral("0"), QStringLiteral("-s"), address, QStringLiteral("-D"), file });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        QCOMPARE(bus.mode(Serial), QStringLiteral("app"));
        // The download ended with "leave" and the unit now runs its application. It has to be
        // brought back into DFU mode before the tool can read it.
        QCOMPARE(bus.unit({ QStringLiteral("enter-dfu"), Serial }).code, 0);
        // Read back the way the program verifies: exactly as many bytes as the image holds.
        const QString back = bus.path(QStringLiteral("back.bin"));
        const RunResult up
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                            QStringLiteral("0"), QStringLiteral("-s"),
                            QStringLiteral("0x08000000:%1").arg(image.size()), QStringLiteral("-U"), back });
        QVERIFY2(up.code == 0, qPrintable(up.describe()));
        QCOMPARE(VirtualBus::readFile(back), image);
    }

    // After a download the unit leaves the bus and comes back by itself. The test sees it gone,
    // waits for its return, and then compares device numbers.
    void reentersDfuModeAfterTheDelay()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--reenter-after"),
                            QStringLiteral("4") })
                     .code,
                 0);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), firmwareImage(3000, 3)));
        // Has to be read before the download, because the number changes once the unit has left
        // the bus and come back.
        const int devnumBefore = devnumOf(bus, Serial);
        QCOMPARE(bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin")))).code, 0);
        QCOMPARE(bus.mode(Serial), QStringLiteral("app"));
        const QStringList args { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") };
        // The delay must outlast this listing. With a shorter one the unit could be back already,
        // and the check for an empty list would fail.
        QVERIFY(foundLines(bus.dfuUtil(args).out).isEmpty());
        // Runs the tool again on every poll until the four lines of one unit appear, for at most
        // 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(foundLines(bus.dfuUtil(args).out).size(), 4, 20000);
        QCOMPARE(bus.mode(Serial), QStringLiteral("dfu"));
        // A new enumeration, so a new device number.
        QVERIFY(devnumOf(bus, Serial) != devnumBefore);
    }

    // The unit vanishes after it has taken in 10000 of 40000 bytes. The flash then holds three
    // parts: the new bytes, an erased stretch and the old data. Where the old data begins depends
    // on whether the tool erases everything before it writes.
    void cablePulledDuringDownload()
    {
        VirtualBus bus;
        QByteArray old;
        QVERIFY(createFullUnit(bus, Serial, &old));
        QCOMPARE(bus.unit({ QStringLiteral("set"), Serial, QStringLiteral("--pull-after"),
                            QStringLiteral("10000") })
                     .code,
                 0);
        const QByteArray image = firmwareImage(40000, 4);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), image));

        const RunResult r = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin"))));
        // The unit gone from under the tool: what it had taken in is programmed.
        QVERIFY2(r.code == 74, qPrintable(r.describe()));
        QCOMPARE(bus.mode(Serial), QStringLiteral("off"));
        const QByteArray flash = bus.dump(Serial, QStringLiteral("flash"));
        QCOMPARE(flash.left(10000), image.left(10000));
        // Erased: the three sectors the image spans when the tool erases them all
        // first, else only the one the write had reached.
        const int erasedEnd = toolErasesBeforeWriting() ? 0xc000 : 0x4000;
        // If the tool erases first, the erased stretch runs from 10000 to 0xc000, which is 39152
        // bytes. If it erases as it goes, it stops at 0x4000, after 6384 bytes.
        QCOMPARE(flash.mid(10000, erasedEnd - 10000), QByteArray(erasedEnd - 10000, '\xff'));
        QCOMPARE(flash.mid(erasedEnd), old.mid(erasedEnd));

        // Gone from the bus until it is plugged in again.
        const QStringList list { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") };
        QVERIFY(foundLines(bus.dfuUtil(list).out).isEmpty());
        // Stands for plugging the unit in again in DFU mode. Without it the list would stay empty
        // and the second download would find no unit.
        QCOMPARE(bus.unit({ QStringLiteral("enter-dfu"), Serial }).code, 0);
        QCOMPARE(foundLines(bus.dfuUtil(list).out).size(), 4);
        // The fault happens once: the next download goes through.
        const RunResult again = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin"))));
        QVERIFY2(again.code == 0, qPrintable(again.describe()));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(image.size()), image);
    }

    // offset is the place of the first wrong byte in the uploaded file. For "last" that is the end
    // of the first 2048-byte block, 2047; for the address it is 0x08001000 - 0x08000000 = 0x1000.
    void corruptedReadBack_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<int>("offset");
        QTest::newRow("last byte of every block") << "last" << 2047;
        QTest::newRow("one address") << "0x08001000" << 0x1000;
    }

    // The read-back has the right length and the tool reports success, yet one or more bytes are
    // wrong. An exit code of 0 therefore does not prove the content, and a verification has to
    // compare the bytes.
    void corruptedReadBack()
    {
        QFETCH(QString, where);
        QFETCH(int, offset);
        VirtualBus bus;
        const QByteArray image = firmwareImage(6000, 5);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), image));
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--firmware"),
                            bus.path(QStringLiteral("image.bin")), QStringLiteral("--corrupt-read"), where })
                     .code,
                 0);
        const QString file = bus.path(QStringLiteral("up.bin"));
        const RunResult r = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                                          QStringLiteral("0"), QStringLiteral("-s"),
                                          QStringLiteral("0x08000000:6000"), QStringLiteral("-U"), file });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        const QByteArray uploaded = VirtualBus::readFile(file);
        QCOMPARE(uploaded.size(), image.size());
        QVERIFY(uploaded != image);
        // The unit returns the byte with all its bits flipped, for example 0xa5 for 0x5a. The cast
        // is needed because ~ works on an int, which would not compare as a char.
        QCOMPARE(uploaded[offset], char(~image[offset]));
        // Compares only up to the first wrong byte. In the "last" row the later blocks are changed
        // as well, so the rest of the file differs again.
        QCOMPARE(uploaded.left(offset), image.left(offset));
        // The flash itself is intact.
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(image.size()), image);
    }

    // The tool exits with 74 although the image is complete in the flash and the unit already runs
    // its application. A failing exit code after "File downloaded successfully" is therefore no
    // sign that the write went wrong.
    void errorAfterLeave()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--leave-error") }).code, 0);
        const QByteArray image = firmwareImage(20000, 6);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), image));
        const RunResult r = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin"))));
        QCOMPARE(r.code, 74);
        QVERIFY(r.out.contains("File downloaded successfully"));
        QVERIFY2(r.err.contains("Error during download get_status"), r.err.constData());
        QCOMPARE(bus.mode(Serial), QStringLiteral("app"));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(image.size()), image);
    }

    // The unit's DFU state after the run says what went wrong, whatever words the
    // tool found for it: dfuERROR (10) with errWRITE (3) or errERASE (4), or, when
    // the transport failed, dfuIDLE (2) with no error.
    void failingTransfer_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("download");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("dfuState");
        QTest::addColumn<QString>("dfuStatus");
        QTest::newRow("write error") << "--write-error" << true << 74 << "10"
                                     << "3";
        QTest::newRow("erase error") << "--erase-error" << true << 74 << "10"
                                     << "4";
        QTest::newRow("upload error") << "--upload-error" << false << exitCodeOfUsbErrorDuringUpload() << "2"
                                      << "0";
    }

    // Gives a full unit one fault and runs the one transfer that meets it. The checks then go from
    // the tool's exit code to the unit's own state, which tells the faults apart even where the
    // exit codes are equal: write and erase errors both end in 74.
    void failingTransfer()
    {
        QFETCH(QString, fault);
        QFETCH(bool, download);
        QFETCH(int, exitCode);
        QFETCH(QString, dfuState);
        QFETCH(QString, dfuStatus);
        VirtualBus bus;
        QByteArray old;
        QVERIFY(createFullUnit(bus, Serial, &old));
        QCOMPARE(bus.unit({ QStringLiteral("set"), Serial, fault }).code, 0);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), firmwareImage(4000, 7)));
        const RunResult r = download
            ? bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin"))))
            : bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                            QStringLiteral("0"), QStringLiteral("-s"), QStringLiteral("0x08000000:2048"),
                            QStringLiteral("-U"), bus.path(QStringLiteral("up.bin")) });
        QVERIFY2(r.code == exitCode, qPrintable(r.describe()));
        QCOMPARE(bus.mode(Serial), QStringLiteral("dfu"));
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_state")), dfuState);
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_status")), dfuStatus);
        // A failed erase or a failed upload must leave the flash as it was. After a write error
        // this is not checked, since the sector may have been erased before the write was refused.
        if (fault != QLatin1String("--write-error"))
            QCOMPARE(bus.dump(Serial, QStringLiteral("flash")), old);
        // A failed read-back leaves no whole file behind.
        if (!download)
            QVERIFY(VirtualBus::readFile(bus.path(QStringLiteral("up.bin"))).size() < 2048);
    }

    // OTP cells cannot be erased, so the tool writes them as they are: a second
    // record over a programmed slot fails like any write into unerased memory.
    void writeIntoProgrammedOtpFails()
    {
        VirtualBus bus;
        QCOMPARE(
            bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--otp-type"), QStringLiteral("43") })
                .code,
            0);
        QVERIFY(bus.writeFile(QStringLiteral("record.bin"), otpRecord(3).left(16)));
        // No "leave" in the address, so the unit stays in DFU mode. Its state can be read after
        // the failure, and the next write can follow without bringing the unit back.
        const QStringList args { QStringLiteral("-d"), QStringLiteral("0483"),
                                 QStringLiteral("-a"), QStringLiteral("2"),
                                 QStringLiteral("-s"), QStringLiteral("0x1FFF7800"),
                                 QStringLiteral("-D"), bus.path(QStringLiteral("record.bin")) };
        const RunResult r = bus.dfuUtil(args);
        QVERIFY2(r.code == 74, qPrintable(r.describe()));
        // The unit refused the write: dfuERROR with errWRITE.
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_state")), QStringLiteral("10"));
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_status")), QStringLiteral("3"));
        // The cells took old AND new: type 43 (0x2b) AND 3 is 3.
        QCOMPARE(bus.dump(Serial, QStringLiteral("otp")).mid(4, 1), QByteArray(1, '\x03'));

        // The next slot is still unprogrammed and takes the record.
        QVERIFY(bus.writeFile(QStringLiteral("record.bin"), otpRecord(77).left(16)));
        QStringList next = args;
        // Index 5 is the value after "-s". The new address is 16 bytes higher, the length of one
        // record. The unit is still in dfuERROR from the refused write, so this run also shows
        // that the tool clears the error before it writes.
        next[5] = QStringLiteral("0x1FFF7810");
        const RunResult ok = bus.dfuUtil(next);
        QVERIFY2(ok.code == 0, qPrintable(ok.describe()));
        QCOMPARE(bus.dump(Serial, QStringLiteral("otp")).mid(16, 16), otpRecord(77).left(16));
    }

    // Sets up a unit that is already in an error state when the tool finds it. The upload has to
    // succeed anyway, and the unit must end in dfuIDLE (2) with status 0.
    void startInErrorIsCleared()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--start-error") }).code, 0);
        // dfuERROR with errFIRMWARE until the tool clears it.
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_state")), QStringLiteral("10"));
        // The two tens are different things: state 10 is dfuERROR, while status 10 is errFIRMWARE.
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_status")), QStringLiteral("10"));
        const RunResult r
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"),
                            QStringLiteral("2"), QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"),
                            QStringLiteral("-U"), bus.path(QStringLiteral("otp.bin")) });
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        QVERIFY2(r.out.contains("dfuERROR"), r.out.constData());
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_state")), QStringLiteral("2"));
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("dfu_status")), QStringLiteral("0"));
        QCOMPARE(VirtualBus::readFile(bus.path(QStringLiteral("otp.bin"))), QByteArray(512, '\xff'));
    }

    // Only a lower bound: the emulated erase and poll times must be in force.
    void realisticTimingTakesTheChipsTime()
    {
        VirtualBus bus;
        QCOMPARE(bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--timing"),
                            QStringLiteral("realistic") })
                     .code,
                 0);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), firmwareImage(4096, 8)));
        QElapsedTimer timer;
        // Started after the unit and the image are ready, so that only the tool's run is measured.
        // It must take at least 250 + 3 x 104 = 562 ms. An upper limit would depend on how busy
        // the machine is.
        timer.start();
        const RunResult r = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin"))));
        QVERIFY2(r.code == 0, qPrintable(r.describe()));
        // One 16 KB sector erase (250 ms) and three address commands (104 ms each).
        QVERIFY2(timer.elapsed() >= 250 + 3 * 104, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(4096), firmwareImage(4096, 8));
    }
    // Another vendor's device in DFU mode beside the unit: "-d 0483" selects only
    // run-time devices by vendor, so the tool lists it and, without a serial, finds
    // two devices for every transfer. With the unit's serial it uses the unit.
    void foreignVendorDeviceBesideTheUnit()
    {
        VirtualBus bus;
        QCOMPARE(
            bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--otp-type"), QStringLiteral("3") })
                .code,
            0);
        QCOMPARE(bus.unit({ QStringLiteral("create"), Other, QStringLiteral("--usb-id"),
                            QStringLiteral("1d50:6017") })
                     .code,
                 0);
        const RunResult list
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
        QVERIFY2(list.code == 0, qPrintable(list.describe()));
        const QStringList lines = foundLines(list.out);
        // Two devices with four alternate settings each. The two filters below then show that the
        // lines are split evenly between them.
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines.filter(QStringLiteral("Found DFU: [1d50:6017] ver=2200")).size(), 4);
        QCOMPARE(lines.filter(QStringLiteral("Found DFU: [0483:df11] ver=2200")).size(), 4);

        const QStringList otpRead { QStringLiteral("-d"), QStringLiteral("0483"),
                                    QStringLiteral("-a"), QStringLiteral("2"),
                                    QStringLiteral("-s"), QStringLiteral("0x1FFF7800:512"),
                                    QStringLiteral("-U"), bus.path(QStringLiteral("otp.bin")) };
        // The run has to fail before it opens the output file, which the check for a missing file
        // shows. That check must stay ahead of the addressed run, which creates the file under the
        // same name.
        const RunResult unaddressed = bus.dfuUtil(otpRead);
        QCOMPARE(unaddressed.code, 74);
        QVERIFY2(unaddressed.err.contains("More than one DFU capable USB device found!"),
                 qPrintable(unaddressed.describe()));
        QVERIFY(!QFile::exists(bus.path(QStringLiteral("otp.bin"))));

        const RunResult addressed = bus.dfuUtil(otpRead + QStringList { QStringLiteral("-S"), Serial });
        QVERIFY2(addressed.code == 0, qPrintable(addressed.describe()));
        QCOMPARE(VirtualBus::readFile(bus.path(QStringLiteral("otp.bin"))), otpRecord(3));

        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), firmwareImage(4096, 21)));
        const RunResult write = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("image.bin")))
                                            + QStringList { QStringLiteral("-S"), Serial });
        QVERIFY2(write.code == 0, qPrintable(write.describe()));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")).left(4096), firmwareImage(4096, 21));
        // The other device was created without firmware, so its flash is blank. Any byte other
        // than 0xff would mean that the write reached the wrong device.
        QCOMPARE(bus.dump(Other, QStringLiteral("flash")), QByteArray(0x100000, '\xff'));
    }

    // A unit set to give way when the next write's tool run scans the bus: the
    // listing before it still sees the unit, the write's own scan finds the other
    // unit in its place. Addressed by serial, the write finds no unit and writes
    // nothing; unaddressed, it writes the other unit, which shows the swap is real.
    void swapBeforeTheWrite_data()
    {
        QTest::addColumn<bool>("addressed");
        QTest::newRow("write addressed by serial") << true;
        QTest::newRow("write unaddressed") << false;
    }
    void swapBeforeTheWrite()
    {
        QFETCH(bool, addressed);
        VirtualBus bus;
        // The swap is armed on Serial and names the unit that takes its place. Its trigger is a
        // download, so the listing that follows does not set it off.
        QCOMPARE(
            bus.unit({ QStringLiteral("create"), Serial, QStringLiteral("--otp-type"), QStringLiteral("3"),
                       QStringLiteral("--swap-before"), QStringLiteral("download"), Other })
                .code,
            0);
        // Created in mode "off", so that the listing shows Serial alone and the swap has a unit to
        // bring in.
        QCOMPARE(bus.unit({ QStringLiteral("create"), Other, QStringLiteral("--otp-type"),
                            QStringLiteral("43"), QStringLiteral("--mode"), QStringLiteral("off") })
                     .code,
                 0);
        const RunResult list
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
        QCOMPARE(foundLines(list.out).filter(Serial).size(), 4);
        QCOMPARE(bus.mode(Other), QStringLiteral("off"));

        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), firmwareImage(4096, 22)));
        QStringList arguments = downloadArgs(bus.path(QStringLiteral("image.bin")));
        if (addressed)
            arguments << QStringLiteral("-S") << Serial;
        const RunResult write = bus.dfuUtil(arguments);
        // Checked for both rows: the swap took place, and Serial kept its blank flash. Without
        // this, the addressed row could pass on a run in which nothing was swapped.
        QCOMPARE(bus.mode(Serial), QStringLiteral("off"));
        QCOMPARE(bus.dump(Serial, QStringLiteral("flash")), QByteArray(0x100000, '\xff'));
        if (addressed) {
            QCOMPARE(write.code, 74);
            QVERIFY2(write.err.contains("No DFU capable USB device available"), qPrintable(write.describe()));
            // The other unit was on the bus in DFU mode and open to a write, so it stayed blank
            // because of the serial and not because it was out of reach.
            QCOMPARE(bus.mode(Other), QStringLiteral("dfu"));
            QCOMPARE(bus.dump(Other, QStringLiteral("flash")), QByteArray(0x100000, '\xff'));
        } else {
            QVERIFY2(write.code == 0, qPrintable(write.describe()));
            QCOMPARE(bus.dump(Other, QStringLiteral("flash")).left(4096), firmwareImage(4096, 22));
        }
        // Once only.
        QCOMPARE(keyValue(bus, Serial, QStringLiteral("swap_before")), QStringLiteral("none"));
    }

    // While another process holds the unit's interface claim, a transfer finds the
    // unit, cannot claim it and fails before it touches the unit or the file; once
    // the holder has let go or died, the same transfer works.
    void unitClaimedByAnotherProcess_data()
    {
        QTest::addColumn<bool>("download");
        QTest::addColumn<bool>("killed");
        QTest::newRow("download, the holder releases") << true << false;
        QTest::newRow("download, the holder is killed (SIGKILL)") << true << true;
        QTest::newRow("upload, the holder releases") << false << false;
        QTest::newRow("upload, the holder is killed (SIGKILL)") << false << true;
    }
    void unitClaimedByAnotherProcess()
    {
        QFETCH(bool, download);
        QFETCH(bool, killed);
        VirtualBus bus;
        QByteArray old;
        QVERIFY(createFullUnit(bus, Serial, &old));
        const QByteArray image = firmwareImage(20000, 31);
        QVERIFY(bus.writeFile(QStringLiteral("image.bin"), image));
        const QString upFile = bus.path(QStringLiteral("up.bin"));
        // The same arguments serve the refused run and the repeated one, so the holder is the one
        // thing that differs between them.
        const QStringList arguments = download
            ? downloadArgs(bus.path(QStringLiteral("image.bin")))
            : QStringList { QStringLiteral("-d"), QStringLiteral("0483"),
                            QStringLiteral("-a"), QStringLiteral("0"),
                            QStringLiteral("-s"), QStringLiteral("0x08000000:20000"),
                            QStringLiteral("-U"), upFile };

        QProcess holder;
        QVERIFY(bus.startHolder(holder, Serial));
        // A failed check returns from the function at once, so the guard ends the holder on every
        // way out. It is declared after the process and therefore runs before the process object
        // is destroyed. If the holder has already ended, the call changes nothing.
        auto endHolder = scopeGuard([&] {
            holder.kill();
            holder.waitForFinished();
        });
        // The listing only opens the unit: it still shows it.
        const RunResult list
            = bus.dfuUtil({ QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l") });
        QCOMPARE(foundLines(list.out).size(), 4);

        const RunResult refused = bus.dfuUtil(arguments);
        QVERIFY2(refused.finished && refused.code != 0, qPrintable(refused.describe()));
        QCOMPARE(bus.mode(Serial), QStringLiteral("dfu"));
        QVERIFY(bus.dump(Serial, QStringLiteral("flash")) == old);
        QVERIFY(!QFile::exists(upFile));
        QCOMPARE(holder.state(), QProcess::Running);

        // Two ways to end the claim. SIGKILL gives the holder no chance to clean up, so the claim
        // must lapse with the process. Closing its input is the signal to let go by itself.
        if (killed)
            QVERIFY(::kill(pid_t(holder.processId()), SIGKILL) == 0);
        else
            holder.closeWriteChannel();
        // The holder must be gone before the transfer is tried again, or the claim could still
        // stand and the second run would be refused as well.
        QVERIFY(holder.waitForFinished(30000));
        const RunResult again = bus.dfuUtil(arguments);
        QVERIFY2(again.code == 0, qPrintable(again.describe()));
        // Shows that the repeated run really did its work: the download has replaced the start of
        // the flash, or the upload has brought back the first 20000 bytes of the old content.
        if (download)
            QVERIFY(bus.dump(Serial, QStringLiteral("flash")).left(image.size()) == image);
        else
            QVERIFY(VirtualBus::readFile(upFile) == old.left(20000));
    }

    // Two tool runs at once: while one writes at the chip's speed, a second one,
    // read or write, is refused and changes nothing; the first completes. A first
    // write killed half-way frees the unit for the next one at once.
    void secondToolRunDuringAWrite_data()
    {
        QTest::addColumn<bool>("killFirst");
        QTest::newRow("the first write completes") << false;
        QTest::newRow("the first write is killed (SIGKILL)") << true;
    }
    void secondToolRunDuringAWrite()
    {
        QFETCH(bool, killFirst);
        VirtualBus bus;
        QByteArray old;
        QVERIFY(createFullUnit(bus, Serial, &old));
        // The chip's real timing stretches the first write. Without it the write could be over
        // before the two other runs have been tried.
        QCOMPARE(bus.unit({ QStringLiteral("set"), Serial, QStringLiteral("--timing"),
                            QStringLiteral("realistic") })
                     .code,
                 0);
        // Into the 64 KB sector: several seconds of erasing and writing.
        const QByteArray first = firmwareImage(70000, 41);
        const QByteArray second = firmwareImage(70000, 42);
        QVERIFY(bus.writeFile(QStringLiteral("first.bin"), first));
        QVERIFY(bus.writeFile(QStringLiteral("second.bin"), second));

        // Runs in the background under its own QProcess, since the other runs have to happen while
        // it works. It needs the bus's environment to find the same unit. Both output channels are
        // merged so that a failure message below holds everything it printed.
        QProcess writer;
        writer.setProcessEnvironment(bus.environment());
        writer.setProcessChannelMode(QProcess::MergedChannels);
        writer.start(QStringLiteral(DFU_UTIL_PATH), downloadArgs(bus.path(QStringLiteral("first.bin"))));
        QVERIFY(writer.waitForStarted(10000));
        auto endWriter = scopeGuard([&] {
            writer.kill();
            writer.waitForFinished();
        });
        // The text includes the process number, so the wait ends only when this very run holds the
        // unit. Waiting for the process to start would not be enough, for one of the later runs
        // could then claim the unit first.
        const QString claimed = QStringLiteral("claimed by process %1").arg(writer.processId());
        QTRY_COMPARE_WITH_TIMEOUT(bus.claimState(Serial), claimed, 30000);

        const QString upFile = bus.path(QStringLiteral("up.bin"));
        const RunResult read = bus.dfuUtil(
            { QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"),
              QStringLiteral("-s"), QStringLiteral("0x08000000:2048"), QStringLiteral("-U"), upFile });
        const RunResult write = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("second.bin"))));
        // Both came while the first run still held the unit.
        QCOMPARE(bus.claimState(Serial), claimed);
        // Together with the claim this proves the overlap. Had the first run ended earlier, the
        // results of the other two would say nothing about two runs at once.
        QCOMPARE(writer.state(), QProcess::Running);
        QVERIFY2(read.finished && read.code != 0, qPrintable(read.describe()));
        QVERIFY2(write.finished && write.code != 0, qPrintable(write.describe()));
        QVERIFY(!QFile::exists(upFile));

        if (killFirst) {
            QVERIFY(::kill(pid_t(writer.processId()), SIGKILL) == 0);
            QVERIFY(writer.waitForFinished(30000));
            QCOMPARE(writer.exitStatus(), QProcess::CrashExit);
            QCOMPARE(bus.mode(Serial), QStringLiteral("dfu"));
            // The claim is free and the unit is still in DFU mode, so the next run can start
            // without plugging the unit in again. Its image has the same size and covers the same
            // sectors, so it replaces what the killed run had left there.
            QCOMPARE(bus.claimState(Serial), QStringLiteral("free"));
            const RunResult after = bus.dfuUtil(downloadArgs(bus.path(QStringLiteral("second.bin"))));
            QVERIFY2(after.code == 0, qPrintable(after.describe()));
            QVERIFY(bus.dump(Serial, QStringLiteral("flash")).left(second.size()) == second);
        } else {
            // The wait is long because the write runs at the chip's speed. Afterwards the flash
            // must hold the first image, which shows that the two refused runs did not disturb it.
            QVERIFY(writer.waitForFinished(120000));
            QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0,
                     writer.readAll().right(2000).constData());
            QCOMPARE(bus.mode(Serial), QStringLiteral("app"));
            QVERIFY(bus.dump(Serial, QStringLiteral("flash")).left(first.size()) == first);
        }
    }
};

// Runs the tests without a GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestVirtualUnitDfuUtil)
#include "test_virtualunit_dfuutil.moc"
