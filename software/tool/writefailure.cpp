#include "writefailure.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

enum class Direction { Write, ReadBack };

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

// The lines with which the tool opens the unit and brings it to an idle state before
// any transfer: the claim, the status requests, and the clearing of an error state
// that an earlier run (of this program or another) left behind. 0.11 prints the
// status it found on a line of its own after "Determining device status...".
bool isPreambleLine(const QString &line)
{
    static const QStringList markers = { QStringLiteral("Opening DFU capable USB device"),
                                         QStringLiteral("Opening DFU USB Device"),
                                         QStringLiteral("Claiming USB DFU"),
                                         QStringLiteral("Setting Alternate"),
                                         QStringLiteral("Determining device status"),
                                         QStringLiteral("clearing status"),
                                         QStringLiteral("dfuIDLE, continuing"),
                                         QStringLiteral("aborting previous incomplete transfer"),
                                         QStringLiteral("WARNING: DFU Status"),
                                         QStringLiteral("DFU mode device DFU version") };
    return mentionsAny(line, markers);
}

// What the tool wrote on standard output once the unit was ready: only a status
// reported there belongs to this run's transfer. Before it, a unit that arrived in
// its error state says so ("state = dfuERROR" up to 0.10, "DFU state(10) = dfuERROR,
// status(3) = ..." in 0.11, in the very form of a failed block's status), and the
// tool clears it; that is not the unit failing to write.
QString transferOutput(const QString &output)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    int first = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (!isPreambleLine(lines.at(i)))
            continue;
        first = i + 1;
        // 0.11's "Determining device status..." has the status on the next line.
        if (lines.at(i).trimmed().endsWith(QLatin1String("..."))
            && lines.at(i).contains(QLatin1String("status")) && first < lines.size())
            ++first;
    }
    return lines.mid(first).join(QLatin1Char('\n'));
}

// While it looks for the unit with the given serial, the tool opens every DFU device
// on the bus and warns about each one it cannot open. Those lines are about the bus,
// not about the unit; the reasons in them ("LIBUSB_ERROR_ACCESS") would otherwise be
// read as the run's own.
QString withoutBusWarnings(const QString &errorOutput, bool *warned)
{
    QStringList kept;
    *warned = false;
    for (const QString &line : errorOutput.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("Cannot open DFU device"), Qt::CaseInsensitive))
            *warned = true;
        else
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// Whether the run got as far as a unit it had opened: what it printed about opening,
// claiming or talking to it, or a failure of a request to it.
bool reachedUnit(const QString &output, const QString &runErrors)
{
    if (mentionsAny(output,
                    { QStringLiteral("Opening DFU"), QStringLiteral("Claiming USB DFU"),
                      QStringLiteral("Determining device status"), QStringLiteral("Downloading"),
                      QStringLiteral("Download"), QStringLiteral("Erase"), QStringLiteral("Upload") }))
        return true;
    return mentionsAny(runErrors,
                       { QStringLiteral("Cannot claim interface"), QStringLiteral("Error during"),
                         QStringLiteral("get_status"), QStringLiteral("clear_status"),
                         QStringLiteral("not correctly executed"), QStringLiteral("Failed to write"),
                         QStringLiteral("USB communication error") })
        || transferFailedWith(runErrors, QStringLiteral("-[0-9]+"));
}

// The unit's own report of a failed block or DfuSe command. The status line is the
// one all versions print for a failed block ("state(10) = dfuERROR, status(3) =
// ..."), which the start-of-run report of 0.8 to 0.10 ("state = dfuERROR") is not.
bool unitReportedError(const QString &text)
{
    static const QRegularExpression errorState(QStringLiteral("state\\([0-9]+\\) = dfuERROR"));
    return text.contains(errorState)
        || mentionsAny(text,
                       { QStringLiteral("unable to write memory"), QStringLiteral("not correctly executed"),
                         QStringLiteral("erase function failed"), QStringLiteral("erase check failed"),
                         QStringLiteral("Wrong state after command") });
}

// A unit that refuses to be read (read-out protection) stalls the upload request:
// libusb's -9, LIBUSB_ERROR_PIPE.
bool uploadStalled(const QString &runErrors)
{
    for (const QString &line : runErrors.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("upload"), Qt::CaseInsensitive)
            && (line.contains(QLatin1String("LIBUSB_ERROR_PIPE"))
                || transferFailedWith(line, QStringLiteral("-9"))))
            return true;
    }
    return false;
}

WriteFailure classifyRun(int code, const QString &output, const QString &errorOutput, Direction direction)
{
    if (code == 0)
        return WriteFailure::None;
    // dfu-util (0.9 and 0.11) says so once the last block is written, before it asks
    // the unit to leave its upgrade mode; a unit that leaves before it answers that
    // request makes the run fail with the firmware in place.
    if (direction == Direction::Write && output.contains(QStringLiteral("File downloaded successfully")))
        return WriteFailure::None;
    bool busWarned = false;
    const QString runErrors = withoutBusWarnings(errorOutput, &busWarned);
    // The texts are dfu-util's own: libusb's error names, which it prints for failed
    // transfers and for a device it cannot open, the unit's DFU status, and its
    // messages for a claim that fails and for a unit it does not find.
    if (mentionsAny(runErrors,
                    { QStringLiteral("LIBUSB_ERROR_BUSY"), QStringLiteral("Cannot claim interface") }))
        return WriteFailure::UnitBusy;
    if (mentionsAny(runErrors, { QStringLiteral("LIBUSB_ERROR_NO_DEVICE"), QStringLiteral("Lost device") })
        || transferFailedWith(runErrors, QStringLiteral("-4")))
        return WriteFailure::UnitLeft;
    // The unit's status after a failed block: 0.11 prints it on standard error, 0.8
    // to 0.10 on standard output, where only what follows the start of the run counts.
    if (unitReportedError(runErrors) || unitReportedError(transferOutput(output))
        || (direction == Direction::ReadBack && uploadStalled(runErrors)))
        return WriteFailure::FlashError;
    // The unit chosen could not be opened ("Cannot open device", 0.11 with libusb's
    // reason); where the program runs that is a refused access (a unit that another
    // program holds still opens; its claim is what fails). A device the tool could
    // not open while it looked for the unit may be the unit itself, but only if the
    // run got no further: once it has a unit open, the unit was another one.
    if (mentionsAny(runErrors,
                    { QStringLiteral("Cannot open device"), QStringLiteral("LIBUSB_ERROR_ACCESS") })
        || (busWarned && !reachedUnit(output, runErrors)))
        return WriteFailure::AccessRefused;
    // Not found at all: the unit went before the run reached it.
    if (runErrors.contains(QStringLiteral("No DFU capable USB device")))
        return WriteFailure::UnitLeft;
    if (mentionsAny(runErrors,
                    { QStringLiteral("LIBUSB_ERROR_"), QStringLiteral("Error during"),
                      QStringLiteral("error get_status"), QStringLiteral("error clear_status"),
                      QStringLiteral("USB communication error") })
        || transferFailedWith(runErrors, QStringLiteral("-[0-9]+")))
        return WriteFailure::UsbError;
    return WriteFailure::Other;
}

} // namespace

WriteFailure classifyWrite(int code, const QString &output, const QString &errorOutput)
{
    return classifyRun(code, output, errorOutput, Direction::Write);
}

WriteFailure classifyReadBack(int code, const QString &output, const QString &errorOutput)
{
    return classifyRun(code, output, errorOutput, Direction::ReadBack);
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
