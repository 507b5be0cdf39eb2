// The whole program in simulator mode, one scenario per child process: this
// executable runs itself with "--scenario NAME" for each row and checks the
// scenario's verdict and what the program wrote on its standard error output.
// "--screenshot DIR" walks an upgrade on a real X server and saves the images.
#include "privatedatafolder.h"
#include "programscenarios.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

class TestProgram : public QObject
{
    Q_OBJECT

    struct Outcome
    {
        int exitCode = -1;
        QString output;
        QString errors;
    };

    static Outcome run(const QString &scenario)
    {
        QTemporaryDir temp;
        QTemporaryDir state;
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp.path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("DFU_SIMULATOR_STATE_DIR", state.path());
        env.insert("DFU_SIMULATOR_REENTRY_SECONDS", "0.5");
        env.insert("DFU_SIMULATOR_WRITE_SECONDS", "0.2");
        env.remove("DFU_SIMULATOR_CONFIG_DIR");
        env.remove("QT_MESSAGE_PATTERN");
        // The window's language is the scenario's to choose, never the tester's.
        env.remove("VANTORA_LANGUAGE");
        env.insert("LANGUAGE", "en");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), { "--scenario", scenario });
        Outcome outcome;
        if (!child.waitForFinished(90000)) {
            child.kill();
            child.waitForFinished();
        }
        outcome.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        outcome.output = QString::fromLocal8Bit(child.readAllStandardOutput());
        outcome.errors = QString::fromLocal8Bit(child.readAllStandardError());
        return outcome;
    }

    static QString report(const Outcome &outcome)
    {
        return QStringLiteral("exit code %1\n--- output ---\n%2\n--- errors (end) ---\n%3")
            .arg(outcome.exitCode)
            .arg(outcome.output, outcome.errors.right(6000));
    }

private slots:
    void scenario_data()
    {
        QTest::addColumn<QString>("scenario");
        // Lines of the standard error output that must come in this order.
        QTest::addColumn<QStringList>("inOrder");
        // Texts that must not appear after the marker line "=== after ===".
        QTest::addColumn<QString>("after");
        QTest::addColumn<QStringList>("notAfter");

        QTest::newRow("full upgrade") << "fullUpgrade" << QStringList() << QString() << QStringList();
        QTest::newRow("read-back differs") << "verifyMismatch" << QStringList() << QString() << QStringList();
        QTest::newRow("other product") << "otherProduct" << QStringList() << QString() << QStringList();
        QTest::newRow("unknown type") << "unknownType" << QStringList() << QString() << QStringList();
        QTest::newRow("unit that cannot be read")
            << "unreadableUnit" << QStringList() << QString() << QStringList();
        QTest::newRow("blank OTP area") << "blankOtp" << QStringList() << QString() << QStringList();
        QTest::newRow("markup in the unit's revision")
            << "markupInRevision" << QStringList() << QString() << QStringList();
        QTest::newRow("log dialog") << "logDialog" << QStringList() << QString() << QStringList();
        QTest::newRow("upgrade in German") << "germanUpgrade" << QStringList() << QString() << QStringList();
        QTest::newRow("unknown language") << "unknownLanguage" << QStringList() << QString() << QStringList();
        QTest::newRow("simulator not installed")
            << "simulatorNotInstalled" << QStringList() << QString() << QStringList();
        QTest::newRow("Ctrl+L without the log option")
            << "shortcutsWithoutLogOption" << QStringList() << QString() << QStringList();
        // With the log option the handler was installed, so these lines can only come
        // from Qt's default output: they carry no "Info: " prefix and no context.
        QTest::newRow("Escape, then Q")
            << "finishKeys"
            << QStringList({ "=== first finish request ===", "Msg-handler reset", "Trying to stop sm_A",
                             "=== second finish request ===", "Msg-handler reset", "Trying to stop sm_A",
                             "=== end ===" })
            << "=== first finish request ===" << QStringList({ "Oops, SM_A not dead yet" });
        QTest::newRow("Escape during the write")
            << "stopDuringWrite"
            << QStringList({ "Trying to stop sm_A",
                             "SM_A is writing the firmware to the unit; it stops when the write has ended" })
            << QString() << QStringList();
        QTest::newRow("closing the window")
            << "closeWindow"
            << QStringList({ "=== closing the window ===", "app.exec() returns:  0",
                             "Waiting 2 s before deleting objects" })
            << QString() << QStringList();
    }

    void scenario()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, inOrder);
        QFETCH(QString, after);
        QFETCH(QStringList, notAfter);

        const Outcome outcome = run(scenario);
        // The scenario's own report is longer than a test message may be.
        if (outcome.exitCode != 0)
            std::fprintf(stderr, "%s\n", qPrintable(report(outcome)));
        QCOMPARE(outcome.exitCode, 0);

        const QStringList lines = outcome.errors.split('\n');
        int position = 0;
        for (const QString &expected : inOrder) {
            const int found = lines.indexOf(expected, position);
            QVERIFY2(
                found >= 0,
                qPrintable(
                    QStringLiteral("missing or out of order: \"%1\"\n%2").arg(expected, report(outcome))));
            position = found + 1;
        }
        if (!after.isEmpty()) {
            const int from = lines.indexOf(after);
            QVERIFY(from >= 0);
            for (int i = from; i < lines.size(); ++i) {
                for (const QString &forbidden : notAfter)
                    QVERIFY2(!lines.at(i).contains(forbidden), qPrintable(lines.at(i)));
            }
        }
    }
};

int main(int argc, char *argv[])
{
    // The program's records (of this process, a scenario or the screenshots run, and
    // the children that inherit its environment) in a folder of its own.
    PrivateDataFolder dataFolder;
    const QString program = QString::fromLocal8Bit(argv[0]);
    if (argc == 3 && qstrcmp(argv[1], "--scenario") == 0)
        return runScenario(program, QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && qstrcmp(argv[1], "--screenshot") == 0)
        return takeFlowScreenshots(QString::fromLocal8Bit(argv[2]));
    QCoreApplication application(argc, argv);
    TestProgram test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program.moc"
