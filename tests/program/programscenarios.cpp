#include "programscenarios.h"
#include "testcompat.h"
#include "testcompat_gui.h"

#include "appobjects.h"
#include "fwinfo.h"
#include "guisettings.h"
#include "installbutton.h"
#include "logwindowdialog.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "messagehandler.h"
#include "progressbar.h"
#include "sessionlog.h"
#include "simulatorbackend.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "workershutdown.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QtEndian>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

const QString simulatorScript = QStringLiteral(SIMULATOR_DIR "/dfu-util_simulator.sh");
// Nothing connected: what to do first, with the cable hint.
const QString cableHint = QStringLiteral("No unit in upgrade mode is connected: follow steps 1 to 4. The USB "
                                         "cable must have a 'Type B' plug and a "
                                         "'Type A' plug.");
// After a write, until the unit is back.
const QString writtenText = QStringLiteral(
    "The firmware has been written. To check it, repeat steps 1 to 4: power off, wait, hold MODEL while "
    "connecting power.");
// The check after a write found a difference.
const QString fwDiffersText
    = QStringLiteral("FW differs: the check found a difference to this firmware. Click the button to write "
                     "it again; if this happens again, ask Vantora service: the program keeps its log.");
const QString unreadable = QStringLiteral("A unit is connected but could not be read. Reconnect it; if this "
                                          "stays, ask Vantora service: the program keeps its log.");
const QString stoppedText
    = QStringLiteral("No longer looking for units (Escape or Q). Close the window to end the program.");
const QString notInstalledText = QStringLiteral(
    "Simulator mode is not installed, so nothing can be simulated. Start the program without -s to upgrade a "
    "unit.");
const QString htmlRevision = QStringLiteral("<img src=\"/etc/x.png\">Done");
// Long enough for a whole upgrade through the simulator with its short delays.
constexpr int flowTimeoutMs = 30000;

// Switches the simulated unit, as plugging another one in would. Uses the same
// environment (state and configuration directories) as the program's own runs.
bool selectConfiguration(const QString &name)
{
    QProcess process;
    process.start(simulatorScript, { "--dfu-util-command", "setup_prepared_config", name });
    if (!process.waitForFinished(20000))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool inState(QState *state)
{
    return sm_B && sm_B->configuration().contains(state);
}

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

QString runningOn(const QString &shortName, const QString &revision)
{
    return QStringLiteral("Connected to a %1 with firmware version %2").arg(shortName, revision);
}

void marker(const char *text)
{
    std::fprintf(stderr, "=== %s ===\n", text);
    std::fflush(stderr);
}

// The first 2048 bytes of the embedded image with another revision text in its
// information block, as a unit's flash head.
QByteArray flashHeadWithRevision(const QString &revision)
{
    QFile file(QStringLiteral(FIRMWARE_IMAGE));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray head = file.read(2048);
    uchar beginMarker[4];
    qToLittleEndian<quint32>(FwInfoBeginMarker, beginMarker);
    const int begin = head.indexOf(QByteArray(reinterpret_cast<const char *>(beginMarker), 4));
    if (begin < 0)
        return {};
    QByteArray field = revision.toLatin1().left(FwInfoTextFieldSize - 1);
    field.append(QByteArray(FwInfoTextFieldSize - field.size(), '\0'));
    head.replace(begin + 40, FwInfoTextFieldSize, field);
    return head;
}

} // namespace

WindowTrace::WindowTrace()
{
    const QList<QState *> states
        = { sm_B->B1, sm_B->B2, sm_B->B3, sm_B->B4, sm_B->B6, sm_B->B7, sm_B->B8, sm_B->B9 };
    for (QState *state : states) {
        const QString name = state->objectName().section(QLatin1Char(':'), 0, 0);
        connect(state, &QState::entered, this, [this, name] { record(name); });
    }
    connect(sm_B, &SM_B::sig_DeviceConnected, this, [this] { record(QStringLiteral("connected")); });
}

void WindowTrace::record(const QString &step)
{
    entries << step + QStringLiteral(": ") + describeWindow();
}

QString WindowTrace::visibleText(const QString &text)
{
    QTextDocument document;
    if (Qt::mightBeRichText(text))
        document.setHtml(text);
    else
        document.setPlainText(text);
    return document.toPlainText().simplified();
}

