// The committed desktop icon is what tools/make_icon.py draws, in every size the
// hicolor theme gets, and each picture is the size its folder says.

#include "testcompat.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Runs the generator script once, into a temporary folder, and compares what it wrote with the
// committed files byte for byte. initTestCase fills m_out before the first data row runs; when it
// fails, Qt Test runs no rows. The file column holds a path that is used under both roots, so the
// script has to lay out its folder as packaging/icons is laid out.
const QString iconName = QStringLiteral("com.vantora.FirmwareUpgradeTool");

// A file that cannot be opened gives an empty array, as an empty file does.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}
} // namespace

class TestIcon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void generatorReproducesCommittedIcon_data();
    void generatorReproducesCommittedIcon();

private:
    QTemporaryDir m_out;
};

void TestIcon::initTestCase()
{
    QVERIFY(m_out.isValid());
    QProcess process;
    process.start(QStringLiteral(PYTHON3_EXECUTABLE),
                  { QStringLiteral(SOURCE_DIR "/tools/make_icon.py"), m_out.path() });
    QVERIFY(process.waitForFinished(120000));
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             process.readAllStandardError().constData());
}

void TestIcon::generatorReproducesCommittedIcon_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("size");
    // Size 0 marks the SVG, which skips the pixel checks meant for the PNG files.
    QTest::newRow("scalable") << QStringLiteral("scalable/%1.svg").arg(iconName) << 0;
    for (const int size : { 16, 24, 32, 48, 64, 128, 256, 512 }) {
        const QString file = QStringLiteral("%1x%1/%2.png").arg(size).arg(iconName);
        QTest::newRow(qPrintable(file)) << file << size;
    }
}

void TestIcon::generatorReproducesCommittedIcon()
{
    QFETCH(QString, file);
    QFETCH(int, size);
    const QString committed = QStringLiteral(SOURCE_DIR "/packaging/icons/") + file;
    const QByteArray bytes = readAll(committed);
    QVERIFY2(!bytes.isEmpty(), qPrintable(committed));
    QVERIFY2(bytes == readAll(pathIn(m_out, file)),
             "the committed icon differs from what tools/make_icon.py draws: run it and commit the result");
    if (size > 0) {
        // Data that does not decode gives a null image of size 0x0, which fails the size
        // comparison before a pixel is read.
        const QImage image = QImage::fromData(bytes, "PNG");
        QCOMPARE(image.size(), QSize(size, size));
        QVERIFY(image.hasAlphaChannel());
        // The corners stay transparent around the rounded plate.
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }
}

QTEST_GUILESS_MAIN(TestIcon)
#include "test_icon.moc"
