// How the program ties its records to the worker: the session log knows while a
// firmware write runs, and the upgrade history follows the worker's signals. The
// worker's signals are emitted by the test, as the worker emits them.
#include "logrecord.h"
#include "servicerecords.h"
#include "sessionlog.h"
#include "sm_a.h"
#include "testcompat.h"
#include "transfer.h"
#include "upgradehistory.h"
#include "wiring.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

LogRecord waitAgainRecord()
{
    LogRecord record;
    record.type = QtInfoMsg;
    record.text = QStringLiteral("will wait again, forever");
    return record;
}

// A listing as the worker reports it, with these serials on the bus.
DfuDeviceList listing(const QStringList &serials)
{
    DfuDeviceList list;
    list.serials = serials;
    list.verdict = serials.isEmpty() ? no_dfu_device
        : serials.size() == 1        ? one_dfu_device
                                     : multiple_dfu_devices;
    list.status = list.verdict == one_dfu_device ? 0 : 1;
    return list;
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    lines.removeAll(QString());
    return lines;
}

QStringList eventsOf(const QString &path)
{
    QStringList events;
    for (const QString &line : linesOf(path))
        events << QJsonDocument::fromJson(line.toUtf8()).object().value("event").toString();
    return events;
}

} // namespace

class TestRecordWiring : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { SessionLog::closeCurrent(); }

    // The runner's line that it waits again is followed by the note that the write
    // goes on only between the start of a write and its end.
    // Escape or Q resets the message handler: the session log still gets the records
    // that follow (the end of a write, the shutdown).
    void finishRequestKeepsTheSessionLogFed()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray dataBefore = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
        startServiceRecords();
        SessionLog *log = SessionLog::current();
        QVERIFY(log);
        const QString path = log->path();
        resetMessageHandler();
        qInfo("The firmware write ended: the tool's exit code 0");
        stopServiceRecords();
        qputenv("XDG_DATA_HOME", dataBefore);
        const QStringList lines = linesOf(path);
        QVERIFY(lines.size() >= 2);
        QVERIFY2(lines.at(lines.size() - 2).contains("Info: Msg-handler reset"),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.last().contains("Info: The firmware write ended: the tool's exit code 0"),
                 qPrintable(lines.join('\n')));
    }

    void sessionLogMarksTheWrite()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString error;
        SessionLog *log = SessionLog::open(dir.path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        SM_A worker { QString(), QString(), QString() };
        connectRecords(&worker, nullptr);
        const QString note = QStringLiteral("the firmware write is still running");

        log->add(waitAgainRecord());
        emit worker.sig_FwDownloading();
        log->add(waitAgainRecord());
        emit worker.sig_FwWriteEnded(QStringLiteral("3276387B3034"), 0, QString(), QString());
        log->add(waitAgainRecord());
        log->drain();

        QStringList kinds;
        for (const QString &line : linesOf(log->path())) {
            if (line.contains(note))
                kinds << "note";
            else if (line.contains("will wait again"))
                kinds << "wait";
        }
        QCOMPARE(kinds, QStringList({ "wait", "wait", "note", "wait" }));
    }

    void historyFollowsTheWorker()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = pathIn(dir, "upgrade-history.jsonl");
        SM_A worker { QString(), QString(), QString() };
        auto *history = new UpgradeHistory(path, "1.0.0", "C2", &worker);
        connectRecords(&worker, history);
        DeviceInfo unit;
        unit.valid = true;
        unit.serial = QStringLiteral("3276387B3034");
        unit.fw_info.revision = QStringLiteral("C1");
        emit worker.sig_A0_entered();
        emit worker.sig_DevConn(unit);
        emit worker.sig_NoDevConn();
        emit worker.sig_FwDownloading();
        emit worker.sig_FwWriteEnded(unit.serial, 0, QString(), QString());
        // The worker looks for units afresh after every write; the unit is gone
        // only once a listing no longer has it.
        emit worker.sig_A0_entered();
        emit worker.sig_Listed(listing({ unit.serial }));
        emit worker.sig_A0_entered();
        emit worker.sig_Listed(listing({}));
        emit worker.sig_Listed(listing({}));
        emit worker.sig_Listed(listing({ unit.serial }));
        emit worker.sig_DevConn(unit);
        emit worker.sig_FwCheckEnded(unit.serial, int(CheckOutcome::ReadFailed), 74, QString(), QString(),
                                     QString());
        QStringList events;
        for (const QString &line : linesOf(path))
            events << QJsonDocument::fromJson(line.toUtf8()).object().value("event").toString();
        QCOMPARE(events,
                 QStringList({ "identified", "write started", "write ended", "unit left", "identified",
                               "check failed" }));
    }

    // "unit left" only for a unit that left the bus: not when the worker starts
    // looking afresh after a write that failed with the unit still in upgrade mode,
    // nor while a second unit is beside it.
    void unitLeftOnlyWhenNoLongerListed_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<bool>("left");
        const QString unit = QStringLiteral("3276387B3034");
        const QString other = QStringLiteral("208338865643");
        QTest::newRow("failed write, the unit stays") << 74 << QStringList({ unit }) << false;
        QTest::newRow("failed write, a second unit beside it") << 74 << QStringList({ other, unit }) << false;
        QTest::newRow("failed write, the cable pulled") << 74 << QStringList() << true;
        QTest::newRow("written, the unit restarted and left") << 0 << QStringList() << true;
        QTest::newRow("written, another unit in its place") << 0 << QStringList({ other }) << true;
    }
    void unitLeftOnlyWhenNoLongerListed()
    {
        QFETCH(int, code);
        QFETCH(QStringList, listed);
        QFETCH(bool, left);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = pathIn(dir, "upgrade-history.jsonl");
        SM_A worker { QString(), QString(), QString() };
        connectRecords(&worker, new UpgradeHistory(path, "1.0.0", "C2", &worker));
        DeviceInfo unit;
        unit.valid = true;
        unit.serial = QStringLiteral("3276387B3034");
        unit.fw_info.revision = QStringLiteral("C1");
        unit.fw_revision = unit.fw_info.revision;
        emit worker.sig_A0_entered();
        emit worker.sig_Listed(listing({ unit.serial }));
        emit worker.sig_DevConn(unit);
        emit worker.sig_Listed(listing({ unit.serial }));
        emit worker.sig_FwDownloading();
        emit worker.sig_FwWriteEnded(unit.serial, code, QString(), QStringLiteral("dfu-util: error"));
        emit worker.sig_FwDownloaded();
        for (int poll = 0; poll < 3; ++poll) {
            emit worker.sig_A0_entered();
            emit worker.sig_Listed(listing(listed));
        }
        QStringList expected { "identified", "write started", "write ended" };
        if (left)
            expected << "unit left";
        QCOMPARE(eventsOf(path), expected);
    }
};

QTEST_GUILESS_MAIN(TestRecordWiring)
#include "test_recordwiring.moc"
