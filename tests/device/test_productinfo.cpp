/*
 * Checks how a product type number and the four-byte product word of a unit become a normalised
 * record, names and a line of text. The table of known types is pinned first by number and then as
 * a whole. The word tests start from bytes in memory order, which fromBytes() decodes, and compare
 * the resulting record, its equality and its text. No test leaves state behind for another, so
 * each can be run alone by name.
 */
#include "productinfo.h"

#include <QtEndian>
#include <QtTest>

namespace {

// The product word as it lies in a block, decoded the way the block decoders do.
ProductInfo fromBytes(const QByteArray &fourBytes)
{
    // The first byte ends up in the lowest eight bits: 4d 01 02 03 is read as 0x0302014d. The
    // length is not checked, so callers must pass at least four bytes.
    return makeProductInfo(qFromLittleEndian<quint32>(fourBytes.constData()));
}

} // namespace

// QtTest finds the tests as private slots. A slot ending in _data is not a test itself: it fills
// the table for the slot of the same name, which then runs once per row. The two names must be
// changed together, and QFETCH must use the column's exact name and type.
class TestProductInfo : public QObject
{
    Q_OBJECT

private slots:
    void lookups_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("normalised");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("shortName");
        QTest::addColumn<QString>("displayName");
        QTest::newRow("invalid") << 0 << 0 << "invalid"
                                 << "N/A"
                                 << "N/A";
        QTest::newRow("undefined") << 255 << 255 << "undefined"
                                   << "?"
                                   << "?";
        QTest::newRow("Kestrel") << 3 << 3 << "KSTR"
                                 << "Halo-7"
                                 << "Halo-7 LinkSync";
        QTest::newRow("Merlin") << 43 << 43 << "MRLN"
                                << "K4"
                                << "K4 LinkSync";
        QTest::newRow("K4s") << 11 << 11 << "K4S"
                             << "K4 Studio"
                             << "K4 Studio";
        QTest::newRow("Osprey") << 132 << 132 << "OSPR"
                                << "V9X"
                                << "Vantora V9X";
        QTest::newRow("Wren") << 30 << 30 << "WREN"
                              << "WREN"
                              << "Vantora WREN";
        // One type covers two names here, and the expected string is the markup with its line
        // break, not the text as rendered.
        QTest::newRow("Strix") << 140 << 140 << "STRX"
                               << "Z30"
                               << "Vantora Z30 Plus<br>Vantora Z30";
        QTest::newRow("unknown row") << 254 << 254 << "unknown"
                                     << "unknown"
                                     << "unknown";
        // 77 normalises to 254 but does not borrow that row's "unknown" names: the name lookups go
        // by the number they are given.
        QTest::newRow("type not in table") << 77 << 254 << "impossible type"
                                           << ""
                                           << "";
        QTest::newRow("type 1 not in table") << 1 << 254 << "impossible type"
                                             << ""
                                             << "";
        // 259 is 256 + 3. A lookup that cut the number down to a byte would find type 3 and answer
        // "KSTR".
        QTest::newRow("beyond a byte") << 259 << 254 << "impossible type"
                                       << ""
                                       << "";
    }
    void lookups()
    {
        QFETCH(int, type);
        QFETCH(int, normalised);
        QFETCH(QString, code);
        QFETCH(QString, shortName);
        QFETCH(QString, displayName);
        QCOMPARE(int(productTypeOf(type)), normalised);
        QCOMPARE(productCode(type), code);
        QCOMPARE(productShortName(type), shortName);
        QCOMPARE(productDisplayName(type), displayName);
    }

    void tableHoldsTheNineRowsOnce()
    {
        const QList<ProductTableEntry> &table = productTable();
        QList<int> types;
        for (const ProductTableEntry &entry : table)
            types << entry.type;
        // Comparing the whole list fixes count, order and absence of duplicates at once. QCOMPARE
        // leaves the function on failure, so the at() calls below are reached only with nine rows
        // present.
        QCOMPARE(types, QList<int>({ 0, 255, 3, 43, 11, 132, 30, 140, 254 }));
        QCOMPARE(table.at(2).codename, QStringLiteral("Kestrel"));
        QCOMPARE(table.at(8).codename, QStringLiteral("Unknown"));
    }

    void makeProductInfo_data()
    {
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("variant");
        QTest::addColumn<int>("rawType");
        QTest::newRow("known type, variant unused")
            << QByteArray("\x03\xff\xff\xff", 4) << 3 << QByteArray("\xff\xff\xff", 3) << 3;
        // 0x4d is 77, which has no row: the type becomes 254 while rawType keeps 77.
        QTest::newRow("unknown type with variant")
            << QByteArray("\x4d\x01\x02\x03", 4) << 254 << QByteArray("\x01\x02\x03", 3) << 77;
        // The explicit length matters: without it the array would end at the zero byte and be
        // empty.
        QTest::newRow("type 0") << QByteArray("\x00\xff\xff\xff", 4) << 0 << QByteArray("\xff\xff\xff", 3)
                                << 0;
        QTest::newRow("erased word") << QByteArray("\xff\xff\xff\xff", 4) << 255
                                     << QByteArray("\xff\xff\xff", 3) << 255;
        // Read the other way round, the type would come from 0x30 instead of 0x8c (140), and the
        // variant bytes would be reversed.
        QTest::newRow("byte order") << QByteArray("\x8c\x10\x20\x30", 4) << 140
                                    << QByteArray("\x10\x20\x30", 3) << 140;
    }
    void makeProductInfo()
    {
        QFETCH(QByteArray, word);
        QFETCH(int, type);
        QFETCH(QByteArray, variant);
        QFETCH(int, rawType);
        const ProductInfo info = fromBytes(word);
        QCOMPARE(int(info.type), type);
        // char may be signed, so the byte goes through quint8 first; otherwise 0xff could arrive
        // as -1 instead of 255.
        QCOMPARE(int(info.variant[0]), int(quint8(variant[0])));
        QCOMPARE(int(info.variant[1]), int(quint8(variant[1])));
        QCOMPARE(int(info.variant[2]), int(quint8(variant[2])));
        QCOMPARE(info.rawType, rawType);
    }

    void defaultRecord()
    {
        const ProductInfo info;
        QCOMPARE(int(info.type), 0);
        QCOMPARE(info.rawType, 0);
        // An unused variant is ff ff ff, not zeros, so a default record equals this word and not
        // four zero bytes.
        QVERIFY(info == fromBytes(QByteArray("\x00\xff\xff\xff", 4)));
    }

    void equality_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("same word") << QByteArray("\x03\xff\xff\xff", 4) << QByteArray("\x03\xff\xff\xff", 4)
                                   << true;
        // 77 and 78 both become 254, and the records are equal although their rawType differs:
        // rawType takes no part in the comparison.
        QTest::newRow("two unknown types normalise alike")
            << QByteArray("\x4d\xff\xff\xff", 4) << QByteArray("\x4e\xff\xff\xff", 4) << true;
        QTest::newRow("first variant byte differs")
            << QByteArray("\x03\xff\xff\xff", 4) << QByteArray("\x03\x01\xff\xff", 4) << false;
        QTest::newRow("third variant byte differs")
            << QByteArray("\x03\xff\xff\xff", 4) << QByteArray("\x03\xff\xff\x00", 4) << false;
        QTest::newRow("other product")
            << QByteArray("\x03\xff\xff\xff", 4) << QByteArray("\x2b\xff\xff\xff", 4) << false;
        QTest::newRow("unknown against the unknown row")
            << QByteArray("\x4d\xff\xff\xff", 4) << QByteArray("\xfe\xff\xff\xff", 4) << true;
    }
    void equality()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QCOMPARE(fromBytes(a) == fromBytes(b), equal);
        QCOMPARE(fromBytes(b) == fromBytes(a), equal);
        QCOMPARE(fromBytes(a) != fromBytes(b), !equal);
    }

    void text_data()
    {
        QTest::addColumn<QByteArray>("word");
        QTest::addColumn<QString>("text");
        // The bytes in brackets are left out only when the type has a row other than 254 and all
        // three variant bytes are ff.
        QTest::newRow("product, variant unused")
            << QByteArray("\x03\xff\xff\xff", 4) << "ProductInfo: KSTR (3)";
        QTest::newRow("product with variant")
            << QByteArray("\x03\x01\xff\xff", 4) << "ProductInfo: KSTR (3) [03 01 ff ff]";
        QTest::newRow("last variant byte used")
            << QByteArray("\x8c\xff\xff\x0a", 4) << "ProductInfo: STRX (140) [8c ff ff 0a]";
        // The round brackets hold the normalised type, the square ones start with the raw byte, so
        // 77 can still be read as 4d.
        QTest::newRow("unknown type")
            << QByteArray("\x4d\xff\xff\xff", 4) << "ProductInfo: unknown (254) [4d ff ff ff]";
        QTest::newRow("the unknown row itself")
            << QByteArray("\xfe\xff\xff\xff", 4) << "ProductInfo: unknown (254) [fe ff ff ff]";
        QTest::newRow("invalid") << QByteArray("\x00\xff\xff\xff", 4) << "ProductInfo: invalid (0)";
        QTest::newRow("undefined") << QByteArray("\xff\xff\xff\xff", 4) << "ProductInfo: undefined (255)";
        // Zero counts as a used variant byte, so the brackets appear even for type 0.
        QTest::newRow("zero variant bytes")
            << QByteArray("\x00\x00\x00\x00", 4) << "ProductInfo: invalid (0) [00 00 00 00]";
    }
    void text()
    {
        QFETCH(QByteArray, word);
        QFETCH(QString, text);
        QCOMPARE(productInfoText(fromBytes(word)), text);
    }

    void defaultText()
    {
        QCOMPARE(productInfoText(ProductInfo()), QStringLiteral("ProductInfo: invalid (0)"));
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestProductInfo)
#include "test_productinfo.moc"
