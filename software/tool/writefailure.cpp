#include "writefailure.h"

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
    if (mentionsAny(errorOutput, { QStringLiteral("LIBUSB_ERROR_NO_DEVICE"), QStringLiteral("Lost device") }))
        return WriteFailure::UnitLeft;
    if (mentionsAny(errorOutput,
                    { QStringLiteral("dfuERROR"), QStringLiteral("unable to write memory"),
                      QStringLiteral("ERASE_PAGE not correctly executed"),
                      QStringLiteral("erase function failed") }))
        return WriteFailure::FlashError;
    if (errorOutput.contains(QStringLiteral("LIBUSB_ERROR_ACCESS")))
        return WriteFailure::AccessRefused;
    // Not found at all: the unit went before the run reached it.
    if (errorOutput.contains(QStringLiteral("No DFU capable USB device")))
        return WriteFailure::UnitLeft;
    if (mentionsAny(errorOutput,
                    { QStringLiteral("LIBUSB_ERROR_"), QStringLiteral("Error during download") }))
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
