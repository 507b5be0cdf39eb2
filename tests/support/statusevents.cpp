#include "statusevents.h"

#include <QHash>
#include <QtTest>

namespace {
DeviceInfo unitInfoNamed(const QString &serial, quint8 type, const QString &revision, bool blank = false)
{
    DeviceInfo info;
    info.valid = true;
    info.serial = serial;
    info.otp_info.product.type = type;
    info.otp_info.blank = blank;
    info.device_type = type;
    info.fw_revision = revision == QLatin1String("-") ? QString() : revision;
    return info;
}

WriteFailure failureNamed(const QString &name)
{
    static const QHash<QString, WriteFailure> names {
        { "none", WriteFailure::None },     { "unitLeft", WriteFailure::UnitLeft },
        { "usb", WriteFailure::UsbError },  { "access", WriteFailure::AccessRefused },
        { "busy", WriteFailure::UnitBusy }, { "flash", WriteFailure::FlashError },
        { "other", WriteFailure::Other },
    };
    return names.value(name, WriteFailure::Other);
}

// Feeds the model one event as the wiring would: the flow's states and the worker's
// and the program's reports, in the order they arrive on the GUI thread.
//   identify S TYPE REV     a unit identified (REV "-" for none; TYPE "blank" for a blank OTP area)
//   offered | blank | other | check | write | gone      the flow's states
//   written S | writeFailed S REASON                   the worker's end of a write
//   matched S | differed S | readFailed S REASON | readShort S     the end of a check
} // namespace

void feedStatus(StatusModel &model, const QString &event)
{
    const QStringList word = event.split(QLatin1Char(' '));
    const QString &what = word.at(0);
    const auto arg = [&](int i) { return word.value(i); };
    if (what == "identify") {
        const bool blank = arg(2) == "blank";
        model.unitIdentified(statusTestUnit(arg(1), blank ? 0 : quint8(arg(2).toUInt()), arg(3), blank));
    } else if (what == "offered") {
        model.unitOffered();
    } else if (what == "blank") {
        model.unitBlank();
    } else if (what == "other") {
        model.unitOfOtherProduct();
    } else if (what == "check") {
        model.checkStarted();
    } else if (what == "write") {
        model.writeStarted();
    } else if (what == "gone") {
        model.unitGone();
    } else if (what == "written") {
        model.writeEnded(arg(1), WriteFailure::None);
    } else if (what == "writeFailed") {
        model.writeEnded(arg(1), failureNamed(arg(2)));
    } else if (what == "matched") {
        model.checkEnded(arg(1), CheckOutcome::Matched);
    } else if (what == "differed") {
        model.checkEnded(arg(1), CheckOutcome::Differed);
    } else if (what == "readFailed") {
        model.checkEnded(arg(1), CheckOutcome::ReadFailed, failureNamed(arg(2)));
    } else if (what == "readShort") {
        model.checkEnded(arg(1), CheckOutcome::ReadFailed, WriteFailure::None, true);
    } else if (what == "unreadable") {
        model.unitUnreadable();
    } else if (what == "unreadableOver") {
        model.unitUnreadableOver();
    } else if (what == "multiple") {
        model.multipleUnits(true);
    } else if (what == "single") {
        model.multipleUnits(false);
    } else if (what == "stop") {
        model.stopRequested(false);
    } else if (what == "stopDuringWrite") {
        model.stopRequested(true);
    } else if (what == "closeDuringWrite") {
        model.closeDeferred();
    } else if (what == "endDuringWrite") {
        model.endingAfterWrite();
    } else if (what == "earlierTool") {
        model.earlierToolRunning();
    } else if (what == "earlierToolEnded") {
        model.earlierToolEnded();
    } else if (what == "waitFailed") {
        model.waitFailed(word.mid(1).join(' '));
    } else if (what == "toolCannotRun") {
        model.toolCannotRun(word.mid(1).join(' '));
    } else if (what == "simulatorMissing") {
        model.simulatorNotInstalled();
    } else if (what == "noDriver") {
        model.driverState(decideDriverState(true, QString()));
    } else if (what == "wrongDriver") {
        model.driverState(decideDriverState(true, arg(1)));
    } else if (what == "driverFine") {
        model.driverState(decideDriverState(false, QString()));
    } else if (what == "accessRefused") {
        model.accessRefused(true);
    } else if (what == "accessFine") {
        model.accessRefused(false);
    } else {
        QFAIL(qPrintable(QStringLiteral("unknown event in the table: ") + event));
    }
}

