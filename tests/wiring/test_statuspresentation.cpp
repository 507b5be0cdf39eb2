#include "deviceinfo.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "progressbar.h"
#include "statusevents.h"
#include "statuslineview.h"
#include "statusmodel.h"
#include "statuspresentation.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <algorithm>

namespace {

const QString cableHint = QStringLiteral("The USB cable must have a 'Type B' plug and a 'Type A' plug.");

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

// The window with its status model and view, as start-up builds them.
struct ShownWindow
{
    explicit ShownWindow(const GuiConfigRecord &config, bool simulatorMode = false)
        : window(createMainWindow(config, nullptr, simulatorMode))
        , model(config.desiredDeviceType)
        , view(new StatusLineView(window.data()))
    {
        QObject::connect(&model, &StatusModel::changed, view, &StatusLineView::show);
    }
    void feed(const QStringList &events)
    {
        for (const QString &event : events)
            feedStatus(model, event);
    }
    QString shown() const { return window->statusLabel ? visible(window->statusLabel->text()) : QString(); }

    QScopedPointer<MainWindow> window;
    StatusModel model;
    StatusLineView *view;
};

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

    void handlersOnTheShippedWindow_data()
    {
        QTest::addColumn<bool>("simulatorMode");
        QTest::newRow("the tool reports its progress") << false;
        QTest::newRow("simulator, no reports: the clock fills the bar") << true;
    }

    // The bar's handlers one after another, as a full upgrade calls them, with the
    // status line the model gives meanwhile.
    void handlersOnTheShippedWindow()
    {
        QFETCH(bool, simulatorMode);
        ShownWindow shown(m_shipped, simulatorMode);
        MainWindow *window = shown.window.data();
        QVERIFY(window->statusLabel);
        ProgressBar *bar = window->progressBar;

        shown.feed({ "gone" });
        showUpgradeImpossible(window);
        QVERIFY(shown.shown().contains(cableHint));
        QVERIFY(!bar->isVisible());

        shown.feed({ "identify 3276387B3034 3 C1" });
        QCOMPARE(shown.shown(), QStringLiteral("Connected to a Halo-7."));
        shown.feed({ "offered" });
        QCOMPARE(shown.shown(), QStringLiteral("Connected to a Halo-7 with firmware version C1"));

        shown.feed({ "write" });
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

        shown.feed({ "written 3276387B3034", "gone" });
        showUpgradeImpossible(window);
        QVERIFY(!bar->isVisible());
        QVERIFY2(shown.shown().startsWith("The firmware has been written."), qPrintable(shown.shown()));

        shown.feed({ "identify 3276387B3034 3 C2", "check" });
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
        shown.feed({ "matched 3276387B3034" });
        showFwMatches(window);
        QVERIFY(!bar->timer()->isActive());
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(bar->format(), QStringLiteral("Done. Disconnect USB cable."));
        QVERIFY(bar->isVisible());
        QCOMPARE(shown.shown(), QStringLiteral("Connected to a Halo-7 with firmware version C2"));

        showVerifying(window);
        showFwDiffers(window);
        QVERIFY(!bar->timer()->isActive());
        QCOMPARE(bar->value(), bar->minimum());
        QCOMPARE(bar->format(), QStringLiteral("FW differs"));
        QVERIFY(!bar->isVisible());
    }

    // Settings that name a status text but create no label for it: the bar's
    // handlers still work, the texts are skipped with one warning.
    void windowWithoutStatusLine()
    {
        MessageCapture capture;
        ShownWindow shown(m_withoutStatusLabel);
        MainWindow *window = shown.window.data();
        QVERIFY(!window->statusLabel);
        ProgressBar *bar = window->progressBar;

        shown.feed({ "gone", "identify 3276387B3034 3 C1", "offered", "write" });
        showDownloadStarted(window);
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->format(), QStringLiteral("Upgrading firmware"));
        shown.feed({ "written 3276387B3034", "gone" });
        showUpgradeImpossible(window);
        QVERIFY(!bar->isVisible());
        showVerifying(window);
        QCOMPARE(bar->format(), QStringLiteral("Uploading & verifying"));
        showFwMatches(window);
        QCOMPARE(bar->value(), bar->maximum());
        showFwDiffers(window);
        QVERIFY(!bar->isVisible());

