#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>

// One known product of the flash-unit family, keyed by its one-byte device type.
struct ProductTableEntry
{
    quint8 type = 0;
    QString code;
    QString codename;
    QString shortName;
    // May hold the rich-text line break "<br>".
    QString displayName;
};

// Stands for every type byte that is not in the table.
constexpr quint8 UnknownProductType = 254;

// The fixed table of known products (including the non-products 0, 255 and 254).
// Built once before main() runs and never changed, so any thread may read it.
const QList<ProductTableEntry> &productTable();

// The type itself when the table has a row for it, else UnknownProductType.
quint8 productTypeOf(int type);
// "impossible type" when the table has no row for the type.
QString productCode(int type);
// Empty when the table has no row for the type.
QString productShortName(int type);
QString productDisplayName(int type);

// Product identity decoded from the 32-bit product word of an information block.
struct ProductInfo
{
    // Normalised: a type of the table, or UnknownProductType.
    quint8 type = 0;
    // Bytes 1 to 3 of the product word; 0xFF when unused.
    std::array<quint8, 3> variant { { 0xFF, 0xFF, 0xFF } };
    // The type byte as stored, before normalisation.
    int rawType = 0;
};

// `word` is the product word as read little-endian from a block.
ProductInfo makeProductInfo(quint32 word);

// Compares the normalised type and the variant bytes; the raw type is left out,
// so two unknown type bytes with the same variant bytes are equal.
bool operator==(const ProductInfo &a, const ProductInfo &b);
bool operator!=(const ProductInfo &a, const ProductInfo &b);

// "ProductInfo: KSTR (3)", with " [03 01 ff ff]" (raw type, variant bytes) appended
// for unknown types and for used variant bytes.
QString productInfoText(const ProductInfo &productInfo);