QString WindowTrace::describeWindow()
{
    const MainWindow *window = mainWindow;
    if (!window)
        return QStringLiteral("no window");
    const QString status = window->statusLabel ? visibleText(window->statusLabel->text()) : QString();
    const ProgressBar *bar = window->progressBar;
    QString barText = QStringLiteral("hidden");
    if (bar->isVisible()) {
        barText = QLatin1Char('"') + bar->format() + QLatin1Char('"');
        if (bar->value() == bar->maximum())
            barText += QStringLiteral(" full");
    }
    return QStringLiteral("status \"%1\", button %2, bar %3")
        .arg(status,
             window->installButton->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"),
             barText);
}

class ProgramScenarios : public QObject
{
    Q_OBJECT

    // Starts the program as main() would, short of the event loop: the worker
    // starts when the test spins the loop.
    bool startProgram()
    {
        if (!setupApplication())
            return false;
        sm_A->noDevicePeriod = 50;
        sm_A->devicePeriod = 100;
        m_trace.reset(new WindowTrace);
        return true;
    }

    QString desired() const { return GUI_Config.desiredRevision; }

    // This start's session log as written so far; the log window names it.
    static QString sessionLogText()
    {
        const QString note = logWindow->dialog()->sessionLogNote();
        const QString prefix = QStringLiteral("This session's log: ");
        if (!note.startsWith(prefix))
            return QString();
        QFile file(note.mid(prefix.size()));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // `told` is what the status line says about the unit once the flow has judged it.
    void checkInvalidUnit(const QString &configuration, const QString &shortName, const QString &told)
    {
        QVERIFY(selectConfiguration(configuration));
        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B8), flowTimeoutMs);
        const QStringList expected = {
            line("B1", cableHint, false, "hidden"),
            line("connected", connectedTo(shortName), false, "hidden"),
            line("B8", told, false, "hidden"),
        };
        QCOMPARE(m_trace->entries, expected);
        // The worker keeps checking the unit; nothing it finds changes the window.
        QTest::qWait(1000);
        QCOMPARE(m_trace->entries, expected);
        QCOMPARE(WindowTrace::describeWindow(), shows(told, false, "hidden"));
    }

    QScopedPointer<WindowTrace> m_trace;

