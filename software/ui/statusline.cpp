#include "statusline.h"

#include "productinfo.h"

namespace {

using Facts = StatusFacts;
using Texts = QVector<StatusText>;

StatusArgument literal(const QString &text)
{
    StatusArgument argument;
    argument.literal = text;
    return argument;
}

StatusArgument byId(const QString &id, const QString &fallbackId = QString())
{
    StatusArgument argument;
    argument.id = id;
    argument.fallbackId = fallbackId;
    return argument;
}

StatusText text(const char *id, const QVector<StatusArgument> &arguments = {})
{
    return StatusText { QLatin1String(id), arguments };
}

QString shortNameOf(const DeviceInfo &unit)
{
    return productShortName(unit.otp_info.product.type);
}

// "Connected to a Halo-7 with firmware version C1", or with unknown version.
StatusText deviceLine(const DeviceInfo &unit)
{
    if (!unit.fw_revision.isEmpty())
        return text("status_devRev", { literal(shortNameOf(unit)), literal(unit.fw_revision) });
    return text("status_devRevUnknown", { literal(shortNameOf(unit)) });
}

StatusText connectedText(const DeviceInfo &unit)
{
    return text("status_devConn", { literal(shortNameOf(unit)) });
}

StatusArgument writeReason(WriteFailure failure)
{
    return byId(writeFailureReasonId(failure), QStringLiteral("reason_toolError"));
}

StatusArgument checkReason(const Facts &facts)
{
    if (facts.checkReadBackIncomplete)
        return byId(QStringLiteral("reason_readBackIncomplete"), QStringLiteral("reason_toolError"));
    // The unit's own error while reading is not one of writing its flash.
    if (facts.checkReason == WriteFailure::FlashError)
        return byId(QStringLiteral("reason_readFlashError"), QStringLiteral("reason_toolError"));
    return writeReason(facts.checkReason);
}

// A write the tool could not even begin (the unit was never opened or claimed)
// left the firmware as it was; any other failure may have cut it.
bool mayHaveCutFirmware(WriteFailure failure)
{
    return failure != WriteFailure::AccessRefused && failure != WriteFailure::UnitBusy;
}

// "The firmware could not be written: <reason>." and, where the write may have been
// cut, what that means for the unit.
Texts failureHead(const Facts &facts)
{
    Texts texts { text("status_writeFailedHead", { writeReason(facts.writeFailure) }) };
    if (mayHaveCutFirmware(facts.writeFailure))
        texts << text("note_incompleteFirmware");
    return texts;
}

StatusText todaysFailureText(const Facts &facts)
{
    return text("status_writeFailed", { writeReason(facts.writeFailure) });
}

// What the user can do after a failed write, from what is possible now.
StatusText failureAdvice(const Facts &facts, bool unitHere)
{
    if (facts.writeFailure == WriteFailure::AccessRefused)
        return text("advice_access");
    if (unitHere && facts.offered)
        return text("advice_clickAgain");
    return text("advice_reconnect");
}

StatusLine line(Situation situation, const QVector<Texts> &alternatives)
{
    StatusLine result;
    result.situation = situation;
    result.alternatives = alternatives;
    return result;
}

bool writeStillSaid(const Facts &facts)
{
    return facts.lastWrite != Facts::WriteOutcome::None && !facts.writeSuperseded;
}

bool unusableDriver(const Facts &facts)
{
    return facts.driver.unusable();
}

// The unit of another product, of an unknown one, or of another variant.
StatusLine otherProductLine(const Facts &facts)
{
    const quint8 type = facts.unit.otp_info.product.type;
    const Texts fallback { connectedText(facts.unit) };
    const QString desiredName = productShortName(facts.desiredDeviceType);
    // Named by a real type byte (not 0, unknown or undefined) that is the
    // firmware's own: a variant it is not made for.
    if (type != 0 && type < 254 && type == facts.desiredDeviceType)
        return line(Situation::OtherVariant,
                    { { text("status_otherVariant", { literal(shortNameOf(facts.unit)) }) }, fallback });
    if (type == 0 || type >= 254 || shortNameOf(facts.unit) == QLatin1String("N/A"))
        return line(Situation::UnknownProduct,
                    { { text("status_unknownProduct", { literal(desiredName) }) }, fallback });
    return line(Situation::OtherProduct,
                { { text("status_otherProduct", { literal(shortNameOf(facts.unit)), literal(desiredName) }) },
                  fallback });
}

// The unit identified and in front of the user.
StatusLine unitLine(const Facts &facts)
{
    const DeviceInfo &unit = facts.unit;
    // A failed write stays said while its unit is here; what the check then finds is
    // added to it, never put in its place.
    if (facts.lastWrite == Facts::WriteOutcome::Failed && facts.writtenSerial == unit.serial) {
        Texts texts = failureHead(facts);
        // Short notes, not the check's own texts: the failure and its advice come
        // first and the line must stay clear of the button.
        switch (facts.phase) {
        case Facts::Phase::CheckDiffered:
            texts << text("note_checkDiffers") << failureAdvice(facts, true);
            break;
        case Facts::Phase::CheckFailed:
            texts << text("note_checkFailed", { checkReason(facts) }) << failureAdvice(facts, true);
            break;
        case Facts::Phase::CheckMatched:
            texts << deviceLine(unit);
            break;
        case Facts::Phase::Checking:
            texts << connectedText(unit);
            break;
        default:
            // While the flow still judges the unit it is not known yet whether the
            // button will write to it.
            if (facts.judgement != Facts::Judgement::None)
                texts << failureAdvice(facts, true);
            break;
        }
        return line(Situation::WriteFailed, { texts, { todaysFailureText(facts) } });
    }
    switch (facts.phase) {
    case Facts::Phase::Checking:
        return line(Situation::Checking, { { connectedText(unit) } });
    case Facts::Phase::CheckMatched:
        return line(Situation::CheckMatched, { { deviceLine(unit) } });
    case Facts::Phase::CheckDiffered:
        return line(Situation::CheckDiffered, { { text("status_fwDiffers") }, { deviceLine(unit) } });
    case Facts::Phase::CheckFailed:
        return line(Situation::CheckFailed,
                    { { text("status_checkFailed", { checkReason(facts) }) },
                      { text("status_fwDiffers") },
                      { deviceLine(unit) } });
    default:
        break;
    }
    switch (facts.judgement) {
    case Facts::Judgement::Offered:
        return line(Situation::UnitOffered, { { deviceLine(unit) } });
    case Facts::Judgement::Blank:
        return line(Situation::UnitBlank, { { deviceLine(unit) } });
    case Facts::Judgement::OtherProduct:
        return otherProductLine(facts);
    case Facts::Judgement::Current:
    case Facts::Judgement::None:
        break;
    }
    return line(Situation::ReadingUnit, { { connectedText(unit) } });
}

// The last write's outcome while its unit is not (or not alone) in front of the
// user; `also` is said after it.
StatusLine lastWriteLine(const Facts &facts, const Texts &also)
{
    if (facts.lastWrite == Facts::WriteOutcome::Written) {
        Texts texts { text("status_written") };
        return line(Situation::Written, { texts + also, also, texts });
    }
    Texts texts = failureHead(facts);
    if (also.isEmpty())
        texts << failureAdvice(facts, false);
    return line(Situation::WriteFailed, { texts + also, also, { todaysFailureText(facts) } });
}

} // namespace

