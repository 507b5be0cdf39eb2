// The demo firmware shipped in resources/: the raw image and its DfuSe container.

#include <QFile>
#include <QProcess>
#include <QtEndian>
#include <QtTest>

namespace {

// Checks two files byte by byte: a raw binary, and a container that must hold that same binary
// behind its headers. initTestCase loads both into members that the other tests only read, and
// small readers pick little-endian numbers and text fields out at fixed offsets. The raw binary is
// checked by itself first: size, vector table, information block and filler runs. The container is
// then measured against it, its checksum is recomputed here, and an external program gives a
// second verdict on the same file.
const QByteArray beginMarker = QByteArray::fromHex("12472301");
const QByteArray endMarker = QByteArray::fromHex("13472301");
// Byte offset of the information block in the raw image. The block is 652 bytes long, from the
// begin marker at +0 to the end marker at +648, so it covers offsets 428 to 1079.
const int blockOffset = 428;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

quint32 word(const QByteArray &data, int offset)
{
    // No bounds check here: the caller must make sure that offset + 4 lies within the data. The
    // offset need not be aligned, as with the size word at offset 6 of the container.
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(data.constData() + offset));
}

quint16 halfWord(const QByteArray &data, int offset)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(data.constData() + offset));
}

// A 32-byte text field: Latin-1 up to the first zero byte, which must exist.
QString field(const QByteArray &data, int offset)
{
    const QByteArray raw = data.mid(offset, 32);
    const int zero = raw.indexOf('\0');
    // A missing terminator gives a null string, which fails the comparisons and the isEmpty checks
    // of the callers just as an empty field does.
    return zero < 0 ? QString() : QString::fromLatin1(raw.left(zero));
}

// CRC-32 as dfu-util keeps it: reflected polynomial 0xEDB88320, register
// preset to all ones, no final complement.
quint32 dfuCrc(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data) {
        crc ^= quint8(byte);
        // One turn per bit, lowest first: the register shifts right, and the polynomial is mixed
        // in when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    }
    return crc;
}

int longestRunOf(const QByteArray &data, char value)
{
    int longest = 0;
    int run = 0;
    for (const char byte : data) {
        // A different byte resets the count, so for FF FF 00 FF the run goes 1, 2, 0, 1 and the
        // result is 2.
        run = byte == value ? run + 1 : 0;
        longest = qMax(longest, run);
    }
    return longest;
}

} // namespace

class TestResourceFirmware : public QObject
{
    Q_OBJECT

    QByteArray image;
    QByteArray container;

private slots:
    // Qt Test runs this before the other tests and skips them if it fails, so they can index into
    // both arrays without checking for empty ones.
    void initTestCase()
    {
        image = readAll(RESOURCES_DIR "/firmware.bin");
        container = readAll(RESOURCES_DIR "/firmware.dfu");
        QVERIFY(!image.isEmpty());
        QVERIFY(!container.isEmpty());
    }

    void rawImageHasTheShippedSize() { QCOMPARE(image.size(), 402612); }

    void rawImageStartsWithAVectorTable()
    {
        const quint32 stackPointer = word(image, 0);
        // The upper bound is inclusive because the stack grows downwards: a pointer just past the
        // end of a memory region is a valid start value.
        QVERIFY2(stackPointer > 0x20000000u && stackPointer <= 0x20030000u && stackPointer % 8 == 0,
                 qPrintable(QString::number(stackPointer, 16)));
        // Reset, NMI and hard fault handlers: Thumb addresses inside the image, behind the block.
        for (int vector = 1; vector <= 3; ++vector) {
            const quint32 handler = word(image, vector * 4);
            QVERIFY2(handler & 1u, qPrintable(QString("vector %1").arg(vector)));
            // The block ends at 428 + 652 = 1080. Handler addresses carry the Thumb bit, so the
            // lowest one accepted is 0x08000000 + 1081.
            QVERIFY(handler > 0x08000000u + blockOffset + 652);
            QVERIFY(handler < 0x08000000u + quint32(image.size()));
        }
        // dfu-util strips what looks like a TI or NXP file prefix from the data it writes.
        QVERIFY(!(image.at(0) == 0x01 && image.at(1) == 0x00));
        // The mask ignores the top two bits of each byte, so 0x5A would count as 0x1A too.
        QVERIFY(!((quint8(image.at(0)) & 0x3f) == 0x1a && (quint8(image.at(1)) & 0x3f) == 0x3f));
    }

