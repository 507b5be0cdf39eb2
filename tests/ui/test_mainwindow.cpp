/*
 * Checks the window that createMainWindow builds from a GuiConfigRecord: its geometry, labels,
 * stacking, log lines, keys and download mode. Most tests build their window through create, which
 * stores it in m_window, where child looks up widgets by object name and cleanup deletes it.
 * Settings come from the shipped resource or from JSON that writeSettings puts into a directory
 * made anew for each test. Log lines are checked with a MessageCapture that must exist before the
 * step it watches. The fatal stop on a missing status text would end the test run, so main can
 * also act as a small window-building program, which the last test starts as a child process.
 */
#include "circle.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "progressbar.h"
#include "testcompat.h"
#include "testcompat_gui.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Shared by the test that starts the child process and by main, which recognises it, so the two
// sides cannot drift apart.
const char createWindowOption[] = "--create-window-from";

// Compared with styleSheet() character by character, so the spaces count too. The "white" of the
// settings is really a light grey, 175 in each channel.
const QString whiteStyle
    = QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }");
const QString blackStyle = QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }");

// Qt keeps child widgets in stacking order, the lowest first, so the result shows both which
// widgets exist and which one is drawn over which.
QStringList widgetChildNames(const QWidget *window)
{
    QStringList names;
    for (const QObject *child : window->children()) {
        // children() also returns plain objects such as layouts; they have no place in the
        // stacking order and would upset the exact comparisons.
        if (child->isWidgetType())
            names << child->objectName();
    }
    return names;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with init and cleanup around
// each test and, for tests with data, around each row.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void geometryAtScaleOne();
    void createdLabels_data();
    void createdLabels();
    void headerTexts();
    void statusLine();
    void labelSizesAndStyles();
    void installButton();
    void stackingOrder();
    void circle();
    void creationLogsTheInitialModeOnce();
    void downloadModeSlots_data();
    void downloadModeSlots();
    void windowWithoutButtonLogsOnlyTheMode();
    void keys_data();
    void keys();
    void pressingATwice();
    void installClickIsLogged();

    void specialLabels();
    void unknownProductGivesEmptyName();
    void statusLabelNotCreated();
    void missingStatusTextStopsTheProgram_data();
    void missingStatusTextStopsTheProgram();

private:
    // The returned path is good only until the next init, which replaces the directory it lies in.
    QString writeSettings(const QByteArray &content);
    // Call it once per test: a second call would overwrite m_window, and cleanup would delete only
    // the later window.
    MainWindow *create(const GuiConfigRecord &config, bool simulatorMode = false);
    // Gives nullptr without a window, for an unknown name and for a widget of another type than T.
    // Only direct children count, since the window's widgets are not nested in the central widget.
    template<typename T = QWidget> T *child(const QString &name) const
    {
        return m_window ? m_window->findChild<T *>(name, Qt::FindDirectChildrenOnly) : nullptr;
    }

    // Filled once in initTestCase and then only read, so that all tests start from the same
    // shipped configuration.
    GuiConfigRecord m_shipped;
    // Not reset between tests: values set by one test are still there in the next, so a test must
    // set every field its checks depend on.
    GuiConfigRecord m_custom;
    std::unique_ptr<QTemporaryDir> m_dir;
    // Owned here, as the window is created with no parent.
    MainWindow *m_window = nullptr;
};

void TestMainWindow::initTestCase()
{
    // The pixel values in the tests hold only at 96 dpi, where the scale factor is 1. A failure
    // here keeps Qt Test from running the tests at all.
    QCOMPARE(QApplication::desktop()->logicalDpiX(), 96);
    m_shipped.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    m_shipped.desiredDeviceType = 3;
    m_shipped.desiredRevision = QStringLiteral("1.4.2");
}

void TestMainWindow::init()
{
    // Replacing the old QTemporaryDir also removes its directory from the disk, so no settings
    // file is carried over to the next test.
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
}

