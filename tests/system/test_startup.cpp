#include "platform.h"
#include "programrun.h"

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
            // Debian's dfu-util is 0.11, not the 0.9 whose banner the self-test expects.
            // Its Windows build ends lines with CR LF; the output shown has no CR left.
            "Result of execution test: status was ok and output: \"dfu-util 0.11\\n",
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
