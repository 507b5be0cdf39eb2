#include "fwinfo.h"
#include "messagecapture.h"
#include "testcompat.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Pairs = QList<QPair<QString, QString>>;

// The two markers differ in their first byte only, so a search for one can't hit the other.
const QByteArray beginMarker("\x12\x47\x23\x01", 4);
const QByteArray endMarker("\x13\x47\x23\x01", 4);
// The first byte is the product type, 3, and the other three are the variant bytes. With all three
// at 0xff the printed product line has no bracketed byte list.
const QByteArray kestrel("\x03\xff\xff\xff", 4);

// A 32-byte text field: the text, then zero bytes. A 32-byte text gets no zero.
QByteArray field(const QByteArray &text)
{
    // Cutting to 32 first keeps the padding count below from going negative; a longer text loses
    // its tail and ends up without a zero byte.
    QByteArray bytes = text.left(32);
    bytes.append(QByteArray(32 - bytes.size(), '\0'));
    return bytes;
}

// A pair takes 64 bytes, so the distance between the markers must be 72 plus a multiple of 64 for
// a block to be accepted.
QByteArray pair(const QByteArray &label, const QByteArray &value)
{
    return field(label) + field(value);
}

// Begin marker, product word, name, revision and pair fields; the end marker is
// left to the caller so that tests can misplace it.
QByteArray blockBody(const QByteArray &word = kestrel, const QByteArray &name = "Halo-7",
                     const QByteArray &revision = "C2", const QByteArray &pairBytes = QByteArray())
{
    // With no pairs this is 4 + 4 + 32 + 32 = 72 bytes: the name starts at 8, the revision at 40
    // and the pairs at 72. The expected nr_of_pair_bytes values in the messages are the end
    // marker's offset minus the begin marker's offset minus 72.
    return beginMarker + word + field(name) + field(revision) + pairBytes;
}

// The shortest block is 76 bytes, with its end marker at 72.
QByteArray block(const QByteArray &word = kestrel, const QByteArray &name = "Halo-7",
                 const QByteArray &revision = "C2", const QByteArray &pairBytes = QByteArray())
{
    return blockBody(word, name, revision, pairBytes) + endMarker;
}

// An erased 2048-byte flash start with `bytes` written at `offset`.
QByteArray flash(int offset, const QByteArray &bytes, int size = 2048)
{
    // Replacing a stretch by one of equal length keeps the image at its size, provided that the
    // bytes fit between offset and the end. An empty `bytes` leaves plain erased flash.
    QByteArray image(size, '\xff');
    image.replace(offset, bytes.size(), bytes);
    return image;
}

// Works on its own copy, so it can be wrapped around flash() to lay a second piece, such as a
// stray marker, over an image that already has a block in it.
QByteArray put(QByteArray image, int offset, const QByteArray &bytes)
{
    image.replace(offset, bytes.size(), bytes);
    return image;
}

// Gives 9 * 64 = 576 bytes. The texts must stay in step with ninePairList(), which spells out the
// same labels and values as the decoder should return them.
QByteArray ninePairs()
{
    QByteArray bytes;
    for (int i = 0; i < 9; ++i)
        bytes += pair("label " + QByteArray::number(i), "value " + QByteArray::number(i));
    return bytes;
}

Pairs ninePairList()
{
    Pairs pairs;
    for (int i = 0; i < 9; ++i)
        pairs << qMakePair(QStringLiteral("label %1").arg(i), QStringLiteral("value %1").arg(i));
    return pairs;
}

} // namespace

// The alias is what lets the type pass through the macro, since the comma in the written-out pair
// type would split it into two arguments. The macro specialises a Qt template, so it has to stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Pairs)

class TestFwInfo : public QObject
{
    Q_OBJECT

private slots:
    // The values of a row are streamed in the order of the columns, and their types must match the
    // column types. The type and rawType columns part ways for a byte that the product table
    // doesn't know: 77 gives type 254 but rawType 77. nameIsNull has its own column because a null
    // QString compares equal to an empty one.
    void decode_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("rawType");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("nameIsNull");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<Pairs>("details");
        QTest::addColumn<QStringList>("messages");