void TestMainWindow::cleanup()
{
    // Done here and not at the end of the tests because a failed QVERIFY or QCOMPARE returns from
    // the test at once, while cleanup still runs.
    delete m_window;
    // A test that creates no window then deletes a null pointer, which does nothing, and not the
    // window of the test before it.
    m_window = nullptr;
}

QString TestMainWindow::writeSettings(const QByteArray &content)
{
    const QString path = pathIn(*m_dir, QStringLiteral("settings_GUI.json"));
    QFile file(path);
    // The QVERIFY macros expand to a plain return and cannot be used in a function with a result,
    // hence qFatal. A short write counts as a failure as well.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write the settings fixture");
    // The QFile destructor closes and flushes the file on the way out, so the content is on the
    // disk before a caller can read it.
    return path;
}

MainWindow *TestMainWindow::create(const GuiConfigRecord &config, bool simulatorMode)
{
    m_window = createMainWindow(config, nullptr, simulatorMode);
    return m_window;
}

void TestMainWindow::geometryAtScaleOne()
{
    MainWindow *window = create(m_shipped);
    QCOMPARE(window->scaleFactor(), 1.0);
    QVERIFY(window->isVisible());
    QCOMPARE(window->size(), QSize(665, 517));
    // Minimum and maximum equal to the size mean that the user cannot resize the window.
    QCOMPARE(window->minimumSize(), QSize(665, 517));
    QCOMPARE(window->maximumSize(), QSize(665, 517));
    // Centred on the 800 x 600 offscreen screen at (67, 41) with its 2-pixel frame,
    // then lower by as much of the 50 pixels as keeps the frame's bottom on the
    // screen: 40.
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
    // The frame adds 2 pixels on each side: 665 + 4 = 669 and 517 + 4 = 521. Its bottom edge is at
    // 79 + 521 = 600, exactly the height of the screen.
    QCOMPARE(window->frameGeometry(), QRect(65, 79, 669, 521));
    QCOMPARE(window->geometry().topLeft(), QPoint(67, 81));
    QVERIFY(QGuiApplication::primaryScreen()->availableGeometry().contains(window->frameGeometry()));

    // Button and progress bar take the same rectangle, so at the start only one of them, the
    // button, may be visible.
    QCOMPARE(window->installButton->geometry(), QRect(207, 417, 250, 40));
    QCOMPARE(window->progressBar->geometry(), QRect(207, 417, 250, 40));
    QVERIFY(window->progressBar->isHidden());
    QVERIFY(window->installButton->isVisible());
    QCOMPARE(child("label_5")->pos(), QPoint(37, 270));
    // The picture at its own size: drawn pixel for pixel (test_window_background_96
    // compares the drawn window).
    QVERIFY(QFile::exists(QStringLiteral("://resources/background.jpg")));
    // QImage's comparison also looks at the pixel format, which can change on the way through a
    // pixmap, so both sides are converted to one format first.
    QCOMPARE(window->background().toImage().convertToFormat(QImage::Format_RGB32),
             QImage(QStringLiteral("://resources/background.jpg")).convertToFormat(QImage::Format_RGB32));
}

void TestMainWindow::createdLabels_data()
{
    QTest::addColumn<bool>("simulatorMode");
    QTest::addColumn<QStringList>("labels");

    // The order matters: findChildren returns the labels in the order of the window's children,
    // and the lists are compared element by element.
    const QStringList shipped { "label_2",  "label_4",  "label_5", "label_7a",
                                "label_7b", "label_7c", "label_9", "label_status_noDev" };
    QTest::newRow("as shipped") << false << shipped;
    QTest::newRow("simulator mode") << true << (QStringList(shipped) << "label_sim_mode");
}

