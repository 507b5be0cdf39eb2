#include "e2escenarios.h"
#include "testcompat.h"

#include "appobjects.h"
#include "guisettings.h"
#include "installbutton.h"
#include "logwindow.h"
#include "logwindowdialog.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "messagehandler.h"
#include "programscenarios.h"
#include "progressbar.h"
#include "servicerecords.h"
#include "sessionlog.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "statusmodel.h"
#include "unitscenarios.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

const QString &serial = unitSerial;
// A unit of another product that turns up while the first is offered the upgrade.
const QString &otherSerial = otherUnitSerial;
// Nothing connected: what to do first, with the cable hint.
const QString cableHint = QStringLiteral("No unit in upgrade mode is connected: follow steps 1 to 4. The USB "
                                         "cable must have a 'Type B' plug and a "
                                         "'Type A' plug.");
const QString multipleUnitsText
    = QStringLiteral("More than one unit is connected. Connect only the unit you want to upgrade.");
// After a write, until the unit is back: what was written, or why not.
const QString writtenText = QStringLiteral(
    "The firmware has been written. To check it, repeat steps 1 to 4: power off, wait, hold MODEL while "
    "connecting power.");
// A failed write: why, what that may mean for the unit, and what to do now (or
// what the check of it then found).
QString writeFailedText(const QString &reason, const QStringList &after)
{
    return (QStringList { QStringLiteral("The firmware could not be written: %1.").arg(reason) } + after)
        .join(QLatin1Char(' '));
}
const QString incompleteNote = QStringLiteral(
    "The unit may hold an incomplete firmware until it is written again, which always works.");
// While the unit whose write failed is connected and offered the write.
const QString clickAgainAdvice = QStringLiteral("Keep the unit connected and click the button to try again.");
// While it is not (gone, being read, or not offered).
const QString reconnectAdvice
    = QStringLiteral("Repeat steps 1 to 4, then click the button to write it again.");
const QString checkDiffersNote = QStringLiteral("The check found a difference.");
// The check after a write found a difference.
const QString fwDiffersText
    = QStringLiteral("FW differs: the check found a difference to this firmware. Click the button to write "
                     "it again; if this happens again, ask Vantora service: the program keeps its log.");
// A close during a write: the window waits for the write.
QString closingText()
{
    return QStringLiteral("The firmware is being written. The window closes when it is done.");
}
// A second unit of this product, never written, with a serial number of its own.
const QString secondSerial = QStringLiteral("3276387B3099");
constexpr int flashSize = unitFlashSize;
// Long enough for a write and read-back of the image through the real tool on a
// busy two-core machine with the units' fast timing (about 2 s unloaded). A failed
// wait costs three times this: the test library waits on to report a late success.
constexpr int flowTimeoutMs = 40000;
// A write, re-entry and read-back with the chip's own times (about 40 s).
constexpr int realisticFlowTimeoutMs = 150000;

// The window as WindowTrace::describeWindow() writes it down.
QString shows(const QString &status, bool enabled, const QString &bar)
{
    return QStringLiteral("status \"%1\", button %2, bar %3")
        .arg(status, enabled ? QStringLiteral("enabled") : QStringLiteral("disabled"), bar);
}

QString line(const QString &step, const QString &status, bool enabled, const QString &bar)
{
    return step + QStringLiteral(": ") + shows(status, enabled, bar);
}

QString connectedTo(const QString &shortName)
{
    return QStringLiteral("Connected to a %1.").arg(shortName);
}

// A unit of another product: what to do instead.
QString otherProductText(const QString &shortName)
{
    return QStringLiteral(
               "Connected to a %1: this program upgrades only the Halo-7. Disconnect it and connect a "
               "Halo-7.")
        .arg(shortName);
}
const QString unknownProductText = QStringLiteral(
    "The connected unit does not say which product it is, so this program cannot upgrade it. "
    "Disconnect it; if it is a Halo-7, ask Vantora service: the program keeps its log.");

QString runningOn(const QString &shortName, const QString &revision)
{
    return QStringLiteral("Connected to a %1 with firmware version %2").arg(shortName, revision);
}

} // namespace

class DeviceScenarios : public UnitScenarios
{
    Q_OBJECT

public:
    DeviceScenarios()
        : UnitScenarios(flowTimeoutMs)
    {
    }

private:
    QScopedPointer<WindowTrace> m_trace;
    // Every text the status line took, in order (the trace has only the flow's steps).
    QStringList m_said;

    // The program started, and what its window shows written down from then on.
    bool startProgram()
    {
        if (!UnitScenarios::startProgram())
            return false;
        m_trace.reset(new WindowTrace);
        m_said.clear();
        StatusModel *status = mainWindow->findChild<StatusModel *>();
        if (!status)
            return false;
        // Connected after the window's own view: the label has the new text by then.
        connect(status, &StatusModel::changed, this,
                [this] { m_said << WindowTrace::visibleText(mainWindow->statusLabel->text()); });
        return true;
    }

    QString statusShown() const { return WindowTrace::visibleText(mainWindow->statusLabel->text()); }

    // The tool's writes start `seconds` late: long enough for the test to act while
    // the program waits for the write (plug a unit in, press Escape, close the window).
    bool slowWrites(int seconds)
    {
        return wrapTool(QStringLiteral("case \" $* \" in *\" -D \"*) sleep %1 ;; esac").arg(seconds));
    }

    // Clicked, and the program waiting for the tool's write.
    void clickAndWaitForTheWrite()
    {
        const int started = downloads();
        click();
        QTRY_VERIFY_WITH_TIMEOUT(downloads() == started + 1 && sm_A->isWriting(), flowTimeoutMs);
    }

    // The program's event loop ends once no window that ends it on closing is left
    // on screen (the scenario runs no event loop of the program's own).
    static bool programWouldEnd()
    {
        if (!QGuiApplication::quitOnLastWindowClosed())
            return false;
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::none_of(windows.cbegin(), windows.cend(), [](const QWidget *window) {
            return window->isVisible() && window->testAttribute(Qt::WA_QuitOnClose);
        });
    }

    // The events of the upgrade history, "write ended 0" with the tool's exit code.
    QStringList historyEvents() const
    {
        QStringList events;
        const QByteArray history = readFile(upgradeHistoryPath());
        for (const QByteArray &text : history.split('\n')) {
            if (text.isEmpty())
                continue;
            const QJsonObject event = QJsonDocument::fromJson(text).object();
            QString name = event.value("event").toString();
            if (event.contains("code"))
                name += ' ' + QString::number(event.value("code").toInt());
            events << name;
        }
        return events;
    }

    QString desired() const { return GUI_Config.desiredRevision; }

    // A unit of a product this program must never write: named on the status line,
    // the button disabled, its memory untouched however long it stays connected.
    void checkNeverWritten(const QString &typeByte, const QString &productWord, const QString &shortName,
                           const QString &whatToDo)
    {
        QVERIFY(!makeImage("own.bin", { "--revision", "C1", "--product", productWord }).isEmpty());
        QVERIFY(createUnit("own.bin", { "--otp-type", typeByte, "--reenter-after", "1" }));
        const QByteArray flashBefore = dump("flash");
        const QByteArray otpBefore = dump("otp");
        QCOMPARE(flashBefore.size(), flashSize);

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B8);
        const QStringList expected = {
            line("B1", cableHint, false, "hidden"),
            line("connected", connectedTo(shortName), false, "hidden"),
            line("B8", whatToDo, false, "hidden"),
        };
        QCOMPARE(m_trace->entries, expected);
        LET_WORKER_CHECK(10);
        QCOMPARE(m_trace->entries, expected);

        // The button enabled by hand (A) and clicked: the flow posts no write for this
        // unit, and so no bar starts.
        QTest::keyClick(mainWindow, Qt::Key_A);
        QVERIFY(mainWindow->installButton->isEnabled());
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QCOMPARE(WindowTrace::describeWindow(), shows(whatToDo, true, "hidden"));
        LET_WORKER_CHECK(5);
        QVERIFY(inState(sm_B->B8));
        QCOMPARE(sm_A->request(), NoRequest);

