// The fault matrix: the whole program, started as main() starts it in device
// mode with the embedded dfu-util loading the virtual unit's USB stand-in, put
// through what a unit, a cable or the tool can do. Every case runs in a child
// process of this executable ("--case NAME") so that each starts from a fresh
// process; the parent checks what every case must leave behind: exit code 0, no
// working directory, no process of the case still running, the embedded image
// unchanged. Each row carries the expected outcome; the child prints what it
// observed, and the parent prints both as one line of the matrix.
#include "appobjects.h"
#include "guisettings.h"
#include "installbutton.h"
#include "instancelock.h"
#include "mainwindow.h"
#include "privatedatafolder.h"
#include "progressbar.h"
#include "servicerecords.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "testcompat.h"
#include "toolrunner.h"
#include "unitscenarios.h"
#include "workdir.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLabel>
#include <QProcess>
#include <QTextDocument>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>

#include <unistd.h>

// rcc's own function for the bundle that holds the firmware and the settings file.
int qCleanupResources_firmware();

namespace {

const QString &serial = unitSerial;
const QString &otherSerial = otherUnitSerial;
constexpr int flashSize = unitFlashSize;
constexpr int flowTimeoutMs = 90000;

// What a person reads on the window's status line.
QString statusShown()
{
    if (!mainWindow || !mainWindow->statusLabel)
        return QString();
    QTextDocument document;
    document.setHtml(mainWindow->statusLabel->text());
    return document.toPlainText().simplified();
}

// Nothing connected: what to do first, with the cable hint.
const QString cableHint = QStringLiteral("No unit in upgrade mode is connected: follow steps 1 to 4. The USB "
                                         "cable must have a 'Type B' plug and a "
                                         "'Type A' plug.");

// This process's threads, by the names the system knows them by.
QStringList threadsOfThisProcess()
{
    QStringList names;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll().trimmed());
    }
    return names;
}

} // namespace

// One case, in the child process.
class FaultCases : public UnitScenarios
{
    Q_OBJECT

public:
    FaultCases()
        : UnitScenarios(flowTimeoutMs)
    {
    }

private:
    QString m_observed;

    // Our product's unit in DFU mode on the older revision.
    bool createOlderUnit(const QStringList &settings = {})
    {
        if (makeImage("older.bin", { "--revision", "C1" }).isEmpty())
            return false;
        return unit(QStringList { "create", serial, "--otp-type", "3", "--firmware", filePath("older.bin") }
                    + settings);
    }

    // A unit of another product (K4), off the bus until it is put into DFU mode.
    bool createOtherProductUnit(const QString &mode)
    {
        if (makeImage("k4.bin", { "--revision", "C1", "--product", "2BFFFFFF" }).isEmpty())
            return false;
        return unit({ "create", otherSerial, "--otp-type", "43", "--firmware", filePath("k4.bin"), "--mode",
                      mode, "--reenter-after", "1" });
    }

    // Cable pulled after `percent` of the image went to the unit; then back in
    // DFU mode, offered again, and a second click recovers it.
    void cablePulledAt(int percent)
    {
        const int pullAfter = int(qint64(m_embedded.size()) * percent / 100);
        // Back in DFU mode by itself a second after a completed write (not after the pull).
        QVERIFY(createOlderUnit({ "--pull-after", QString::number(pullAfter), "--reenter-after", "1" }));
        QVERIFY(startProgram());
        waitFor(sm_B->B2);
        click();
        QTRY_VERIFY_WITH_TIMEOUT(downloads() == 1 && inState(sm_B->B1), flowTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(mode(), QStringLiteral("off"), flowTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Exit with")), flowTimeoutMs);
        QVERIFY(!m_states.contains("B6"));
        const QByteArray partial = dump("flash");
        QVERIFY(partial != m_embedded + QByteArray(flashSize - m_embedded.size(), '\xff'));

        const int replugged = m_states.size();
        QVERIFY(unit({ "set", serial, "--no-pull" }));
        QVERIFY(unit({ "enter-dfu", serial }));
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B7) || inState(sm_B->B2), flowTimeoutMs);
        const QString offered = m_states.last();
        QVERIFY(mainWindow->installButton->isEnabled());
        const QString afterReplug = m_states.mid(replugged).join(' ');

        click();
        waitFor(sm_B->B6);
        QCOMPARE(downloads(), 2);
        QVERIFY(dump("flash") == m_embedded + QByteArray(flashSize - m_embedded.size(), '\xff'));
        m_observed = QStringLiteral("write failed (tool exit logged), B1; re-entry: %1, offered (%2, button "
                                    "enabled); second click: B6, flash == image; downloads 2")
                         .arg(afterReplug, offered);
    }

    // After a click the unit becomes another product's before the worker writes.
    void wrongUnitAfterClick(bool pullFirst)
    {
        QVERIFY(createOlderUnit({ "--reenter-after", "1" }));
        QVERIFY(createOtherProductUnit("off"));
        const QByteArray otherBefore = dump("flash", otherSerial);
        // A click wakes the worker at once, and the write's own listing is the
        // last look at the bus before the write: the change is made by the tool's
        // stand-in at the start of the first listing after the click (the pause
        // between the worker's checks is long, so no scan comes in between).
        QVERIFY(startProgram(3000));
        const QString armed = filePath(QStringLiteral("swap-armed"));
        QString swap = QStringLiteral("\"%1\" unplug %2").arg(QStringLiteral(VIRTUAL_UNIT_COMMAND), serial);
        if (!pullFirst)
            swap += QStringLiteral("; \"%1\" enter-dfu %2")
                        .arg(QStringLiteral(VIRTUAL_UNIT_COMMAND), otherSerial);
        QVERIFY(
            wrapTool(QStringLiteral("case \" $* \" in *\" -l \"*) if [ -e '%1' ]; then rm -f '%1'; %2; fi ;; "
                                    "esac")
                         .arg(armed, swap)));
        waitFor(sm_B->B2);
        const int checked = m_checks;
        QTRY_VERIFY_WITH_TIMEOUT(m_checks > checked, flowTimeoutMs);
        QVERIFY(QFile(armed).open(QIODevice::WriteOnly));
        click();
        QVERIFY(inState(sm_B->B3));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(armed), flowTimeoutMs);
        if (pullFirst) {
            letWorkerScan(2);
            QVERIFY(unit({ "enter-dfu", otherSerial }));
        }
        waitFor(sm_B->B8);
        letWorkerCheck(3);
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash", otherSerial) == otherBefore);
        const bool dropped = m_log->contains(QStringLiteral("SM_A: download dropped"));
        m_observed = QStringLiteral("%1; the other unit identified as K4 (B8); downloads %2; its flash "
                                    "unchanged%3")
                         .arg(states())
                         .arg(downloads())
                         .arg(dropped ? QStringLiteral("; the worker dropped the request") : QString());
    }

    // A unit this program must never write, with the button forced on (A) and clicked.
    void neverWritten(const QString &typeByte, const QString &productWord)
    {
        QVERIFY(!makeImage("own.bin", { "--revision", "C1", "--product", productWord }).isEmpty());
        QVERIFY(unit({ "create", serial, "--otp-type", typeByte, "--firmware", filePath("own.bin") }));
        const QByteArray before = dump("flash");
        QVERIFY(startProgram());
        waitFor(sm_B->B8);
        QTest::keyClick(mainWindow, Qt::Key_A);
        click();
        letWorkerCheck(5);
        // And a write request posted straight into the worker.
        sm_A->setRequest(DownloadRequest);
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("SM_A: download dropped")), flowTimeoutMs);
        letWorkerCheck(3);
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash") == before);
        m_observed = QStringLiteral("%1; forced click and a posted request: downloads %2, flash unchanged")
                         .arg(states())
                         .arg(downloads());
    }