void TestMainWindow::createdLabels()
{
    QFETCH(bool, simulatorMode);
    QFETCH(QStringList, labels);

    MainWindow *window = create(m_shipped, simulatorMode);
    QStringList names;
    for (const QLabel *label : window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        names << label->objectName();
        // The object name is passed as the message because a failure inside the loop would
        // otherwise not tell which label was hidden.
        QVERIFY2(label->isVisible(), qPrintable(label->objectName()));
    }
    QCOMPARE(names, labels);
    if (simulatorMode) {
        QCOMPARE(child<QLabel>("label_sim_mode")->pos(), QPoint(480, 407));
        QCOMPARE(child<QLabel>("label_sim_mode")->text(), QStringLiteral("Simulator mode"));
    }
}

void TestMainWindow::headerTexts()
{
    create(m_shipped);
    auto *header = child<QLabel>("label_2");
    // The product name in the second line depends on desiredDeviceType, here 3;
    // unknownProductGivesEmptyName has the counterpart with a type that has no name.
    QCOMPARE(header->text(),
             QStringLiteral("<span style=\"font-size:20pt\">\r\n<span style=\"color:#FFFFFF; "
                            "font-weight:bold;\">Firmware upgrade</span>\n<br>\r\n<span "
                            "style=\"font-weight:bold\">Halo-7 LinkSync</span>\r\n</span>"));
    QCOMPARE(header->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(header->pos(), QPoint(37, 32));

    auto *revision = child<QLabel>("label_4");
    QCOMPARE(revision->text(),
             QStringLiteral("<span style=\"font-size:20pt\">\r\nFirmware version:\n<br>\r\n1.4.2</span>"));
    QCOMPARE(revision->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(revision->pos(), QPoint(400, 32));
    // A fixed width, not one measured from the text: 400 + 228 = 628 leaves 37 pixels to the right
    // edge of the 665-pixel window, the same margin as the header has on the left.
    QCOMPARE(revision->width(), 228);

    // Other labels keep the QLabel default alignment and their text as configured.
    auto *steps = child<QLabel>("label_7c");
    QCOMPARE(steps->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(steps->text(),
             QStringLiteral("3. Press left \"MODEL\" button\n    while connecting power cable"));
    QCOMPARE(steps->pos(), QPoint(37, 380));
}

void TestMainWindow::statusLine()
{
    MainWindow *window = create(m_shipped);
    QVERIFY(window->statusLabel);
    // The member and the named child must be one object, or text set through statusLabel would not
    // show in the label on the screen.
    QCOMPARE(window->statusLabel, child<QLabel>("label_status_noDev"));
    QCOMPARE(window->statusLabel->pos(), QPoint(37, 483));
    QCOMPARE(window->statusLabel->text(), labelText(m_shipped.settings, "status_noDev"));
}

void TestMainWindow::labelSizesAndStyles()
{
    // Set up before create, because the message about the overridden width is logged while the
    // window is being built.
    MessageCapture capture;
    create(m_shipped);
    for (const char *name : { "label_2", "label_5", "label_7c", "label_status_noDev" }) {
        auto *label = child<QLabel>(name);
        const QFontMetrics metrics(label->font());
        // The expected size is computed from the label's own font, so the test does not depend on
        // which fonts the machine has.
        QCOMPARE(label->width(), textWidth(metrics, label->text()));
        QCOMPARE(label->height(), (label->text().count('\n') + 1) * metrics.height());
        QCOMPARE(label->styleSheet(), whiteStyle);
    }
    // Checks the line count with a fixed number, apart from the formula above: the text of label_5
    // has one line break and so takes two lines.
    QCOMPARE(child<QLabel>("label_5")->height(), 2 * QFontMetrics(child<QLabel>("label_5")->font()).height());
    // The two spaces are right: the literal ends in one and Qt's debug stream adds another. The
    // stream also quotes the string and escapes the quotes inside it.
    QCOMPARE(capture.count("Overriding width to  228 for text: \"<span style=\\\"font-size:20pt\\\">"), 1);
}

void TestMainWindow::installButton()
{
    MainWindow *window = create(m_shipped);
    InstallButton *button = window->installButton;
    QVERIFY(button);
    QCOMPARE(button->objectName(), QStringLiteral("GUI_8"));
    QCOMPARE(child<InstallButton>("GUI_8"), button);
    QCOMPARE(button->text(), QStringLiteral("5. Click here to start upgrade"));
    QVERIFY(!button->isFlat());
    QCOMPARE(button->minimumHeight(), 30);
    QVERIFY(button->styleSheet().isEmpty());
    QVERIFY(!window->downloadMode());
    QVERIFY(!button->isEnabled());
    window->enableDownload();
    QVERIFY(button->isEnabled());
    window->disableDownload();
    // Switching the mode changes only whether the button can be pressed; its caption must survive.
    QCOMPARE(button->text(), QStringLiteral("5. Click here to start upgrade"));
}

void TestMainWindow::stackingOrder()
{
    MainWindow *window = create(m_shipped);
    // The progress bar comes after the button and so covers it when shown in the shared rectangle.
    // The circle is last and lies above the labels.
    QCOMPARE(
        widgetChildNames(window),
        (QStringList { "centralWidget", "GUI_8", "label_2", "label_4", "label_5", "label_7a", "label_7b",
                       "label_7c", "label_9", "label_status_noDev", "progressBar", "circle_Head-button" }));
    QCOMPARE(window->centralWidget(), child("centralWidget"));
    QVERIFY(window->centralWidget()->findChildren<QWidget *>().isEmpty());
    QCOMPARE(child<ProgressBar>("progressBar"), window->progressBar);
}

void TestMainWindow::circle()
{
    create(m_shipped);
    auto *ring = child<Circle>("circle_Head-button");
    QVERIFY(ring);
    QVERIFY(ring->isVisible());
    QCOMPARE(ring->geometry(), QRect(278, 270, 40, 40));
    QCOMPARE(ring->penWidth(), 5);
    // The alpha of 96 out of 255 lets the background show through the ring.
    QCOMPARE(ring->color(), QColor(255, 64, 64, 96));
}

void TestMainWindow::creationLogsTheInitialModeOnce()
{
    MessageCapture capture;
    create(m_shipped);
    QCOMPARE(capture.count("downloadMode"), 1);
    QVERIFY(capture.texts(QtInfoMsg).contains("MainWindow downloadMode: setEnabled false"));
    // The filter is case-sensitive and includes the trailing space, so it skips "MainWindow
    // downloadMode" and finds only the line about the mode itself.
    QCOMPARE(capture.texts(QtInfoMsg).filter("Download ").size(), 1);
    QVERIFY(capture.texts(QtInfoMsg).contains("Download  disabled"));
}

void TestMainWindow::downloadModeSlots_data()
{
    QTest::addColumn<bool>("before");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("after");

    QTest::newRow("enable") << false << "enableDownload" << true;
    // Setting the mode it already has is not a silent case: these rows still expect one signal and
    // both log lines.
    QTest::newRow("enable when enabled") << true << "enableDownload" << true;
    QTest::newRow("disable") << true << "disableDownload" << false;
    QTest::newRow("disable when disabled") << false << "disableDownload" << false;
    QTest::newRow("toggle on") << false << "toggleDownload" << true;
    QTest::newRow("toggle off") << true << "toggleDownload" << false;
}

void TestMainWindow::downloadModeSlots()
{
    QFETCH(bool, before);
    QFETCH(QString, slot);
    QFETCH(bool, after);

    MainWindow *window = create(m_shipped);
    if (before)
        window->enableDownload();
    // The spy and the capture start after the optional enableDownload, so that the signal and
    // messages of the preparation are not counted.
    QSignalSpy changed(window, &MainWindow::downloadModeChanged);
    QVERIFY(changed.isValid());
    MessageCapture capture;
    // Calling by name goes through the meta-object, so it gives false if the function is no longer
    // a slot or otherwise invokable.
    QVERIFY(QMetaObject::invokeMethod(window, slot.toLatin1().constData()));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(window->downloadMode(), after);
    QCOMPARE(window->installButton->isEnabled(), after);
    QCOMPARE(capture.texts(),
             (QStringList { after ? "MainWindow downloadMode: setEnabled true"
                                  : "MainWindow downloadMode: setEnabled false",
                            after ? "Download  enabled" : "Download  disabled" }));
}

void TestMainWindow::windowWithoutButtonLogsOnlyTheMode()
{
    MessageCapture capture;
    // Constructed directly, without createMainWindow, so the button, progress bar and status label
    // pointers stay null. The window lives on the stack and must not be put into m_window, which
    // cleanup deletes.
    MainWindow window(m_shipped);
    QVERIFY(!window.installButton);
    QVERIFY(!window.progressBar);
    QVERIFY(!window.statusLabel);
    QVERIFY(capture.texts().isEmpty());
    window.enableDownload();
    window.updateDownloadMode();
    // Without a button the setEnabled line is missing. updateDownloadMode logs the mode again
    // although it has not changed, hence the same line twice.
    QCOMPARE(capture.texts(), (QStringList { "Download  enabled", "Download  enabled" }));
}

void TestMainWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("finishes");
    QTest::addColumn<bool>("toggles");

    QTest::newRow("Q") << int(Qt::Key_Q) << int(Qt::NoModifier) << "" << true << false;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << "" << true << false;
    QTest::newRow("Shift+Q") << int(Qt::Key_Q) << int(Qt::ShiftModifier) << "" << true << false;
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier) << "" << true << false;
    // The key is sent to the label, which does not handle it, and Qt passes it on to the parent
    // window.
    QTest::newRow("Escape on a label reaches the window")
        << int(Qt::Key_Escape) << int(Qt::NoModifier) << "label_5" << true << false;
    QTest::newRow("A") << int(Qt::Key_A) << int(Qt::NoModifier) << "" << false << true;
    QTest::newRow("Shift+A") << int(Qt::Key_A) << int(Qt::ShiftModifier) << "" << false << true;
    QTest::newRow("other key") << int(Qt::Key_B) << int(Qt::NoModifier) << "" << false << false;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << "" << false << false;
}

void TestMainWindow::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, target);
    QFETCH(bool, finishes);
    QFETCH(bool, toggles);

    MainWindow *window = create(m_shipped);
    QSignalSpy finished(window, &MainWindow::finished);
    QSignalSpy changed(window, &MainWindow::downloadModeChanged);
    QVERIFY(finished.isValid() && changed.isValid());
    // An empty target stands for the window itself.
    QWidget *receiver = target.isEmpty() ? static_cast<QWidget *>(window) : child(target);
    QVERIFY(receiver);
    QTest::keyClick(receiver, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(finished.count(), finishes ? 1 : 0);
    QCOMPARE(changed.count(), toggles ? 1 : 0);
    // The mode starts as false, so after one key press it is true exactly when the key toggles.
    QCOMPARE(window->downloadMode(), toggles);
    QCOMPARE(window->installButton->isEnabled(), toggles);
}

