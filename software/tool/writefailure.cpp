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

WriteFailure classifyWriteFailure(const QString &errorOutput)
{
    // The texts are dfu-util's own (0.9 and 0.11): libusb's error names, which it
    // prints for failed transfers and for a unit it cannot open, and its messages for
    // a claim that fails and for a unit it no longer finds.
    if (mentionsAny(errorOutput,
                    { QStringLiteral("LIBUSB_ERROR_NO_DEVICE"), QStringLiteral("No such device"),
                      QStringLiteral("No DFU capable USB device"), QStringLiteral("Lost device") }))
        return WriteFailure::UnitLeft;
    if (mentionsAny(errorOutput, { QStringLiteral("LIBUSB_ERROR_ACCESS"), QStringLiteral("Access denied") }))
        return WriteFailure::AccessRefused;
    if (mentionsAny(errorOutput,
                    { QStringLiteral("LIBUSB_ERROR_BUSY"), QStringLiteral("Cannot claim interface"),
                      QStringLiteral("Resource busy") }))
        return WriteFailure::UnitBusy;
    // The unit's own status after a failed erase or write: "state(10) = dfuERROR".
    if (mentionsAny(errorOutput,
                    { QStringLiteral("dfuERROR"), QStringLiteral("unable to write memory"),
                      QStringLiteral("erase function failed") }))
        return WriteFailure::FlashError;
    if (mentionsAny(errorOutput,
                    { QStringLiteral("LIBUSB_ERROR_"), QStringLiteral("Input/Output Error"),
                      QStringLiteral("Pipe error"), QStringLiteral("Operation timed out") }))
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
    case WriteFailure::Other:
        break;
    }
    return QStringLiteral("reason_toolError");
}
