/*
 * Renders an identification result as log text, which the stream operator reuses, and registers
 * the record types with Qt.
 */
#include "deviceinfo.h"

QString deviceInfoText(const DeviceInfo &deviceInfo)
{
    QString text = QStringLiteral("DeviceInfo:\n");
    if (!deviceInfo.valid)
        return text + QStringLiteral("Invalid");
    // The revision is filled in last, so a "%1" inside it stays literal.
    return text
        + QStringLiteral("\tDevice type:\t%1\n\tFW_revision:\t%2\n")
              .arg(deviceInfo.device_type)
              .arg(escapedUnitText(deviceInfo.fw_revision));
}

QDebug operator<<(QDebug debug, const DeviceInfo &deviceInfo)
{
    // Restores the caller's quoting on return, undoing noquote().
    QDebugStateSaver saver(debug);
    debug.noquote() << deviceInfoText(deviceInfo);
    return debug;
}

void registerDeviceMetaTypes()
{
    qRegisterMetaType<DeviceInfo>("DeviceInfo");
    qRegisterMetaType<FW_Info>("FW_Info");
}
