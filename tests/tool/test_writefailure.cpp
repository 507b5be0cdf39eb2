/*
 * Checks how the exit code and the two output streams of a dfu-util write become one WriteFailure
 * value, and how that value becomes a text id. classify() hands the code and both texts of a row
 * to classifyWrite() and compares the answer. Several rows differ from another in one message
 * only, so together they fix which message wins when more than one appears. reasonIds() checks the
 * second step on its own, without any tool output.
 */
#include "writefailure.h"

#include <QtTest>

// Lets QtTest keep the enum in a data column and QFETCH read it back. It must stand at global
// scope, ahead of the first addColumn<WriteFailure>().
Q_DECLARE_METATYPE(WriteFailure)

namespace {

// What dfu-util 0.11 wrote on standard error in front of every case below: the
// image carries no DFU suffix.
const QString suffixWarning = QStringLiteral("dfu-util: Warning: Invalid DFU suffix signature\n"
                                             "dfu-util: A valid DFU suffix will be required in a future "
                                             "dfu-util release\n");
// Worded differently from the text above: no "Warning:", and exclamation marks at the end. Both
// stand in front of rows with different results, so neither may influence the classification.
const QString suffixWarning09 = QStringLiteral("dfu-util: Invalid DFU suffix signature\n"
                                               "dfu-util: A valid DFU suffix will be required in a future "
                                               "dfu-util release!!!\n");
// Another unit on the bus that this user may not open: the tool tries every DFU
// device, whatever serial it was given, and says so.
const QString otherUnitRefused
    = QStringLiteral("dfu-util: Cannot open DFU device 0483:df11 found on devnum 11 (LIBUSB_ERROR_ACCESS)\n");
// Ends in the middle of a progress line and holds no word of success, unlike the text below.
const QString progressOnly
    = QStringLiteral("Erase    done.\nDownload\t[====        ]  18%        12288 bytes");
const QString downloaded
    = QStringLiteral("Download done.\nFile downloaded successfully\nSubmitting leave request...\n");

} // namespace

class TestWriteFailure : public QObject
{
    Q_OBJECT

private slots:
    // The texts are those dfu-util 0.11 wrote against the virtual unit for each of
    // its failures (pulled cable, write and erase errors, refused open, held claim).
    void classify_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errorOutput");
        QTest::addColumn<WriteFailure>("expected");

