#include "programrun.h"

#include <QDir>
#include <QtTest>

class TestStartup : public QObject
{
    Q_OBJECT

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
        QCOMPARE(QDir(workDir).entryList(QDir::Files, QDir::Name),
                 QStringList({ "dfu-util", "firmware.bin", "firmware.dfu" }));
        QVERIFY(QFileInfo(workDir + "/dfu-util").isExecutable());

        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        QVERIFY(run.errorOutput().contains("app.exec() returns:  0"));
        QVERIFY(run.errorOutput().contains("Waiting 2 s before deleting objects"));
        QCOMPARE(upgradeDirectories(run.tempPath()), QStringList());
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
            "Compiled for platform (OS): Linux with 'DEBUG' not defined",
            "Extracted  \"firmware.dfu\"",
            "Extracted  \"firmware.bin\"",
            "Extracted  \"dfu-util\"",
            "Changing file permissions to make it executable: \"",
            "Start  \"",
            // Debian's dfu-util is 0.11, not the 0.9 whose banner the self-test expects.
            "Result of execution test: status was ok and output: \"dfu-util 0.11\\n",
            "Reading desired FW_Info from ",
            "Desired (embedded) FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: ",
        };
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