        // A write request reaching the worker all the same: its own check of the unit
        // refuses it before the tool runs.
        const int requested = m_trace->entries.size();
        sm_A->setRequest(DownloadRequest);
        const QString refused
            = QStringLiteral("SM_A: download dropped: unit \"%1\" is not of the product the firmware is for")
                  .arg(serial);
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(refused), flowTimeoutMs);
        // The worker starts over and finds the same unit again.
        QTRY_VERIFY_WITH_TIMEOUT(m_trace->entries.size() >= requested + 3 && inState(sm_B->B8),
                                 flowTimeoutMs);
        QCOMPARE(m_trace->entries.mid(requested, 3),
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo(shortName), false, "hidden"),
                     line("B8", whatToDo, false, "hidden"),
                 }));

        QCOMPARE(downloads(), 0);
        QCOMPARE(readBacks(), 0);
        QCOMPARE(mode(), QStringLiteral("dfu"));
        QVERIFY(dump("flash") == flashBefore);
        QVERIFY(dump("otp") == otpBefore);
    }

    void upgradeOlderUnit(const QStringList &settings, int timeoutMs, bool recordsWritable = true)
    {
        const bool realisticTiming = settings.contains(QStringLiteral("realistic"));
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QCOMPARE(older.size(), m_embedded.size());
        QVERIFY(older != m_embedded);
        QVERIFY(createUnit("older.bin", QStringList { "--otp-type", "3" } + settings));
        QVERIFY(dump("flash") == flashHolding(older));

        QVERIFY(startProgram());
        QCOMPARE(desired(), QStringLiteral("C2"));
        WAIT_FOR(sm_B->B2);
        QCOMPARE(m_trace->entries,
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B2", runningOn("Halo-7", "C1"), true, "hidden"),
                 }));
        // Offered, not written.
        LET_WORKER_CHECK(3);
        QCOMPARE(downloads(), 0);

        // What the bar shows while the unit is written: each value it takes, and now
        // and then the bytes the unit has taken in by then, until it leaves the bus.
        struct Sample
        {
            int bar;
            qint64 bytes;
        };
        QList<int> values;
        QList<Sample> samples;
        bool leftTheBus = false;
        int valueWhenLeft = -1;
        // The highest share the tool has reported in the worker's current run (write
        // or read-back), -1 before its first report. Kept on the worker's thread as
        // it emits, so it is up to date before the window shows the report.
        std::atomic<int> reportedInRun { -1 };
        // And each share it has reported in that run: the bar may show only these
        // (and the 0 it starts from).
        std::mutex reportsLock;
        QSet<int> reportedShares;
        const auto runStarts = [&] {
            std::lock_guard<std::mutex> hold(reportsLock);
            reportedShares.clear();
            reportedInRun = -1;
        };
        QMetaObject::Connection onRunStart
            = connect(sm_A, &SM_A::sig_FwDownloading, sm_A, runStarts, Qt::DirectConnection);
        QMetaObject::Connection onReadBackStart
            = connect(sm_A, &SM_A::sig_FwUploading, sm_A, runStarts, Qt::DirectConnection);
        QMetaObject::Connection onReport = connect(
            sm_A, &SM_A::sig_FwProgress, sm_A,
            [&](int percent) {
                std::lock_guard<std::mutex> hold(reportsLock);
                reportedShares.insert(percent);
                if (percent > reportedInRun)
                    reportedInRun = percent;
            },
            Qt::DirectConnection);
        // Values the bar took beyond what the tool had reported by then (a clock
        // run), or that the tool never reported.
        QStringList aheadOfTheTool;
        const auto checkAgainstReports = [&](const char *phase, int value) {
            // The window's queued connection to the reports was made before the
            // direct one above, so the worker posts a share to the window a moment
            // before it counts it here: the bar may show it first. The worker does
            // not wait for this thread, so a short wait sees it counted.
            QElapsedTimer waited;
            waited.start();
            for (;;) {
                {
                    std::lock_guard<std::mutex> hold(reportsLock);
                    if (value <= 0 || (value <= reportedInRun && reportedShares.contains(value)))
                        break;
                }
                if (waited.elapsed() > 5000)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard<std::mutex> hold(reportsLock);
            if (value > 0 && value > reportedInRun)
                aheadOfTheTool << QStringLiteral("%1 %2% with %3% reported")
                                      .arg(QLatin1String(phase))
                                      .arg(value)
                                      .arg(reportedInRun.load());
            else if (value > 0 && !reportedShares.contains(value))
                aheadOfTheTool << QStringLiteral("%1 %2%, a share the tool did not report")
                                      .arg(QLatin1String(phase))
                                      .arg(value);
        };
        // Where each bar stands the moment its run begins (after the window's own
        // handler has started it).
        int writeStartedAt = -1;
        int readBackStartedAt = -1;
        QMetaObject::Connection onWriteShown = connect(sm_B->B3, &QState::entered, this, [&] {
            if (writeStartedAt < 0)
                writeStartedAt = mainWindow->progressBar->value();
        });
        QMetaObject::Connection onReadBackShown = connect(sm_B, &SM_B::sig_UploadingVerifying, this, [&] {
            if (readBackStartedAt < 0)
                readBackStartedAt = mainWindow->progressBar->value();
        });
        // The read-back bar's last value before the flow leaves the check.
        int readBackLast = -1;
        QMetaObject::Connection onCheckEnds = connect(
            sm_B->B4, &QState::exited, this, [&] { readBackLast = mainWindow->progressBar->value(); });
        QMetaObject::Connection onValue
            = connect(mainWindow->progressBar, &QProgressBar::valueChanged, this, [&](int value) {
                  if (inState(sm_B->B3) && !leftTheBus) {
                      values << value;
                      checkAgainstReports("write", value);
                  }
              });
        // And every value while it is read back, from the run's start at 0 on.
        QList<int> readBackValues;
        QMetaObject::Connection onReadBack
            = connect(mainWindow->progressBar, &QProgressBar::valueChanged, this, [&](int value) {
                  if (inState(sm_B->B4)) {
                      readBackValues << value;
                      checkAgainstReports("read-back", value);
                  }
              });
        QMetaObject::Connection onLeave = connect(sm_B->B1, &QState::entered, this, [&] {
            if (!leftTheBus && !values.isEmpty()) {
                leftTheBus = true;
                valueWhenLeft = mainWindow->progressBar->value();
            }
        });
        // The unit's own count of what it has taken in restarts with each connection:
        // the program sees the unit leave the bus only at its next poll, so a sample
        // taken after the leave would pair the full bar with the next connection's
        // count. Only samples of the connection that is being written are kept.
        const auto field = [](const QString &state, const QString &name) {
            return state.section(name + QLatin1Char('='), 1, 1).section(QLatin1Char('\n'), 0, 0);
        };
        const auto unitState = [] {
            return QString::fromLatin1(
                runCommand(QStringLiteral(VIRTUAL_UNIT_COMMAND), { "show", serial }).out);
        };
        const QString writtenConnection = field(unitState(), QStringLiteral("connection"));
        QVERIFY(!writtenConnection.isEmpty());
        int samplesOfOtherConnections = 0;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, this, [&] {
            if (!inState(sm_B->B3) || leftTheBus)
                return;
            // Read before the unit's count: the bar can only be further behind the
            // bytes when the count is read later, never ahead of them.
            const int bar = mainWindow->progressBar->value();
            const QString state = unitState();
            if (field(state, QStringLiteral("connection")) != writtenConnection
                || field(state, QStringLiteral("mode")) != QLatin1String("dfu")) {
                ++samplesOfOtherConnections;
                return;
            }
            bool ok = false;
            const qint64 bytes = field(state, QStringLiteral("downloaded")).toLongLong(&ok);
            if (ok)
                samples << Sample { bar, bytes };
        });
        sampler.start(1000);

        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        WAIT_FOR(sm_B->B6, timeoutMs);
        sampler.stop();
        disconnect(onValue);
        disconnect(onLeave);
        disconnect(onReadBack);
        disconnect(onRunStart);
        disconnect(onReadBackStart);
        disconnect(onReport);
        disconnect(onWriteShown);
        disconnect(onReadBackShown);
        disconnect(onCheckEnds);
        std::fprintf(stderr, "bar during the write:");
        for (const int value : values)
            std::fprintf(stderr, " %d", value);
        std::fprintf(stderr, "\nbar during the read-back:");
        for (const int value : readBackValues)
            std::fprintf(stderr, " %d", value);
        std::fprintf(stderr, "\nbar / bytes taken in:");
        for (const Sample &sample : samples)
            std::fprintf(stderr, " %d%%/%lld", sample.bar, sample.bytes);
        std::fprintf(stderr, " (%d taken after the unit had left)\n", samplesOfOtherConnections);
        std::fprintf(stderr, "bars at their starts: write %d, read-back %d; read-back at its end %d\n",
                     writeStartedAt, readBackStartedAt, readBackLast);
        // The bar follows the tool's reports: both runs only rise, neither is ever
        // ahead of what the tool has reported (no clock run before the read-back's
        // reports), and the write is full before the unit leaves the bus.
        QVERIFY2(aheadOfTheTool.isEmpty(), qPrintable(aheadOfTheTool.join(QStringLiteral(", "))));
        // Each run starts empty, whatever the bar showed before.
        QCOMPARE(writeStartedAt, 0);
        QCOMPARE(readBackStartedAt, 0);
        QVERIFY(!values.isEmpty());
        // The read-back's bar reaches its end from the tool's own report, before the
        // flow leaves the check (not by the full bar of the confirmation).
        QCOMPARE(readBackLast, 100);
        QCOMPARE(readBackValues.last(), 100);
        QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
        QVERIFY(std::is_sorted(readBackValues.cbegin(), readBackValues.cend()));
        QVERIFY(!readBackValues.isEmpty());
        QVERIFY(leftTheBus);
        QCOMPARE(valueWhenLeft, 100);
        QCOMPARE(values.last(), 100);
        if (realisticTiming) {
            // About 26 s of writing: the tool reports its share about every half second.
            QVERIFY2(values.size() >= 20, qPrintable(QString::number(values.size())));
            QVERIFY(samples.size() >= 10);
            // The read-back of about 2 s, reported by the tool in steps of 4 %.
            QVERIFY2(readBackValues.size() >= 10, qPrintable(QString::number(readBackValues.size())));
            QVERIFY(std::is_sorted(readBackValues.cbegin(), readBackValues.cend()));
            // Each sample: the bar never ahead of the bytes written by then (a clock
            // would be), and behind them at most by the tool's reporting step of 4 %
            // and a second's writing. dfu-util 0.10 and later erase first and write
            // nothing meanwhile (the bar stays at 0); 0.8 and 0.9 erase each sector as
            // they reach it and report only the write, so the same bounds hold.
            for (const Sample &sample : samples) {
                const double written = 100.0 * double(sample.bytes) / double(m_embedded.size());
                QVERIFY2(sample.bar <= written + 1.0 && sample.bar >= written - 10.0,
                         qPrintable(QStringLiteral("bar %1%, bytes %2").arg(sample.bar).arg(sample.bytes)));
            }
        }
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                     line("B1", writtenText, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"),
                 }));
        QCOMPARE(downloads(), 1);
        QCOMPARE(readBacks(), 1);
        const QByteArray flash = dump("flash");
        QVERIFY2(flash == flashHolding(m_embedded),
                 qPrintable(firstDifference(flash, flashHolding(m_embedded))));

        // The unit unplugged: back to the cable hint.
        const int unplugged = m_trace->entries.size();
        QVERIFY(unit({ "unplug", serial }));
        WAIT_FOR(sm_B->B1);
        QCOMPARE(m_trace->since(unplugged), QStringList({ line("B1", cableHint, false, "hidden") }));
        QCOMPARE(downloads(), 1);
        if (recordsWritable)
            checkRecordsOfTheUpgrade();
        else
            checkRecordsNotKept();
    }

    // Neither record could be written: each said so once, and nothing else of the
    // upgrade changed.
    void checkRecordsNotKept()
    {
        QVERIFY(!SessionLog::current());
        QCOMPARE(m_log->count(QStringLiteral("No session log is kept:")), 1);
        QCOMPARE(m_log->count(QStringLiteral("- the program works on without it.")), 1);
        QCOMPARE(m_log->count(QStringLiteral("The upgrade history")), 1);
        QCOMPARE(m_log->count(QStringLiteral("the upgrade goes on without it.")), 1);
        QVERIFY(!QFile::exists(upgradeHistoryPath()));
        // How the write ended still reaches the log itself.
        QCOMPARE(m_log->count(QStringLiteral("The firmware write ended: the tool's exit code 0, after ")), 1);
    }

    // The unit's history: found, written, gone and back for the check, confirmed,
    // unplugged; and the session log says how the write ended.
    void checkRecordsOfTheUpgrade()
    {
        QStringList events;
        const QByteArray history = readFile(upgradeHistoryPath());
        for (const QByteArray &text : history.split('\n')) {
            if (text.isEmpty())
                continue;
            const QJsonObject event = QJsonDocument::fromJson(text).object();
            QVERIFY2(event.value("serial").toString() == serial, text.constData());
            QCOMPARE(event.value("product").toString(), QStringLiteral("Halo-7"));
            QCOMPARE(event.value("embedded_revision").toString(), QStringLiteral("C2"));
            QString name = event.value("event").toString();
            if (event.contains("code"))
                name += ' ' + QString::number(event.value("code").toInt());
            events << name;
        }
        QCOMPARE(events,
                 QStringList({ "identified", "write started", "write ended 0", "unit left", "identified",
                               "check matched", "unit left" }));
        SessionLog *log = SessionLog::current();
        QVERIFY(log);
        log->drain();
        const QByteArray session = readFile(log->path());
        QVERIFY(session.contains("Info: The firmware write ended: the tool's exit code 0, after "));
        // At the chip's timing the write outlasts the runner's first wait: the file
        // then says the write is still running, right after the runner's own line.
        const int waitedAgain = session.count("Info: will wait again, forever");
        QCOMPARE(session.count("Info: the firmware write is still running"), waitedAgain);
        std::fprintf(stderr, "session log: %d waits of the write noted\n", waitedAgain);
        // For the samples in docs/: asked for by name, never by default.
        const QString keep = environmentVariable("VANTORA_KEEP_RECORDS_IN");
        if (!keep.isEmpty()) {
            QFile::copy(log->path(), keep + "/session.log");
            QFile::copy(upgradeHistoryPath(), keep + "/upgrade-history.jsonl");
        }
    }

    // Another unit turns up in DFU mode (replacing the offered one, or beside it)
    // just before the click. Whether the worker's check before the write or its
    // polling notices first, neither unit is written.
    void unitChangedBeforeClick(bool replace)
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(!makeImage("k4.bin", { "--revision", "C1", "--product", "2BFFFFFF" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--reenter-after", "1" }));
        QVERIFY(unit({ "create", otherSerial, "--otp-type", "43", "--firmware", filePath("k4.bin"), "--mode",
                       "off", "--reenter-after", "1" }));
        const QByteArray flashBefore = dump("flash");
        const QByteArray otherBefore = dump("flash", otherSerial);
        QCOMPARE(otherBefore.size(), flashSize);

        QVERIFY(startProgram());
        // A long pause between checks, so that the click mostly lands while the worker
        // still takes the offered unit for the connected one.
        sm_A->devicePeriod = 2000;
        WAIT_FOR(sm_B->B2);
        const int checked = m_checks;
        QTRY_VERIFY_WITH_TIMEOUT(m_checks > checked, flowTimeoutMs);
        if (replace)
            QVERIFY(unit({ "unplug", serial }));
        QVERIFY(unit({ "enter-dfu", otherSerial }));
        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);

        // Back to no unit, then (with the other unit alone on the bus) that unit. With
        // both on the bus the status line says so, once the worker's scan has seen them.
        const auto backToNoUnit = [&] {
            const QStringList since = m_trace->since(clicked);
            return since.contains(line("B1", cableHint, false, "hidden"))
                || since.contains(line("B1", multipleUnitsText, false, "hidden"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(backToNoUnit(), flowTimeoutMs);
        const bool requested = m_trace->since(clicked).value(0).startsWith(QLatin1String("B3: "));
        std::fprintf(stderr, "the click %s\n",
                     requested ? "reached the worker" : "came after the worker had noticed the change");
        if (replace) {
            WAIT_FOR(sm_B->B8);
            QCOMPARE(m_trace->entries.last(), line("B8", otherProductText("K4"), false, "hidden"));
        } else {
            const int scanned = m_scans;
            QTRY_VERIFY_WITH_TIMEOUT(m_scans >= scanned + 5, flowTimeoutMs);
            QVERIFY(inState(sm_B->B1));
            // Two units: said on the status line, and once in the log however many
            // scans see them.
            QCOMPARE(WindowTrace::visibleText(mainWindow->statusLabel->text()), multipleUnitsText);
            QVERIFY(!mainWindow->installButton->isEnabled());
            const auto logged = [&](const QString &part) { return m_log->texts().filter(part).size(); };
            const QString multipleLogged = QStringLiteral("more than one unit is connected");
            QCOMPARE(logged(multipleLogged), 1);
            QVERIFY2(m_log->texts().filter(multipleLogged).first().contains(otherSerial),
                     qPrintable(m_log->texts().filter(multipleLogged).first()));
        }
        if (requested) {
            // The write was refused for the unit it was asked for, naming what the bus held.
            const QString dropped
                = QStringLiteral("SM_A: download dropped: unit \"%1\" is no longer the only "
                                 "unit in DFU mode; found ")
                      .arg(serial);
            const QStringList found = replace
                ? QStringList { QStringLiteral("(\"%1\")").arg(otherSerial) }
                : QStringList { QStringLiteral("(\"%1\", \"%2\")").arg(serial, otherSerial),
                                QStringLiteral("(\"%1\", \"%2\")").arg(otherSerial, serial) };
            const QStringList texts = m_log->texts();
            const bool refused = std::any_of(found.cbegin(), found.cend(), [&](const QString &list) {
                return texts.contains(dropped + list);
            });
            QVERIFY2(refused, qPrintable(texts.filter(QStringLiteral("SM_A:")).join('\n')));
        }
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash") == flashBefore);
        QVERIFY(dump("flash", otherSerial) == otherBefore);

        if (!replace) {
            // The other unit taken away: the one left is offered as usual, and the
            // log says once that two units are no longer connected.
            QVERIFY(unit({ "unplug", otherSerial }));
            WAIT_FOR(sm_B->B2);
            QCOMPARE(WindowTrace::visibleText(mainWindow->statusLabel->text()), runningOn("Halo-7", "C1"));
            QVERIFY(mainWindow->installButton->isEnabled());
            QCOMPARE(m_log->texts().filter(QStringLiteral("no longer more than one unit connected")).size(),
                     1);
            QCOMPARE(m_log->texts().filter(QStringLiteral("more than one unit is connected")).size(), 1);
            QCOMPARE(downloads(), 0);
        }
    }

    // A second unit of this product plugged in while the first is written: once the
    // write has ended the window says how it ended and that two units are connected,
    // nothing is offered while both are there, and the unit left alone afterwards is
    // handled as usual. Neither is written unasked, the second never.
    void secondUnitDuringWrite(bool writeFails)
    {
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QVERIFY(!older.isEmpty());
        // Back in DFU mode at once after a write, so that the program finds both units.
        QStringList settings { "--otp-type", "3", "--reenter-after", "0" };
        if (writeFails)
            settings << "--write-error";
        QVERIFY(createUnit("older.bin", settings));
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--mode", "off" }, secondSerial));
        QVERIFY(startProgram());
        QVERIFY(slowWrites(3));
        WAIT_FOR(sm_B->B2);
        const int clicked = m_said.size();
        clickAndWaitForTheWrite();
        QVERIFY(unit({ "enter-dfu", secondSerial }));

        const QString flash = QStringLiteral("the unit could not write its flash");
        const QString result = writeFails ? writeFailedText(flash, { incompleteNote, multipleUnitsText })
                                          : writtenText + QLatin1Char(' ') + multipleUnitsText;
        QTRY_COMPARE_WITH_TIMEOUT(WindowTrace::describeWindow(), shows(result, false, "hidden"),
                                  flowTimeoutMs);
        // While both stay, the text stays and nothing is offered.
        letWorkerScan(5);
        QCOMPARE(WindowTrace::describeWindow(), shows(result, false, "hidden"));
        QVERIFY(inState(sm_B->B1));
        // The result was never replaced by the two units' text alone.
        QVERIFY2(!m_said.mid(clicked).contains(multipleUnitsText), qPrintable(m_said.join('\n')));
        QCOMPARE(m_log->texts().filter(QStringLiteral("more than one unit is connected")).size(), 1);
        QCOMPARE(downloads(), 1);

        // The second unit taken away: the first is handled as when it is alone.
        const int alone = m_trace->entries.size();
        QVERIFY(unit({ "unplug", secondSerial }));
        if (writeFails) {
            WAIT_FOR(sm_B->B2);
            QCOMPARE(
                m_trace->since(alone),
                QStringList({
                    line("connected", writeFailedText(flash, { incompleteNote }), false, "hidden"),
                    line("B2", writeFailedText(flash, { incompleteNote, clickAgainAdvice }), true, "hidden"),
                }));
            QCOMPARE(readBacks(), 0);
        } else {
            WAIT_FOR(sm_B->B6);
            QCOMPARE(m_trace->since(alone),
                     QStringList({
                         line("connected", connectedTo("Halo-7"), false, "hidden"),
                         line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                         line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"),
                     }));
            QVERIFY(dump("flash") == flashHolding(m_embedded));
        }
        QCOMPARE(downloads(), 1);
        QVERIFY(dump("flash", secondSerial) == flashHolding(older));
    }

    // Escape or a close while the write runs, and the write then fails (the unit
    // refuses every block): the window says why and what is left to do.
    void leftDuringFailingWrite(bool closed)
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--write-error", "--reenter-after", "1" }));
        QVERIFY(startProgram());
        QVERIFY(slowWrites(3));
        WAIT_FOR(sm_B->B2);
        clickAndWaitForTheWrite();
        if (closed) {
            mainWindow->close();
            QCOMPARE(statusShown(), closingText());
        } else {
            QTest::keyClick(mainWindow, Qt::Key_Escape);
            QCOMPARE(statusShown(), QStringLiteral("Stopping after the firmware write has finished."));
            QVERIFY(!mainWindow->installButton->isEnabled());
        }
        QVERIFY(mainWindow->isVisible());

        const QString flash = QStringLiteral("the unit could not write its flash");
        const QString advice = closed
            ? QStringLiteral("The window stayed open to say so: close it again to end the program.")
            : QStringLiteral("No longer looking for units: start the program again to repeat the write.");
        const QString failed = writeFailedText(flash, { incompleteNote, advice });
        QTRY_COMPARE_WITH_TIMEOUT(statusShown(), failed, flowTimeoutMs);
        // It stays said: the program looks for no unit any more.
        QTest::qWait(10 * sm_A->devicePeriod);
        QCOMPARE(statusShown(), failed);
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(mainWindow->isVisible());
        QVERIFY(!programWouldEnd());
        QCOMPARE(downloads(), 1);
        if (closed) {
            // Closed again: the window goes, and with it the program.
            mainWindow->close();
            QTRY_VERIFY_WITH_TIMEOUT(programWouldEnd(), flowTimeoutMs);
        }
    }

private slots:
    void initTestCase() { prepareBus(); }

    // What the window showed and the program logged, for the record of the run.
    void cleanup()
    {
        if (m_trace) {
            for (const QString &entry : m_trace->entries)
                std::fprintf(stderr, "window: %s\n", qPrintable(entry));
        }
        printLogIfFailed();
        std::fprintf(stderr, "scenario ended after %.1f s\n", m_clock.elapsed() / 1000.0);
        stopProgram();
    }

    // A unit with the older revision: offered, written by one click, back in DFU
    // mode by itself, read back and confirmed; its flash then holds the image.
    void olderRevision() { upgradeOlderUnit({ "--reenter-after", "1" }, flowTimeoutMs); }
    // The same with the unit the start command creates: the chip's own times for
    // erasing, writing and reading, and a few seconds until it is back.
    void startCommandUnit()
    {
        upgradeOlderUnit({ "--timing", "realistic", "--reenter-after", "4" }, realisticFlowTimeoutMs);
    }
    // The records folder cannot be made (a file stands in the data folder's
    // place): the upgrade runs as it does with the records.
    void recordsFolderUnwritable()
    {
        QFile blocker(filePath("not-a-folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        qputenv("XDG_DATA_HOME", QFile::encodeName(filePath("not-a-folder/data")));
        upgradeOlderUnit({ "--reenter-after", "1" }, flowTimeoutMs, false);
    }

    // A unit already on the embedded revision: read back and confirmed at once,
    // never written.
    void alreadyCurrent()
    {
        QVERIFY(QFile::copy(QStringLiteral(FIRMWARE_IMAGE), filePath("current.bin")));
        QVERIFY(createUnit("current.bin", { "--otp-type", "3", "--reenter-after", "1" }));

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B6);
        QCOMPARE(m_trace->entries,
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"),
                 }));
        LET_WORKER_CHECK(3);
        QVERIFY(inState(sm_B->B6));
        QCOMPARE(downloads(), 0);
        QCOMPARE(readBacks(), 1);
        QCOMPARE(mode(), QStringLiteral("dfu"));
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }

    // A factory-fresh unit (empty OTP area, erased flash): named as no product, the
    // button disabled, nothing written while nobody clicks. Enabled by hand (A) and
    // clicked, it is written.
    void blankOtp()
    {
        QVERIFY(createUnit(QString(), { "--otp-blank", "--reenter-after", "1" }));
        const QByteArray otpBefore = dump("otp");
        QCOMPARE(otpBefore, QByteArray(512, '\xff'));

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B9);
        const QString unknownRevision = QStringLiteral("Connected to a N/A with unknown firmware version.");
        QCOMPARE(m_trace->entries,
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo("N/A"), false, "hidden"),
                     line("B9", unknownRevision, false, "hidden"),
                 }));
        LET_WORKER_CHECK(10);
        QVERIFY(inState(sm_B->B9));
        QCOMPARE(downloads(), 0);
        QCOMPARE(mode(), QStringLiteral("dfu"));
        QVERIFY(dump("flash") == QByteArray(flashSize, '\xff'));

        const int clicked = m_trace->entries.size();
        QTest::keyClick(mainWindow, Qt::Key_A);
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        // Written and back in DFU mode: still a unit with an empty OTP area, and the
        // firmware's product is not the (missing) one of the OTP area, so its
        // revision is not taken for the unit's.
        QTRY_VERIFY_WITH_TIMEOUT(m_trace->entries.size() >= clicked + 4 && inState(sm_B->B9), flowTimeoutMs);
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", unknownRevision, true, "\"Upgrading firmware\""),
                     line("B1", writtenText, false, "hidden"),
                     line("connected", connectedTo("N/A"), false, "hidden"),
                     line("B9", unknownRevision, false, "hidden"),
                 }));
        QCOMPARE(downloads(), 1);
        QVERIFY(dump("flash") == flashHolding(m_embedded));
        QVERIFY(dump("otp") == otpBefore);
    }

    void otherProduct() { checkNeverWritten("43", "2BFFFFFF", "K4", otherProductText("K4")); }
    void unknownType() { checkNeverWritten("77", "4DFFFFFF", "N/A", unknownProductText); }

    // The cable pulled half-way through the write: the unit holds part of the new
    // image. Plugged in again in DFU mode it is offered the upgrade again, and a
    // second click recovers it.
    void cablePulled()
    {
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QVERIFY(!older.isEmpty());
        QVERIFY(
            createUnit("older.bin", { "--otp-type", "3", "--pull-after", "100000", "--reenter-after", "1" }));

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B2);
        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(downloads() == 1 && inState(sm_B->B1), flowTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(mode(), QStringLiteral("off"), flowTimeoutMs);
        // The tool's failure is logged, and the window says why the write failed.
        QTRY_VERIFY_WITH_TIMEOUT(toolExits(QStringLiteral("\"-D\"")) == 1, flowTimeoutMs);
        const QString reason = QStringLiteral("the unit left the USB bus");
        // The unit is gone: it may hold part of the image, and has to be brought back.
        const QString unitLeft = writeFailedText(reason, { incompleteNote, reconnectAdvice });
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                     line("B1", unitLeft, false, "hidden"),
                 }));
        const QByteArray partial = dump("flash");
        QCOMPARE(partial.size(), flashSize);
        QVERIFY(partial != flashHolding(older));
        QVERIFY(partial != flashHolding(m_embedded));
        // What arrived before the cable came out was programmed: the new image's start,
        // information block included.
        QCOMPARE(partial.left(96 * 1024), m_embedded.left(96 * 1024));

        const int replugged = m_trace->entries.size();
        QVERIFY(unit({ "enter-dfu", serial }));
        WAIT_FOR(sm_B->B7);
        // The information block names the embedded revision, the read-back differs:
        // the upgrade is offered again. The failed write stays said for its own unit
        // throughout; what the check found is added to it, and the advice becomes
        // the click once the write is offered.
        QCOMPARE(
            m_trace->since(replugged),
            QStringList({
                line("connected", writeFailedText(reason, { incompleteNote }), false, "hidden"),
                line("B4", writeFailedText(reason, { incompleteNote, connectedTo("Halo-7") }), false,
                     "\"Uploading & verifying\""),
                line("B7", writeFailedText(reason, { incompleteNote, checkDiffersNote, clickAgainAdvice }),
                     true, "hidden"),
            }));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("FW differs"));
        QCOMPARE(downloads(), 1);
        QCOMPARE(readBacks(), 1);

        const int clickedAgain = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        WAIT_FOR(sm_B->B6);
        QCOMPARE(m_trace->since(clickedAgain),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C2"), true, "\"Upgrading firmware\""),
                     line("B1", writtenText, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"),
                 }));
        QCOMPARE(downloads(), 2);
        const QByteArray flash = dump("flash");
        QVERIFY2(flash == flashHolding(m_embedded),
                 qPrintable(firstDifference(flash, flashHolding(m_embedded))));
    }

    // A unit of this product in a variant the firmware is not made for: the window
    // says why nothing is offered, and nothing is written.
    void otherVariant()
    {
        QVERIFY(!makeImage("own.bin", { "--revision", "C1", "--product", "0301FFFF" }).isEmpty());
        QVERIFY(
            createUnit("own.bin", { "--otp-type", "3", "--otp-variant", "01ffff", "--reenter-after", "1" }));
        const QByteArray flashBefore = dump("flash");
        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B8);
        const QString variant = QStringLiteral(
            "This Halo-7 is a variant this firmware is not made for: nothing to upgrade with this program. "
            "Disconnect it; Vantora service can tell you which firmware it needs.");
        const QStringList expected = {
            line("B1", cableHint, false, "hidden"),
            line("connected", connectedTo("Halo-7"), false, "hidden"),
            line("B8", variant, false, "hidden"),
        };
        QCOMPARE(m_trace->entries, expected);
        LET_WORKER_CHECK(5);
        QCOMPARE(m_trace->entries, expected);
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash") == flashBefore);
    }

    // Another program holds the unit's interface when the write starts: the window
    // says so, also while the unit then cannot be read; once the other program has
    // let go and the unit is connected again, it is offered and written.
    void writeHeldByAnotherProgram()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--reenter-after", "1" }));
        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B2);

        QProcess holder;
        holder.start(QStringLiteral(VIRTUAL_UNIT_COMMAND), { QStringLiteral("hold"), serial });
        QVERIFY(holder.waitForStarted(10000));
        QByteArray said;
        while (!said.contains("claimed\n") && holder.waitForReadyRead(30000))
            said += holder.readAllStandardOutput();
        QVERIFY2(said.contains("claimed\n"), said.constData());
        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(toolExits(QStringLiteral("\"-D\"")) == 1, flowTimeoutMs);
        const QString held = QStringLiteral("another program has the unit open");
        // The tool never opened the unit, so its firmware is as it was.
        const QString busy = writeFailedText(held, { reconnectAdvice });
        QTRY_VERIFY_WITH_TIMEOUT(m_trace->entries.size() >= clicked + 2, flowTimeoutMs);
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                     line("B1", busy, false, "hidden"),
                 }));
        // The worker finds the unit again and cannot read it while it is held.
        const int errors = m_deviceErrors;
        QTRY_VERIFY_WITH_TIMEOUT(m_deviceErrors > errors, flowTimeoutMs);
        // It tries again now and then, in vain while the unit is held; the window
        // keeps saying why the write failed.
        const int reads = otpReads();
        QTRY_VERIFY_WITH_TIMEOUT(otpReads() > reads, flowTimeoutMs);
        QCOMPARE(WindowTrace::describeWindow(), shows(busy, false, "hidden"));
        QCOMPARE(downloads(), 1);

        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        const int restarts = m_restarts;
        QVERIFY(unit({ "unplug", serial }));
        QTRY_VERIFY_WITH_TIMEOUT(m_restarts > restarts, flowTimeoutMs);
        QVERIFY(unit({ "enter-dfu", serial }));
        WAIT_FOR(sm_B->B2);
        QCOMPARE(m_trace->entries.last(),
                 line("B2", writeFailedText(held, { clickAgainAdvice }), true, "hidden"));
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        WAIT_FOR(sm_B->B6);
        QCOMPARE(m_trace->entries.last(),
                 line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"));
        QCOMPARE(downloads(), 2);
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }

    void unitReplacedBeforeClick() { unitChangedBeforeClick(true); }
    void secondUnitBeforeClick() { unitChangedBeforeClick(false); }

    // Every write fails: the tool gives up after erasing, the unit stays in DFU
    // mode without a firmware information block and is offered the upgrade again;
    // once writes work again, a click recovers it.
    void writeFails()
    {
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QVERIFY(!older.isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--write-error", "--reenter-after", "1" }));

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B2);
        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(toolExits(QStringLiteral("\"-D\"")) == 1, flowTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_trace->entries.size() >= clicked + 4 && inState(sm_B->B2), flowTimeoutMs);
        const QString unknownRevision
            = QStringLiteral("Connected to a Halo-7 with unknown firmware version.");
        // The window says that the write failed, and why, also once the unit is offered again.
        // Until the unit is offered again, the advice is to bring it back; then, to click.
        const QString flash = QStringLiteral("the unit could not write its flash");
        const QString flashError = writeFailedText(flash, { incompleteNote, reconnectAdvice });
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                     line("B1", flashError, false, "hidden"),
                     line("connected", writeFailedText(flash, { incompleteNote }), false, "hidden"),
                     line("B2", writeFailedText(flash, { incompleteNote, clickAgainAdvice }), true, "hidden"),
                 }));
        QCOMPARE(mode(), QStringLiteral("dfu"));
        QCOMPARE(downloads(), 1);
        QCOMPARE(readBacks(), 0);
        const QByteArray failed = dump("flash");
        QVERIFY(failed != flashHolding(older));
        QVERIFY(failed != flashHolding(m_embedded));
        // Offered, not written again unasked.
        LET_WORKER_CHECK(5);
        QCOMPARE(downloads(), 1);

        QVERIFY(unit({ "set", serial, "--no-write-error" }));
        const int clickedAgain = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        WAIT_FOR(sm_B->B6);
        QCOMPARE(m_trace->since(clickedAgain),
                 QStringList({
                     line("B3", unknownRevision, true, "\"Upgrading firmware\""),
                     line("B1", writtenText, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"),
                 }));
        QCOMPARE(downloads(), 2);
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }

    // The unit leaves DFU mode without answering the last status request, so the
    // tool fails after a good write: the read-back, not the tool's exit status,
    // decides, and the upgrade is confirmed.
    void toolFailsAfterGoodWrite()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--leave-error", "--reenter-after", "1" }));

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B2);
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        WAIT_FOR(sm_B->B6);
        QCOMPARE(toolExits(QStringLiteral("\"-D\"")), 1);
        QCOMPARE(m_trace->entries.last(),
                 line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"));
        QCOMPARE(downloads(), 1);
        QCOMPARE(readBacks(), 1);
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }

    // A unit whose memory cannot be read is never identified: the window keeps the
    // cable hint and nothing is written. Plugged in again once it reads, it is
    // offered the upgrade.
    void unreadableUnit()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--upload-error", "--reenter-after", "1" }));
        const QByteArray flashBefore = dump("flash");

        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(toolExits(QStringLiteral("\"0x1FFF7800:512\"")) == 1, flowTimeoutMs);
        // The worker now only lists the bus until the unit goes away, and reports
        // nothing while it does: give it time for a good number of listings.
        QTest::qWait(20 * sm_A->devicePeriod);
        QCOMPARE(m_trace->entries, QStringList({ line("B1", cableHint, false, "hidden") }));
        // The window says that a unit is there but cannot be read, not the cable hint.
        QCOMPARE(WindowTrace::describeWindow(),
                 shows("A unit is connected but could not be read. Reconnect it; if this stays, ask Vantora "
                       "service: the program keeps its log.",
                       false, "hidden"));
        // Identified once; not read again while it stays connected.
        QCOMPARE(toolStarts(QStringLiteral("\"0x1FFF7800:512\"")), 1);
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash") == flashBefore);

        QVERIFY(unit({ "set", serial, "--no-upload-error" }));
        // Plugged in again only once the worker has seen the unit gone: it tells a
        // unit from the next one by its serial number alone.
        const int restarts = m_restarts;
        QVERIFY(unit({ "unplug", serial }));
        QTRY_VERIFY_WITH_TIMEOUT(m_restarts > restarts, flowTimeoutMs);
        QTRY_COMPARE(WindowTrace::describeWindow(), shows(cableHint, false, "hidden"));
        QVERIFY(unit({ "enter-dfu", serial }));
        WAIT_FOR(sm_B->B2);
        QCOMPARE(m_trace->entries.last(), line("B2", runningOn("Halo-7", "C1"), true, "hidden"));
        QCOMPARE(downloads(), 0);
    }

    // Every read-back comes with a flipped byte: the good write is not confirmed,
    // the window says the firmware differs and offers the upgrade again.
    void corruptedReadBack()
    {
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QVERIFY(!older.isEmpty());
        QVERIFY(
            createUnit("older.bin", { "--otp-type", "3", "--corrupt-read", "last", "--reenter-after", "1" }));

        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B2);
        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        WAIT_FOR(sm_B->B7);
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                     line("B1", writtenText, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B7", fwDiffersText, true, "hidden"),
                 }));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("FW differs"));
        QVERIFY(mainWindow->installButton->isEnabled());
        QCOMPARE(downloads(), 1);
        QCOMPARE(readBacks(), 1);
        // Offered, not written again unasked.
        LET_WORKER_CHECK(5);
        QVERIFY(inState(sm_B->B7));
        QCOMPARE(downloads(), 1);
        // The flash itself took the image; only what the tool read was wrong.
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }
    // A write fails on one unit, which is then taken away; another unit of this
    // product, never written, is connected: it gets its own offer, not the other's
    // failure. With the first unit back in its place, its failure is said again.
    void failedWriteThenAnotherUnit()
    {
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QVERIFY(!older.isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--write-error", "--reenter-after", "1" }));
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--mode", "off" }, secondSerial));
        QVERIFY(startProgram());
        WAIT_FOR(sm_B->B2);
        click();
        QTRY_VERIFY_WITH_TIMEOUT(toolExits(QStringLiteral("\"-D\"")) == 1 && inState(sm_B->B2),
                                 flowTimeoutMs);
        const QString flash = QStringLiteral("the unit could not write its flash");
        const QString failedHere = writeFailedText(flash, { incompleteNote, clickAgainAdvice });
        const QString failedAway = writeFailedText(flash, { incompleteNote, reconnectAdvice });
        QCOMPARE(WindowTrace::describeWindow(), shows(failedHere, true, "hidden"));

        // Taken away: the failure stays said, with how to repeat the write.
        int step = m_trace->entries.size();
        QVERIFY(unit({ "unplug", serial }));
        WAIT_FOR(sm_B->B1);
        QCOMPARE(m_trace->since(step), QStringList({ line("B1", failedAway, false, "hidden") }));

        // Another unit: about that unit alone, and offered.
        step = m_trace->entries.size();
        QVERIFY(unit({ "enter-dfu", secondSerial }));
        WAIT_FOR(sm_B->B2);
        QCOMPARE(m_trace->since(step),
                 QStringList({
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B2", runningOn("Halo-7", "C1"), true, "hidden"),
                 }));
        LET_WORKER_CHECK(3);
        QCOMPARE(WindowTrace::describeWindow(), shows(runningOn("Halo-7", "C1"), true, "hidden"));
        QCOMPARE(downloads(), 1);
        QVERIFY(dump("flash", secondSerial) == flashHolding(older));

        // That one taken away: nothing is left to say about either.
        step = m_trace->entries.size();
        QVERIFY(unit({ "unplug", secondSerial }));
        WAIT_FOR(sm_B->B1);
        QCOMPARE(m_trace->since(step), QStringList({ line("B1", cableHint, false, "hidden") }));

        // The first unit back: its own failure again, and the click once it is offered.
        step = m_trace->entries.size();
        QVERIFY(unit({ "enter-dfu", serial }));
        WAIT_FOR(sm_B->B2);
        QCOMPARE(m_trace->since(step),
                 QStringList({
                     line("connected", writeFailedText(flash, { incompleteNote }), false, "hidden"),
                     line("B2", failedHere, true, "hidden"),
                 }));
        QCOMPARE(downloads(), 1);
        QVERIFY(dump("flash", secondSerial) == flashHolding(older));
    }

    void secondUnitDuringGoodWrite() { secondUnitDuringWrite(false); }
    void secondUnitDuringFailingWrite() { secondUnitDuringWrite(true); }
    void escapeDuringFailingWrite() { leftDuringFailingWrite(false); }
    void closeDuringFailingWrite() { leftDuringFailingWrite(true); }

    // A close while a write runs that then works: the window closes by itself once
    // the write has ended, which ends the program.
    void closeDuringGoodWrite()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--reenter-after", "1" }));
        QVERIFY(startProgram());
        QVERIFY(slowWrites(3));
        WAIT_FOR(sm_B->B2);
        clickAndWaitForTheWrite();
        mainWindow->close();
        QVERIFY(mainWindow->isVisible());
        QCOMPARE(statusShown(), closingText());
        QTRY_VERIFY_WITH_TIMEOUT(programWouldEnd(), flowTimeoutMs);
        QCOMPARE(downloads(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(dump("flash") == flashHolding(m_embedded), flowTimeoutMs);
    }

    // A write that fails part-way while the unit stays connected: the block already
    // names the new revision, so the unit is checked. The failure stays said while
    // the check runs and after it found the difference, never replaced by the
    // check's own text; a click then recovers the unit.
    void writeFailsPartWay()
    {
        const QByteArray older = makeImage("older.bin", { "--revision", "C1" });
        QVERIFY(!older.isEmpty());
        QVERIFY(
            createUnit("older.bin", { "--otp-type", "3", "--timing", "realistic", "--reenter-after", "1" }));
        QVERIFY(startProgram());
        // In the first write only, the unit refuses its blocks once about 100 kB are
        // in, until the tool has ended.
        const QString control = QStringLiteral(VIRTUAL_UNIT_COMMAND);
        QVERIFY(wrapTool(QStringLiteral("[ -e \"%3\" ] || case \" $* \" in *\" -D \"*)\n"
                                        "  : > \"%3\"\n"
                                        "  \"$real\" \"$@\" & tool=$!\n"
                                        "  until \"%1\" show %2 | grep -q '^downloaded=[0-9]\\{6\\}'; do\n"
                                        "    kill -0 $tool 2>/dev/null || break; sleep 0.05\n"
                                        "  done\n"
                                        "  \"%1\" set %2 --write-error\n"
                                        "  wait $tool; code=$?\n"
                                        "  \"%1\" set %2 --no-write-error --timing fast\n"
                                        "  exit $code ;;\n"
                                        "esac")
                             .arg(control, serial, filePath("cut-once"))));
        WAIT_FOR(sm_B->B2);
        const int clicked = m_trace->entries.size();
        const int said = m_said.size();
        click();
        WAIT_FOR(sm_B->B7, realisticFlowTimeoutMs);
        const QString flash = QStringLiteral("the unit could not write its flash");
        QCOMPARE(
            m_trace->since(clicked),
            QStringList({
                line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                line("B1", writeFailedText(flash, { incompleteNote, reconnectAdvice }), false, "hidden"),
                line("connected", writeFailedText(flash, { incompleteNote }), false, "hidden"),
                line("B4", writeFailedText(flash, { incompleteNote, connectedTo("Halo-7") }), false,
                     "\"Uploading & verifying\""),
                line("B7", writeFailedText(flash, { incompleteNote, checkDiffersNote, clickAgainAdvice }),
                     true, "hidden"),
            }));
        QVERIFY2(!m_said.mid(said).contains(fwDiffersText), qPrintable(m_said.join('\n')));
        QCOMPARE(toolExits(QStringLiteral("\"-D\"")), 1);
        QCOMPARE(readBacks(), 1);
        const QByteArray partial = dump("flash");
        QCOMPARE(partial.left(2048), m_embedded.left(2048));
        QVERIFY(partial != flashHolding(m_embedded));
        LET_WORKER_CHECK(3);
        QVERIFY(inState(sm_B->B7));
        QCOMPARE(downloads(), 1);

        click();
        WAIT_FOR(sm_B->B6);
        QCOMPARE(m_trace->entries.last(),
                 line("B6", runningOn("Halo-7", "C2"), false, "\"Done. Disconnect USB cable.\" full"));
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }

    // The check after a good write cannot read the unit back (every upload fails
    // while the tool reads): the window says the check could not be made, not that
    // the firmware differs, and so do the session log and the upgrade history.
    void checkReadBackFails()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--reenter-after", "1" }));
        QVERIFY(startProgram());
        const QString control = QStringLiteral(VIRTUAL_UNIT_COMMAND);
        QVERIFY(wrapTool(QStringLiteral("case \"$*\" in *0x08000000:%1*-U*)\n"
                                        "  \"%2\" set %3 --upload-error\n"
                                        "  \"$real\" \"$@\"; code=$?\n"
                                        "  \"%2\" set %3 --no-upload-error\n"
                                        "  exit $code ;;\n"
                                        "esac")
                             .arg(m_embedded.size())
                             .arg(control, serial)));
        WAIT_FOR(sm_B->B2);
        const int clicked = m_trace->entries.size();
        const int said = m_said.size();
        click();
        WAIT_FOR(sm_B->B7);
        const QString notMade = QStringLiteral(
            "The check could not be made: a USB error. Nothing was compared. Repeat steps 1 to 4 "
            "to check it again; the program keeps its log.");
        QCOMPARE(m_trace->since(clicked),
                 QStringList({
                     line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                     line("B1", writtenText, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B7", notMade, true, "hidden"),
                 }));
        QVERIFY2(!m_said.mid(said).contains(fwDiffersText), qPrintable(m_said.join('\n')));
        QCOMPARE(readBacks(), 1);
        QCOMPARE(toolExits(QStringLiteral("\"-U\"")), 1);
        // The write itself was good.
        QVERIFY(dump("flash") == flashHolding(m_embedded));

        QVERIFY(unit({ "unplug", serial }));
        WAIT_FOR(sm_B->B1);
        QCOMPARE(historyEvents(),
                 QStringList({ "identified", "write started", "write ended 0", "unit left", "identified",
                               "check failed", "unit left" }));
        SessionLog *log = SessionLog::current();
        QVERIFY(log);
        log->drain();
        const QByteArray session = readFile(log->path());
        const QByteArray checkLine
            = QStringLiteral("SM_A: the check of unit %1 could not be made: the read-back "
                             "failed (code ")
                  .arg(serial)
                  .toUtf8();
        QVERIFY2(session.contains(checkLine), session.constData());
    }

    // A unit another program holds open when it is found: it cannot be read, and
    // the window says so. Once the other program lets go, the unit is read again
    // within a few seconds and offered, without being reconnected.
    void heldWhenIdentified()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--reenter-after", "1" }));
        QProcess holder;
        holder.start(QStringLiteral(VIRTUAL_UNIT_COMMAND), { QStringLiteral("hold"), serial });
        QVERIFY(holder.waitForStarted(10000));
        QByteArray answer;
        while (!answer.contains("claimed\n") && holder.waitForReadyRead(30000))
            answer += holder.readAllStandardOutput();
        QVERIFY2(answer.contains("claimed\n"), answer.constData());

        QVERIFY(startProgram());
        const QString unreadable
            = QStringLiteral("A unit is connected but could not be read. Reconnect it; if this "
                             "stays, ask Vantora service: the program keeps its log.");
        QTRY_COMPARE_WITH_TIMEOUT(WindowTrace::describeWindow(), shows(unreadable, false, "hidden"),
                                  flowTimeoutMs);
        // Tried again while it is held, in vain: the text stays.
        const int reads = otpReads();
        QTRY_VERIFY_WITH_TIMEOUT(otpReads() >= reads + 2, flowTimeoutMs);
        QCOMPARE(WindowTrace::describeWindow(), shows(unreadable, false, "hidden"));
        QCOMPARE(m_trace->entries, QStringList({ line("B1", cableHint, false, "hidden") }));

        const int released = m_trace->entries.size();
        const int restarts = m_restarts;
        const QString connection
            = QString::fromLatin1(runCommand(QStringLiteral(VIRTUAL_UNIT_COMMAND), { "show", serial }).out);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        QElapsedTimer sinceReleased;
        sinceReleased.start();
        // The retry comes every 3 s: well within this, even on a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), 20000);
        std::fprintf(stderr, "offered %.1f s after the other program let go\n",
                     sinceReleased.elapsed() / 1000.0);
        QCOMPARE(m_trace->since(released),
                 QStringList({
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B2", runningOn("Halo-7", "C1"), true, "hidden"),
                 }));
        // The same connection: nobody reconnected it, and the worker did not start over.
        const auto connectionOf = [](const QString &state) {
            return state.section(QStringLiteral("connection="), 1, 1).section(QLatin1Char('\n'), 0, 0);
        };
        QCOMPARE(connectionOf(QString::fromLatin1(
                     runCommand(QStringLiteral(VIRTUAL_UNIT_COMMAND), { "show", serial }).out)),
                 connectionOf(connection));
        QVERIFY(!connectionOf(connection).isEmpty());
        QCOMPARE(m_restarts, restarts);
        QCOMPARE(downloads(), 0);
    }

    // The whole upgrade at 200 % on a 1920 x 1080 screen with a window manager:
    // the window's frame stays inside the screen's available area, and the status
    // line on the screen, in every state. Run on that screen by its own test.
    void upgradeAtDoubleScale()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs the virtual screen of its own test (test_e2e_at_double_scale)");
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(createUnit("older.bin", { "--otp-type", "3", "--reenter-after", "1" }));
        QVERIFY(startProgram());
        QVERIFY(QTest::qWaitForWindowExposed(mainWindow, 30000));
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow->frameGeometry() != mainWindow->geometry(), 30000);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 1920, 1080));
        QCOMPARE(mainWindow->requestedScaleFactor(), 2.0);
        const auto rectText = [](const QRect &r) {
            return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
        };
        QStringList outside;
        int looked = 0;
        const auto look = [&](const QString &when) {
            ++looked;
            const QRect frame = mainWindow->frameGeometry();
            // What of the status line is drawn: the label's part inside the window (its
            // box may reach past the window's edge), and in it the text's lines.
            QLabel *status = mainWindow->statusLabel;
            const QRect drawn = status->visibleRegion().boundingRect();
            const QRect onScreen(status->mapToGlobal(drawn.topLeft()), drawn.size());
            const int needed
                = status->wordWrap() ? status->heightForWidth(status->width()) : status->sizeHint().height();
            const Qt::Alignment vertical = status->alignment() & Qt::AlignVertical_Mask;
            const int textBottom = vertical == Qt::AlignTop ? needed
                : vertical == Qt::AlignBottom               ? status->height()
                                                            : (status->height() + needed) / 2;
            if (!available.contains(frame))
                outside << when + QStringLiteral(": frame ") + rectText(frame);
            if (!status->isVisible() || drawn.top() != 0 || textBottom > drawn.bottom() + 1
                || !available.contains(onScreen))
                outside << when
                        + QStringLiteral(": status line drawn at %1, text to %2 of %3 px")
                              .arg(rectText(onScreen))
                              .arg(textBottom)
                              .arg(status->height());
        };
        QTRY_VERIFY2_WITH_TIMEOUT(available.contains(mainWindow->frameGeometry()),
                                  qPrintable(rectText(mainWindow->frameGeometry())), 30000);
        look(QStringLiteral("at the start"));
        StatusModel *status = mainWindow->findChild<StatusModel *>();
        QVERIFY(status);
        connect(status, &StatusModel::changed, this, [&] { look(statusShown()); });
        WAIT_FOR(sm_B->B2);
        look(QStringLiteral("offered"));
        click();
        WAIT_FOR(sm_B->B6);
        look(QStringLiteral("confirmed"));
        QVERIFY2(outside.isEmpty(), qPrintable(outside.join('\n')));
        QCOMPARE(m_states.mid(m_states.lastIndexOf("B2")), QStringList({ "B2", "B3", "B1", "B4", "B6" }));
        // The offer, the write, the written unit away, back and read, checked, confirmed.
        QVERIFY2(m_said.size() >= 5, qPrintable(m_said.join('\n')));
        std::fprintf(stderr, "window looked at %d times, scale %.2f, frame %s in %s\n", looked,
                     mainWindow->scaleFactor(), qPrintable(rectText(mainWindow->frameGeometry())),
                     qPrintable(rectText(available)));
        QVERIFY(dump("flash") == flashHolding(m_embedded));
    }
};

