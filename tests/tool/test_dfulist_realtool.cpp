/*
 * Polls the real dfu-util for devices while virtual units stand on the bus, and checks the status
 * and serials that come back. The tool's banner is read once at the start. Each row then gets its
 * own directory, with a link to the tool and a folder describing the units; environment variables
 * lead the tool to the replacement USB library and that folder. The row's commands set up the bus
 * before the tool is run.
 */
#include "dfulist.h"
#include "toolrunner.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The listing as the real flashing tool prints it, with virtual units on the bus
// (the USB library under the tool is the virtual unit's stand-in).
class TestDfuListRealTool : public QObject
{
    Q_OBJECT

private:
    // Holds the dfu-util link and the units folder of the current row, and is null between rows.
    QTemporaryDir *m_dir = nullptr;
    // What the tool under test prints for -V; every listing starts with it.
    QString m_banner;

    // Runs one command to its end, so the bus has changed when this returns. A timeout, a crash or
    // a nonzero exit code gives false; the exit status is tested first because the code means
    // nothing after a crash.
    bool virtualUnit(const QStringList &arguments)
    {
        QProcess process;
        process.start(QStringLiteral(VIRTUAL_UNIT_COMMAND),
                      QStringList { "--dir", m_dir->path() + "/units" } + arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

private slots:
    void initTestCase()
    {
        // The executable is started by its full path, since the tool directory is not set until
        // init().
        QProcess tool;
        tool.start(QStringLiteral(DFU_UTIL_EXECUTABLE), { QStringLiteral("-V") });
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.exitCode(), 0);
        m_banner = QString::fromUtf8(tool.readAllStandardOutput());
        // "dfu-util 0.11", an empty line, then the copyright lines.
        QVERIFY2(QRegularExpression(QStringLiteral("^dfu-util \\d+\\.\\d+\n\nCopyright "))
                     .match(m_banner)
                     .hasMatch(),
                 qPrintable(m_banner));
    }

    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(m_dir->path() + "/units"));
        // The tool is looked up by name in the tool directory, so the link gives the tested
        // executable the name dfu-util there.
        QVERIFY(QFile::link(QStringLiteral(DFU_UTIL_EXECUTABLE), m_dir->path() + "/dfu-util"));
        setToolDirectory(m_dir->path());
        // The dynamic linker searches this directory before the system's. It affects processes
        // started from now on, not the running test.
        qputenv("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
        // Must be the folder that virtualUnit() passes as --dir, or the tool would look at a
        // different bus.
        qputenv("VIRTUAL_UNIT_DIR", (m_dir->path() + "/units").toUtf8());
    }
    void cleanup()
    {
        setToolDirectory(QString());
        qunsetenv("LD_LIBRARY_PATH");
        qunsetenv("VIRTUAL_UNIT_DIR");
        delete m_dir;
        m_dir = nullptr;
    }

    void poll_data()
    {
        // Each inner list is the argument list of one virtualUnit() call, carried out in the order
        // given.
        QTest::addColumn<QList<QStringList>>("units");
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("serials");
        QTest::newRow("nothing on the bus") << QList<QStringList>() << 1 << QStringList();
        QTest::newRow("one unit in DFU mode")
            << QList<QStringList> { { "create", "3276387B3034", "--otp-type", "3" } } << 0
            << QStringList { "3276387B3034" };
        QTest::newRow("two units, the later one listed first")
            << QList<QStringList> { { "create", "3276387B3034" }, { "create", "3574364C3034" } } << 1
            << QStringList { "3574364C3034", "3276387B3034" };
        QTest::newRow("unit running its application")
            << QList<QStringList> { { "create", "3276387B3034", "--mode", "app" } } << 1 << QStringList();
        QTest::newRow("unit that cannot be opened")
            << QList<QStringList> { { "create", "3276387B3034", "--open-fail" } } << 1 << QStringList();
        QTest::newRow("one unit beside one that cannot be opened")
            << QList<QStringList> { { "create", "3574364C3034", "--open-fail" },
                                    { "create", "3276387B3034" } }
            << 0 << QStringList { "3276387B3034" };
        // "-d 0483" leaves out no device in DFU mode: the tool lists another
        // vendor's device too, and only the unit's own lines count.
        QTest::newRow("one unit beside another vendor's device in DFU mode")
            << QList<QStringList> { { "create", "3276387B3034" },
                                    { "create", "3574364C3034", "--usb-id", "1d50:6017" } }
            << 0 << QStringList { "3276387B3034" };
        QTest::newRow("only another vendor's device in DFU mode")
            << QList<QStringList> { { "create", "3574364C3034", "--usb-id", "1d50:6017" } } << 1
            << QStringList();
        // The vendor id fits here, so the product id has to be compared as well.
        QTest::newRow("our ids with another product id")
            << QList<QStringList> { { "create", "3574364C3034", "--usb-id", "0483:df12" } } << 1
            << QStringList();
        QTest::newRow("serial that is not hexadecimal")
            << QList<QStringList> { { "create", "STM32FxSTM32" } } << 1 << QStringList();
        QTest::newRow("unit unplugged")
            << QList<QStringList> { { "create", "3276387B3034" }, { "unplug", "3276387B3034" } } << 1
            << QStringList();
    }
    void poll()
    {
        QFETCH(QList<QStringList>, units);
        QFETCH(int, status);
        QFETCH(QStringList, serials);
        for (const QStringList &command : units)
            QVERIFY2(virtualUnit(command), qPrintable(command.join(' ')));
        // The tool's own banner comes first, whatever is on the bus.
        const QString output = runTool(List).output;
        // This run only inspects the raw text; listDfuDevices() below starts the tool again on the
        // same bus.
        QVERIFY2(output.startsWith(m_banner), qPrintable(output));
        // Shows that the foreign device really was listed, with release 2200, so its missing
        // serial comes from the ids. The check hangs on the row's name: renaming a row without
        // these words drops it silently.
        if (QByteArray(QTest::currentDataTag()).contains("another vendor"))
            QVERIFY(output.contains("Found DFU: [1d50:6017] ver=2200"));
        const DfuDeviceList list = listDfuDevices();
        QCOMPARE(list.status, status);
        QCOMPARE(list.serials, serials);
    }
};

QTEST_GUILESS_MAIN(TestDfuListRealTool)
#include "test_dfulist_realtool.moc"