        QTest::newRow("written") << 0 << downloaded + "Transitioning to dfuMANIFEST state\n"
                                 << suffixWarning << WriteFailure::None;
        // The exit code alone does not decide: with "File downloaded successfully" on the output,
        // 74 still counts as written, although the error output reports a failed status request.
        QTest::newRow("written, unit left before answering the leave")
            << 74 << downloaded << suffixWarning + "dfu-util: Error during download get_status\n"
            << WriteFailure::None;
        // "Error during download" alone would give UsbError, as a later row shows; the more
        // telling NO_DEVICE takes precedence.
        QTest::newRow("cable pulled during the write") << 74 << progressOnly
                                                       << suffixWarning
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                  "dfu-util: Error during download\n" << WriteFailure::UnitLeft;
        // The same last message as in the access row below. Without a refused open in front of it,
        // it means that the unit is not there.
        QTest::newRow("unit gone before the run")
            << 74 << QString() << suffixWarning + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::UnitLeft;
        QTest::newRow("write error") << 74 << progressOnly
                                     << suffixWarning
                + "DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n"
                  "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
                                     << WriteFailure::FlashError;
        QTest::newRow("erase error") << 74 << QString("Erase   \t[      ]   0%            0 bytes")
                                     << suffixWarning + "dfu-util: ERASE_PAGE not correctly executed\n"
                                     << WriteFailure::FlashError;
        // Here the refused open explains why no device was available, so the pair of messages
        // gives AccessRefused and not UnitLeft.
        QTest::newRow("access refused")
            << 74 << QString()
            << suffixWarning + otherUnitRefused + "dfu-util: No DFU capable USB device available\n"
            << WriteFailure::AccessRefused;
        QTest::newRow("claim held by another program")
            << 74 << QString("Claiming USB DFU Interface...\n")
            << suffixWarning + "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << WriteFailure::UnitBusy;
        // The refusal concerns another unit. The tool got as far as claiming an interface, so the
        // claim error decides and the refusal must be passed over.
        QTest::newRow("claim held, another unit refused")
            << 74 << QString("Claiming USB DFU Interface...\n")
            << suffixWarning + otherUnitRefused + "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << WriteFailure::UnitBusy;
        // The same rule with a pulled cable: the NO_DEVICE error outranks the refusal of the other
        // unit.
        QTest::newRow("pulled, another unit refused") << 74 << progressOnly
                                                      << suffixWarning + otherUnitRefused
                + "dfu-util: dfuse_download: libusb_control_transfer returned -4 (LIBUSB_ERROR_NO_DEVICE)\n"
                                                      << WriteFailure::UnitLeft;
        QTest::newRow("transfer error") << 74 << progressOnly
                                        << suffixWarning
                + "dfu-util: dfuse_download: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)\n"
                                        << WriteFailure::UsbError;
        // Comes without the suffix warning, so the classification cannot depend on that text being
        // there.
        QTest::newRow("time-out") << 74 << progressOnly
                                  << "dfu-util: dfuse_download: libusb_control_transfer returned -7 "
                                     "(LIBUSB_ERROR_TIMEOUT)\n"
                                  << WriteFailure::UsbError;
        QTest::newRow("download error without a name")
            << 74 << progressOnly << "dfu-util: Error during download\n"
            << WriteFailure::UsbError;
        // dfu-util 0.9 against the virtual unit: libusb's numbers without names, the
        // unit's status on standard output, an open that fails without a reason.
        QTest::newRow("0.9: cable pulled during the write")
            << 74 << QString("Download\t[====        ]  48%        96256 bytes")
            << suffixWarning09 + "dfu-util: dfuse_download: libusb_control_transfer returned -4\n"
            << WriteFailure::UnitLeft;
        QTest::newRow("0.9: write error")
            << 74
            << QString("Download\t[            ]   0%            0 bytes failed!\n"
                       "state(10) = dfuERROR, status(3) = Device is unable to write memory\n")
            << suffixWarning09 + "dfu-util: Failed to write whole chunk: -1 of 2048 bytes\n"
            << WriteFailure::FlashError;
        // The open fails without LIBUSB_ERROR_ACCESS behind it, so the refusal must be recognised
        // from "Cannot open DFU device" itself.
        QTest::newRow("0.9: access refused") << 74 << QString()
                                             << suffixWarning09
                + "dfu-util: Cannot open DFU device 0483:df11\n"
                  "dfu-util: No DFU capable USB device available\n"
                                             << WriteFailure::AccessRefused;
        QTest::newRow("0.9: transfer error")
            << 74 << progressOnly << "dfu-util: dfuse_download: libusb_control_transfer returned -7\n"
            << WriteFailure::UsbError;
        // dfuERROR appears here too, but for an earlier error that the tool cleared before
        // writing. The word alone must not lead to FlashError; the -4 decides.
        QTest::newRow("0.9: cable pulled, unit first cleared of an earlier error")
            << 74 << QString("dfuERROR, clearing status\nDownload\t[==          ]  16%        32768 bytes")
            << suffixWarning09 + "dfu-util: dfuse_download: libusb_control_transfer returned -4\n"
            << WriteFailure::UnitLeft;
        // The same leftover status in front of a named error, which again has to decide.
        QTest::newRow("unit cleared of an earlier error, then a time-out")
            << 74 << QString("dfuERROR, clearing status\n")
            << "dfu-util: dfuse_download: libusb_control_transfer returned -7 (LIBUSB_ERROR_TIMEOUT)\n"
            << WriteFailure::UsbError;
        // Without a known message the result is Other, whatever the code: 1, 64, or -1 for a tool
        // that did not run.
        QTest::newRow("nothing said") << 1 << QString() << QString() << WriteFailure::Other;
        QTest::newRow("tool not run") << -1 << QString() << QString() << WriteFailure::Other;
        QTest::newRow("something else")
            << 64 << QString() << QString("dfu-util: Invalid alternate setting\n") << WriteFailure::Other;
        // The libusb name counts on the error output; on the standard output the same word gives
        // no UnitBusy.
        QTest::newRow("the word in the standard output only")
            << 74 << QString("LIBUSB_ERROR_BUSY") << QString() << WriteFailure::Other;
    }
    void classify()
    {
        QFETCH(int, code);
        QFETCH(QString, output);
        QFETCH(QString, errorOutput);
        QFETCH(WriteFailure, expected);
        // Compared as integers, so a mismatch is printed as two numbers to look up in the enum.
        QCOMPARE(int(classifyWrite(code, output, errorOutput)), int(expected));
    }

    void reasonIds_data()
    {
        QTest::addColumn<WriteFailure>("failure");
        QTest::addColumn<QString>("id");
        QTest::newRow("left") << WriteFailure::UnitLeft << "reason_unitLeft";
        QTest::newRow("usb") << WriteFailure::UsbError << "reason_usbError";
        QTest::newRow("access") << WriteFailure::AccessRefused << "reason_accessRefused";
        QTest::newRow("busy") << WriteFailure::UnitBusy << "reason_unitBusy";
        QTest::newRow("flash") << WriteFailure::FlashError << "reason_flashError";
        // The one id that does not follow the name of its value: Other becomes reason_toolError.
        // None has no row, as a successful write needs no reason.
        QTest::newRow("other") << WriteFailure::Other << "reason_toolError";
    }
    void reasonIds()
    {
        QFETCH(WriteFailure, failure);
        QFETCH(QString, id);
        // Compares the exact spelling, so renaming an id in the code means changing the table
        // above too.
        QCOMPARE(writeFailureReasonId(failure), id);
    }
};

QTEST_GUILESS_MAIN(TestWriteFailure)
#include "test_writefailure.moc"