int runDeviceScenario(const QString &program, const QString &name)
{
    // The program's own command line: device mode, no log window.
    static char arg0[] = "vantora-upgrade";
    char *argv[] = { arg0, nullptr };
    int argc = 1;
    QApplication application(argc, argv);
    DeviceScenarios scenarios;
    return QTest::qExec(&scenarios, { program, name });
}

namespace {

bool waitLong(const QString &what, const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
        QTest::qWait(50);
    const bool ok = condition();
    flowshots::check(ok, what);
    return ok;
}

// The folders a screenshot run of the program keeps to itself: its locks, its
// records, the virtual units' bus and whatever the program and its libraries write
// (home, caches, temporary files). False when one cannot be made.
bool useFoldersOfItsOwn(const QTemporaryDir &runtime, const QTemporaryDir &bus)
{
    if (!runtime.isValid() || !bus.isValid())
        return false;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    qputenv("VANTORA_LOCK_DIR", QFile::encodeName(runtime.path() + QStringLiteral("/locks")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(runtime.path() + QStringLiteral("/data")));
    qputenv("VIRTUAL_UNIT_DIR", QFile::encodeName(bus.path()));
    qputenv("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
    const QString home = runtime.path() + QStringLiteral("/home");
    const QString temporary = runtime.path() + QStringLiteral("/tmp");
    if (!QDir().mkpath(home) || !QDir().mkpath(temporary))
        return false;
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home + QStringLiteral("/.cache")));
    qputenv("TMPDIR", QFile::encodeName(temporary));
    return true;
}

} // namespace

