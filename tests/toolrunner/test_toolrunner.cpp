#include "messagecapture.h"
#include "standintool.h"
#include "toolrunner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestToolRunner : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    QMap<int, ToolCommand> m_originalTable;

    QString tool(const QString &body) { return writeStandInTool(m_dir->path(), "dfu-util", body); }
    QString argumentsFile() const { return m_dir->path() + "/arguments.txt"; }
    QStringList recordedArguments() const
    {
        QFile file(argumentsFile());
        if (!file.open(QIODevice::ReadOnly))
            return { "<no arguments recorded>" };
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        lines.removeLast();
        return lines;
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_originalTable = toolCommands();
        setToolDirectory(m_dir->path());
        setToolWaitMs(30000);
    }
    void cleanup()
    {
        toolCommands() = m_originalTable;
        setToolDirectory(QString());
        delete m_dir;
    }

    void codeAndOutput_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::newRow("success") << "printf 'line 1\\nline 2\\n'" << 0 << "line 1\nline 2\n";
        QTest::newRow("exit code kept") << "printf 'oops'; exit 74" << 74 << "oops";
        QTest::newRow("output cut at NUL") << "printf 'before\\000after'" << 0 << "before";
        QTest::newRow("UTF-8 decoded") << "printf '\\303\\251t\\303\\251'" << 0 << QString::fromUtf8("été");
        QTest::newRow("standard error not read") << "echo out; echo err >&2" << 0 << "out\n";
        QTest::newRow("killed by a signal") << "printf 'partial'; kill -KILL $$" << -1 << "partial";
        QTest::newRow("crashed") << "kill -SEGV $$" << -1 << "";
    }
    void codeAndOutput()
    {
        QFETCH(QString, body);
        QFETCH(int, code);
        QFETCH(QString, output);
        tool(body);
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, code);
        QCOMPARE(result.output, output);
    }

    void argumentsFollowTheTable()
    {
        tool(QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done").arg(argumentsFile()));
        const ToolResult result = runTool(UploadFw, { "-s", "0x08000000:1024", "-U", "/x/uploaded_FW.bin" });
        QCOMPARE(result.code, 0);
        QCOMPARE(
            recordedArguments(),
            QStringList({ "-d", "0483", "-a", "0", "-s", "0x08000000:1024", "-U", "/x/uploaded_FW.bin" }));
    }

    void argumentsAreNeverInterpretedByAShell()
    {
        tool(QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done").arg(argumentsFile()));
        const QString hostile = "/tmp/a b;touch " + m_dir->path() + "/pwned $(id)";
        QCOMPARE(runTool(DownloadFw, { hostile }).code, 0);
        QCOMPARE(recordedArguments().last(), hostile);
        QVERIFY(!QFile::exists(m_dir->path() + "/pwned"));
    }

    void unknownKeyRunsTheDefaultEntry()
    {
        tool(QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done").arg(argumentsFile()));
        QVERIFY(!toolCommands().contains(42));
        QCOMPARE(runTool(42, { "only", "these" }).code, 0);
        QCOMPARE(recordedArguments(), QStringList({ "only", "these" }));
        QVERIFY(toolCommands().contains(42));
        QCOMPARE(toolCommands().value(42).program, QString("dfu-util"));
    }

    void startAndFailureAreLogged()
    {
        const QString program = tool("printf 'no device'; exit 3");
        MessageCapture log;
        runTool(Version);
        QCOMPARE(log.texts(QtInfoMsg),
                 QStringList(
                     { QString("Start  \"%1\" (\"-V\")").arg(program),
                       QString("Exit with 3 from \"%1\" (\"-V\") returned: \"no device\"").arg(program) }));
    }

    void listingStartIsNotLogged()
    {
        tool("exit 0");
        MessageCapture log;
        QCOMPARE(runTool(List).code, 0);
        QCOMPARE(log.texts(), QStringList());
    }

    // A tool that never ran must not look like a success, whatever QProcess reports.
    void toolThatCannotStart_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("missing program") << "missing";
        QTest::newRow("not executable") << "noexec";
        QTest::newRow("directory") << "directory";
    }
    void toolThatCannotStart()
    {
        QFETCH(QString, setup);
        const QString program = m_dir->path() + "/dfu-util";
        if (setup == "noexec") {
            tool("exit 0");
            QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } else if (setup == "directory") {
            QVERIFY(QDir().mkpath(program));
        }
        setToolWaitMs(200);
        MessageCapture log;
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, -1);
        QCOMPARE(result.output, QString());
        QCOMPARE(log.count("Failed to start \"" + program + "\" error:"), 1);
        QCOMPARE(log.count("did not finish in time"), 0);
    }

    void bareProgramNameIsNeverSearchedOnThePath()
    {
        setToolDirectory(QString());
        MessageCapture log;
        QCOMPARE(runTool(Version).code, -1);
        QCOMPARE(runTool(List).code, -1);
        QVERIFY(!log.contains("Start "));
    }

    void slowToolIsWaitedForAndKeepsAllOutput()
    {
        tool("printf 'early '; sleep 1; printf 'late'");
        setToolWaitMs(200);
        MessageCapture log;
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.output, QString("early late"));
        QCOMPARE(
            log.count("waitForFinished(): Process did not finish in time, exit status: QProcess::NormalExit "
                      "and output: \"early \""),
            1);
        QCOMPARE(log.count("will wait again, forever"), 1);
    }

    void selfTest_data()
    {
        QTest::addColumn<QString>("printed");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("logged");
        const QString expected = expectedToolVersionText;
        QString windowsLineEnds = expected;
        windowsLineEnds.replace("\n", "\r\n");
        QTest::newRow("expected text")
            << expected << 0 << true << "Result of execution test: status was ok and output: \"as expected\"";
        QTest::newRow("expected text, exit 1")
            << expected << 1 << false
            << "Result of execution test: status was bad and output: \"as expected\"";
        QTest::newRow("Debian's 0.11")
            << QString(expected).replace("0.9", "0.11").replace("2016", "2021") << 0 << false
            << "Result of execution test: status was ok and output: \"dfu-util 0.11";
        QTest::newRow("Windows line ends on Linux")
            << windowsLineEnds << 0 << false
            << "Result of execution test: status was ok and output: \"dfu-util 0.9\\r\\n";
    }
    void selfTest()
    {
        QFETCH(QString, printed);
        QFETCH(int, exitCode);
        QFETCH(bool, passes);
        QFETCH(QString, logged);
        QFile text(m_dir->path() + "/version.txt");
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(printed.toUtf8());
        text.close();
        tool(QString("cat '%1'; exit %2").arg(text.fileName()).arg(exitCode));
        MessageCapture log;
        QCOMPARE(runToolSelfTest(), passes);
        const QStringList lines = log.texts(QtInfoMsg);
        QVERIFY2(lines.last().startsWith(logged), qPrintable(lines.last()));
    }

    void expectedVersionTextIsTheOriginalBanner()
    {
        QCOMPARE(expectedToolVersionText.size(), 261);
        QCOMPARE(expectedToolVersionText.count('\n'), 7);
        QVERIFY(expectedToolVersionText.startsWith("dfu-util 0.9\n\n"));
        QVERIFY(expectedToolVersionText.contains("Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"));
        QVERIFY(expectedToolVersionText.endsWith("\n\n"));
    }
};

QTEST_GUILESS_MAIN(TestToolRunner)
#include "test_toolrunner.moc"
