#include "writefailure.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

bool mentionsAny(const QString &text, const QStringList &needles)
{
    for (const QString &needle : needles) {
        if (text.contains(needle, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// dfu-util 0.9 names a failed transfer by libusb's number only ("libusb_control_transfer
// returned -4"); 0.11 adds the name. -4 is LIBUSB_ERROR_NO_DEVICE.
bool transferFailedWith(const QString &errorOutput, const QString &code)
{
    return errorOutput.contains(QRegularExpression(QStringLiteral("returned %1(?![0-9])").arg(code)));
}

} // namespace

WriteFailure classifyWrite(int code, const QString &output, const QString &errorOutput)
{
    // dfu-util (0.9 and 0.11) says so once the last block is written, before it asks
    // the unit to leave its upgrade mode; a unit that leaves before it answers that
    // request makes the run fail with the firmware in place.
    if (code == 0 || output.contains(QStringLiteral("File downloaded successfully")))
        return WriteFailure::None;
    // The texts are dfu-util's own: libusb's error names, which it prints for failed
    // transfers and for a device it cannot open, the unit's DFU status, and its
    // messages for a claim that fails and for a unit it does not find.
    if (mentionsAny(errorOutput,
                    { QStringLiteral("LIBUSB_ERROR_BUSY"), QStringLiteral("Cannot claim interface") }))
        return WriteFailure::UnitBusy;
    if (mentionsAny(errorOutput, { QStringLiteral("LIBUSB_ERROR_NO_DEVICE"), QStringLiteral("Lost device") })
        || transferFailedWith(errorOutput, QStringLiteral("-4")))
        return WriteFailure::UnitLeft;
    // The unit's own status after a failed block: 0.11 prints it on standard error,
    // 0.9 on standard output. The status line is matched, not the bare state name:
    // both versions also print "dfuERROR, clearing status" at the start of a run on
    // a unit that an earlier run left in its error state.
    const QStringList flashErrors
        = { QStringLiteral("= dfuERROR"), QStringLiteral("unable to write memory"),
            QStringLiteral("ERASE_PAGE not correctly executed"), QStringLiteral("erase function failed") };
    if (mentionsAny(errorOutput, flashErrors) || mentionsAny(output, flashErrors))
        return WriteFailure::FlashError;
    // 0.9 says that it could not open a unit without libusb's reason; where the
    // program runs that is a refused access (a unit that another program holds still
    // opens; its claim is what fails).
    if (mentionsAny(errorOutput,
                    { QStringLiteral("LIBUSB_ERROR_ACCESS"), QStringLiteral("Cannot open DFU device"),
                      QStringLiteral("Cannot open device") }))
        return WriteFailure::AccessRefused;
    // Not found at all: the unit went before the run reached it.
    if (errorOutput.contains(QStringLiteral("No DFU capable USB device")))
        return WriteFailure::UnitLeft;
    if (mentionsAny(errorOutput, { QStringLiteral("LIBUSB_ERROR_"), QStringLiteral("Error during download") })
        || transferFailedWith(errorOutput, QStringLiteral("-[0-9]+")))
        return WriteFailure::UsbError;
    return WriteFailure::Other;
}

QString writeFailureReasonId(WriteFailure failure)
{
    switch (failure) {
    case WriteFailure::UnitLeft:
        return QStringLiteral("reason_unitLeft");
    case WriteFailure::UsbError:
        return QStringLiteral("reason_usbError");
    case WriteFailure::AccessRefused:
        return QStringLiteral("reason_accessRefused");
    case WriteFailure::UnitBusy:
        return QStringLiteral("reason_unitBusy");
    case WriteFailure::FlashError:
        return QStringLiteral("reason_flashError");
    case WriteFailure::None:
    case WriteFailure::Other:
        break;
    }
    return QStringLiteral("reason_toolError");
}
