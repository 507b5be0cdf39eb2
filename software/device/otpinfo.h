#pragma once

#include "productinfo.h"

#include <QByteArray>
#include <QString>

#include <array>

// First word of an OTP information record (bytes 11 47 23 01 in the area).
constexpr quint32 OtpRecordMarker = 0x01234711;
constexpr int OtpRecordSize = 16;
// Offset of the last 16-byte slot of the 512-byte OTP area.
constexpr int OtpLastRecordOffset = 496;

// The unit's OTP information record, as far as it could be decoded.
struct OTP_Info
{
    ProductInfo product;
    // Bytes 8 to 15 of the record; carried unchanged.
    std::array<quint8, 8> payload {};
    // The record names a product of the product table.
    bool valid = false;
    // The area was empty or held nothing but 0xFF.
    bool blank = false;
};

// Never fails and never reads outside `bytes`; only the last record in the area
// counts, so a record written into a later slot supersedes the earlier ones.
OTP_Info decodeOtpInfo(const QByteArray &bytes);
// The default record when the file cannot be opened.
OTP_Info readOtpInfo(const QString &path);

// "OTP info:\nMarker valid\nProduct: ProductInfo: KSTR (3)\n"
QString otpInfoText(const OTP_Info &otpInfo);
