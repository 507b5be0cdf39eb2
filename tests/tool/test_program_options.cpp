/*
 * Starts the built program as a separate process and reads from its standard error which mode it
 * took and which tool it ran. run() collects that output until an awaited text shows up or the
 * program ends, stops it if need be, and hands the text to the test. init() makes a new temporary
 * directory for every row, and environment() points the program's state there, so it has to run
 * first.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Both texts are searched for literally, punctuation included, so a change to the program's
// message has to be made here too. Neither contains the other, which mode() depends on.
const QString realDevice = QStringLiteral("Will use real device (i.e. no option 'use_simulator'.)");
const QString simulator = QStringLiteral("Will use simulator (i.e. option 'use_simulator).");

} // namespace

// The built program, started as a user would start it.
class TestProgramOptions : public QObject
{
    Q_OBJECT

private:
    // Owned by the test object and valid only between init() and cleanup(); environment() uses it
    // without a check for null.
    QTemporaryDir *m_dir = nullptr;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Lets the program create its windows on a machine without a display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("DFU_SIMULATOR_STATE_DIR", m_dir->path() + "/simulator");
        environment.insert("XDG_RUNTIME_DIR", m_dir->path());
        environment.insert("VANTORA_LOCK_DIR", m_dir->path() + "/locks");
        environment.insert("XDG_DATA_HOME", m_dir->path() + "/data");
        environment.remove("QT_MESSAGE_PATTERN");
        environment.remove("QT_LOGGING_RULES");
        return environment;
    }

    // Runs until `until` has appeared on standard error (then ends the program)
    // or until the program ends by itself; returns its standard error.
    QString run(const QStringList &arguments, const QString &until, int *exitCode = nullptr)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        // PROGRAM_PATH is a string literal that the build has to define.
        process.start(QStringLiteral(PROGRAM_PATH), arguments);
        if (!process.waitForStarted(30000))
            return QStringLiteral("<not started>");
        QByteArray errors;
        QElapsedTimer timer;
        timer.start();
        // The bytes are gathered and searched as a whole each time, since the text, or a single
        // UTF-8 character, may be split between two reads. After 60 seconds the loop gives up, and
        // the caller's checks then fail on the incomplete text.
        while (process.state() == QProcess::Running && !QString::fromUtf8(errors).contains(until)
               && timer.elapsed() < 60000) {
            // The wait is for standard output, the default read channel, so a message on standard
            // error need not end it early. The short limit keeps the loop looking at both the
            // errors and the clock.
            process.waitForReadyRead(200);
            errors += process.readAllStandardError();
        }
        // Noted before terminate(), because afterwards the process has ended in either case and
        // its exit code would say nothing about the program's own decision.
        const bool endedByItself = process.state() != QProcess::Running;
        if (!endedByItself) {
            process.terminate();
            // The program gets 15 seconds to close in an orderly way before it is killed.
            if (!process.waitForFinished(15000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
        // Picks up what was written between the last turn of the loop and the end of the process.
        errors += process.readAllStandardError();
        // -1 stands for a crash or for a program that had to be stopped. If the program never
        // started, the variable keeps the caller's value.
        if (exitCode)
            *exitCode
                = endedByItself && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return QString::fromUtf8(errors);
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
    }
    void cleanup()
    {
        // Removes the directory from the disk as well, after run() has waited for the program that
        // wrote into it.
        delete m_dir;
        m_dir = nullptr;
    }

    void mode_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no options") << QStringList() << realDevice;
        QTest::newRow("-s") << QStringList { "-s" } << simulator;
        QTest::newRow("--use-simulator") << QStringList { "--use-simulator" } << simulator;
        // With both options given the real device is used, in either order.
        QTest::newRow("-sS") << QStringList { "-sS" } << realDevice;
        QTest::newRow("-S -s") << QStringList { "-S", "-s" } << realDevice;
        QTest::newRow("--use-simulator --no-use-simulator")
            << QStringList { "--use-simulator", "--no-use-simulator" } << realDevice;
        QTest::newRow("-sl") << QStringList { "-sl" } << simulator;
        QTest::newRow("--use-log-window") << QStringList { "--use-log-window" } << realDevice;
    }
    void mode()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const QString other = message == simulator ? realDevice : simulator;
        const QString errors = run(arguments, message);
        QVERIFY2(errors.contains(message), qPrintable(errors));
        // The other message is looked for in everything up to the end of the program, so
        // announcing both modes fails the row.
        QVERIFY2(!errors.contains(other), qPrintable(errors));
    }

    // In simulator mode the self-test already runs the script, and it answers as
    // the expected tool version does.
    void simulatorModeSelfTestPasses()
    {
        // Waiting for the beginning of the line is enough: run() reads on until the program has
        // ended, so the rest of it is there for the check below.
        const QString done = QStringLiteral("Result of execution test:");
        const QString errors = run({ "-s" }, done);
        const QString script = QStringLiteral(SIMULATOR_DIRECTORY "/dfu-util_simulator.sh");
        QVERIFY2(errors.contains(
                     QString("Start  \"%1\" (\"--dfu-util-command\", \"version\", \"-V\")").arg(script)),
                 qPrintable(errors));
        QVERIFY2(errors.contains("Result of execution test: status was ok and output: \"as expected\""),
                 qPrintable(errors));
    }

    // Without the simulator the tool runs from the working directory it was unpacked to.
    void realDeviceModeRunsTheUnpackedTool()
    {
        const QString errors = run({ "-S" }, QStringLiteral("Result of execution test:"));
        // The working directory's name ends in six characters that differ from run to run, hence
        // the pattern. The temporary path is escaped, as it may hold characters that mean
        // something in an expression.
        const QRegularExpression start(QString("Start  \"%1/upgrade_[^/\"]{6}/dfu-util\" \\(\"-V\"\\)")
                                           .arg(QRegularExpression::escape(QDir::tempPath())));
        QVERIFY2(start.match(errors).hasMatch(), qPrintable(errors));
        QVERIFY2(!errors.contains("dfu-util_simulator.sh"), qPrintable(errors));
    }

    void unknownOptionEndsBeforeAnyWindow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::newRow("-x") << QStringList { "-x" } << "Unknown option 'x'.";
        QTest::newRow("--help") << QStringList { "--help" } << "Unknown option 'help'.";
        QTest::newRow("-sx") << QStringList { "-sx" } << "Unknown option 'x'.";
    }
    void unknownOptionEndsBeforeAnyWindow()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        int exitCode = -2;
        // The awaited text never comes, so run() returns only when the program ends by itself or
        // the time is up. In the second case exitCode becomes -1 and the comparison with 1 fails.
        const QString errors = run(arguments, QStringLiteral("<never printed>"), &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(errors.contains("vantora-upgrade: " + error + "\n"), qPrintable(errors));
        // Start-up went no further than the parser: no mode, no font, no window.
        QVERIFY2(!errors.contains("Will use"), qPrintable(errors));
        QVERIFY2(!errors.contains("font"), qPrintable(errors));
    }
};

// Only the started program needs a GUI; the test itself makes do with a QCoreApplication.
QTEST_GUILESS_MAIN(TestProgramOptions)
#include "test_program_options.moc"