        const QStringList none;
        // A null string, unlike the "" used in rows whose text is present but empty.
        const QString noName;

        // The end marker lies at 428 + 72 + 576 = 1076, so the pair area is 576 bytes, nine whole
        // pairs.
        QTest::newRow("block at 428 with nine pairs")
            << flash(428, block(kestrel, "Halo-7", "C2", ninePairs())) << true << 3 << 3 << "Halo-7" << false
            << "C2" << ninePairList() << none;
        QTest::newRow("end marker 72 bytes after begin: no details")
            << flash(0, block()) << true << 3 << 3 << "Halo-7" << false << "C2" << Pairs() << none;
        QTest::newRow("one pair") << flash(100, block(kestrel, "N", "R", pair("Date", "2026-12-18"))) << true
                                  << 3 << 3 << "N" << false << "R" << Pairs { { "Date", "2026-12-18" } }
                                  << none;
        // The list stops at the first unusable pair instead of skipping it, so the intact pair "c"
        // is dropped too. The block stays valid, as it does in the next three rows.
        QTest::newRow("second pair with empty label keeps the first")
            << flash(0, block(kestrel, "N", "R", pair("a", "1") + pair("", "2") + pair("c", "3"))) << true
            << 3 << 3 << "N" << false << "R" << Pairs { { "a", "1" } } << none;
        QTest::newRow("first pair with empty value: no details")
            << flash(0, block(kestrel, "N", "R", pair("a", "") + pair("b", "2"))) << true << 3 << 3 << "N"
            << false << "R" << Pairs() << none;
        // A label of 32 non-zero bytes fills its field and leaves no room for the zero, which
        // makes it as unusable as an empty one.
        QTest::newRow("label without zero byte ends the list")
            << flash(0, block(kestrel, "N", "R", pair("a", "1") + pair(QByteArray(32, 'L'), "2"))) << true
            << 3 << 3 << "N" << false << "R" << Pairs { { "a", "1" } } << none;
        QTest::newRow("value without zero byte ends the list")
            << flash(0, block(kestrel, "N", "R", pair("a", QByteArray(32, 'V')))) << true << 3 << 3 << "N"
            << false << "R" << Pairs() << none;
        // 31 is the longest text that can be read back, because the 32nd byte must be the zero.
        QTest::newRow("31-character texts")
            << flash(0, block(kestrel, QByteArray(31, 'n'), QByteArray(31, 'r'))) << true << 3 << 3
            << QString(31, 'n') << false << QString(31, 'r') << Pairs() << none;
        // An unterminated name costs only the name: the block is still valid and the revision is
        // read from its own place.
        QTest::newRow("name of 32 non-zero bytes is null")
            << flash(0, block(kestrel, QByteArray(32, 'n'), "C2")) << true << 3 << 3 << noName << true << "C2"
            << Pairs() << none;
        QTest::newRow("empty name and revision still valid")
            << flash(0, block(kestrel, "", "")) << true << 3 << 3 << "" << false << "" << Pairs() << none;
        // The explicit length of 10 is needed to carry the bytes behind the zero; without it the
        // literal would end at "AB".
        QTest::newRow("bytes after the zero are ignored")
            << flash(0, block(kestrel, QByteArray("AB\0garbage", 10), "C2")) << true << 3 << 3 << "AB"
            << false << "C2" << Pairs() << none;
        // The expected text goes through fromLatin1 because Qt Test reads a plain literal as
        // UTF-8, where a lone 0xe9 is malformed.
        QTest::newRow("Latin-1 text") << flash(0, block(kestrel, "Caf\xe9", "C2")) << true << 3 << 3
                                      << QString::fromLatin1("Caf\xe9") << false << "C2" << Pairs() << none;
        // An unlisted type byte doesn't make the block invalid; 0x4d is 77 and stays available in
        // rawType.
        QTest::newRow("unknown type byte kept as unknown")
            << flash(0, block(QByteArray("\x4d\xff\xff\xff", 4))) << true << 254 << 77 << "Halo-7" << false
            << "C2" << Pairs() << none;
        // No flash follows the block here, so the last byte of the end marker is the last byte of
        // the image.
        QTest::newRow("image ends right after the end marker")
            << block(kestrel, "N", "R", pair("a", "1")) << true << 3 << 3 << "N" << false << "R"
            << Pairs { { "a", "1" } } << none;
        // 1876 + 72 = 1948 is the highest offset accepted for the end marker. The row "end marker
        // at offset 1949" starts one byte later and is refused.
        QTest::newRow("end marker at offset 1948")
            << flash(1876, block()) << true << 3 << 3 << "Halo-7" << false << "C2" << Pairs() << none;
        // The second block starts at 76, straight after the first, and neither its texts nor its
        // markers have an effect.
        QTest::newRow("only the first begin marker counts")
            << flash(0, block(kestrel, "first", "C1") + block(kestrel, "second", "C2")) << true << 3 << 3
            << "first" << false << "C1" << Pairs() << none;

