#include "backgroundrun.h"
#include "messagecapture.h"
#include "platform.h"
#include "standintool.h"
#include "toolhostclient.h"
#include "toolrunner.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory in a quarantine (256 MiB by default), so every
// discarded piece of an endless tool's output would still count as resident; with a
// small quarantine the runner's bound on what it keeps stays measurable.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}
#endif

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

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    static qint64 residentKiB()
    {
        for (const QByteArray &line : readFile("/proc/self/status").split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
        return -1;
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
        QTest::newRow("standard error kept apart") << "echo out; echo err >&2" << 0 << "out\n";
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

    void standardErrorIsKept_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("errorOutput");
        QTest::newRow("failure")
            << "echo out; printf 'More than one DFU capable USB device found!\\n' >&2; exit 74" << 74
            << "More than one DFU capable USB device found!\n";
        QTest::newRow("success") << "echo out; echo note >&2" << 0 << "note\n";
        QTest::newRow("interleaved") << "echo a >&2; echo out; echo b >&2" << 0 << "a\nb\n";
        QTest::newRow("nothing") << "echo out" << 0 << "";
    }
    void standardErrorIsKept()
    {
        QFETCH(QString, body);
        QFETCH(int, code);
        QFETCH(QString, errorOutput);
        tool(body);
        const ToolResult result = runTool(UploadOtp);
        QCOMPARE(result.code, code);
        QCOMPARE(result.output, QString("out\n"));
        QCOMPARE(result.errorOutput, errorOutput);
    }

    // Each stream keeps exactly its limit; one byte more cuts the run, which then
    // cannot count as a success whatever the tool's code.
    void streamsAreBounded_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("cutMessage");
        const int limit = toolStreamLimitBytes;
        const QString outputCut = "Standard output of \"%1\" passed 4194304 bytes; the rest is dropped";
        const QString errorCut = "Standard error of \"%1\" passed 4194304 bytes; the rest is dropped";
        QTest::newRow("output at the limit") << "" << limit << 0 << "";
        QTest::newRow("output one byte over") << "" << limit + 1 << -1 << outputCut;
        QTest::newRow("output far over") << "" << 3 * limit << -1 << outputCut;
        QTest::newRow("error at the limit") << ">&2" << limit << 0 << "";
        QTest::newRow("error far over") << ">&2" << 3 * limit << -1 << errorCut;
    }
    void streamsAreBounded()
    {
        QFETCH(QString, redirect);
        QFETCH(int, bytes);
        QFETCH(int, code);
        QFETCH(QString, cutMessage);
        const QString program
            = tool(QString("head -c %1 /dev/zero | tr '\\000' x %2").arg(bytes).arg(redirect));
        MessageCapture log;
        const ToolResult result = runTool(UploadFwInfo);
        QCOMPARE(result.code, code);
        const QString &bounded = redirect.isEmpty() ? result.output : result.errorOutput;
        QCOMPARE(bounded.size(), qMin(bytes, toolStreamLimitBytes));
        QVERIFY(bounded == QString(bounded.size(), 'x'));
        QCOMPARE(log.count("passed 4194304 bytes"), cutMessage.isEmpty() ? 0 : 1);
        if (!cutMessage.isEmpty())
            QCOMPARE(log.count(cutMessage.arg(program)), 1);
    }

    // A tool that prints without end is not stopped (it might be writing the unit):
    // the run goes on, the program's memory stays put, and once the tool is ended
    // from outside the run reports a failure.
    void endlessToolLeavesMemoryBounded_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::newRow("standard output") << "";
        QTest::newRow("standard error") << ">&2";
    }
    void endlessToolLeavesMemoryBounded()
    {
        QFETCH(QString, redirect);
        const QString pidFile = m_dir->path() + "/pid";
        tool(QString("echo $$ > '%1'; exec yes 0123456789abcdef %2").arg(pidFile, redirect));
        MessageCapture log;
        const qint64 before = residentKiB();
        ToolResult result;
        pid_t pid = 0;
        BackgroundRun run([&] { result = runTool(List); });
        // Ends the tool however the checks below go, so that the run ends too.
        auto endTool = qScopeGuard([&] {
            if (pid > 0)
                ::kill(pid, SIGKILL);
        });
        QTRY_VERIFY_WITH_TIMEOUT((pid = pid_t(readFile(pidFile).trimmed().toInt())) > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("passed 4194304 bytes"), 20000);
        QThread::msleep(1500);
        const qint64 after = residentKiB();
        QVERIFY2(::kill(pid, 0) == 0, "the runner stopped the tool itself");
        QVERIFY(!run.finished());
        endTool.dismiss();
        QVERIFY(::kill(pid, SIGKILL) == 0);
        QVERIFY(run.waitFor(10000));
        QCOMPARE(result.code, -1);
        QCOMPARE((redirect.isEmpty() ? result.output : result.errorOutput).size(), toolStreamLimitBytes);
        QCOMPARE(log.count("passed 4194304 bytes"), 1);
        std::fprintf(stderr, "endless tool (%s): resident memory grew by %lld KiB\n", QTest::currentDataTag(),
                     after - before);
        QVERIFY2(after - before < 64 * 1024, qPrintable(QString("grew by %1 KiB").arg(after - before)));
    }

    // The sink gets the first piece while the tool is still waiting for it.
    void outputReachesTheSinkWhileTheToolRuns()
    {
        const QString go = m_dir->path() + "/go";
        tool(QString(
                 "printf first; i=0; while [ ! -e '%1' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                 "[ -e '%1' ] || exit 9; printf second")
                 .arg(go));
        QStringList chunks;
        const ToolResult result = runTool(DownloadFw, {}, [&](const QByteArray &chunk) {
            chunks << QString::fromUtf8(chunk);
            QFile(go).open(QIODevice::WriteOnly);
        });
        QCOMPARE(result.code, 0);
        QCOMPARE(result.output, QString("firstsecond"));
        QCOMPARE(chunks.first(), QString("first"));
        QCOMPARE(chunks.join(QString()), QString("firstsecond"));
    }

    // The listing fails the same way every 500 ms while a unit cannot be opened.
    void repeatedFailureIsWarnedOnce()
    {
        const QString text = m_dir->path() + "/error.txt";
        const QString code = m_dir->path() + "/code.txt";
        const QString program = tool(QString("cat '%1' >&2; exit $(cat '%2')").arg(text, code));
        const auto run = [&](const QByteArray &error, const QByteArray &exitCode) {
            writeFile(text, error);
            writeFile(code, exitCode);
            runTool(List);
        };
        MessageCapture log;
        const QString cannotOpen
            = "Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)\n";
        for (int poll = 0; poll < 4; ++poll)
            run(cannotOpen.toUtf8(), "74");
        QCOMPARE(log.texts(QtWarningMsg),
                 QStringList({ QString("Standard error of \"%1\" (\"-d\", \"0483\", \"-l\") was: "
                                       "\"Cannot open DFU device 0483:df11 found on devnum 7 "
                                       "(LIBUSB_ERROR_ACCESS)\\n\"")
                                   .arg(program) }));
        run("More than one DFU capable USB device found!\n", "74");
        run("More than one DFU capable USB device found!\n", "74");
        QCOMPARE(log.texts(QtWarningMsg).size(), 2);
        QVERIFY(log.texts(QtWarningMsg).last().contains("More than one DFU capable USB device found!"));
        run("", "0");
        run("More than one DFU capable USB device found!\n", "74");
        QCOMPARE(log.texts(QtWarningMsg).size(), 3);
        run(cannotOpen.toUtf8(), "0");
        QCOMPARE(log.texts(QtWarningMsg).size(), 3);
        run("", "74");
        QCOMPARE(log.texts(QtWarningMsg).size(), 3);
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

// Every case runs twice: with the tool started in this process, and through the
// tool host, as the program runs it on POSIX systems.
int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    TestToolRunner direct;
    int failures = QTest::qExec(&direct, argc, argv);
    if (currentPlatform() != Platform::Windows) {
        QTemporaryDir hostDirectory;
        if (!hostDirectory.isValid() || !startToolHost(hostDirectory.path()))
            return failures + 1;
        TestToolRunner hosted;
        failures += QTest::qExec(&hosted, argc, argv);
        stopToolHost();
    }
    return failures;
}
#include "test_toolrunner.moc"
