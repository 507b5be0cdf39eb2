/*
 * Maps one-byte device types to product names through a single constant table and decodes the
 * 32-bit product word into a ProductInfo. The lookups go through findEntry and differ in what they
 * return when a row is missing. makeProductInfo normalises the type with productTypeOf, so the
 * type it sets has a row in the table, while productInfoText uses rawType to show the byte that
 * was really stored.
 */
#include "productinfo.h"

namespace {

QList<ProductTableEntry> buildProductTable()
{
    return {
        { 0, QStringLiteral("invalid"), QStringLiteral("Invalid"), QStringLiteral("N/A"),
          QStringLiteral("N/A") },
        { 255, QStringLiteral("undefined"), QStringLiteral("Undefined"), QStringLiteral("?"),
          QStringLiteral("?") },
        { 3, QStringLiteral("KSTR"), QStringLiteral("Kestrel"), QStringLiteral("Halo-7"),
          QStringLiteral("Halo-7 LinkSync") },
        { 43, QStringLiteral("MRLN"), QStringLiteral("Merlin"), QStringLiteral("K4"),
          QStringLiteral("K4 LinkSync") },
        { 11, QStringLiteral("K4S"), QStringLiteral("K4s"), QStringLiteral("K4 Studio"),
          QStringLiteral("K4 Studio") },
        { 132, QStringLiteral("OSPR"), QStringLiteral("Osprey"), QStringLiteral("V9X"),
          QStringLiteral("Vantora V9X") },
        { 30, QStringLiteral("WREN"), QStringLiteral("Wren"), QStringLiteral("WREN"),
          QStringLiteral("Vantora WREN") },
        { 140, QStringLiteral("STRX"), QStringLiteral("Strix"), QStringLiteral("Z30"),
          QStringLiteral("Vantora Z30 Plus<br>Vantora Z30") },
        { UnknownProductType, QStringLiteral("unknown"), QStringLiteral("Unknown"), QStringLiteral("unknown"),
          QStringLiteral("unknown") },
    };
}

// Filled before main() so that no thread ever sees it being built.
[[maybe_unused]] const QList<ProductTableEntry> &builtAtStart = productTable();

// Linear search by type; the returned pointer stays usable because the table is static and
// constant. Taking an int means that 259 finds nothing instead of wrapping round to 3.
const ProductTableEntry *findEntry(int type)
{
    for (const ProductTableEntry &entry : productTable()) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

} // namespace

const QList<ProductTableEntry> &productTable()
{
    // Initialised on the first call, so a static initialiser elsewhere that runs before
    // builtAtStart still gets the full table.
    static const QList<ProductTableEntry> entries = buildProductTable();
    return entries;
}

quint8 productTypeOf(int type)
{
    const ProductTableEntry *entry = findEntry(type);
    return entry ? entry->type : UnknownProductType;
}

QString productCode(int type)
{
    const ProductTableEntry *entry = findEntry(type);
    return entry ? entry->code : QStringLiteral("impossible type");
}

QString productShortName(int type)
{
    const ProductTableEntry *entry = findEntry(type);
    return entry ? entry->shortName : QString();
}

QString productDisplayName(int type)
{
    const ProductTableEntry *entry = findEntry(type);
    return entry ? entry->displayName : QString();
}

// For example 0xFFFF0207 gives rawType 7, variant bytes 02 ff ff and, as 7 has no row, type 254.
ProductInfo makeProductInfo(quint32 word)
{
    ProductInfo info;
    info.rawType = int(word & 0xFF);
    info.type = productTypeOf(info.rawType);
    info.variant
        = { { quint8((word >> 8) & 0xFF), quint8((word >> 16) & 0xFF), quint8((word >> 24) & 0xFF) } };
    return info;
}

bool operator==(const ProductInfo &a, const ProductInfo &b)
{
    return a.type == b.type && a.variant == b.variant;
}

bool operator!=(const ProductInfo &a, const ProductInfo &b)
{
    return !(a == b);
}

QString productInfoText(const ProductInfo &productInfo)
{
    QString text
        = QStringLiteral("ProductInfo: %1 (%2)").arg(productCode(productInfo.type)).arg(productInfo.type);
    bool variantUsed = false;
    for (quint8 byte : productInfo.variant)
        variantUsed = variantUsed || byte != 0xFF;
    // An unknown type shows its bytes even when the variant is all 0xFF, since 254 alone would not
    // tell which byte was stored: raw type 7 gives "ProductInfo: unknown (254) [07 ff ff ff]".
    if (productInfo.type == UnknownProductType || variantUsed) {
        const auto hex
            = [](int value) { return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')); };
        text += QStringLiteral(" [%1 %2 %3 %4]")
                    .arg(hex(productInfo.rawType), hex(productInfo.variant[0]), hex(productInfo.variant[1]),
                         hex(productInfo.variant[2]));
    }
    return text;
}