        const QStringList warnings = capture.texts(QtWarningMsg);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains("No status line"), qPrintable(warnings.first()));
        // No label of the window took a status text.
        for (const QLabel *label : window->findChildren<QLabel *>())
            QVERIFY2(!label->text().contains("No unit.") && !label->text().contains("Connected to a"),
                     qPrintable(label->text()));
    }

    // Every line the model can give, drawn with the shipped settings: the text is
    // the model's, wholly inside the window, clear of the install button, with room
    // for every line (at 96, 144 and 192 dpi: the three runs of this test).
    void everyLineFits_data()
    {
        QTest::addColumn<QStringList>("events");
        for (const StatusExample &example : statusExamples())
            QTest::newRow(example.name) << example.events;
    }
    void everyLineFits()
    {
        QFETCH(QStringList, events);
        ShownWindow shown(m_shipped);
        shown.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.window.data()));
        shown.feed(events);
        const QString expected = visible(statusLineText(m_shipped.settings, shown.model.line()));
        QVERIFY(!expected.isEmpty());
        QCOMPARE(shown.shown(), expected);
        const QString misfit = statusLineMisfit(shown.window.data());
        QVERIFY2(misfit.isEmpty(), qPrintable(misfit));
    }

    // The label goes back to its own place and one line after a long text.
    void shortTextAfterLong()
    {
        ShownWindow shown(m_shipped);
        shown.feed({ "gone", "identify 3276387B3034 3 C1", "offered" });
        const QRect oneLine = shown.window->statusLabel->geometry();
        QVERIFY(!shown.window->statusLabel->wordWrap());
        shown.feed({ "write", "writeFailed 3276387B3034 other", "gone" });
        QVERIFY(shown.window->statusLabel->wordWrap());
        QVERIFY(shown.window->statusLabel->height() > oneLine.height());
        shown.feed({ "identify 11223344AABB 3 C1", "offered" });
        QVERIFY(!shown.window->statusLabel->wordWrap());
        QCOMPARE(shown.window->statusLabel->geometry(), oneLine);
    }

    // A settings file from before the newer texts: what that file has, never an
    // empty status line.
    void olderSettings_data()
    {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no unit") << QStringList { "gone" } << "No unit.";
        QTest::newRow("a unit") << QStringList { "gone", "identify 3276387B3034 3 C1", "offered" }
                                << "Halo-7 on C1";
        QTest::newRow("two units: the older file says no unit")
            << QStringList { "gone", "multiple" } << "No unit.";
        QTest::newRow("unreadable: no unit") << QStringList { "gone", "unreadable" } << "No unit.";
        QTest::newRow("another product: connected to it")
            << QStringList { "gone", "identify 55 43 A1", "other" } << "Connected to a K4.";
        QTest::newRow("a failed write: the line stays as it was")
            << QStringList { "gone", "identify 3276387B3034 3 C1", "offered", "write",
                             "writeFailed 3276387B3034 usb" }
            << "Halo-7 on C1";
        QTest::newRow("stopped: the line stays as it was")
            << QStringList { "gone", "identify 3276387B3034 3 C1", "offered", "stop" } << "Halo-7 on C1";
    }
    void olderSettings()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, shown);
        ShownWindow window(m_withoutNewTexts);
        window.feed(events);
        QCOMPARE(window.shown(), shown);
    }

    // Stopped while a write runs: the bar goes on with the tool's share until the
    // write has ended; the button stays disabled whatever asks for it; late
    // signals of the flow and the worker change the status line no more.
    void stopDuringWrite()
    {
        ShownWindow shown(m_shipped);
        MainWindow *window = shown.window.data();
        ProgressBar *bar = window->progressBar;
        shown.feed({ "gone", "identify 3276387B3034 3 C1", "offered", "write" });
        window->enableDownload();
        showDownloadStarted(window);
        showShare(window, 30);
        showStopped(window, true);
        shown.feed({ "stopDuringWrite" });
        QVERIFY(window->isStopped());
        QVERIFY(!window->installButton->isEnabled());
        QCOMPARE(shown.shown(), QStringLiteral("Stopping after the firmware write has finished."));
        QVERIFY(bar->isVisible());
        showShare(window, 100);
        QCOMPARE(bar->value(), 100);
        shown.feed({ "written 3276387B3034" });
        showWriteEnded(window);
        QVERIFY(!bar->isVisible());
        QVERIFY2(shown.shown().startsWith("The firmware has been written. No longer looking for units"),
                 qPrintable(shown.shown()));
        window->enableDownload();
        window->toggleDownload();
        QVERIFY(!window->installButton->isEnabled());
        const QString after = window->statusLabel->text();
        shown.feed({ "gone", "unreadable", "identify 3276387B3034 3 C1", "offered" });
        QCOMPARE(window->statusLabel->text(), after);
    }

    // A close during a write that fails keeps the window open, saying why.
    void closeDuringFailedWrite()
    {
        ShownWindow shown(m_shipped);
        MainWindow *window = shown.window.data();
        bool writing = true;
        window->setWriteRunningQuery([&writing] { return writing; });
        QSignalSpy deferred(window, &MainWindow::closeDeferred);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        shown.feed({ "gone", "identify 3276387B3034 3 C1", "offered", "write" });
        QVERIFY(!window->close());
        QCOMPARE(deferred.count(), 1);
        shown.feed({ "closeDuringWrite" });
        QVERIFY(shown.shown().startsWith("The firmware is being written. The window closes"));
        writing = false;
        shown.feed({ "writeFailed 3276387B3034 unitLeft" });
        window->writeEnded(false);
        QVERIFY(window->isVisible());
        QVERIFY(window->isStopped());
        QVERIFY2(shown.shown().contains("the unit left the USB bus") && shown.shown().contains("stayed open"),
                 qPrintable(shown.shown()));
        // The user closes again: now it goes.
        QVERIFY(window->close());
    }

    void closeDuringWrittenWrite()
    {
        ShownWindow shown(m_shipped);
        MainWindow *window = shown.window.data();
        bool writing = true;
        window->setWriteRunningQuery([&writing] { return writing; });
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QVERIFY(!window->close());
        writing = false;
        window->writeEnded(true);
        QTRY_VERIFY(!window->isVisible());
    }

    // The window is reached through a guarded pointer, which reads as null once it is gone.
    void noWindow()
    {
        MessageCapture capture;
        showUpgradeImpossible(nullptr);
        showDownloadStarted(nullptr);
        showVerifying(nullptr);
        showFwMatches(nullptr);
        showFwDiffers(nullptr);
        showShare(nullptr, 50);
        showStopped(nullptr, false);
        showWriteEnded(nullptr);
        StatusLineView view(nullptr);
        StatusModel model(3);
        view.show(model.line());
        QCOMPARE(capture.texts(QtWarningMsg), QStringList());
    }
};

QTEST_MAIN(TestStatusPresentation)
#include "test_statuspresentation.moc"