void TestMainWindow::pressingATwice()
{
    MainWindow *window = create(m_shipped);
    MessageCapture capture;
    QTest::keyClick(window, Qt::Key_A);
    QVERIFY(window->installButton->isEnabled());
    QTest::keyClick(window, Qt::Key_A);
    QVERIFY(!window->installButton->isEnabled());
    QVERIFY(!window->downloadMode());
    QCOMPARE(capture.texts(),
             (QStringList { "MainWindow downloadMode: setEnabled true", "Download  enabled",
                            "MainWindow downloadMode: setEnabled false", "Download  disabled" }));
}

void TestMainWindow::installClickIsLogged()
{
    MainWindow *window = create(m_shipped);
    MessageCapture capture;
    // The button is still disabled here, so the click must have no effect.
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCOMPARE(capture.count("Install clicked"), 0);
    window->enableDownload();
    // Drops the lines logged by enableDownload, so that the exact comparison below sees only the
    // click.
    capture.clear();
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCOMPARE(capture.texts(QtInfoMsg), QStringList { "Install clicked" });
}

void TestMainWindow::specialLabels()
{
    // Each entry tries one special case of id, position, colour, font or missing value; the checks
    // below go through them.
    m_custom.settings = GUI_Settings(writeSettings(R"({"labels":[
        {"id":"status_noDev","position":{"x":10,"y":20},"text":"plug"},
        {"id":"origin","position":{"x":0,"y":40},"text":"x zero"},
        {"id":"top","position":{"x":40,"y":0},"text":"y zero"},
        {"id":"nowhere","text":"no position"},
        {"id":"8b2","position":{"x":200,"y":100},"text":"ordinary"},
        {"id":"3","position":{"x":30,"y":30},"text":"three"},
        {"id":"4_hdr","position":{"x":300,"y":30},"text":"hdr %1"},
        {"id":"black","position":{"x":50,"y":50},"text":"dark","white":false},
        {"id":"big","position":{"x":60,"y":60},"text":"big","size":22,"font":"Vantora Test"},
        {"id":"blank","position":{"x":70,"y":70}},
        {"id":"sim_mode","position":{"x":480,"y":407},"text":"Simulator mode","create":false}]})"));
    m_custom.desiredDeviceType = 3;
    MessageCapture capture;
    MainWindow *window = create(m_custom);

    // "blank" has no text and "sim_mode" has "create":false, so neither gets a label. There is no
    // circle either, unlike in the window with the shipped settings.
    QCOMPARE(widgetChildNames(window),
             (QStringList { "centralWidget", "GUI_8", "label_status_noDev", "label_origin", "label_top",
                            "label_nowhere", "label_8b2", "label_3", "label_4_hdr", "label_black",
                            "label_big", "progressBar" }));
    // A zero in either coordinate drops the whole position: (0, 40) and (40, 0) both end up at (0,
    // 0), just as with no position given.
    QCOMPARE(child("label_origin")->pos(), QPoint(0, 0));
    QCOMPARE(child("label_top")->pos(), QPoint(0, 0));
    QCOMPARE(child("label_nowhere")->pos(), QPoint(0, 0));
    // A created "8b2" is an ordinary label and leaves the button without a caption.
    QCOMPARE(child<QLabel>("label_8b2")->text(), QStringLiteral("ordinary"));
    QCOMPARE(child("label_8b2")->pos(), QPoint(200, 100));
    QVERIFY(window->installButton->text().isEmpty());

    QCOMPARE(child<QLabel>("label_3")->alignment(), Qt::AlignLeft | Qt::AlignTop);
    auto *hdr = child<QLabel>("label_4_hdr");
    // The id "4_hdr" gets the same right alignment and fixed width as the shipped "4".
    QCOMPARE(hdr->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(hdr->width(), 228);
    // The placeholder stays as written; nothing is filled in for it.
    QCOMPARE(hdr->text(), QStringLiteral("hdr %1"));
    QVERIFY(capture.texts(QtInfoMsg).contains("Overriding width to  228 for text: \"hdr %1\""));

    QCOMPARE(child("label_black")->styleSheet(), blackStyle);
    // This entry has no "white" value, which counts as true.
    QCOMPARE(child("label_origin")->styleSheet(), whiteStyle);

    auto *big = child<QLabel>("label_big");
    // family() gives the requested name even if no such font is installed, so the check works
    // without it.
    QCOMPARE(big->font().family(), QStringLiteral("Vantora Test"));
    // The offscreen screen reports 100 physical dots per inch: 22 * 100 / 110 = 20.
    QCOMPARE(QGuiApplication::primaryScreen()->physicalDotsPerInchX(), 100.0);
    QCOMPARE(labelFontFactor(), 100.0 / 110.0);
    QCOMPARE(big->font().pixelSize(), 20);
    QCOMPARE(big->height(), QFontMetrics(big->font()).height());
}

