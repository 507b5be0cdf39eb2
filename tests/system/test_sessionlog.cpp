#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The session log of a start of the built program, with the log window and without
// it: the file gets every record with its time of day, standard error keeps its
// own format.
class TestSessionLog : public QObject
{
    Q_OBJECT

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void everyStartWritesItsSessionLog_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("standardErrorLine");
        QTest::newRow("without -l: Qt's own output on standard error")
            << QStringList() << "Will use real device (i.e. no option 'use_simulator'.)";
        QTest::newRow("with -l: the log window's format on standard error")
            << QStringList({ "-l" }) << "Info: Will use real device (i.e. no option 'use_simulator'.) (";
    }
    void everyStartWritesItsSessionLog()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, standardErrorLine);
        QTemporaryDir data;
        QVERIFY(data.isValid());
        ProgramRun run(arguments, { "XDG_DATA_HOME=" + data.path() });
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
        const QString errors = run.errorOutput();

        const QString folder = data.path() + "/vantora-upgrade";
        const QStringList files = QDir(folder).entryList({ "session-*.log" }, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(QRegularExpression("^session-\\d{8}-\\d{6}-\\d{3}\\.log$").match(files.first()).hasMatch());
        const QString path = folder + "/" + files.first();
        QVERIFY2(errors.contains("This session's log: " + QDir::toNativeSeparators(path)),
                 qPrintable(errors));
        QVERIFY2(errors.contains("\n" + standardErrorLine) || errors.startsWith(standardErrorLine),
                 qPrintable(errors));

        const QStringList lines = QString::fromUtf8(readFile(path)).split('\n');
        QVERIFY(lines.size() > 10);
        // The header, wholly ahead of the records: the tool's version and the firmware
        // become known only after the first records, in the place kept for them.
        QVERIFY2(lines.at(0).startsWith("# Vantora Firmware Upgrade Tool 1."), qPrintable(lines.at(0)));
        QCOMPARE(lines.at(1).trimmed(), QString("# Embedded firmware: Halo-7, revision C2"));
        QVERIFY2(lines.at(2).trimmed() == "# Flashing tool: dfu-util 0.11"
                     || lines.at(2).trimmed() == "# Flashing tool: dfu-util 0.9",
                 qPrintable(lines.join('\n')));
        QVERIFY(lines.at(3).startsWith("# Operating system: "));
        QVERIFY(lines.at(4).startsWith("# Qt: "));
        QVERIFY(lines.at(5).startsWith("# Started: "));
        for (int i = 6; i < lines.size(); ++i)
            QVERIFY2(!lines.at(i).startsWith('#'), qPrintable(lines.at(i)));
        // Every record, in the standard-error format of the log window after its time.
        const QRegularExpression stamped("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (Debug|Info|Warning|Critical): ");
        int records = 0;
        for (const QString &line : lines)
            records += stamped.match(line).hasMatch() ? 1 : 0;
        QVERIFY2(records >= 10, qPrintable(lines.join('\n')));
        const QRegularExpression first("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d Info: This session's log: ");
        QVERIFY2(first.match(lines.at(6)).hasMatch(), qPrintable(lines.at(6)));
        for (const char *text :
             { "Info: Will use real device (i.e. no option 'use_simulator'.)",
               "Info: Result of execution test: status was ok", "Info: app.exec() returns:  0" }) {
            bool found = false;
            for (const QString &line : lines)
                found = found || (stamped.match(line).hasMatch() && line.mid(13).startsWith(text));
            QVERIFY2(found, qPrintable(QString(text) + "\n" + lines.join('\n')));
        }
        // The file carries no empty context of a build without one; standard error
        // keeps its format.
        for (const QString &line : lines)
            QVERIFY2(!line.contains("(null)"), qPrintable(line));
#ifdef Q_OS_LINUX
        // The owner's bits and those of group and others (not those of this user).
        const int ownerGroupOther = 0xf0ff;
        QCOMPARE(int(QFile(path).permissions()) & ownerGroupOther, int(QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(int(QFile(folder).permissions()) & ownerGroupOther,
                 int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
#endif
        // Written to the end: the last record of the shutdown is in the file.
        QVERIFY(lines.last().isEmpty());
        QVERIFY2(lines.at(lines.size() - 2).contains("Waiting 2 s before deleting objects")
                     || lines.at(lines.size() - 2).contains("SM_A"),
                 qPrintable(lines.at(lines.size() - 2)));
    }

    // A data folder that cannot be made: the program says so once and starts.
    void unwritableFolderStopsNothing()
    {
        QTemporaryDir data;
        QVERIFY(data.isValid());
        QFile blocker(data.path() + "/file");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ProgramRun run({}, { "XDG_DATA_HOME=" + data.path() + "/file" });
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
        const QString errors = run.errorOutput();
        QCOMPARE(errors.count("No session log is kept:"), 1);
        QVERIFY(errors.contains("- the program works on without it."));
        QCOMPARE(QDir(data.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({ "file" }));
    }
};

QTEST_GUILESS_MAIN(TestSessionLog)
#include "test_sessionlog.moc"
