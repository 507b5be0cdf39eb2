/*
 * Turns the raw bytes of the OTP area into an OTP_Info and renders that as text. Decoding settles
 * the blank case first, then locates the last marker and leaves the mapping of the product word to
 * makeProductInfo. Both early returns leave valid false, so blank is what tells an erased area
 * from an unusable one.
 */
#include "otpinfo.h"

#include <QDebug>
#include <QFile>
#include <QtEndian>

namespace {

QByteArray markerBytes()
{
    char bytes[4];
    qToLittleEndian<quint32>(OtpRecordMarker, bytes);
    return QByteArray(bytes, sizeof bytes);
}

bool allErased(const QByteArray &bytes)
{
    for (char byte : bytes) {
        if (quint8(byte) != 0xFF)
            return false;
    }
    return true;
}

} // namespace

OTP_Info decodeOtpInfo(const QByteArray &bytes)
{
    OTP_Info info;
    if (bytes.isEmpty() || allErased(bytes)) {
        info.blank = true;
        return info;
    }

    // A later slot supersedes the earlier ones, so only the last marker counts; if
    // it is misplaced the area is not trusted at all.
    const int offset = bytes.lastIndexOf(markerBytes());
    // In a 512-byte area offset 496 passes, since 496 + 16 = 512; with only 500 bytes the last
    // test rejects it, which keeps the record reads below in bounds.
    if (offset < 0 || offset % OtpRecordSize != 0 || offset > OtpLastRecordOffset
        || offset + OtpRecordSize > bytes.size())
        return info;

    const auto *record = reinterpret_cast<const uchar *>(bytes.constData()) + offset;
    info.product = makeProductInfo(qFromLittleEndian<quint32>(record + 4));
    for (int i = 0; i < int(info.payload.size()); ++i)
        info.payload[i] = record[8 + i];

    switch (info.product.type) {
    case 0:
    case 255:
        qInfo() << "Device not used, has invalid info in its OTP info.";
        break;
    case UnknownProductType:
        qInfo() << "Unknown device type according to OTP info, " << productInfoText(info.product);
        // Done after logging, because it replaces 254 in the type; rawType still holds the stored
        // byte.
        info.product.type = 0;
        break;
    default:
        info.valid = true;
        break;
    }
    return info;
}

OTP_Info readOtpInfo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return OTP_Info();
    return decodeOtpInfo(file.readAll());
}

QString otpInfoText(const OTP_Info &otpInfo)
{
    return QStringLiteral("OTP info:\nMarker %1\nProduct: %2\n")
        .arg(otpInfo.valid ? QStringLiteral("valid") : QStringLiteral("invalid"),
             productInfoText(otpInfo.product));
}
