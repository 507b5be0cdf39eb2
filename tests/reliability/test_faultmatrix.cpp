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
#include "mainwindow.h"
#include "progressbar.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "toolrunner.h"
#include "unitscenarios.h"
#include "workdir.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <cstdio>

// rcc's own function for the bundle that holds the firmware and the settings file.
int qCleanupResources_firmware();

namespace {

const QString &serial = unitSerial;
const QString &otherSerial = otherUnitSerial;
constexpr int flashSize = unitFlashSize;
constexpr int flowTimeoutMs = 90000;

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
        // A long pause between the worker's checks, so the change happens while
        // the write request waits for the next one.
        QVERIFY(startProgram(3000));
        waitFor(sm_B->B2);
        const int checked = m_checks;
        QTRY_VERIFY_WITH_TIMEOUT(m_checks > checked, flowTimeoutMs);
        click();
        QVERIFY(inState(sm_B->B3));
        QVERIFY(unit({ "unplug", serial }));
        if (pullFirst)
            letWorkerScan(2);
        QVERIFY(unit({ "enter-dfu", otherSerial }));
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

    // Reading the OTP area fails while the unit stays connected. The worker then
    // only watches the bus for the unit to go, which it does without any signal,
    // so the absence of a retry is checked over three seconds (about thirty polls).
    void otpReadFails()
    {
        QVERIFY(createOlderUnit());
        QVERIFY(startProgram());
        QVERIFY(wrapTool(
            QStringLiteral("case \"$*\" in *0x1FFF7800:512*) echo \"dfu-util: Error during upload\"; "
                           "exit 74 ;; esac")));
        QTRY_VERIFY_WITH_TIMEOUT(m_deviceErrors == 1, flowTimeoutMs);
        QTest::qWait(3000);
        QCOMPARE(m_deviceErrors, 1);
        QCOMPARE(otpReads(), 1);
        QCOMPARE(m_states, QStringList({ "B1" }));
        QCOMPARE(downloads(), 0);
        // Plugged in again, it is read again (and fails again, once).
        QVERIFY(unit({ "unplug", serial }));
        letWorkerScan(2);
        QVERIFY(unit({ "enter-dfu", serial }));
        QTRY_VERIFY_WITH_TIMEOUT(m_deviceErrors == 2, flowTimeoutMs);
        QCOMPARE(otpReads(), 2);
        m_observed = QStringLiteral("sig_DeviceError once, 1 OTP read in 3 s with the unit staying; %1; "
                                    "re-plugged: read once more")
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

        QVERIFY(QFile::exists(QStringLiteral(":resources/settings_GUI.json")));
        qCleanupResources_firmware();
        QVERIFY(!QFile::exists(QStringLiteral(":resources/settings_GUI.json")));
        QVERIFY(!setupApplication());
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
        return QTest::qExec(&cases, { QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2]) });
    }
    QCoreApplication application(argc, argv);
    TestFaultMatrix test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_faultmatrix.moc"