int takeDeviceFlowScreenshots(const QString &directory)
{
    using namespace flowshots;
    QTemporaryDir files;
    QTemporaryDir bus;
    // A runtime directory of its own: the program's locks live there, and
    // another test running the program at the same time must not hold it.
    QTemporaryDir runtime;
    if (!files.isValid() || !useFoldersOfItsOwn(runtime, bus))
        return 2;
    const QString older = files.path() + QStringLiteral("/older.bin");
    if (runCommand(QStringLiteral("/usr/bin/python3"),
                   { QStringLiteral(MAKE_FIRMWARE_IMAGE), "--revision", "C1", older })
            .code
        != 0)
        return 3;
    const QString control = QStringLiteral(VIRTUAL_UNIT_COMMAND);
    // The unit of the start command: the chip's timing, so the write is seen part-way.
    if (runCommand(control,
                   { "create", serial, "--otp-type", "3", "--firmware", older, "--timing", "realistic",
                     "--reenter-after", "2" })
            .code
        != 0)
        return 4;

    static char arg0[] = "vantora-upgrade";
    static char argL[] = "-l";
    char *argv[] = { arg0, argL, nullptr };
    int argc = 2;
    QApplication application(argc, argv);
    if (!setupApplication())
        return 5;
    sm_A->noDevicePeriod = 50;
    sm_A->devicePeriod = 100;
    // Room for the log dialog on the right.
    mainWindow->move(20, mainWindow->y());

    const auto windowArea = [] { return mainWindow->frameGeometry(); };
    waitLong(
        "window exposed", [] { return QTest::qWaitForWindowExposed(mainWindow, 100); }, 30000);
    const QRect bar = inWindow(mainWindow->progressBar);
    const QRect status = inWindow(mainWindow->statusLabel);

    if (waitLong(
            "B2: upgrade offered", [] { return inState(sm_B->B2); }, 60000)) {
        const QImage image = grabScreen(directory, "flow-b2.png", windowArea());
        check(!isChunk(image.pixelColor(at(bar, 0.05))), "B2: the button, no progress bar");
        check(darkPixels(image, status) > 50, "B2: the device line is drawn");
        check(WindowTrace::describeWindow().contains("Connected to a Halo-7 with firmware version C1"),
              "B2: " + WindowTrace::describeWindow());
    }

    QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    // Part-way through the real write: the share comes from the tool, the clock run
    // has ended.
    if (waitLong(
            "B3: the tool reports 40% written",
            [] {
                return inState(sm_B->B3) && mainWindow->progressBar->value() >= 40
                    && !mainWindow->progressBar->timer()->isActive();
            },
            90000)) {
        const int value = mainWindow->progressBar->value();
        const QImage image = grabScreen(directory, "flow-b3.png", windowArea());
        check(value < 80, QStringLiteral("B3: grabbed at %1%").arg(value));
        check(isChunk(image.pixelColor(at(bar, 0.2))), "B3: the bar's filled part");
        check(!isChunk(image.pixelColor(at(bar, 0.9))), "B3: the bar still empty near its right end");
    }

    if (waitLong(
            "B6: firmware confirmed", [] { return inState(sm_B->B6); }, 120000)) {
        const QImage image = grabScreen(directory, "flow-b6.png", windowArea());
        check(isChunk(image.pixelColor(at(bar, 0.03))) && isChunk(image.pixelColor(at(bar, 0.97))),
              "B6: the bar full");
        check(darkPixels(image, status) > 50, "B6: the device line is drawn");
    }

    logWindow->toggle_visibility(mainWindow);
    LogWindowDialog *dialog = logWindow->dialog();
    if (waitLong(
            "log dialog exposed", [dialog] { return QTest::qWaitForWindowExposed(dialog, 100); }, 30000)) {
        QTest::qWait(300);
        const QRect area = windowArea().united(dialog->frameGeometry());
        const QImage image = grabScreen(directory, "flow-log.png", area);
        const QRect text = QRect(dialog->textArea()->mapToGlobal(QPoint(0, 0)) - area.topLeft(),
                                 dialog->textArea()->size());
        check(mainWindow->geometry().right() == dialog->geometry().left(), "log dialog beside the window");
        check(darkPixels(image, text) > 500, "log text drawn beside the window");
        // The log follows its end: the last record is in view.
        check(dialog->textArea()->verticalScrollBar()->value()
                  == dialog->textArea()->verticalScrollBar()->maximum(),
              "log scrolled to its last record");
    }
    logWindow->toggle_visibility(mainWindow);

    // The unit taken away, then back with a memory that cannot be read.
    runCommand(control, { "unplug", serial });
    waitLong(
        "B1: cable hint", [] { return inState(sm_B->B1); }, 30000);
    QTest::qWait(500);
    runCommand(control, { "set", serial, "--upload-error" });
    runCommand(control, { "enter-dfu", serial });
    if (waitLong(
            "unit that cannot be read",
            [] { return WindowTrace::describeWindow().contains("could not be read"); }, 60000)) {
        const QImage image = grabScreen(directory, "flow-unreadable.png", windowArea());
        check(darkPixels(image, status) > 50, "unreadable: the status line is drawn");
    }

    QTest::keyClick(mainWindow, Qt::Key_Escape);
    if (waitLong(
            "stopped", [] { return WindowTrace::describeWindow().contains("No longer looking"); }, 10000)) {
        const QImage image = grabScreen(directory, "flow-stopped.png", windowArea());
        check(darkPixels(image, status) > 50, "stopped: the status line is drawn");
        check(!mainWindow->installButton->isEnabled(), "stopped: the button disabled");
    }
    mainWindow->close();
    shutdownApplication(0);
    return failures() == 0 ? 0 : 1;
}

