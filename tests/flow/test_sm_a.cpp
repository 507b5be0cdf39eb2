#include "flowtestsupport.h"
#include "messagecapture.h"
#include "simulatorbackend.h"
#include "sm_a.h"
#include "standintool.h"
#include "testcompat.h"
#include "toolrunner.h"
#include "workershutdown.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

namespace {

const QStringList idleCycle { "A0", "A1", "NoDevConn", "A2", "scanning" };
const QString otherSerial = QStringLiteral("3574364C3034");

QStringList repeated(const QStringList &list, int times)
{
    QStringList result;
    for (int i = 0; i < times; ++i)
        result << list;
    return result;
}

} // namespace

// The worker thread polling the simulator script, which stands in for the tool and
// for units that the test plugs in, pulls and swaps.
class TestSM_A : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimulatedBus> m_bus;
    SM_A *m_worker = nullptr;
    std::unique_ptr<SignalRecorder> m_recorder;
    QMap<int, ToolCommand> m_table;

    const QStringList &names() const { return m_recorder->names; }

    void start(const QString &configuration, unsigned noDevicePeriod = 30, unsigned devicePeriod = 30)
    {
        QVERIFY(m_bus->select(configuration));
        create(noDevicePeriod, devicePeriod);
        m_worker->start();
    }
    void create(unsigned noDevicePeriod = 30, unsigned devicePeriod = 30)
    {
        m_worker = makeWorker(noDevicePeriod, devicePeriod);
        m_recorder.reset(new SignalRecorder(m_worker));
    }
    // Runs `action` on the worker thread the first time the worker reaches the given
    // point after having announced a unit: the unit is identified and the worker
    // is at that point of its loop for it.
    void onceAfterUnit(void (SM_A::*point)(), std::function<void()> action)
    {
        auto announced = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        connect(
            m_worker, &SM_A::sig_DevConn, m_worker, [announced] { *announced = true; }, Qt::DirectConnection);
        connect(
            m_worker, point, m_worker,
            [announced, done, action] {
                if (*announced && !done->exchange(true))
                    action();
            },
            Qt::DirectConnection);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareProcess());
        m_table = toolCommands();
    }
    void init()
    {
        m_bus.reset(new SimulatedBus);
        QVERIFY(m_bus->isValid());
        QVERIFY(m_bus->addConfiguration(
            "halo_erased", "serials=" + otherSerial + "\notp=../older_revision/otp.bin\nflash=erased\n"));
        QVERIFY(
            m_bus->addConfiguration("blank_other", "serials=" + otherSerial + "\notp=blank\nflash=erased\n"));
    }
    void cleanup()
    {
        if (m_worker) {
            QVERIFY(stopWorker(m_worker, 10000));
            delete m_worker;
            m_worker = nullptr;
        }
        m_recorder.reset();
        m_bus.reset();
        toolCommands() = m_table;
    }

    void noUnit()
    {
        start("no_unit");
        QTRY_VERIFY(names().size() >= 15);
        QCOMPARE(names().mid(0, 15), repeated(idleCycle, 3));
        QCOMPARE(m_worker->request(), NoRequest);
    }

    // With a pause of ten minutes before every later scan, only the first one can
    // have happened; and a stop is noticed inside the pause.
    void firstScanWithoutPause()
    {
        start("no_unit", 600000, 30);
        const QStringList firstPass = idleCycle + QStringList { "A0", "A1", "NoDevConn" };
        QTRY_COMPARE(names(), firstPass);
        settle(300);
        QCOMPARE(names(), firstPass);
        MessageCapture messages;
        QVERIFY(stopWorker(m_worker, 5000));
        QCOMPARE(messages.count("Oops, SM_A not dead yet"), 0);
    }

    void unitAtStart()
    {
        start("older_revision");
        QTRY_VERIFY(m_recorder->count("A4") >= 3);
        QCOMPARE(names().mid(0, 15),
                 QStringList({ "A0", "A1", "NoDevConn", "A2", "scanning", "readingInfo", "NoDevConn",
                               "DevConn", "A4", "A2", "scanning", "A4", "A2", "scanning", "A4" }));
        QCOMPARE(m_recorder->reported.size(), 1);
        const DeviceInfo unit = m_recorder->reported.first();
        QVERIFY(unit.valid);
        QCOMPARE(unit.device_type, quint8(3));
        QCOMPARE(unit.fw_revision, QStringLiteral("C1"));
        QVERIFY(unit.fw_info.valid);
        QCOMPARE(m_bus->runs("upload_OTP"), 1);
    }

    void debugTrace_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QStringList>("trace");
        QTest::newRow("idle") << "no_unit" << QStringList { "NoDevConn" };
        QTest::newRow("unit at start")
            << "older_revision"
            << QStringList { "NoDevConn", "readingInfo", "NoDevConn", "DevConn", "scanning" };
    }
    void debugTrace()
    {
        QFETCH(QString, configuration);
        QFETCH(QStringList, trace);
        MessageCapture messages;
        QVERIFY(m_bus->select(configuration));
        create();
        m_worker->connectDebugTrace();
        m_worker->start();
        QTRY_VERIFY(m_recorder->count("scanning") >= 4);
        QVERIFY(stopWorker(m_worker, 5000));
        QStringList logged;
        for (const QString &text : messages.texts(QtDebugMsg)) {
            if (text.startsWith("\"SM_A: /sig_"))
                logged << text.mid(12, text.size() - 13);
        }
        QCOMPARE(logged, trace);
        QVERIFY(messages.texts(QtInfoMsg).contains(
            "SM_A: Adding connections to show debug output (state transitions)"));
    }

    void unplugged()
    {
        start("older_revision");
        QTRY_VERIFY(m_recorder->count("A4") >= 2);
        QVERIFY(m_bus->select("no_unit"));
        QTRY_VERIFY(m_recorder->from("A0", 1).size() >= 10);
        const QStringList afterUnit = m_recorder->from("DevConn");
        const int pulled = afterUnit.indexOf("A0");
        QCOMPARE(afterUnit.mid(pulled - 2, 12), QStringList({ "A2", "scanning" }) + repeated(idleCycle, 2));
        QCOMPARE(m_recorder->count("readingInfo"), 1);
    }

    void secondUnitPluggedIn()
    {
        start("older_revision");
        QTRY_VERIFY(m_recorder->count("A4") >= 2);
        QVERIFY(m_bus->select("two_units"));
        QTRY_VERIFY(m_recorder->count("A0") >= 4);
        QCOMPARE(m_recorder->count("readingInfo"), 1);
        QCOMPARE(m_recorder->from("A0", 1).mid(0, 10), repeated(idleCycle, 2));
        QVERIFY(m_bus->select("older_revision"));
        QTRY_COMPARE(m_recorder->count("DevConn"), 2);
        QCOMPARE(m_recorder->reported.last().fw_revision, QStringLiteral("C1"));
    }

    // The new serial is seen at a regular check: the new unit is identified at once,
    // without passing A0, and from a fresh record. The record was not reset there,
    // so a unit whose firmware does not match its OTP area kept the revision of the
    // unit before it.
    void replacedBetweenChecks_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("deviceType");
        QTest::addColumn<QString>("revision");
        QTest::newRow("by another product") << "older_revision"
                                            << "other_product" << 43 << "A3";
        QTest::newRow("by a unit with erased flash") << "current_revision"
                                                     << "halo_erased" << 3 << QString();
    }
    void replacedBetweenChecks()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, deviceType);
        QFETCH(QString, revision);
        start(before);
        QTRY_VERIFY(m_recorder->count("A4") >= 2);
        QVERIFY(m_bus->select(after));
        QTRY_COMPARE(m_recorder->count("DevConn"), 2);
        QCOMPARE(m_recorder->from("readingInfo", 1).mid(0, 4),
                 QStringList({ "readingInfo", "NoDevConn", "DevConn", "A4" }));
        QCOMPARE(m_recorder->count("A0"), 1);
        const DeviceInfo unit = m_recorder->reported.last();
        QCOMPARE(int(unit.device_type), deviceType);
        if (revision.isNull())
            QVERIFY2(unit.fw_revision.isNull(), qPrintable("inherited revision " + unit.fw_revision));
        else
            QCOMPARE(unit.fw_revision, revision);
    }

    void downloadRequestServedAtA4()
    {
        QVERIFY(m_bus->select("older_revision"));
        create();
        onceAfterUnit(&SM_A::sig_A4_entered, [this] { m_worker->setRequest(DownloadRequest); });
        m_worker->start();
        QTRY_COMPARE(m_recorder->count("FwDownloaded"), 1);
        QTRY_VERIFY(m_recorder->from("A5").size() >= 6);
        QCOMPARE(
            m_recorder->from("DevConn").mid(0, 8),
            QStringList({ "DevConn", "A4", "A5", "FwDownloading", "FwDownloaded", "A0", "A1", "NoDevConn" }));
        QCOMPARE(m_bus->runs("download_FW"), 1);
        QCOMPARE(m_bus->writtenFlash(), embeddedImage());
        QCOMPARE(m_worker->request(), NoRequest);
        // The unit comes back on the new firmware and is identified afresh.
        QTRY_COMPARE(m_recorder->count("DevConn"), 2);
        QCOMPARE(m_recorder->reported.last().fw_revision, QStringLiteral("C2"));
    }

    // With ten minutes between the checks of a connected unit, a request posted
    // while the worker pauses can only be served within the test's bound if the
    // request itself ends the pause.
    void requestEndsThePause_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<int>("request");
        QTest::addColumn<QString>("started");
        QTest::newRow("click starts the write")
            << "older_revision" << int(DownloadRequest) << "FwDownloading";
        QTest::newRow("check of a unit back after its write")
            << "current_revision" << int(VerifyRequest) << "FwUploading";
    }
    void requestEndsThePause()
    {
        QFETCH(QString, configuration);
        QFETCH(int, request);
        QFETCH(QString, started);
        start(configuration, 30, 600000);
        QTRY_COMPARE(m_recorder->count("A4"), 1);
        // Well inside the pause that follows A4.
        settle(200);
        QCOMPARE(m_recorder->from("DevConn"), QStringList({ "DevConn", "A4" }));
        m_worker->setRequest(WorkerRequest(request));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count(started), 1, 30000);
        // Served from the pause it was posted in, with no check of the bus between.
        const QString entered = request == DownloadRequest ? QStringLiteral("A5") : QStringLiteral("A6");
        QCOMPARE(m_recorder->from("DevConn").mid(0, 4), QStringList({ "DevConn", "A4", entered, started }));
        QCOMPARE(m_worker->request(), NoRequest);
    }

    // Only a waiting request ends the pause: storing "no request" wakes the worker
    // too, which must go back to its pause without listing the bus again.
    void noRequestKeepsThePause()
    {
        start("older_revision", 30, 600000);
        QTRY_COMPARE(m_recorder->count("A4"), 1);
        const int listed = m_bus->runs("list");
        m_worker->setRequest(NoRequest);
        settle(300);
        QCOMPARE(m_recorder->from("DevConn"), QStringList({ "DevConn", "A4" }));
        QCOMPARE(m_bus->runs("list"), listed);
    }

    void verifyRequest_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("logged");
        QTest::newRow("flash matches") << "current_revision"
                                       << "FwUploadedMatches"
                                       << "Uploaded FW matches";
        QTest::newRow("flash differs") << "verify_mismatch"
                                       << "FwUploadedDiffers"
                                       << "Uploaded FW does not match";
    }
    void verifyRequest()
    {
        QFETCH(QString, configuration);
        QFETCH(QString, result);
        QFETCH(QString, logged);
        MessageCapture messages;
        QVERIFY(m_bus->select(configuration));
        create();
        onceAfterUnit(&SM_A::sig_A4_entered, [this] { m_worker->setRequest(VerifyRequest); });
        m_worker->start();
        QTRY_VERIFY(m_recorder->from("A6").size() >= 7);
        QCOMPARE(m_recorder->from("A6").mid(0, 7),
                 QStringList({ "A6", "FwUploading", result, "A2", "scanning", "A4", "A2" }));
        QCOMPARE(m_recorder->count("readingInfo"), 1);
        QCOMPARE(m_recorder->count("DevConn"), 1);
        QVERIFY(messages.texts(QtDebugMsg).contains(logged));
    }

    void identificationError()
    {
        start("otp_read_fails");
        QTRY_COMPARE(names().size(), 10);
        QCOMPARE(names(),
                 QStringList({ "A0", "A1", "NoDevConn", "A2", "scanning", "readingInfo", "NoDevConn",
                               "DeviceError", "A7", "scanning" }));
        QVERIFY(!m_recorder->errors.first().isEmpty());
        // Waited out in silence, without a second attempt.
        const int listed = m_bus->runs("list");
        QTRY_VERIFY(m_bus->runs("list") >= listed + 3);
        QCOMPARE(names().size(), 10);
        QCOMPARE(m_bus->runs("upload_OTP"), 1);
        QVERIFY(m_bus->select("no_unit"));
        QTRY_VERIFY(names().size() >= 20);
        QCOMPARE(names().mid(10, 10), repeated(idleCycle, 2));
    }

    // The identity read prints past the runner's bound: the unit is unreadable, and
    // what the tool printed is in the log once, in the run's own record, not again in
    // the worker's warning (the first run of the command quotes it; every run says
    // how much the tool printed).
    void identificationOutputCutQuotedOnce_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::newRow("standard output") << "";
        QTest::newRow("standard error") << ">&2";
    }
    void identificationOutputCutQuotedOnce()
    {
        QFETCH(QString, redirect);
        QTemporaryDir toolDir;
        QVERIFY(toolDir.isValid());
        const int printed = toolStreamLimitBytes + 1024 * 1024;
        toolCommands()[UploadOtp] = ToolCommand {
            writeStandInTool(
                toolDir.path(), "noisy-read",
                QString("head -c %1 /dev/zero | tr '\\000' x %2; exit 1").arg(printed).arg(redirect)),
            {}
        };
        MessageCapture messages;
        start("older_revision");
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count("A7"), 1, 30000);
        const QString kept(1000, QLatin1Char('x'));
        int quoting = 0;
        for (const QString &text : messages.texts())
            quoting += text.contains(kept) ? 1 : 0;
        QCOMPARE(quoting, 1);
        const QStringList warned = messages.texts(QtWarningMsg).filter("is connected but could not be read");
        QCOMPARE(warned.size(), 1);
        QVERIFY2(
            warned.first().contains(QString("the tool printed more than %1 bytes").arg(toolStreamLimitBytes)),
            qPrintable(warned.first().left(300)));
        QVERIFY(warned.first().size() < 1000);
        QCOMPARE(messages.count(
                     QString("(output cut: %1 of %2 bytes kept)").arg(toolStreamLimitBytes).arg(printed)),
                 1);
    }

    // With a pause of ten minutes between two checks of a connected unit, a stop
    // is noticed inside the pause.
    void stopBetweenChecks()
    {
        start("older_revision", 30, 600000);
        QTRY_COMPARE(m_recorder->count("A4"), 1);
        MessageCapture messages;
        QVERIFY(stopWorker(m_worker, 5000));
        QVERIFY(m_worker->isFinished());
        QCOMPARE(messages.count("Oops, SM_A not dead yet"), 0);
        QCOMPARE(m_recorder->count("A2"), 1);
    }

    // A stop was looked at only while no unit or a good unit was connected; a unit
    // that could not be identified kept the worker, and so the program, alive.
    void stopAtA7()
    {
        start("otp_read_fails", 30, 600000);
        QTRY_COMPARE(m_recorder->count("A7"), 1);
        MessageCapture messages;
        QVERIFY(stopWorker(m_worker, 5000));
        QVERIFY(m_worker->isFinished());
        QCOMPARE(messages.count("Oops, SM_A not dead yet"), 0);
    }

    // A request belongs to the unit connected when it was posted. Posted, then the
    // unit pulled (or swapped) before the worker took it, it used to be served for
    // the next unit identified.
    void staleDownloadRequestDropped_data()
    {
        QTest::addColumn<bool>("pullFirst");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("where");
        QTest::newRow("pulled, then another product") << true << "other_product"
                                                      << "at A1";
        QTest::newRow("pulled, then an empty OTP unit") << true << "blank_other"
                                                        << "at A1";
        QTest::newRow("swapped for another product") << false << "other_product"
                                                     << "for a new unit";
        QTest::newRow("swapped for an empty OTP unit") << false << "blank_other"
                                                       << "for a new unit";
    }
    void staleDownloadRequestDropped()
    {
        QFETCH(bool, pullFirst);
        QFETCH(QString, next);
        QFETCH(QString, where);
        MessageCapture messages;
        QVERIFY(m_bus->select("older_revision"));
        create();
        // Right before the worker's next check: the request is posted, and the unit
        // leaves before the check sees it.
        onceAfterUnit(&SM_A::sig_A2_entered, [this, pullFirst, next] {
            m_worker->setRequest(DownloadRequest);
            setupSimulationConfig(pullFirst ? QStringLiteral("no_unit") : next);
        });
        m_worker->start();
        if (pullFirst) {
            QTRY_VERIFY(m_recorder->count("A0") >= 3);
            QVERIFY(m_bus->select(next));
        }
        QTRY_COMPARE(m_recorder->count("DevConn"), 2);
        QTRY_VERIFY(m_recorder->from("DevConn", 1).count("A4") >= 3);
        QCOMPARE(m_bus->runs("download_FW"), 0);
        QCOMPARE(m_bus->writtenFlash(), QByteArray());
        QCOMPARE(m_recorder->count("FwDownloading"), 0);
        QCOMPARE(m_worker->request(), NoRequest);
        QCOMPARE(messages.count("SM_A: download request dropped " + where), 1);
    }

    // The same for a verification: it is answered as differing before the worker
    // reports the unit gone, which is what lets the flow leave its verifying state.
    void staleVerifyRequestAnswered_data()
    {
        QTest::addColumn<bool>("pullFirst");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("pulled") << true << QStringList { "A2", "scanning",          "A0",
                                                         "A1", "FwUploadedDiffers", "NoDevConn" };
        QTest::newRow("swapped") << false
                                 << QStringList { "A2",        "scanning", "readingInfo", "FwUploadedDiffers",
                                                  "NoDevConn", "DevConn" };
    }
    void staleVerifyRequestAnswered()
    {
        QFETCH(bool, pullFirst);
        QFETCH(QStringList, expected);
        QVERIFY(m_bus->select("current_revision"));
        create();
        onceAfterUnit(&SM_A::sig_A2_entered, [this, pullFirst] {
            m_worker->setRequest(VerifyRequest);
            setupSimulationConfig(pullFirst ? QStringLiteral("no_unit") : QStringLiteral("halo_erased"));
        });
        m_worker->start();
        if (pullFirst) {
            QTRY_VERIFY(m_recorder->count("A0") >= 3);
            QVERIFY(m_bus->select("current_revision"));
        }
        QTRY_COMPARE(m_recorder->count("DevConn"), 2);
        QTRY_VERIFY(m_recorder->from("DevConn", 1).count("A4") >= 3);
        QCOMPARE(m_recorder->from("DevConn").mid(2, expected.size()), expected);
        QCOMPARE(m_recorder->count("FwUploadedDiffers"), 1);
        QCOMPARE(m_recorder->count("FwUploading"), 0);
        QCOMPARE(m_worker->request(), NoRequest);
    }

    // A request that comes in while a new unit is being read was meant for the unit
    // before it: nobody has seen the new one yet. It is settled before the new unit
    // is announced; an answered verification is followed by one more report that
    // the old unit is gone, so that the flow is back in B1 for the announcement.
    void requestPostedWhileNewUnitIsRead_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("download") << int(DownloadRequest)
                                  << QStringList { "readingInfo", "NoDevConn", "DevConn", "A4", "A2" };
        QTest::newRow("verify") << int(VerifyRequest)
                                << QStringList { "readingInfo", "NoDevConn", "FwUploadedDiffers",
                                                 "NoDevConn",   "DevConn",   "A4",
                                                 "A2" };
    }
    void requestPostedWhileNewUnitIsRead()
    {
        QFETCH(int, request);
        QFETCH(QStringList, expected);
        MessageCapture messages;
        QVERIFY(m_bus->select("older_revision"));
        create();
        // The report right before identification, in the new-unit branch.
        auto reading = std::make_shared<std::atomic<bool>>(false);
        connect(
            m_worker, &SM_A::sig_readingInfo, m_worker, [reading] { *reading = true; }, Qt::DirectConnection);
        connect(
            m_worker, &SM_A::sig_NoDevConn, m_worker,
            [this, reading, request] {
                if (reading->exchange(false))
                    m_worker->setRequest(WorkerRequest(request));
            },
            Qt::DirectConnection);
        m_worker->start();
        QTRY_VERIFY(m_recorder->from("readingInfo").size() >= expected.size() + 3);
        QVERIFY(stopWorker(m_worker, 5000));
        QCOMPARE(m_recorder->from("readingInfo").mid(0, expected.size()), expected);
        QCOMPARE(m_recorder->count("FwDownloading") + m_recorder->count("FwUploading"), 0);
        QCOMPARE(m_bus->runs("download_FW"), 0);
        QCOMPARE(m_worker->request(), NoRequest);
        if (request == DownloadRequest)
            QCOMPARE(messages.count("SM_A: download request dropped before a new unit is announced"), 1);
        else
            QCOMPARE(
                messages.count("SM_A: verify request answered as differing before a new unit is announced"),
                1);
    }

    // The tool writes whichever single unit is in DFU mode, and the last check is a
    // device period old when the write starts: the unit written has to be checked
    // once more, right before.
    void downloadOnlyToTheCheckedUnit_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("swapTo");
        QTest::addColumn<bool>("desiredValid");
        QTest::addColumn<QString>("warning");
        const QString gone = QStringLiteral("is no longer the only unit in DFU mode");
        const QString wrong = QStringLiteral("is not of the product the firmware is for");
        QTest::newRow("swapped for another product") << "older_revision"
                                                     << "other_product" << true << gone;
        QTest::newRow("swapped for an empty OTP unit") << "older_revision"
                                                       << "blank_other" << true << gone;
        QTest::newRow("a second unit plugged in") << "older_revision"
                                                  << "two_units" << true << gone;
        QTest::newRow("unit of another product") << "other_product" << QString() << true << wrong;
        QTest::newRow("unit of unknown type") << "unknown_type" << QString() << true << wrong;
        QTest::newRow("unit of the product with other variant bytes")
            << "variant_unit" << QString() << true << wrong;
        QTest::newRow("invalid embedded image") << "unknown_type" << QString() << false << wrong;
    }
    void downloadOnlyToTheCheckedUnit()
    {
        QFETCH(QString, unit);
        QFETCH(QString, swapTo);
        QFETCH(bool, desiredValid);
        QFETCH(QString, warning);
        MessageCapture messages;
        QVERIFY(m_bus->select(unit));
        create();
        if (!desiredValid)
            m_worker->setDesiredProduct(ProductInfo(), false);
        onceAfterUnit(&SM_A::sig_A4_entered, [this, swapTo] {
            m_worker->setRequest(DownloadRequest);
            if (!swapTo.isEmpty())
                setupSimulationConfig(swapTo);
        });
        m_worker->start();
        QTRY_VERIFY(m_recorder->from("DevConn").size() >= 10);
        QCOMPARE(m_recorder->from("DevConn").mid(0, 5),
                 QStringList({ "DevConn", "A4", "A0", "A1", "NoDevConn" }));
        QCOMPARE(m_bus->runs("download_FW"), 0);
        QCOMPARE(m_bus->writtenFlash(), QByteArray());
        QCOMPARE(m_recorder->count("FwDownloading"), 0);
        QVERIFY2(messages.count(warning) == 1, qPrintable(messages.texts(QtWarningMsg).join('\n')));
    }

    // Stopping used to end the thread after 1000 ms whatever it was doing, also
    // in the middle of writing the unit's flash.
    void stopDuringWrite_data()
    {
        QTest::addColumn<bool>("atShutdown");
        QTest::newRow("finish request") << false;
        QTest::newRow("shutdown") << true;
    }
    void stopDuringWrite()
    {
        QFETCH(bool, atShutdown);
        qputenv("DFU_SIMULATOR_WRITE_SECONDS", "3");
        QVERIFY(m_bus->select("older_revision"));
        create();
        onceAfterUnit(&SM_A::sig_A4_entered, [this] { m_worker->setRequest(DownloadRequest); });
        m_worker->start();
        QTRY_COMPARE(m_recorder->count("FwDownloading"), 1);
        QVERIFY(m_worker->isWriting());
        MessageCapture messages;
        if (atShutdown) {
            QVERIFY(shutdownWorker(m_worker, 1000));
            QCOMPARE(m_worker, nullptr);
            QCOMPARE(messages.count("Oops, SM_A not dead yet"), 1);
        } else {
            // The window's finish request: asked to stop, not waited for, so the GUI
            // thread goes on; the write completes and the worker ends after it.
            QElapsedTimer waited;
            waited.start();
            stopWorkerOnFinish(m_worker);
            // Returned while the write still runs: a wait for the worker would have
            // lasted to the write's end, seconds away.
            QVERIFY(m_worker->isWriting());
            QVERIFY2(waited.elapsed() < 1500, qPrintable(QString::number(waited.elapsed())));
            QVERIFY(m_worker->isRunning());
            QVERIFY(messages.texts(QtInfoMsg).contains("Trying to stop sm_A"));
            QTRY_VERIFY_WITH_TIMEOUT(m_worker->isFinished(), 20000);
            QCOMPARE(messages.count("Oops, SM_A not dead yet"), 0);
        }
        QCOMPARE(m_bus->writtenFlash(), embeddedImage());
        QCOMPARE(
            messages.count("SM_A is writing the firmware to the unit; it stops when the write has ended"), 1);
        QCOMPARE(messages.count("terminating"), 0);
        settle();
        QCOMPARE(m_recorder->count("FwDownloaded"), 1);
    }

    // A tool run that outlasts the shutdown's bounds must not keep the program from
    // exiting, and must not be cut off either: the worker is left to end with the
    // tool, and it does once the tool has ended.
    void shutdownWithHangingTool_data()
    {
        QTest::addColumn<QString>("hanging");
        QTest::addColumn<QString>("signal");
        QTest::newRow("listing") << "list"
                                 << "scanning";
        QTest::newRow("read-back") << "upload"
                                   << "FwUploading";
        QTest::newRow("firmware write") << "download"
                                        << "FwDownloading";
    }
    void shutdownWithHangingTool()
    {
        QFETCH(QString, hanging);
        QFETCH(QString, signal);
        QTemporaryDir toolDir;
        QVERIFY(toolDir.isValid());
        const QString release = pathIn(toolDir, "release");
        const QString standIn = writeStandInTool(
            toolDir.path(), "hang",
            QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done\nexit 1").arg(release));
        if (hanging == QLatin1String("list"))
            toolCommands()[List] = ToolCommand { standIn, {} };
        else if (hanging == QLatin1String("upload"))
            toolCommands()[UploadFw] = ToolCommand { standIn, {} };
        else
            toolCommands()[DownloadFw] = ToolCommand { standIn, {} };
        QVERIFY(m_bus->select("older_revision"));
        create();
        const WorkerRequest request = hanging == QLatin1String("upload") ? VerifyRequest : DownloadRequest;
        onceAfterUnit(&SM_A::sig_A4_entered, [this, request] { m_worker->setRequest(request); });
        m_worker->start();
        QTRY_COMPARE(m_recorder->count(signal), 1);
        QTRY_VERIFY(m_worker->isInToolRun());
        MessageCapture messages;
        SM_A *const left = m_worker;
        QVERIFY(!shutdownWorker(m_worker, 300, 500));
        QCOMPARE(m_worker, nullptr);
        m_worker = left;
        QCOMPARE(messages.count("Oops, SM_A not dead yet"), 1);
        QCOMPARE(messages.count("SM_A: left running at exit"), 1);
        QCOMPARE(messages.count("terminating"), 0);
        QVERIFY(m_worker->isRunning());
        QVERIFY(m_worker->isInToolRun());
        QFile(release).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(m_worker->isFinished(), 20000);
        QVERIFY(!m_worker->isInToolRun());
    }

    // Escape or Q, and the shutdown after a close, during a read-back that takes
    // longer than their first waits: the read-back runs to its end and is reported,
    // the worker ends after it, and the finish request leaves the calling (GUI)
    // thread free meanwhile.
    void stopDuringReadBack_data()
    {
        QTest::addColumn<bool>("atShutdown");
        QTest::newRow("finish request") << false;
        QTest::newRow("shutdown") << true;
    }
    void stopDuringReadBack()
    {
        QFETCH(bool, atShutdown);
        QTemporaryDir toolDir;
        QVERIFY(toolDir.isValid());
        const QString release = pathIn(toolDir, "release");
        // At shutdown the test's thread is the one waiting, so the read-back ends by
        // itself, a little later than the shutdown's first wait; otherwise it ends
        // when the test says so.
        const QString body = atShutdown
            ? QStringLiteral("sleep 2\nexit 1")
            : QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done\nexit 1").arg(release);
        toolCommands()[UploadFw] = ToolCommand { writeStandInTool(toolDir.path(), "slow-read", body), {} };
        QVERIFY(m_bus->select("older_revision"));
        create();
        auto checksEnded = std::make_shared<std::atomic<int>>(0);
        connect(
            m_worker, &SM_A::sig_FwCheckEnded, m_worker, [checksEnded] { ++*checksEnded; },
            Qt::DirectConnection);
        onceAfterUnit(&SM_A::sig_A4_entered, [this] { m_worker->setRequest(VerifyRequest); });
        m_worker->start();
        QTRY_COMPARE(m_recorder->count("FwUploading"), 1);
        QTRY_VERIFY(m_worker->isInToolRun());
        QVERIFY(!m_worker->isWriting());
        MessageCapture messages;
        if (atShutdown) {
            QVERIFY(shutdownWorker(m_worker, 300, 60000));
            QCOMPARE(m_worker, nullptr);
            QCOMPARE(messages.count("Oops, SM_A not dead yet"), 1);
        } else {
            stopWorkerOnFinish(m_worker);
            QVERIFY(messages.texts(QtInfoMsg).contains("Trying to stop sm_A"));
            QVERIFY(m_worker->isRunning());
            QVERIFY(m_worker->isInToolRun());
            QCOMPARE(*checksEnded, 0);
            QFile(release).open(QIODevice::WriteOnly);
            QTRY_VERIFY_WITH_TIMEOUT(m_worker->isFinished(), 20000);
            QCOMPARE(messages.count("Oops, SM_A not dead yet"), 1);
        }
        QCOMPARE(*checksEnded, 1);
        QCOMPARE(messages.count("SM_A is waiting for the flashing tool; it stops when the tool has ended"),
                 1);
        QCOMPARE(messages.count("terminating"), 0);
        // No listing after the stop: the read-back was the last tool run.
        QCOMPARE(m_recorder->from("FwUploading").count("scanning"), 0);
    }
};

QTEST_GUILESS_MAIN(TestSM_A)
#include "test_sm_a.moc"
