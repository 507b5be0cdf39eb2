#include "flowtestsupport.h"
#include "fwinfo.h"
#include "messagecapture.h"
#include "simulatorbackend.h"
#include "sm_a.h"
#include "sm_b.h"
#include "workdir.h"
#include "workershutdown.h"

#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

// Both machines together, as the program runs them: the worker polls the simulator
// script on its thread, the flow machine judges what it reports on this one.
class TestFlow : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SimulatedBus> m_bus;
    SM_A *m_worker = nullptr;
    std::unique_ptr<SM_B> m_machine;
    std::unique_ptr<SignalRecorder> m_flow;
    std::unique_ptr<SignalRecorder> m_unit;
    FW_Info m_desired;

    QStringList statesEntered() const { return m_flow->names.filter(QRegularExpression("^entered ")); }
    QString current() const
    {
        const auto states = m_machine->configuration();
        return states.size() == 1 ? (*states.begin())->objectName().left(2) : QStringLiteral("<none>");
    }

    void build(const QString &configuration, const ProductInfo &desiredProduct,
               const QString &desiredRevision, bool desiredValid)
    {
        QVERIFY(m_bus->select(configuration));
        m_worker = makeWorker();
        m_unit.reset(new SignalRecorder(m_worker));
        m_machine.reset(new SM_B(m_worker, desiredProduct, desiredRevision, desiredValid));
        m_flow.reset(new SignalRecorder(m_machine.get()));
        // As at start-up: the worker polls once the machine runs.
        connect(m_machine.get(), &QStateMachine::started, m_worker, [this] { m_worker->start(); });
    }
    void build(const QString &configuration)
    {
        build(configuration, m_desired.product, m_desired.revision, m_desired.valid);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(prepareProcess());
        m_desired = readFwInfo(workFilePath(FirmwareBin));
        QVERIFY(m_desired.valid);
        QCOMPARE(m_desired.product.type, quint8(3));
        QCOMPARE(m_desired.revision, QStringLiteral("C2"));
    }
    void init()
    {
        m_bus.reset(new SimulatedBus);
        QVERIFY(m_bus->isValid());
    }
    void cleanup()
    {
        if (m_machine)
            m_machine->stop();
        if (m_worker) {
            QVERIFY(stopWorker(m_worker, 10000));
            delete m_worker;
            m_worker = nullptr;
        }
        m_flow.reset();
        m_unit.reset();
        m_machine.reset();
        m_bus.reset();
    }

    void upgradeThenVerify()
    {
        build("older_revision");
        m_machine->start();
        QTRY_COMPARE(current(), QStringLiteral("B2"));
        QCOMPARE(m_machine->deviceInfo.fw_revision, QStringLiteral("C1"));
        QCOMPARE(m_flow->names,
                 QStringList({ "UpgradeImpossible", "entered B1", "DeviceConnected", "UpgradePossible",
                               "DifferingRevision", "entered B2" }));
        m_machine->do_download();
        QTRY_COMPARE(current(), QStringLiteral("B6"));
        QCOMPARE(statesEntered(),
                 QStringList(
                     { "entered B1", "entered B2", "entered B3", "entered B1", "entered B4", "entered B6" }));
        QCOMPARE(m_bus->runs("download_FW"), 1);
        QCOMPARE(m_bus->writtenFlash(), embeddedImage());
        QCOMPARE(m_machine->deviceInfo.fw_revision, QStringLiteral("C2"));
        QCOMPARE(m_flow->count("FwMatches"), 1);
        QCOMPARE(m_unit->count("FwUploadedMatches"), 1);
    }

    void mismatchOffersDownloadAgain()
    {
        build("verify_mismatch");
        m_machine->start();
        QTRY_COMPARE(current(), QStringLiteral("B7"));
        QCOMPARE(statesEntered(), QStringList({ "entered B1", "entered B4", "entered B7" }));
        QCOMPARE(m_flow->from("entered B4"),
                 QStringList({ "entered B4", "UpgradePossible", "FwDiffers", "entered B7" }));
        m_machine->do_download();
        QTRY_COMPARE(statesEntered().size(), 7);
        QTRY_COMPARE(current(), QStringLiteral("B7"));
        QCOMPARE(statesEntered(),
                 QStringList({ "entered B1", "entered B4", "entered B7", "entered B3", "entered B1",
                               "entered B4", "entered B7" }));
        QCOMPARE(m_bus->runs("download_FW"), 1);
        QCOMPARE(m_unit->count("FwUploadedDiffers"), 2);
    }

    // The worker resets its record at A1 right after reporting a unit that vanished
    // at once. The flow judges and keeps the record as it was reported, not whatever
    // the worker holds by the time the report is handled.
    void reportedRecordSurvivesTheWorkersReset()
    {
        build("older_revision");
        auto passesAfterReport = std::make_shared<std::atomic<int>>(-1);
        connect(
            m_worker, &SM_A::sig_DevConn, m_worker,
            [passesAfterReport] {
                if (passesAfterReport->load() < 0) {
                    setupSimulationConfig(QStringLiteral("no_unit"));
                    *passesAfterReport = 0;
                }
            },
            Qt::DirectConnection);
        connect(
            m_worker, &SM_A::sig_A1_entered, m_worker,
            [passesAfterReport] {
                if (passesAfterReport->load() >= 0)
                    ++*passesAfterReport;
            },
            Qt::DirectConnection);
        MessageCapture messages;
        m_machine->start();
        QTRY_VERIFY(m_worker->isRunning());
        // Hold this thread, and with it the flow, until the worker has reset its record.
        for (int i = 0; i < 500 && passesAfterReport->load() < 2; ++i)
            QThread::msleep(10);
        QVERIFY(passesAfterReport->load() >= 2);
        settle();
        QCOMPARE(m_flow->from("DeviceConnected").mid(0, 4),
                 QStringList({ "DeviceConnected", "UpgradePossible", "DifferingRevision", "entered B2" }));
        QVERIFY(messages.texts(QtInfoMsg).contains(
            "Device connected with:\n DeviceInfo:\n\tDevice type:\t3\n\tFW_revision:\tC1\n"));
        // The unit is gone: back in B1 with the record dropped.
        QTRY_COMPARE(current(), QStringLiteral("B1"));
        QVERIFY(!m_machine->deviceInfo.valid);
    }

    // With an unreadable embedded image the desired type is 0 and the revision empty;
    // a unit whose OTP type normalises to 0 matched both and was offered a
    // verification (and the install button after it).
    void invalidEmbeddedImageOffersNothing_data()
    {
        QTest::addColumn<QString>("configuration");
        QTest::addColumn<QString>("state");
        QTest::newRow("unknown type") << "unknown_type"
                                      << "B8";
        QTest::newRow("product unit") << "older_revision"
                                      << "B8";
        QTest::newRow("empty OTP area") << "blank_otp"
                                        << "B9";
    }
    void invalidEmbeddedImageOffersNothing()
    {
        QFETCH(QString, configuration);
        QFETCH(QString, state);
        const FW_Info unreadable;
        build(configuration, unreadable.product, unreadable.revision, unreadable.valid);
        m_machine->start();
        QTRY_COMPARE(current(), state);
        QTRY_VERIFY(m_unit->from("DevConn").count("A4") >= 3);
        QCOMPARE(current(), state);
        QCOMPARE(m_flow->count("UpgradePossible"), 0);
        QCOMPARE(m_flow->count("UploadingVerifying"), 0);
        QCOMPARE(m_unit->count("FwUploading"), 0);
        QCOMPARE(m_worker->request(), NoRequest);
    }
};

QTEST_GUILESS_MAIN(TestFlow)
#include "test_flow.moc"
