// The upgrade history as the flow keeps it: its lines, fed by hand and by a real
// worker on its own thread polling the simulator script.
#include "flowtestsupport.h"
#include "messagecapture.h"
#include "sm_a.h"
#include "testcompat.h"
#include "transfer.h"
#include "upgradehistory.h"
#include "workershutdown.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace {

// The serial that halo() units carry and that the tests pass to writeEnded and checkEnded.
// Histories prepared by hand name 208338865643 instead, so a record's serial shows whether it
// comes from the prepared text or from the unit identified in the test.
const QString serial = QStringLiteral("3276387B3034");

// A file that cannot be opened gives the same empty array as an empty file, so a test that cares
// about the difference has to check for the file itself.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The piece after the final line end is empty and skipped. A line that is not valid JSON, such as
// a cut one, still yields an empty object, so positions in the list count lines of the file, not
// valid records.
QList<QJsonObject> historyOf(const QString &path)
{
    QList<QJsonObject> events;
    for (const QByteArray &line : readAll(path).split('\n')) {
        if (!line.isEmpty())
            events << QJsonDocument::fromJson(line).object();
    }
    return events;
}

// The number is added wherever the key "code" exists: a write ended with code 0 reads "write ended
// 0". An expected name without a number, such as "check failed", therefore also states that the
// record has no "code" key.
QStringList eventNames(const QList<QJsonObject> &events)
{
    QStringList names;
    for (const QJsonObject &event : events) {
        QString name = event.value("event").toString();
        if (event.contains("code"))
            name += ' ' + QString::number(event.value("code").toInt());
        names << name;
    }
    return names;
}

// A Halo-7 (type 3) as identification reports it.
DeviceInfo halo(const QString &revision)
{
    DeviceInfo info = unitRecord(true, 3, revision);
    info.fw_info.revision = revision;
    info.serial = serial;
    return info;
}

} // namespace

// QtTest calls init and cleanup around every test function and around every data row, so each row
// starts in a fresh directory with no history file. Tests that need earlier content write it
// before they construct the UpgradeHistory.
class TestUpgradeHistory : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString historyPath() const { return pathIn(*m_dir, "upgrade-history.jsonl"); }

