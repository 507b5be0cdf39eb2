/*
 * Turns what a probe found about units in DFU mode into one decision and its wording for the log.
 * A device's hardware ID tells whether it counts, the name of its driver service gives the state
 * for one unit, and the list overload merges these states into one. Outside Windows, the probe
 * created here reports itself as not applicable and finds no units.
 */
#include "driverprobe.h"

const char dfuHardwareId[] = "USB\\VID_0483&PID_DF11";

bool isDfuHardwareId(const QString &id)
{
    const QString base = QLatin1String(dfuHardwareId);
    // Past this check id is at least as long as base, so at() below is reached only for a longer
    // id and stays in range.
    if (!id.startsWith(base, Qt::CaseInsensitive))
        return false;
    // "USB\VID_0483&PID_DF110" would be another product.
    return id.size() == base.size() || id.at(base.size()) == QLatin1Char('&');
}

DriverDecision decideDriverState(bool present, const QString &service)
{
    DriverDecision decision;
    if (!present)
        return decision;
    const QString name = service.trimmed();
    if (name.isEmpty()) {
        decision.state = DriverState::NoDriver;
    } else if (name.compare(QLatin1String("WinUSB"), Qt::CaseInsensitive) == 0) {
        decision.state = DriverState::Usable;
    } else {
        decision.state = DriverState::WrongDriver;
        // Set for this state alone, so two Usable decisions compare equal whether the service read
        // "WinUSB" or "winusb".
        decision.service = name;
    }
    return decision;
}

DriverDecision decideDriverState(const QVector<DriverProbeEntry> &entries)
{
    DriverDecision decision;
    // An empty list leaves NoUnit; the services "WinUSB" and "" give NoDriver, in either order.
    for (const DriverProbeEntry &entry : entries) {
        const DriverDecision one = decideDriverState(true, entry.service);
        if (one.unusable())
            return one;
        decision = one;
    }
    return decision;
}

QString driverDecisionText(const DriverDecision &decision)
{
    switch (decision.state) {
    case DriverState::NoUnit:
        return QStringLiteral("no unit present");
    case DriverState::Usable:
        return QStringLiteral("the WinUSB driver");
    case DriverState::NoDriver:
        return QStringLiteral("no driver");
    case DriverState::WrongDriver:
        return QStringLiteral("the driver \"%1\"").arg(decision.service);
    }
    return QString();
}

#ifndef Q_OS_WIN
namespace {
// Linux and macOS give the tool the unit through their own USB access; whether this
// user may open it is a matter of permissions, which the USB access notice looks at.
class NotApplicableDriverProbe : public DriverProbe
{
public:
    bool applicable() const override { return false; }
    QVector<DriverProbeEntry> presentUnits() override { return {}; }
};
} // namespace

std::unique_ptr<DriverProbe> createSystemDriverProbe()
{
    return std::unique_ptr<DriverProbe>(new NotApplicableDriverProbe);
}
#endif
