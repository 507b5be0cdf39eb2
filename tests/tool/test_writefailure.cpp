/*
 * Feeds texts of several dfu-util versions, with an exit code, to classifyWrite and
 * classifyReadBack and checks which WriteFailure comes back. The helpers build standard output in
 * the order the tool prints it: preamble for opening the unit, then writeStart or an upload bar
 * for the transfer. Rows add the standard error text, often with noise in front such as a suffix
 * warning or a refusal of another device. Many rows differ in one fragment only, so together they
 * pin which message decides when several are present. A last table checks the reason id given for
 * a failure.
 */
#include "writefailure.h"

#include <QtTest>

// addColumn and QFETCH carry the enum through Qt's meta-type system, so the declaration has to
// stand at global scope and before the first use of WriteFailure in a table.
Q_DECLARE_METATYPE(WriteFailure)

namespace {

// What dfu-util 0.11 wrote on standard error in front of every case below: the
// image carries no DFU suffix.
const QString suffixWarning = QStringLiteral("dfu-util: Warning: Invalid DFU suffix signature\n"
                                             "dfu-util: A valid DFU suffix will be required in a future "
                                             "dfu-util release\n");
// The wording used for the 0.8 and 0.9 rows: no "Warning:" and three exclamation marks at the end.
// Rows for 0.10 and 0.11 take suffixWarning instead, so neither spelling may be mistaken for a
// failure.
const QString suffixWarning09 = QStringLiteral("dfu-util: Invalid DFU suffix signature\n"
                                               "dfu-util: A valid DFU suffix will be required in a future "
                                               "dfu-util release!!!\n");
// Another unit on the bus that this user may not open: the tool tries every DFU
// device, whatever serial it was given, and says so.
const QString otherUnitRefused
    = QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 11 (LIBUSB_ERROR_ACCESS)\n");
// A transfer that stopped part way: the erase is done, but the download bar stands at 18% and no
// success line follows. The text ends without a newline because the bar was still being drawn.
const QString progressOnly
    = QStringLiteral("Erase    done.\nDownload\t[====        ]  18%        12288 bytes");
// Holds the line "File downloaded successfully", which sets a finished write apart from a run that
// merely got far. The rows that expect None after a write are built on it.
const QString downloaded
    = QStringLiteral("Download done.\nFile downloaded successfully\nSubmitting leave request...\n");

// What each version prints on standard output from opening the unit to the start of
// its transfer, for a unit in DFU mode. With leftOver the unit was still in the error
// state another run left it in, which the tool reports and clears first: 0.8 to 0.10
// say "state = dfuERROR" on the status line, 0.11 prints the unit's status in the same
// form as a failed block's ("DFU state(10) = dfuERROR, status(...)").
QString preamble(const QString &version, bool leftOver, const QString &leftStatus = QString())
{
    // Only the exact string "0.11" selects this form; any other version string, a mistyped one
    // included, gets the older text below.
    if (version == QLatin1String("0.11")) {
        QString text = QStringLiteral("Opening DFU capable USB device...\n"
                                      "Device ID 0483:df11\n"
                                      "Device DFU version 011a\n"
                                      "Claiming USB DFU Interface...\n"
                                      "Setting Alternate Interface #0 ...\n"
                                      "Determining device status...\n");
        // leftStatus replaces the default status line only when leftOver is set; with leftOver
        // false it is ignored. A caller's leftStatus must end in a newline, since "Clearing
        // status" is appended directly after it.
        if (leftOver)
            text += (leftStatus.isEmpty()
                         ? QStringLiteral("DFU state(10) = dfuERROR, status(10) = Device's firmware is "
                                          "corrupt. It cannot return to run-time (non-DFU) operations\n")
                         : leftStatus)
                + QStringLiteral("Clearing status\nDetermining device status...\n");
        // Both variants end in dfuIDLE with the interface name, so an error state printed earlier
        // has been cleared by this point. Text that a row appends after it belongs to the
        // transfer.
        return text
            + QStringLiteral("DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
                             "DFU mode device DFU version 011a\n"
                             "Device returned transfer size 2048\n"
                             "DfuSe interface name: \"Internal Flash  \"\n");
    }
    // The older form puts state and status on the same line as "Determining device status:", where
    // 0.11 breaks the line first. Rows that cut this text with section() rely on the exact
    // spelling.
    QString text = QStringLiteral("Opening DFU capable USB device...\n"
                                  "ID 0483:df11\n"
                                  "Run-time device DFU version 011a\n"
                                  "Claiming USB DFU Interface...\n"
                                  "Setting Alternate Setting #0 ...\n");
    // With the default status the cleared state shows up twice, as "state = dfuERROR, status = 10"
    // and again as "dfuERROR, clearing status". Neither says anything about the transfer that
    // follows.
    if (leftOver)
        text += (leftStatus.isEmpty()
                     ? QStringLiteral("Determining device status: state = dfuERROR, status = 10\n")
                     : leftStatus)
            + QStringLiteral("dfuERROR, clearing status\n");
    return text
        + QStringLiteral("Determining device status: state = dfuIDLE, status = 0\n"
                         "dfuIDLE, continuing\n"
                         "DFU mode device DFU version 011a\n"
                         "Device returned transfer size 2048\n"
                         "DfuSe interface name: \"Internal Flash  \"\n");
}

// The start of a raw image's download: 0.10 and 0.11 erase every sector first.
QString writeStart(const QString &version)
{
    // Each variant stops in the middle of the download with no newline at the end: 18432 of 65536
    // bytes is 28.1%, shown as 28%. Rows append nothing to it, so the cause of the failure has to
    // come from standard error.
    if (version == QLatin1String("0.11"))
        return QStringLiteral("Downloading element to address = 0x08000000, size = 65536\n"
                              "Erase   \t[=========================] 100%        65536 bytes\n"
                              "Erase    done.\n"
                              "Download\t[=======                  ]  28%        18432 bytes");
    if (version == QLatin1String("0.10"))
        return QStringLiteral("Downloading to address = 0x08000000, size = 65536\n"
                              "Erase   \t[=========================] 100%        65536 bytes\n"
                              "Download\t[=======                  ]  28%        18432 bytes");
    // Reached by 0.8 and 0.9, and by any string not matched above. It has no erase bar, so a
    // classifier can't count on seeing one before the download.
    return QStringLiteral("Downloading to address = 0x08000000, size = 65536\n"
                          "Download\t[=======                  ]  28%        18432 bytes");
}

// Another DFU device on the bus that this user may not open, as each version names it.
QString otherRefused(const QString &version)
{
    // These two versions give no reason, so the refusal has to be known from "Cannot open DFU
    // device" alone, not from LIBUSB_ERROR_ACCESS.
    if (version == QLatin1String("0.8") || version == QLatin1String("0.9"))
        return QStringLiteral("dfu-util: Cannot open DFU device 0483:df11\n");
    return QStringLiteral(
        "dfu-util: Cannot open DFU device 0483:df11 found on devnum 19 (LIBUSB_ERROR_ACCESS)\n");
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name plus
// "_data", which fills its table. Renaming one of a pair without the other leaves the test without
// its rows.
class TestWriteFailure : public QObject
{
    Q_OBJECT

private slots:
    // The texts are those dfu-util 0.11 wrote against the virtual unit for each of
    // its failures (pulled cable, write and erase errors, refused open, held claim).
    void classify_data()
    {
        // Rows stream their values in the order of these columns and with exactly these types. A
        // plain string literal is stored as a QString, so it fits the text columns; the column
        // names must match those given to QFETCH.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errorOutput");
        QTest::addColumn<WriteFailure>("expected");

        // Standard error isn't empty here although the write succeeded, so text on that channel is
        // no sign of failure by itself.
        QTest::newRow("written") << 0 << downloaded + "Transitioning to dfuMANIFEST state\n"
                                 << suffixWarning << WriteFailure::None;
        // Exit code 74 still means a good write, because standard output already says the file was
        // downloaded. The same get_status message after a bar that stopped at 28% is expected to
        // be a UsbError further down, so the success line makes the difference.
        QTest::newRow("written, unit left before answering the leave")
            << 74 << downloaded << suffixWarning + "dfu-util: Error during download get_status\n"
            << WriteFailure::None;
        // Two messages apply: the libusb code -4 and the general "Error during download". The
        // specific one has to win, or a pulled cable would be reported as a plain USB error.
        QTest::newRow("cable pulled during the write") << 74 << progressOnly
                                                       << suffixWarning
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                  "dfu-util: Error during download\n" << WriteFailure::UnitLeft;
        // No refusal stands before "No DFU capable USB device available", so the unit counts as
        // gone. With a refusal in front, the same line leads to AccessRefused two rows on.
        QTest::newRow("unit gone before the run")
            << 74 << QString() << suffixWarning + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::UnitLeft;
        // The unit answered and reported status(3) itself, so the fault lies in its memory and not
        // in the connection. In the 0.11 form that status is on standard error.
        QTest::newRow("write error") << 74 << progressOnly
                                     << suffixWarning
                + "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n"
                  "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
                                     << WriteFailure::FlashError;
        // Nothing was downloaded yet and no dfuERROR line is given; the ERASE_PAGE message alone
        // has to be enough for FlashError.
        QTest::newRow("erase error") << 74 << QString("Erase   \t[      ]   0%            0 bytes")
                                     << suffixWarning + "dfu-util: ERASE_PAGE not correctly executed\n"
                                     << WriteFailure::FlashError;
        QTest::newRow("access refused")
            << 74 << QString()
            << suffixWarning + otherUnitRefused + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        // The claim line on standard output shows that the tool got past opening the device, so
        // this is a busy unit and not a refused one.
        QTest::newRow("claim held by another program")
            << 74 << QString("Claiming USB DFU Interface...\n")
            << suffixWarning + "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << WriteFailure::UnitBusy;
        // The refusal concerns a different device. It comes first in the text, yet the claim error
        // has to outrank it; a classifier that stopped at the first known message would answer
        // AccessRefused.
        QTest::newRow("claim held, another unit refused")
            << 74 << QString("Claiming USB DFU Interface...\n")
            << suffixWarning + otherUnitRefused + "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << WriteFailure::UnitBusy;
        // The download bar proves that some unit was open, so the refusal in front can't be the
        // cause and -4 decides.
        QTest::newRow("pulled, another unit refused") << 74 << progressOnly
                                                      << suffixWarning + otherUnitRefused
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                                                      << WriteFailure::UnitLeft;
        // A transfer error with a code other than -4 means the unit may still be there, hence
        // UsbError and not UnitLeft.
        QTest::newRow("transfer error") << 74 << progressOnly
                                        << suffixWarning
                + "dfu-util: dfuse_download: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)\n"
                                        << WriteFailure::UsbError;
        // This row and the next leave out the suffix warning, so the classification must not
        // depend on it being present.
        QTest::newRow("time-out") << 74 << progressOnly
                                  << "dfu-util: dfuse_download: libusb_control_transfer returned -7 "
                                     "(LIBUSB_ERROR_TIMEOUT)\n"
                                  << WriteFailure::UsbError;
        // The fallback case: with no libusb code or unit status to go by, the general line still
        // counts as a USB error and not as Other.
        QTest::newRow("download error without a name")
            << 74 << progressOnly << "dfu-util: Error during download\n"
            << WriteFailure::UsbError;
        // dfu-util 0.9 against the virtual unit: libusb's numbers without names, the
        // unit's status on standard output, an open that fails without a reason.
        QTest::newRow("0.9: cable pulled during the write")
            << 74 << QString("Download\t[====        ]  48%        96256 bytes")
            << suffixWarning09 + "dfu-util: dfuse_download: libusb_control_transfer returned -4\n"
            << WriteFailure::UnitLeft;
        // Here the unit's status is on standard output, after the bar's "failed!", while standard
        // error only has the short chunk. It must give the same result as the 0.11 row that has
        // both on standard error.
        QTest::newRow("0.9: write error")
            << 74
            << QString("Download\t[            ]   0%            0 bytes failed!\n"
                       "state(10) = dfuERROR, status(3) = Device is unable to write memory\n")
            << suffixWarning09 + "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
            << WriteFailure::FlashError;
        // Without LIBUSB_ERROR_ACCESS in the text, the bare "Cannot open DFU device" line before
        // "No DFU capable USB device available" has to be enough.
        QTest::newRow("0.9: access refused") << 74 << QString()
                                             << suffixWarning09
                + "dfu-util: Cannot open DFU device 0483:df11\n"
                  "dfu-util: No DFU capable USB device available\n"
                                             << WriteFailure::AccessRefused;
        // The bare number -7 stands for what 0.11 names LIBUSB_ERROR_TIMEOUT, so the result must
        // match the named time-out row.
        QTest::newRow("0.9: transfer error")
            << 74 << progressOnly << "dfu-util: dfuse_download: libusb_control_transfer returned -7\n"
            << WriteFailure::UsbError;
        // dfuERROR appears on standard output, but only because the tool was clearing it before
        // the download. Taking the word alone as a memory fault would give FlashError in place of
        // UnitLeft.
        QTest::newRow("0.9: cable pulled, unit first cleared of an earlier error")
            << 74 << QString("dfuERROR, clearing status\nDownload\t[==          ]  16%        32768 bytes")
            << suffixWarning09 + "dfu-util: dfuse_download: libusb_control_transfer returned -4\n"
            << WriteFailure::UnitLeft;
        QTest::newRow("unit cleared of an earlier error, then a time-out")
            << 74 << QString("dfuERROR, clearing status\n")
            << "dfu-util: dfuse_download: libusb_control_transfer returned -7 (LIBUSB_ERROR_TIMEOUT)\n"
            << WriteFailure::UsbError;
        // Guards the empty case: a failing exit code with no text must give Other and not None.
        // The next row does the same for a negative code.
        QTest::newRow("nothing said") << 1 << QString() << QString() << WriteFailure::Other;
        QTest::newRow("tool not run") << -1 << QString() << QString() << WriteFailure::Other;
        // Text that matches no known message falls to Other, even though it comes from the tool
        // and carries its prefix.
        QTest::newRow("something else")
            << 64 << QString() << QString("dfu-util: Invalid alternate setting\n") << WriteFailure::Other;
        // libusb error names count only on standard error. Found on standard output alone, even a
        // known one such as LIBUSB_ERROR_BUSY leaves the result at Other.
        QTest::newRow("the word in the standard output only")
            << 74 << QString("LIBUSB_ERROR_BUSY") << QString() << WriteFailure::Other;

        // A unit that another program left in its error state: the tool reports and
        // clears that state before the transfer, and what fails later is named by what
        // the transfer said. Texts of the virtual unit's "--start-error" (0.9, 0.11)
        // and of the tools' sources (0.8, 0.10).
        const QString timeout0809
            = QStringLiteral("dfu-util: dfuse_download: libusb_control_transfer returned -7\n");
        // Both 0.10 and 0.11 put the error's name after the number, where the constant above has
        // the number alone.
        const QString timeout10 = QStringLiteral(
            "dfu-util: dfuse_download: libusb_control_transfer returned -7 (LIBUSB_ERROR_TIMEOUT)\n");
        // The 0.11 rows add the general line after the specific one, so they also check that the
        // extra line changes nothing.
        const QString timeout11 = timeout10 + "dfu-util: Error during download\n";
        // Standard output holds dfuERROR twice before the transfer starts, then the bar stops at
        // 28%. Only the -7 on standard error describes the failure, so the answer is UsbError and
        // not FlashError.
        QTest::newRow("0.8: left-over dfuERROR then time-out")
            << 74 << preamble("0.8", true) + writeStart("0.8") << suffixWarning09 + timeout0809
            << WriteFailure::UsbError;
        QTest::newRow("0.9: left-over dfuERROR then time-out")
            << 74 << preamble("0.9", true) + writeStart("0.9") << suffixWarning09 + timeout0809
            << WriteFailure::UsbError;
        QTest::newRow("0.9: left-over dfuERROR then unit left")
            << 74 << preamble("0.9", true) + writeStart("0.9")
            << suffixWarning09 + "dfu-util: dfuse_download: libusb_control_transfer returned -4\n"
            << WriteFailure::UnitLeft;
        // The same standard error line as in the row for a unit that left before answering the
        // leave, but here the bar stopped at 28% and there is no success line, so it is a real
        // failure.
        QTest::newRow("0.9: left-over dfuERROR then no answer to a block's status request")
            << 74 << preamble("0.9", true) + writeStart("0.9")
            << suffixWarning09 + "dfu-util: Error during download get_status\n"
            << WriteFailure::UsbError;
        // ERASE_PAGE is named, yet the unit never answered the status request, so nothing is known
        // about its memory. The classifier can't treat the command name as an erase error; "not
        // correctly executed" has to be there.
        QTest::newRow("0.9: left-over dfuERROR then no answer to an erase's status request")
            << 74 << preamble("0.9", true) + "Downloading to address = 0x08000000, size = 65536\n"
            << suffixWarning09 + "dfu-util: Error during special command \"ERASE_PAGE\" get_status\n"
            << WriteFailure::UsbError;
        // Two error states are on standard output: status 10 from before the clearing, and
        // status(3) after the download began. Only the second is about this write, so position in
        // the text matters as well as wording.
        QTest::newRow("0.9: left-over dfuERROR then write error")
            << 74
            << preamble("0.9", true)
                + "Downloading to address = 0x08000000, size = 65536\n"
                  "Download\t[                         ]   0%            0 bytes failed!\n"
                  "state(10) = dfuERROR, status(3) = Device is unable to write memory\n"
            << suffixWarning09 + "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
            << WriteFailure::FlashError;
        QTest::newRow("0.10: left-over dfuERROR then time-out")
            << 74 << preamble("0.10", true) + writeStart("0.10") << suffixWarning + timeout10
            << WriteFailure::UsbError;
        QTest::newRow("0.10: left-over dfuERROR then unit left")
            << 74 << preamble("0.10", true) + writeStart("0.10")
            << suffixWarning
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
            << WriteFailure::UnitLeft;
        // The mirror of the time-out rows: a left-over state that has been cleared must not hide a
        // real erase error either.
        QTest::newRow("0.10: left-over dfuERROR then erase error")
            << 74 << preamble("0.10", true) + "Downloading to address = 0x08000000, size = 65536\n"
            << suffixWarning + "dfu-util: ERASE_PAGE not correctly executed\n"
            << WriteFailure::FlashError;
        QTest::newRow("0.11: left-over dfuERROR then time-out")
            << 74 << preamble("0.11", true) + writeStart("0.11") << suffixWarning + timeout11
            << WriteFailure::UsbError;
        QTest::newRow("0.11: left-over dfuERROR then unit left")
            << 74 << preamble("0.11", true) + writeStart("0.11")
            << suffixWarning
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                  "dfu-util: Error during download\n"
            << WriteFailure::UnitLeft;
        // The left-over line is word for word what a failed block prints in 0.11. It is told apart
        // by its place: it stands on standard output ahead of "Clearing status", while the failure
        // itself is the time-out on standard error.
        QTest::newRow("0.11: left-over write error cleared, then time-out")
            << 74
            << preamble("0.11", true,
                        "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n")
                + writeStart("0.11")
            << suffixWarning + timeout11 << WriteFailure::UsbError;
        // The older form of the same case, with status 3 written as "status = 3" and no
        // description behind it.
        QTest::newRow("0.9: left-over write error cleared, then time-out")
            << 74
            << preamble("0.9", true, "Determining device status: state = dfuERROR, status = 3\n")
                + writeStart("0.9")
            << suffixWarning09 + timeout0809 << WriteFailure::UsbError;
        // Now the write error line does stand on standard error, next to a left-over error on
        // standard output, so FlashError is right. Read together with the cleared write error
        // above, it shows that the channel matters.
        QTest::newRow("0.11: left-over dfuERROR then write error") << 74
                                                                   << preamble("0.11", true)
                + "Downloading element to address = 0x08000000, size = 65536\n"
                  "Download\t[                         ]   0%            0 bytes failed!\n"
                                                                   << suffixWarning
                + "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n"
                  "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
                                                                   << WriteFailure::FlashError;
        QTest::newRow("0.11: left-over dfuERROR then erase error")
            << 74
            << preamble("0.11", true)
                + "Downloading element to address = 0x08000000, size = 65536\n"
                  "Erase   \t[                         ]   0%            0 bytes"
            << suffixWarning + "dfu-util: ERASE_PAGE not correctly executed\n"
            << WriteFailure::FlashError;

        // section(separator, 0, 0) returns the text before the first separator and drops the
        // separator, so the line is appended again. The output therefore ends at "dfuERROR,
        // clearing status", with no dfuIDLE and no transfer after it. The failing request to clear
        // the state is a USB error, not a memory one.
        QTest::newRow("0.10: left-over dfuERROR that cannot be cleared")
            << 74
            << preamble("0.10", true).section("dfuERROR, clearing status\n", 0, 0)
                + "dfuERROR, clearing status\n"
            << suffixWarning + "dfu-util: error clear_status\n"
            << WriteFailure::UsbError;

        // Another DFU device on the bus that the tool could not open while it looked
        // for the unit by its serial: once the tool has the unit open, what fails is
        // the unit's transfer.
        QTest::newRow("0.8: another unit refused, then time-out")
            << 74 << preamble("0.8", false) + writeStart("0.8")
            << suffixWarning09 + otherRefused("0.8") + timeout0809 << WriteFailure::UsbError;
        // The refusal in 0.9 has no error name, and the preamble runs through to the transfer.
        // That progress is what shows the refusal belongs to another device, so the time-out
        // decides.
        QTest::newRow("0.9: another unit refused, then time-out")
            << 74 << preamble("0.9", false) + writeStart("0.9")
            << suffixWarning09 + otherRefused("0.9") + timeout0809 << WriteFailure::UsbError;
        // Neither message on standard error carries a libusb code, so the result rests on the
        // get_status line outranking the refusal once a transfer has started.
        QTest::newRow("0.9: another unit refused, then no answer to a block's status request")
            << 74 << preamble("0.9", false) + writeStart("0.9")
            << suffixWarning09 + otherRefused("0.9") + "dfu-util: Error during download get_status\n"
            << WriteFailure::UsbError;
        QTest::newRow("0.9: another unit refused, then unit left")
            << 74 << preamble("0.9", false) + writeStart("0.9")
            << suffixWarning09 + otherRefused("0.9")
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4\n"
            << WriteFailure::UnitLeft;
        // The unit's status stands on standard output and the refusal on standard error, so the
        // two channels have to be weighed together: FlashError comes from status(3) after the
        // download began.
        QTest::newRow("0.9: another unit refused, then write error") << 74
                                                                     << preamble("0.9", false)
                + "Downloading to address = 0x08000000, size = 65536\n"
                  "Download\t[                         ]   0%            0 bytes failed!\n"
                  "state(10) = dfuERROR, status(3) = Device is unable to write memory\n"
                                                                     << suffixWarning09 + otherRefused("0.9")
                + "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
                                                                     << WriteFailure::FlashError;
        QTest::newRow("0.10: another unit refused, then time-out")
            << 74 << preamble("0.10", false) + writeStart("0.10")
            << suffixWarning + otherRefused("0.10") + timeout10 << WriteFailure::UsbError;
        QTest::newRow("0.11: another unit refused, then I/O error")
            << 74 << preamble("0.11", false) + writeStart("0.11")
            << suffixWarning + otherRefused("0.11")
                + "dfu-util: dfuse_download: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)\n"
                  "dfu-util: Error during download\n"
            << WriteFailure::UsbError;
        // Combines both kinds of noise, a cleared error state on standard output and a refusal on
        // standard error, to check that ruling out one doesn't let the other through.
        QTest::newRow("0.11: another unit refused, left-over dfuERROR, then time-out")
            << 74 << preamble("0.11", true) + writeStart("0.11")
            << suffixWarning + otherRefused("0.11") + timeout11 << WriteFailure::UsbError;
        QTest::newRow("0.11: another unit refused, left-over dfuERROR, then unit left")
            << 74 << preamble("0.11", true) + writeStart("0.11")
            << suffixWarning + otherRefused("0.11")
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                  "dfu-util: Error during download\n"
            << WriteFailure::UnitLeft;
        // The bar is still at 0 bytes, so nothing was written, but the unit is open and the erase
        // message is its own. Lack of progress must not turn this into AccessRefused.
        QTest::newRow("0.11: another unit refused, then erase refused")
            << 74
            << preamble("0.11", false)
                + "Downloading element to address = 0x08000000, size = 65536\n"
                  "Erase   \t[                         ]   0%            0 bytes"
            << suffixWarning + otherRefused("0.11") + "dfu-util: ERASE_PAGE not correctly executed\n"
            << WriteFailure::FlashError;
        // The preamble is cut at the first "Determining device status..." and that line is put
        // back, so the unit was opened and claimed but never gave a status. Even this early the
        // refusal of another device has to yield to the failed request.
        QTest::newRow("0.11: another unit refused, then the unit's status request fails")
            << 74
            << preamble("0.11", false).section("Determining device status...\n", 0, 0)
                + "Determining device status...\n"
            << suffixWarning + otherRefused("0.11") + "dfu-util: error get_status: LIBUSB_ERROR_TIMEOUT\n"
            << WriteFailure::UsbError;
        // The unit itself refused: the run never opened a device.
        QTest::newRow("0.8: unit refused")
            << 74 << QString()
            << suffixWarning09 + otherRefused("0.8") + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        // Standard output is empty and the search ended without a device, so here the same refusal
        // line is the cause. Compare the rows above, where a preamble follows and the line is only
        // noise.
        QTest::newRow("0.10: unit refused")
            << 74 << QString()
            << suffixWarning + otherRefused("0.10") + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        QTest::newRow("0.11: unit refused")
            << 74 << QString()
            << suffixWarning + otherRefused("0.11") + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        // "Opening DFU capable USB device..." is printed before the open is tried, so that line
        // alone doesn't prove the unit was opened. No error name is given, and the result still
        // has to be AccessRefused.
        QTest::newRow("0.9: the unit's own open refused")
            << 74 << QString("Opening DFU capable USB device...\n")
            << suffixWarning09 + "dfu-util: Cannot open device\n"
            << WriteFailure::AccessRefused;
        // Two refusals in one run, one for another device and one for the unit. Both point the
        // same way, so their order doesn't matter.
        QTest::newRow("0.11: the unit's own open refused, another unit refused too")
            << 74 << QString("Opening DFU capable USB device...\n")
            << suffixWarning + otherRefused("0.11") + "dfu-util: Cannot open device: LIBUSB_ERROR_ACCESS\n"
            << WriteFailure::AccessRefused;
        // The unit was open, so the refusal is ruled out, and the remaining message isn't a known
        // one. The result has to be Other; falling back to the refusal would send the user after a
        // permission problem that isn't the cause.
        QTest::newRow("0.11: another unit refused, then the tool fails on its own")
            << 74 << preamble("0.11", false)
            << suffixWarning + otherRefused("0.11") + "dfu-util: Last page at 0x0810ffff is not writeable\n"
            << WriteFailure::Other;
    }
    void classify()
    {
        // QFETCH looks a column up by the variable's name and checks its type, so these
        // declarations have to follow the addColumn calls; a mismatch aborts the test at run time,
        // not at build time.
        QFETCH(int, code);
        QFETCH(QString, output);
        QFETCH(QString, errorOutput);
        QFETCH(WriteFailure, expected);
        // The casts let QCOMPARE print both values when they differ; the numbers it shows are the
        // enumerators' positions or assigned values.
        QCOMPARE(int(classifyWrite(code, output, errorOutput)), int(expected));
    }

    // The read-back after a write ("-U" of the image's length). Texts of the virtual
    // unit under 0.9 and 0.11 ("--upload-error", "--readout-protect", "--start-error",
    // "--open-fail", "hold") and of the tools' sources (0.8, 0.10).
    void readBack_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errorOutput");
        QTest::addColumn<WriteFailure>("expected");

        // The upload counterpart of writeStart, stopped at 28% and the same for all versions here.
        // It has no erase or download text, so classifyReadBack can't look for those to decide
        // whether the transfer began.
        const QString reading = QStringLiteral("Upload\t[=======                  ]  28%        18432 bytes");
        // The older tools name libusb_control_msg where the newer ones name
        // libusb_control_transfer, so the code has to be found whichever function is named.
        const QString io0809 = QStringLiteral("dfu-util: dfuse_upload: libusb_control_msg returned -1\n");
        const QString io1011 = QStringLiteral(
            "dfu-util: dfuse_upload: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)\n");
        // A good read ends with "Upload done." and exit code 0; the success line of a download
        // never appears in this table.
        QTest::newRow("0.11: read") << 0 << preamble("0.11", false) + reading + "\nUpload done.\n"
                                    << QString() << WriteFailure::None;
        // A cleared error state on standard output doesn't spoil a read that went on to finish.
        QTest::newRow("0.11: left-over dfuERROR, then read")
            << 0 << preamble("0.11", true) + reading + "\nUpload done.\n"
            << QString() << WriteFailure::None;
        QTest::newRow("0.9: I/O error")
            << 74 << preamble("0.9", false) + reading << io0809 << WriteFailure::UsbError;
        QTest::newRow("0.11: I/O error")
            << 74 << preamble("0.11", false) + reading << io1011 << WriteFailure::UsbError;
        QTest::newRow("0.8: left-over dfuERROR then I/O error")
            << 74 << preamble("0.8", true) + reading << io0809 << WriteFailure::UsbError;
        QTest::newRow("0.9: left-over dfuERROR then I/O error")
            << 74 << preamble("0.9", true) + reading << io0809 << WriteFailure::UsbError;
        // Exit code 1 where other rows have 74, with the same result: the texts decide, not which
        // nonzero code was returned.
        QTest::newRow("0.10: left-over dfuERROR then I/O error")
            << 1 << preamble("0.10", true) + reading << io1011 << WriteFailure::UsbError;
        QTest::newRow("0.11: left-over dfuERROR then I/O error")
            << 74 << preamble("0.11", true) + reading << io1011 << WriteFailure::UsbError;
        // The left-over line speaks of writing memory, which a read can't have caused; the -1 on
        // standard error is the failure.
        QTest::newRow("0.11: left-over write error cleared, then I/O error")
            << 74
            << preamble("0.11", true,
                        "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n")
                + reading
            << io1011 << WriteFailure::UsbError;
        QTest::newRow("0.9: another unit refused, then I/O error")
            << 74 << preamble("0.9", false) + reading << otherRefused("0.9") + io0809
            << WriteFailure::UsbError;
        QTest::newRow("0.10: another unit refused, then I/O error")
            << 1 << preamble("0.10", false) + reading << otherRefused("0.10") + io1011
            << WriteFailure::UsbError;
        QTest::newRow("0.11: another unit refused, then I/O error")
            << 74 << preamble("0.11", false) + reading << otherRefused("0.11") + io1011
            << WriteFailure::UsbError;
        // As for a write, -4 means the unit is gone, and neither the refusal in front nor the
        // started upload changes that.
        QTest::newRow("0.11: another unit refused, then unit left") << 74 << preamble("0.11", false) + reading
                                                                    << otherRefused("0.11")
                + "dfu-util: dfuse_upload: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                                                                    << WriteFailure::UnitLeft;
        QTest::newRow("0.9: unit left")
            << 74 << preamble("0.9", true) + reading
            << QString("dfu-util: dfuse_upload: libusb_control_msg returned -4\n") << WriteFailure::UnitLeft;
        // For a read, -9 is the unit's own refusal, seen here at 0 bytes, and counts as
        // FlashError. The codes -1 and -4 keep their usual meaning, so the number has to be read
        // exactly.
        QTest::newRow("0.9: read-protected unit stalls the upload")
            << 74 << preamble("0.9", false) + "Upload\t[                         ]   0%            0 bytes"
            << QString("dfu-util: dfuse_upload: libusb_control_msg returned -9\n")
            << WriteFailure::FlashError;
        // The same stall with the error's name and a refusal in front: LIBUSB_ERROR_PIPE must
        // still lead to FlashError and not to AccessRefused.
        QTest::newRow("0.11: read-protected unit stalls the upload, another unit refused")
            << 74 << preamble("0.11", false) + "Upload\t[                         ]   0%            0 bytes"
            << otherRefused("0.11")
                + "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)\n"
            << WriteFailure::FlashError;
        // dfuse.c of 0.8 to 0.10: the unit answers the address for the read with an
        // error state.
        QTest::newRow("0.10: unit reports an error on the read's address")
            << 74 << preamble("0.10", false) + "state(10) = dfuERROR, status(8) = Memory erase check failed\n"
            << QString("dfu-util: Wrong state after command \"SET_ADDRESS\" download\n")
            << WriteFailure::FlashError;
        // The same SET_ADDRESS command as in the row above, but the unit gave no answer instead of
        // an error state. That makes it a USB error, and the dfuERROR on standard output is only
        // the cleared one.
        QTest::newRow("0.9: left-over dfuERROR then no answer to the read's address")
            << 74 << preamble("0.9", true)
            << QString("dfu-util: Error during special command \"SET_ADDRESS\" get_status\n")
            << WriteFailure::UsbError;
        // This row and the next differ only by the refusal line, which turns UnitLeft into
        // AccessRefused just as it does for a write.
        QTest::newRow("0.9: unit gone")
            << 74 << QString() << QString("dfu-util: No DFU capable USB device available\n")
            << WriteFailure::UnitLeft;
        QTest::newRow("0.9: unit refused")
            << 74 << QString() << otherRefused("0.9") + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        QTest::newRow("0.11: unit refused")
            << 74 << QString() << otherRefused("0.11") + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        // 0.9 gives no reason for the failed claim, so "Cannot claim interface" has to be enough
        // without LIBUSB_ERROR_BUSY.
        QTest::newRow("0.9: claim held by another program")
            << 74 << QString("Opening DFU capable USB device...\nClaiming USB DFU Interface...\n")
            << QString("dfu-util: Cannot claim interface\n") << WriteFailure::UnitBusy;
        QTest::newRow("0.11: claim held, another unit refused")
            << 74 << QString("Opening DFU capable USB device...\nClaiming USB DFU Interface...\n")
            << otherRefused("0.11") + "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << WriteFailure::UnitBusy;
        // The unit is open and in order; the failure is on the computer's side. "Cannot open file"
        // resembles the refusal texts, so a match on "Cannot open" alone would wrongly give
        // AccessRefused.
        QTest::newRow("0.11: the read-back file cannot be created")
            << 74 << preamble("0.11", false)
            << QString("dfu-util: Cannot open file /tmp/x/readback.bin for writing\n") << WriteFailure::Other;
    }
    void readBack()
    {
        QFETCH(int, code);
        QFETCH(QString, output);
        QFETCH(QString, errorOutput);
        QFETCH(WriteFailure, expected);
        QCOMPARE(int(classifyReadBack(code, output, errorOutput)), int(expected));
    }

    // A stalled request is the unit refusing a read; on a write the tool's stall is
    // left a USB error, as it was.
    void stalledDownloadIsNoFlashError()
    {
        // Code -9 gives FlashError from classifyReadBack and UsbError here, so the two classifiers
        // can't share one table of codes without an exception for this one.
        const QString errorOutput = QStringLiteral(
            "dfu-util: dfuse_download: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)\n");
        QCOMPARE(int(classifyWrite(74, preamble("0.11", false), errorOutput)), int(WriteFailure::UsbError));
    }

    // None has no row, as a successful run needs no reason. Other maps to "reason_toolError", not
    // to a name built from the enumerator, so the ids can't be derived mechanically.
    void reasonIds_data()
    {
        QTest::addColumn<WriteFailure>("failure");
        QTest::addColumn<QString>("id");
        QTest::newRow("left") << WriteFailure::UnitLeft << "reason_unitLeft";
        QTest::newRow("usb") << WriteFailure::UsbError << "reason_usbError";
        QTest::newRow("access") << WriteFailure::AccessRefused << "reason_accessRefused";
        QTest::newRow("busy") << WriteFailure::UnitBusy << "reason_unitBusy";
        QTest::newRow("flash") << WriteFailure::FlashError << "reason_flashError";
        QTest::newRow("other") << WriteFailure::Other << "reason_toolError";
    }
    void reasonIds()
    {
        QFETCH(WriteFailure, failure);
        QFETCH(QString, id);
        // The id is compared as a whole string, so a change in spelling or case fails the test.
        QCOMPARE(writeFailureReasonId(failure), id);
    }
};

// Creates a QCoreApplication only, so the test runs without a display. The moc include after it is
// needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWriteFailure)
#include "test_writefailure.moc"
