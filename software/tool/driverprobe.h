#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

// On Windows the flashing tool reaches the chip's bootloader only through the WinUSB
// driver. A unit that has no driver, or another one (ST's own DFU driver, say), is
// left out of the tool's listing, so by itself the window could only show the cable
// hint. Windows' device manager knows better: it lists every present device with its
// hardware IDs and the service (driver) bound to it. The probe asks it; the decision
// below turns its answer into what the window says.

// The hardware ID of the chip's bootloader, as Windows names USB devices.
extern const char dfuHardwareId[];

// One present device whose hardware IDs name the bootloader.
struct DriverProbeEntry
{
    // The matching hardware ID as Windows lists it (often with "&REV_2200").
    QString hardwareId;
    // The service of the driver bound to it; empty when it has none.
    QString service;
    // The device manager's problem code (0: none; 28: no driver installed).
    quint32 problemCode = 0;
};

// Asks the system which units in DFU mode are present and which driver each has.
class DriverProbe
{
public:
    virtual ~DriverProbe() = default;
    // False where the question does not arise: the tool opens the unit through the
    // system's own USB access (Linux, macOS).
    virtual bool applicable() const = 0;
    // The present devices with the bootloader's hardware ID; cheap enough to ask as
    // often as the tool lists the units.
    virtual QVector<DriverProbeEntry> presentUnits() = 0;
};

// The system's probe: SetupAPI on Windows, "not applicable" everywhere else.
std::unique_ptr<DriverProbe> createSystemDriverProbe();

// True for the bootloader's hardware ID alone or followed by more of the device's
// identity ("&REV_2200"), in any case; not for another product ID that starts alike.
bool isDfuHardwareId(const QString &id);

// What the window has to say about the driver.
enum class DriverState {
    NoUnit = 0, // nothing present: the cable hint
    Usable = 1, // WinUSB is bound: the tool can open the unit
    NoDriver = 2, // present without a driver
    WrongDriver = 3, // present with a driver the tool cannot use (service names it)
};

struct DriverDecision
{
    DriverState state = DriverState::NoUnit;
    // The driver's service for WrongDriver, as the system names it.
    QString service;

    bool unusable() const { return state == DriverState::NoDriver || state == DriverState::WrongDriver; }
    bool operator==(const DriverDecision &other) const
    {
        return state == other.state && service == other.service;
    }
    bool operator!=(const DriverDecision &other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(DriverDecision)

// The decision for one device: present or not, and its driver's service.
DriverDecision decideDriverState(bool present, const QString &service);
// For everything a probe found: the first unit without a usable driver decides
// (units share their driver, as Windows binds it to the hardware ID); else Usable when
// any unit is present.
DriverDecision decideDriverState(const QVector<DriverProbeEntry> &entries);

// The decision as the log says it, e.g. "no driver" or "the driver \"STTub30\"".
QString driverDecisionText(const DriverDecision &decision);
