/*
 * Checks how listings in dfu-util's output format are sorted into no unit, one unit, several units
 * or an invalid count, and which serials are reported. The helpers at the top build listing text,
 * and the data functions pair such text with the expected result. The classification tests hand
 * the text straight to classifyDfuList, while listThroughTheTool has a shell script print it, so
 * that starting the process and handling its exit are covered too. The script lives in a temporary
 * directory that init sets up and cleanup removes around each data row.
 */
#include "dfulist.h"
#include "messagecapture.h"
#include "standintool.h"
#include "toolrunner.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString banner = QStringLiteral("dfu-util 0.11\n"
                                      "\n"
                                      "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                                      "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
                                      "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                                      "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n"
                                      "\n");

// Indexed by the alternate setting number, so the order matters: entry 0 is the internal flash and
// entry 3 the device feature, as in the captured listing further down.
const char *altNames[] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

// One line as dfu-util prints it for an STM32 in its system bootloader.
QString line(int alt, const QString &serialField, const QString &release = QStringLiteral("2200"),
             int devnum = 10)
{
    // The last arg call fills %4 and %5 in one pass, so a percent sign in the name would not be
    // taken for a place marker of the serial field.
    return QStringLiteral("Found DFU: [0483:df11] ver=%1, devnum=%2, cfg=1, intf=0, path=\"1-1\", alt=%3, "
                          "name=\"%4\", %5\n")
        .arg(release)
        .arg(devnum)
        .arg(alt)
        .arg(QLatin1String(altNames[alt]), serialField);
}

// A unit whose alternate settings carry the name `name`, which the unit itself
// supplies and the tool prints between quotes as it stands.
QString namedUnit(const QString &name, const QString &serial)
{
    // Name and serial go in with a single arg call, because a name is free text: with chained
    // calls, a marker such as %3 inside it would be replaced by the serial.
    QString text;
    for (int alt = 3; alt >= 0; --alt)
        text += QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=10, cfg=1, intf=0, path=\"1-1\", "
                               "alt=%1, name=\"%2\", serial=\"%3\"\n")
                    .arg(alt)
                    .arg(name, serial);
    return text;
}

// A unit lists its alternate settings from the highest down.
QString unit(const QString &serial, int lines = 4, int devnum = 10)
{
    // `lines` cuts the listing short from the low end: 4 gives settings 3, 2, 1, 0, 3 gives 3, 2,
    // 1, and 1 gives only 3. It must not exceed 4, since the next index into altNames would be -1.
    QString text;
    for (int alt = 3; alt > 3 - lines; --alt)
        text += line(alt, QStringLiteral("serial=\"%1\"").arg(serial), QStringLiteral("2200"), devnum);
    return text;
}

// Both serials contain a hex letter, which the rows on upper and lower case depend on: toLower()
// turns this one into 3276387b3034, a different string.
const QString serialA = QStringLiteral("3276387B3034");
const QString serialB = QStringLiteral("3574364C3034");

} // namespace

// Needed for DfuListClass to serve as a test data column. It has to stand at global scope, outside
// the unnamed namespace, and before the class that uses the type.
Q_DECLARE_METATYPE(DfuListClass)

