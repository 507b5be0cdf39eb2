/*
 * Drives a flow state machine from outside and compares what it does with tables of expected
 * results. A test reports a unit through the worker's signals, lets the events run, and then looks
 * at the active state, the signals the machine emitted in order, the lines its guards printed and
 * the request left on the worker. The four objects a test needs are members that are set up in
 * sequence, worker before machine before recorder, and dropped again after every test row, so no
 * row sees the state of another. Most tests start from a machine already waiting in B1, since that
 * is where a reported unit is judged.
 */
#include "flowtestsupport.h"
#include "messagecapture.h"
#include "sm_a.h"
#include "sm_b.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The default target of the flow. Against it a unit reporting "C1" or "c2" counts as differing,
// and only an exact "C2" leads to verification.
const QString desiredRevision = QStringLiteral("C2");

} // namespace

// The flow machine fed by a real worker object that is never started: the test
// emits the worker's signals itself and reads the requests it is given.
class TestSM_B : public QObject
{
    Q_OBJECT

private:
    // The order of these members matters: the machine is built on the raw worker pointer and the
    // recorder on the raw machine pointer. Members are destroyed in reverse order, so users go
    // before what they use even if cleanup() has not run.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<SM_A> m_worker;
    std::unique_ptr<SM_B> m_machine;
    std::unique_ptr<SignalRecorder> m_recorder;

    // Needs the directory made by init(), so it must not be called before that or after cleanup().
    QString stdoutPath() const { return m_dir->path() + QStringLiteral("/stdout.txt"); }

    // Leaves a running machine in B1 with an empty signal record. The defaults describe a valid
    // image for product type 3 at revision C2, which is what driveTo() relies on to reach its
    // states.
    void build(quint8 desiredType = 3, const QString &revision = desiredRevision, bool desiredValid = true)
    {
        m_worker.reset(makeWorker());
        m_machine.reset(new SM_B(m_worker.get(), productOf(desiredType), revision, desiredValid));
        m_recorder.reset(new SignalRecorder(m_machine.get()));
        m_machine->start();
        // start() only schedules the start, so the event loop has to run until B1 is active. A
        // unit reported earlier would meet a machine that has no active state yet.
        QTRY_VERIFY(m_machine->configuration().contains(m_machine->B1));
        // Drops the signals of entering B1, so that later comparisons list only what the test
        // itself caused.
        m_recorder->names.clear();
    }
    // Gives a state only when exactly one is active. Before the start the configuration is empty
    // and the result is null, which currentName() turns into a printable text.
    QAbstractState *current() const
    {
        const auto states = m_machine->configuration();
        return states.size() == 1 ? *states.begin() : nullptr;
    }
    QString currentName() const { return current() ? current()->objectName() : QStringLiteral("<none>"); }