        // A marker that isn't found is reported as -1, and the message then has no
        // nr_of_pair_bytes part because there is no distance to give.
        QTest::newRow("empty image") << QByteArray() << false << 0 << 0 << noName << true << QString()
                                     << Pairs() << QStringList { "index_beg =  -1 index_end =  -1" };
        QTest::newRow("erased flash")
            << flash(0, QByteArray()) << false << 0 << 0 << noName << true << QString() << Pairs()
            << QStringList { "index_beg =  -1 index_end =  -1" };
        QTest::newRow("no end marker")
            << flash(428, blockBody()) << false << 0 << 0 << noName << true << QString() << Pairs()
            << QStringList { "index_beg =  428 index_end =  -1" };
        QTest::newRow("no begin marker")
            << flash(500, endMarker) << false << 0 << 0 << noName << true << QString() << Pairs()
            << QStringList { "index_beg =  -1 index_end =  500" };
        // The block is 76 bytes, so 75 leaves three bytes of the end marker, which don't count as
        // a match.
        QTest::newRow("image cut inside the end marker")
            << block().left(75) << false << 0 << 0 << noName << true << QString() << Pairs()
            << QStringList { "index_beg =  0 index_end =  -1" };
        // Both markers exist, but one lies above 1948. Such an image is refused without a message,
        // unlike one with a missing marker or a wrong distance.
        QTest::newRow("begin marker at offset 1949")
            << put(flash(1949, beginMarker), 100, endMarker) << false << 0 << 0 << noName << true << QString()
            << Pairs() << none;
        QTest::newRow("end marker at offset 1949")
            << flash(1877, block()) << false << 0 << 0 << noName << true << QString() << Pairs() << none;
        QTest::newRow("markers beyond the first 2048 bytes")
            << flash(3000, block(), 4096) << false << 0 << 0 << noName << true << QString() << Pairs()
            << none;
        // 1948 is still in range for the begin marker, so the distance check is reached and
        // reports 1000 - 1948 - 72 = -1020.
        QTest::newRow("begin marker at 1948, end before it")
            << put(flash(1948, beginMarker), 1000, endMarker) << false << 0 << 0 << noName << true
            << QString() << Pairs()
            << QStringList { "index_beg =  1948 index_end =  1000 nr_of_pair_bytes = -1020" };
        // 100 - 72 leaves 28 bytes, less than one pair. A partial pair makes the whole block
        // invalid, rather than being ignored at the end of the list.
        QTest::newRow("end marker 100 bytes after begin")
            << flash(428, blockBody(kestrel, "N", "R", QByteArray(28, '\x01')) + endMarker) << false << 0 << 0
            << noName << true << QString() << Pairs()
            << QStringList { "index_beg =  428 index_end =  528 nr_of_pair_bytes = 28" };
        // The marker overwrites the last byte of the revision field and sits one byte too early:
        // 71 - 0 - 72 = -1.
        QTest::newRow("end marker 71 bytes after begin")
            << put(flash(0, blockBody()), 71, endMarker) << false << 0 << 0 << noName << true << QString()
            << Pairs() << QStringList { "index_beg =  0 index_end =  71 nr_of_pair_bytes = -1" };
        // One whole pair and the extra "x" make 65 bytes, and the end marker moves to 72 + 65 =
        // 137.
        QTest::newRow("pair area one byte too long")
            << flash(0, blockBody(kestrel, "N", "R", pair("a", "1") + "x") + endMarker) << false << 0 << 0
            << noName << true << QString() << Pairs()
            << QStringList { "index_beg =  0 index_end =  137 nr_of_pair_bytes = 65" };
        // The first match of the end marker counts, even in the middle of a text. The name starts
        // at 208 and the marker follows "ab" at 210, so the result is 210 - 200 - 72 = -62.
        QTest::newRow("end marker bytes inside the name")
            << flash(200, block(kestrel, QByteArray("ab") + endMarker, "C2")) << false << 0 << 0 << noName
            << true << QString() << Pairs()
            << QStringList { "index_beg =  200 index_end =  210 nr_of_pair_bytes = -62" };
        QTest::newRow("end marker before begin marker")
            << put(flash(400, blockBody()), 100, endMarker) << false << 0 << 0 << noName << true << QString()
            << Pairs() << QStringList { "index_beg =  400 index_end =  100 nr_of_pair_bytes = -372" };
    }
    void decode()
    {
        QFETCH(QByteArray, image);
        QFETCH(bool, valid);
        QFETCH(int, type);
        QFETCH(int, rawType);
        QFETCH(QString, name);
        QFETCH(bool, nameIsNull);
        QFETCH(QString, revision);
        QFETCH(Pairs, details);
        QFETCH(QStringList, messages);

        // Has to exist before the decoder runs, since the messages compared below are logged
        // during that call.
        MessageCapture capture;
        const FW_Info info = decodeFwInfo(image);
        QCOMPARE(info.valid, valid);
        QCOMPARE(int(info.product.type), type);
        QCOMPARE(info.product.rawType, rawType);
        QCOMPARE(info.name, name);
        QCOMPARE(info.name.isNull(), nameIsNull);
        QCOMPARE(info.revision, revision);
        // Ties a null revision to an invalid block, so an empty revision in a valid block must not
        // be null. A row with a valid block and a null revision would need a column of its own, as
        // the name has.
        QCOMPARE(info.revision.isNull(), !valid);
        QCOMPARE(info.details, details);
        // Compares the full list, so rows with `none` also prove that the decoder stayed silent.
        QCOMPARE(capture.texts(), messages);
        for (const MessageCapture::Record &r : capture.records())
            QCOMPARE(r.type, QtDebugMsg);
    }

    // Uses three different bytes to show that they keep their order; the rows of decode() leave
    // them at 0xff.
    void variantBytes()
    {
        const FW_Info info = decodeFwInfo(flash(0, block(QByteArray("\x03\x01\x02\x03", 4))));
        QVERIFY(info.valid);
        QCOMPARE(int(info.product.variant[0]), 1);
        QCOMPARE(int(info.product.variant[1]), 2);
        QCOMPARE(int(info.product.variant[2]), 3);
    }

    // Moves a one-pair block across the whole first part of the image: it decodes
    // only while its end marker lies at or below 1948.
    void everyBlockPosition()
    {
        const QByteArray onePair = block(kestrel, "N", "R", pair("a", "1"));
        MessageCapture capture;
        // The block is 140 bytes, so begin runs from 0 to 1908 and the block is never cut by the
        // image end. What decides is the limit on the marker offset alone.
        for (int begin = 0; begin + onePair.size() <= 2048; ++begin) {
            const FW_Info info = decodeFwInfo(flash(begin, onePair));
            // Taking off the 4 marker bytes gives the end marker's offset, begin + 136. The last
            // position that fits is therefore 1812.
            const bool fits = begin + onePair.size() - 4 <= 1948;
            QVERIFY2(info.valid == fits, qPrintable(QStringLiteral("block at %1").arg(begin)));
            QCOMPARE(info.details.size(), fits ? 1 : 0);
        }
        // Positions that are too high must be refused silently as well, so no message may have
        // gathered over the whole loop.
        QCOMPARE(capture.texts(), QStringList());
    }

    // Every prefix of a block that ends with the image: only the whole end marker
    // makes it valid.
    void everyPrefix()
    {
        // The image is 4 + 4 + 64 + 576 + 4 = 652 bytes, so 652 shorter images, the empty one
        // among them, have to be invalid.
        const QByteArray image = block(kestrel, "N", "R", ninePairs());
        MessageCapture capture;
        for (int size = 0; size <= image.size(); ++size) {
            const FW_Info info = decodeFwInfo(image.left(size));
            QCOMPARE(info.valid, size == image.size());
        }
    }

    // A null result has one meaning: 32 bytes were there and none was zero. An empty field, an
    // image that ends early and an offset outside the image all give text that is not null, which
    // is why isNull is a separate column.
    void readFixedText_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isNull");
        QTest::newRow("first byte zero is empty, not null") << field("") << 0 << "" << false;
        QTest::newRow("text and zero") << field("Halo-7") << 0 << "Halo-7" << false;
        QTest::newRow("at an offset") << QByteArray("xxxx") + field("abc") << 4 << "abc" << false;
        QTest::newRow("31 characters") << field(QByteArray(31, 'a')) << 0 << QString(31, 'a') << false;
        // The zeros start at offset 32, just behind the field, and must not be taken as its end.
        QTest::newRow("32 characters without zero is null")
            << QByteArray(32, 'a') + QByteArray(8, '\0') << 0 << QString() << true;
        QTest::newRow("zero beyond the field does not count")
            << QByteArray(40, 'a') + QByteArray(1, '\0') << 0 << QString() << true;
        // Three bytes are left of the 32, and the end of the image stands in for the missing zero.
        QTest::newRow("image end terminates the text") << QByteArray("abc") << 0 << "abc" << false;
        QTest::newRow("image end inside a field at an offset")
            << QByteArray(20, '\0') + "tail" << 20 << "tail" << false;
        // An offset equal to the size, beyond it or below zero must read nothing and still give an
        // empty text.
        QTest::newRow("offset at the image end") << QByteArray("abc") << 3 << "" << false;
        QTest::newRow("offset past the image end") << QByteArray("abc") << 50 << "" << false;
        QTest::newRow("negative offset") << QByteArray("abc") << -1 << "" << false;
        QTest::newRow("empty image") << QByteArray() << 0 << "" << false;
        QTest::newRow("Latin-1 bytes") << field("\xe9\xff") << 0 << QString::fromLatin1("\xe9\xff") << false;
    }
    void readFixedText()
    {
        QFETCH(QByteArray, image);
        QFETCH(int, offset);
        QFETCH(QString, text);
        QFETCH(bool, isNull);
        // The leading :: is needed because this slot has the same name as the free function and
        // would hide it.
        const QString result = ::readFixedText(image, offset);
        QCOMPARE(result, text);
        QCOMPARE(result.isNull(), isNull);
    }

    void text_data()
    {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("text");
        QTest::newRow("invalid record") << QByteArray() << "FW info:\n\tInvalid";
        QTest::newRow("no details") << flash(
            0, block()) << "FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: Halo-7\n  Rev.: C2\n  Details:";
        QTest::newRow("variant bytes in the type line")
            << flash(0, block(QByteArray("\x03\x01\xff\xff", 4), "N", "R"))
            << "FW info:\n  Type: ProductInfo: KSTR (3) [03 01 ff ff]\n  Name: N\n  Rev.: R\n  Details:";
        QTest::newRow("null name shows as nothing")
            << flash(0, block(kestrel, QByteArray(32, 'n'), "C2"))
            << "FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: \n  Rev.: C2\n  Details:";
        QTest::newRow("pairs padded to 31")
            << flash(0, block(kestrel, "N", "R", pair("Date", "2026-12-18") + pair(QByteArray(31, 'L'), "v")))
            << "FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: N\n  Rev.: R\n  Details:"
               "\n    Date                           : 2026-12-18                     "
               "\n    LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL: v                              ";
        // Control characters from the unit cannot clear the terminal or forge a line.
        QTest::newRow("control characters escaped")
            << flash(0,
                     block(kestrel, "\x1b[2J\x1b[HX", "C2\nDebug: Uploaded FW matches",
                           pair("k\ty", "a\\b\r\x7f")))
            << "FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: \\x1b[2J\\x1b[HX\n"
               "  Rev.: C2\\nDebug: Uploaded FW matches\n  Details:"
               "\n    k\\ty                           : a\\\\b\\r\\x7f                     ";
    }
    void text()
    {
        QFETCH(QByteArray, image);
        QFETCH(QString, text);
        MessageCapture capture;
        QCOMPARE(fwInfoText(decodeFwInfo(image)), text);
    }

    // Streaming a record must print it without quotes and then leave the stream as it was: "after"
    // is still quoted in the first line, and the noquote() of the second still holds for the text
    // behind the record.
    void streamedUnquoted()
    {
        MessageCapture capture;
        qDebug() << "before" << FW_Info() << QStringLiteral("after");
        qDebug().noquote() << FW_Info() << QStringLiteral("still unquoted");
        QCOMPARE(
            capture.texts(),
            QStringList({ "before FW info:\n\tInvalid \"after\"", "FW info:\n\tInvalid still unquoted" }));
    }

    void readFromFile_data()
    {
        QTest::addColumn<bool>("create");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("messages");
        QTest::newRow("missing file, no message") << false << QByteArray() << false << 0;
        QTest::newRow("empty file") << true << QByteArray() << false << 1;
        QTest::newRow("block") << true << flash(428, block()) << true << 0;
    }
    void readFromFile()
    {
        QFETCH(bool, create);
        QFETCH(QByteArray, contents);
        QFETCH(bool, valid);
        QFETCH(int, messages);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = pathIn(dir, "uploaded_FW_info.bin");
        if (create) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(contents), qint64(contents.size()));
        }
        MessageCapture capture;
        const FW_Info info = readFwInfo(path);
        QCOMPARE(info.valid, valid);
        QCOMPARE(capture.texts().size(), messages);
    }

    void embeddedImage()
    {
        // FIRMWARE_BIN_PATH comes from the build and has to be a string literal for QStringLiteral
        // to accept it.
        QFile file(QStringLiteral(FIRMWARE_BIN_PATH));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        const QByteArray image = file.readAll();
        const int begin = image.indexOf(beginMarker);
        const int end = image.indexOf(endMarker);
        QCOMPARE(begin, 428);
        // 648 = 72 + 9 * 64, the same layout as the first row of decode_data(). A firmware with
        // another number of pairs needs this value and the count of 9 below changed together.
        QCOMPARE(end - begin, 648);

        MessageCapture capture;
        const FW_Info info = decodeFwInfo(image);
        QVERIFY(info.valid);
        QCOMPARE(int(info.product.type), 3);
        QCOMPARE(info.revision, QStringLiteral("C2"));
        QCOMPARE(info.details.size(), 9);
        // What a unit running this firmware hands back: its first 2048 flash bytes.
        const FW_Info fromFlash = decodeFwInfo(image.left(2048));
        // The end marker at 1076 lies well inside 2048 bytes, so the cut must not change the text.
        QCOMPARE(fwInfoText(fromFlash), fwInfoText(info));
        QCOMPARE(capture.texts(), QStringList());
    }
};

// Runs the tests with a core application, so no display is needed. The moc include below has to
// stay, because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFwInfo)
#include "test_fwinfo.moc"
