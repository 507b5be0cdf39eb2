#include "identification.h"

#include "toolfile.h"
#include "transfer.h"
#include "workdir.h"

namespace {

// What the command table asks the tool to read: the whole OTP area and the part of
// the flash that holds the firmware information block.
constexpr qint64 OtpAreaBytes = 512;
constexpr qint64 FwInfoReadBytes = 2048;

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

FW_Info readDeviceFwInfo(const QString &serial, QString *unusable)
{
    const QString path = workFilePath(UploadedFwInfo);
    if (!clearStaleFile(path))
        return FW_Info();
    QStringList arguments { path };
    if (!appendUnitAddress(arguments, serial))
        return FW_Info();
    if (runTool(UploadFwInfo, arguments).code != 0)
        return FW_Info();
    const ToolWrittenFile file = readToolWrittenFile(path, FwInfoReadBytes);
    if (!file.ok) {
        if (unusable)
            *unusable = file.problem;
        return FW_Info();
    }
    return decodeFwInfo(file.bytes);
}

ToolResult identifyDevice(const QString &serial, DeviceInfo &deviceInfo)
{
    ToolResult result;
    const QString path = workFilePath(UploadedOtp);
    QStringList arguments { path };
    if (!appendUnitAddress(arguments, serial)) {
        result.code = -1;
        result.output = QStringLiteral("The unit's serial cannot address it: ") + serial;
        return result;
    }
    if (!clearStaleFile(path, &result.output)) {
        result.code = -1;
        return result;
    }
    result = runTool(UploadOtp, arguments);
    if (result.code != 0)
        return result;

    // The tool may end with success having read less than the whole area (or
    // having left no file). An area cut short is no blank area: taken as one, the
    // unit would be open to a forced write whatever product it is.
    const ToolWrittenFile otpFile = readToolWrittenFile(path, OtpAreaBytes);
    if (!otpFile.ok) {
        result.code = -1;
        result.output += QStringLiteral("OTP area not read: ") + otpFile.problem;
        qInfo().noquote() << result.output;
        return result;
    }
    const OTP_Info otp = decodeOtpInfo(otpFile.bytes);
    if (otp.blank)
        qInfo().noquote() << result.output << "OTP is blank.\n";
    qInfo() << otpInfoText(otp);

    QString fwUnusable;
    const FW_Info fw = readDeviceFwInfo(serial, &fwUnusable);
    if (!fwUnusable.isEmpty()) {
        result.code = -1;
        result.output += QStringLiteral("Firmware information block not read: ") + fwUnusable;
        qInfo().noquote() << result.output;
        return result;
    }

    deviceInfo.otp_info = otp;
    deviceInfo.valid = true;
    deviceInfo.device_type = otp.product.type;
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
