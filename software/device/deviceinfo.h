#pragma once

#include "fwinfo.h"
#include "otpinfo.h"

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

// "DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC2\n", or "DeviceInfo:\nInvalid".
QString deviceInfoText(const DeviceInfo &deviceInfo);
// Writes deviceInfoText unquoted, then the stream's usual space.
QDebug operator<<(QDebug debug, const DeviceInfo &deviceInfo);

// Registers DeviceInfo and FW_Info for queued signals; call once on the GUI thread
// before the worker starts.
void registerDeviceMetaTypes();