class TestDfuList : public QObject
{
    Q_OBJECT

private:
    // Owned by the test object from init to cleanup. Qt Test calls that pair around every data
    // row, so no script or arguments file is left over from the row before.
    QTemporaryDir *m_dir = nullptr;

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        setToolDirectory(m_dir->path());
    }
    void cleanup()
    {
        // The tool directory is reset first, so it does not name a directory that the delete
        // removes from disk.
        setToolDirectory(QString());
        delete m_dir;
    }

    void classify_data()
    {
        // Names and types of the columns must match the QFETCH lines in classify(), which looks
        // them up at run time.
        QTest::addColumn<QString>("output");
        QTest::addColumn<DfuListClass>("verdict");
        QTest::addColumn<QStringList>("serials");

        const QString one = unit(serialA);
        QTest::newRow("empty output") << QString() << no_dfu_device << QStringList();
        QTest::newRow("banner only, as with no unit") << banner << no_dfu_device << QStringList();
        QTest::newRow("one unit, bare lines") << one << one_dfu_device << QStringList { serialA };
        QTest::newRow("one unit after the banner")
            << banner + one << one_dfu_device << QStringList { serialA };
        QTest::newRow("banner, other text and empty lines around")
            << banner + "Deducing device DFU version from functional descriptor length\n\n" + one + "\n\n"
            << one_dfu_device << QStringList { serialA };
        // Banner and device lines both get the CR, so the serial's closing quote is followed by CR
        // LF on each device line.
        QString crlf = banner + one;
        crlf.replace("\n", "\r\n");
        QTest::newRow("CR LF line ends") << crlf << one_dfu_device << QStringList { serialA };
        QString lastWithoutLineEnd = one;
        lastWithoutLineEnd.chop(1);
        QTest::newRow("last line without line feed")
            << lastWithoutLineEnd << one_dfu_device << QStringList { serialA };
        QTest::newRow("lower-case hex serial")
            << unit("3276387b3034") << one_dfu_device << QStringList { "3276387b3034" };

        // Printed by Debian's dfu-util 0.11 for one unit, byte for byte.
        QTest::newRow("captured listing of dfu-util 0.11") << banner
                + "Found DFU: [0483:df11] ver=2200, devnum=3, cfg=1, intf=0, path=\"1-1\", alt=3, "
                  "name=\"@Device Feature/0xFFFF0000/01*004 e\", serial=\"3276387B3034\"\n"
                  "Found DFU: [0483:df11] ver=2200, devnum=3, cfg=1, intf=0, path=\"1-1\", alt=2, "
                  "name=\"@OTP Memory /0x1FFF7800/01*512 e,01*016 e\", serial=\"3276387B3034\"\n"
                  "Found DFU: [0483:df11] ver=2200, devnum=3, cfg=1, intf=0, path=\"1-1\", alt=1, "
                  "name=\"@Option Bytes  /0x1FFFC000/01*016 e\", serial=\"3276387B3034\"\n"
                  "Found DFU: [0483:df11] ver=2200, devnum=3, cfg=1, intf=0, path=\"1-1\", alt=0, "
                  "name=\"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg\", "
                  "serial=\"3276387B3034\"\n" << one_dfu_device
                                                           << QStringList { serialA };
        // An invalid count of lines still reports the serial that was read, so a filled list of
        // serials does not by itself mean a usable unit.
        QTest::newRow("three lines") << banner + unit(serialA, 3) << invalid_dfu_device
                                     << QStringList { serialA };
        QTest::newRow("one line") << unit(serialA, 1) << invalid_dfu_device << QStringList { serialA };
        QTest::newRow("five lines, one serial") << unit(serialA) + line(0, "serial=\"" + serialA + "\"")
                                                << invalid_dfu_device << QStringList { serialA };
        // The two device numbers, 11 and 10, do not make this two units: with one serial
        // throughout, it counts as eight lines of the same unit, and that is invalid.
        QTest::newRow("two units sharing one serial (eight lines)") << banner + unit(serialA, 4, 11)
                + unit(serialA, 4, 10) << invalid_dfu_device << QStringList { serialA };

        QTest::newRow("two units") << banner + unit(serialB, 4, 11) + unit(serialA, 4, 10)
                                   << multiple_dfu_devices << QStringList { serialB, serialA };
        // A serial is listed whenever it differs from the line before, not once per distinct
        // value: A A B A gives A, B, A. Four lines in total must not pass for one complete unit.
        QTest::newRow("serials alternating A A B A")
            << unit(serialA, 2) + unit(serialB, 1) + unit(serialA, 1) << multiple_dfu_devices
            << QStringList { serialA, serialB, serialA };
        QTest::newRow("serials differing only in case")
            << unit(serialA, 2) + unit(serialA.toLower(), 2) << multiple_dfu_devices
            << QStringList { serialA, serialA.toLower() };

        QTest::newRow("empty serial") << line(3, "serial=\"\"") << no_dfu_device << QStringList();
        QTest::newRow("serial not hex (STM32FxSTM32)")
            << unit("STM32FxSTM32") << no_dfu_device << QStringList();
        QTest::newRow("serial UNKNOWN") << unit("UNKNOWN") << no_dfu_device << QStringList();
        QTest::newRow("serial with a trailing space")
            << unit("3276387B3034 ") << no_dfu_device << QStringList();
        QTest::newRow("no serial field") << line(3, "x=\"1\"") << no_dfu_device << QStringList();
        // The line without a serial ends the reading: serial A, read before it, stays in the list,
        // serial B after it is not reached, and the verdict falls back to no device.
        QTest::newRow("good lines, then one without serial: stops there")
            << unit(serialA, 2) + line(1, "serial=\"\"") + unit(serialB, 1) << no_dfu_device
            << QStringList { serialA };

        QString indented = one;
        indented.replace("Found DFU", " Found DFU");
        QTest::newRow("indented lines are not device lines") << indented << no_dfu_device << QStringList();
        // The indented line is skipped rather than treated as an error, which leaves three device
        // lines and so an invalid count.
        QTest::newRow("one of four lines indented")
            << unit(serialA, 3) + " " + line(0, "serial=\"" + serialA + "\"") << invalid_dfu_device
            << QStringList { serialA };
        QTest::newRow("other release only")
            << line(3, "serial=\"" + serialA + "\"", "0200") << no_dfu_device << QStringList();
        // The 2100 line carries the other serial on purpose. If it were counted, the serials would
        // be B, A and the verdict several devices.
        QTest::newRow("old bootloader release 2100 beside one unit")
            << line(0, "serial=\"" + serialB + "\"", "2100") + one << one_dfu_device
            << QStringList { serialA };
        QTest::newRow("run-time interface is not a DFU-mode line")
            << QString(one).replace("Found DFU", "Found Runtime") << no_dfu_device << QStringList();
        QTest::newRow("other vendor in DFU mode beside the unit")
            << "Found DFU: [1d50:6017] ver=0000, devnum=5, cfg=1, intf=0, path=\"1-2\", alt=0, "
               "name=\"Flash\", serial=\"ABCDEF\"\n"
                + one
            << one_dfu_device << QStringList { serialA };

        // The serial is the line's own attribute, the last one, never text from the name.
        QTest::newRow("serial text inside the name")
            << namedUnit("@Internal Flash serial=\"DEADBEEF\" /0x08000000/04*016Kg", serialA)
            << one_dfu_device << QStringList { serialA };
        // The printed line then reads name="@Flash", serial="DEADBEEF", serial="3276387B3034",
        // with two well-formed serial attributes, of which the last must win.
        QTest::newRow("name closing its quote and adding a serial attribute")
            << namedUnit("@Flash\", serial=\"DEADBEEF", serialA) << one_dfu_device << QStringList { serialA };
        // When the last attribute is not hex, there must be no falling back to the DEADBEEF before
        // it.
        QTest::newRow("name holding a serial attribute, the unit's serial not hex")
            << namedUnit("@Flash\", serial=\"DEADBEEF", "UNKNOWN") << no_dfu_device << QStringList();
        // Taking the serial from the name would give serial A on all eight lines, hiding that two
        // units are attached.
        QTest::newRow("name holding another unit's serial, two units")
            << namedUnit("x\", serial=\"" + serialA, serialB) + unit(serialA) << multiple_dfu_devices
            << QStringList { serialB, serialA };
        QTest::newRow("text after the serial attribute")
            << unit(serialA).replace("\"\n", "\" x\n") << no_dfu_device << QStringList();
        QTest::newRow("device text in the middle of a line")
            << "note: " + line(3, "serial=\"" + serialA + "\"") << no_dfu_device << QStringList();
    }
    // The serials are compared in order as well as by value, so they must come out in the order of
    // the listing.
    void classify()
    {
        QFETCH(QString, output);
        QFETCH(DfuListClass, verdict);
        QFETCH(QStringList, serials);
        const DfuListClassification result = classifyDfuList(output);
        QCOMPARE(result.verdict, verdict);
        QCOMPARE(result.serials, serials);
    }

    void unitSerials_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("upper-case hex") << serialA << true;
        QTest::newRow("lower-case hex") << serialA.toLower() << true;
        QTest::newRow("one digit") << "0" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("not hex") << "UNKNOWN" << false;
        QTest::newRow("option-like") << "-D" << false;
        QTest::newRow("with a space") << serialA + " " << false;
        QTest::newRow("with a comma, the tool's separator of two serials")
            << serialA + "," + serialB << false;
        // A regular expression ending in $ also matches before a final line feed, so this row
        // fails if the check is anchored that way.
        QTest::newRow("with a line feed at the end") << serialA + "\n" << false;
        // QString keeps its own length, so the NUL is a real thirteenth character here and not the
        // end of the text.
        QTest::newRow("with a NUL") << serialA + QChar(0) << false;
    }
    void unitSerials()
    {
        QFETCH(QString, serial);
        QFETCH(bool, accepted);
        QCOMPARE(isUnitSerial(serial), accepted);
    }

    void lineWithoutSerialIsLoggedAsItStands()
    {
        MessageCapture capture;
        const QString full = line(2, "serial=\"\"");
        // The line feed is swapped for a CR, and the call below adds the line feed again, so the
        // bad line ends in CR LF. The CR must still appear in the logged text.
        const QString bad = full.left(full.size() - 1) + "\r";
        classifyDfuList(unit(serialA, 1) + bad + "\n" + unit(serialA, 2));
        const QStringList debug = capture.texts(QtDebugMsg);
        QCOMPARE(debug.size(), 1);
        // qDebug prints a QString in quotes with inner quotes and control characters escaped, so
        // the expected text is built the same way. The copy is needed because replace() changes
        // the string in place.
        QCOMPARE(debug.first(),
                 QString("\"" + QString(bad).replace("\"", "\\\"").replace("\r", "\\r") + "\""));
    }

    // Whatever the listing says, the poll sees status 1 unless exactly one unit
    // is there, and a failed run counts as no unit.
    void listThroughTheTool_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("serials");
        QTest::newRow("one unit") << "printf '%s' \"$LISTING_ONE\"" << 0 << QStringList { serialA };
        QTest::newRow("no unit") << "printf '%s' \"$LISTING_BANNER\"" << 1 << QStringList();
        QTest::newRow("three lines") << "printf '%s' \"$LISTING_THREE\"" << 1 << QStringList { serialA };
        QTest::newRow("two units") << "printf '%s' \"$LISTING_TWO\"" << 1 << QStringList { serialB, serialA };
        // The same listing gives status 0 in the first row. Here the exit code overrules it, and
        // the serials are dropped too.
        QTest::newRow("exit code 74 with a good listing")
            << "printf '%s' \"$LISTING_ONE\"; exit 74" << 1 << QStringList();
        // $$ is the shell's own process id, so the script dies by a signal after printing, instead
        // of ending with an exit code.
        QTest::newRow("crash after a good listing")
            << "printf '%s' \"$LISTING_ONE\"; kill -KILL $$" << 1 << QStringList();
    }
    void listThroughTheTool()
    {
        QFETCH(QString, body);
        QFETCH(int, status);
        QFETCH(QStringList, serials);
        // The listings travel through the environment, which the child process inherits, so their
        // quotes and line feeds need no escaping in the script. They must be set before the tool
        // is started.
        qputenv("LISTING_ONE", (banner + unit(serialA)).toUtf8());
        qputenv("LISTING_BANNER", banner.toUtf8());
        qputenv("LISTING_THREE", (banner + unit(serialA, 3)).toUtf8());
        qputenv("LISTING_TWO", (banner + unit(serialB, 4, 11) + unit(serialA)).toUtf8());
        const QString argumentsFile = m_dir->path() + "/arguments.txt";
        // The script first writes its arguments to the file, one per line, and then runs the row's
        // body, so they are recorded even when the body fails or kills the shell. In the template,
        // arg() replaces only %1 and leaves the shell's %s alone.
        writeStandInTool(m_dir->path(), "dfu-util",
                         QString("printf '%s\\n' \"$@\" > '%1'\n").arg(argumentsFile) + body);

        const DfuDeviceList list = listDfuDevices();
        QCOMPARE(list.status, status);
        QCOMPARE(list.serials, serials);

        QFile file(argumentsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Pins the exact arguments and their order: the listing is limited by vendor id alone,
        // without a product id.
        QCOMPARE(QString::fromUtf8(file.readAll()), QString("-d\n0483\n-l\n"));
    }
};

// The guiless main creates a QCoreApplication, so this test needs no display. The moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDfuList)
#include "test_dfulist.moc"