DeviceInfo statusTestUnit(const QString &serial, quint8 type, const QString &revision, bool blank)
{
    return unitInfoNamed(serial, type, revision, blank);
}

QVector<StatusExample> statusExamples()
{
    const QStringList offered { "gone", "identify 3276387B3034 3 C1", "offered" };
    return {
        { "no unit", { "gone" } },
        { "reading a unit", { "gone", "identify 3276387B3034 3 C1" } },
        { "unit unreadable", { "gone", "unreadable" } },
        { "unit offered", offered },
        { "blank unit", { "gone", "identify 77 blank -", "blank" } },
        { "other product", { "gone", "identify 55 43 A1", "other" } },
        { "unknown product", { "gone", "identify 55 0 A1", "other" } },
        { "other variant", { "gone", "identify 55 3 A1", "other" } },
        { "writing", offered + QStringList { "write" } },
        { "written", offered + QStringList { "write", "written 3276387B3034", "gone" } },
        { "write failed, tool error, reconnect",
          offered + QStringList { "write", "writeFailed 3276387B3034 other", "gone" } },
        { "write failed, unit busy, click again",
          offered
              + QStringList { "write", "writeFailed 3276387B3034 busy", "gone", "identify 3276387B3034 3 C1",
                              "offered" } },
        { "write failed, access refused",
          offered + QStringList { "write", "writeFailed 3276387B3034 access", "gone" } },
        { "write failed, then the check differs",
          offered
              + QStringList { "write", "writeFailed 3276387B3034 other", "gone", "identify 3276387B3034 3 C2",
                              "check", "differed 3276387B3034", "offered" } },
        { "write failed, then the check fails",
          offered
              + QStringList { "write", "writeFailed 3276387B3034 other", "gone", "identify 3276387B3034 3 C2",
                              "check", "readShort 3276387B3034", "offered" } },
        { "checking", { "gone", "identify 3276387B3034 3 C2", "check" } },
        { "check matched", { "gone", "identify 3276387B3034 3 C2", "check", "matched 3276387B3034" } },
        { "check differed",
          { "gone", "identify 3276387B3034 3 C2", "check", "differed 3276387B3034", "offered" } },
        { "check failed",
          { "gone", "identify 3276387B3034 3 C2", "check", "readShort 3276387B3034", "offered" } },
        { "two units", { "gone", "multiple" } },
        { "two units after a failed write",
          offered + QStringList { "write", "writeFailed 3276387B3034 other", "gone", "multiple" } },
        { "two units after a write",
          offered + QStringList { "write", "written 3276387B3034", "gone", "multiple" } },
        { "stopped", { "gone", "stop" } },
        { "stop pending", offered + QStringList { "write", "stopDuringWrite" } },
        { "stopped after a write",
          offered + QStringList { "write", "stopDuringWrite", "written 3276387B3034" } },
        { "stopped after a failed write",
          offered + QStringList { "write", "stopDuringWrite", "writeFailed 3276387B3034 other" } },
        { "close pending", offered + QStringList { "write", "closeDuringWrite" } },
        { "ending after the write", offered + QStringList { "write", "endDuringWrite" } },
        { "close held",
          offered + QStringList { "write", "closeDuringWrite", "writeFailed 3276387B3034 other" } },
        { "earlier tool running", { "earlierTool" } },
        { "wait failed",
          { "earlierTool",
            "waitFailed Cannot open the unit lock /run/user/1000/vantora-upgrade/unit.lock (Permission "
            "denied)" } },
        { "tool cannot run", { "gone", "toolCannotRun Permission denied" } },
        { "simulator not installed", { "simulatorMissing" } },
        { "no driver", { "gone", "noDriver" } },
        { "wrong driver", { "gone", "wrongDriver libusbK" } },
        { "access refused", { "gone", "accessRefused" } },
    };
}
