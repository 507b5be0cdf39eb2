#include "deviceinfo.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "progressbar.h"
#include "statuspresentation.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace {

const QString cableHint = QStringLiteral("The USB cable must have a 'Type B' plug and a 'Type A' plug.");

DeviceInfo unit(quint8 type, const QString &revision)
{
    DeviceInfo info;
    info.valid = true;
    info.otp_info.product.type = type;
    info.device_type = type;
    info.fw_revision = revision;
    return info;
}

// What a person reads in the label.
QString visible(const QString &text)
{
    QTextDocument document;
    if (Qt::mightBeRichText(text))
        document.setHtml(text);
    else
        document.setPlainText(text);
    return document.toPlainText().simplified();
}

// Settings whose status line text exists but whose label is not created.
const char settingsWithoutStatusLabel[] = R"({
    "circles": [],
    "labels": [
        { "id": "5", "position": { "x": 37, "y": 270 }, "text": "Follow the steps below" },
        { "id": "8b2", "text": "5. Click here to start upgrade", "create": false },
        { "id": "status_noDev", "position": { "x": 37, "y": 483 },
          "text": "<span>No unit.</span>", "create": false },
        { "id": "status_devConn", "text": "<span>Connected to a %1.</span>", "create": false },
        { "id": "status_devRev", "text": "<span>%1 on %2</span>", "create": false },
        { "id": "status_devRevUnknown", "text": "<span>%1 on ?</span>", "create": false }
    ]
})";

// The texts of a settings file from before the unreadable-unit and stopped texts.
const char settingsWithoutNewTexts[] = R"({
    "circles": [],
    "labels": [
        { "id": "8b2", "text": "5. Click here to start upgrade", "create": false },
        { "id": "status_noDev", "position": { "x": 37, "y": 483 }, "text": "<span>No unit.</span>" },
        { "id": "status_devConn", "text": "<span>Connected to a %1.</span>", "create": false },
        { "id": "status_devRev", "text": "<span>%1 on %2</span>", "create": false },
        { "id": "status_devRevUnknown", "text": "<span>%1 on ?</span>", "create": false }
    ]
})";

DeviceInfo variantUnit(quint8 type, quint8 firstVariantByte, const QString &revision)
{
    DeviceInfo info = unit(type, revision);
    info.otp_info.product.variant[0] = firstVariantByte;
    return info;
}

// The status line wholly inside the window, clear of the install button (and so of
// the bar over it), with room for every line of its text.
QString statusLineMisfit(MainWindow *window)
{
    const QLabel *label = window->statusLabel;
    const QRect at = label->geometry();
    const QString where = QStringLiteral("%1,%2 %3x%4 in %5x%6")
                              .arg(at.x())
                              .arg(at.y())
                              .arg(at.width())
                              .arg(at.height())
                              .arg(window->width())
                              .arg(window->height());
    // A one-line text keeps the label's place as the window made it (the cable
    // hint's); its text has to end inside the window.
    if (!label->wordWrap()) {
        if (at.x() + label->sizeHint().width() > window->width())
            return QStringLiteral("too long for one line: ") + where;
        return QString();
    }
    if (!window->rect().contains(at))
        return QStringLiteral("outside the window: ") + where;
    if (at.intersects(window->installButton->geometry()))
        return QStringLiteral("over the button: ") + where;
    if (label->heightForWidth(label->width()) > label->height())
        return QStringLiteral("lines cut: ") + where;
    return QString();
}

} // namespace

class TestStatusPresentation : public QObject
{
    Q_OBJECT

    GuiConfigRecord m_shipped;
    GuiConfigRecord m_withoutStatusLabel;
    GuiConfigRecord m_withoutNewTexts;

private slots:
    void initTestCase()
    {
        m_shipped.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
        QVERIFY(m_shipped.settings.valid);
        m_shipped.desiredDeviceType = 3;
        m_shipped.desiredRevision = QStringLiteral("C2");
        m_withoutStatusLabel.settings = GUI_Settings::fromText(QString::fromUtf8(settingsWithoutStatusLabel));
        QVERIFY(m_withoutStatusLabel.settings.valid);
        QCOMPARE(m_withoutStatusLabel.settings.labels.size(), 6);
        m_withoutStatusLabel.desiredDeviceType = 3;
        m_withoutNewTexts.settings = GUI_Settings::fromText(QString::fromUtf8(settingsWithoutNewTexts));
        QVERIFY(m_withoutNewTexts.settings.valid);
        m_withoutNewTexts.desiredDeviceType = 3;
    }

    void deviceLine_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<QString>("shown");