private slots:
    // What the window showed, for the record of the run.
    void cleanup()
    {
        if (!m_trace)
            return;
        for (const QString &entry : m_trace->entries)
            std::fprintf(stderr, "window: %s\n", qPrintable(entry));
    }

    // Older revision on the unit: offered, written, read back and confirmed.
    void fullUpgrade()
    {
        QVERIFY(selectConfiguration("older_revision"));
        QVERIFY(startProgram());
        QVERIFY(!desired().isEmpty());
        QVERIFY(desired() != QLatin1String("C1"));

        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        QCOMPARE(m_trace->entries,
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B2", runningOn("Halo-7", "C1"), true, "hidden"),
                 }));

        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B6), flowTimeoutMs);
        QCOMPARE(
            m_trace->since(clicked),
            QStringList({
                line("B3", runningOn("Halo-7", "C1"), true, "\"Upgrading firmware\""),
                line("B1", writtenText, false, "hidden"),
                line("connected", connectedTo("Halo-7"), false, "hidden"),
                line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                line("B6", runningOn("Halo-7", desired()), false, "\"Done. Disconnect USB cable.\" full"),
            }));
        // The bar's run is stopped: it stays full with its caption.
        QVERIFY(!mainWindow->progressBar->timer()->isActive());

        const int unplugged = m_trace->entries.size();
        QVERIFY(selectConfiguration("no_unit"));
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B1), flowTimeoutMs);
        QCOMPARE(m_trace->since(unplugged), QStringList({ line("B1", cableHint, false, "hidden") }));
    }

    // The whole upgrade with the window in German, forced as support staff would:
    // every text the photographer reads is German, the records stay in English.
    void germanUpgrade()
    {
        qputenv("VANTORA_LANGUAGE", "de");
        QVERIFY(selectConfiguration("older_revision"));
        QVERIFY(startProgram());
        QCOMPARE(GUI_Config.settings.language, QStringLiteral("de"));
        QCOMPARE(mainWindow->installButton->text(), QStringLiteral("5. Update hier starten"));
        const QLabel *step = mainWindow->findChild<QLabel *>(QStringLiteral("label_7a"));
        QVERIFY(step);
        QCOMPARE(step->text(), QStringLiteral("1. Netzkabel abziehen"));
        const QPushButton *clear
            = logWindow->dialog()->findChild<QPushButton *>(QStringLiteral("clearButton"));
        QVERIFY(clear);
        QCOMPARE(clear->text(), QStringLiteral("leeren"));

        const QString offered = QStringLiteral("Verbunden mit einem Halo-7 mit Firmware-Version C1");
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        QCOMPARE(m_trace->entries.last(), line("B2", offered, true, "hidden"));
        const int clicked = m_trace->entries.size();
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B6), flowTimeoutMs);
        const QStringList after = m_trace->since(clicked);
        QVERIFY(!after.isEmpty());
        QCOMPARE(after.first(), line("B3", offered, true, "\"Firmware wird aktualisiert\""));
        QVERIFY2(
            after.contains(line("B4", "Verbunden mit einem Halo-7.", false, "\"Zurücklesen und prüfen\"")),
            qPrintable(after.join('\n')));
        QCOMPARE(WindowTrace::describeWindow(),
                 shows(QStringLiteral("Verbunden mit einem Halo-7 mit Firmware-Version %1").arg(desired()),
                       false, "\"Fertig. USB-Kabel trennen.\" full"));
        // The records say what the program did in English, for service.
        QTRY_VERIFY_WITH_TIMEOUT(sessionLogText().contains("Install clicked"), 10000);
        const QString records = sessionLogText();
        QVERIFY(records.contains("Window language: de"));
        QVERIFY2(!records.contains("Netzkabel") && !records.contains("Firmware-Version"),
                 "German in the records");
        // The revision header is logged with its English text.
        QVERIFY(records.contains("Firmware version:"));
    }

    // An unknown forced language: the window is English, and the log says why once.
    void unknownLanguage()
    {
        qputenv("VANTORA_LANGUAGE", "tlh");
        QVERIFY(selectConfiguration("older_revision"));
        QVERIFY(startProgram());
        QVERIFY(GUI_Config.settings.language.isEmpty());
        QCOMPARE(mainWindow->installButton->text(), QStringLiteral("5. Click here to start upgrade"));
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        QCOMPARE(m_trace->entries.last(), line("B2", runningOn("Halo-7", "C1"), true, "hidden"));
        QTRY_VERIFY_WITH_TIMEOUT(sessionLogText().contains("Window language: en"), 10000);
        QCOMPARE(sessionLogText().count("is not one the program speaks"), 1);
        QVERIFY(sessionLogText().contains(
            "The language \"tlh\" is not one the program speaks (en, de, fr, es, it, "
            "ja, zh_CN): the window is in English."));
    }

    // A unit on the embedded revision whose read-back differs: the upgrade is
    // offered again.
    void verifyMismatch()
    {
        QVERIFY(selectConfiguration("verify_mismatch"));
        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B7), flowTimeoutMs);
        QCOMPARE(m_trace->entries,
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo("Halo-7"), false, "hidden"),
                     line("B4", connectedTo("Halo-7"), false, "\"Uploading & verifying\""),
                     line("B7", fwDiffersText, true, "hidden"),
                 }));
        QCOMPARE(mainWindow->progressBar->format(), QStringLiteral("FW differs"));
    }

    // A unit this program must not write: its name stays on the status line and
    // the button stays disabled.
    void otherProduct()
    {
        checkInvalidUnit(
            "other_product", "K4",
            "Connected to a K4: this program upgrades only the Halo-7. Disconnect it and connect a "
            "Halo-7.");
        if (QTest::currentTestFailed())
            return;
        // Enabled by hand (A) and clicked: the flow stays where it is, and a click that
        // writes nothing starts no bar.
        QTest::keyClick(mainWindow, Qt::Key_A);
        QVERIFY(mainWindow->installButton->isEnabled());
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        const QString told = QStringLiteral(
            "Connected to a K4: this program upgrades only the Halo-7. Disconnect it and connect a Halo-7.");
        QCOMPARE(WindowTrace::describeWindow(), shows(told, true, "hidden"));
        QTest::qWait(500);
        QVERIFY(inState(sm_B->B8));
        QCOMPARE(WindowTrace::describeWindow(), shows(told, true, "hidden"));
        QCOMPARE(sm_A->request(), NoRequest);
    }
    // A unit whose OTP area cannot be read: the window says so (instead of the cable
    // hint) until the unit is gone, and the log has the reason.
    void unreadableUnit()
    {
        QVERIFY(selectConfiguration("otp_read_fails"));
        QVERIFY(startProgram());
        MessageCapture messages;
        QTRY_VERIFY_WITH_TIMEOUT(WindowTrace::describeWindow() == shows(unreadable, false, "hidden"),
                                 flowTimeoutMs);
        QVERIFY(inState(sm_B->B1));
        QTest::qWait(1000);
        QCOMPARE(WindowTrace::describeWindow(), shows(unreadable, false, "hidden"));
        QVERIFY(messages.count("is connected but could not be read") >= 1);

        QVERIFY(selectConfiguration("no_unit"));
        QTRY_VERIFY_WITH_TIMEOUT(WindowTrace::describeWindow() == shows(cableHint, false, "hidden"),
                                 flowTimeoutMs);
    }

    // An OTP record whose type byte no product uses: the short name of type 0.
    void unknownType()
    {
        checkInvalidUnit(
            "unknown_type", "N/A",
            "The connected unit does not say which product it is, so this program cannot upgrade it. "
            "Disconnect it; if it is a Halo-7, ask Vantora service: the program keeps its log.");
    }

    // Empty OTP area: the cable hint for a moment, then the device line; the
    // button stays disabled.
    void blankOtp()
    {
        QVERIFY(selectConfiguration("blank_otp"));
        QVERIFY(startProgram());
        QStringList atImpossible;
        connect(sm_B, &SM_B::sig_UpgradeImpossible, this,
                [&atImpossible] { atImpossible << WindowTrace::describeWindow(); });
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B9), flowTimeoutMs);
        // A blank area names no product (type 0), and the erased flash no revision.
        QCOMPARE(m_trace->entries,
                 QStringList({
                     line("B1", cableHint, false, "hidden"),
                     line("connected", connectedTo("N/A"), false, "hidden"),
                     line("B9", "Connected to a N/A with unknown firmware version.", false, "hidden"),
                 }));
        // On entry into B1 and into B9: the status line no longer flashes the cable
        // hint in between, it goes on naming the unit being read.
        QCOMPARE(atImpossible.size(), 2);
        QCOMPARE(atImpossible.at(1), shows(connectedTo("N/A"), false, "hidden"));

        // The button enabled by hand (A): a click starts the upgrade of the blank unit.
        const int clicked = m_trace->entries.size();
        QTest::keyClick(mainWindow, Qt::Key_A);
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_trace->entries.size() > clicked, flowTimeoutMs);
        QCOMPARE(
            m_trace->entries.at(clicked),
            line("B3", "Connected to a N/A with unknown firmware version.", true, "\"Upgrading firmware\""));
    }

    // A unit whose revision text is markup: shown as the characters it is.
    void markupInRevision()
    {
        QTemporaryDir configs;
        QVERIFY(configs.isValid());
        const QString unitDir = configs.path() + "/markup_revision";
        QVERIFY(QDir().mkpath(unitDir));
        const QByteArray head = flashHeadWithRevision(htmlRevision);
        QCOMPARE(decodeFwInfo(head).revision, htmlRevision);
        QFile flash(unitDir + "/flash_head.bin");
        QVERIFY(flash.open(QIODevice::WriteOnly));
        flash.write(head);
        flash.close();
        QFile conf(unitDir + "/unit.conf");
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("serials=3276387B3034\notp=" SIMULATOR_DIR "/configs/older_revision/otp.bin\n"
                   "flash=flash_head.bin\n");
        conf.close();
        qputenv("DFU_SIMULATOR_CONFIG_DIR", QFile::encodeName(configs.path()));
        QVERIFY(selectConfiguration("markup_revision"));

        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        QCOMPARE(m_trace->entries.last(), line("B2", runningOn("Halo-7", htmlRevision), true, "hidden"));
        const QString shown = mainWindow->statusLabel->text();
        QVERIFY2(shown.contains("with firmware version &lt;img src=&quot;/etc/x.png&quot;&gt;Done</span>"),
                 qPrintable(shown));
        // Still the configured rich text around it.
        QCOMPARE(mainWindow->statusLabel->textFormat(), Qt::AutoText);
        QVERIFY(Qt::mightBeRichText(shown));
    }

    // Escape, then Q: each time the message handler is reset and the worker
    // stopped; the window stays. The parent checks the standard error output.
    void finishKeys()
    {
        // Every command the simulator receives is appended to this file.
        QTemporaryDir traceDir;
        const QString tracePath = traceDir.path() + "/commands";
        qputenv("DFU_SIMULATOR_TRACE", QFile::encodeName(tracePath));
        const auto commandsRun = [&tracePath] { return QFileInfo(tracePath).size(); };

        QVERIFY(selectConfiguration("older_revision"));
        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        QVERIFY(sm_A->isRunning());
        // The worker checks the connected unit with the tool again and again.
        const qint64 polled = commandsRun();
        QTRY_VERIFY(commandsRun() > polled);
        QTextBrowser *log = logWindow->dialog()->textArea();
        QVERIFY(log->toPlainText().contains("SM_B: entered"));

        marker("first finish request");
        QTest::keyClick(mainWindow, Qt::Key_Escape);
        QVERIFY(sm_A->isFinished());
        QTRY_VERIFY(!sm_B->isRunning());
        // The window says that nothing is looked for any more, and nothing can be clicked.
        QCOMPARE(WindowTrace::describeWindow(), shows(stoppedText, false, "hidden"));
        QTest::keyClick(mainWindow, Qt::Key_A);
        QVERIFY(!mainWindow->installButton->isEnabled());
        const QString logAfterReset = log->toPlainText();
        QVERIFY(!logAfterReset.contains("Msg-handler reset"));
        QVERIFY(!logAfterReset.contains("Trying to stop sm_A"));
        // Polling has stopped.
        const qint64 stopped = commandsRun();
        QTest::qWait(1500);
        QCOMPARE(commandsRun(), stopped);
        QVERIFY(mainWindow->isVisible());

        marker("second finish request");
        QTest::keyClick(mainWindow, Qt::Key_Q);
        QVERIFY(sm_A->isFinished());
        QTest::qWait(500);
        QVERIFY(mainWindow->isVisible());
        QCOMPARE(log->toPlainText(), logAfterReset);
        QCOMPARE(commandsRun(), stopped);
        marker("end");
    }

    // Escape while the firmware is written: the window answers at once and says that
    // it stops after the write; the write goes on to its end on the worker's thread,
    // which ends after it, and then the bar leaves and the status line says that the
    // search has stopped.
    void stopDuringWrite()
    {
        qputenv("DFU_SIMULATOR_WRITE_SECONDS", "3");
        QVERIFY(selectConfiguration("older_revision"));
        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(sm_A->isWriting(), flowTimeoutMs);

        QElapsedTimer answered;
        answered.start();
        QTest::keyClick(mainWindow, Qt::Key_Escape);
        // Answered while the write still runs, not after it: the write has seconds
        // to go, so even a slow machine answers well inside the bound.
        QVERIFY(sm_A->isWriting());
        QVERIFY2(answered.elapsed() < 1500, qPrintable(QString::number(answered.elapsed())));
        QCOMPARE(WindowTrace::describeWindow(),
                 shows(QStringLiteral("Stopping after the firmware write has finished."), false,
                       "\"Upgrading firmware\""));
        QVERIFY(sm_A->isRunning());

        QTRY_VERIFY_WITH_TIMEOUT(sm_A->isFinished(), flowTimeoutMs);
        // How the write ended is said with the stop.
        QTRY_COMPARE(
            WindowTrace::describeWindow(),
            shows(QStringLiteral("The firmware has been written. No longer looking for units (Escape or "
                                 "Q): to check it, close the window, start the program again and repeat "
                                 "steps 1 to 4."),
                  false, "hidden"));
        QVERIFY(mainWindow->isVisible());
    }

    // Simulator mode (with the log) where no simulator is installed: the window says
    // so in place of the cable hint, the log and the session log name the folders
    // looked in and why each would not do, and nothing is started.
    void simulatorNotInstalled()
    {
        QTemporaryDir places;
        QVERIFY(places.isValid());
        const QString gone = places.path() + "/gone";
        const QString empty = places.path() + "/empty";
        QVERIFY(QDir().mkpath(empty));
        setSimulatorFolders({ gone, empty });
        QVERIFY(setupApplication());
        QVERIFY(!sm_A);
        QVERIFY(!sm_B);
        const QString warning
            = QStringLiteral(
                  "Simulator mode is not installed: looked for dfu-util_simulator.sh in \"%1\" (the "
                  "folder does not exist), \"%2\" (no dfu-util_simulator.sh in it) - nothing is "
                  "simulated. Start the program without -s to upgrade a unit.")
                  .arg(gone, empty);
        // Long enough for the self-test and several polls, had anything started them.
        QTest::qWait(1500);
        QCOMPARE(WindowTrace::describeWindow(), shows(notInstalledText, false, "hidden"));
        // The button enabled by hand (A) and clicked starts nothing either.
        QTest::keyClick(mainWindow, Qt::Key_A);
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
        QTest::qWait(300);
        QCOMPARE(WindowTrace::describeWindow(), shows(notInstalledText, true, "hidden"));

        const QString log = logWindow->dialog()->textArea()->toPlainText();
        QVERIFY2(log.contains("Warning: " + warning), qPrintable(log));
        QCOMPARE(log.count("Simulator mode is not installed"), 1);
        for (const QString text :
             { "Start  ", "Failed to start", "Result of execution test", "Starting sm_A" })
            QVERIFY2(!log.contains(text), qPrintable(text));

        SessionLog *session = SessionLog::current();
        QVERIFY(session);
        SessionLog::drainCurrent();
        QFile file(session->path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(QString::fromUtf8(file.readAll()).contains(warning), qPrintable(session->path()));
    }

    // Without -l the shortcuts exist all the same and toggle an empty dialog.
    void shortcutsWithoutLogOption()
    {
        QVERIFY(selectConfiguration("no_unit"));
        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B1), flowTimeoutMs);
        LogWindowDialog *dialog = logWindow->dialog();
        mainWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(mainWindow));
        QTest::keyClick(mainWindow, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->textArea()->toPlainText(), QString());
        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QTest::keyClick(dialog, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(!dialog->isVisible());
    }

    // The log dialog with -l: start-up and worker messages, Ctrl+L in either
    // window, and nothing after the reset.
    void logDialog()
    {
        QVERIFY(selectConfiguration("older_revision"));
        QVERIFY(startProgram());
        QTRY_VERIFY_WITH_TIMEOUT(inState(sm_B->B2), flowTimeoutMs);
        LogWindowDialog *dialog = logWindow->dialog();
        const QStringList lines = dialog->textArea()->toPlainText().split('\n');
        QVERIFY(lines.contains("Will use simulator (i.e. option 'use_simulator)."));
        QVERIFY(lines.contains("Starting sm_A"));
        // "Start ..." of the identification's two reads, written by the worker thread.
        for (const QString command : { "upload_OTP", "upload_FW" }) {
            const QString quoted = QStringLiteral("\"") + command + QStringLiteral("\"");
            const bool found = std::any_of(lines.cbegin(), lines.cend(), [&quoted](const QString &l) {
                return l.startsWith("Start  \"") && l.contains(quoted);
            });
            QVERIFY2(found, qPrintable(command));
        }
        QVERIFY(!dialog->isVisible());

        mainWindow->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(mainWindow));
        QTest::keyClick(mainWindow, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(dialog->isVisible());
        const QRect main = mainWindow->geometry();
        // Beside the main window where that fits on the screen, else moved inside it.
        const QRect available = screenOf(mainWindow)->availableGeometry();
        const QRect beside(QPoint(main.x() + main.width() - 1, main.y()), dialog->size());
        if (available.contains(beside.marginsAdded(QMargins(2, 2, 2, 2))))
            QCOMPARE(dialog->geometry().topLeft(), beside.topLeft());
        else
            QVERIFY(available.contains(dialog->frameGeometry()));
        // 600 x 400 times the main window's scale, at the offscreen platform's 100 dpi
        // 100 / 96: 625 x 416, truncated.
        QCOMPARE(mainWindow->property("scaleFactor").toDouble(), 100 / 96.0);
        QCOMPARE(dialog->size(), QSize(625, 416));

        dialog->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        QTest::keyClick(dialog, Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY(!dialog->isVisible());

        QTest::keyClick(mainWindow, Qt::Key_Escape);
        // What was raised before the reset may still be on its way: the worker's
        // records travel queued, and Qt warns about the hidden dialog a moment late.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const int before = dialog->textArea()->toPlainText().size();
        QTest::qWait(300);
        const QString after = dialog->textArea()->toPlainText();
        QVERIFY(after.size() >= before);
        // A record the worker raised just before the reset may still come out of the
        // event queue; nothing raised after it (the reset's own line, the stop, the
        // window's disabled button) reaches the dialog.
        const QStringList appended = after.mid(before).split('\n', skipEmptyParts);
        for (const QString &record : appended)
            QVERIFY2(record.startsWith("Debug: \"SM_A: /sig_"), qPrintable(record));
        for (const QString text :
             { "Msg-handler reset", "Trying to stop sm_A", "MainWindow downloadMode", "Download  disabled" })
            QVERIFY2(!after.mid(before).contains(text), qPrintable(text));
        QVERIFY(!after.contains("Msg-handler reset"));
    }
};