void TestMainWindow::unknownProductGivesEmptyName()
{
    // The shipped settings again, so that only the unknown type and the empty revision can make a
    // difference.
    m_custom.settings = m_shipped.settings;
    m_custom.desiredDeviceType = 77;
    m_custom.desiredRevision = QString();
    create(m_custom);
    // The markup around the name stays, with an empty span in place of the product, and the window
    // is still created.
    QCOMPARE(child<QLabel>("label_2")->text(),
             QStringLiteral(
                 "<span style=\"font-size:20pt\">\r\n<span style=\"color:#FFFFFF; font-weight:bold;\">"
                 "Firmware upgrade</span>\n<br>\r\n<span style=\"font-weight:bold\"></span>\r\n</span>"));
    QCOMPARE(child<QLabel>("label_4")->text(),
             QStringLiteral("<span style=\"font-size:20pt\">\r\nFirmware version:\n<br>\r\n</span>"));
}

void TestMainWindow::statusLabelNotCreated()
{
    // The text exists, so the program goes on; there is just no status line.
    m_custom.settings
        = GUI_Settings(writeSettings(R"({"labels":[{"id":"status_noDev","text":"plug","create":false}]})"));
    MainWindow *window = create(m_custom);
    QVERIFY(!window->statusLabel);
    QCOMPARE(widgetChildNames(window), (QStringList { "centralWidget", "GUI_8", "progressBar" }));
}

