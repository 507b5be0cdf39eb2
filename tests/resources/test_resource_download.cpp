// The real flashing tool writes the shipped firmware files into a virtual unit's
// flash exactly as the raw image holds them: the container parses as one
// element at 0x08000000, and the raw image is not mistaken for a prefixed file.

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

struct Run
{
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

} // namespace

class TestResourceDownload : public QObject
{
    Q_OBJECT

    QProcessEnvironment environment(const QString &unitDir) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VIRTUAL_UNIT_DIR", unitDir);
        env.insert("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
        return env;
    }

    Run run(const QString &program, const QStringList &arguments, const QString &unitDir) const
    {
        QProcess process;
        process.setProcessEnvironment(environment(unitDir));
        process.start(program, arguments);
        Run result;
        if (process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.output = process.readAllStandardOutput();
        result.errors = process.readAllStandardError();
        return result;
    }

private slots:
    void toolWritesTheImage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("DfuSe container") << QStringList { "-a", "0", "-D", RESOURCES_DIR "/firmware.dfu" };
        QTest::newRow("raw image") << QStringList { "-a", "0",
                                                    "-s", "0x08000000:leave",
                                                    "-D", RESOURCES_DIR "/firmware.bin" };
    }

    void toolWritesTheImage()
    {
        QFETCH(QStringList, arguments);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString serial = "3276387B3034";
        const Run created = run(VIRTUAL_UNIT_COMMAND, { "create", serial }, dir.path());
        QVERIFY2(created.exitCode == 0, created.errors.constData());

        const Run download = run(DFU_UTIL_EXECUTABLE, arguments, dir.path());
        QVERIFY2(download.exitCode == 0, download.errors.constData());
        // What the tool made of the file: one piece, at the flash's start, of the
        // image's size (each version words the line around it its own way). The
        // flash below shows the rest.
        QVERIFY2(download.output.count("address = 0x08000000, size = 402612") == 1,
                 download.output.constData());
        QVERIFY2(!download.errors.contains("leftover"), download.errors.constData());

        const QByteArray image = readAll(RESOURCES_DIR "/firmware.bin");
        QCOMPARE(image.size(), 402612);
        const QString flash = dir.path() + "/flash.bin";
        const Run dumped = run(
            VIRTUAL_UNIT_COMMAND,
            { "dump", serial, "flash", flash, "--length", QString::number(image.size() + 4) }, dir.path());
        QVERIFY2(dumped.exitCode == 0, dumped.errors.constData());
        const QByteArray written = readAll(flash);
        QCOMPARE(written.size(), image.size() + 4);
        QVERIFY(written.left(image.size()) == image);
        // Nothing beyond the image was programmed.
        QCOMPARE(written.mid(image.size()), QByteArray(4, '\xff'));
    }
};

QTEST_GUILESS_MAIN(TestResourceDownload)
#include "test_resource_download.moc"