    void rawImageCarriesTheInformationBlock()
    {
        QCOMPARE(image.mid(blockOffset, 4), beginMarker);
        QCOMPARE(image.mid(blockOffset + 4, 4), QByteArray::fromHex("03FFFFFF"));
        QCOMPARE(field(image, blockOffset + 8), QString("Halo-7 LinkSync"));
        QCOMPARE(field(image, blockOffset + 40), QString("C2"));
        for (int pair = 0; pair < 9; ++pair) {
            // Nine pairs of 64 bytes, a 32-byte label and then a 32-byte value, start at +72. The
            // last one ends at 72 + 9 * 64 = 648, where the end marker follows.
            const int at = blockOffset + 72 + 64 * pair;
            QVERIFY2(!field(image, at).isEmpty(), qPrintable(QString("label %1").arg(pair)));
            QVERIFY2(!field(image, at + 32).isEmpty(), qPrintable(QString("value %1").arg(pair)));
        }
        QCOMPARE(image.mid(blockOffset + 648, 4), endMarker);
    }

    void markersOccurOnlyInTheBlock()
    {
        QCOMPARE(image.indexOf(beginMarker), blockOffset);
        // Searching again from one byte further on finds a second copy, even an overlapping one.
        QCOMPARE(image.indexOf(beginMarker, blockOffset + 1), -1);
        QCOMPARE(image.indexOf(endMarker), blockOffset + 648);
        QCOMPARE(image.indexOf(endMarker, blockOffset + 649), -1);
    }

    void rawImageDoesNotLookErased()
    {
        // A read-back of an erased or half-written flash must never match the image.
        QVERIFY2(longestRunOf(image, '\xff') < 8, qPrintable(QString::number(longestRunOf(image, '\xff'))));
        // The first 2048 bytes are left out because the vector table and the text fields of the
        // block, which end at 1080, may hold long stretches of zeros.
        QVERIFY(longestRunOf(image.mid(2048), '\0') < 64);
    }

    void containerWrapsTheImageInOneTargetAndElement()
    {
        // 309 = 11 bytes of file prefix + 274 of target prefix + 8 of element header + 16 of
        // suffix.
        QCOMPARE(container.size(), image.size() + 309);
        // DfuSe prefix.
        QCOMPARE(container.left(5), QByteArray("DfuSe"));
        QCOMPARE(int(container.at(5)), 1);
        // The stored size counts everything but the 16-byte suffix.
        QCOMPARE(word(container, 6), quint32(container.size() - 16));
        QCOMPARE(int(container.at(10)), 1);
        // Target prefix.
        const int target = 11;
        QCOMPARE(container.mid(target, 6), QByteArray("Target"));
        QCOMPARE(int(container.at(target + 6)), 0);
        // The target's size covers its element, header included: 4 bytes of address, 4 of length,
        // then the data.
        QCOMPARE(word(container, target + 266), quint32(8 + image.size()));
        QCOMPARE(word(container, target + 270), 1u);
        // The element.
        const int element = target + 274;
        QCOMPARE(word(container, element), 0x08000000u);
        QCOMPARE(word(container, element + 4), quint32(image.size()));
        QVERIFY(container.mid(element + 8, image.size()) == image);
    }

    void containerEndsWithAValidSuffix()
    {
        const int suffix = container.size() - 16;
        const quint16 device = halfWord(container, suffix);
        QVERIFY(device == 0xFFFF || device == 0x2200);
        QCOMPARE(halfWord(container, suffix + 2), quint16(0xDF11));
        QCOMPARE(halfWord(container, suffix + 4), quint16(0x0483));
        QCOMPARE(halfWord(container, suffix + 6), quint16(0x011A));
        QCOMPARE(container.mid(suffix + 8, 3), QByteArray("UFD"));
        QCOMPARE(int(container.at(suffix + 11)), 16);
        // The checksum covers everything before itself, including the first 12 bytes of the
        // suffix.
        QCOMPARE(word(container, suffix + 12), dfuCrc(container.left(container.size() - 4)));
    }

    void dfuSuffixToolAcceptsTheContainer()
    {
        QProcess tool;
        tool.start(DFU_SUFFIX_EXECUTABLE, { "--check", RESOURCES_DIR "/firmware.dfu" });
        // Also false when the program could not be started, so a missing tool fails here and not
        // at the output checks.
        QVERIFY(tool.waitForFinished(30000));
        const QByteArray output = tool.readAllStandardOutput();
        QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
                 tool.readAllStandardError().constData());
        QVERIFY2(output.contains("Vendor ID:\t0x0483"), output.constData());
        QVERIFY2(output.contains("Product ID:\t0xDF11"), output.constData());
        QVERIFY2(output.contains("BCD DFU:\t0x011A"), output.constData());
    }
};

QTEST_GUILESS_MAIN(TestResourceFirmware)
#include "test_resource_firmware.moc"