QStringList StatusLine::ids() const
{
    QStringList ids;
    for (const StatusText &text : texts())
        ids << text.id;
    return ids;
}

StatusLine describeStatus(const StatusFacts &facts)
{
    // Asked to end during a write: nothing else matters until the program ends.
    if (facts.endingAfterWrite && facts.writeRunning)
        return line(Situation::EndingAfterWrite, { { text("status_endAfterWrite") } });
    // A close waited for a write that failed: the window stayed to say so.
    if (facts.closeHeld) {
        Texts texts = failureHead(facts);
        texts << text("advice_closeWrite");
        return line(Situation::CloseHeld, { texts, { todaysFailureText(facts) } });
    }
    if (facts.closePending)
        return line(Situation::ClosePending, { { text("status_closeAfterWrite") } });
    if (facts.stopped) {
        if (facts.writeRunning)
            return line(Situation::StopPending,
                        { { text("status_stopAfterWrite") }, { text("status_stopped") } });
        // No unit is looked for any more: the write cannot be checked or repeated
        // in this run, so the advice is to start again.
        if (facts.lastWrite == Facts::WriteOutcome::Written && !facts.writeSuperseded)
            return line(Situation::Stopped,
                        { { text("status_stoppedWritten") }, { text("status_stopped") } });
        if (facts.lastWrite == Facts::WriteOutcome::Failed && !facts.writeSuperseded) {
            Texts texts = failureHead(facts);
            texts << text("advice_stoppedWrite");
            return line(Situation::Stopped, { texts, { text("status_stopped") } });
        }
        return line(Situation::Stopped, { { text("status_stopped") } });
    }
    if (facts.simulatorNotInstalled)
        return line(Situation::SimulatorNotInstalled,
                    { { text("status_simulatorNotInstalled") },
                      { text("status_toolCannotRun",
                             { literal(QStringLiteral("simulator mode is not installed")) }) } });
    if (!facts.waitFailure.isEmpty())
        return line(Situation::WaitFailed,
                    { { text("status_waitFailed", { literal(facts.waitFailure) }) },
                      { text("status_toolStillRunning") },
                      { text("status_writeStillRunning") } });
    if (facts.earlierToolRunning)
        return line(Situation::EarlierToolRunning,
                    { { text("status_toolStillRunning") }, { text("status_writeStillRunning") } });
    if (!facts.toolCannotRun.isEmpty() && !facts.unitPresent)
        return line(Situation::ToolCannotRun,
                    { { text("status_toolCannotRun", { literal(facts.toolCannotRun) }) } });
    if (facts.multipleUnits) {
        const Texts multiple { text("status_multipleUnits") };
        if (writeStillSaid(facts))
            return lastWriteLine(facts, multiple);
        return line(Situation::MultipleUnits, { multiple, { text("status_noDev") } });
    }
    if (facts.phase == Facts::Phase::Writing)
        return line(Situation::Writing, { { deviceLine(facts.unit) } });
    if (facts.unitPresent)
        return unitLine(facts);
    if (facts.unreadable) {
        // A failed write's reason says more: a unit held by another program cannot
        // be read either.
        if (facts.lastWrite == Facts::WriteOutcome::Failed && !facts.writeSuperseded)
            return lastWriteLine(facts, {});
        return line(Situation::UnitUnreadable, { { text("status_devError") }, { text("status_noDev") } });
    }
    if (unusableDriver(facts)) {
        if (facts.driver.state == DriverState::NoDriver)
            return line(Situation::NoDriver, { { text("status_noDriver") }, { text("status_noDev") } });
        return line(
            Situation::WrongDriver,
            { { text("status_wrongDriver", { literal(facts.driver.service) }) }, { text("status_noDev") } });
    }
    if (facts.accessRefused)
        return line(Situation::AccessRefused, { { text("status_accessRefused") }, { text("status_noDev") } });
    if (writeStillSaid(facts))
        return lastWriteLine(facts, {});
    return line(Situation::NoUnit, { { text("status_noUnit") }, { text("status_noDev") } });
}