void TestMainWindow::missingStatusTextStopsTheProgram_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("warnsMissing");

    QTest::newRow("no such label") << QByteArray(R"({"labels":[{"id":"5","text":"x"}]})") << true;
    // The label is found here, so there is no warning about a missing one, but an empty text stops
    // the program all the same.
    QTest::newRow("empty text") << QByteArray(R"({"labels":[{"id":"status_noDev","text":""}]})") << false;
    QTest::newRow("not JSON") << QByteArray("status_noDev") << true;
    // Ids are compared with regard to case: "Status_noDev" is not "status_noDev".
    QTest::newRow("status text under another case")
        << QByteArray(R"({"labels":[{"id":"Status_noDev","text":"x"}]})") << true;
}

void TestMainWindow::missingStatusTextStopsTheProgram()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, warnsMissing);

    QProcess child;
    // The test's own executable. With the option and the path, argc is 3 in the child, which is
    // what main looks for.
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({ createWindowOption, writeSettings(content) });
    child.start();
    // Also false if the child could not be started; the limit keeps a hanging child from blocking
    // the run.
    QVERIFY(child.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(child.readAllStandardError());
    // An abort is reported as CrashExit, whereas a return from main, whatever its value, would be
    // NormalExit.
    QVERIFY2(child.exitStatus() == QProcess::CrashExit, qPrintable(errors));
    QVERIFY2(errors.contains("No message with id 'status_noDev' found, aborting"), qPrintable(errors));
    QCOMPARE(errors.contains("No matching label with id \"status_noDev\" found"), warnsMissing);
    // The child prints this only after createMainWindow has returned, so its absence shows that
    // the stop came before that.
    QVERIFY2(!errors.contains("window was created"), qPrintable(errors));
}

// The test re-runs itself with createWindowOption to build a window from a given
// settings file in a child process, where a fatal stop cannot end the test run.
int main(int argc, char **argv)
{
    // Needed in both roles before any widget is made. QApplication takes argc by reference and
    // removes the options it knows, so the count below is of what is left.
    QApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], createWindowOption) == 0) {
        GuiConfigRecord config;
        config.settings = GUI_Settings(QString::fromLocal8Bit(argv[2]));
        createMainWindow(config, nullptr, false);
        // Written straight to stderr, which the parent reads, and not through Qt's logging.
        fprintf(stderr, "window was created\n");
        return 0;
    }
    TestMainWindow test;
    // The result is the number of failed tests, so the exit code is 0 only if none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_mainwindow.moc"