namespace {

// The window in each state of the upgrade a person can meet, one virtual unit (or
// two) at a time on the bus, each with a serial number of its own so that the
// program takes it for a new unit. The images are named state-NAME.png, or
// state-NAME-log.png with the log dialog beside the window.
class StateShots
{
public:
    StateShots(const QString &directory, const QString &files, bool withLog)
        : m_directory(directory)
        , m_files(files)
        , m_withLog(withLog)
        , m_control(QStringLiteral(VIRTUAL_UNIT_COMMAND))
    {
    }

    // A firmware image of the given revision (and product word) in the files folder.
    QString image(const QString &name, const QStringList &arguments)
    {
        const QString path = m_files + QLatin1Char('/') + name;
        if (!QFile::exists(path)) {
            const int code = runCommand(QStringLiteral("/usr/bin/python3"),
                                        QStringList { QStringLiteral(MAKE_FIRMWARE_IMAGE) } + arguments
                                            + QStringList { path })
                                 .code;
            flowshots::check(code == 0, "image " + name);
        }
        return path;
    }

    // Takes every unit off the bus and connects a new one with these settings.
    QString connectUnit(const QStringList &settings, bool alone = true)
    {
        if (alone)
            removeAll();
        const QString serial = QStringLiteral("5A7E%1").arg(++m_units, 8, 10, QLatin1Char('0'));
        const int code = runCommand(m_control, QStringList { "create", serial } + settings).code;
        flowshots::check(code == 0, "unit " + serial + " created");
        m_serials << serial;
        return serial;
    }

