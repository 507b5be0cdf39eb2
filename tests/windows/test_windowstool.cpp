#include "dfulist.h"
#include "driverinstall.h"
#include "drivernotice.h"
#include "messagecapture.h"
#include "simulatorbackend.h"
#include "sm_a.h"
#include "testcompat.h"
#include "toolrunner.h"
#include "wiring.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The Windows program with a stand-in for the Windows build of the flashing tool,
// unpacked under the name the program uses there.
class TestWindowsTool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Runs once, before the other slots. When a check fails here, Qt Test skips the test
    // functions, which would have no tool to start.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::copy(QStringLiteral(STANDIN_TOOL), pathIn(m_dir, "dfu-util.exe")));
        setToolDirectory(m_dir.path());
    }

    void selfTestMatchesOnceCarriageReturnsAreRemoved()
    {
        const ToolResult raw = runTool(Version);
        QCOMPARE(raw.code, 0);
        QVERIFY2(raw.output.contains("\r\n"), qPrintable(raw.output));
        QCOMPARE(QString(raw.output).remove('\r'), expectedToolVersionText);

        MessageCapture log;
        QVERIFY(runToolSelfTest());
        QCOMPARE(log.texts(QtInfoMsg).last(),
                 QString("Result of execution test: status was ok and output: \"as expected\""));
    }

    void unopenedLines_data()
    {
        QTest::addColumn<QString>("errorOutput");
        QTest::addColumn<QStringList>("lines");
        const QString line
            = "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_NOT_SUPPORTED)";
        QTest::newRow("nothing") << QString() << QStringList();
        // The unrelated "warning" line must be dropped and the carriage return cut off, as the
        // expected line has neither.
        QTest::newRow("0.11, CR LF") << "warning\r\n" + line + "\r\n" << QStringList({ line });
        // This form ends after the device id, so recognising a line must not depend on "found on
        // devnum".
        QTest::newRow("0.9") << "dfu-util: Cannot open DFU device 0483:df11\n"
                             << QStringList({ "dfu-util: Cannot open DFU device 0483:df11" });
        // Equal lines are both kept: two units that fail alike give two entries.
        QTest::newRow("two units") << line + "\n" + line + "\n" << QStringList({ line, line });
        QTest::newRow("another device") << "dfu-util: Cannot open DFU device 1234:5678 found on devnum 2\n"
                                        << QStringList();
    }
    void unopenedLines()
    {
        QFETCH(QString, errorOutput);
        QFETCH(QStringList, lines);
        QCOMPARE(unopenedDfuDeviceLines(errorOutput), lines);
    }

    void driverNoticeFollowsTheListings()
    {
        // The worker reports its listings with a signal; the test emits them.
        SM_A worker { QString(), QString(), QString() };
        DriverNotice notice;
        connectDriverNoticeToWorker(&notice, &worker);
        QSignalSpy missing(&notice, &DriverNotice::driverMissing);
        MessageCapture log;

        const DfuDeviceList list = listDfuDevices();
        QCOMPARE(list.serials, QStringList());
        emit worker.sig_Listed(list);
        QTRY_COMPARE(missing.count(), 1);
        const QStringList expected { "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 "
                                     "(LIBUSB_ERROR_NOT_SUPPORTED)" };
        QCOMPARE(notice.reported(), expected);
        QCOMPARE(missing.at(0).at(0).toStringList(), expected);
        const QStringList warnings = log.texts(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings.at(0).startsWith("The flashing tool found a unit in DFU mode but cannot open it: "
                                          + expected.at(0)));
        QVERIFY(warnings.at(0).contains("WinUSB"));
        QVERIFY(warnings.at(0).contains("\"STM32 BOOTLOADER\""));
        QVERIFY(warnings.at(0).contains("Zadig"));
        // No display anyone can see: no box.
        QVERIFY(!notice.messageBox());

        // The same unit on the next poll is not reported again.
        emit worker.sig_Listed(listDfuDevices());
        // Gives a late report time to arrive, so that the unchanged counts below mean something.
        QTest::qWait(200);
        QCOMPARE(missing.count(), 1);
        QCOMPARE(log.texts(QtWarningMsg).size(), 1);

        // Once the unit is opened fine, a later failure is reported afresh.
        notice.listingReported({});
        emit worker.sig_Listed(listDfuDevices());
        QTRY_COMPARE(missing.count(), 2);
    }

    // The install the driver notice offers: pnputil started through Windows' "runas"
    // (Wine asks nobody), followed until it has ended. A stand-in records its
    // arguments beside itself.
    void elevatedInstallRunsPnputil()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString pnputil = pathIn(dir, "pnputil.exe");
        QVERIFY(QFile::copy(QStringLiteral(STANDIN_PNPUTIL), pnputil));
        const QString folder = pathIn(dir, "Vantora Tool/driver");
        QVERIFY(QDir().mkpath(folder));
        const QString inf = QDir::toNativeSeparators(folder + "/vantora-dfu.inf");
        QFile text(inf);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("[Version]\r\nSignature=\"$Windows NT$\"\r\n");
        text.close();

        ElevatedDriverInstall install;
        QVERIFY(install.program().endsWith("pnputil.exe", Qt::CaseInsensitive));
        install.setProgram(pnputil);
        QSignalSpy finished(&install, &ElevatedDriverInstall::finished);
        QString error;
        QVERIFY2(install.start(inf, &error), qPrintable(error));
        QVERIFY(install.isRunning());
        // The second start must be refused with a reason while the first goes on to its end.
        QVERIFY(!install.start(inf, &error));
        QCOMPARE(error, QString("a driver installation is still running"));
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(finished.at(0).at(0).toInt(), 0);
        QVERIFY(!install.isRunning());
        QFile calls(pathIn(dir, "pnputil-calls.txt"));
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromLocal8Bit(calls.readAll()).trimmed(), "/add-driver " + inf + " /install");
    }

    // Windows starts no .sh script: the simulator runs through the bash on PATH.
    void simulatorScriptRunsThroughBash_data()
    {
        QTest::addColumn<bool>("bashOnPath");
        QTest::newRow("bash found") << true;
        QTest::newRow("no bash") << false;
    }
    void simulatorScriptRunsThroughBash()
    {
        QFETCH(bool, bashOnPath);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString bash = pathIn(bin, "bash.exe");
        QVERIFY(QFile::copy(QStringLiteral(STANDIN_TOOL), bash));
        const QByteArray oldPath = qgetenv("PATH");
        // Replaces the whole PATH, so that a bash installed on the machine does not count. In the
        // "no bash" row it names m_dir, which holds only dfu-util.exe.
        qputenv("PATH", QFile::encodeName(QDir::toNativeSeparators(bashOnPath ? bin.path() : m_dir.path())));
        const QMap<int, ToolCommand> table = toolCommands();
        MessageCapture log;
        configureSimulator(false);
        const ToolCommand version = toolCommands().value(Version);
        // Table and PATH are put back before the first check on the result, because a failing
        // check returns at once and would leave the changes to later tests.
        toolCommands() = table;
        qputenv("PATH", oldPath);

        const QString script = simulatorScriptPath("dfu-util_simulator.sh");
        if (bashOnPath) {
            // Compares as files, so a different spelling of the same path does not matter.
            QCOMPARE(QFileInfo(version.program), QFileInfo(bash));
            // With bash as the program the script moves to the front of the arguments; the rest
            // equals the row without bash.
            QCOMPARE(version.arguments, QStringList({ script, "--dfu-util-command", "version", "-V" }));
            QVERIFY(log.contains("The simulator script runs through"));
        } else {
            QCOMPARE(version.program, script);
            QCOMPARE(version.arguments, QStringList({ "--dfu-util-command", "version", "-V" }));
            QCOMPARE(
                log.count("No bash on the search path (PATH): the simulator script cannot run without one."),
                1);
        }
    }
};

QTEST_MAIN(TestWindowsTool)
#include "test_windowstool.moc"