QString situationName(Situation situation)
{
    switch (situation) {
#define VANTORA_SITUATION(name)                                                                              \
    case Situation::name:                                                                                    \
        return QStringLiteral(#name);
        VANTORA_SITUATION(NoUnit)
        VANTORA_SITUATION(ReadingUnit)
        VANTORA_SITUATION(UnitUnreadable)
        VANTORA_SITUATION(UnitOffered)
        VANTORA_SITUATION(UnitBlank)
        VANTORA_SITUATION(OtherProduct)
        VANTORA_SITUATION(UnknownProduct)
        VANTORA_SITUATION(OtherVariant)
        VANTORA_SITUATION(Writing)
        VANTORA_SITUATION(Written)
        VANTORA_SITUATION(WriteFailed)
        VANTORA_SITUATION(Checking)
        VANTORA_SITUATION(CheckMatched)
        VANTORA_SITUATION(CheckDiffered)
        VANTORA_SITUATION(CheckFailed)
        VANTORA_SITUATION(MultipleUnits)
        VANTORA_SITUATION(Stopped)
        VANTORA_SITUATION(StopPending)
        VANTORA_SITUATION(ClosePending)
        VANTORA_SITUATION(CloseHeld)
        VANTORA_SITUATION(EndingAfterWrite)
        VANTORA_SITUATION(EarlierToolRunning)
        VANTORA_SITUATION(WaitFailed)
        VANTORA_SITUATION(ToolCannotRun)
        VANTORA_SITUATION(SimulatorNotInstalled)
        VANTORA_SITUATION(NoDriver)
        VANTORA_SITUATION(WrongDriver)
        VANTORA_SITUATION(AccessRefused)
#undef VANTORA_SITUATION
    }
    return QStringLiteral("?");
}

namespace {

// The text of one id with its values put in, or a null string when the settings
// lack it (or a text it needs).
QString render(const GUI_Settings &settings, const StatusText &text)
{
    const QString result = findLabelText(settings, text.id);
    if (result.isEmpty())
        return QString();
    QStringList values;
    for (const StatusArgument &argument : text.arguments) {
        QString value = argument.literal;
        if (!argument.id.isEmpty()) {
            value = findLabelText(settings, argument.id);
            if (value.isEmpty() && !argument.fallbackId.isEmpty())
                value = findLabelText(settings, argument.fallbackId);
            if (value.isEmpty())
                return QString();
        }
        // Values come from the unit, the tool or the system: shown as the
        // characters they are, never as markup of the rich-text templates (a unit
        // could otherwise add lines of its own or make the label load an image).
        values << value.toHtmlEscaped();
    }
    // In one pass: a value that itself holds "%2" stays as it is.
    switch (values.size()) {
    case 0:
        return result;
    case 1:
        return result.arg(values.at(0));
    case 2:
        return result.arg(values.at(0), values.at(1));
    default:
        return result.arg(values.at(0), values.at(1), values.at(2));
    }
}

} // namespace

QString statusLineText(const GUI_Settings &settings, const StatusLine &line)
{
    for (const QVector<StatusText> &alternative : line.alternatives) {
        QStringList pieces;
        for (const StatusText &text : alternative) {
            const QString piece = render(settings, text);
            if (piece.isNull())
                break;
            pieces << piece;
        }
        if (!pieces.isEmpty() && pieces.size() == alternative.size())
            return pieces.join(QLatin1Char(' '));
    }
    return QString();
}