    void removeAll()
    {
        for (const QString &serial : qAsConst(m_serials))
            runCommand(m_control, { "remove", serial });
        m_serials.clear();
        // The worker sees the bus empty at its next listing.
        waitLong(
            "no unit on the bus", [] { return inState(sm_B->B1); }, 60000);
        QTest::qWait(300);
    }

    // Waits until the status line reads `text` (or contains it) and the condition
    // holds, then grabs the window and checks that the text is drawn.
    bool shoot(const QString &name, const QString &text, const std::function<bool()> &condition,
               int timeoutMs = 60000)
    {
        const auto shown = [&] {
            return WindowTrace::visibleText(mainWindow->statusLabel->text()).contains(text) && condition();
        };
        if (!waitLong(name + ": \"" + text + "\"", shown, timeoutMs))
            return false;
        QRect area = mainWindow->frameGeometry();
        if (m_withLog)
            area = area.united(logWindow->dialog()->frameGeometry());
        const QString file = QStringLiteral("state-%1%2.png").arg(name, m_withLog ? "-log" : "");
        const QImage image = flowshots::grabScreen(m_directory, file, area);
        const QRect status(mainWindow->statusLabel->mapToGlobal(QPoint(0, 0)) - area.topLeft(),
                           mainWindow->statusLabel->size());
        flowshots::check(flowshots::darkPixels(image, status) > 50, name + ": the status line is drawn");
        // Still the same state once the image has been taken.
        flowshots::check(shown(), name + ": " + WindowTrace::describeWindow());
        return true;
    }

