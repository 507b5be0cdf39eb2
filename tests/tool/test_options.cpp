/*
 * Checks the parsing of the command line by starting this same program again as a child for every
 * case. main() decides by an environment variable which role the process has: the child parses its
 * arguments and prints the flags before and after, while the parent runs the tests.
 * TestOptions::probe() sets that variable, starts the child and brings back its exit code and both
 * output streams, which the tests compare with the expected text. The flags are global, so a new
 * process for each case also keeps one case from leaving its flags to the next.
 */
#include "options.h"

#include <QCoreApplication>
#include <QProcess>
#include <QtTest>

#include <cstdio>

// Each case parses a real command line in a child process (this program started
// again in probe mode), as the parser ends the process on an unknown option.
static const char probeVariable[] = "VANTORA_OPTIONS_PROBE";
// Read only in probe mode, where its mere presence counts and not its value: the child then turns
// the simulator flag on before it parses.
static const char presetVariable[] = "VANTORA_OPTIONS_PRESET_SIMULATOR";

static int runProbe(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    // Printed ahead of the preset as well as of the parsing, so it shows the flags as the program
    // starts with them. Standard output is a pipe here and is buffered, but a normal exit flushes
    // it, so the parent gets this line even when the parser ends the process.
    std::printf("before: simulator=%d log=%d\n", int(simulator::use), int(useLogWindow));
    if (qEnvironmentVariableIsSet(presetVariable))
        simulator::use = true;
    // Does not return on an unknown option. The missing "after" line is how the parent sees that
    // parsing went no further.
    parseOptions(application);
    std::printf("after: simulator=%d log=%d\n", int(simulator::use), int(useLogWindow));
    return 0;
}

