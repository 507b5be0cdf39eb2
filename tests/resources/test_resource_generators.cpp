// The generators in tools/ reproduce the committed release inputs, and the
// firmware generator's options change only what they say.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the generator scripts as child processes and compares the files they write with the
// committed ones. initTestCase regenerates the whole set once into a shared temporary directory
// and loads the committed firmware image, and later tests use both as their reference. Tests that
// pass options write into a temporary directory of their own, so the shared set stays as it was
// generated. For firmware variants the differing bytes are gathered into ranges, and each range
// must fall inside an area the option may touch.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // An unreadable file looks like an empty one, so callers check for emptiness before they trust
    // a comparison of two files.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Outcome of one child process. The exit code means something only when finished is true.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QByteArray errors;
};

Run runProgram(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    Run run;
    // False on a failed start, a crash or more than four minutes of running time, so one flag
    // covers every way of not ending normally.
    run.finished = process.waitForFinished(240000) && process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.errors = process.readAllStandardError();
    return run;
}

Run runGenerator(const QString &script, const QStringList &arguments)
{
    // The interpreter takes the script's path first; whatever follows is passed on to the script.
    return runProgram(PYTHON3_EXECUTABLE, QStringList { TOOLS_DIR "/" + script } + arguments);
}

// Offsets at which two equally long byte arrays differ, merged into [begin, end) ranges.
QList<QPair<int, int>> differences(const QByteArray &a, const QByteArray &b)
{
    QList<QPair<int, int>> ranges;
    // The loop is bounded by the first array alone, which is why callers compare the sizes
    // beforehand.
    for (int i = 0; i < a.size(); ++i) {
        if (a.at(i) == b.at(i))
            continue;
        // A range grows while differences are adjacent. Differences at 5, 6 and 9 give [5, 7) and
        // [9, 10): at 6 the last range ends at 6 and is extended, at 9 it ends at 7 and a new one
        // starts.
        if (!ranges.isEmpty() && ranges.last().second == i)
            ranges.last().second = i + 1;
        else
            ranges.append({ i, i + 1 });
    }
    return ranges;
}

bool within(const QList<QPair<int, int>> &ranges, const QList<QPair<int, int>> &allowed)
{
    for (const auto &range : ranges) {
        bool inside = false;
        // A range has to fit into a single area; one that spans two neighbouring areas is refused.
        // With no ranges at all the result is true.
        for (const auto &area : allowed)
            inside = inside || (range.first >= area.first && range.second <= area.second);
        if (!inside)
            return false;
    }
    return true;
}

QString describe(const QList<QPair<int, int>> &ranges)
{
    QStringList parts;
    // The second number is exclusive, as in the ranges: [432, 436) reads "432..436".
    for (const auto &range : ranges)
        parts << QString("%1..%2").arg(range.first).arg(range.second);
    return parts.join(", ");
}

// Offset of the information block in the firmware image, the same for each image size tested
// below.
const int block = 428;

} // namespace

using Ranges = QList<QPair<int, int>>;
// The alias keeps the comma of QPair<int, int> out of the macro call, where it would separate two
// arguments.
Q_DECLARE_METATYPE(Ranges)

class TestResourceGenerators : public QObject
{
    Q_OBJECT

    QTemporaryDir fresh;
    // Loaded in initTestCase, which Qt Test runs before the data functions, so these may already
    // use its size.
    QByteArray shippedImage;

private slots:
    void initTestCase()
    {
        QVERIFY(fresh.isValid());
        // Started through the shell, so the script needs no execute permission.
        const Run run = runProgram("/bin/sh", { TOOLS_DIR "/regenerate-resources.sh", fresh.path() });
        QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
        shippedImage = readAll(RESOURCES_DIR "/firmware.bin");
        QVERIFY(!shippedImage.isEmpty());
    }