    // The bar's chunk colour at a share of its width, in the last grab's terms.
    static bool barFilledAt(double fraction)
    {
        const QRect bar(mainWindow->progressBar->mapToGlobal(QPoint(0, 0)), mainWindow->progressBar->size());
        const QImage image = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, bar.x(), bar.y(), bar.width(), bar.height())
                                 .toImage();
        return flowshots::isChunk(image.pixelColor(flowshots::at(image.rect(), fraction)));
    }

    static bool waitLong(const QString &what, const std::function<bool()> &condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition() && timer.elapsed() < timeoutMs)
            QTest::qWait(50);
        const bool ok = condition();
        flowshots::check(ok, what);
        return ok;
    }

private:
    QString m_directory;
    QString m_files;
    bool m_withLog;
    QString m_control;
    QStringList m_serials;
    int m_units = 0;
};

} // namespace

int takeStateScreenshots(const QString &directory, bool withLog, bool closing)
{
    using namespace flowshots;
    QTemporaryDir files;
    QTemporaryDir bus;
    // A runtime directory of its own: the program's locks live there, and
    // another test running the program at the same time must not hold it.
    QTemporaryDir runtime;
    if (!files.isValid() || !useFoldersOfItsOwn(runtime, bus))
        return 2;

    static char arg0[] = "vantora-upgrade";
    static char argL[] = "-l";
    char *argv[] = { arg0, argL, nullptr };
    int argc = 2;
    QApplication application(argc, argv);
    if (!setupApplication())
        return 5;
    sm_A->noDevicePeriod = 50;
    sm_A->devicePeriod = 100;
    mainWindow->move(20, 20);
    std::fprintf(stderr, "window scale factor %.2f\n", mainWindow->scaleFactor());
    StateShots shots(directory, files.path(), withLog);
    StateShots::waitLong(
        "window exposed", [] { return QTest::qWaitForWindowExposed(mainWindow, 100); }, 30000);
    if (withLog) {
        logWindow->toggle_visibility(mainWindow);
        LogWindowDialog *dialog = logWindow->dialog();
        StateShots::waitLong(
            "log dialog exposed", [dialog] { return QTest::qWaitForWindowExposed(dialog, 100); }, 30000);
    }
    const QString older = shots.image("older.bin", { "--revision", "C1" });
    const QStringList olderUnit = { "--otp-type", "3", "--firmware", older, "--reenter-after", "1" };
    const QStringList chipTiming = { "--timing", "realistic" };
    const auto always = [] { return true; };
    const auto offered = [] { return inState(sm_B->B2) && mainWindow->installButton->isEnabled(); };
    const auto clickWhenOffered = [&] {
        if (StateShots::waitLong("offered", offered, 60000))
            QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    };
    const auto writing = [] {
        return inState(sm_B->B3) && mainWindow->progressBar->value() >= 10
            && !mainWindow->progressBar->timer()->isActive();
    };

    if (closing) {
        // Closed during the write: the window stays until the write has ended.
        shots.connectUnit(olderUnit + chipTiming);
        clickWhenOffered();
        StateShots::waitLong("writing", writing, 120000);
        mainWindow->close();
        shots.shoot("closing", closingText(), [] { return mainWindow->isVisible(); });
        StateShots::waitLong(
            "closed once the write has ended", [] { return !mainWindow->isVisible(); }, 240000);
        shutdownApplication(0);
        return failures() == 0 ? 0 : 1;
    }

    shots.shoot("no-unit", cableHint, [] { return inState(sm_B->B1); });
    shots.connectUnit({ "--otp-type", "43", "--firmware",
                        shots.image("k4.bin", { "--revision", "C1", "--product", "2BFFFFFF" }) });
    shots.shoot("other-product", otherProductText("K4"), [] { return inState(sm_B->B8); });
    shots.connectUnit({ "--otp-type", "77", "--firmware",
                        shots.image("unknown.bin", { "--revision", "C1", "--product", "4DFFFFFF" }) });
    shots.shoot("unknown-product", unknownProductText, [] { return inState(sm_B->B8); });
    shots.connectUnit({ "--otp-type", "3", "--otp-variant", "01ffff", "--firmware",
                        shots.image("variant.bin", { "--revision", "C1", "--product", "0301FFFF" }) });
    shots.shoot("other-variant", QStringLiteral("is a variant this firmware is not made for"),
                [] { return inState(sm_B->B8); });
    shots.connectUnit({ "--otp-type", "3" });
    shots.shoot("unknown-revision", QStringLiteral("Connected to a Halo-7 with unknown firmware version."),
                offered);
    shots.connectUnit({ "--otp-blank", "--firmware", older });
    shots.shoot("no-identity", QStringLiteral("Connected to a N/A with"),
                [] { return inState(sm_B->B9) && !mainWindow->installButton->isEnabled(); });
    shots.connectUnit(olderUnit + QStringList { "--upload-error" });
    shots.shoot("unreadable", QStringLiteral("could not be read"), always);
    shots.connectUnit(olderUnit);
    shots.connectUnit(olderUnit, false);
    shots.shoot("multiple-units", multipleUnitsText, [] { return !mainWindow->installButton->isEnabled(); });

    // A whole upgrade at the chip's timing: offered, written, the unit away, back and
    // checked, confirmed.
    shots.connectUnit(olderUnit + chipTiming + QStringList { "--reenter-after", "3" });
    shots.shoot("offered", runningOn("Halo-7", "C1"), offered);
    QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    if (shots.shoot(
            "writing", runningOn("Halo-7", "C1"),
            [] {
                return inState(sm_B->B3) && mainWindow->progressBar->value() >= 40
                    && !mainWindow->progressBar->timer()->isActive();
            },
            120000))
        check(StateShots::barFilledAt(0.2) && !StateShots::barFilledAt(0.9), "writing: the bar part-way");
    shots.shoot(
        "written", writtenText, [] { return inState(sm_B->B1); }, 120000);
    shots.shoot(
        "verifying", connectedTo("Halo-7"), [] { return inState(sm_B->B4); }, 60000);
    if (shots.shoot(
            "done", runningOn("Halo-7", "C2"), [] { return inState(sm_B->B6); }, 120000))
        check(StateShots::barFilledAt(0.03) && StateShots::barFilledAt(0.97), "done: the bar full");

    // A write the unit refuses: it stays in upgrade mode and is offered again.
    shots.connectUnit(olderUnit + QStringList { "--write-error" });
    clickWhenOffered();
    shots.shoot("write-failed",
                QStringLiteral("The firmware could not be written: the unit could not write its flash."),
                offered);

    // The cable pulled during the write: the unit has to be brought back.
    shots.connectUnit(olderUnit + QStringList { "--pull-after", "100000" });
    clickWhenOffered();
    shots.shoot("write-failed-unplugged", QStringLiteral("the unit left the USB bus"),
                [] { return inState(sm_B->B1) && !mainWindow->installButton->isEnabled(); });

    // The check after the write reads a flipped byte.
    shots.connectUnit(olderUnit + QStringList { "--corrupt-read", "last" });
    clickWhenOffered();
    shots.shoot(
        "fw-differs", fwDiffersText, [] { return inState(sm_B->B7); }, 120000);

    // Escape during a write: the write is finished first.
    shots.connectUnit(olderUnit + chipTiming);
    clickWhenOffered();
    StateShots::waitLong("writing", writing, 120000);
    QTest::keyClick(mainWindow, Qt::Key_Escape);
    shots.shoot("stopping", QStringLiteral("Stopping after the firmware write has finished."),
                [] { return inState(sm_B->B3); });
    shots.shoot(
        "stopped", QStringLiteral("No longer looking for units"),
        [] { return !mainWindow->installButton->isEnabled(); }, 240000);

    if (withLog)
        logWindow->toggle_visibility(mainWindow);
    mainWindow->close();
    shutdownApplication(0);
    return failures() == 0 ? 0 : 1;
}

