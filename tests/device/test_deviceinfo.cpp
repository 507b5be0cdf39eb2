/*
 * Tests how a unit's OTP area and the start of its flash become a DeviceInfo record, using a shell
 * script in place of the flashing tool. setUnit stores what the script hands back, identifyDevice
 * or readDeviceFwInfo runs it, and the checks compare return code, output, record, logged messages
 * and the script's own log of runs. init builds a new tool folder for each test and cleanup
 * restores the command table, while the work folder is shared by the whole process. The script's
 * log grows across setUnit calls within one test, so expected call lists count each run since the
 * test began or since calls.txt was removed.
 */
#include "deviceinfo.h"
#include "identification.h"
#include "messagecapture.h"
#include "standintool.h"
#include "testcompat.h"
#include "workdir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Twelve hex digits, the form identifyDevice accepts; unfitSerialStartsNoTool shows which forms it
// refuses.
const QString unitSerial = QStringLiteral("3276387B3034");

// Erased memory reads as 0xFF, so this stands for an area that was never written.
QByteArray erased(int size)
{
    return QByteArray(size, '\xff');
}

// A 512-byte OTP area with one record in its first slot.
QByteArray otpArea(quint8 type, const QByteArray &variant = QByteArray("\xff\xff\xff", 3))
{
    // The record is 4 marker bytes, 1 type byte, 3 variant bytes and 8 filler bytes, 16 in all. It
    // replaces exactly 16 bytes, so the area stays 512 bytes long, which matters because a read of
    // any other size is refused.
    QByteArray area = erased(512);
    area.replace(0, 16, QByteArray("\x11\x47\x23\x01", 4) + char(type) + variant + QByteArray(8, '\x5a'));
    return area;
}

// Pads a text with zero bytes to a field of 32: "C2" gets 30 of them. The text must not exceed 32
// bytes, or the fields after it in the block would move.
QByteArray textField(const QByteArray &text)
{
    return text + QByteArray(32 - text.size(), '\0');
}

// The first 2048 flash bytes with an information block at 428 holding one pair.
QByteArray flashStart(quint8 type, const QByteArray &revision,
                      const QByteArray &variant = QByteArray("\xff\xff\xff", 3))
{
    QByteArray image = erased(2048);
    // Start marker, type and variant take 8 bytes, the four text fields 4 * 32 = 128 and the end
    // marker 4, so the block is 140 bytes long and covers offsets 428 to 567. The fields are name,
    // revision, and then the key and value of the one pair.
    const QByteArray block = QByteArray("\x12\x47\x23\x01", 4) + char(type) + variant + textField("Halo-7")
        + textField(revision) + textField("Tag") + textField("v1") + QByteArray("\x13\x47\x23\x01", 4);
    // Replacing as many bytes as the block has keeps the image at 2048, the size asked for in a
    // flash read.
    image.replace(428, block.size(), block);
    return image;
}

// The text expected for flashStart(3, "C2"). The key and value of the pair are padded with blanks,
// and the trailing ones count because the messages are compared whole.
QString kestrelC2Text()
{
    return QStringLiteral(
        "FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: Halo-7\n  Rev.: C2\n  Details:\n    "
        "Tag                            : v1                             ");
}

// How the debug stream shows a quoted text with line feeds.
QString quoted(QString text)
{
    // Works on a copy of the argument, since replace changes the string in place. "a\nb" with a
    // real line feed becomes "a\nb" with a backslash and an n, between quotes.
    return QLatin1Char('"') + text.replace(QLatin1Char('\n'), QStringLiteral("\\n")) + QLatin1Char('"');
}

// The report that identification appends to the tool's output, and also logs, when the OTP product
// and the firmware product differ. fwText is the full text of the firmware block, or the "Invalid"
// text when there is none.
QString mismatchReport(const QString &otpProduct, const QString &fwText)
{
    return QStringLiteral("FW assumed invalid because of product type mismatch.\nOTP contains") + otpProduct
        + QStringLiteral("\nwhereas FW contains\n") + fwText;
}

// Compares two records field by field, so that a failure names the field that differs. A failed
// check returns from this function only: the test is marked as failed, but the caller carries on
// with its next line.
void compareRecords(const DeviceInfo &actual, const DeviceInfo &expected)
{
    QCOMPARE(actual.valid, expected.valid);
    QCOMPARE(actual.fw_revision, expected.fw_revision);
    // A null and an empty QString compare equal, so the line above cannot tell "no revision" from
    // an empty one.
    QCOMPARE(actual.fw_revision.isNull(), expected.fw_revision.isNull());
    QCOMPARE(actual.device_type, expected.device_type);
    QVERIFY(actual.otp_info.product == expected.otp_info.product);
    // rawType is checked apart from the product, so a difference in it is reported by its own
    // values.
    QCOMPARE(actual.otp_info.product.rawType, expected.otp_info.product.rawType);
    QCOMPARE(actual.otp_info.payload, expected.otp_info.payload);
    QCOMPARE(actual.otp_info.valid, expected.otp_info.valid);
    QCOMPARE(actual.otp_info.blank, expected.otp_info.blank);
    QVERIFY(actual.fw_info.product == expected.fw_info.product);
    QCOMPARE(actual.fw_info.name, expected.fw_info.name);
    QCOMPARE(actual.fw_info.revision, expected.fw_info.revision);
    QCOMPARE(actual.fw_info.details, expected.fw_info.details);
    QCOMPARE(actual.fw_info.valid, expected.fw_info.valid);
}

} // namespace