namespace {

// The program exactly as main() runs it; the window is closed once a unit is offered.
int closeWindowRun(bool showLog)
{
    if (!selectConfiguration("older_revision"))
        return 90;
    if (!setupApplication())
        return 91;
    sm_A->noDevicePeriod = 50;
    sm_A->devicePeriod = 100;
    QObject::connect(sm_B->B2, &QState::entered, mainWindow, [showLog] {
        if (showLog) {
            logWindow->toggle_visibility(mainWindow);
            if (!logWindow->dialog()->isVisible())
                std::exit(92);
        }
        marker("closing the window");
        mainWindow->close();
    });
    const int exitCode = qApp->exec();
    return shutdownApplication(exitCode);
}

} // namespace

int runScenario(const QString &program, const QString &name)
{
    // The program's own command line: simulator mode, and the log window where the
    // scenario looks at it.
    const bool withLog = name == QLatin1String("finishKeys") || name == QLatin1String("logDialog")
        || name == QLatin1String("germanUpgrade") || name == QLatin1String("unknownLanguage")
        || name == QLatin1String("closeWindowWithLog") || name == QLatin1String("simulatorNotInstalled");
    static char arg0[] = "vantora-upgrade";
    static char argS[] = "-s";
    static char argL[] = "-l";
    char *argv[] = { arg0, argS, withLog ? argL : nullptr, nullptr };
    int argc = withLog ? 3 : 2;
    QApplication application(argc, argv);
    if (name == QLatin1String("closeWindow") || name == QLatin1String("closeWindowWithLog"))
        return closeWindowRun(name == QLatin1String("closeWindowWithLog"));
    ProgramScenarios scenarios;
    const int result = QTest::qExec(&scenarios, { program, name });
    // The worker is still polling; end it before static destruction frees the
    // command table and the working directory under it.
    shutdownWorker(sm_A, 5000);
    return result;
}

