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
};
Q_DECLARE_METATYPE(DeviceInfo)

// Reads the unit's OTP area and the start of its flash with the tool and fills
// `deviceInfo`. Returns the OTP read's result: on a code other than 0 `deviceInfo`
// is untouched. A product mismatch keeps code 0 and appends its report to the
// output. `serial` is not used: the tool addresses the unit by vendor only.
// Blocks while the tool runs.
ToolResult identifyDevice(const QString &serial, DeviceInfo &deviceInfo);

// FW_Info of the firmware on the unit; the default record when the flash could
// not be read.
FW_Info readDeviceFwInfo();

// "DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC2\n", or "DeviceInfo:\nInvalid".
QString deviceInfoText(const DeviceInfo &deviceInfo);
// Writes deviceInfoText unquoted, then the stream's usual space.
QDebug operator<<(QDebug debug, const DeviceInfo &deviceInfo);

// Registers DeviceInfo and FW_Info for queued signals; call once on the GUI thread
// before the worker starts.
void registerDeviceMetaTypes();