namespace {

// Reads the window back from the screen with tesseract, as a person's eyes would,
// and compares what it reads with the texts of the language's translation file:
// what the widgets hold proves nothing about what is drawn (a missing font draws
// boxes, a lost translation draws English).
class ScreenReader
{
public:
    // Works in `work`; a picture it could not read as expected is kept in `keep`.
    ScreenReader(const QString &language, const QString &work, const QString &keep)
        : m_language(language)
        , m_work(work)
        , m_keep(keep)
        , m_ocrLanguage(ocrLanguageOf(language))
    {
        QFile file(QStringLiteral(TRANSLATIONS_DIR "/%1.json").arg(language));
        if (file.open(QIODevice::ReadOnly))
            m_texts
                = QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("texts")).toObject();
        flowshots::check(!m_texts.isEmpty(), "the texts of " + language + " read from " + file.fileName());
    }

    // tesseract's name of a language's trained data; empty where there is none.
    static QString ocrLanguageOf(const QString &language)
    {
        if (language == QLatin1String("de"))
            return QStringLiteral("deu");
        if (language == QLatin1String("ja"))
            return QStringLiteral("jpn");
        return QString();
    }

    // The text a person reads for a translation id, its placeholders filled in.
    QString text(const QString &id, const QStringList &arguments = QStringList()) const
    {
        QString value = m_texts.value(id).toString();
        for (const QString &argument : arguments)
            value = value.arg(argument);
        return WindowTrace::visibleText(value);
    }

    // Checks that `expected` is read, give or take OCR noise, inside the widget's
    // part of `image` (a grab whose top-left corner is at `origin` on the screen).
    void expect(const QString &what, const QImage &image, const QPoint &origin, const QWidget *widget,
                const QString &expected)
    {
        const QRect area
            = QRect(widget->mapToGlobal(QPoint(0, 0)) - origin, widget->size()).intersected(image.rect());
        // Inside the frame of a bar or a button: tesseract takes a border for a
        // character. A label has none, and its text reaches its edges.
        const QRect inside = qobject_cast<const QLabel *>(widget) ? area : area.adjusted(3, 3, -3, -3);
        const QString read = readText(image.copy(inside.isValid() ? inside : area));
        const double score = similarity(normalised(expected), normalised(read));
        flowshots::check(!expected.isEmpty() && score >= minimumScore,
                         QStringLiteral("%1 read from the screen as \"%2\" (%3 of \"%4\")")
                             .arg(what, read.simplified())
                             .arg(score, 0, 'f', 2)
                             .arg(expected));
        if (score < minimumScore) {
            const QString kept
                = QStringLiteral("%1/lang-%2-unread-%3.png").arg(m_keep, m_language).arg(m_reads);
            QFile::remove(kept);
            if (QFile::copy(m_lastRead, kept))
                std::fprintf(stderr, "what tesseract was given: %s\n", qPrintable(kept));
        }
    }

    // How far apart a reading may be from the text: about one character in five
    // misread, dropped or added. English where German or Japanese is expected stays
    // below (the offer's German status line read as its English original scores
    // 0.64, a step 0.28, Japanese 0.27), and so do boxes for missing glyphs.
    static constexpr double minimumScore = 0.75;

    // Letters and digits only, lower case, compatibility forms folded (full-width
    // colons and digits, the ligatures tesseract likes to see), so that line breaks,
    // spacing between CJK characters and punctuation do not count.
    static QString normalised(const QString &text)
    {
        QString result;
        for (const QChar c : text.normalized(QString::NormalizationForm_KC).toLower()) {
            if (c.isLetterOrNumber())
                result += c;
        }
        return result;
    }

    // 1 for `expected` found as it is somewhere in `read`, less for each character
    // that has to be changed, dropped or added to find it (an edit distance whose
    // match may start and end anywhere in `read`), 0 for nothing alike.
    static double similarity(const QString &expected, const QString &read)
    {
        if (expected.isEmpty())
            return 0.0;
        QVector<int> previous(read.size() + 1, 0);
        QVector<int> current(read.size() + 1, 0);
        for (int i = 1; i <= expected.size(); ++i) {
            current[0] = i;
            for (int j = 1; j <= read.size(); ++j) {
                const int substitution = previous[j - 1] + (expected[i - 1] == read[j - 1] ? 0 : 1);
                current[j] = std::min({ substitution, previous[j] + 1, current[j - 1] + 1 });
            }
            std::swap(previous, current);
        }
        const int distance = *std::min_element(previous.constBegin(), previous.constEnd());
        return std::max(0.0, 1.0 - double(distance) / expected.size());
    }

private:
    // Three times the size, black text on white ground (a bar's filled part is
    // ground too) with a white margin (a line that touches the edge of the picture
    // is often dropped): what tesseract reads best.
    QString readText(const QImage &part)
    {
        QImage scaled = part.scaled(part.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
        const QImage grey = scaled.convertToFormat(QImage::Format_Grayscale8);
        qint64 sum = 0;
        for (int y = 0; y < grey.height(); ++y) {
            const uchar *row = grey.constScanLine(y);
            for (int x = 0; x < grey.width(); ++x)
                sum += row[x];
        }
        if (!grey.isNull() && sum / (qint64(grey.width()) * grey.height()) < 128)
            scaled.invertPixels();
        const int margin = 30;
        QImage canvas(scaled.size() + QSize(2 * margin, 2 * margin), QImage::Format_RGB32);
        canvas.fill(Qt::white);
        {
            QPainter painter(&canvas);
            painter.drawImage(margin, margin, scaled);
        }
        QImage image = canvas.convertToFormat(QImage::Format_Grayscale8);
        for (int y = 0; y < image.height(); ++y) {
            uchar *row = image.scanLine(y);
            for (int x = 0; x < image.width(); ++x)
                row[x] = row[x] < 128 ? 0 : 255;
        }
        const QString file = QStringLiteral("%1/read-%2.png").arg(m_work).arg(++m_reads);
        m_lastRead = file;
        if (!image.save(file))
            return QString();
        QProcess tesseract;
        tesseract.start(QStringLiteral("tesseract"),
                        { file, QStringLiteral("stdout"), QStringLiteral("-l"), m_ocrLanguage,
                          QStringLiteral("--psm"), QStringLiteral("6") });
        if (!tesseract.waitForFinished(180000) || tesseract.exitCode() != 0) {
            std::fprintf(stderr, "tesseract: %s\n", tesseract.readAllStandardError().constData());
            return QString();
        }
        return QString::fromUtf8(tesseract.readAllStandardOutput());
    }

    QString m_language;
    QString m_work;
    QString m_keep;
    QString m_lastRead;
    QString m_ocrLanguage;
    QJsonObject m_texts;
    int m_reads = 0;
};

} // namespace

int takeLanguageScreenshots(const QString &directory, const QString &language, bool readBack)
{
    using namespace flowshots;
    QTemporaryDir files;
    QTemporaryDir bus;
    QTemporaryDir runtime;
    if (!files.isValid() || !useFoldersOfItsOwn(runtime, bus))
        return 2;

    // Forced on the command line, as support staff would.
    static char arg0[] = "vantora-upgrade";
    static char argOption[] = "--language";
    QByteArray languageArgument = language.toLocal8Bit();
    char *argv[] = { arg0, argOption, languageArgument.data(), nullptr };
    int argc = 3;
    QApplication application(argc, argv);
    if (!setupApplication())
        return 5;
    sm_A->noDevicePeriod = 50;
    sm_A->devicePeriod = 100;
    mainWindow->move(20, 20);
    check(GUI_Config.settings.language == language, "window language " + GUI_Config.settings.language);
    ScreenReader reader(language, files.path(), directory);
    if (readBack && ScreenReader::ocrLanguageOf(language).isEmpty()) {
        check(false, "no OCR data named for " + language);
        return 6;
    }
    StateShots shots(directory, files.path(), false);
    StateShots::waitLong(
        "window exposed", [] { return QTest::qWaitForWindowExposed(mainWindow, 100); }, 30000);

    const QLabel *steps[] = {
        mainWindow->findChild<QLabel *>(QStringLiteral("label_7a")),
        mainWindow->findChild<QLabel *>(QStringLiteral("label_7b")),
        mainWindow->findChild<QLabel *>(QStringLiteral("label_9")),
    };
    const QString stepIds[] = { QStringLiteral("7a"), QStringLiteral("7b"), QStringLiteral("9") };
    for (const QLabel *step : steps) {
        if (!step) {
            check(false, "the steps' labels");
            return 7;
        }
    }

    // Waits for the state, grabs the window as lang-LANGUAGE-NAME.png and reads the
    // given widgets back from that picture.
    struct Reading
    {
        const QWidget *widget;
        QString what;
        QString expected;
    };
    const auto shoot = [&](const QString &name, const std::function<bool()> &condition, int timeoutMs,
                           const std::vector<Reading> &readings) {
        if (!StateShots::waitLong(name, condition, timeoutMs))
            return;
        const QRect area = mainWindow->frameGeometry();
        const QImage image
            = grabScreen(directory, QStringLiteral("lang-%1-%2.png").arg(language, name), area);
        check(condition(), name + " still shown once grabbed: " + WindowTrace::describeWindow());
        if (!readBack)
            return;
        for (const Reading &reading : readings)
            reader.expect(name + ": " + reading.what, image, area.topLeft(), reading.widget,
                          reading.expected);
    };

    const QString older = shots.image("older.bin", { "--revision", "C1" });
    const QStringList olderUnit = { "--otp-type", "3", "--firmware", older, "--reenter-after", "3" };
    const QString offerText = reader.text(QStringLiteral("status_devRev"), { "Halo-7", "C1" });

    shots.connectUnit(olderUnit + QStringList { "--timing", "realistic" });
    const auto offered = [] { return inState(sm_B->B2) && mainWindow->installButton->isEnabled(); };
    std::vector<Reading> offerReadings { { mainWindow->statusLabel, "status line", offerText },
                                         { mainWindow->installButton, "button",
                                           reader.text(QStringLiteral("8b2")) } };
    for (int i = 0; i < 3; ++i)
        offerReadings.push_back({ steps[i], "step " + stepIds[i], reader.text(stepIds[i]) });
    shoot("offer", offered, 60000, offerReadings);

    QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    shoot("writing",
          [] {
              return inState(sm_B->B3) && mainWindow->progressBar->value() >= 40
                  && !mainWindow->progressBar->timer()->isActive();
          },
          120000,
          { { mainWindow->statusLabel, "status line", offerText },
            { mainWindow->progressBar, "bar", reader.text(QStringLiteral("bar_writing")) } });
    shoot("written", [] { return inState(sm_B->B1); }, 120000,
          { { mainWindow->statusLabel, "status line", reader.text(QStringLiteral("status_written")) } });
    // The unit back in upgrade mode, checked and confirmed: the end of the upgrade.
    shoot("done", [] { return inState(sm_B->B6); }, 180000,
          { { mainWindow->statusLabel, "status line",
              reader.text(QStringLiteral("status_devRev"), { "Halo-7", "C2" }) },
            { mainWindow->progressBar, "bar", reader.text(QStringLiteral("bar_done")) } });

    // A write the unit refuses: why, and the offer again.
    shots.connectUnit(olderUnit + QStringList { "--write-error" });
    if (StateShots::waitLong("offered", offered, 60000))
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    const QString failedHead = reader.text(QStringLiteral("status_writeFailedHead"),
                                           { reader.text(QStringLiteral("reason_flashError")) });
    shoot("write-failed",
          [failedHead, offered] {
              return offered()
                  && WindowTrace::visibleText(mainWindow->statusLabel->text()).startsWith(failedHead);
          },
          60000, { { mainWindow->statusLabel, "status line", failedHead } });

    mainWindow->close();
    shutdownApplication(0);
    return failures() == 0 ? 0 : 1;
}

#include "e2escenarios.moc"
