/*
 * Builds OTP areas in memory and checks what decodeOtpInfo(), readOtpInfo() and otpInfoText() make
 * of them. The helpers nest: erased() gives the background, record() one record, and place()
 * writes it at an offset, so a table row describes its area in one expression. Qt Test runs a
 * _data slot first and then calls the slot of the same name once per row, where QFETCH picks the
 * values by column name. Where logged messages matter, a MessageCapture is created before the
 * decoder runs.
 */
#include "messagecapture.h"
#include "otpinfo.h"
#include "testcompat.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray payloadBytes("\x10\x21\x32\x43\x54\x65\x76\x87", 8);
const QByteArray noPayload(8, '\0');

QByteArray erased(int size)
{
    return QByteArray(size, '\xff');
}

// One 16-byte OTP record: marker, type byte, three variant bytes, payload.
QByteArray record(quint8 type, const QByteArray &variant = QByteArray("\xff\xff\xff", 3),
                  const QByteArray &payload = payloadBytes)
{
    // The lengths add up to 4 + 1 + 3 + 8 = 16 only with three variant bytes and eight payload
    // bytes, which callers must supply.
    return QByteArray("\x11\x47\x23\x01", 4) + char(type) + variant + payload;
}

QByteArray place(QByteArray area, int offset, const QByteArray &bytes)
{
    // Overwrites as many bytes as it is given, so the area keeps its size while offset +
    // bytes.size() stays within it: a record at 496 ends exactly at 512.
    area.replace(offset, bytes.size(), bytes);
    return area;
}

const QString unknownMessage = QStringLiteral("Unknown device type according to OTP info, ");
const QString notUsedMessage = QStringLiteral("Device not used, has invalid info in its OTP info.");

} // namespace