// Target of the queued call in crossesThreadsQueued. take has to be a slot because it is invoked
// by name, and it keeps a copy of the record for the comparison.
class Receiver : public QObject
{
    Q_OBJECT
public:
    DeviceInfo received;
public slots:
    void take(const DeviceInfo &info) { received = info; }
};

// Each test describes a unit with setUnit, starts a MessageCapture just before the call it checks,
// and then looks at calls() to see which reads were started. The slots ending in _data supply the
// rows of the slot with the same name.
class TestDeviceInfo : public QObject
{
    Q_OBJECT

private:
    // Holds the script, its fixtures and its logs. Created in init and deleted in cleanup, so no
    // test sees the fixtures of another.
    QTemporaryDir *m_toolDir = nullptr;
    // Copy of the command table from before setToolDirectory, put back in cleanup.
    QMap<int, ToolCommand> m_originalTable;

    QString toolFile(const QString &name) const { return pathIn(*m_toolDir, name); }

    // What the unit hands back: OTP area and flash start, each either written to
    // the path the tool is given (the value of "-U"), left unwritten, or failing.
    void setUnit(const QByteArray &otp, const QByteArray &flash, int otpExit = 0, int flashExit = 0)
    {
        // Removes the fixtures of an earlier setUnit in the same test, including .put files, so
        // putInPlace has to come after setUnit. calls.txt and serials.txt are left alone and keep
        // growing.
        for (const char *name : { "otp.bin", "flash.bin", "otp.exit", "flash.exit", "otp.put", "flash.put" })
            QFile::remove(toolFile(name));
        // The checks inside return from the lambda only, so a failed write marks the test as
        // failed without stopping setUnit.
        const auto write = [this](const QString &name, const QByteArray &bytes) {
            QFile file(toolFile(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
        };
        // Null and empty differ here: QByteArray() writes no fixture, so the tool leaves no file,
        // while QByteArray("") writes an empty fixture and the tool leaves a file of 0 bytes.
        if (!otp.isNull())
            write("otp.bin", otp);
        if (!flash.isNull())
            write("flash.bin", flash);
        // Zero means success and needs no file. The script looks for the .exit file before it
        // copies anything, so a run with an exit code leaves no target file even when otp holds
        // data.
        if (otpExit)
            write("otp.exit", QByteArray::number(otpExit));
        if (flashExit)
            write("flash.exit", QByteArray::number(flashExit));
    }

    // Instead of writing the file, the tool run for that area (otp or flash) ends
    // with success after running `command` with $target set to the file's path.
    void putInPlace(const QString &kind, const QString &command)
    {
        // The script looks for the .put file before the .bin file, so the command wins when both
        // are there.
        QFile file(toolFile(kind + QStringLiteral(".put")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(command.toUtf8());
    }

    // One line per tool run: what it read, and "stale" when its target file was
    // already there when it started.
    QStringList calls() const
    {
        // No log file means that the tool was never started, which gives an empty list rather than
        // an error.
        QFile file(toolFile("calls.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // Each entry ends in a line feed, so "otp\nflash\n" splits into "otp", "flash" and an
        // empty text, which is dropped here.
        lines.removeLast();
        return lines;
    }

    // The messages of identification itself, without the runner's start and exit lines.
    static QStringList identificationMessages(const MessageCapture &capture)
    {
        // The start and exit lines carry the command line with its temporary paths; without them
        // the rest can be compared as fixed texts, in the order they were logged.
        QStringList result;
        for (const QString &text : capture.texts()) {
            if (!text.startsWith(QLatin1String("Start ")) && !text.startsWith(QLatin1String("Exit with")))
                result << text;
        }
        return result;
    }

    // Puts a file where the tool would write one, without running the tool, to play the part of a
    // leftover from another unit.
    static void writeWorkFile(FileId id, const QByteArray &bytes)
    {
        QFile file(workFilePath(id));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    // A non-empty directory in place of a file: it cannot be removed as a file.
    static void blockWorkFile(FileId id)
    {
        // The path of the work file itself becomes the directory, and "inside" keeps it from being
        // empty. cleanup has to take it away again.
        QVERIFY(QDir().mkpath(workFilePath(id) + QStringLiteral("/inside")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(workDir.isValid());
        // Makes DeviceInfo known to the meta-type system, which the queued call in
        // crossesThreadsQueued relies on.
        registerDeviceMetaTypes();
    }

    // Prepares a fresh tool folder with the script in it and a work folder without uploaded files,
    // before each test and each data row.
    void init()
    {
        m_toolDir = new QTemporaryDir;
        QVERIFY(m_toolDir->isValid());
        // Has to be copied before setToolDirectory, so that cleanup brings back the table as it
        // was before this test.
        m_originalTable = toolCommands();
        setToolDirectory(m_toolDir->path());
        // Copies the fixture for the area it is asked for (OTP: "-a 2", flash: "-a 0")
        // to its last argument, or fails when an exit code is set for that area.
        const QString body = QStringLiteral(R"sh(dir='%1'
target=; serial=; previous=
for argument in "$@"; do
  case $previous in -U) target=$argument ;; -S) serial=$argument ;; esac
  previous=$argument
done
echo "$serial" >> "$dir/serials.txt"
case " $* " in
  *" -a 2 "*) kind=otp ;;
  *" -a 0 "*) kind=flash ;;
  *) kind=other ;;
esac
if [ -e "$target" ]; then echo "$kind stale" >> "$dir/calls.txt"; else echo "$kind" >> "$dir/calls.txt"; fi
if [ -f "$dir/$kind.exit" ]; then printf 'cannot read %s\n' "$kind"; exit "$(cat "$dir/$kind.exit")"; fi
if [ -f "$dir/$kind.put" ]; then . "$dir/$kind.put"; printf 'read %s\n' "$kind"; exit 0; fi
if [ -f "$dir/$kind.bin" ]; then cp "$dir/$kind.bin" "$target"; fi
printf 'read %s\n' "$kind")sh")
                                 .arg(m_toolDir->path());
        // The script takes the tool's own file name, so the command table finds it in the folder
        // set above. An empty result means that it could not be written.
        QVERIFY(!writeStandInTool(m_toolDir->path(), dfuUtilExeName, body).isEmpty());
        // The work folder outlives a test, and cleanup removes only directories from it. Files
        // that an earlier test uploaded go here.
        for (FileId id : { UploadedOtp, UploadedFwInfo })
            QVERIFY(removeStaleFile(workFilePath(id)));
    }

    // Undoes init and blockWorkFile, so the next test starts from the original command table.
    void cleanup()
    {
        // Only directories left by blockWorkFile are handled here. Left in place, they would make
        // removeStaleFile fail in the next init, because a directory with content cannot be
        // removed as a file.
        for (FileId id : { UploadedOtp, UploadedFwInfo }) {
            if (QFileInfo(workFilePath(id)).isDir())
                QDir(workFilePath(id)).removeRecursively();
        }
        toolCommands() = m_originalTable;
        setToolDirectory(QString());
        delete m_toolDir;
    }

    // Rows pair an OTP area with a flash start. deviceType is the expected type both in the record
    // and in its OTP product; messages lists what identification logs, in order. Without a
    // mismatch the last two messages are the record and the firmware text; with one, a single
    // message equal to the whole output takes their place.
    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("otp");
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<int>("flashExit");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("deviceType");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<bool>("fwValid");
        QTest::addColumn<QString>("fwRevision");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("messages");

        const QString blankOtpText
            = QStringLiteral("OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n");
        const QString kestrelOtpText
            = QStringLiteral("OTP info:\nMarker valid\nProduct: ProductInfo: KSTR (3)\n");
        const QString invalidFwText = QStringLiteral("FW info:\n\tInvalid");
        // Logged when the flash was read but neither marker of the information block was found, as
        // in erased flash.
        const QString noMarkers = QStringLiteral("index_beg =  -1 index_end =  -1");
        const QString notUsed = QStringLiteral("Device not used, has invalid info in its OTP info.");
        // Stays null, which outcomes checks apart from the value: no revision has to be a null
        // string, not an empty one.
        const QString noRevision;

        // An OTP product that is invalid and a flash without a block do not count as a mismatch:
        // the output is the tool's text alone, and the record is valid although both parts are
        // empty.
        QTest::newRow("blank OTP, erased flash")
            << erased(512) << erased(2048) << 0 << true << 0 << true << false << noRevision << "read otp\n"
            << QStringList { "read otp\n OTP is blank.\n", quoted(blankOtpText), noMarkers,
                             "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n", invalidFwText };
        {
            // The block decodes well, but its type 3 does not fit the 0 of a blank OTP. fwValid is
            // therefore false and no revision is given.
            const QString report = mismatchReport("ProductInfo: invalid (0)", kestrelC2Text());
            QTest::newRow("blank OTP, firmware of a product")
                << erased(512) << flashStart(3, "C2") << 0 << true << 0 << true << false << noRevision
                << "read otp\n" + report
                << QStringList { "read otp\n OTP is blank.\n", quoted(blankOtpText), "read otp\n" + report };
        }
        QTest::newRow("same product on OTP and flash")
            << otpArea(3) << flashStart(3, "C2") << 0 << true << 3 << false << true << "C2"
            << "read otp\n"
            << QStringList { quoted(kestrelOtpText), "DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC2\n",
                             kestrelC2Text() };
        {
            // Same type 3 on both sides, but the flash has variant 01 ff ff where the OTP has ff
            // ff ff. The product comparison includes these bytes, so it is a mismatch. The
            // firmware text adds the raw bytes [03 01 ff ff], which it leaves out when the variant
            // is all 0xFF.
            const QString fwText
                = QStringLiteral("FW info:\n  Type: ProductInfo: KSTR (3) [03 01 ff ff]\n  Name: Halo-7\n  "
                                 "Rev.: C2\n  Details:\n    "
                                 "Tag                            : v1                             ");
            const QString report = mismatchReport("ProductInfo: KSTR (3)", fwText);
            QTest::newRow("firmware variant bytes differ")
                << otpArea(3) << flashStart(3, "C2", QByteArray("\x01\xff\xff", 3)) << 0 << true << 3 << false
                << false << noRevision << "read otp\n" + report
                << QStringList { quoted(kestrelOtpText), "read otp\n" + report };
        }
        {
            // Shared by the next two rows: erased flash and a failed flash read give the same
            // record and output.
            const QString report = mismatchReport("ProductInfo: KSTR (3)", invalidFwText);
            QTest::newRow("OTP product, erased flash")
                << otpArea(3) << erased(2048) << 0 << true << 3 << false << false << noRevision
                << "read otp\n" + report
                << QStringList { quoted(kestrelOtpText), noMarkers, "read otp\n" + report };
            // Exit code 5 of the flash read does not become the result of identification, which
            // still ends with 0. The message about the markers is missing here because there was
            // no data to search.
            QTest::newRow("OTP product, flash read fails")
                << otpArea(3) << flashStart(3, "C2") << 5 << true << 3 << false << false << noRevision
                << "read otp\n" + report << QStringList { quoted(kestrelOtpText), "read otp\n" + report };
        }
        {
            // The OTP says 3 and the flash says 43. deviceType follows the OTP.
            const QString fwText = QStringLiteral(
                "FW info:\n  Type: ProductInfo: MRLN (43)\n  Name: Halo-7\n  Rev.: C2\n  Details:\n    "
                "Tag                            : v1                             ");
            const QString report = mismatchReport("ProductInfo: KSTR (3)", fwText);
            QTest::newRow("OTP product, firmware of another product")
                << otpArea(3) << flashStart(43, "C2") << 0 << true << 3 << false << false << noRevision
                << "read otp\n" + report << QStringList { quoted(kestrelOtpText), "read otp\n" + report };
        }
        // All zero bytes hold no marker, just like a blank area, but they are not 0xFF. So blank
        // is false and the "OTP is blank" message does not appear, while the OTP text is the same.
        QTest::newRow("OTP written without a usable record, erased flash")
            << QByteArray(512, '\0') << erased(2048) << 0 << true << 0 << false << false << noRevision
            << "read otp\n"
            << QStringList { quoted(blankOtpText), noMarkers,
                             "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n", invalidFwText };
        {
            const QString report = mismatchReport("ProductInfo: invalid (0)", kestrelC2Text());
            QTest::newRow("OTP written without a usable record, firmware of a product")
                << QByteArray(512, '\0') << flashStart(3, "C2") << 0 << true << 0 << false << false
                << noRevision << "read otp\n" + report
                << QStringList { quoted(blankOtpText), "read otp\n" + report };
        }
        // Type 0 on both sides is a match, so the firmware block stays valid and its revision X1
        // reaches the record, even though the product itself reads as invalid.
        QTest::newRow("OTP type 0, firmware of type 0 with a revision")
            << otpArea(0) << flashStart(0, "X1") << 0 << true << 0 << false << true << "X1"
            << "read otp\n"
            << QStringList {
                   notUsed, quoted(blankOtpText), "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\tX1\n",
                   "FW info:\n  Type: ProductInfo: invalid (0)\n  Name: Halo-7\n  Rev.: X1\n  Details:\n    "
                   "Tag                            : v1                             "
               };
        {
            // Type 255 is kept as the device type, unlike the unlisted 77 below. It therefore
            // differs from the 0 of a flash without a block, and even erased flash gives a
            // mismatch.
            const QString report = mismatchReport("ProductInfo: undefined (255)", invalidFwText);
            QTest::newRow("OTP type 255, erased flash")
                << otpArea(255) << erased(2048) << 0 << true << 255 << false << false << noRevision
                << "read otp\n" + report
                << QStringList { notUsed,
                                 quoted("OTP info:\nMarker invalid\nProduct: ProductInfo: undefined (255)\n"),
                                 noMarkers, "read otp\n" + report };
        }
        // 77 is 0x4d, the first of the raw bytes in the message. A type that is not in the table
        // is named once in the log and then recorded as 0, so with erased flash there is no
        // mismatch.
        QTest::newRow("OTP type not in the table, erased flash")
            << otpArea(77) << erased(2048) << 0 << true << 0 << false << false << noRevision << "read otp\n"
            << QStringList {
                   "Unknown device type according to OTP info,  \"ProductInfo: unknown (254) [4d ff ff ff]\"",
                   quoted(blankOtpText), noMarkers, "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n",
                   invalidFwText
               };
        {
            // The report names the OTP product as "invalid (0)", what the record holds by then,
            // and not as the unknown type 77 that was read.
            const QString report = mismatchReport("ProductInfo: invalid (0)", kestrelC2Text());
            QTest::newRow("OTP type not in the table, firmware of a product")
                << otpArea(77) << flashStart(3, "C2") << 0 << true << 0 << false << false << noRevision
                << "read otp\n" + report
                << QStringList { "Unknown device type according to OTP info,  \"ProductInfo: unknown (254) "
                                 "[4d ff ff ff]\"",
                                 quoted(blankOtpText), "read otp\n" + report };
        }
    }
    void outcomes()
    {
        QFETCH(QByteArray, otp);
        QFETCH(QByteArray, flash);
        QFETCH(int, flashExit);
        QFETCH(bool, valid);
        QFETCH(int, deviceType);
        QFETCH(bool, blank);
        QFETCH(bool, fwValid);
        QFETCH(QString, fwRevision);
        QFETCH(QString, output);
        QFETCH(QStringList, messages);

        // The OTP read succeeds in each row; only the flash read can fail here.
        setUnit(otp, flash, 0, flashExit);
        DeviceInfo info;
        MessageCapture capture;
        const ToolResult result = identifyDevice(unitSerial, info);
        // Zero for each row: a mismatch, a blank OTP or a flash read that exits with an error is a
        // finding about the unit, not a failed identification.
        QCOMPARE(result.code, 0);
        QCOMPARE(result.output, output);
        QCOMPARE(info.valid, valid);
        QCOMPARE(int(info.device_type), deviceType);
        QCOMPARE(int(info.otp_info.product.type), deviceType);
        QCOMPARE(info.otp_info.blank, blank);
        QCOMPARE(info.fw_info.valid, fwValid);
        QCOMPARE(info.fw_revision, fwRevision);
        QCOMPARE(info.fw_revision.isNull(), fwRevision.isNull());
        QCOMPARE(identificationMessages(capture), messages);
        // Both areas are read in each row, OTP first, and neither target file was there when the
        // tool started.
        QCOMPARE(calls(), QStringList({ "otp", "flash" }));
    }

    // The firmware block stays as decoded, apart from the flag the mismatch clears.
    void mismatchKeepsTheDecodedBlock()
    {
        // Types 3 and 43 differ, so the block is marked invalid. Its type and the revision "C9"
        // can still be read in fw_info, while the record's own fw_revision stays null.
        setUnit(otpArea(3), flashStart(43, "C9"));
        DeviceInfo info;
        MessageCapture capture;
        QCOMPARE(identifyDevice(unitSerial, info).code, 0);
        QVERIFY(!info.fw_info.valid);
        QCOMPARE(int(info.fw_info.product.type), 43);
        QCOMPARE(info.fw_info.revision, QStringLiteral("C9"));
        QVERIFY(info.fw_revision.isNull());
    }

    // Two codes, to show that the tool's own exit code is handed on and not replaced by a general
    // one.
    void failedOtpReadLeavesTheRecordUntouched_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::newRow("tool exits with 74") << 74;
        QTest::newRow("tool exits with 1") << 1;
    }
    void failedOtpReadLeavesTheRecordUntouched()
    {
        QFETCH(int, exitCode);
        // A record that differs from the default in every field.
        setUnit(otpArea(3), flashStart(3, "C2"));
        // Filled by a real identification, so that the OTP and firmware parts hold data that a
        // reset would lose.
        DeviceInfo previous;
        {
            MessageCapture quiet;
            QCOMPARE(identifyDevice(unitSerial, previous).code, 0);
        }
        // These two values differ from what identification would set, so a record that was written
        // again would show.
        previous.valid = false;
        previous.fw_revision = QStringLiteral("kept");
        // Drops the log entries of the run above; the list checked below then holds the failing
        // run alone.
        QFile::remove(toolFile("calls.txt"));

        // The fixtures describe a blank unit. If the failure were ignored, the record would change
        // to that of a blank unit.
        setUnit(erased(512), erased(2048), exitCode);
        DeviceInfo info = previous;
        MessageCapture capture;
        const ToolResult result = identifyDevice(unitSerial, info);
        QCOMPARE(result.code, exitCode);
        QCOMPARE(result.output, QStringLiteral("cannot read otp\n"));
        compareRecords(info, previous);
        // Without the OTP area there is nothing to compare the firmware with, so the flash read is
        // not started.
        QCOMPARE(calls(), QStringList { "otp" });
        QCOMPARE(identificationMessages(capture), QStringList());
    }

    void toolThatCannotRunLeavesTheRecordUntouched()
    {
        QVERIFY(QFile::remove(toolFile(dfuUtilExeName)));
        DeviceInfo previous;
        // Any value other than the default 0 will do, so that a reset of the record would be seen.
        previous.device_type = 11;
        DeviceInfo info = previous;
        MessageCapture capture;
        QCOMPARE(identifyDevice(unitSerial, info).code, -1);
        compareRecords(info, previous);
    }

    // The tool finds neither file when it starts, and a unit that hands back
    // nothing never shows the previous unit's data.
    void filesAreDeletedBeforeEachRead()
    {
        setUnit(otpArea(3), flashStart(3, "C2"));
        DeviceInfo first;
        MessageCapture capture;
        QCOMPARE(identifyDevice(unitSerial, first).code, 0);
        QCOMPARE(first.fw_revision, QStringLiteral("C2"));
        // The first unit's files have to be there at this point, or the second half would prove
        // nothing about deleting them.
        QVERIFY(QFile::exists(workFilePath(UploadedOtp)));
        QVERIFY(QFile::exists(workFilePath(UploadedFwInfo)));

        // The second unit hands back the OTP area but no firmware block.
        setUnit(otpArea(43), QByteArray());
        DeviceInfo second;
        // The script ends with success but leaves no flash file. That is an error (-1), and the
        // record stays at its defaults although the OTP area of type 43 was read well.
        QCOMPARE(identifyDevice(unitSerial, second).code, -1);
        compareRecords(second, DeviceInfo());
        QVERIFY(!QFile::exists(workFilePath(UploadedFwInfo)));
        // Four runs from two identifications, none marked "stale": each file was gone before the
        // tool started for it.
        QCOMPARE(calls(), QStringList({ "otp", "flash", "otp", "flash" }));
    }

    void staleFilesFromOutsideAreNotRead()
    {
        // The planted files describe a complete unit of type 3 with C2, and the tool hands back a
        // blank OTP and no flash file. If the planted firmware file were read, identification
        // would succeed instead of ending with -1.
        writeWorkFile(UploadedOtp, otpArea(3));
        writeWorkFile(UploadedFwInfo, flashStart(3, "C2"));
        setUnit(erased(512), QByteArray());
        DeviceInfo info;
        MessageCapture capture;
        QCOMPARE(identifyDevice(unitSerial, info).code, -1);
        compareRecords(info, DeviceInfo());
        QCOMPARE(calls(), QStringList({ "otp", "flash" }));
    }

    // A read the tool ends with success but that leaves less than was asked for,
    // no file, or not a file the tool wrote is no picture of the unit: it is an
    // identification error, and the record stays as it was passed in. A short OTP
    // area that reads all 0xFF would otherwise pass for a blank one.
    void unusableReadsAreIdentificationErrors_data()
    {
        // Two columns choose the file: a non-null array is copied to the target, and a null one
        // leaves the field to the command in put, or to no file at all.
        QTest::addColumn<QByteArray>("otp"); // null: written by `put`
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<QString>("put"); // "otp|flash:command"
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("calls");

        const QStringList both { "otp", "flash" };
        const QStringList otpOnly { "otp" };
        const QString otpNotRead = QStringLiteral("read otp\nOTP area not read: ");
        const QString fwNotRead = QStringLiteral("read otp\nFirmware information block not read: ");
        QTest::newRow("OTP read of 100 bytes, all 0xFF")
            << erased(100) << flashStart(3, "C1") << QString()
            << otpNotRead + "the tool read 100 of the 512 bytes asked for" << otpOnly;
        QTest::newRow("OTP read of 511 bytes")
            << otpArea(3).left(511) << flashStart(3, "C1") << QString()
            << otpNotRead + "the tool read 511 of the 512 bytes asked for" << otpOnly;
        // An empty but non-null array, so the tool does leave a file, of 0 bytes. The reason
        // differs from that of a missing file.
        QTest::newRow("OTP read of 0 bytes")
            << QByteArray("") << flashStart(3, "C1") << QString()
            << otpNotRead + "the tool read 0 of the 512 bytes asked for" << otpOnly;
        // One byte too many is refused like one too few; the file is not cut to 512 bytes.
        QTest::newRow("OTP read of 513 bytes")
            << otpArea(3) + '\xff' << flashStart(3, "C1") << QString()
            << otpNotRead + "the file holds more than the 512 bytes asked for" << otpOnly;
        QTest::newRow("OTP read leaving no file") << QByteArray() << flashStart(3, "C1") << QString()
                                                  << otpNotRead + "the tool left no file" << otpOnly;
        // The link leads to a full and valid area of 512 bytes, so a check of the size alone would
        // accept it.
        QTest::newRow("OTP file a link to an area of the product")
            << QByteArray() << flashStart(3, "C1") << "otp:ln -s \"$dir/product-otp.bin\" \"$target\""
            << otpNotRead + "a symbolic link, not a file the tool wrote" << otpOnly;
        // A hard link is a regular file of the right size; what gives it away is that the file has
        // more than one name.
        QTest::newRow("OTP file a second name of an area of the product")
            << QByteArray() << flashStart(3, "C1") << "otp:ln \"$dir/product-otp.bin\" \"$target\""
            << otpNotRead + "a file with another name too, not a file the tool wrote" << otpOnly;
        QTest::newRow("OTP file a directory")
            << QByteArray() << flashStart(3, "C1") << "otp:mkdir \"$target\""
            << otpNotRead + "not a regular file" << otpOnly;
        // The information block ends at offset 567, so it lies whole within these 1000 bytes and
        // could be decoded. The read is refused for its length alone.
        QTest::newRow("firmware block read of 1000 bytes")
            << otpArea(3) << flashStart(3, "C1").left(1000) << QString()
            << fwNotRead + "the tool read 1000 of the 2048 bytes asked for" << both;
        QTest::newRow("firmware block read leaving no file")
            << otpArea(3) << QByteArray() << QString() << fwNotRead + "the tool left no file" << both;
        QTest::newRow("firmware block file a link")
            << otpArea(3) << QByteArray() << "flash:ln -s \"$dir/product-flash.bin\" \"$target\""
            << fwNotRead + "a symbolic link, not a file the tool wrote" << both;
    }
    void unusableReadsAreIdentificationErrors()
    {
        QFETCH(QByteArray, otp);
        QFETCH(QByteArray, flash);
        QFETCH(QString, put);
        QFETCH(QString, reason);
        QFETCH(QStringList, calls);
        {
            // Complete areas for the rows whose command links to them. They lie in the tool folder
            // under names that setUnit does not remove.
            QFile file(toolFile("product-otp.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(otpArea(3));
        }
        {
            QFile file(toolFile("product-flash.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(flashStart(3, "C1"));
        }
        // setUnit first, because it deletes the .put file that putInPlace writes.
        setUnit(otp, flash);
        // The text before the first colon names the area and all that follows is the command, so a
        // command may contain colons itself.
        if (!put.isEmpty())
            putInPlace(put.section(':', 0, 0), put.section(':', 1));
        DeviceInfo previous;
        previous.device_type = 30;
        previous.fw_revision = QStringLiteral("kept");
        DeviceInfo info = previous;
        MessageCapture capture;
        const ToolResult result = identifyDevice(unitSerial, info);
        QCOMPARE(result.code, -1);
        QCOMPARE(result.output, reason);
        compareRecords(info, previous);
        // The fetched column hides the member function of the same name, hence this->.
        QCOMPARE(this->calls(), calls);
        QVERIFY(capture.contains(QStringLiteral("Not reading \"")));
        QVERIFY2(!capture.contains(QStringLiteral("OTP is blank")),
                 "a short read was taken for a blank area");
    }

    // Every read carries the serial of the unit the worker listed, so the tool
    // reads that unit and no other device on the bus.
    void readsAddressTheListedUnit()
    {
        setUnit(otpArea(3), flashStart(3, "C2"));
        DeviceInfo info;
        MessageCapture capture;
        QCOMPARE(identifyDevice(unitSerial, info).code, 0);
        // The script adds the value of -S on each run, so two reads give two lines.
        QFile file(toolFile("serials.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), (unitSerial + "\n" + unitSerial + "\n").toUtf8());
        // The start line in the log shows the arguments as they were passed, with the OTP target
        // and the serial next to each other.
        QVERIFY(capture.contains(
            QStringLiteral("\"-U\", \"%1\", \"-S\", \"%2\")").arg(workFilePath(UploadedOtp), unitSerial)));
    }

    // A serial the listing would not give never reaches a command line.
    void unfitSerialStartsNoTool_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::newRow("empty") << QString();
        QTest::newRow("not hex") << "UNKNOWN";
        QTest::newRow("an option") << "-D";
        // Each half would be accepted alone; joined by a comma they are not one serial.
        QTest::newRow("two serials") << unitSerial + "," + unitSerial;
    }
    void unfitSerialStartsNoTool()
    {
        QFETCH(QString, serial);
        setUnit(otpArea(3), flashStart(3, "C2"));
        DeviceInfo previous;
        previous.device_type = 11;
        DeviceInfo info = previous;
        MessageCapture capture;
        QCOMPARE(identifyDevice(serial, info).code, -1);
        compareRecords(info, previous);
        // The :: is needed because the test slot readDeviceFwInfo hides the function of that name
        // inside this class.
        QVERIFY(!::readDeviceFwInfo(serial).valid);
        // An empty list means that neither identifyDevice nor readDeviceFwInfo started the tool.
        QCOMPARE(calls(), QStringList());
    }

    // Reads the firmware block alone, without the OTP area. No product is compared, so a block
    // that decodes is valid as it stands.
    void readDeviceFwInfo_data()
    {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<int>("flashExit");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("revision");
        QTest::newRow("block on the unit") << flashStart(3, "C2") << 0 << true << "C2";
        QTest::newRow("erased flash") << erased(2048) << 0 << false << QString();
        QTest::newRow("read fails after writing") << flashStart(3, "C2") << 3 << false << QString();
    }
    void readDeviceFwInfo()
    {
        QFETCH(QByteArray, flash);
        QFETCH(int, flashExit);
        QFETCH(bool, valid);
        QFETCH(QString, revision);
        // A failing read must not be answered from an earlier unit's file.
        writeWorkFile(UploadedFwInfo, flashStart(3, "OLD"));
        // No OTP fixture is needed, since only the flash is read; the check of calls() below
        // confirms it.
        setUnit(QByteArray(), flash, 0, flashExit);
        MessageCapture capture;
        const FW_Info info = ::readDeviceFwInfo(unitSerial);
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.revision, revision);
        QCOMPARE(calls(), QStringList { "flash" });
    }

    // When the old OTP file cannot be removed, the tool is not started at all and identification
    // ends with -1, so old data cannot pass for a new read.
    void undeletableOtpFileStopsIdentification()
    {
        blockWorkFile(UploadedOtp);
        setUnit(otpArea(3), flashStart(3, "C2"));
        DeviceInfo previous;
        previous.device_type = 30;
        previous.fw_revision = QStringLiteral("kept");
        DeviceInfo info = previous;
        MessageCapture capture;
        const ToolResult result = identifyDevice(unitSerial, info);
        QCOMPARE(result.code, -1);
        const QString path = workFilePath(UploadedOtp);
        // The output gives the path bare, while the logged message below has it in quotes.
        QCOMPARE(result.output,
                 QStringLiteral("Could not remove the stale file, so the tool is not started to rewrite it: ")
                     + path);
        QCOMPARE(capture.texts(QtInfoMsg),
                 QStringList {
                     QStringLiteral(
                         "Could not remove the stale file, so the tool is not started to rewrite it: \"%1\"")
                         .arg(path) });
        compareRecords(info, previous);
        QCOMPARE(calls(), QStringList());
    }

    // Unlike the OTP file, a firmware file that cannot be removed does not end identification: the
    // result is 0 and the unit counts as one without readable firmware.
    void undeletableFwInfoFileGivesNoFirmware()
    {
        blockWorkFile(UploadedFwInfo);
        setUnit(otpArea(3), flashStart(3, "C2"));
        const QString path = workFilePath(UploadedFwInfo);
        const QString message
            = QStringLiteral(
                  "Could not remove the stale file, so the tool is not started to rewrite it: \"%1\"")
                  .arg(path);
        {
            // The inner block ends this capture before identifyDevice runs, so each capture holds
            // the messages of one call.
            MessageCapture capture;
            const FW_Info info = ::readDeviceFwInfo(unitSerial);
            QVERIFY(!info.valid);
            QVERIFY(info.revision.isNull());
            QCOMPARE(capture.texts(), QStringList { message });
            QCOMPARE(calls(), QStringList());
        }
        DeviceInfo info;
        MessageCapture capture;
        const ToolResult result = identifyDevice(unitSerial, info);
        QCOMPARE(result.code, 0);
        QCOMPARE(int(info.device_type), 3);
        QVERIFY(!info.fw_info.valid);
        QVERIFY(info.fw_revision.isNull());
        QVERIFY(capture.texts().contains(message));
        // Type 3 from the OTP against no firmware block is reported as a mismatch, as with erased
        // flash.
        QVERIFY(result.output.endsWith(mismatchReport("ProductInfo: KSTR (3)", "FW info:\n\tInvalid")));
        // The call in the block above started no tool, so the one entry is the OTP read of
        // identifyDevice.
        QCOMPARE(calls(), QStringList { "otp" });
    }

    void text_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("deviceType");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("text");
        QTest::newRow("identified unit") << true << 3 << "C2"
                                         << "DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC2\n";
        QTest::newRow("no revision") << true << 255 << QString()
                                     << "DeviceInfo:\n\tDevice type:\t255\n\tFW_revision:\t\n";
        // The type and revision are set, but a record that is not valid prints neither of them.
        QTest::newRow("not read") << false << 3 << "C2"
                                  << "DeviceInfo:\nInvalid";
    }
    void text()
    {
        QFETCH(bool, valid);
        QFETCH(int, deviceType);
        QFETCH(QString, revision);
        QFETCH(QString, text);
        DeviceInfo info;
        info.valid = valid;
        info.device_type = quint8(deviceType);
        info.fw_revision = revision;
        QCOMPARE(deviceInfoText(info), text);
    }

    // A record is streamed without quotes, where a QString gets them. The blank before "next"
    // shows that the stream goes back to its normal spacing after the record.
    void streamedUnquoted()
    {
        DeviceInfo info;
        info.valid = true;
        info.device_type = 3;
        info.fw_revision = QStringLiteral("C2");
        MessageCapture capture;
        qInfo() << "Unit:" << info << QStringLiteral("next");
        QCOMPARE(capture.texts(),
                 QStringList { "Unit: DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC2\n \"next\"" });
    }

    // Other tests compare with DeviceInfo() to show that nothing was written, so these defaults
    // are part of what they check.
    void defaultRecord()
    {
        const DeviceInfo info;
        QVERIFY(!info.valid);
        QVERIFY(info.fw_revision.isNull());
        QCOMPARE(int(info.device_type), 0);
        QVERIFY(!info.otp_info.valid);
        QVERIFY(!info.otp_info.blank);
        QVERIFY(!info.fw_info.valid);
    }

    // The worker hands its record to the GUI thread in a queued call.
    void crossesThreadsQueued()
    {
        setUnit(otpArea(3), flashStart(3, "C2"));
        DeviceInfo info;
        {
            MessageCapture quiet;
            QCOMPARE(identifyDevice(unitSerial, info).code, 0);
        }
        // The receiver lives in the test's own thread; Qt::QueuedConnection still sends the record
        // through the event queue, as a call between threads would.
        Receiver receiver;
        QVERIFY(QMetaObject::invokeMethod(&receiver, "take", Qt::QueuedConnection, Q_ARG(DeviceInfo, info)));
        // The slot runs only when events are processed. QTRY_COMPARE does that while it waits; a
        // plain QCOMPARE would still see the empty record.
        QTRY_COMPARE(receiver.received.fw_revision, QStringLiteral("C2"));
        compareRecords(receiver.received, info);
    }
};

// Runs with a QCoreApplication, which gives the queued call its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestDeviceInfo)
#include "test_deviceinfo.moc"
