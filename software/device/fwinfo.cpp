/*
 * Finds the marker-delimited firmware information block in raw image bytes, decodes it into a
 * record and renders that record as log text. A file is loaded only as far as the markers may
 * reach and then takes the same decoding path as bytes already in memory. Rejected input gives a
 * default record, so the valid flag has to be tested before the other fields are used. Text is
 * kept raw in the record and escaped only when it is printed.
 */
#include "fwinfo.h"

#include "workdir.h"

#include <QFile>
#include <QtEndian>

namespace {

QByteArray markerBytes(quint32 marker)
{
    char bytes[4];
    qToLittleEndian<quint32>(marker, bytes);
    // The explicit size is needed because the four bytes have no terminating zero.
    return QByteArray(bytes, sizeof bytes);
}

} // namespace

FW_Info decodeFwInfo(const QByteArray &image)
{
    // Each search takes the first match in the whole image, independently of the other, so the end
    // marker may turn up ahead of the begin marker; the length check below rejects that case.
    const int begin = image.indexOf(markerBytes(FwInfoBeginMarker));
    const int end = image.indexOf(markerBytes(FwInfoEndMarker));
    if (begin < 0 || end < 0) {
        qDebug() << "index_beg = " << begin << "index_end = " << end;
        return FW_Info();
    }
    if (begin > FwInfoMaxMarkerOffset || end > FwInfoMaxMarkerOffset)
        return FW_Info();

    // The number of detail pairs is not stored; it follows from the distance of the markers.
    const int pairBytes = end - begin - FwInfoHeaderSize;
    // With markers at 512 and 712 this is 712 - 512 - 72 = 128 bytes, hence two pairs; zero bytes
    // is a valid block without details.
    if (pairBytes < 0 || pairBytes % FwInfoPairSize != 0) {
        qDebug() << "index_beg = " << begin << "index_end = " << end << "nr_of_pair_bytes =" << pairBytes;
        return FW_Info();
    }

    // Everything read below lies before the end marker, hence inside the image.
    FW_Info info;
    const auto *block = reinterpret_cast<const uchar *>(image.constData()) + begin;
    info.product = makeProductInfo(qFromLittleEndian<quint32>(block + 4));
    info.name = readFixedText(image, begin + 8);
    info.revision = readFixedText(image, begin + 40);
    for (int i = 0; i < pairBytes / FwInfoPairSize; ++i) {
        const int pairOffset = begin + FwInfoHeaderSize + FwInfoPairSize * i;
        const QString label = readFixedText(image, pairOffset);
        const QString value = readFixedText(image, pairOffset + FwInfoTextFieldSize);
        // An unterminated field comes back null and counts as empty too. The first such pair ends
        // the list, yet the record stays valid with the pairs before it.
        if (label.isEmpty() || value.isEmpty())
            break;
        info.details.append(qMakePair(label, value));
    }
    info.valid = true;
    return info;
}

FW_Info readFwInfo(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FW_Info();
    // Both markers must start within the first bytes: what follows cannot change the
    // result, and an image may be megabytes long.
    return decodeFwInfo(file.read(FwInfoMaxMarkerOffset + 4));
}

QString readFixedText(const QByteArray &image, int offset)
{
    // Nothing left to read: the image's end terminates the text at once.
    if (offset < 0 || offset >= image.size())
        return QStringLiteral("");
    const QByteArray field = image.mid(offset, FwInfoTextFieldSize);
    // The offset check above guarantees at least one byte here.
    if (field.at(0) == '\0')
        return QStringLiteral("");
    const int zero = field.indexOf('\0');
    if (zero > 0)
        return QString::fromLatin1(field.constData(), zero);
    // A short field means the image ended inside it: at offset 90 of a 100-byte image, the ten
    // remaining bytes are the text.
    if (field.size() < FwInfoTextFieldSize)
        return QString::fromLatin1(field);
    return QString();
}

QString escapedUnitText(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const ushort code = c.unicode();
        switch (code) {
        case '\\':
            // Doubled so that a literal backslash in the text cannot be mistaken for an escape
            // written here.
            escaped += QStringLiteral("\\\\");
            continue;
        case '\n':
            escaped += QStringLiteral("\\n");
            continue;
        case '\r':
            escaped += QStringLiteral("\\r");
            continue;
        case '\t':
            escaped += QStringLiteral("\\t");
            continue;
        default:
            break;
        }
        // C0, DEL and the C1 range (which some terminals take as escape sequences).
        if (code < 0x20 || (code >= 0x7f && code <= 0x9f))
            escaped += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

QString fwInfoText(const FW_Info &fwInfo)
{
    QString text = QStringLiteral("FW info:\n");
    if (!fwInfo.valid)
        return text + QStringLiteral("\tInvalid");
    text += QStringLiteral("  Type: %1\n").arg(productInfoText(fwInfo.product));
    text += QStringLiteral("  Name: ") + escapedUnitText(fwInfo.name) + QLatin1Char('\n');
    text += QStringLiteral("  Rev.: ") + escapedUnitText(fwInfo.revision) + QLatin1Char('\n');
    text += QStringLiteral("  Details:");
    // A terminated field holds at most 31 characters, which sets the column width; escapes can
    // exceed it, and leftJustified then pads nothing and cuts nothing.
    for (const auto &pair : fwInfo.details) {
        text += QStringLiteral("\n    ") + escapedUnitText(pair.first).leftJustified(31)
            + QStringLiteral(": ") + escapedUnitText(pair.second).leftJustified(31);
    }
    return text;
}

QDebug operator<<(QDebug debug, const FW_Info &fwInfo)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << fwInfoText(fwInfo);
    return debug;
}

const FW_Info &desiredFwInfo()
{
    // A failed read is held as well, so a later call does not retry it.
    static const FW_Info held = [] {
        const QString path = workFilePath(FirmwareBin);
        qDebug() << "Reading desired FW_Info from " << path;
        return readFwInfo(path);
    }();
    return held;
}
