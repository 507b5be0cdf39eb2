#pragma once

#include "fwinfo.h"
#include "otpinfo.h"
#include "toolrunner.h"

#include <QDebug>
#include <QMetaType>
#include <QString>

// What identification found out about the connected unit.
struct DeviceInfo
{
    // The unit's OTP area was read, whatever it held.
    bool valid = false;
    // Set only when the firmware's product matches the OTP area's.
    QString fw_revision;
    OTP_Info otp_info;
    FW_Info fw_info;
    // Normalised device type from the OTP area; the flow judges the unit by this.
    quint8 device_type = 0;
    // The serial the listing gave for the unit (set by the worker): what tells two
    // units of the same product apart, and what every tool run addresses.
    QString serial;
};
Q_DECLARE_METATYPE(DeviceInfo)

// Reads the OTP area and the start of the flash of the unit with this serial (the
// tool addresses no other device) and fills `deviceInfo`. Returns the OTP read's
// result: on a code other than 0 `deviceInfo` is untouched. A read the tool ended
// with success but that left less than was asked for (or no file, or not a file
// the tool wrote) is an identification error with code -1 and the reason appended
// to the output. A product mismatch keeps code 0 and appends its report to the
// output. Blocks while the tool runs.
ToolResult identifyDevice(const QString &serial, DeviceInfo &deviceInfo);

// FW_Info of the firmware on the unit with this serial; the default record when
// the flash could not be read. When the tool ended with success without leaving
// the whole block, the default record is returned and `unusable` says why.
FW_Info readDeviceFwInfo(const QString &serial, QString *unusable = nullptr);

// "DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC2\n", or "DeviceInfo:\nInvalid".
QString deviceInfoText(const DeviceInfo &deviceInfo);
// Writes deviceInfoText unquoted, then the stream's usual space.
QDebug operator<<(QDebug debug, const DeviceInfo &deviceInfo);

// Registers DeviceInfo and FW_Info for queued signals; call once on the GUI thread
// before the worker starts.
void registerDeviceMetaTypes();