        QTest::newRow("Halo-7 on C1") << 3 << "C1"
                                      << "Connected to a Halo-7 with firmware version C1";
        QTest::newRow("no revision") << 3 << ""
                                     << "Connected to a Halo-7 with unknown firmware version.";
        QTest::newRow("other product") << 43 << "K4-7"
                                       << "Connected to a K4 with firmware version K4-7";
        QTest::newRow("type not in the table") << 0 << ""
                                               << "Connected to a N/A with unknown firmware version.";
        QTest::newRow("image tag")
            << 3 << "<img src=\"/etc/x.png\">Done"
            << "Connected to a Halo-7 with firmware version <img src=\"/etc/x.png\">Done";
        QTest::newRow("network image")
            << 3 << "<img src=\"//host/s/a.png\">"
            << "Connected to a Halo-7 with firmware version <img src=\"//host/s/a.png\">";
        QTest::newRow("fake line") << 3 << "C1</span><br>Done."
                                   << "Connected to a Halo-7 with firmware version C1</span><br>Done.";
        QTest::newRow("entity and ampersand") << 3 << "&lt;&amp"
                                              << "Connected to a Halo-7 with firmware version &lt;&amp";
        QTest::newRow("placeholder in revision") << 3 << "%1%2"
                                                 << "Connected to a Halo-7 with firmware version %1%2";
    }

    // The revision is shown as the characters the unit holds, inside the configured
    // rich-text wording.
    void deviceLine()
    {
        QFETCH(int, type);
        QFETCH(QString, revision);
        QFETCH(QString, shown);
        const QString text = ::deviceLine(m_shipped.settings, unit(quint8(type), revision));
        QVERIFY(Qt::mightBeRichText(text));
        QCOMPARE(visible(text), shown);
        QVERIFY2(!text.contains("<img") && !text.contains("<br>"), qPrintable(text));
    }

    void connectedText_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Halo-7") << 3 << "Connected to a Halo-7.";
        QTest::newRow("K4") << 43 << "Connected to a K4.";
        QTest::newRow("unknown type") << 0 << "Connected to a N/A.";
    }

    void connectedText()
    {
        QFETCH(int, type);
        QFETCH(QString, shown);
        QCOMPARE(visible(deviceConnectedText(m_shipped.settings, unit(quint8(type), "C1"))), shown);
    }

    void handlersOnTheShippedWindow_data()
    {
        QTest::addColumn<bool>("simulatorMode");
        QTest::newRow("the tool reports its progress") << false;
        QTest::newRow("simulator, no reports: the clock fills the bar") << true;
    }

    // The handlers one after another, as a full upgrade calls them.
    void handlersOnTheShippedWindow()
    {
        QFETCH(bool, simulatorMode);
        MainWindow *window = createMainWindow(m_shipped, nullptr, simulatorMode);
        QScopedPointer<MainWindow> owner(window);
        QVERIFY(window->statusLabel);
        ProgressBar *bar = window->progressBar;
        const DeviceInfo c1 = unit(3, "C1");

        showUpgradeImpossible(window);
        QCOMPARE(visible(window->statusLabel->text()), cableHint);
        QVERIFY(!bar->isVisible());

        showDeviceConnected(window, c1);
        QCOMPARE(visible(window->statusLabel->text()), QStringLiteral("Connected to a Halo-7."));
        showDifferingRevision(window, c1);
        QCOMPARE(visible(window->statusLabel->text()),
                 QStringLiteral("Connected to a Halo-7 with firmware version C1"));

        showDownloadStarted(window);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->format(), QStringLiteral("Upgrading firmware"));
        QCOMPARE(bar->durationMs(), 60000);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->timer()->isActive(), simulatorMode);
        // Only the tool's reports move the bar, and never back within the run.
        if (!simulatorMode) {
            showShare(window, 30);
            showShare(window, 0);
            QCOMPARE(bar->value(), 30);
        }

        showUpgradeImpossible(window);
        QVERIFY(!bar->isVisible());
        QCOMPARE(visible(window->statusLabel->text()), cableHint);

        showVerifying(window);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->format(), QStringLiteral("Uploading & verifying"));
        QCOMPARE(bar->durationMs(), 500);
        // A new run starts empty; with the tool reporting, it stays so until the
        // tool's first report of the read-back.
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->timer()->isActive(), simulatorMode);
        if (!simulatorMode) {
            QTest::qWait(700);
            QCOMPARE(bar->value(), 0);
        }

        // The result arrives while the run still fills: full at once, and it stays so.
        showFwMatches(window, unit(3, "C2"));
        QVERIFY(!bar->timer()->isActive());
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(bar->format(), QStringLiteral("Done. Disconnect USB cable."));
        QVERIFY(bar->isVisible());
        QCOMPARE(visible(window->statusLabel->text()),
                 QStringLiteral("Connected to a Halo-7 with firmware version C2"));

        showVerifying(window);
        showFwDiffers(window, unit(3, ""));
        QVERIFY(!bar->timer()->isActive());
        QCOMPARE(bar->value(), bar->minimum());
        QCOMPARE(bar->format(), QStringLiteral("FW differs"));
        QVERIFY(!bar->isVisible());
        QCOMPARE(visible(window->statusLabel->text()),
                 QStringLiteral("Connected to a Halo-7 with unknown firmware version."));
    }

    // Settings that name a status text but create no label for it: every handler
    // still does its progress-bar part, the texts are skipped with one warning.
    void windowWithoutStatusLine()
    {
        MessageCapture capture;
        MainWindow *window = createMainWindow(m_withoutStatusLabel, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QVERIFY(!window->statusLabel);
        ProgressBar *bar = window->progressBar;
        const DeviceInfo c1 = unit(3, "C1");

        showUpgradeImpossible(window);
        showDeviceConnected(window, c1);
        showDifferingRevision(window, c1);
        showDownloadStarted(window);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->format(), QStringLiteral("Upgrading firmware"));
        showUpgradeImpossible(window);
        QVERIFY(!bar->isVisible());
        showVerifying(window);
        QCOMPARE(bar->format(), QStringLiteral("Uploading & verifying"));
        showFwMatches(window, c1);
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(bar->format(), QStringLiteral("Done. Disconnect USB cable."));
        showFwDiffers(window, c1);
        QVERIFY(!bar->isVisible());
        QCOMPARE(bar->format(), QStringLiteral("FW differs"));

        const QStringList warnings = capture.texts(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains("No status line"), qPrintable(warnings.first()));
        // No label of the window took a status text.
        for (const QLabel *label : window->findChildren<QLabel *>())
            QVERIFY2(!label->text().contains("No unit.") && !label->text().contains("Connected to a"),
                     qPrintable(label->text()));
    }

    // A unit that cannot be read, its going, and the stop of the search. A settings
    // file without the new texts keeps what the status line showed before.
    void unreadableUnitAndStop_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<QString>("noUnit");
        QTest::addColumn<QString>("unreadable");
        QTest::addColumn<QString>("stopped");
        QTest::newRow("shipped settings")
            << true << cableHint
            << "A unit is connected but could not be read. Reconnect it; if this stays, ask Vantora service: "
               "the program keeps its log."
            << "No longer looking for units (Escape or Q). Close the window to end the program.";
        QTest::newRow("settings without the new texts") << false << "No unit."
                                                        << "No unit."
                                                        << "No unit.";
    }
    void unreadableUnitAndStop()
    {
        QFETCH(bool, shipped);
        QFETCH(QString, noUnit);
        QFETCH(QString, unreadable);
        QFETCH(QString, stopped);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QVERIFY(window->statusLabel);
        ProgressBar *bar = window->progressBar;

        showUpgradeImpossible(window);
        const QRect hintGeometry = window->statusLabel->geometry();
        showDeviceError(window);
        QCOMPARE(visible(window->statusLabel->text()), unreadable);
        QVERIFY2(statusLineMisfit(window).isEmpty(), qPrintable(statusLineMisfit(window)));
        // Gone: the cable hint again; a later "gone" changes nothing else.
        showDeviceErrorOver(window);
        QCOMPARE(visible(window->statusLabel->text()), noUnit);
        QCOMPARE(window->statusLabel->geometry(), hintGeometry);
        showDifferingRevision(window, unit(3, "C1"));
        showDeviceErrorOver(window);
        QVERIFY(visible(window->statusLabel->text()).contains("C1"));

        // Stopped while a write runs: the bar goes on with the tool's share until the
        // write has ended; the button stays disabled whatever asks for it.
        window->enableDownload();
        showDownloadStarted(window);
        showShare(window, 30);
        showStopped(window, true);
        QVERIFY(window->isStopped());
        QVERIFY(!window->installButton->isEnabled());
        if (shipped)
            QCOMPARE(visible(window->statusLabel->text()), stopped);
        else
            QVERIFY(visible(window->statusLabel->text()).contains("C1"));
        QVERIFY(bar->isVisible());
        showShare(window, 100);
        QCOMPARE(bar->value(), 100);
        showWriteEnded(window);
        QVERIFY(!bar->isVisible());
        // Late signals of the flow and the worker change nothing any more.
        window->enableDownload();
        window->toggleDownload();
        QVERIFY(!window->installButton->isEnabled());
        const QString after = window->statusLabel->text();
        showUpgradeImpossible(window);
        showDeviceError(window);
        showDeviceConnected(window, unit(3, "C1"));
        QCOMPARE(window->statusLabel->text(), after);
    }

    // A write of an earlier copy still running, and a tool that cannot run: each in
    // place of the cable hint, wholly inside the window (the texts are longer than a
    // line), clear of the install button. A settings file without them keeps the
    // cable hint.
    void startupTexts_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("waiting");
        QTest::addColumn<QString>("cannotRun");
        const QString wait
            = QStringLiteral("A firmware write started earlier is still running. Wait until it has "
                             "finished; keep the unit connected.");
        const QString cannot
            = QStringLiteral("The flashing tool cannot run (%1), so no unit can be upgraded. Start "
                             "the program again; if this stays, set TMPDIR to a folder where "
                             "programs may run.");
        QTest::newRow("shipped, short reason")
            << true << "execve: Permission denied" << wait << cannot.arg("execve: Permission denied");
        const QString longReason
            = QStringLiteral("Failed to start /tmp/upgrade_AbC123/dfu-util: the file system of the "
                             "temporary folder does not let programs run: Permission denied");
        QTest::newRow("shipped, long reason") << true << longReason << wait << cannot.arg(longReason);
        QTest::newRow("shipped, markup in the reason")
            << true << "<b>x</b>&amp;" << wait << cannot.arg("<b>x</b>&amp;");
        QTest::newRow("settings without the texts") << false << "execve: Permission denied"
                                                    << "No unit."
                                                    << "No unit.";
    }
    void startupTexts()
    {
        QFETCH(bool, shipped);
        QFETCH(QString, reason);
        QFETCH(QString, waiting);
        QFETCH(QString, cannotRun);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        QVERIFY(label);
        const QRect hintGeometry = label->geometry();
        const QRect inside = window->rect();
        const QRect button = window->installButton->geometry();
        auto checkFits = [&] {
            QVERIFY2(inside.contains(label->geometry()),
                     qPrintable(QStringLiteral("%1,%2 %3x%4")
                                    .arg(label->x())
                                    .arg(label->y())
                                    .arg(label->width())
                                    .arg(label->height())));
            QVERIFY(!label->geometry().intersects(button));
            // Every line of the text has room in the label.
            QVERIFY(label->heightForWidth(label->width()) <= label->height() || !label->wordWrap());
        };

        showUpgradeImpossible(window);
        showWriteStillRunning(window);
        QCOMPARE(visible(label->text()), waiting);
        checkFits();
        if (QTest::currentTestFailed())
            return;
        // The flow starts once the write has ended: the cable hint, where it was.
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shipped ? cableHint : QStringLiteral("No unit."));
        QCOMPARE(label->geometry(), hintGeometry);

        showToolCannotRun(window, reason);
        QCOMPARE(visible(label->text()), cannotRun);
        checkFits();
        if (QTest::currentTestFailed())
            return;
        // The flow's "no unit" does not replace it; a unit's text would.
        showUpgradeImpossible(window);
        showDeviceErrorOver(window);
        QCOMPARE(visible(label->text()), cannotRun);
        QVERIFY(!window->installButton->isEnabled());
        showDifferingRevision(window, unit(3, "C1"));
        QVERIFY(visible(label->text()).contains("C1"));
        QCOMPARE(label->geometry(), hintGeometry);
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shipped ? cableHint : QStringLiteral("No unit."));
    }

    // Simulator mode without its script: said in place of the cable hint, wholly inside
    // the window and clear of the button; the button is disabled (even when A had
    // enabled it) and the flow's "no unit" does not replace the text. A settings file
    // from before the text says that the tool cannot run, as it did then; one
    // without that text either keeps the cable hint.
    void simulatorNotInstalled_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("held");
        QTest::newRow("shipped") << "shipped"
                                 << "Simulator mode is not installed, so nothing can be simulated. Start the "
                                    "program without -s to upgrade a unit."
                                 << true;
        QTest::newRow("settings without the simulator's text")
            << "without the simulator's text"
            << "The flashing tool cannot run (simulator mode is not installed), so no unit can be upgraded. "
               "Start the program again; if this stays, set TMPDIR to a folder where programs may run."
            << true;
        QTest::newRow("settings without the new texts") << "without the new texts"
                                                        << "No unit." << false;
    }
    void simulatorNotInstalled()
    {
        QFETCH(QString, settings);
        QFETCH(QString, shown);
        QFETCH(bool, held);
        GuiConfigRecord config = settings == "without the new texts" ? m_withoutNewTexts : m_shipped;
        if (settings == "without the simulator's text") {
            const int before = config.settings.labels.size();
            config.settings.labels.erase(std::remove_if(config.settings.labels.begin(),
                                                        config.settings.labels.end(),
                                                        [](const LabelInfo &label) {
                                                            return label.id == "status_simulatorNotInstalled";
                                                        }),
                                         config.settings.labels.end());
            QCOMPARE(config.settings.labels.size(), before - 1);
        }
        MainWindow *window = createMainWindow(config, nullptr, true);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        QVERIFY(label);
        const QRect hintGeometry = label->geometry();
        showUpgradeImpossible(window);
        window->enableDownload();
        QVERIFY(window->installButton->isEnabled());

        showSimulatorNotInstalled(window);
        QCOMPARE(visible(label->text()), shown);
        QVERIFY(!window->installButton->isEnabled());
        QVERIFY(window->rect().contains(label->geometry()));
        QVERIFY(!label->geometry().intersects(window->installButton->geometry()));
        QVERIFY(label->heightForWidth(label->width()) <= label->height() || !label->wordWrap());
        if (!held) {
            QCOMPARE(label->geometry(), hintGeometry);
            return;
        }
        showUpgradeImpossible(window);
        showDeviceErrorOver(window);
        QCOMPARE(visible(label->text()), shown);
        QVERIFY(!window->installButton->isEnabled());
    }

    // More than one unit on the bus: said in place of the cable hint, wholly inside
    // the window and clear of the button, and kept while the flow sees no unit; once fewer are left the cable
    // hint or the unit's text follows.
    void multipleUnits_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<QString>("multiple");
        QTest::newRow("shipped settings")
            << true << "More than one unit is connected. Connect only the unit you want to upgrade.";
        QTest::newRow("settings without the text") << false << "No unit.";
    }
    void multipleUnits()
    {
        QFETCH(bool, shipped);
        QFETCH(QString, multiple);
        const QString noUnit = shipped ? cableHint : QStringLiteral("No unit.");
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        QVERIFY(label);
        const QRect hintGeometry = label->geometry();

        showUpgradeImpossible(window);
        showMultipleUnits(window);
        QCOMPARE(visible(label->text()), multiple);
        QVERIFY(window->rect().contains(label->geometry()));
        QVERIFY(!label->geometry().intersects(window->installButton->geometry()));
        QVERIFY(label->heightForWidth(label->width()) <= label->height() || !label->wordWrap());
        // The flow's "no unit" on the next polls leaves it standing.
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), multiple);
        QVERIFY(!window->installButton->isEnabled());

        // None left, or one: the cable hint where it was, then the unit's text.
        showMultipleUnitsOver(window);
        QCOMPARE(visible(label->text()), noUnit);
        QCOMPARE(label->geometry(), hintGeometry);
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), noUnit);
        showMultipleUnits(window);
        showDifferingRevision(window, unit(3, "C1"));
        showMultipleUnitsOver(window);
        QVERIFY(visible(label->text()).contains("C1"));
        // And the cable hint is back in charge.
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), noUnit);
        showMultipleUnitsOver(nullptr);
        showMultipleUnits(nullptr);
    }

    // Windows lists a unit that the tool does not: without a driver, or with one the
    // tool cannot use. Said in place of the cable hint, wholly inside the window and
    // clear of the button, kept while the flow sees no unit, and given up for the
    // cable hint once the driver is usable or the unit gone.
    void driverState_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("shown");
        const QString wrong = QStringLiteral(
            "The unit is connected, but its USB driver (%1) is not one the flashing tool can use. Replace it "
            "with WinUSB as the message says, then connect the USB cable again.");
        QTest::newRow("no driver")
            << true << int(DriverState::NoDriver) << QString()
            << "The unit is connected, but Windows has no USB driver for it. Install the WinUSB driver as "
               "the message says, then connect the USB cable again.";
        QTest::newRow("ST's driver") << true << int(DriverState::WrongDriver) << "STTub30"
                                     << wrong.arg("STTub30");
        QTest::newRow("markup in the driver's name")
            << true << int(DriverState::WrongDriver) << "<b>x</b>&amp;" << wrong.arg("<b>x</b>&amp;");
        QTest::newRow("settings without the texts")
            << false << int(DriverState::NoDriver) << QString() << "No unit.";
    }
    void driverState()
    {
        QFETCH(bool, shipped);
        QFETCH(int, state);
        QFETCH(QString, service);
        QFETCH(QString, shown);
        const QString noUnit = shipped ? cableHint : QStringLiteral("No unit.");
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        QVERIFY(label);
        const QRect hintGeometry = label->geometry();
        DriverDecision unusable;
        unusable.state = DriverState(state);
        unusable.service = service;
        DriverDecision usable;
        usable.state = DriverState::Usable;

        showUpgradeImpossible(window);
        showDriverState(window, unusable);
        QCOMPARE(visible(label->text()), shown);
        QVERIFY2(statusLineMisfit(window).isEmpty(), qPrintable(statusLineMisfit(window)));
        // The flow's "no unit" on the next polls leaves it standing.
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shown);
        QVERIFY(!window->installButton->isEnabled());

        // The driver installed: the cable hint where it was, until the flow names the unit.
        showDriverState(window, usable);
        QCOMPARE(visible(label->text()), noUnit);
        QCOMPARE(label->geometry(), hintGeometry);
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), noUnit);

        // The unit gone: the same.
        showDriverState(window, unusable);
        showDriverState(window, DriverDecision());
        QCOMPARE(visible(label->text()), noUnit);

        // A unit's own text is the flow's; the end of a driver problem leaves it alone.
        showDriverState(window, unusable);
        showDifferingRevision(window, unit(3, "C1"));
        showDriverState(window, usable);
        QVERIFY(visible(label->text()).contains("C1"));

        // A tool that cannot run says more than the driver does.
        showToolCannotRun(window, QStringLiteral("execve: Permission denied"));
        const QString cannotRun = visible(label->text());
        showDriverState(window, unusable);
        QCOMPARE(visible(label->text()), cannotRun);
        showDriverState(window, usable);
        QCOMPARE(visible(label->text()), cannotRun);
        showDriverState(nullptr, unusable);
    }

    // After Escape or Q the stopped text stays, whatever the driver does.
    void driverStateAfterStop()
    {
        MainWindow *window = createMainWindow(m_shipped, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        showStopped(window, false);
        const QString stopped = window->statusLabel->text();
        DriverDecision none;
        none.state = DriverState::NoDriver;
        showDriverState(window, none);
        QCOMPARE(window->statusLabel->text(), stopped);
    }

    // Whether a close waits for the firmware write, and what the window says then.
    void closeDuringWrite_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QString>("shown");
        const QString closing
            = QStringLiteral("The firmware is being written. The window closes when it is done.");
        QTest::newRow("writing, shipped settings") << true << true << closing;
        QTest::newRow("writing, settings without the text") << false << true << "No unit.";
        QTest::newRow("not writing: closed at once") << true << false << cableHint;
    }
    void closeDuringWrite()
    {
        QFETCH(bool, shipped);
        QFETCH(bool, writing);
        QFETCH(QString, shown);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        bool writeRuns = writing;
        window->setWriteRunningQuery([&writeRuns] { return writeRuns; });
        QObject::connect(window, &MainWindow::closeDeferred, window,
                         [window] { showCloseAfterWrite(window); });
        QSignalSpy deferred(window, &MainWindow::closeDeferred);
        showUpgradeImpossible(window);
        window->writeEnded();
        QVERIFY(window->isVisible());

        QCOMPARE(window->close(), !writing);
        QCOMPARE(window->isVisible(), writing);
        QCOMPARE(window->isClosePending(), writing);
        QCOMPARE(deferred.count(), writing ? 1 : 0);
        QCOMPARE(visible(window->statusLabel->text()), shown);
        if (!writing)
            return;
        // The flow's later texts do not replace it; a second close waits as well.
        showUpgradeImpossible(window);
        showStopped(window, true);
        showStopAfterWrite(window);
        showWriteResult(window, true, QString(), unit(3, "C1"));
        showWriteResult(window, false, QStringLiteral("reason_usbError"), unit(3, "C1"));
        QCOMPARE(visible(window->statusLabel->text()), shown);
        QVERIFY(!window->close());
        QVERIFY(window->isVisible());
        // The write has ended: the window closes.
        writeRuns = false;
        window->writeEnded();
        QVERIFY(!window->isVisible());
    }

    // Escape or Q during a write: the stop waits for it, and says so until it has ended.
    void stopDuringWrite_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<QString>("stopping");
        QTest::addColumn<QString>("stopped");
        QTest::newRow("shipped settings")
            << true << "Stopping after the firmware write has finished."
            << "No longer looking for units (Escape or Q). Close the window to end the program.";
        QTest::newRow("settings without the texts") << false << "Halo-7 on C1"
                                                    << "Halo-7 on C1";
    }
    void stopDuringWrite()
    {
        QFETCH(bool, shipped);
        QFETCH(QString, stopping);
        QFETCH(QString, stopped);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        showDifferingRevision(window, unit(3, "C1"));
        showDownloadStarted(window);
        showStopped(window, true);
        showStopAfterWrite(window);
        QCOMPARE(visible(window->statusLabel->text()), stopping);
        QVERIFY(window->progressBar->isVisible());
        showStoppedAfterWrite(window);
        showWriteEnded(window);
        QCOMPARE(visible(window->statusLabel->text()), stopped);
        QVERIFY(!window->progressBar->isVisible());
        // Only its own text gives way.
        showStoppedAfterWrite(window);
        QCOMPARE(visible(window->statusLabel->text()), stopped);
    }

    // How a write ended, as the window says it until the unit is back. The flow's
    // "no unit" follows the end of every write (the worker starts over); a failed
    // write's text stays when the same unit is found again, and gives way to
    // another unit, to a new write and to the stop.
    void writeOutcome_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("reasonId");
        QTest::addColumn<QString>("shown");
        const QString failed
            = QStringLiteral("The firmware could not be written: %1. Keep the unit connected and click the "
                             "button to try again; the program keeps its log.");
        QTest::newRow("written") << true << true << QString()
                                 << "The firmware has been written. To check it, repeat steps 1 to 4: power "
                                    "off, wait, hold MODEL while connecting power.";
        QTest::newRow("unit left") << true << false << "reason_unitLeft"
                                   << failed.arg("the unit left the USB bus");
        QTest::newRow("USB error") << true << false << "reason_usbError" << failed.arg("a USB error");
        QTest::newRow("access refused")
            << true << false << "reason_accessRefused" << failed.arg("access to the unit was refused");
        QTest::newRow("held by another program")
            << true << false << "reason_unitBusy" << failed.arg("another program has the unit open");
        QTest::newRow("flash error") << true << false << "reason_flashError"
                                     << failed.arg("the unit could not write its flash");
        QTest::newRow("other") << true << false << "reason_toolError"
                               << failed.arg("the flashing tool reported an error");
        QTest::newRow("reason not in the settings") << true << false << "reason_fromALaterRelease"
                                                    << failed.arg("the flashing tool reported an error");
        QTest::newRow("without the texts, written") << false << true << QString() << "No unit.";
        QTest::newRow("without the texts, failed") << false << false << "reason_unitLeft"
                                                   << "No unit.";
    }
    void writeOutcome()
    {
        QFETCH(bool, shipped);
        QFETCH(bool, written);
        QFETCH(QString, reasonId);
        QFETCH(QString, shown);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        QVERIFY(label);
        const QRect hintGeometry = label->geometry();
        const DeviceInfo c1 = unit(3, "C1");
        const QString c1Line = QStringLiteral("Connected to a Halo-7 with firmware version C1");

        showUpgradeImpossible(window);
        showDeviceConnected(window, c1);
        showDifferingRevision(window, c1);
        window->enableDownload();
        showDownloadStarted(window);
        showWriteResult(window, written, reasonId, c1);
        // The worker starts over: the flow's "no unit" leaves the text as it is.
        window->disableDownload();
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shown);
        const QString misfit = statusLineMisfit(window);
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
        QVERIFY(!window->progressBar->isVisible());

        // The same unit is found again.
        showDeviceConnected(window, c1);
        if (written || !shipped) {
            QCOMPARE(visible(label->text()), QStringLiteral("Connected to a Halo-7."));
            QCOMPARE(label->geometry(), hintGeometry);
            return;
        }
        QCOMPARE(visible(label->text()), shown);
        // Offered again, after a write that left the revision unreadable: still the failure,
        // with the button clickable.
        const DeviceInfo c1Unreadable = unit(3, "");
        showDifferingRevision(window, c1Unreadable);
        window->enableDownload();
        QCOMPARE(visible(label->text()), shown);
        QVERIFY(window->installButton->isEnabled());
        QVERIFY2(statusLineMisfit(window).isEmpty(), qPrintable(statusLineMisfit(window)));
        // Unplugged, or found but unreadable (held by the program that made the write
        // fail): it stays.
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shown);
        showDeviceError(window);
        showDeviceErrorOver(window);
        QCOMPARE(visible(label->text()), shown);

        // Written again: the unit's own line while the write runs.
        showDeviceConnected(window, c1);
        showDifferingRevision(window, c1);
        showDownloadStarted(window);
        QCOMPARE(visible(label->text()), c1Line);
        QCOMPARE(label->geometry(), hintGeometry);
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), cableHint);

        // The check of the unit found again ends it too: the unit's line while it runs.
        showWriteResult(window, false, reasonId, c1);
        showDeviceConnected(window, c1);
        QCOMPARE(visible(label->text()), shown);
        showVerifying(window);
        QCOMPARE(visible(label->text()), QStringLiteral("Connected to a Halo-7."));
        QCOMPARE(label->geometry(), hintGeometry);

        // Another unit ends the failure's text.
        showWriteResult(window, false, reasonId, c1);
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shown);
        const DeviceInfo other = variantUnit(3, 0x01, "C1");
        showDeviceConnected(window, other);
        QCOMPARE(visible(label->text()), QStringLiteral("Connected to a Halo-7."));
        showDifferingRevision(window, c1);
        QCOMPARE(visible(label->text()), c1Line);
    }

    // A stop keeps its text whatever the write that was let finish says.
    void writeOutcomeAfterStop_data()
    {
        QTest::addColumn<bool>("written");
        QTest::newRow("written") << true;
        QTest::newRow("failed") << false;
    }
    void writeOutcomeAfterStop()
    {
        QFETCH(bool, written);
        MainWindow *window = createMainWindow(m_shipped, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        const DeviceInfo c1 = unit(3, "C1");
        showDifferingRevision(window, c1);
        showDownloadStarted(window);
        showStopped(window, true);
        const QString stopped = window->statusLabel->text();
        showWriteResult(window, written, QStringLiteral("reason_usbError"), c1);
        showWriteEnded(window);
        showUpgradeImpossible(window);
        showDeviceConnected(window, c1);
        showDifferingRevision(window, c1);
        QCOMPARE(window->statusLabel->text(), stopped);
    }

    // The check found a difference: said on the status line, with the button left
    // clickable (the bar, which would cover it, hidden).
    void checkDiffers_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<QString>("shown");
        QTest::newRow("shipped settings")
            << true
            << "FW differs: the check found a difference to this firmware. Click the button to write it "
               "again; if this happens again, ask Vantora service: the program keeps its log.";
        QTest::newRow("settings without the text") << false << "Halo-7 on C2";
    }
    void checkDiffers()
    {
        QFETCH(bool, shipped);
        QFETCH(QString, shown);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        const QRect hintGeometry = label->geometry();
        const DeviceInfo c2 = unit(3, "C2");
        showDeviceConnected(window, c2);
        showVerifying(window);
        window->enableDownload();
        showCheckDiffers(window, c2);
        QCOMPARE(visible(label->text()), shown);
        QVERIFY(!window->progressBar->isVisible());
        QVERIFY(!window->progressBar->timer()->isActive());
        QVERIFY(window->installButton->isEnabled());
        QVERIFY2(statusLineMisfit(window).isEmpty(), qPrintable(statusLineMisfit(window)));
        // Written again: the bar over the button, the unit's line back in its place.
        showDownloadStarted(window);
        QCOMPARE(visible(label->text()),
                 shipped ? QStringLiteral("Connected to a Halo-7 with firmware version C2")
                         : QStringLiteral("Halo-7 on C2"));
        QCOMPARE(label->geometry(), hintGeometry);
        showUpgradeImpossible(window);
        QCOMPARE(label->geometry(), hintGeometry);
    }

    // A unit of the firmware's product in another variant is told why nothing is
    // offered; another product's unit and a settings file without the text keep the
    // product line.
    void otherVariant_data()
    {
        QTest::addColumn<bool>("shipped");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("shown");
        QTest::newRow("another variant") << true << 3
                                         << "This Halo-7 is a variant this firmware is not made for: nothing "
                                            "to upgrade with this program.";
        QTest::newRow("another product") << true << 43 << "Connected to a K4.";
        QTest::newRow("unknown product") << true << 0 << "Connected to a N/A.";
        QTest::newRow("settings without the text") << false << 3 << "Connected to a Halo-7.";
    }
    void otherVariant()
    {
        QFETCH(bool, shipped);
        QFETCH(int, type);
        QFETCH(QString, shown);
        MainWindow *window = createMainWindow(shipped ? m_shipped : m_withoutNewTexts, nullptr, false);
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        const QRect hintGeometry = label->geometry();
        const DeviceInfo variant = variantUnit(quint8(type), 0x02, "C1");
        showDeviceConnected(window, variant);
        showOtherVariant(window, variant);
        QCOMPARE(visible(label->text()), shown);
        QVERIFY(!window->installButton->isEnabled());
        QVERIFY2(statusLineMisfit(window).isEmpty(), qPrintable(statusLineMisfit(window)));
        showUpgradeImpossible(window);
        QCOMPARE(visible(label->text()), shipped ? cableHint : QStringLiteral("No unit."));
        QCOMPARE(label->geometry(), hintGeometry);
    }

    // The window is reached through a guarded pointer, which reads as null once it is gone.
    void noWindow()
    {
        MessageCapture capture;
        const DeviceInfo c1 = unit(3, "C1");
        showUpgradeImpossible(nullptr);
        showDeviceConnected(nullptr, c1);
        showDifferingRevision(nullptr, c1);
        showDownloadStarted(nullptr);
        showVerifying(nullptr);
        showFwMatches(nullptr, c1);
        showFwDiffers(nullptr, c1);
        showShare(nullptr, 50);
        showDeviceError(nullptr);
        showDeviceErrorOver(nullptr);
        showStopped(nullptr, false);
        showWriteEnded(nullptr);
        showWriteStillRunning(nullptr);
        showToolCannotRun(nullptr, QStringLiteral("x"));
        showSimulatorNotInstalled(nullptr);
        showWriteResult(nullptr, true, QString(), c1);
        showWriteResult(nullptr, false, QStringLiteral("reason_usbError"), c1);
        showCheckDiffers(nullptr, c1);
        showOtherVariant(nullptr, c1);
        showDriverState(nullptr, decideDriverState(true, QString()));
        QCOMPARE(capture.texts(QtWarningMsg), QStringList());
    }
};

QTEST_MAIN(TestStatusPresentation)
#include "test_statuspresentation.moc"