class TestOptions : public QObject
{
    Q_OBJECT

private:
    struct Run
    {
        // -2 means that the child did not start or did not finish in time, -1 that it crashed;
        // anything else is its own exit code.
        int code = -2;
        QString out;
        QString err;
    };
    Run probe(const QStringList &arguments, bool preset = false)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(probeVariable, "1");
        // Both variables change what Qt's logging writes, and the tests compare standard error to
        // the letter, so a developer's own settings must not reach the child.
        environment.remove("QT_MESSAGE_PATTERN");
        environment.remove("QT_LOGGING_RULES");
        if (preset)
            environment.insert(presetVariable, "1");
        process.setProcessEnvironment(environment);
        process.start(QCoreApplication::applicationFilePath(), arguments);
        Run run;
        // On a time-out the empty Run goes back with code -2, and the destructor of QProcess kills
        // a child that is still running.
        if (!process.waitForFinished(30000))
            return run;
        run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

private slots:
    void flags_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("simulator");
        QTest::addColumn<bool>("log");
        QTest::addColumn<QString>("trace");
        // The trace tells which options were seen, not what came of them: for "-s -S" both read
        // true while the simulator flag ends up false.
        const QString none = "isSet('-s')=false, isSet('-S')=false";
        const QString s = "isSet('-s')=true, isSet('-S')=false";
        const QString S = "isSet('-s')=false, isSet('-S')=true";
        const QString both = "isSet('-s')=true, isSet('-S')=true";
        QTest::newRow("no options") << QStringList() << false << false << none;
        QTest::newRow("-s") << QStringList { "-s" } << true << false << s;
        QTest::newRow("--use-simulator") << QStringList { "--use-simulator" } << true << false << s;
        QTest::newRow("-S") << QStringList { "-S" } << false << false << S;
        QTest::newRow("--no-use-simulator") << QStringList { "--no-use-simulator" } << false << false << S;
        // "-S" wins whatever the order and whether the letters are given apart, together or as
        // long names.
        QTest::newRow("-s -S") << QStringList { "-s", "-S" } << false << false << both;
        QTest::newRow("-S -s") << QStringList { "-S", "-s" } << false << false << both;
        QTest::newRow("-sS") << QStringList { "-sS" } << false << false << both;
        QTest::newRow("-Ss") << QStringList { "-Ss" } << false << false << both;
        QTest::newRow("long names, both")
            << QStringList { "--no-use-simulator", "--use-simulator" } << false << false << both;
        QTest::newRow("-l") << QStringList { "-l" } << false << true << none;
        QTest::newRow("--use-log-window") << QStringList { "--use-log-window" } << false << true << none;
        QTest::newRow("-sl") << QStringList { "-sl" } << true << true << s;
        QTest::newRow("-ls") << QStringList { "-ls" } << true << true << s;
        QTest::newRow("-sSl") << QStringList { "-sSl" } << false << true << both;
        QTest::newRow("repeated -s") << QStringList { "-s", "-s" } << true << false << s;
        QTest::newRow("positional arguments ignored")
            << QStringList { "unit.bin", "-s", "x" } << true << false << s;
        // The "-s" after "--" is no longer an option, so both the trace and the flag stay false.
        QTest::newRow("after --, options are positional")
            << QStringList { "--", "-s" } << false << false << none;
    }
    void flags()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, simulator);
        QFETCH(bool, log);
        QFETCH(QString, trace);
        const Run run = probe(arguments);
        QCOMPARE(run.code, 0);
        QCOMPARE(run.out,
                 QString("before: simulator=0 log=0\nafter: simulator=%1 log=%2\n")
                     .arg(int(simulator))
                     .arg(int(log)));
        // Standard error is compared as a whole, so a single additional warning from the program
        // fails the row.
        QCOMPARE(run.err, "Initial value of 'simulator::use'=false, " + trace + "\n");
    }

    // The flags are only ever set by options; no option clears the simulator flag
    // but "-S", and the trace shows the value found before parsing.
    void parsingStartsFromTheFlagsAsTheyAre_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("simulator");
        QTest::newRow("no options keep it") << QStringList() << true;
        QTest::newRow("-l keeps it") << QStringList { "-l" } << true;
        QTest::newRow("-S clears it") << QStringList { "-S" } << false;
    }
    void parsingStartsFromTheFlagsAsTheyAre()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, simulator);
        const Run run = probe(arguments, true);
        QCOMPARE(run.code, 0);
        // Only the end is compared, because the "before" line is printed ahead of the preset and
        // has no bearing here. The expected log flag is worked out from the arguments: 1 for the
        // "-l" row, otherwise 0.
        QVERIFY2(run.out.endsWith(QString("after: simulator=%1 log=%2\n")
                                      .arg(int(simulator))
                                      .arg(int(arguments.contains("-l")))),
                 qPrintable(run.out));
        QVERIFY2(run.err.startsWith("Initial value of 'simulator::use'=true, "), qPrintable(run.err));
    }

    void unknownOptionsEndTheProcess_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("-x") << QStringList { "-x" } << "Unknown option 'x'.";
        QTest::newRow("--help") << QStringList { "--help" } << "Unknown option 'help'.";
        QTest::newRow("-h") << QStringList { "-h" } << "Unknown option 'h'.";
        QTest::newRow("--version") << QStringList { "--version" } << "Unknown option 'version'.";
        QTest::newRow("-v") << QStringList { "-v" } << "Unknown option 'v'.";
        QTest::newRow("unknown letter among known ones") << QStringList { "-sx" } << "Unknown option 'x'.";
        // After a single dash each letter is an option of its own. Of u, s, e, -, s, i, m, u, l,
        // a, t, o, r the known s (twice) and l drop out, and the rest is listed in order, with u
        // named twice.
        QTest::newRow("long name after one dash")
            << QStringList { "-use-simulator" } << "Unknown options: u, e, -, i, m, u, a, t, o, r.";
        QTest::newRow("misspelt long name")
            << QStringList { "--use-simulater" } << "Unknown option 'use-simulater'.";
        // The option is known but takes no value. This ends the process in the same way as an
        // unknown name.
        QTest::newRow("value given to a flag")
            << QStringList { "--use-simulator=1" } << "Unexpected value after '--use-simulator'.";
    }
    void unknownOptionsEndTheProcess()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const Run run = probe(arguments);
        QCOMPARE(run.code, 1);
        QCOMPARE(run.out, QString("before: simulator=0 log=0\n"));
        // Qt's own text, after the program's name; nothing was parsed into a flag.
        QCOMPARE(run.err, QCoreApplication::applicationName() + ": " + error + "\n");
    }
};

// Written out instead of using a QTEST macro, because in the child the arguments belong to the
// parser under test and QTest must not read them.
int main(int argc, char **argv)
{
    // Decided before an application object exists, as runProbe() creates its own and a process may
    // have only one at a time.
    if (qEnvironmentVariableIsSet(probeVariable))
        return runProbe(argc, argv);
    QCoreApplication application(argc, argv);
    TestOptions test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_options.moc"