    void generatorReproducesCommittedFile_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : { "settings_GUI.json", "firmware.bin", "firmware.dfu", "background.jpg",
                                  "background@2x.jpg", "VantoraSans-Regular.otf", "VantoraSans-Bold.otf" })
            QTest::newRow(name) << QString(name);
    }

    void generatorReproducesCommittedFile()
    {
        QFETCH(QString, name);
        const QByteArray committed = readAll(RESOURCES_DIR "/" + name);
        const QByteArray generated = readAll(fresh.path() + "/" + name);
        QVERIFY(!committed.isEmpty());
        // Sizes come first because a mismatch then reports two plain numbers; the content check
        // names just the file.
        QCOMPARE(generated.size(), committed.size());
        QVERIFY2(generated == committed, qPrintable(name + " differs from the committed file"));
    }

    void backgroundGeneratorIsDeterministic_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("name");
        QTest::newRow("scale 1") << QStringList() << "background.jpg";
        // Asking for scale 1 must give the same bytes as giving no option, so both rows share one
        // reference file.
        QTest::newRow("scale 1 asked for") << QStringList { "--scale", "1" } << "background.jpg";
        QTest::newRow("twice the size") << QStringList { "--scale", "2" } << "background@2x.jpg";
    }

    void backgroundGeneratorIsDeterministic()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString again = dir.path() + "/again.jpg";
        const Run run = runGenerator("make_background.py", options + QStringList { again });
        QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
        const QByteArray first = readAll(fresh.path() + "/" + name);
        // Without this check two unreadable files would compare as equal.
        QVERIFY(!first.isEmpty());
        QVERIFY(readAll(again) == first);
    }

    void backgroundGeneratorRejectsBadOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("scale 3") << QStringList { "--scale", "3" };
        // The test appends the output path to the options, so here the path lands where the
        // scale's value belongs.
        QTest::newRow("scale without a value") << QStringList { "--scale" };
        QTest::newRow("unknown option") << QStringList { "--size", "2" };
    }

    void backgroundGeneratorRejectsBadOptions()
    {
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        const QString path = dir.path() + "/rejected.jpg";
        const Run run = runGenerator("make_background.py", options + QStringList { path });
        QVERIFY(run.finished);
        // A specific code is expected, not just any failure: a Python script that dies of an
        // uncaught exception exits with 1 and would fail here.
        QCOMPARE(run.exitCode, 2);
        QVERIFY(!QFile::exists(path));
    }

    void firmwareVariantChangesOnlyWhatItSays_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<Ranges>("allowed");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("at");

        // The last word of the image changes with any other content, so each row allows it: 402612
        // - 4 = 402608 for the shipped size.
        const int crc = shippedImage.size() - 4;
        // Revision field, the tag's value (eighth pair), and the image's final CRC word.
        QTest::newRow("older revision") << QStringList { "--revision", "C1" }
                                        << Ranges { { block + 40, block + 72 },
                                                    { block + 72 + 7 * 64 + 32, block + 72 + 8 * 64 },
                                                    { crc, crc + 4 } }
                                        << QByteArray("C1\0", 3) << block + 40;
        QTest::newRow("other product") << QStringList { "--product", "2BFFFFFF" }
                                       << Ranges { { block + 4, block + 8 }, { crc, crc + 4 } }
                                       << QByteArray::fromHex("2BFFFFFF") << block + 4;
        // The explicit length 12 keeps the terminating zero after the eleven characters, so a
        // remainder of the longer shipped name behind the new one would be noticed.
        QTest::newRow("other name") << QStringList { "--name", "K4 LinkSync" }
                                    << Ranges { { block + 8, block + 40 }, { crc, crc + 4 } }
                                    << QByteArray("K4 LinkSync\0", 12) << block + 8;
    }

    void firmwareVariantChangesOnlyWhatItSays()
    {
        QFETCH(QStringList, options);
        QFETCH(Ranges, allowed);
        QFETCH(QByteArray, expected);
        QFETCH(int, at);

        QTemporaryDir dir;
        const QString path = dir.path() + "/variant.bin";
        const Run run = runGenerator("make_firmware_image.py", options + QStringList { path });
        QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
        const QByteArray variant = readAll(path);
        QCOMPARE(variant.size(), shippedImage.size());
        // Shows that the option took effect; the range check below shows that nothing else moved.
        QCOMPARE(variant.mid(at, expected.size()), expected);
        const Ranges changed = differences(shippedImage, variant);
        // An unchanged image has no ranges and would pass the next check.
        QVERIFY(!changed.isEmpty());
        QVERIFY2(within(changed, allowed), qPrintable(describe(changed)));
    }

    void firmwareOfAnotherSizeKeepsItsLayout_data()
    {
        QTest::addColumn<QString>("size");
        QTest::addColumn<int>("bytes");
        QTest::newRow("1 MiB") << "1MiB" << 1048576;
        QTest::newRow("4 MiB") << "4MiB" << 4194304;
        // Smaller than the shipped image, but still with room for the block, which ends at 1080.
        QTest::newRow("decimal") << "4096" << 4096;
    }

    void firmwareOfAnotherSizeKeepsItsLayout()
    {
        QFETCH(QString, size);
        QFETCH(int, bytes);

        QTemporaryDir dir;
        const QString path = dir.path() + "/sized.bin";
        const Run run = runGenerator("make_firmware_image.py", { "--size", size, path });
        QVERIFY2(run.finished && run.exitCode == 0, run.errors.constData());
        const QByteArray image = readAll(path);
        QCOMPARE(image.size(), bytes);
        // Same vector table and block; the code simply runs on (or stops earlier).
        const int common = qMin(bytes, shippedImage.size()) - 4;
        // The final word is left out on both sides since it depends on the whole content. For 4096
        // bytes the first 4092 are compared, for 1 MiB the first 402608.
        QVERIFY(image.left(common) == shippedImage.left(common));
        QCOMPARE(image.indexOf(QByteArray::fromHex("12472301")), block);
        // First and last occurrence at the same offset means there is exactly one, also in the
        // code added to larger images.
        QCOMPARE(image.lastIndexOf(QByteArray::fromHex("12472301")), block);
        QCOMPARE(image.indexOf(QByteArray::fromHex("13472301")), block + 648);
        QCOMPARE(image.lastIndexOf(QByteArray::fromHex("13472301")), block + 648);
    }

    void firmwareGeneratorRejectsBadOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        // The block ends at 428 + 652 = 1080, so 1000 bytes cannot hold it.
        QTest::newRow("size too small") << QStringList { "--size", "1000" };
        QTest::newRow("size not word aligned") << QStringList { "--size", "402613" };
        // 32 characters would fill the 32-byte field and leave no room for the terminating zero.
        QTest::newRow("revision too long") << QStringList { "--revision", QString(32, 'R') };
        QTest::newRow("short product word") << QStringList { "--product", "03FF" };
        // The euro sign is U+20AC, beyond Latin-1's last character U+00FF.
        QTest::newRow("name not Latin-1") << QStringList { "--name", QString::fromUtf8("Halo \u20ac") };
    }

    void firmwareGeneratorRejectsBadOptions()
    {
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        const QString path = dir.path() + "/rejected.bin";
        const Run run = runGenerator("make_firmware_image.py", options + QStringList { path });
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 2);
        // A refused call must leave no file behind, not even a partial one.
        QVERIFY(!QFile::exists(path));
    }
};

// No GUI application is needed, even for the pictures: the child processes draw them, and here
// they are compared as plain bytes.
QTEST_GUILESS_MAIN(TestResourceGenerators)
#include "test_resource_generators.moc"