namespace flowshots {

int screenshotFailures = 0;

int failures()
{
    return screenshotFailures;
}

void check(bool ok, const QString &what)
{
    std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", qPrintable(what));
    if (!ok)
        ++screenshotFailures;
}

bool waitFor(const QString &what, const std::function<bool()> &condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < flowTimeoutMs)
        QTest::qWait(50);
    const bool ok = condition();
    check(ok, what);
    return ok;
}

// The screen's pixels of `area` (global coordinates), saved as `name`.
QImage grabScreen(const QString &directory, const QString &name, const QRect &area)
{
    // Let the X server paint what the last events changed.
    QTest::qWait(400);
    const QImage image = QGuiApplication::primaryScreen()
                             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage();
    check(image.save(directory + "/" + name),
          QStringLiteral("saved %1 (%2x%3)").arg(name).arg(image.width()).arg(image.height()));
    return image;
}

// The progress bar's chunk colour of its style sheet.
bool isChunk(const QColor &color)
{
    return qAbs(color.red() - 160) <= 30 && qAbs(color.green() - 240) <= 30 && qAbs(color.blue() - 140) <= 30;
}

// A rectangle of a widget of the main window, in the coordinates of a grab that
// starts at the window's top-left corner.
QRect inWindow(const QWidget *widget)
{
    return QRect(widget->mapTo(mainWindow, QPoint(0, 0)), widget->size());
}

