#include "platform.h"
#include "programrun.h"
#include "toolrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <cstdio>

class TestStartup : public QObject
{
    Q_OBJECT

    // The unpacked tool's name: Windows starts only files named with .exe.
    static QString toolName()
    {
        return currentPlatform() == Platform::Windows ? QStringLiteral("dfu-util.exe")
                                                      : QStringLiteral("dfu-util");
    }

    static QStringList upgradeDirectories(const QString &temp)
    {
        return QDir(temp).entryList({ "upgrade_*" }, QDir::Dirs | QDir::NoDotAndDotDot);
    }

private slots:
    void startsUnpacksAndCleansUp()
    {
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));

        const QStringList dirs = upgradeDirectories(run.tempPath());
        QCOMPARE(dirs.size(), 1);
        QVERIFY(QRegularExpression("^upgrade_[A-Za-z0-9]{6}$").match(dirs.first()).hasMatch());
        const QString workDir = run.tempPath() + "/" + dirs.first();
        const QStringList expected = { toolName(), "firmware.bin", "firmware.dfu" };
        QCOMPARE(QDir(workDir).entryList(QDir::Files, QDir::Name), expected);
        QVERIFY(QFileInfo(workDir + "/" + toolName()).isExecutable());

        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        QVERIFY(run.errorOutput().contains("app.exec() returns:  0"));
        QVERIFY(run.errorOutput().contains("Waiting 2 s before deleting objects"));
        QCOMPARE(upgradeDirectories(run.tempPath()), QStringList());
    }

    // Qt's own debug categories all on (a common first step when a Qt program
    // misbehaves) and the log window: the program goes on, its records (Qt's own
    // included) reach standard error, and SIGTERM ends it as usual.
    void terminatedUnderQtDebugMessages()
    {
        if (currentPlatform() == Platform::Windows)
            QSKIP("the termination signals are those of Linux; Windows ends the program by WM_QUIT");
        QStringList environment { "QT_LOGGING_RULES=*.debug=true" };
        // In the sanitizer suite: LeakSanitizer's thread tracer could not always read
        // the dynamic TLS glibc sets up once Qt's debug categories are on (some runs
        // crashed at exit, "Tracer caught signal 11", with earlier versions of the log
        // too); the address checks stay on, only the exit leak check is left out here.
        if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
            environment
                << QStringLiteral("ASAN_OPTIONS=%1:detect_leaks=0").arg(qEnvironmentVariable("ASAN_OPTIONS"));
        ProgramRun run({ "-l" }, environment);
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:", 60000),
                 qPrintable(run.errorOutput().right(3000)));
        QVERIFY(run.waitForMessage("Starting sm_A", 60000));
        QTest::qWait(2000);
        QElapsedTimer ended;
        ended.start();
        QVERIFY2(run.terminate(20000), qPrintable(run.errorOutput().right(3000)));
        std::fprintf(stderr, "ended %lld ms after SIGTERM, %d characters on standard error\n",
                     ended.elapsed(), int(run.errorOutput().size()));
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        const QString output = run.errorOutput();
        QVERIFY(output.contains("Received signal 15 - quitting"));
        QVERIFY(output.contains("app.exec() returns:  0"));
        // Qt's own messages were on.
        QVERIFY(output.contains("Debug: ") && output.contains("qt."));
    }

    // The self-test compares the embedded tool's banner with that of dfu-util 0.9:
    // a build that embeds 0.9 logs "as expected", one with another version (such
    // as Debian's 0.11) the banner that tool printed, quoted. The test asks the
    // unpacked tool itself which version it is, so it holds for either build.
    void selfTestJudgesTheEmbeddedTool()
    {
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));
        const QStringList dirs = upgradeDirectories(run.tempPath());
        QCOMPARE(dirs.size(), 1);
        QProcess tool;
        tool.start(run.tempPath() + "/" + dirs.first() + "/" + toolName(), { "-V" });
        QVERIFY2(tool.waitForFinished(30000), qPrintable(tool.errorString()));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        // The Windows build's tool ends its lines with CR LF; the self-test drops the CRs.
        const QString banner = QString::fromUtf8(tool.readAllStandardOutput()).remove('\r');
        QVERIFY(run.terminate());

        const QString firstLine = banner.section('\n', 0, 0);
        QVERIFY2(QRegularExpression("^dfu-util \\d+\\.\\d+$").match(firstLine).hasMatch(),
                 qPrintable(banner));
        const QString output = run.errorOutput();
        const int at = output.indexOf("Result of execution test:");
        QVERIFY2(at >= 0, qPrintable(output));
        const QString line = output.mid(at, output.indexOf('\n', at) - at);
        const QString expected = "Result of execution test: status was ok and output: ";
        if (firstLine == QLatin1String("dfu-util 0.9")) {
            // The text the program expects is that version's, character for character.
            QCOMPARE(banner, expectedToolVersionText);
            QCOMPARE(line, expected + "\"as expected\"");
        } else {
            QVERIFY(banner != expectedToolVersionText);
            QString quoted = banner;
            quoted.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
            QCOMPARE(line, expected + "\"" + quoted + "\"");
        }
    }

    // The messages of the start-up sequence, in the order it runs its steps.
    void startupMessagesComeInOrder()
    {
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));
        QVERIFY(run.terminate());
        const QString output = run.errorOutput();
        const QStringList expected = {
            "Load/set default font: \"Vantora Sans\"",
            "Will use real device (i.e. no option 'use_simulator'.)",
            QString("Compiled for platform (OS): %1 with 'DEBUG' not defined")
                .arg(currentPlatform() == Platform::Windows ? "windows" : "Linux"),
            "Extracted  \"firmware.dfu\"",
            "Extracted  \"firmware.bin\"",
            "Extracted  \"" + toolName() + "\"",
            "Changing file permissions to make it executable: \"",
            "Start  \"",
            // The line itself is checked by selfTestJudgesTheEmbeddedTool().
            "Result of execution test: status was ok and output: \"",
            "Reading desired FW_Info from ",
            "Desired (embedded) FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: ",
        };
        // A carriage return would show as \r in the quoted tool output.
        const int selfTest = output.indexOf("Result of execution test:");
        QVERIFY(selfTest >= 0);
        const QString selfTestLine = output.mid(selfTest, output.indexOf('\n', selfTest) - selfTest);
        QVERIFY2(!selfTestLine.contains("\\r"), qPrintable(selfTestLine));
        int position = 0;
        for (const QString &message : expected) {
            const int found = output.indexOf(message, position);
            QVERIFY2(found >= 0, qPrintable(QString("missing or out of order: %1\n%2").arg(message, output)));
            position = found + message.size();
        }
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
