#pragma once

#include "productinfo.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>

// Words that open and close the firmware information block near the start of an image.
constexpr quint32 FwInfoBeginMarker = 0x01234712;
constexpr quint32 FwInfoEndMarker = 0x01234713;
// Both markers lie at or below this offset, so the block fits in the 2048 bytes
// read from a unit.
constexpr int FwInfoMaxMarkerOffset = 1948;
// Size of one text field: Latin-1 text ended by a zero byte.
constexpr int FwInfoTextFieldSize = 32;
// Bytes from the begin marker to the first detail pair.
constexpr int FwInfoHeaderSize = 72;
// One detail pair: a label field and a value field.
constexpr int FwInfoPairSize = 64;

// The decoded firmware information block.
struct FW_Info
{
    ProductInfo product;
    QString name;
    // Compared as a whole with other revisions.
    QString revision;
    // (label, value) in block order.
    QList<QPair<QString, QString>> details;
    // A well-formed block was found.
    bool valid = false;
};
Q_DECLARE_METATYPE(FW_Info)

// Never fails and never reads outside `image`; a problem gives the default record.
FW_Info decodeFwInfo(const QByteArray &image);
// The default record when the file cannot be opened.
FW_Info readFwInfo(const QString &path);

// One 32-byte text field at `offset`: empty (not null) when its first byte is zero,
// null when it has no zero byte; the end of `image` counts as the terminating zero.
QString readFixedText(const QByteArray &image, int offset);

// The multi-line log text; "FW info:\n\tInvalid" for an invalid record.
QString fwInfoText(const FW_Info &fwInfo);

// Text read from a unit, fit for the log and a terminal: control characters are
// written as escapes ("\n", "\t", "\r", "\x1b"), and so is a backslash ("\\"),
// so a unit's name can neither move the terminal's cursor nor forge a log line.
QString escapedUnitText(const QString &text);
// Writes fwInfoText unquoted, then the stream's usual space.
QDebug operator<<(QDebug debug, const FW_Info &fwInfo);

// The FW_Info of the embedded firmware image ("firmware.bin" in the working
// directory), read on the first call and held for the rest of the run. Call it
// first on the GUI thread during start-up, after the resources are unpacked.
const FW_Info &desiredFwInfo();