QPoint at(const QRect &rect, double xFraction)
{
    return QPoint(rect.left() + int(rect.width() * xFraction), rect.center().y());
}

// Dark pixels (text) inside the rectangle.
int darkPixels(const QImage &image, const QRect &area)
{
    // The status label reaches below the window's bottom edge.
    const QRect rect = area.intersected(image.rect());
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor color = image.pixelColor(x, y);
            count += color.red() < 80 && color.green() < 80 && color.blue() < 80;
        }
    }
    return count;
}

} // namespace flowshots

using namespace flowshots;

int takeFlowScreenshots(const QString &directory)
{
    QTemporaryDir state;
    qputenv("DFU_SIMULATOR_STATE_DIR", QFile::encodeName(state.path()));
    qunsetenv("DFU_SIMULATOR_CONFIG_DIR");
    qputenv("DFU_SIMULATOR_REENTRY_SECONDS", "1");
    // A longer write, so the bar is seen running.
    qputenv("DFU_SIMULATOR_WRITE_SECONDS", "8");
    static char arg0[] = "vantora-upgrade";
    static char argS[] = "-s";
    static char argL[] = "-l";
    char *argv[] = { arg0, argS, argL, nullptr };
    int argc = 3;
    QApplication application(argc, argv);
    if (!selectConfiguration("older_revision") || !setupApplication())
        return 2;
    sm_A->noDevicePeriod = 50;
    sm_A->devicePeriod = 100;
    // Room for the log dialog on the right.
    mainWindow->move(20, mainWindow->y());

    const auto windowArea = [] { return mainWindow->frameGeometry(); };
    waitFor("window exposed", [] { return QTest::qWaitForWindowExposed(mainWindow, 100); });
    const QRect bar = inWindow(mainWindow->progressBar);
    const QRect status = inWindow(mainWindow->statusLabel);

    if (waitFor("B2: upgrade offered", [] { return inState(sm_B->B2); })) {
        const QImage image = grabScreen(directory, "flow-b2.png", windowArea());
        check(!isChunk(image.pixelColor(at(bar, 0.05))), "B2: the button, no progress bar");
        check(darkPixels(image, status) > 50, "B2: the device line is drawn");
    }

    QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    if (waitFor("B3: the bar past 5%",
                [] { return inState(sm_B->B3) && mainWindow->progressBar->value() > 5; })) {
        const QImage image = grabScreen(directory, "flow-b3.png", windowArea());
        check(isChunk(image.pixelColor(at(bar, 0.03))), "B3: the bar's filled part at its left end");
        check(!isChunk(image.pixelColor(at(bar, 0.9))), "B3: the bar still empty near its right end");
    }

    if (waitFor("B6: firmware confirmed", [] { return inState(sm_B->B6); })) {
        const QImage image = grabScreen(directory, "flow-b6.png", windowArea());
        check(isChunk(image.pixelColor(at(bar, 0.03))) && isChunk(image.pixelColor(at(bar, 0.97))),
              "B6: the bar full");
        check(darkPixels(image, status) > 50, "B6: the device line is drawn");
    }

    logWindow->toggle_visibility(mainWindow);
    LogWindowDialog *dialog = logWindow->dialog();
    if (waitFor("log dialog exposed", [dialog] { return QTest::qWaitForWindowExposed(dialog, 100); })) {
        // Scrolled to the end of the log, as a technician would look at it.
        dialog->textArea()->moveCursor(QTextCursor::End);
        const QRect area = windowArea().united(dialog->frameGeometry());
        const QImage image = grabScreen(directory, "flow-log.png", area);
        const QRect text = QRect(dialog->textArea()->mapToGlobal(QPoint(0, 0)) - area.topLeft(),
                                 dialog->textArea()->size());
        check(mainWindow->geometry().right() == dialog->geometry().left(), "log dialog beside the window");
        check(image.pixelColor(text.topLeft() + QPoint(4, text.height() - 8)).lightness() > 200
                  && darkPixels(image, text) > 500,
              "log text drawn beside the window");
    }
    logWindow->toggle_visibility(mainWindow);
    mainWindow->close();
    shutdownApplication(0);
    return failures() == 0 ? 0 : 1;
}

#include "programscenarios.moc"