private slots:
    void initTestCase() { prepareBus(); }

    void cleanup()
    {
        printLogIfFailed();
        // What every case must leave: the unpacked image as it was embedded.
        if (sm_A)
            QCOMPARE(sha256(readFile(workFilePath(FirmwareBin))), sha256(m_embedded));
        stopProgram();
        std::fprintf(stderr, "states: %s\n", qPrintable(states()));
        if (!QTest::currentTestFailed())
            std::fprintf(stderr, "observed: %s\n", qPrintable(m_observed));
    }

    void cablePulled10() { cablePulledAt(10); }
    void cablePulled50() { cablePulledAt(50); }
    void cablePulled90() { cablePulledAt(90); }

    // The unit is pulled while its flash is read back for the comparison.
    void removedDuringVerification()
    {
        QVERIFY(QFile::copy(QStringLiteral(FIRMWARE_IMAGE), filePath("current.bin")));
        QVERIFY(unit({ "create", serial, "--otp-type", "3", "--firmware", filePath("current.bin"), "--timing",
                       "realistic" }));
        QVERIFY(startProgram());
        bool pulled = false;
        connect(
            sm_A, &SM_A::sig_FwUploading, this,
            [this, &pulled] {
                // Into the read-back, then the cable.
                QTest::qWait(300);
                pulled = unit({ "unplug", serial });
            },
            Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(pulled, flowTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_states.contains("B7") && inState(sm_B->B1), flowTimeoutMs);
        const QStringList tail = m_states.mid(m_states.lastIndexOf("B4"));
        QCOMPARE(tail, QStringList({ "B4", "B7", "B1" }));
        QVERIFY(!m_states.contains("B6"));
        QCOMPARE(downloads(), 0);
        m_observed = QStringLiteral("%1; read-back %2, never B6")
                         .arg(states(), m_log->contains("Exit with") ? "failed (tool exit logged)" : "ended");
    }

    // The unpacked tool disappears after start-up.
    void toolMissing()
    {
        QVERIFY(createOlderUnit());
        QVERIFY(startProgram());
        QVERIFY(QFile::remove(toolPath()));
        letWorkerScan(5);
        QVERIFY(m_log->contains(QStringLiteral("Failed to start")));
        QCOMPARE(m_states, QStringList({ "B1" }));
        QCOMPARE(otpReads(), 0);
        QCOMPARE(downloads(), 0);
        QCOMPARE(mode(), QStringLiteral("dfu"));
        m_observed = QStringLiteral("every run: \"Failed to start\" (%1 times), code -1; no unit seen; %2")
                         .arg(m_log->count(QStringLiteral("Failed to start")))
                         .arg(states());
    }

    // The tool is killed by a signal during the write.
    void toolKilled()
    {
        QVERIFY(createOlderUnit({ "--reenter-after", "1" }));
        const QByteArray before = dump("flash");
        QVERIFY(startProgram());
        QVERIFY(wrapTool(QStringLiteral("case \" $* \" in *\" -D \"*) kill -KILL $$ ;; esac")));
        waitFor(sm_B->B2);
        const int clicked = m_states.size();
        click();
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Exit with -1 from")), flowTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(m_states.size() >= clicked + 3 && inState(sm_B->B2), flowTimeoutMs);
        QCOMPARE(m_states.mid(clicked), QStringList({ "B3", "B1", "B2" }));
        QVERIFY(!m_states.contains("B6"));
        QVERIFY(dump("flash") == before);
        m_observed = QStringLiteral("\"Exit with -1\" for the write; %1 (offered again), never B6; flash "
                                    "unchanged")
                         .arg(m_states.mid(clicked).join(' '));
    }

    // The tool takes longer than the wait (shortened from 30 s to 1 s) for the
    // OTP read, then ends normally.
    void toolHanging()
    {
        QVERIFY(createOlderUnit());
        QVERIFY(startProgram());
        setToolWaitMs(1000);
        QVERIFY(wrapTool(QStringLiteral("case \"$*\" in *0x1FFF7800:512*) sleep 3 ;; esac")));
        waitFor(sm_B->B2);
        const QStringList texts = m_log->texts();
        const int late = texts.indexOf(QRegularExpression("^waitForFinished\\(\\): Process did not finish in "
                                                          "time, exit status: .* and output: \"\"$"));
        QVERIFY2(late >= 0, qPrintable(texts.join('\n')));
        QCOMPARE(texts.value(late + 1), QStringLiteral("will wait again, forever"));
        QCOMPARE(m_log->count(QStringLiteral("will wait again, forever")), 1);
        QCOMPARE(m_states, QStringList({ "B1", "B2" }));
        m_observed = QStringLiteral("\"%1\", then \"will wait again, forever\"; the read's result used: %2")
                         .arg(texts.at(late), states());
    }

    // Two units in DFU mode at once.
    void twoUnits()
    {
        QVERIFY(createOlderUnit());
        QVERIFY(unit({ "create", otherSerial, "--otp-type", "3", "--firmware", filePath("older.bin") }));
        QVERIFY(startProgram());
        letWorkerScan(10);
        QCOMPARE(m_states, QStringList({ "B1" }));
        QCOMPARE(otpReads(), 0);
        QCOMPARE(downloads(), 0);
        m_observed = QStringLiteral("%1 over 10 scans; OTP reads %2, downloads %3")
                         .arg(states())
                         .arg(otpReads())
                         .arg(downloads());
    }

    // Reading the OTP area fails while the unit stays connected (another program
    // holds it, say). The worker then watches the bus for the unit to go and, every
    // three seconds while it stays, tries it again quietly: the window says it once.
    // Once the other program lets go, the unit is found without being reconnected.
    void otpReadFails()
    {
        QVERIFY(createOlderUnit());
        QVERIFY(startProgram());
        QVERIFY(wrapTool(
            QStringLiteral("case \"$*\" in *0x1FFF7800:512*) echo \"dfu-util: Error during upload\"; "
                           "exit 74 ;; esac")));
        QTRY_VERIFY_WITH_TIMEOUT(m_deviceErrors == 1, flowTimeoutMs);
        QElapsedTimer staying;
        staying.start();
        QTest::qWait(3500);
        QCOMPARE(m_deviceErrors, 1);
        // The first read and at most one retry per three seconds since.
        const int reads = otpReads();
        QVERIFY2(reads >= 1 && reads <= 1 + int(staying.elapsed() / 3000) + 1,
                 qPrintable(QString::number(reads)));
        QCOMPARE(m_states, QStringList({ "B1" }));
        QCOMPARE(downloads(), 0);
        // Plugged in again, it is read again (and fails again, once).
        QVERIFY(unit({ "unplug", serial }));
        letWorkerScan(2);
        QVERIFY(unit({ "enter-dfu", serial }));
        QTRY_VERIFY_WITH_TIMEOUT(m_deviceErrors == 2, flowTimeoutMs);
        QVERIFY(otpReads() > reads);
        // The other program lets go: the next retry reads it, and it is offered.
        QVERIFY(QFile::remove(toolPath()));
        QVERIFY(QFile::rename(toolPath() + QStringLiteral(".real"), toolPath()));
        QTRY_VERIFY_WITH_TIMEOUT(m_states.contains(QStringLiteral("B2")), flowTimeoutMs);
        QCOMPARE(m_deviceErrors, 2);
        QCOMPARE(downloads(), 0);
        m_observed
            = QStringLiteral("sig_DeviceError once while it stays (%1 OTP reads in %2 s); %3; re-plugged: "
                             "read once more; readable again: offered without reconnecting")
                  .arg(reads)
                  .arg(staying.elapsed() / 1000.0, 0, 'f', 1)
                  .arg(states());
    }

    // The settings file cannot be read: start-up reports it and gives up. First
    // the reading step on its own, then the whole start-up with the bundle that
    // holds the settings file (and the firmware) taken out of the resources.
    void settingsUnreadable()
    {
        MessageCapture log;
        const QString path = m_files.path() + QStringLiteral("/missing/settings_GUI.json");
        QString error;
        const int labelsBefore = GUI_Config.settings.labels.size();
        QVERIFY(!loadGuiConfig(path, 3, QStringLiteral("C2"), &error));
        QCOMPARE(error, QStringLiteral("Couldn't open file: %1").arg(path));
        QCOMPARE(GUI_Config.settings.labels.size(), labelsBefore);
        // A directory opens as no file either.
        QVERIFY(!loadGuiConfig(m_files.path(), 3, QStringLiteral("C2"), &error));

        // The bundle also holds the firmware, which start-up unpacks first: it is
        // taken out once start-up has read the unpacked firmware, just before it
        // reads the settings file.
        QVERIFY(QFile::exists(QStringLiteral(":resources/settings_GUI.json")));
        static QtMessageHandler capture = nullptr;
        capture = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                if (text.startsWith(QLatin1String("Desired (embedded)")))
                    qCleanupResources_firmware();
                capture(type, context, text);
            });
        const bool started = setupApplication();
        qInstallMessageHandler(capture);
        QVERIFY(!started);
        QVERIFY(!QFile::exists(QStringLiteral(":resources/settings_GUI.json")));
        const QString message = QStringLiteral("Couldn't open file: :resources/settings_GUI.json");
        QCOMPARE(log.texts(QtCriticalMsg), QStringList({ message }));
        QVERIFY(!mainWindow);
        QVERIFY(!sm_A);
        m_observed = QStringLiteral("start-up returns false (main() exits with 1) after logging \"%1\" as "
                                    "critical; no window, no worker")
                         .arg(message);
    }

    // Another vendor's device in DFU mode beside the unit: "-d 0483" does not
    // leave it out, so a transfer not addressed by serial finds two devices and
    // fails. Addressed by the unit's serial, the whole upgrade runs through.
    void foreignDeviceBesideTheUnit()
    {
        const QString foreign = QStringLiteral("F0E1D2C3B4A5");
        QVERIFY(createOlderUnit({ "--reenter-after", "1" }));
        QVERIFY(unit({ "create", foreign, "--usb-id", "1d50:6017" }));
        const QByteArray foreignBefore = dump("flash", foreign);
        QVERIFY(startProgram());
        waitFor(sm_B->B2);
        click();
        waitFor(sm_B->B6);
        QCOMPARE(downloads(), 1);
        QVERIFY(dump("flash") == m_embedded + QByteArray(flashSize - m_embedded.size(), '\xff'));
        QVERIFY(dump("flash", foreign) == foreignBefore);
        QCOMPARE(m_log->count(QStringLiteral("More than one DFU capable USB device")), 0);
        m_observed = QStringLiteral("%1; downloads %2, flash == image; the other vendor's device untouched")
                         .arg(states())
                         .arg(downloads());
    }

    // The unit is replaced by another product's unit (another serial) after the
    // worker's last listing, as the write's own tool run scans the bus.
    void swappedBeforeTheToolsScan()
    {
        QVERIFY(createOlderUnit({ "--swap-before", "download", otherSerial }));
        QVERIFY(createOtherProductUnit("off"));
        const QByteArray ownBefore = dump("flash");
        const QByteArray otherBefore = dump("flash", otherSerial);
        QVERIFY(startProgram());
        waitFor(sm_B->B2);
        click();
        QTRY_VERIFY_WITH_TIMEOUT(downloads() == 1 && m_log->contains(QStringLiteral("Exit with 74")),
                                 flowTimeoutMs);
        waitFor(sm_B->B8);
        letWorkerCheck(3);
        QCOMPARE(downloads(), 1);
        QCOMPARE(mode(), QStringLiteral("off"));
        QVERIFY(dump("flash", otherSerial) == otherBefore);
        QVERIFY(dump("flash") == ownBefore);
        m_observed = QStringLiteral("the write's run exits 74 (no unit with the serial); %1, the other unit "
                                    "identified as K4 (B8); its flash unchanged")
                         .arg(states());
    }

    // A unit whose OTP record carries variant bytes, on firmware built for them:
    // the embedded image (no variant bytes) could never be confirmed on it.
    void variantUnit()
    {
        QVERIFY(!makeImage("variant.bin", { "--revision", "C1", "--product", "03010203" }).isEmpty());
        QVERIFY(unit({ "create", serial, "--otp-type", "3", "--otp-variant", "010203", "--firmware",
                       filePath("variant.bin") }));
        const QByteArray before = dump("flash");
        QVERIFY(startProgram());
        waitFor(sm_B->B8);
        QVERIFY(!mainWindow->installButton->isEnabled());
        QTest::keyClick(mainWindow, Qt::Key_A);
        click();
        sm_A->setRequest(DownloadRequest);
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("SM_A: download dropped")), flowTimeoutMs);
        letWorkerCheck(3);
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash") == before);
        m_observed
            = QStringLiteral("%1 (not offered); forced click and a posted request: downloads %2, flash "
                             "unchanged")
                  .arg(states())
                  .arg(downloads());
    }

    // The upgrade history's last line was cut (power lost, the disk full): it stays
    // as it was, and the unit found next gets a line of its own that parses.
    void cutHistoryLine()
    {
        QVERIFY(createOlderUnit());
        const QString path = upgradeHistoryPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QByteArray cut
            = "{\"event\":\"identified\",\"serial\":\"208338865643\"}\n{\"event\":\"write sta";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(cut), qint64(cut.size()));
        }
        QVERIFY(startProgram());
        waitFor(sm_B->B2);
        const QByteArray text = readFile(path);
        QVERIFY2(text.startsWith(cut + '\n'), text.constData());
        QStringList events;
        for (const QByteArray &line : text.mid(cut.size() + 1).split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonObject record = QJsonDocument::fromJson(line, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            QCOMPARE(record.value(QStringLiteral("serial")).toString(), serial);
            events << record.value(QStringLiteral("event")).toString();
        }
        QCOMPARE(events, QStringList({ "identified" }));
        m_observed = QStringLiteral("the cut line kept byte for byte; then a line end and the unit's "
                                    "\"identified\" on a line of its own, which parses; %1")
                         .arg(states());
    }

    // The OTP read ends with success after 100 of its 512 bytes (the tool is asked
    // for 100); the record sits in slot 8, so what arrives is all 0xFF, as from a
    // blank area.
    void shortOtpRead()
    {
        QVERIFY(!makeImage("older.bin", { "--revision", "C1" }).isEmpty());
        QVERIFY(unit(
            { "create", serial, "--otp-type", "3", "--otp-slot", "8", "--firmware", filePath("older.bin") }));
        const QByteArray before = dump("flash");
        QVERIFY(startProgram());
        QVERIFY(wrapTool(QStringLiteral("for a; do shift; [ \"$a\" = 0x1FFF7800:512 ] && a=0x1FFF7800:100; "
                                        "set -- \"$@\" \"$a\"; done")));
        QTRY_VERIFY_WITH_TIMEOUT(m_deviceErrors == 1, flowTimeoutMs);
        QTest::keyClick(mainWindow, Qt::Key_A);
        click();
        // The worker only watches the bus for the unit to go, without a signal.
        QTest::qWait(2000);
        QCOMPARE(m_states, QStringList({ "B1" }));
        QCOMPARE(m_deviceErrors, 1);
        QCOMPARE(downloads(), 0);
        QVERIFY(dump("flash") == before);
        QVERIFY(m_log->contains(
            QStringLiteral("OTP area not read: the tool read 100 of the 512 bytes asked for")));
        m_observed
            = QStringLiteral("sig_DeviceError (\"OTP area not read: the tool read 100 of the 512 bytes "
                             "asked for\"); %1, never B9; forced click: downloads %2, flash unchanged")
                  .arg(states())
                  .arg(downloads());
    }

    // After the tool has read the flash back, a link to the unpacked image stands
    // in place of the read-back; the unit's flash differs from the image in its
    // last byte.
    void linkedReadBack()
    {
        QByteArray differing = m_embedded;
        differing[differing.size() - 1] = char(differing[differing.size() - 1] ^ 0x01);
        {
            QFile file(filePath("differing.bin"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(differing), qint64(differing.size()));
        }
        QVERIFY(unit({ "create", serial, "--otp-type", "3", "--firmware", filePath("differing.bin") }));
        QVERIFY(startProgram());
        QVERIFY(
            wrapTool(QStringLiteral("case \"$*\" in *0x08000000:%1*)\n"
                                    "  \"$real\" \"$@\"; code=$?; previous=\n"
                                    "  for a; do [ \"$previous\" = -U ] && out=$a; previous=$a; done\n"
                                    "  rm -f \"$out\"; ln -s \"$(dirname \"$out\")/firmware.bin\" \"$out\"\n"
                                    "  exit $code ;;\n"
                                    "esac")
                         .arg(m_embedded.size())));
        QTRY_VERIFY_WITH_TIMEOUT(m_states.contains("B7"), flowTimeoutMs);
        QVERIFY(!m_states.contains("B6"));
        QCOMPARE(readBacks(), 1);
        QVERIFY(QFileInfo(workFilePath(UploadedFw)).isSymLink());
        QVERIFY(m_log->contains(QStringLiteral("a symbolic link, not a file the tool wrote")));
        m_observed = QStringLiteral("%1; the link is not followed (\"Not reading ...: a symbolic link\"), "
                                    "FW differs, never B6")
                         .arg(states());
    }

    // The window after a start whose self-test could not start the tool: the reason
    // on the status line and in the log (a warning), the button grey, and the flow's
    // "no unit" does not bring the cable hint back.
    void checkToolCannotRun(const QString &how)
    {
        QVERIFY(mainWindow);
        const QString reason = runToolStartErrorFromLog();
        QVERIFY2(!reason.isEmpty(), qPrintable(m_log->texts().join('\n')));
        const QString shown
            = QStringLiteral("The flashing tool cannot run (%1), so no unit can be upgraded. Close the "
                             "window and start the program again; if this stays, ask Vantora service: "
                             "the program keeps its log.")
                  .arg(reason);
        QCOMPARE(statusShown(), shown);
        QTRY_VERIFY_WITH_TIMEOUT(sm_B && inState(sm_B->B1), flowTimeoutMs);
        // The worker's polls fail to start the tool as well; the text stays.
        const int failedStarts = m_log->count(QStringLiteral("Failed to start"));
        QTRY_VERIFY_WITH_TIMEOUT(m_log->count(QStringLiteral("Failed to start")) >= failedStarts + 3,
                                 flowTimeoutMs);
        QCOMPARE(statusShown(), shown);
        QVERIFY(!mainWindow->installButton->isEnabled());
        m_observed = QStringLiteral("%1: \"%2\" on the status line, warning \"The flashing tool cannot run: "
                                    "%3 ...\", button grey, %4")
                         .arg(how, shown, reason, states().isEmpty() ? QStringLiteral("B1") : states());
    }

    // The reason the start-up logged as a warning, "The flashing tool cannot run: <reason> - ...".
    QString runToolStartErrorFromLog() const
    {
        const QString prefix = QStringLiteral("The flashing tool cannot run: ");
        for (const QString &text : m_log->texts(QtWarningMsg)) {
            if (text.startsWith(prefix))
                return text.mid(prefix.size()).section(QStringLiteral(" - no unit"), 0, 0);
        }
        return QString();
    }

    // TMPDIR on a file system that forbids running programs (mounted by the parent).
    void toolCannotRunNoexec()
    {
        m_log.reset(new MessageCapture);
        QVERIFY(setupApplication());
        checkToolCannotRun(QStringLiteral("noexec TMPDIR"));
        if (!QTest::currentTestFailed())
            QVERIFY2(m_observed.contains(QStringLiteral("Permission denied")), qPrintable(m_observed));
    }

    // The tool gone from the working directory when the self-test runs: it is taken
    // out as start-up marks it executable.
    void toolMissingAtSelfTest()
    {
        m_log.reset(new MessageCapture);
        static QtMessageHandler capture = nullptr;
        capture = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
                if (text.startsWith(QLatin1String("Changing file permissions to make it executable:")))
                    QFile::remove(toolPath());
                capture(type, context, text);
            });
        const bool started = setupApplication();
        qInstallMessageHandler(capture);
        QVERIFY(started);
        QVERIFY(!QFileInfo::exists(toolPath()));
        checkToolCannotRun(QStringLiteral("tool missing"));
        if (!QTest::currentTestFailed())
            QVERIFY2(m_observed.contains(QStringLiteral("No such file or directory")),
                     qPrintable(m_observed));
    }

    // A process that is not a copy of the program holds the unit lock, as a tool
    // does whose program was killed during a write: the window says a write still
    // runs, and no tool run starts until it ends; then the program goes on as usual.
    // A shell that takes the unit lock and becomes a sleep holding it, as an
    // orphaned tool would; killing it gives the lock back.
    void holdUnitLock(QProcess &holder, const QString &control)
    {
        const QString holding = control + QStringLiteral("/holding");
        QVERIFY(QDir().mkpath(lockDirectory()));
        holder.start(QStringLiteral("/bin/sh"),
                     { QStringLiteral("-c"),
                       QStringLiteral("exec 9<>\"$1\" && flock -x 9 && : > \"$2\" && exec sleep 600"),
                       QStringLiteral("sh"), unitLockPath(), holding });
        QVERIFY(holder.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(holding), 20000);
    }

    void unitLockHeldByOrphan()
    {
        QTemporaryDir control;
        QVERIFY(control.isValid());
        QProcess holder;
        auto ended = scopeGuard([&] {
            holder.kill();
            holder.waitForFinished(10000);
        });
        holdUnitLock(holder, control.path());
        if (QTest::currentTestFailed())
            return;

        m_log.reset(new MessageCapture);
        QVERIFY(setupApplication());
        QVERIFY(waitingForEarlierWrite());
        QVERIFY(!sm_A && !sm_B);
        const QString waiting = QStringLiteral(
            "A flashing tool started earlier is still working on the unit. Wait until it has "
            "finished; keep the unit connected.");
        QCOMPARE(statusShown(), waiting);
        QCOMPARE(m_log->count(QStringLiteral("A flashing tool started earlier is still working on the unit")),
                 1);
        // Several tries later: still waiting, not one tool run, the window responsive.
        QTest::qWait(1600);
        QVERIFY(waitingForEarlierWrite());
        QCOMPARE(toolStarts(QString()), 0);
        QVERIFY(!m_log->contains(QStringLiteral("Result of execution test")));
        QCOMPARE(statusShown(), waiting);

        holder.kill();
        QVERIFY(holder.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(sm_B && inState(sm_B->B1), flowTimeoutMs);
        QVERIFY(!waitingForEarlierWrite());
        QVERIFY(unitLockTaken());
        QVERIFY(m_log->contains(QStringLiteral("The earlier flashing tool has ended; going on.")));
        QVERIFY(m_log->contains(QStringLiteral("Result of execution test")));
        QTRY_COMPARE_WITH_TIMEOUT(statusShown(), cableHint, flowTimeoutMs);
        // Every tool run from here on inherits the unit lock and the working
        // directory's lock.
        const QVector<int> inherited = toolInheritedDescriptors();
        QVERIFY(unitLockDescriptor() >= 0 && inherited.contains(unitLockDescriptor()));
        QVERIFY(workDirLockDescriptor() >= 0 && inherited.contains(workDirLockDescriptor()));
        m_observed = QStringLiteral("\"%1\" while held, no tool run for 1.6 s; after the holder ended: "
                                    "self-test, B1, cable hint; the tools inherit both locks")
                         .arg(waiting);
    }

    // Q while waiting for the earlier write: the search is over before it began; the
    // end of the write starts nothing.
    void stoppedWhileWaiting()
    {
        QTemporaryDir control;
        QVERIFY(control.isValid());
        QProcess holder;
        auto ended = scopeGuard([&] {
            holder.kill();
            holder.waitForFinished(10000);
        });
        holdUnitLock(holder, control.path());
        if (QTest::currentTestFailed())
            return;
        m_log.reset(new MessageCapture);
        QVERIFY(setupApplication());
        QVERIFY(waitingForEarlierWrite());
        QTest::keyClick(mainWindow, Qt::Key_Q);
        QVERIFY(!waitingForEarlierWrite());
        const QString stopped = QStringLiteral(
            "No longer looking for units (Escape or Q). Close the window to end the program.");
        QCOMPARE(statusShown(), stopped);
        holder.kill();
        QVERIFY(holder.waitForFinished(10000));
        QTest::qWait(1600);
        QVERIFY(!sm_A && !sm_B);
        QCOMPARE(toolStarts(QString()), 0);
        QCOMPARE(statusShown(), stopped);
        QVERIFY(!mainWindow->installButton->isEnabled());
        m_observed = QStringLiteral("\"%1\"; after the write's end no self-test, no worker, no tool run")
                         .arg(stopped);
    }

    void otherProduct() { neverWritten("43", "2BFFFFFF"); }
    void unknownType() { neverWritten("77", "4DFFFFFF"); }
    void swappedAfterClick() { wrongUnitAfterClick(false); }
    void clickThenPulledThenOtherProduct() { wrongUnitAfterClick(true); }
};

