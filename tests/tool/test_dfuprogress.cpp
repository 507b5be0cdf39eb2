#include "dfuprogress.h"

#include <QFile>
#include <QtTest>

Q_DECLARE_METATYPE(DfuProgress::Phase)

namespace {

QByteArray fixture(const char *name)
{
    QFile file(QStringLiteral(FIXTURE_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QVector<DfuProgress> ofPhase(const QVector<DfuProgress> &all, DfuProgress::Phase phase)
{
    QVector<DfuProgress> selected;
    for (const DfuProgress &progress : all) {
        if (progress.phase == phase)
            selected << progress;
    }
    return selected;
}

bool rises(const QVector<DfuProgress> &lines)
{
    for (int i = 1; i < lines.size(); ++i) {
        if (lines.at(i).percent < lines.at(i - 1).percent || lines.at(i).bytes < lines.at(i - 1).bytes)
            return false;
    }
    return true;
}

} // namespace

class TestDfuProgress : public QObject
{
    Q_OBJECT

private slots:
    // The real tool's output while it erases and writes 402612 bytes, then reads
    // them back. 0.11 erases every sector first and reports that as a phase of its
    // own; 0.9 erases each sector as the write reaches it and reports only the write.
    void realCaptures_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<DfuProgress::Phase>("phase");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("otherLines");
        QTest::newRow("write") << fixture("dfu-util-0.11-download.out") << DfuProgress::Download << 47 << 29;
        QTest::newRow("read back") << fixture("dfu-util-0.11-upload.out") << DfuProgress::Upload << 27 << 0;
        QTest::newRow("0.9 write, no erase phase")
            << fixture("dfu-util-0.9-download.out") << DfuProgress::Download << 52 << 0;
        QTest::newRow("0.9 read back")
            << fixture("dfu-util-0.9-upload.out") << DfuProgress::Upload << 28 << 0;
    }
    void realCaptures()
    {
        QFETCH(QByteArray, output);
        QFETCH(DfuProgress::Phase, phase);
        QFETCH(int, lines);
        QFETCH(int, otherLines);
        QVERIFY(!output.isEmpty());

        const QVector<DfuProgress> all = parseDfuProgress(output);
        const QVector<DfuProgress> main = ofPhase(all, phase);
        QCOMPARE(main.size(), lines);
        QCOMPARE(all.size() - main.size(), otherLines);
        QCOMPARE(main.first().percent, 0);
        QCOMPARE(main.first().bytes, qint64(0));
        QCOMPARE(main.last().percent, 100);
        QCOMPARE(main.last().bytes, qint64(402612));
        QVERIFY(rises(main));
        if (otherLines > 0) {
            // The erase comes first and is over before the first byte is written.
            const QVector<DfuProgress> erase = ofPhase(all, DfuProgress::Erase);
            QCOMPARE(all.indexOf(erase.last()), erase.size() - 1);
            QCOMPARE(erase.last().percent, 100);
            QVERIFY(rises(erase));
        }
    }

    // However the output is cut into pieces, the reader finds the same lines.
    void piecesGiveTheSameLines_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("write") << fixture("dfu-util-0.11-download.out");
        QTest::newRow("read back") << fixture("dfu-util-0.11-upload.out");
        QTest::newRow("0.9 write") << fixture("dfu-util-0.9-download.out");
        QTest::newRow("0.9 read back") << fixture("dfu-util-0.9-upload.out");
    }
    void piecesGiveTheSameLines()
    {
        QFETCH(QByteArray, output);
        const QVector<DfuProgress> whole = parseDfuProgress(output);
        QVERIFY(!whole.isEmpty());

        DfuProgressReader byteByByte;
        QVector<DfuProgress> found;
        for (const char c : output)
            found += byteByByte.feed(QByteArray(1, c));
        QCOMPARE(found, whole);

        for (int cut = 1; cut < output.size(); cut += 7) {
            DfuProgressReader reader;
            QVector<DfuProgress> twoPieces = reader.feed(output.left(cut));
            twoPieces += reader.feed(output.mid(cut));
            QVERIFY2(twoPieces == whole, qPrintable(QString::number(cut)));
        }
    }

    // A line counts as soon as it is whole, not only when the next one starts: the
    // tool may take seconds before it prints the next carriage return.
    void lineCountsWhenWhole()
    {
        DfuProgressReader reader;
        QCOMPARE(reader.feed("Downloading element to address = 0x08000000, size = 402612\n").size(), 0);
        QCOMPARE(reader.feed("\rDownload\t[=        ]  16%        65").size(), 0);
        const QVector<DfuProgress> now = reader.feed("536 bytes");
        QCOMPARE(now.size(), 1);
        QCOMPARE(now.first().phase, DfuProgress::Download);
        QCOMPARE(now.first().percent, 16);
        QCOMPARE(now.first().bytes, qint64(65536));
        // Its end does not count it again.
        QCOMPARE(reader.feed("\r").size(), 0);
    }

    void notProgress_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("phase ended") << QByteArray("Download done.\nFile downloaded successfully\n");
        QTest::newRow("error") << QByteArray("dfu-util: Error during download get_status\n");
        QTest::newRow("no bar") << QByteArray("\rDownload  16%  65536 bytes\n");
        QTest::newRow("other phase") << QByteArray("\rVerify\t[==  ]  16%  65536 bytes\n");
        QTest::newRow("no number") << QByteArray("\rUpload\t[==  ]  %  65536 bytes\n");
        QTest::newRow("text after") << QByteArray("\rUpload\t[==  ]  16%  65536 bytes left\n");
        // The first 256 bytes look like a progress line; the line goes on.
        QTest::newRow("overlong line") << QByteArray("Upload\t[") + QByteArray(230, '=')
                + QByteArray("]  16%  65536 bytes") + QByteArray(40, 'x') + QByteArray("\n");
    }
    void notProgress()
    {
        QFETCH(QByteArray, output);
        QCOMPARE(parseDfuProgress(output).size(), 0);
    }

    // A share above 100 (never printed by the tool) is held at 100.
    void shareIsBounded()
    {
        const QVector<DfuProgress> found = parseDfuProgress("\rUpload\t[=====] 250%  999 bytes\n");
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().percent, 100);
    }
};

QTEST_APPLESS_MAIN(TestDfuProgress)
#include "test_dfuprogress.moc"
