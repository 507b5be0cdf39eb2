#include "deviceinfo.h"

#include "workdir.h"

namespace {

// A file the tool is about to rewrite must be gone first: if it stayed, the
// previous unit's data would be read as this unit's.
bool clearStaleFile(const QString &path, QString *report = nullptr)
{
    if (removeStaleFile(path))
        return true;
    qInfo() << "Could not remove the stale file, so the tool is not started to rewrite it:" << path;
    if (report)
        *report
            = QStringLiteral("Could not remove the stale file, so the tool is not started to rewrite it: ")
            + path;
    return false;
}

} // namespace

FW_Info readDeviceFwInfo()
{
    const QString path = workFilePath(UploadedFwInfo);
    if (!clearStaleFile(path))
        return FW_Info();
    if (runTool(UploadFwInfo, { path }).code != 0)
        return FW_Info();
    return readFwInfo(path);
}

ToolResult identifyDevice(const QString &serial, DeviceInfo &deviceInfo)
{
    Q_UNUSED(serial)
    const QString path = workFilePath(UploadedOtp);
    ToolResult result;
    if (!clearStaleFile(path, &result.output)) {
        result.code = -1;
        return result;
    }
    result = runTool(UploadOtp, { path });
    if (result.code != 0)
        return result;

    const OTP_Info otp = readOtpInfo(path);
    deviceInfo.otp_info = otp;
    if (otp.blank)
        qInfo().noquote() << result.output << "OTP is blank.\n";
    deviceInfo.valid = true;
    deviceInfo.device_type = otp.product.type;
    qInfo() << otpInfoText(otp);

    const FW_Info fw = readDeviceFwInfo();
    deviceInfo.fw_info = fw;
    if (fw.product == otp.product) {
        deviceInfo.fw_revision = fw.revision;
        qInfo().noquote() << deviceInfoText(deviceInfo);
        qInfo().noquote() << fwInfoText(fw);
        return result;
    }

    result.output += QStringLiteral("FW assumed invalid because of product type mismatch.")
        + QStringLiteral("\nOTP contains") + productInfoText(otp.product)
        + QStringLiteral("\nwhereas FW contains\n") + fwInfoText(fw);
    qInfo().noquote() << result.output;
    deviceInfo.fw_info.valid = false;
    return result;
}

QString deviceInfoText(const DeviceInfo &deviceInfo)
{
    QString text = QStringLiteral("DeviceInfo:\n");
    if (!deviceInfo.valid)
        return text + QStringLiteral("Invalid");
    return text
        + QStringLiteral("\tDevice type:\t%1\n\tFW_revision:\t%2\n")
              .arg(deviceInfo.device_type)
              .arg(deviceInfo.fw_revision);
}

QDebug operator<<(QDebug debug, const DeviceInfo &deviceInfo)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << deviceInfoText(deviceInfo);
    return debug;
}

void registerDeviceMetaTypes()
{
    qRegisterMetaType<DeviceInfo>("DeviceInfo");
    qRegisterMetaType<FW_Info>("FW_Info");
}