    // Reports a unit and returns what the guards printed on standard output.
    QStringList connectUnit(const DeviceInfo &info)
    {
        // The capture has to be open before the signal is emitted and stay open until the events
        // have settled, because the guards print while the machine judges the unit. It is stopped
        // before the lines are read.
        StdoutCapture capture(stdoutPath());
        emit m_worker->sig_DevConn(info);
        settle();
        capture.stop();
        return capture.lines();
    }
    // Finds a state by its short name. The colon is part of the match, so "B2" finds "B2: Conn. to
    // (DFU-SE) dev. with diff. FW rev."; an unknown short name gives null.
    QState *state(const QString &name) const
    {
        for (QState *s : { m_machine->B1, m_machine->B2, m_machine->B3, m_machine->B4, m_machine->B6,
                           m_machine->B7, m_machine->B8, m_machine->B9 }) {
            if (s->objectName().startsWith(name + QLatin1Char(':')))
                return s;
        }
        return nullptr;
    }
    // Brings the machine into one of its states by the way the flow gets there.
    bool driveTo(const QString &name)
    {
        // B1 is only checked, not driven to. For the other names the machine must already be in
        // B1, as each path begins by reporting a unit.
        if (name == QLatin1String("B1"))
            return current() == m_machine->B1;
        if (name == QLatin1String("B2"))
            connectUnit(unitRecord(true, 3, QStringLiteral("C1")));
        else if (name == QLatin1String("B3")) {
            // B3 is reached through B2: revision C1 differs from the wanted C2, which makes the
            // download available, and do_download() then takes the machine onward.
            connectUnit(unitRecord(true, 3, QStringLiteral("C1")));
            m_machine->do_download();
        } else if (name == QLatin1String("B4"))
            connectUnit(unitRecord(true, 3, desiredRevision));
        else if (name == QLatin1String("B6") || name == QLatin1String("B7")) {
            // B6 and B7 are both reached through B4. The matching revision C2 makes the machine
            // ask for a verification, and since no worker is running the test gives the answer
            // itself.
            connectUnit(unitRecord(true, 3, desiredRevision));
            settle();
            if (name == QLatin1String("B6"))
                emit m_worker->sig_FwUploadedMatches();
            else
                emit m_worker->sig_FwUploadedDiffers();
        } else if (name == QLatin1String("B8"))
            connectUnit(unitRecord(true, 43, QStringLiteral("K1")));
        else if (name == QLatin1String("B9"))
            connectUnit(unitRecord(true, 0, QString(), true));
        // Lets the last stimulus take effect before the state is compared. The result is false
        // when the machine ended elsewhere, so callers have to check it.
        settle();
        return current() == state(name);
    }

private slots:
    // Qt Test calls this before each test function and again before each data row, so every row
    // gets an empty directory for its captured output.
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }
    void cleanup()
    {
        // Tears down from user to used: the recorder watches the machine, and the machine holds
        // the worker's pointer. Qt Test also calls this after a failed row, when some of these may
        // still be null, which reset() accepts.
        m_recorder.reset();
        m_machine.reset();
        m_worker.reset();
        m_dir.reset();
    }

    // Sets the objects up by hand instead of through build(), because build() clears the very
    // signals examined here and leaves no room to add the debug connections before the start.
    void startsInB1()
    {
        MessageCapture messages;
        m_worker.reset(makeWorker());
        m_machine.reset(new SM_B(m_worker.get(), productOf(3), desiredRevision, true));
        m_recorder.reset(new SignalRecorder(m_machine.get()));
        m_machine->addDebugConnections();
        m_machine->start();
        // The signal of entering B1 is expected ahead of the "entered" record, and the same order
        // holds in the tables below. The comparison is retried because the start happens in the
        // event loop.
        QTRY_COMPARE(m_recorder->names, QStringList({ "UpgradeImpossible", "entered B1" }));
        QCOMPARE(currentName(), QStringLiteral("B1: No (DFU-SE) dev. conn."));
        QVERIFY(messages.texts().contains("SM_B: Add connections to show emitted signals"));
        // The inner quotes belong to the expected message text, while the announcement checked
        // before it has none.
        QVERIFY(messages.texts().contains("\"SM_B: /sig_UpgradeImpossible\""));
        QVERIFY(messages.texts().contains("\"SM_B: entered B1: No (DFU-SE) dev. conn.\""));
        QCOMPARE(m_worker->request(), NoRequest);
    }

    void stateNames()
    {
        build();
        const QStringList names { "B1: No (DFU-SE) dev. conn.",
                                  "B2: Conn. to (DFU-SE) dev. with diff. FW rev.",
                                  "B3: Upgrading FW",
                                  "B4: Uploading and verifying FW",
                                  "B6: FW in dev. matches",
                                  "B7: FW in dev. differs",
                                  "B8: Invalid (DFU-SE) dev. conn.",
                                  "B9: Conn. to (DFU-SE) dev. with Empty OTP." };
        QStringList actual;
        // Children are listed in the order they were added, so this pins down the creation order
        // as well as the names. A further direct child state would also fail the comparison; a
        // nested one would not be found.
        for (QAbstractState *s :
             m_machine->findChildren<QAbstractState *>(QString(), Qt::FindDirectChildrenOnly))
            actual << s->objectName();
        QCOMPARE(actual, names);
    }

    // The number of guard lines is part of the expectation: none for B9, one for B8, two for B2
    // and three for B4. A row can therefore fail although its target is right, when the type check
    // is called more or less often than before.
    void guards_data()
    {
        QTest::addColumn<DeviceInfo>("unit");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("signalsAfter");
        QTest::addColumn<QStringList>("guardLines");
        QTest::addColumn<int>("request");

        const QString line3 = QStringLiteral("device_has_valid_type(3): valid 1, device_type: 3");
        // DeviceConnected comes first, as it belongs to leaving B1; the signals of the target
        // follow and the "entered" record closes the list. No type check is printed for such a
        // unit, although its type is 0.
        QTest::newRow("empty OTP area")
            << unitRecord(true, 0, QString(), true) << "B9"
            << QStringList { "DeviceConnected", "UpgradeImpossible", "DifferingRevision", "entered B9" }
            << QStringList() << int(NoRequest);
        QTest::newRow("other product")
            << unitRecord(true, 43, QStringLiteral("K1")) << "B8"
            << QStringList { "DeviceConnected", "InvalidProduct", "entered B8" }
            << QStringList { "device_has_valid_type(3): valid 1, device_type: 43" } << int(NoRequest);
        QTest::newRow("desired product, older revision")
            << unitRecord(true, 3, QStringLiteral("C1")) << "B2"
            << QStringList { "DeviceConnected", "UpgradePossible", "DifferingRevision", "entered B2" }
            << QStringList { line3, line3 } << int(NoRequest);
        // The only row that expects a request: equal product and equal revision C2 lead to a
        // verification instead of an offer.
        QTest::newRow("desired product and revision")
            << unitRecord(true, 3, desiredRevision) << "B4"
            << QStringList { "DeviceConnected", "UploadingVerifying", "entered B4" }
            << QStringList { line3, line3, line3 } << int(VerifyRequest);
        // A missing revision counts as a differing one, so the unit gets the same offer as one
        // with C1.
        QTest::newRow("firmware of another product (no revision)")
            << unitRecord(true, 3, QString()) << "B2"
            << QStringList { "DeviceConnected", "UpgradePossible", "DifferingRevision", "entered B2" }
            << QStringList { line3, line3 } << int(NoRequest);
        QTest::newRow("revision differs only in case")
            << unitRecord(true, 3, QStringLiteral("c2")) << "B2"
            << QStringList { "DeviceConnected", "UpgradePossible", "DifferingRevision", "entered B2" }
            << QStringList { line3, line3 } << int(NoRequest);
        // With the valid flag off no transition is taken: two type checks are printed, yet no
        // signal is emitted and the machine keeps waiting for a usable report.
        QTest::newRow("OTP area not read: stays in B1")
            << unitRecord(false, 0, QString()) << "B1" << QStringList()
            << QStringList { "device_has_valid_type(3): valid 0, device_type: 0",
                             "device_has_valid_type(3): valid 0, device_type: 0" }
            << int(NoRequest);
    }
    void guards()
    {
        QFETCH(DeviceInfo, unit);
        QFETCH(QString, target);
        QFETCH(QStringList, signalsAfter);
        QFETCH(QStringList, guardLines);
        QFETCH(int, request);

        build();
        // Created after build(), so the messages of the start are not among those examined.
        MessageCapture messages;
        const QStringList printed = connectUnit(unit);
        // State names start with the short name, so the first two characters are enough to compare
        // with the table.
        QCOMPARE(currentName().left(2), target);
        QCOMPARE(m_recorder->names, signalsAfter);
        QCOMPARE(printed, guardLines);
        QCOMPARE(int(m_worker->request()), request);
        // The record is taken over only when B1 is left. For the row that stays in B1 the test
        // checks instead that no connection was logged.
        if (target != QLatin1String("B1")) {
            QCOMPARE(m_machine->deviceInfo.device_type, unit.device_type);
            QCOMPARE(m_machine->deviceInfo.fw_revision, unit.fw_revision);
            QCOMPARE(m_machine->deviceInfo.otp_info.blank, unit.otp_info.blank);
            QVERIFY(messages.texts().contains("Device connected with:\n " + deviceInfoText(unit)));
        } else {
            QCOMPARE(messages.count("Device connected with:"), 0);
        }
    }

    // A unit is offered the upgrade only where the written image could be confirmed
    // afterwards: identification confirms the firmware only when the block's product
    // equals the OTP area's, variant bytes included, so the offer uses that equality
    // too. A unit whose OTP area adds variant bytes was offered, written, never
    // confirmed and offered again after every write.
    void offeredOnlyWhereTheImageCanBeConfirmed_data()
    {
        // The variant is packed with its first byte lowest: 0x030201 holds the bytes 01 02 03,
        // 0xFFFF01 has only the first byte set to 01, and 0x00FFFF only the last one set to 00.
        // 0xFFFFFF means no variant bytes.
        QTest::addColumn<quint32>("desiredVariant");
        QTest::addColumn<quint32>("unitVariant");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("target");
        QTest::newRow("no variant bytes on either side") << 0xFFFFFFu << 0xFFFFFFu << "C1"
                                                         << "B2";
        QTest::newRow("unit with variant bytes 01 02 03") << 0xFFFFFFu << 0x030201u << "C1"
                                                          << "B8";
        QTest::newRow("unit with the first variant byte 01") << 0xFFFFFFu << 0xFFFF01u << "C1"
                                                             << "B8";
        QTest::newRow("unit with the last variant byte 00") << 0xFFFFFFu << 0x00FFFFu << "C1"
                                                            << "B8";
        // The comparison has to work in both directions: variant bytes on the image alone rule the
        // unit out just as variant bytes on the unit alone do.
        QTest::newRow("image with variant bytes, unit without") << 0x030201u << 0xFFFFFFu << "C1"
                                                                << "B8";
        QTest::newRow("image and unit with the same variant bytes") << 0x030201u << 0x030201u << "C1"
                                                                    << "B2";
        QTest::newRow("same variant bytes, desired revision") << 0x030201u << 0x030201u << "C2"
                                                              << "B4";
        // The revision is the wanted C2, yet the target is B8, so a matching revision must not
        // outweigh a differing product.
        QTest::newRow("other variant bytes, desired revision") << 0xFFFFFFu << 0x030201u << "C2"
                                                               << "B8";
    }
    void offeredOnlyWhereTheImageCanBeConfirmed()
    {
        QFETCH(quint32, desiredVariant);
        QFETCH(quint32, unitVariant);
        QFETCH(QString, revision);
        QFETCH(QString, target);
        // Built by hand because build() has no parameter for the variant of the wanted product.
        m_worker.reset(makeWorker());
        m_machine.reset(new SM_B(m_worker.get(), productOf(3, desiredVariant), desiredRevision, true));
        m_recorder.reset(new SignalRecorder(m_machine.get()));
        m_machine->start();
        QTRY_VERIFY(m_machine->configuration().contains(m_machine->B1));

        const DeviceInfo unit = unitRecord(true, 3, revision, false, unitVariant);
        MessageCapture messages;
        const QStringList printed = connectUnit(unit);
        QCOMPARE(currentName().left(2), target);
        // The guard line shows the types only, whatever the variant bytes.
        const QString line = QStringLiteral("device_has_valid_type(3): valid 1, device_type: 3");
        // The same counts as in the guards table: one check for B8, two for B2 and three for B4,
        // the only other target used in these rows.
        const int guardLines = target == QLatin1String("B8") ? 1 : target == QLatin1String("B2") ? 2 : 3;
        QStringList expectedLines;
        for (int i = 0; i < guardLines; ++i)
            expectedLines << line;
        QCOMPARE(printed, expectedLines);
        // What the confirmation will test once the image is written.
        const bool confirmable = productOf(3, desiredVariant) == unit.otp_info.product;
        // Ties the table to the equality itself. With 0xFFFFFF wanted and 0x030201 on the unit the
        // products differ, confirmable is false and the row must name B8; with 0x030201 on both
        // sides it must name another state.
        QCOMPARE(target != QLatin1String("B8"), confirmable);
    }

    // An unreadable embedded image gives type 0 and an empty revision; a unit whose
    // OTP type normalises to 0 then matched both and was offered a verification.
    void invalidEmbeddedImageOffersNothing_data()
    {
        QTest::addColumn<DeviceInfo>("unit");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("guardLines");
        QTest::newRow("unknown type, no firmware")
            << unitRecord(true, 0, QString()) << "B8"
            << QStringList { "device_has_valid_type(0): valid 1, device_type: 0" };
        QTest::newRow("unknown type, empty revision")
            << unitRecord(true, 0, QStringLiteral("")) << "B8"
            << QStringList { "device_has_valid_type(0): valid 1, device_type: 0" };
        // A unit of a real product is turned away too: the printed line shows the wanted type 0
        // against the unit's type 3.
        QTest::newRow("product unit") << unitRecord(true, 3, QStringLiteral("C1")) << "B8"
                                      << QStringList { "device_has_valid_type(0): valid 1, device_type: 3" };
        // An empty OTP area still leads to B9 without a type check, whatever the image is like.
        // The test then makes sure that this path offers nothing either.
        QTest::newRow("empty OTP area") << unitRecord(true, 0, QString(), true) << "B9" << QStringList();
    }
    void invalidEmbeddedImageOffersNothing()
    {
        QFETCH(DeviceInfo, unit);
        QFETCH(QString, target);
        QFETCH(QStringList, guardLines);
        build(0, QString(), false);
        QCOMPARE(connectUnit(unit), guardLines);
        QCOMPARE(currentName().left(2), target);
        // Looks through all recorded signals and not just the final state, so an offer made in
        // passing would be noticed as well.
        QVERIFY(!m_recorder->names.contains("UpgradePossible"));
        QVERIFY(!m_recorder->names.contains("UploadingVerifying"));
        QCOMPARE(m_worker->request(), NoRequest);
    }

    // A valid image whose block names a non-product (type 0) must not match either.
    void desiredTypeMustBeAProduct()
    {
        // Here the image is marked valid and both types are 0, so the types are equal and the
        // validity flag cannot be what turns the unit away.
        build(0, QString(), true);
        connectUnit(unitRecord(true, 0, QString()));
        QCOMPARE(currentName().left(2), QStringLiteral("B8"));
    }

    // Each row names a start state, one stimulus, the state expected afterwards and the signals
    // emitted in between. Rows with the same state twice check that the stimulus is ignored.
    void plainTransitions_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("stimulus");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("signalsAfter");
        QTest::newRow("B2 download") << "B2"
                                     << "DoDownload"
                                     << "B3" << QStringList { "DoDownload", "entered B3" };
        QTest::newRow("B2 unit gone") << "B2"
                                      << "NoDevConn"
                                      << "B1" << QStringList { "UpgradeImpossible", "entered B1" };
        QTest::newRow("B3 unit gone") << "B3"
                                      << "NoDevConn"
                                      << "B1" << QStringList { "UpgradeImpossible", "entered B1" };
        QTest::newRow("B4 matches") << "B4"
                                    << "Matches"
                                    << "B6" << QStringList { "FwMatches", "entered B6" };
        // Entering B7 makes the upgrade available again, which is why UpgradePossible appears here
        // and a later row starts a download from B7.
        QTest::newRow("B4 differs") << "B4"
                                    << "Differs"
                                    << "B7" << QStringList { "UpgradePossible", "FwDiffers", "entered B7" };
        QTest::newRow("B6 unit gone") << "B6"
                                      << "NoDevConn"
                                      << "B1" << QStringList { "UpgradeImpossible", "entered B1" };
        QTest::newRow("B7 download") << "B7"
                                     << "DoDownload"
                                     << "B3" << QStringList { "DoDownload", "entered B3" };
        QTest::newRow("B7 unit gone") << "B7"
                                      << "NoDevConn"
                                      << "B1" << QStringList { "UpgradeImpossible", "entered B1" };
        QTest::newRow("B8 unit gone") << "B8"
                                      << "NoDevConn"
                                      << "B1" << QStringList { "UpgradeImpossible", "entered B1" };
        QTest::newRow("B9 download") << "B9"
                                     << "DoDownload"
                                     << "B3" << QStringList { "DoDownload", "entered B3" };
        QTest::newRow("B9 unit gone") << "B9"
                                      << "NoDevConn"
                                      << "B1" << QStringList { "UpgradeImpossible", "entered B1" };
        // Signals without a transition in the current state change nothing.
        QTest::newRow("B1 ignores download") << "B1"
                                             << "DoDownload"
                                             << "B1" << QStringList { "DoDownload" };
        // An ignored worker signal leaves the list empty, while an ignored download still shows
        // DoDownload, because do_download() makes the machine emit that signal in any state.
        QTest::newRow("B1 ignores verify result") << "B1"
                                                  << "Matches"
                                                  << "B1" << QStringList();
        // A unit report during an upgrade must not be judged: the state stays, nothing is emitted
        // and, as the test also checks, no guard prints anything.
        QTest::newRow("B3 ignores unit report") << "B3"
                                                << "DevConn"
                                                << "B3" << QStringList();
        QTest::newRow("B3 ignores download") << "B3"
                                             << "DoDownload"
                                             << "B3" << QStringList { "DoDownload" };
        // B4 holds on when the unit goes away and is left by the answer to the verification. Code
        // that brings the machine back to B1 has to supply that answer first.
        QTest::newRow("B4 ignores unit gone") << "B4"
                                              << "NoDevConn"
                                              << "B4" << QStringList();
        QTest::newRow("B4 ignores download") << "B4"
                                             << "DoDownload"
                                             << "B4" << QStringList { "DoDownload" };
        QTest::newRow("B6 ignores unit report") << "B6"
                                                << "DevConn"
                                                << "B6" << QStringList();
        QTest::newRow("B6 ignores download") << "B6"
                                             << "DoDownload"
                                             << "B6" << QStringList { "DoDownload" };
        QTest::newRow("B8 ignores download") << "B8"
                                             << "DoDownload"
                                             << "B8" << QStringList { "DoDownload" };
        QTest::newRow("B2 ignores verify result") << "B2"
                                                  << "Differs"
                                                  << "B2" << QStringList();
    }
    void plainTransitions()
    {
        QFETCH(QString, from);
        QFETCH(QString, stimulus);
        QFETCH(QString, to);
        QFETCH(QStringList, signalsAfter);

        build();
        QVERIFY2(driveTo(from), qPrintable("could not reach " + from + ", in " + currentName()));
        // The way to the start state leaves signals and a request behind, for example a
        // VerifyRequest after passing B4. Both are cleared so that only the effect of the stimulus
        // is compared.
        m_recorder->names.clear();
        m_worker->setRequest(NoRequest);
        // Opened only now because driveTo() captures to the same file through connectUnit(), and
        // the guard lines of getting here do not belong to the result.
        StdoutCapture capture(stdoutPath());
        if (stimulus == QLatin1String("DoDownload"))
            m_machine->do_download();
        else if (stimulus == QLatin1String("NoDevConn"))
            emit m_worker->sig_NoDevConn();
        else if (stimulus == QLatin1String("Matches"))
            emit m_worker->sig_FwUploadedMatches();
        else if (stimulus == QLatin1String("Differs"))
            emit m_worker->sig_FwUploadedDiffers();
        else if (stimulus == QLatin1String("DevConn"))
            emit m_worker->sig_DevConn(unitRecord(true, 3, QStringLiteral("C1")));
        settle();
        capture.stop();
        QCOMPARE(currentName().left(2), to);
        QCOMPARE(m_recorder->names, signalsAfter);
        QCOMPARE(capture.lines(), QStringList());
        // A download is requested on entering B3 and not while staying there: B2 to B3 expects
        // DownloadRequest, B3 to B3 expects NoRequest. All other rows expect no request.
        QCOMPARE(m_worker->request(), to == QLatin1String("B3") && from != to ? DownloadRequest : NoRequest);
    }

    // The record is copied on leaving B1, before the target's entry signals, and
    // dropped again on the way back.
    void deviceInfoLifecycle()
    {
        build();
        DeviceInfo seenAtConnect;
        // The record is copied inside the slot, at the moment of the signal. Reading it after the
        // events have settled would not show whether it was already filled in when the signal went
        // out.
        connect(m_machine.get(), &SM_B::sig_DeviceConnected, this,
                [this, &seenAtConnect] { seenAtConnect = m_machine->deviceInfo; });
        DeviceInfo atUpgradePossible;
        connect(m_machine.get(), &SM_B::sig_UpgradePossible, this,
                [this, &atUpgradePossible] { atUpgradePossible = m_machine->deviceInfo; });
        connectUnit(unitRecord(true, 3, QStringLiteral("C1")));
        QCOMPARE(seenAtConnect.fw_revision, QStringLiteral("C1"));
        QCOMPARE(atUpgradePossible.fw_revision, QStringLiteral("C1"));
        emit m_worker->sig_NoDevConn();
        settle();
        QCOMPARE(currentName().left(2), QStringLiteral("B1"));
        // Back in B1 the record must be blank again, with the valid flag off and a null revision,
        // so that nothing of the departed unit is left to be read.
        QVERIFY(!m_machine->deviceInfo.valid);
        QVERIFY(m_machine->deviceInfo.fw_revision.isNull());
    }

    // A unit replaced while the flow waits: the machine is back in B1 by the time
    // the new unit is reported, even when both reports are queued back to back.
    void replacedUnitJudgedAfresh()
    {
        build();
        connectUnit(unitRecord(true, 3, QStringLiteral("C1")));
        QCOMPARE(currentName().left(2), QStringLiteral("B2"));
        // Deliberately not followed by settle(), so the new unit's report comes directly behind
        // this one.
        emit m_worker->sig_NoDevConn();
        const QStringList printed = connectUnit(unitRecord(true, 43, QStringLiteral("K1")));
        QCOMPARE(currentName().left(2), QStringLiteral("B8"));
        QCOMPARE(m_machine->deviceInfo.device_type, quint8(43));
        // A single line with type 43 shows that the new unit was judged once and against its own
        // data, not that of the old one.
        QCOMPARE(printed, QStringList { "device_has_valid_type(3): valid 1, device_type: 43" });
    }

    // The worker answers a verification meant for a unit that was replaced, then
    // reports the old unit gone once more before announcing the new one: the
    // machine leaves B4 and is in B1 in time to judge the new unit.
    void lateVerifyAnswerBeforeNewUnit()
    {
        build();
        QVERIFY(driveTo("B4"));
        // Traced step by step: B4 ignores the first report, the answer moves the machine to B7,
        // the second report takes it to B1, and there the new unit of type 43 is judged and ends
        // in B8.
        emit m_worker->sig_NoDevConn();
        emit m_worker->sig_FwUploadedDiffers();
        emit m_worker->sig_NoDevConn();
        connectUnit(unitRecord(true, 43, QStringLiteral("K1")));
        QCOMPARE(currentName().left(2), QStringLiteral("B8"));
        // Keeps only the state entries and drops the other signals. B4 is in the list because the
        // record was last cleared in build(), before driveTo() ran.
        QCOMPARE(m_recorder->names.filter(QRegularExpression("^entered ")),
                 QStringList({ "entered B4", "entered B7", "entered B1", "entered B8" }));
        QCOMPARE(m_machine->deviceInfo.device_type, quint8(43));
    }

    // Stopping the machine (on the finish request and at shutdown) is no unit report.
    void stopInB1()
    {
        build();
        MessageCapture messages;
        // The spy has to exist before stop() is called, since the machine reports the stop by a
        // signal and the test waits for exactly one.
        QSignalSpy stopped(m_machine.get(), &QStateMachine::stopped);
        m_machine->stop();
        QTRY_COMPARE(stopped.count(), 1);
        QCOMPARE(m_recorder->names, QStringList());
        QCOMPARE(messages.count("Device connected with:"), 0);
    }

    void debugTraceOfEveryState()
    {
        // The capture, the recorder and the debug connections are all in place before the start,
        // and nothing is cleared later. Otherwise the two counts compared at the end would cover
        // different spans.
        MessageCapture messages;
        m_worker.reset(makeWorker());
        m_machine.reset(new SM_B(m_worker.get(), productOf(3), desiredRevision, true));
        m_recorder.reset(new SignalRecorder(m_machine.get()));
        m_machine->addDebugConnections();
        m_machine->start();
        settle();
        for (const char *name : { "B2", "B3" }) {
            // Returns the machine to B1, where driveTo() has to begin. In the first round it is
            // there already and the report changes nothing.
            emit m_worker->sig_NoDevConn();
            settle();
            QVERIFY(driveTo(name));
        }
        emit m_worker->sig_NoDevConn();
        settle();
        // B4 is left out because it ignores the report that the unit is gone, so the next round
        // could not get back to B1. It is still visited on the way to B6 and B7.
        for (const char *name : { "B6", "B7", "B8", "B9" }) {
            emit m_worker->sig_NoDevConn();
            settle();
            QVERIFY(driveTo(name));
        }
        for (QState *s : { m_machine->B1, m_machine->B2, m_machine->B3, m_machine->B4, m_machine->B6,
                           m_machine->B7, m_machine->B8, m_machine->B9 }) {
            const QString text = "\"SM_B: entered " + s->objectName() + "\"";
            // Every entry must be traced exactly once. The message carries the full state name and
            // the recorder the short one, hence the shortening. Equal counts could both be zero,
            // which the next check rules out.
            QCOMPARE(messages.texts().count(text), m_recorder->count("entered " + s->objectName().left(2)));
            QVERIFY2(messages.texts().contains(text), qPrintable(text));
        }
        for (const char *name :
             { "UpgradeImpossible", "UpgradePossible", "DifferingRevision", "DoDownload",
               "UploadingVerifying", "FwMatches", "FwDiffers", "DeviceConnected", "InvalidProduct" }) {
            QCOMPARE(messages.texts().count(QStringLiteral("\"SM_B: /sig_%1\"").arg(name)),
                     m_recorder->count(name));
            // Makes the comparison above meaningful: a signal that was never emitted would
            // otherwise pass with zero on both sides.
            QVERIFY(m_recorder->count(name) > 0);
        }
    }
};

// Runs the tests with a core application only, which gives the state machine its event loop
// without needing a display. The moc output is included afterwards because the Q_OBJECT class is
// defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSM_B)
#include "test_sm_b.moc"
