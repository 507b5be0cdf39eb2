#include "messagecapture.h"
#include "simulatorbackend.h"
#include "toolrunner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestSimulatorBackend : public QObject
{
    Q_OBJECT

private:
    QMap<int, ToolCommand> m_originalTable;
    QTemporaryDir *m_dir = nullptr;

    QString script() const { return QStringLiteral(SIMULATOR_DIRECTORY "/dfu-util_simulator.sh"); }
    QString traceFile() const { return m_dir->path() + "/trace.txt"; }
    // One line per run of the script, its arguments separated by tabs.
    QList<QStringList> trace() const
    {
        QList<QStringList> runs;
        QFile file(traceFile());
        if (!file.open(QIODevice::ReadOnly))
            return runs;
        for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
            QStringList arguments = line.split('\t');
            arguments.removeLast();
            runs.append(arguments);
        }
        return runs;
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_originalTable = toolCommands();
        setToolDirectory(QString());
        qputenv("DFU_SIMULATOR_STATE_DIR", m_dir->path().toUtf8() + "/state");
        qputenv("DFU_SIMULATOR_TRACE", traceFile().toUtf8());
    }
    void cleanup()
    {
        toolCommands() = m_originalTable;
        qunsetenv("DFU_SIMULATOR_STATE_DIR");
        qunsetenv("DFU_SIMULATOR_TRACE");
        delete m_dir;
    }

    void scriptPathIsFixedAtBuildTime()
    {
        QCOMPARE(simulatorDirectory, QStringLiteral(SIMULATOR_DIRECTORY));
        QVERIFY(QDir::isAbsolutePath(simulatorDirectory));
        QCOMPARE(simulatorScriptPath("dfu-util_simulator.sh"), script());
        QCOMPARE(simulatorScriptPath("x"), simulatorDirectory + "/x");
        QVERIFY2(QFileInfo(script()).isExecutable(), qPrintable(script()));
    }

    void tableAfterRewrite_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::newRow("as start-up uses it") << false;
        QTest::newRow("fast progress") << true;
    }
    void tableAfterRewrite()
    {
        QFETCH(bool, fast);
        configureSimulator(fast);
        const QStringList f = fast ? QStringList { "--fast-progress" } : QStringList();
        const QString c = "--dfu-util-command";
        const QMap<int, QStringList> expected {
            { Version, QStringList { c, "version" } + f + QStringList { "-V" } },
            { List, QStringList { c, "list" } + f + QStringList { "-d", "0483", "-l" } },
            { UploadOtp,
              QStringList { c, "upload_OTP" } + f
                  + QStringList { "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U" } },
            { UploadFwInfo,
              QStringList { c, "upload_FW" } + f
                  + QStringList { "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U" } },
            { UploadFw, QStringList { c, "upload_FW" } + f + QStringList { "-d", "0483", "-a", "0" } },
            { DownloadFw,
              QStringList { c, "download_FW" } + f
                  + QStringList { "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D" } },
            { SetupPreparedConfig, QStringList { c, "setup_prepared_config" } + f },
        };
        QCOMPARE(toolCommands().keys(), expected.keys());
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QCOMPARE(toolCommands().value(it.key()).program, script());
            QCOMPARE(toolCommands().value(it.key()).arguments, it.value());
        }
    }

    void rewritingTwicePrefixesTwice()
    {
        setSimulatorCommand(Version, "version", false);
        setSimulatorCommand(Version, "again", true);
        QCOMPARE(toolCommands().value(Version).arguments,
                 QStringList({ "--dfu-util-command", "again", "--fast-progress", "--dfu-util-command",
                               "version", "-V" }));
    }

    void rewritingAMissingKeyCreatesTheEntry()
    {
        toolCommands().remove(UploadFw);
        setSimulatorCommand(UploadFw, "upload_FW", false);
        QCOMPARE(toolCommands().value(UploadFw).program, script());
        QCOMPARE(toolCommands().value(UploadFw).arguments,
                 QStringList({ "--dfu-util-command", "upload_FW" }));
    }

    // The runner appends the caller's arguments after the rewritten entry.
    void scriptReceivesTheCommandLines()
    {
        configureSimulator(false);
        const QString out = m_dir->path() + "/uploaded_FW.bin";
        QCOMPARE(runTool(List).code, 0);
        QCOMPARE(runTool(Version).code, 0);
        QCOMPARE(runTool(UploadFw, { "-s", "0x08000000:1024", "-U", out }).code, 0);
        QCOMPARE(runTool(SetupPreparedConfig, { "no_unit" }).code, 0);
        QCOMPARE(trace(),
                 QList<QStringList>({
                     { "--dfu-util-command", "list", "-d", "0483", "-l" },
                     { "--dfu-util-command", "version", "-V" },
                     { "--dfu-util-command", "upload_FW", "-d", "0483", "-a", "0", "-s", "0x08000000:1024",
                       "-U", out },
                     { "--dfu-util-command", "setup_prepared_config", "no_unit" },
                 }));
        QCOMPARE(QFileInfo(out).size(), 1024);
    }

    void selfTestAgainstTheScript_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::newRow("as start-up uses it") << false;
        QTest::newRow("fast progress") << true;
    }
    void selfTestAgainstTheScript()
    {
        QFETCH(bool, fast);
        configureSimulator(fast);
        MessageCapture capture;
        QVERIFY(runToolSelfTest());
        QVERIFY(capture.contains("Result of execution test: status was ok and output: \"as expected\""));
        QCOMPARE(trace().value(0).mid(0, 2), QStringList({ "--dfu-util-command", "version" }));
        QCOMPARE(trace().value(0).last(), QString("-V"));
    }

    void setupOfAKnownConfiguration()
    {
        configureSimulator(false);
        MessageCapture capture;
        QCOMPARE(setupSimulationConfig("current_revision"), 0);
        QCOMPARE(capture.count("Failed to setup simulation config"), 0);
    }

    void setupOfAnUnknownConfiguration_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("unknown name") << "no_such_unit";
        QTest::newRow("path outside the configurations") << "../configs/older_revision";
        QTest::newRow("empty name") << "";
    }
    void setupOfAnUnknownConfiguration()
    {
        QFETCH(QString, name);
        configureSimulator(false);
        MessageCapture capture;
        QCOMPARE(setupSimulationConfig(name), 3);
        QCOMPARE(capture.count(QString("Failed to setup simulation config  \"%1\" with code 3").arg(name)),
                 1);
    }
};

QTEST_GUILESS_MAIN(TestSimulatorBackend)
#include "test_simulatorbackend.moc"