private slots:
    // When this check fails, QtTest runs none of the test functions.
    void initTestCase() { QVERIFY(prepareProcess()); }
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }
    // Destroying the QTemporaryDir deletes the directory with its files. The histories are locals
    // of the test functions, so they are gone by then.
    void cleanup() { m_dir.reset(); }

    void historyIsAppendedAndKeepsLinesItDoesNotKnow()
    {
        // The keys are deliberately not in alphabetical order for the byte comparison below: a
        // history that parsed these lines and wrote them back through QJsonObject, which sorts its
        // keys, would put "newer_field" ahead of "serial" and fail.
        const QByteArray earlier
            = "{\"event\":\"identified\",\"serial\":\"208338865643\",\"newer_field\":[1,2],"
              "\"program_version\":\"9.0.0\"}\n"
              "{\"event\":\"something new\",\"x\":true}\n";
        {
            // The inner scope closes the file, which flushes the buffered write, before the
            // history works on the same path.
            QFile file(historyPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(earlier);
        }
        MessageCapture log;
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        QCOMPARE(history.path(), historyPath());
        history.unitLeft(); // no unit identified yet: nothing
        history.unitIdentified(halo("C1"));
        history.writeStarted();
        history.writeEnded(serial, 0, "Download done.\n", QString());
        history.unitLeft();
        history.unitLeft(); // once only
        history.unitIdentified(halo("C2"));
        history.checkEnded(serial, int(CheckOutcome::Matched), 0, QString(), QString(), QString());
        history.checkEnded(serial, int(CheckOutcome::Differed), 0, QString(), QString(), QString());
        QVERIFY(readAll(historyPath()).startsWith(earlier));
        // The two prepared lines are dropped, so index 0 is the first "identified" of this history
        // and index 4 the second.
        const QList<QJsonObject> events = historyOf(historyPath()).mid(2);
        for (const QJsonObject &event : events) {
            QCOMPARE(event.value("serial").toString(), serial);
            QCOMPARE(event.value("product").toString(), QString("Halo-7"));
            QCOMPARE(event.value("program_version").toString(), QString("1.0.0"));
            QCOMPARE(event.value("embedded_revision").toString(), QString("C2"));
            // Ten minutes leave room for a slow machine, while a time that is wrong by a whole
            // hour still fails.
            const QDateTime time = QDateTime::fromString(event.value("time").toString(), Qt::ISODate);
            QVERIFY2(time.isValid() && qAbs(time.secsTo(QDateTime::currentDateTime())) < 600,
                     qPrintable(event.value("time").toString()));
        }
        // Nine calls give seven records: the unitLeft before any identification and the repeated
        // one leave no line.
        QCOMPARE(eventNames(events),
                 QStringList({ "identified", "write started", "write ended 0", "unit left", "identified",
                               "check matched", "check differed" }));
        // The revision follows the unit identified last, C1 before the write and C2 after it,
        // while "embedded_revision" is C2 in all the records, as given to the constructor.
        QCOMPARE(events.at(0).value("revision").toString(), QString("C1"));
        QCOMPARE(events.at(4).value("revision").toString(), QString("C2"));
        QVERIFY(log.texts(QtWarningMsg).isEmpty());
    }

    void checkOutcomeNamed_data()
    {
        // The outcome travels as an int, the form in which checkEnded is handed it, so the enum
        // needs no meta-type for the data table.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("event");
        QTest::newRow("read back equal") << int(CheckOutcome::Matched) << "check matched";
        QTest::newRow("read back different") << int(CheckOutcome::Differed) << "check differed";
        // Nothing was compared: no difference is claimed.
        QTest::newRow("read-back failed") << int(CheckOutcome::ReadFailed) << "check failed";
    }
    void checkOutcomeNamed()
    {
        QFETCH(int, outcome);
        QFETCH(QString, event);
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        history.unitIdentified(halo("C2"));
        // Only the read-back failure passes a non-zero code, 74. The expected name "check failed"
        // has no number after it, so this code must not appear under the key "code", which belongs
        // to the end of a write.
        history.checkEnded(serial, outcome, outcome == int(CheckOutcome::ReadFailed) ? 74 : 0, QString(),
                           "dfu-util: error", QString());
        QCOMPARE(eventNames(historyOf(historyPath())), QStringList({ "identified", event }));
    }

    void writeEndLineNamesCodeDurationAndToolText_data()
    {
        // Milliseconds are given in seconds with one decimal: 31234 becomes 31.2, 1500 becomes
        // 1.5, and 120000 keeps its zero as 120.0. The part about what the tool said is present
        // only when there is a text.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("milliseconds");
        QTest::addColumn<QString>("toolError");
        QTest::addColumn<QString>("line");
        QTest::newRow("success") << 0 << 31234 << QString()
                                 << "The firmware write ended: the tool's exit code 0, after 31.2 s";
        QTest::newRow("failure with the tool's text")
            << 74 << 1500 << "dfu-util: Cannot open DFU device 0483:df11"
            << "The firmware write ended: the tool's exit code 74, after 1.5 s; the tool said: dfu-util: "
               "Cannot open DFU device 0483:df11";
        QTest::newRow("no normal exit") << -1 << 120000 << QString()
                                        << "The firmware write ended: the tool's exit code -1, after 120.0 s";
    }
    void writeEndLineNamesCodeDurationAndToolText()
    {
        QFETCH(int, code);
        QFETCH(int, milliseconds);
        QFETCH(QString, toolError);
        QFETCH(QString, line);
        // The static function is checked with fixed durations here. The duration of the write
        // below cannot be foreseen, so its log line is later compared with the same function's
        // result for the measured value.
        QCOMPARE(UpgradeHistory::writeEndedLine(code, milliseconds, toolError), line);

        // The listener measures the write itself and gives the tool's text trimmed.
        MessageCapture log;
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        history.unitIdentified(halo("C1"));
        history.writeStarted();
        history.writeEnded(serial, code, QString(),
                           toolError.isEmpty() ? QString() : "\n" + toolError + "\r\n");
        const QList<QJsonObject> events = historyOf(historyPath());
        QCOMPARE(events.size(), 3);
        const QJsonObject ended = events.last();
        QCOMPARE(ended.value("event").toString(), QString("write ended"));
        QCOMPARE(ended.value("code").toInt(), code);
        // A missing key also reads as an empty string, so this comparison alone would accept an
        // empty "tool_error". The next one requires the key to be absent when the tool said
        // nothing.
        QCOMPARE(ended.value("tool_error").toString(), toolError);
        QCOMPARE(ended.contains("tool_error"), !toolError.isEmpty());
        // JSON numbers are read as doubles. Zero is a valid duration, since writeEnded follows
        // writeStarted directly here.
        const qint64 measured = qint64(ended.value("duration_ms").toDouble());
        QVERIFY2(measured >= 0, qPrintable(QString::number(measured)));
        const QStringList infos = log.texts(QtInfoMsg);
        QCOMPARE(infos.size(), 1);
        // The expected line is built from the duration in the record, so the log and the history
        // have to report one and the same measurement.
        QCOMPARE(infos.first(), UpgradeHistory::writeEndedLine(code, measured, toolError));
    }

    // A history that cannot be written: said once, every event returns, and the
    // write's info line still reaches the log.
    void unwritableHistorySaidOnceAndNothingStops()
    {
        // The temporary QFile creates an empty plain file and closes it at the end of the
        // statement. A path below a plain file cannot be opened by any user, whereas missing write
        // permission would not stop root.
        QVERIFY(QFile(pathIn(*m_dir, "file")).open(QIODevice::WriteOnly));
        const QString path = pathIn(*m_dir, "file/upgrade-history.jsonl");
        MessageCapture log;
        UpgradeHistory history(path, "1.0.0", "C2");
        history.unitIdentified(halo("C1"));
        history.writeStarted();
        history.writeEnded(serial, 0, QString(), QString());
        history.unitLeft();
        const QStringList warnings = log.texts(QtWarningMsg);
        // Four events were reported and each would need the file, yet a single warning is allowed.
        QCOMPARE(warnings.size(), 1);
        // The reason between the parentheses differs between systems, so only the text before and
        // after it is compared.
        QVERIFY2(warnings.first().startsWith("The upgrade history " + QDir::toNativeSeparators(path)
                                             + " cannot be written (")
                     && warnings.first().endsWith("); the upgrade goes on without it."),
                 qPrintable(warnings.first()));
        // Only the start of the line is given because the duration after it varies.
        QCOMPARE(log.count("The firmware write ended: the tool's exit code 0, after "), 1);
        QVERIFY(!QFile::exists(path));
    }

#ifdef Q_OS_LINUX
    // A FIFO in the history's place: the unit's identification returns at once
    // (nothing waits for a reader), said once like any history that cannot be written.
    void fifoInPlaceOfTheHistoryNeverBlocks()
    {
        const QString path = pathIn(*m_dir, "upgrade-history.jsonl");
        // Opening a FIFO only for writing waits until somebody opens it for reading, unless the
        // open is non-blocking, in which case it fails at once. That is why the identification
        // runs on a thread of its own: a wait can then be noticed and ended.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        MessageCapture log;
        UpgradeHistory history(path, "1.0.0", "C2");
        std::atomic<bool> done { false };
        std::thread worker([&] {
            history.unitIdentified(halo("C1"));
            done = true;
        });
        // Up to 10 s (qWaitFor is newer than Qt 5.7).
        for (int i = 0; i < 200 && !done.load(); ++i)
            QTest::qWait(50);
        // Read once, so that the branch below and the final check agree even if the thread
        // finishes in between.
        const bool returned = done.load();
        if (!returned) {
            // Let the blocked open go on, so that the thread can end.
            QFile reader(path);
            reader.open(QIODevice::ReadOnly);
            worker.join();
        } else {
            worker.join();
        }
        // Checked only after the join on both branches: a failed QVERIFY2 returns from the
        // function, and destroying a std::thread that is still joinable terminates the whole
        // program.
        QVERIFY2(returned, "the history waited for a reader of the FIFO");
        QCOMPARE(log.texts(QtWarningMsg).size(), 1);
    }
#endif

    void noPathNoHistory()
    {
        MessageCapture log;
        // A null path turns the history off: the events are accepted, with no warning and no file
        // in the test's directory.
        UpgradeHistory history(QString(), "1.0.0", "C2");
        history.unitIdentified(halo("C1"));
        history.unitLeft();
        QVERIFY(log.texts(QtWarningMsg).isEmpty());
        QVERIFY(QDir(m_dir->path()).entryList(QDir::Files).isEmpty());
    }

    // A history whose last line was cut (power lost, the disk full): that line
    // stays as it was, and the next record starts a line of its own.
    void cutLastLineStaysAndTheNextRecordStartsALine_data()
    {
        // The last byte decides, not whether the last line can be parsed. The first three rows
        // lack a line end, the second although its record is whole, and need a separator before
        // the next record; the last two need none.
        QTest::addColumn<QByteArray>("earlier");
        const QByteArray whole = "{\"event\":\"identified\",\"serial\":\"208338865643\"}\n";
        QTest::newRow("cut inside a record") << whole + "{\"event\":\"write sta";
        QTest::newRow("a whole record without its line end") << whole + "{\"event\":\"unit left\"}";
        QTest::newRow("cut after one character") << QByteArray("{");
        QTest::newRow("whole lines") << whole;
        QTest::newRow("empty file") << QByteArray();
    }
    void cutLastLineStaysAndTheNextRecordStartsALine()
    {
        QFETCH(QByteArray, earlier);
        {
            QFile file(historyPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(earlier), qint64(earlier.size()));
        }
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        history.unitIdentified(halo("C1"));
        history.writeStarted();
        const QByteArray text = readAll(historyPath());
        QVERIFY2(text.startsWith(earlier), text.constData());
        // With "{" as the earlier content the file becomes "{", a line end, then two complete
        // lines, so the added part begins with the separator.
        QByteArray added = text.mid(earlier.size());
        if (!earlier.isEmpty() && !earlier.endsWith('\n')) {
            QVERIFY2(added.startsWith('\n'), text.constData());
            // Just one byte is removed. A second separator would stay and show up as a third line
            // in the count below.
            added.remove(0, 1);
        }
        QVERIFY2(added.endsWith('\n'), text.constData());
        // The final line end is taken off first, as splitting would otherwise give an empty third
        // piece.
        const QList<QByteArray> lines = added.left(added.size() - 1).split('\n');
        QCOMPARE(lines.size(), 2);
        QStringList events;
        for (const QByteArray &line : lines) {
            QJsonParseError error;
            const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
            // A failed parse would give an empty object, so the error is checked to show the line
            // itself rather than a mere mismatch of serials.
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            QCOMPARE(record.value("serial").toString(), serial);
            events << record.value("event").toString();
        }
        QCOMPARE(events, QStringList({ "identified", "write started" }));
    }

    // The tool's warning that the image carries no DFU suffix comes with every good
    // write: the history keeps the tool's text only where the write failed. The
    // session log's line says what the tool said either way.
    void toolErrorOnlyForAFailedWrite_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("errorOutput");
        QTest::addColumn<bool>("recorded");
        const QString suffixWarning
            = QStringLiteral("dfu-util: Warning: Invalid DFU suffix signature\n"
                             "dfu-util: A valid DFU suffix will be required in a future dfu-util release");
        // A text is recorded when the code is not 0 and the tool said something; -1 counts as a
        // failure like 74.
        QTest::newRow("written, the suffix warning") << 0 << suffixWarning << false;
        QTest::newRow("written, nothing said") << 0 << QString() << false;
        QTest::newRow("failed, the tool's text")
            << 74 << suffixWarning + "\ndfu-util: Error during download get_status" << true;
        QTest::newRow("no normal exit, the tool's text")
            << -1 << QString("dfu-util: Cannot open DFU device") << true;
        QTest::newRow("failed, nothing said") << 74 << QString() << false;
    }
    void toolErrorOnlyForAFailedWrite()
    {
        QFETCH(int, code);
        QFETCH(QString, errorOutput);
        QFETCH(bool, recorded);
        MessageCapture log;
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        history.unitIdentified(halo("C1"));
        history.writeStarted();
        // The added line end means that the rows without a text pass a lone "\n". This must count
        // as nothing said, both in the record and in the log line.
        history.writeEnded(serial, code, QString(), errorOutput + "\n");
        const QJsonObject ended = historyOf(historyPath()).last();
        QCOMPARE(ended.value("event").toString(), QString("write ended"));
        QCOMPARE(ended.value("code").toInt(), code);
        QCOMPARE(ended.contains("tool_error"), recorded);
        if (recorded)
            QCOMPARE(ended.value("tool_error").toString(), errorOutput);
        const QStringList infos = log.texts(QtInfoMsg);
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos.first().endsWith("; the tool said: " + errorOutput), !errorOutput.isEmpty());
    }

    // Every record's time says how far it is from UTC: a history read on another
    // computer, or after the clocks changed, still orders its records.
    void timesCarryTheirUtcOffset_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("offset");
        // The sign in a POSIX TZ value is the reverse of the usual one: "XST-05:30" lies east of
        // Greenwich and gives +05:30, "XST+03" gives -03:00. UTC is expected as +00:00, not as
        // "Z".
        QTest::newRow("east of Greenwich, half an hour") << QByteArray("XST-05:30") << "+05:30";
        QTest::newRow("west of Greenwich") << QByteArray("XST+03") << "-03:00";
        QTest::newRow("UTC") << QByteArray("UTC0") << "+00:00";
    }
    void timesCarryTheirUtcOffset()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, offset);
        // Kept apart from the value, so that a variable that was not set is removed again
        // afterwards instead of being left set but empty.
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        const QByteArray earlierZone = qgetenv("TZ");
        qputenv("TZ", zone);
        {
            UpgradeHistory history(historyPath(), "1.0.0", "C2");
            history.unitIdentified(halo("C1"));
            history.unitLeft();
        }
        // The zone is restored before the first check, because a failing check returns at once and
        // the zone would stay in force for the tests that follow.
        if (hadZone)
            qputenv("TZ", earlierZone);
        else
            qunsetenv("TZ");
        const QList<QJsonObject> events = historyOf(historyPath());
        QCOMPARE(events.size(), 2);
        // Milliseconds and a numeric offset are both required; the only group captures the offset.
        const QRegularExpression form(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d)$");
        for (const QJsonObject &event : events) {
            const QString time = event.value("time").toString();
            const QRegularExpressionMatch match = form.match(time);
            QVERIFY2(match.hasMatch(), qPrintable(time));
            QCOMPARE(match.captured(1), offset);
            const QDateTime parsed = QDateTime::fromString(time, Qt::ISODate);
            QVERIFY2(parsed.isValid(), qPrintable(time));
            // This ties the offset to the clock time. A UTC hour labelled +05:30, for example,
            // would be 19800 seconds off and fail.
            QVERIFY2(qAbs(parsed.toUTC().secsTo(QDateTime::currentDateTimeUtc())) < 600, qPrintable(time));
        }
    }

    // The revision the history gives a unit is the one the window names: a unit
    // whose identity record is blank, or names a variant, runs firmware that is not
    // its own, and the window says its version is unknown.
    void revisionAsTheWindowNamesIt_data()
    {
        QTest::addColumn<DeviceInfo>("unit");
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("revision");
        DeviceInfo own = halo("C1");
        QTest::newRow("the firmware's own unit") << own << "Halo-7"
                                                 << "C1";
        // As identification leaves them: the flash names a Halo-7 on C1, the
        // identity record does not.
        DeviceInfo blank = unitRecord(true, 0, QString(), true);
        // The firmware's revision is filled in, yet "unknown" is expected. The erased unit differs
        // only in leaving this field unset and must give the same names.
        blank.fw_info.revision = QStringLiteral("C1");
        blank.serial = serial;
        QTest::newRow("blank identity record, a Halo-7's firmware") << blank << "N/A"
                                                                    << "unknown";
        DeviceInfo erased = unitRecord(true, 0, QString(), true);
        erased.serial = serial;
        QTest::newRow("blank identity record, erased flash") << erased << "N/A"
                                                             << "unknown";
        // The type is still that of a Halo-7, so the product keeps its name and only the revision
        // becomes unknown.
        DeviceInfo variant = unitRecord(true, 3, QString(), false, 0x030201);
        variant.fw_info.revision = QStringLiteral("C1");
        variant.serial = serial;
        QTest::newRow("a variant unit") << variant << "Halo-7"
                                        << "unknown";
    }
    void revisionAsTheWindowNamesIt()
    {
        QFETCH(DeviceInfo, unit);
        QFETCH(QString, product);
        QFETCH(QString, revision);
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        history.unitIdentified(unit);
        // checkEnded is given no revision, so the second record shows that the names settled at
        // identification also apply to the later events of the unit.
        history.checkEnded(serial, int(CheckOutcome::Differed), 0, QString(), QString(), QString());
        const QList<QJsonObject> events = historyOf(historyPath());
        QCOMPARE(eventNames(events), QStringList({ "identified", "check differed" }));
        for (const QJsonObject &event : events) {
            QCOMPARE(event.value("product").toString(), product);
            QCOMPARE(event.value("revision").toString(), revision);
        }
    }

    // The copy that waited for a tool whose program was gone: a write the history
    // left without an end is recorded as ended, for its unit, its outcome unknown;
    // any other tool only as an earlier tool that ended.
    void earlierToolEndRecorded_data()
    {
        QTest::addColumn<QByteArray>("earlier");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("unit");
        const QByteArray identified
            = "{\"event\":\"identified\",\"serial\":\"208338865643\",\"product\":\"Halo-7\","
              "\"revision\":\"C1\"}\n";
        const QByteArray started
            = "{\"event\":\"write started\",\"serial\":\"208338865643\",\"product\":\"Halo-7\","
              "\"revision\":\"C1\",\"time\":\"2026-12-19T08:30:25.588+01:00\"}\n";
        const QByteArray ended = "{\"event\":\"write ended\",\"code\":0,\"serial\":\"208338865643\"}\n";
        // What counts is a "write started" with no "write ended" after it. A cut last line does
        // not hide such a start, and a history with only an "identified" line, or none at all, has
        // no open write.
        QTest::newRow("killed during the write") << identified + started << "orphaned write ended"
                                                 << "208338865643";
        QTest::newRow("killed during the write, the last line cut")
            << identified + started + "{\"event\":\"wri"
            << "orphaned write ended"
            << "208338865643";
        QTest::newRow("the write's end recorded") << identified + started + ended << "earlier tool ended"
                                                  << "";
        QTest::newRow("killed during the check") << identified << "earlier tool ended"
                                                 << "";
        QTest::newRow("no history yet") << QByteArray() << "earlier tool ended"
                                        << "";
    }
    void earlierToolEndRecorded()
    {
        QFETCH(QByteArray, earlier);
        QFETCH(QString, event);
        QFETCH(QString, unit);
        if (!earlier.isEmpty()) {
            QFile file(historyPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(earlier), qint64(earlier.size()));
        }
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        // No unit has been identified by this object yet, so the serial, the revision and the
        // start time of an orphaned write can only come from the file.
        history.earlierToolEnded(41500);
        const QByteArray text = readAll(historyPath());
        QVERIFY(text.startsWith(earlier));
        // In the row with the cut line the new record must stand on a line of its own, or the last
        // line would not parse and the event would be empty.
        const QJsonObject record = historyOf(historyPath()).last();
        QCOMPARE(record.value("event").toString(), event);
        QCOMPARE(record.value("serial").toString(), unit);
        QCOMPARE(record.value("waited_ms").toInt(), 41500);
        QCOMPARE(record.value("program_version").toString(), QString("1.0.0"));
        const bool orphaned = event == "orphaned write ended";
        QCOMPARE(record.value("outcome").toString(), orphaned ? QString("unknown") : QString());
        QCOMPARE(record.value("revision").toString(), orphaned ? QString("C1") : QString());
        // The start time is expected exactly as the earlier line has it, including its offset of
        // +01:00.
        QCOMPARE(record.value("write_started").toString(),
                 orphaned ? QString("2026-12-19T08:30:25.588+01:00") : QString());
        // What the flow finds next is about the unit it identifies.
        history.unitIdentified(halo("C2"));
        // The serial taken over from the earlier history must not stick to the records that
        // follow.
        QCOMPARE(historyOf(historyPath()).last().value("serial").toString(), serial);
    }

    // A whole upgrade by a worker on its own thread: found, written, gone and back
    // for the check, confirmed, unplugged. Every event once, in order, although
    // the worker announces "no unit" on every poll.
    void followsAWorkerOnItsThread()
    {
        SimulatedBus bus;
        QVERIFY(bus.isValid());
        QVERIFY(bus.select("older_revision"));
        std::unique_ptr<SM_A> worker(makeWorker());
        SignalRecorder recorder(worker.get());
        UpgradeHistory history(historyPath(), "1.0.0", "C2");
        // Connected before the worker starts, so that the first identification cannot be missed.
        history.follow(worker.get());
        MessageCapture log;
        // The first check after each announcement asks for the next step: a write,
        // then the check after it.
        auto announced = std::make_shared<std::atomic<int>>(0);
        auto asked = std::make_shared<std::atomic<int>>(0);
        SM_A *raw = worker.get();
        // A direct connection runs the function inside the emit, on the worker's thread. The
        // counter is thus raised, and in the next connection the request set, before the worker
        // goes on.
        connect(
            raw, &SM_A::sig_DevConn, raw, [announced] { ++*announced; }, Qt::DirectConnection);
        connect(
            raw, &SM_A::sig_A4_entered, raw,
            [raw, announced, asked] {
                // First announcement: announced 1, asked 0, so the write is requested and asked
                // becomes 1. Further checks of the same unit find 1 >= 1 and return. After the
                // second announcement 1 < 2 lets the verification through, and from then on the
                // limit of 2 ends the requests.
                if (*asked >= *announced || *asked >= 2)
                    return;
                raw->setRequest(++*asked == 1 ? DownloadRequest : VerifyRequest);
            },
            Qt::DirectConnection);
        worker->start();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count("FwUploadedMatches"), 1, 30000);
        QVERIFY(bus.select("no_unit"));
        // Five more announcements of "no unit" are awaited after the script is switched, so that a
        // history that recorded each of them would show more than the one final "unit left".
        const int idleBefore = recorder.count("NoDevConn");
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count("NoDevConn") >= idleBefore + 5, 30000);
        // The worker has to be stopped before the file is read and before the locals go: the
        // history is declared after the worker and so is destroyed before it.
        QVERIFY(stopWorker(worker.get(), 10000));

        const QList<QJsonObject> events = historyOf(historyPath());
        // The first "unit left" is the unit going away after the write, the second the unplugging
        // after the check.
        QCOMPARE(eventNames(events),
                 QStringList({ "identified", "write started", "write ended 0", "unit left", "identified",
                               "check matched", "unit left" }));
        for (const QJsonObject &event : events)
            QCOMPARE(event.value("serial").toString(), serial);
        QCOMPARE(events.at(0).value("revision").toString(), QString("C1"));
        QCOMPARE(events.at(4).value("revision").toString(), QString("C2"));
        QCOMPARE(log.count("The firmware write ended: the tool's exit code 0, after "), 1);
    }
};

// The guiless main provides a QCoreApplication, enough for the event loop behind qWait and the
// QTRY macros, so the tests need no display.
QTEST_GUILESS_MAIN(TestUpgradeHistory)
#include "test_upgradehistory.moc"