// The parent: one row per case, the expected outcome beside it.
class TestFaultMatrix : public QObject
{
    Q_OBJECT

    QByteArray m_sourceImage;

    // Starts the built program and reads its standard error until it shows `text`.
    static bool startUntil(QProcess &program, const QProcessEnvironment &env, const QStringList &arguments,
                           const QByteArray &text, QByteArray *output)
    {
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(PROGRAM_PATH), arguments);
        if (!program.waitForStarted(30000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!output->contains(text) && clock.elapsed() < 60000 && program.state() == QProcess::Running) {
            program.waitForReadyRead(20);
            *output += program.readAllStandardError();
        }
        *output += program.readAllStandardError();
        return output->contains(text);
    }

    // Runs the built program to its end (killed after a minute): its exit code
    // (-1 for a crash or a kill) and its standard error.
    static int runToEnd(const QProcessEnvironment &env, const QStringList &arguments, QByteArray *output)
    {
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(PROGRAM_PATH), arguments);
        if (!program.waitForStarted(30000))
            return -1;
        if (!program.waitForFinished(60000)) {
            program.kill();
            program.waitForFinished();
        }
        *output = program.readAllStandardError();
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }

    static bool endBySigterm(QProcess &program)
    {
        ::kill(pid_t(program.processId()), SIGTERM);
        return program.waitForFinished(60000) && program.exitStatus() == QProcess::NormalExit
            && program.exitCode() == 0;
    }

    // Mounts a tmpfs with `options` on `path` (root only) and unmounts it again.
    static bool mountTmpfs(const QString &path, const QString &options)
    {
        return QProcess::execute(QStringLiteral("mount"),
                                 { "-t", "tmpfs", "-o", options, "vantora-test", path })
            == 0;
    }
    static void unmount(const QString &path) { QProcess::execute(QStringLiteral("umount"), { path }); }