class TestOtpInfo : public QObject
{
    Q_OBJECT

private slots:
    void decode_data()
    {
        // Rows must stream their values in this column order and with these exact types. type is
        // the decoded product type and rawType the byte as stored: a stored 77 is expected as type
        // 0 and rawType 77.
        QTest::addColumn<QByteArray>("area");
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("variant");
        QTest::addColumn<int>("rawType");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<QStringList>("messages");

        const QByteArray unused("\xff\xff\xff", 3);
        const QStringList none;

        QTest::newRow("erased area") << erased(512) << 0 << unused << 0 << noPayload << false << true << none;
        // Blank means that no byte differs from 0xff, which also holds for an input without bytes.
        QTest::newRow("empty input") << QByteArray() << 0 << unused << 0 << noPayload << false << true
                                     << none;
        QTest::newRow("one erased byte")
            << erased(1) << 0 << unused << 0 << noPayload << false << true << none;
        QTest::newRow("all zero area")
            << QByteArray(512, '\0') << 0 << unused << 0 << noPayload << false << false << none;
        QTest::newRow("erased but one byte") << place(erased(512), 300, QByteArray(1, '\x7f')) << 0 << unused
                                             << 0 << noPayload << false << false << none;

        QTest::newRow("record at offset 0")
            << place(erased(512), 0, record(3)) << 3 << unused << 3 << payloadBytes << true << false << none;
        QTest::newRow("record at offset 496, payload is the area's end")
            << place(erased(512), 496, record(3)) << 3 << unused << 3 << payloadBytes << true << false
            << none;
        QTest::newRow("record in a zeroed area") << place(QByteArray(512, '\0'), 32, record(43)) << 43
                                                 << unused << 43 << payloadBytes << true << false << none;
        // The winning record carries a zero payload, so bytes left over from the superseded one
        // would show.
        QTest::newRow("later slot supersedes")
            << place(place(erased(512), 0, record(43)), 16, record(3, unused, noPayload)) << 3 << unused << 3
            << noPayload << true << false << none;
        // Slots need not be contiguous: 16 and 400 are slots 1 and 25. Type 140 is above 127, so a
        // type byte read as signed would come out as -116.
        QTest::newRow("later slot supersedes, gap between")
            << place(place(erased(512), 16, record(3)), 400, record(140)) << 140 << unused << 140
            << payloadBytes << true << false << none;
        QTest::newRow("variant bytes kept")
            << place(erased(512), 0, record(3, QByteArray("\x01\x02\x03", 3))) << 3
            << QByteArray("\x01\x02\x03", 3) << 3 << payloadBytes << true << false << none;

        // The second marker lies at 8, which is no multiple of 16. The last marker alone decides:
        // the decoder reports nothing instead of falling back to the intact marker at 0.
        QTest::newRow("misplaced last marker hides an earlier record")
            << place(place(erased(512), 0, record(3)), 8, record(43)) << 0 << unused << 0 << noPayload
            << false << false << none;
        // The payload of the record at 16 starts at 24, so the last marker found is at 24, off the
        // 16-byte grid, and the real record is lost with it.
        QTest::newRow("marker repeated inside the last record's payload")
            << place(erased(512), 16, record(3, unused, QByteArray("\x11\x47\x23\x01\xff\xff\xff\xff", 8)))
            << 0 << unused << 0 << noPayload << false << false << none;
        QTest::newRow("marker straddling two slots")
            << place(place(erased(512), 0, record(3)), 14, QByteArray("\x11\x47\x23\x01", 4)) << 0 << unused
            << 0 << noPayload << false << false << none;
        QTest::newRow("marker one byte after a slot")
            << place(erased(512), 497, QByteArray("\x11\x47\x23\x01", 4)) << 0 << unused << 0 << noPayload
            << false << false << none;
        // The record is complete and aligned but starts beyond the first 512 bytes. It still keeps
        // the input from being blank, so the blank check covers the bytes past the area too.
        QTest::newRow("record at offset 512, past the area")
            << place(erased(528), 512, record(3)) << 0 << unused << 0 << noPayload << false << false << none;
        // The search for the last marker runs over the whole input, not just its first 512 bytes.
        QTest::newRow("record past the area hides one inside")
            << place(place(erased(1024), 0, record(3)), 1008, record(3)) << 0 << unused << 0 << noPayload
            << false << false << none;
        QTest::newRow("record at 496 of a longer input")
            << place(erased(1024), 496, record(11)) << 11 << unused << 11 << payloadBytes << true << false
            << none;
        QTest::newRow("record cut after 15 bytes") << place(erased(512), 496, record(3)).left(511) << 0
                                                   << unused << 0 << noPayload << false << false << none;
        QTest::newRow("record cut after the type byte") << place(erased(512), 496, record(3)).left(501) << 0
                                                        << unused << 0 << noPayload << false << false << none;
        QTest::newRow("input is only a marker")
            << QByteArray("\x11\x47\x23\x01", 4) << 0 << unused << 0 << noPayload << false << false << none;
        QTest::newRow("input ends inside the marker") << QByteArray("\xff\xff\x11\x47\x23", 5) << 0 << unused
                                                      << 0 << noPayload << false << false << none;
        QTest::newRow("exactly one record")
            << record(30) << 30 << unused << 30 << payloadBytes << true << false << none;

        // A well-placed record whose type is refused still hands over its payload; only valid
        // stays false.
        QTest::newRow("raw type 0") << place(erased(512), 0, record(0)) << 0 << unused << 0 << payloadBytes
                                    << false << false << QStringList { notUsedMessage };
        QTest::newRow("raw type 255") << place(erased(512), 0, record(255)) << 255 << unused << 255
                                      << payloadBytes << false << false << QStringList { notUsedMessage };
        // The message shows the type as 254 while the result holds 0, so the text is made before
        // the type is reset. The brackets hold the raw type and the three variant bytes in hex: 77
        // is 4d.
        QTest::newRow("raw type not in the table")
            << place(erased(512), 0, record(77)) << 0 << unused << 77 << payloadBytes << false << false
            << QStringList { unknownMessage
                             + QStringLiteral(" \"ProductInfo: unknown (254) [4d ff ff ff]\"") };
        QTest::newRow("unknown type with variant bytes")
            << place(erased(512), 16, record(1, QByteArray("\x01\x02\x03", 3))) << 0
            << QByteArray("\x01\x02\x03", 3) << 1 << payloadBytes << false << false
            << QStringList { unknownMessage
                             + QStringLiteral(" \"ProductInfo: unknown (254) [01 01 02 03]\"") };
        QTest::newRow("raw type 254 itself")
            << place(erased(512), 0, record(254)) << 0 << unused << 254 << payloadBytes << false << false
            << QStringList { unknownMessage
                             + QStringLiteral(" \"ProductInfo: unknown (254) [fe ff ff ff]\"") };
    }
    void decode()
    {
        QFETCH(QByteArray, area);
        QFETCH(int, type);
        QFETCH(QByteArray, variant);
        QFETCH(int, rawType);
        QFETCH(QByteArray, payload);
        QFETCH(bool, valid);
        QFETCH(bool, blank);
        QFETCH(QStringList, messages);

        MessageCapture capture;
        const OTP_Info info = decodeOtpInfo(area);
        QCOMPARE(int(info.product.type), type);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(info.product.variant.data()), 3), variant);
        QCOMPARE(info.product.rawType, rawType);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(info.payload.data()), 8), payload);
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.blank, blank);
        QCOMPARE(capture.texts(), messages);
        for (const MessageCapture::Record &r : capture.records())
            QCOMPARE(r.type, QtInfoMsg);
    }

    // Every prefix of an area whose only record sits in the last slot: the record
    // counts only once all 16 of its bytes are there.
    void everyPrefix()
    {
        // A zeroed background, because prefixes of an erased one would count as blank up to size
        // 496; here only size 0 may.
        const QByteArray area = place(QByteArray(512, '\0'), 496, record(3));
        for (int size = 0; size <= area.size(); ++size) {
            const OTP_Info info = decodeOtpInfo(area.left(size));
            QCOMPARE(info.valid, size == 512);
            QCOMPARE(info.blank, size == 0);
            QCOMPARE(int(info.product.type), size == 512 ? 3 : 0);
        }
    }

    void readFromFile_data()
    {
        QTest::addColumn<bool>("create");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("blank");
        // Same empty contents as the next row but no file: a failed read must not pass for an
        // erased area, so blank differs.
        QTest::newRow("missing file is not blank") << false << QByteArray() << 0 << false << false;
        QTest::newRow("empty file is blank") << true << QByteArray() << 0 << false << true;
        QTest::newRow("erased area") << true << erased(512) << 0 << false << true;
        QTest::newRow("record") << true << place(erased(512), 48, record(132)) << 132 << true << false;
    }
    void readFromFile()
    {
        QFETCH(bool, create);
        QFETCH(QByteArray, contents);
        QFETCH(int, type);
        QFETCH(bool, valid);
        QFETCH(bool, blank);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = pathIn(dir, "uploaded_OTP.bin");
        if (create) {
            // Destroyed at the end of this block, which flushes and closes the file before
            // readOtpInfo() opens it by path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(contents), qint64(contents.size()));
        }
        MessageCapture capture;
        const OTP_Info info = readOtpInfo(path);
        QCOMPARE(int(info.product.type), type);
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.blank, blank);
        QCOMPARE(capture.texts(), QStringList());
    }

    void text_data()
    {
        QTest::addColumn<QByteArray>("area");
        QTest::addColumn<QString>("text");
        QTest::newRow("blank") << erased(512)
                               << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n";
        QTest::newRow("valid product") << place(erased(512), 0, record(3))
                                       << "OTP info:\nMarker valid\nProduct: ProductInfo: KSTR (3)\n";
        // One variant byte other than 0xff brings out the bracketed bytes; with all three at 0xff,
        // as in the row before, they are left out.
        QTest::newRow("valid product with variant")
            << place(erased(512), 0, record(3, QByteArray("\x01\xff\xff", 3)))
            << "OTP info:\nMarker valid\nProduct: ProductInfo: KSTR (3) [03 01 ff ff]\n";
        QTest::newRow("undefined type")
            << place(erased(512), 0, record(255))
            << "OTP info:\nMarker invalid\nProduct: ProductInfo: undefined (255)\n";
        // The type is already reset to 0, yet the brackets still show 4d, so the stored byte
        // survives the reset.
        QTest::newRow("unknown type, shown after normalising")
            << place(erased(512), 0, record(77, QByteArray("\x05\xff\xff", 3)))
            << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0) [4d 05 ff ff]\n";
    }
    void text()
    {
        QFETCH(QByteArray, area);
        QFETCH(QString, text);
        MessageCapture capture; // keeps the decoder's messages out of the test log
        QCOMPARE(otpInfoText(decodeOtpInfo(area)), text);
    }

    void defaultRecord()
    {
        const OTP_Info info;
        QCOMPARE(int(info.product.type), 0);
        // The extra parentheses keep the comma in the template arguments from splitting the
        // macro's arguments.
        QCOMPARE(info.payload, (std::array<quint8, 8> {}));
        QVERIFY(!info.valid);
        QVERIFY(!info.blank);
        QCOMPARE(otpInfoText(info),
                 QStringLiteral("OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n"));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include has to follow, since the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestOtpInfo)
#include "test_otpinfo.moc"
