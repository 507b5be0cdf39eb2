#include "programrun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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

    // The first line the embedded tool prints for -V, as the program takes it.
    static QString embeddedToolVersionLine()
    {
        QProcess tool;
        tool.start(QStringLiteral(DFU_UTIL_EXECUTABLE), { "-V" });
        if (!tool.waitForFinished(30000))
            return QString();
        return QString::fromLocal8Bit(tool.readAllStandardOutput()).section('\n', 0, 0).trimmed();
    }

    static QList<QJsonObject> historyOf(const QString &path)
    {
        QList<QJsonObject> records;
        for (const QByteArray &line : readFile(path).split('\n')) {
            if (!line.isEmpty())
                records << QJsonDocument::fromJson(line).object();
        }
        return records;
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
        // The version line of the tool the program embeds, whichever version that is.
        const QString toolVersion = embeddedToolVersionLine();
        QVERIFY(toolVersion.startsWith("dfu-util "));
        QCOMPARE(lines.at(2).trimmed(), "# Flashing tool: " + toolVersion);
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

    // A simulated unit is no unit of the user's: its upgrades are kept out of the
    // upgrade history, which a service technician reads as the story of real units.
    void simulatorSessionKeepsNoHistory()
    {
        QTemporaryDir data;
        QVERIFY(data.isValid());
        ProgramRun run({ "-s" }, { "XDG_DATA_HOME=" + data.path() });
        QVERIFY(run.start());
        // Logged once the flow has the identified unit, after the worker announced it.
        QVERIFY2(run.waitForMessage("Device connected with:", 60000), qPrintable(run.errorOutput()));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
        const QString folder = data.path() + "/vantora-upgrade";
        QCOMPARE(QDir(folder).entryList({ "session-*.log" }, QDir::Files).size(), 1);
        QVERIFY2(!QFileInfo::exists(folder + "/upgrade-history.jsonl"),
                 readFile(folder + "/upgrade-history.jsonl").constData());
    }

    // The program was killed during a write and its tool wrote on: the copy that
    // waited for the tool records that the write ended without its program, for the
    // unit the killed program wrote, so that the unit's record does not stop at
    // "write started".
    void orphanedWriteEndRecordedByTheCopyThatWaited()
    {
        QTemporaryDir data;
        QTemporaryDir locks;
        QTemporaryDir control;
        QVERIFY(data.isValid() && locks.isValid() && control.isValid());
        const QString folder = data.path() + "/vantora-upgrade";
        QVERIFY(QDir().mkpath(folder));
        const QByteArray earlier
            = "{\"embedded_revision\":\"C2\",\"event\":\"identified\",\"product\":\"Halo-7\","
              "\"program_version\":\"1.0.0\",\"revision\":\"C1\",\"serial\":\"3276387B3034\","
              "\"time\":\"2026-12-19T08:30:24.988+01:00\"}\n"
              "{\"embedded_revision\":\"C2\",\"event\":\"write started\",\"product\":\"Halo-7\","
              "\"program_version\":\"1.0.0\",\"revision\":\"C1\",\"serial\":\"3276387B3034\","
              "\"time\":\"2026-12-19T08:30:25.588+01:00\"}\n";
        {
            QFile history(folder + "/upgrade-history.jsonl");
            QVERIFY(history.open(QIODevice::WriteOnly));
            QCOMPARE(history.write(earlier), qint64(earlier.size()));
        }
        // A process that is no copy of the program holds the unit lock, as the tool
        // of a killed copy does.
        const QString lockFolder = locks.path() + "/locks";
        QVERIFY(QDir().mkpath(lockFolder));
        QVERIFY(QFile::setPermissions(
            lockFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString holding = control.path() + "/holding";
        QProcess holder;
        holder.start("/bin/sh",
                     { "-c", "exec 9<>\"$1\" && flock -x 9 && : > \"$2\" && exec sleep 600", "sh",
                       lockFolder + "/vantora-unit.lock", holding });
        QVERIFY(holder.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(holding), 20000);

        ProgramRun run({}, { "XDG_DATA_HOME=" + data.path(), "VANTORA_LOCK_DIR=" + lockFolder });
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("A flashing tool started earlier is still working on the unit", 60000),
                 qPrintable(run.errorOutput()));
        holder.kill();
        QVERIFY(holder.waitForFinished(10000));
        QVERIFY2(run.waitForMessage("The earlier flashing tool has ended; going on.", 60000),
                 qPrintable(run.errorOutput()));
        QVERIFY2(run.waitForMessage("Starting sm_A", 60000), qPrintable(run.errorOutput()));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);

        const QString path = folder + "/upgrade-history.jsonl";
        QVERIFY(readFile(path).startsWith(earlier));
        const QList<QJsonObject> records = historyOf(path);
        QCOMPARE(records.size(), 3);
        const QJsonObject ended = records.last();
        QCOMPARE(ended.value("event").toString(), QString("orphaned write ended"));
        QCOMPARE(ended.value("outcome").toString(), QString("unknown"));
        QCOMPARE(ended.value("serial").toString(), QString("3276387B3034"));
        QCOMPARE(ended.value("product").toString(), QString("Halo-7"));
        QCOMPARE(ended.value("revision").toString(), QString("C1"));
        QVERIFY(ended.value("waited_ms").toDouble() > 0);
        QVERIFY(ended.value("program_version").toString().startsWith("1."));
    }
};

QTEST_GUILESS_MAIN(TestSessionLog)
#include "test_sessionlog.moc"