private slots:
    void initTestCase() { m_sourceImage = sha256(readFile(QStringLiteral(FIRMWARE_IMAGE))); }

    void faultCase_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cable pulled at 10 % of the write")
            << "cablePulled10"
            << "write fails, B1; on re-entry offered again; second click recovers (B6)";
        QTest::newRow("cable pulled at 50 % of the write")
            << "cablePulled50"
            << "write fails, B1; on re-entry offered again; second click recovers (B6)";
        QTest::newRow("cable pulled at 90 % of the write")
            << "cablePulled90"
            << "write fails, B1; on re-entry offered again; second click recovers (B6)";
        QTest::newRow("unit removed during verification") << "removedDuringVerification"
                                                          << "B4, B7 then B1; never B6";
        QTest::newRow("tool missing from the working directory")
            << "toolMissing"
            << "\"Failed to start\", code -1 each run; no unit seen; no crash";
        QTest::newRow("tool missing when the self-test runs")
            << "toolMissingAtSelfTest"
            << "\"The flashing tool cannot run (<reason>) ...\" on the status line, the reason logged as a "
               "warning, button grey";
        QTest::newRow("unit lock held by a tool whose program is gone")
            << "unitLockHeldByOrphan"
            << "\"A flashing tool started earlier is still working on the unit ...\", no tool run; when it "
               "ends: "
               "self-test, cable hint";
        QTest::newRow("Q while waiting for an earlier write")
            << "stoppedWhileWaiting"
            << "the stopped text; nothing starts when the write ends";
        QTest::newRow("tool killed by a signal")
            << "toolKilled"
            << "code -1 (\"Exit with -1\"); not reported as success; offered again";
        QTest::newRow("tool hanging past the wait")
            << "toolHanging"
            << "the two time-out messages, then the result when it ends";
        QTest::newRow("two units at once") << "twoUnits"
                                           << "neither identified (no OTP read), stays in B1";
        QTest::newRow("OTP read failing") << "otpReadFails"
                                          << "one sig_DeviceError, no retry while the unit stays";
        QTest::newRow("settings file unreadable")
            << "settingsUnreadable"
            << "\"Couldn't open file: ...\" logged as critical, start-up stops (clear exit, code 1)";
        QTest::newRow("other product, forced click") << "otherProduct"
                                                     << "B8; no download started";
        QTest::newRow("unknown type, forced click") << "unknownType"
                                                    << "B8; no download started";
        QTest::newRow("unit swapped for another product between click and write")
            << "swappedAfterClick"
            << "no download started; the other unit is shown as K4 (B8)";
        QTest::newRow("click, cable pulled, another product's unit")
            << "clickThenPulledThenOtherProduct"
            << "no download started; the other unit is shown as K4 (B8)";
        QTest::newRow("another vendor's DFU device beside the unit")
            << "foreignDeviceBesideTheUnit"
            << "the listing still names the unit; identified, written, read back: B6, flash == image";
        QTest::newRow("unit swapped between the listing and the tool's scan")
            << "swappedBeforeTheToolsScan"
            << "nothing written to the other unit; it is shown as K4 (B8)";
        QTest::newRow("unit with variant bytes in its OTP record") << "variantUnit"
                                                                   << "B8, not offered; no download started";
        QTest::newRow("OTP read ending early with success")
            << "shortOtpRead"
            << "identification error, not a blank OTP (no B9); no download started";
        QTest::newRow("read-back replaced by a link to the image")
            << "linkedReadBack"
            << "the link is not followed: FW differs (B7), never B6";
        QTest::newRow("a cut history line")
            << "cutHistoryLine"
            << "the cut line stays as it was; the next record starts a line of its own and parses";
    }

    void faultCase()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        ChildScenario child;
        QVERIFY(child.isValid());
        QString output;
        const int exitCode
            = child.run(QCoreApplication::applicationFilePath(), { "--case", name }, 240000, &output);
        QString observed;
        for (const QString &text : output.split('\n')) {
            if (text.startsWith(QLatin1String("observed: ")))
                observed = text.mid(10);
        }
        if (exitCode != 0)
            std::fprintf(stderr, "--- %s ---\n%s\n", qPrintable(name), qPrintable(output.right(30000)));
        std::fprintf(stderr, "matrix: %s | %s | %s | %.1f s\n", QTest::currentDataTag(), qPrintable(expected),
                     qPrintable(exitCode == 0 ? observed : QStringLiteral("FAILED")), child.seconds());
        QCOMPARE(exitCode, 0);
        QVERIFY(!observed.isEmpty());
        // Nothing of the case is left: no working directory, no running tool.
        QCOMPARE(child.leftInTemp(), QStringList());
        QCOMPARE(processesNaming(child.tempPath(), QCoreApplication::applicationPid()), QStringList());
        QCOMPARE(sha256(readFile(QStringLiteral(FIRMWARE_IMAGE))), m_sourceImage);
    }

    // A second copy of the program in device mode, started by the same user while
    // the first runs, refuses to start, also without XDG_RUNTIME_DIR and with
    // another TMPDIR (the lock's place does not depend on them); once the first is
    // killed (its lock file stays, its kernel lock is gone), the next copy starts.
    void secondCopy()
    {
        QElapsedTimer clock;
        clock.start();
        ChildScenario first;
        QVERIFY(first.isValid());
        const QProcessEnvironment env = first.environment();
        const QString lockPath = env.value("VANTORA_LOCK_DIR") + QStringLiteral("/vantora-upgrade.lock");
        const QByteArray running("Starting sm_A");
        QProcess program;
        QByteArray output;
        QVERIFY2(startUntil(program, env, {}, running, &output), output.constData());
        QVERIFY(QFileInfo::exists(lockPath));

        ChildScenario second;
        QVERIFY(second.isValid());
        QProcessEnvironment secondEnv = second.environment();
        secondEnv.insert("VANTORA_LOCK_DIR", env.value("VANTORA_LOCK_DIR"));
        QVERIFY(secondEnv.value("TMPDIR") != env.value("TMPDIR"));
        QVERIFY(secondEnv.value("XDG_RUNTIME_DIR") != env.value("XDG_RUNTIME_DIR"));
        QByteArray refusal;
        QCOMPARE(runToEnd(secondEnv, {}, &refusal), 1);
        // The user reads plain words; the lock file and the holder's number are in
        // the log only.
        const QByteArray message = QByteArrayLiteral(
            "The Vantora Firmware Upgrade Tool is already running. Its window has been brought to the front; "
            "use it to upgrade the unit.");
        const QByteArray detail = QStringLiteral("Another copy of the program holds the instance lock %1 "
                                                 "(process %2, as the lock file says).")
                                      .arg(lockPath)
                                      .arg(program.processId())
                                      .toLocal8Bit();
        QVERIFY2(refusal.contains(detail), refusal.constData());
        QVERIFY2(refusal.contains(message), refusal.constData());
        QVERIFY(!refusal.contains(running));
        QVERIFY(!refusal.contains("Extracted "));
        QCOMPARE(second.leftInTemp(), QStringList());
        QCOMPARE(program.state(), QProcess::Running);

        // Without XDG_RUNTIME_DIR at all (and in a TMPDIR of its own): the same lock.
        // Qt itself then makes its fallback runtime directory in TMPDIR.
        ChildScenario third;
        QVERIFY(third.isValid());
        QProcessEnvironment thirdEnv = third.environment();
        thirdEnv.remove("XDG_RUNTIME_DIR");
        thirdEnv.insert("VANTORA_LOCK_DIR", env.value("VANTORA_LOCK_DIR"));
        QByteArray noRuntimeRefusal;
        QCOMPARE(runToEnd(thirdEnv, {}, &noRuntimeRefusal), 1);
        QVERIFY2(noRuntimeRefusal.contains(message), noRuntimeRefusal.constData());
        QVERIFY2(noRuntimeRefusal.contains(detail), noRuntimeRefusal.constData());
        QVERIFY(!noRuntimeRefusal.contains("Extracted "));
        QStringList leftByThird = third.leftInTemp();
        leftByThird.removeAll(QStringLiteral("runtime-root"));
        QCOMPARE(leftByThird, QStringList());

        // The running copy was asked for its window by both and showed it each time.
        const QByteArray raised("Another copy was started: bringing the window to the front");
        QElapsedTimer asked;
        asked.start();
        while (output.count(raised) < 2 && asked.elapsed() < 30000 && program.state() == QProcess::Running) {
            program.waitForReadyRead(50);
            output += program.readAllStandardError();
        }
        QCOMPARE(output.count(raised), 2);

        // In simulator mode a second copy drives no unit, so it is not refused.
        QProcess simulated;
        QByteArray simulatedOutput;
        QVERIFY2(startUntil(simulated, secondEnv, { "-s" }, running, &simulatedOutput),
                 simulatedOutput.constData());
        QVERIFY(endBySigterm(simulated));

        // The first copy crashes: its lock file stays, its holder is gone.
        program.kill();
        QVERIFY(program.waitForFinished(30000));
        QVERIFY(QFileInfo::exists(lockPath));
        QProcess next;
        QByteArray nextOutput;
        QVERIFY2(startUntil(next, secondEnv, {}, running, &nextOutput), nextOutput.constData());
        QVERIFY(endBySigterm(next));
        QVERIFY(!nextOutput.contains("Another copy"));
        // It listens where the killed copy's socket was left.
        QVERIFY2(!nextOutput.contains("cannot ask this one for its window"), nextOutput.constData());
        std::fprintf(
            stderr, "matrix: %s | %s | %s | %.1f s\n", "a second copy in device mode",
            "refused with a clear message, exit code 1; after a crash of the first, a new copy starts",
            "second copy (another TMPDIR and XDG_RUNTIME_DIR, or none): \"The Vantora Firmware Upgrade Tool "
            "is already running. Its window has been brought to the front; ...\", the lock file and process "
            "N in its log, exit code 1, nothing unpacked; simulator-mode copy starts; first SIGKILLed: its "
            "lock file left, the next copy starts",
            clock.elapsed() / 1000.0);
    }

    // Without a usable temporary directory the program says so, naming the
    // directory and the reason, and ends with exit code 1: nothing is read from or
    // written to a path outside its working directory.
    void noUsableTemporaryDirectory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("TMPDIR missing") << "missing"
                                        << "\"Cannot create the working directory in <TMPDIR> (No such file "
                                           "or directory) ...\" as critical, exit code 1";
        QTest::newRow("TMPDIR read-only")
            << "read-only"
            << "\"Cannot create the working directory in <TMPDIR> (<reason>) ...\" as critical, exit code 1";
        QTest::newRow("TMPDIR full")
            << "full"
            << "\"Cannot unpack the flashing tool and the firmware into the working "
               "directory <dir> (<file>: No space left on device).\" as critical, exit code 1, "
               "nothing left";
    }
    void noUsableTemporaryDirectory()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        const bool root = ::geteuid() == 0;
        if (kind == "full" && !root)
            QSKIP("a full filesystem is a small tmpfs mounted by the test, which needs root");
        QElapsedTimer clock;
        clock.start();
        ChildScenario child;
        QVERIFY(child.isValid());
        const QString tmp = child.tempPath() + QStringLiteral("/tmp");
        QString reason;
        bool mounted = false;
        auto cleanup = scopeGuard([&] {
            if (mounted)
                unmount(tmp);
        });
        if (kind != "missing")
            QVERIFY(QDir().mkpath(tmp));
        if (kind == "missing") {
            reason = QStringLiteral("No such file or directory");
        } else if (kind == "read-only" && root) {
            // Root may write into any directory; only a read-only filesystem stops it.
            QVERIFY(mounted = mountTmpfs(tmp, QStringLiteral("ro,size=1m")));
            reason = QStringLiteral("Read-only file system");
        } else if (kind == "read-only") {
            QVERIFY(QFile::setPermissions(tmp, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            reason = QStringLiteral("Permission denied");
        } else {
            // Room for the working directory and some of the files, not for all: which one
            // runs out depends on the size of the unpacked executables, several times
            // larger in the sanitizer builds.
            QVERIFY(mounted = mountTmpfs(tmp, QStringLiteral("size=600k,mode=0700")));
        }
        QProcessEnvironment env = child.environment();
        env.insert("TMPDIR", tmp);
        const QStringList atRoot = QDir("/").entryList({ "upgrade_*" }, QDir::Dirs);
        QByteArray output;
        const int exitCode = runToEnd(env, {}, &output);
        QCOMPARE(exitCode, 1);
        const QString text = QString::fromLocal8Bit(output);
        QString observed;
        if (kind == "full") {
            const QRegularExpression unpack(
                QStringLiteral("Cannot unpack the flashing tool and the firmware into the working directory "
                               "%1/upgrade_[A-Za-z0-9]{6} "
                               "\\((dfu-util|firmware\\.dfu|firmware\\.bin): No "
                               "space left on device\\).")
                    .arg(QRegularExpression::escape(tmp)));
            const QRegularExpressionMatch match = unpack.match(text);
            QVERIFY2(match.hasMatch(), qPrintable(text));
            observed = match.captured(0);
        } else {
            const QString message
                = QStringLiteral("Cannot create the working directory in %1 (%2). Set TMPDIR "
                                 "to a writable directory with free space.")
                      .arg(tmp, reason);
            QVERIFY2(text.contains(message), qPrintable(text));
            observed = message;
        }
        QVERIFY2(!text.contains("Reading desired FW_Info"), qPrintable(text));
        QCOMPARE(QDir("/").entryList({ "upgrade_*" }, QDir::Dirs), atRoot);
        QVERIFY(!text.contains("Starting sm_A"));
        QVERIFY(!text.contains("\"/firmware") && !text.contains("\"/dfu-util"));
        if (kind != "missing")
            QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
        std::fprintf(
            stderr, "matrix: %s | %s | %s | %.1f s\n", QTest::currentDataTag(), qPrintable(expected),
            qPrintable(
                QStringLiteral("\"%1\", exit code 1; no path outside it read%2")
                    .arg(observed, kind == "missing" ? QString() : QStringLiteral(", TMPDIR left empty"))),
            clock.elapsed() / 1000.0);
    }

    // TMPDIR on a file system that forbids running programs: the tool (and on Linux
    // the host that starts it) cannot run. With the user's cache, data and runtime
    // folders on such a file system too, nowhere lets it run: the window says so,
    // with the reason.
    void toolCannotRunOnNoexecTmpdir()
    {
        if (::geteuid() != 0)
            QSKIP("a noexec file system is a tmpfs mounted by the test, which needs root");
        ChildScenario child;
        QVERIFY(child.isValid());
        const QString tmp = child.tempPath() + QStringLiteral("/noexec");
        QVERIFY(QDir().mkpath(tmp));
        if (!mountTmpfs(tmp, QStringLiteral("noexec,size=16m,mode=0700")))
            QSKIP("mounting a tmpfs is not allowed here");
        auto cleanup = scopeGuard([&] { unmount(tmp); });
        const QString user = child.tempPath() + QStringLiteral("/noexec-user");
        QVERIFY(QDir().mkpath(user));
        if (!mountTmpfs(user, QStringLiteral("noexec,size=16m,mode=0700")))
            QSKIP("mounting a tmpfs is not allowed here");
        auto cleanupUser = scopeGuard([&] { unmount(user); });
        QProcessEnvironment env = child.environment();
        env.insert("TMPDIR", tmp);
        env.insert("XDG_CACHE_HOME", user + QStringLiteral("/cache"));
        env.insert("XDG_DATA_HOME", user + QStringLiteral("/data"));
        env.insert("XDG_RUNTIME_DIR", user);
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QCoreApplication::applicationFilePath(), { "--case", "toolCannotRunNoexec" });
        QVERIFY(program.waitForStarted(30000));
        if (!program.waitForFinished(240000))
            program.kill();
        const QString output = QString::fromLocal8Bit(program.readAll());
        QString observed;
        for (const QString &text : output.split('\n')) {
            if (text.startsWith(QLatin1String("observed: ")))
                observed = text.mid(10);
        }
        const bool passed = program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
        if (!passed)
            std::fprintf(stderr, "%s\n", qPrintable(output.right(30000)));
        std::fprintf(stderr, "matrix: %s | %s | %s\n",
                     "TMPDIR and the user's folders on a noexec file system",
                     "\"The flashing tool cannot run (<reason>) ...\" on the status line, reason logged",
                     qPrintable(passed ? observed : QStringLiteral("FAILED")));
        QVERIFY(passed);
        QVERIFY(!observed.isEmpty());
        QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // The built program asked to end (SIGTERM, as a session logout does) in the
    // middle of its start-up, right after it unpacked its files: it still ends
    // through the shutdown, with exit code 0, and removes its working directory.
    void terminatedDuringStartup()
    {
        ChildScenario child;
        QVERIFY(child.isValid());
        QProcess program;
        program.setProcessEnvironment(child.environment());
        program.start(QStringLiteral(PROGRAM_PATH), QStringList());
        QVERIFY(program.waitForStarted(30000));
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        while (!output.contains("Extracted  \"dfu-util\"") && clock.elapsed() < 60000
               && program.state() == QProcess::Running) {
            program.waitForReadyRead(20);
            output += program.readAllStandardError();
        }
        QVERIFY2(output.contains("Extracted  \"dfu-util\""), output.constData());
        ::kill(pid_t(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(60000));
        output += program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(output.contains("Received signal 15 - quitting"), output.constData());
        QCOMPARE(child.leftInTemp(), QStringList());
        std::fprintf(stderr, "matrix: %s | %s | %s | %.1f s\n", "terminated (SIGTERM) during start-up",
                     "ends through the shutdown, exit code 0, working directory removed",
                     "\"Received signal 15 - quitting\", exit code 0, nothing left in TMPDIR",
                     clock.elapsed() / 1000.0);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--case") == 0) {
        static char arg0[] = "vantora-upgrade";
        char *programArgv[] = { arg0, nullptr };
        int programArgc = 1;
        QApplication application(programArgc, programArgv);
        FaultCases cases;
        const int result
            = QTest::qExec(&cases, { QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2]) });
        // As the program's own end does: the case ends with one thread, which
        // the leak check at exit needs (a thread that was just waited for may
        // still be leaving the kernel's list for a moment).
        endRemainingThreads();
        // ThreadSanitizer's runtime keeps a thread of its own in the process.
#if defined(__SANITIZE_THREAD__)
        const int ownThreads = 2;
#else
        const int ownThreads = 1;
#endif
        QElapsedTimer clock;
        clock.start();
        while (threadsOfThisProcess().size() > ownThreads && clock.elapsed() < 10000)
            QThread::msleep(10);
        const QStringList threads = threadsOfThisProcess();
        if (threads.size() > ownThreads) {
            std::fprintf(stderr, "threads left at the end of the case: %s\n", qPrintable(threads.join(", ")));
            return result == 0 ? 1 : result;
        }
        return result;
    }
    // The program's records (of this process and the children that inherit its
    // environment) in a folder of its own.
    PrivateDataFolder dataFolder;
    QCoreApplication application(argc, argv);
    TestFaultMatrix test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_faultmatrix.moc"
