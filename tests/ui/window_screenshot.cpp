// Shows the main window as the program builds it from the embedded settings, on a
// real X server (run under xvfb-run), grabs it from the screen and saves
// window.png and window-simulator.png into the directory given. It then checks
// what a person would see: the background picture where nothing covers it, the
// translucent ring over the picture's MODEL button, and the install button. Last,
// the window in the states its surroundings lead to: no usable USB driver (as on
// Windows), a write of an earlier copy still running, a tool that cannot run, and
// simulator mode not installed.
#include "fonts.h"
#include "fwinfo.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "statusevents.h"
#include "statuslineview.h"
#include "statusmodel.h"
#include "statuspresentation.h"
#include "testcompat_gui.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const QString &what)
{
    std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", qPrintable(what));
    if (!ok)
        ++failures;
}

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

QColor blend(const QColor &under, const QColor &over)
{
    const double a = over.alphaF();
    return QColor(qRound(under.red() * (1 - a) + over.red() * a),
                  qRound(under.green() * (1 - a) + over.green() * a),
                  qRound(under.blue() * (1 - a) + over.blue() * a));
}

QString describe(const QColor &color)
{
    return color.name();
}

QImage showAndGrab(bool simulatorMode, const QString &path,
                   const std::function<void(MainWindow *)> &prepare = std::function<void(MainWindow *)>())
{
    MainWindow *window = createMainWindow(GUI_Config, nullptr, simulatorMode);
    window->setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool"));
    if (prepare)
        prepare(window);
    if (!QTest::qWaitForWindowExposed(window, 10000))
        check(false, QStringLiteral("window exposed"));
    // Let the X server and the window manager-less Xvfb settle the first paint.
    QTest::qWait(500);
    const QImage image
        = screenOf(window)->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
    check(image.save(path), QStringLiteral("saved %1").arg(path));
    check(image.size() == QSize(665, 517),
          QStringLiteral("grabbed %1 x %2 (expected 665 x 517)").arg(image.width()).arg(image.height()));

    const QImage background
        = QImage(QStringLiteral(":resources/background.jpg")).convertToFormat(QImage::Format_RGB32);
    // A spot on the picture that no child covers shows the picture itself.
    const QPoint bare(620, 250);
    check(near(image.pixelColor(bare), background.pixelColor(bare), 6),
          QStringLiteral("background at (620,250): %1, picture %2")
              .arg(describe(image.pixelColor(bare)), describe(background.pixelColor(bare))));
    // The ring: centre (298, 290), outline radius 18, pen 5. Its top, bottom, left
    // and right points are the picture under a translucent red.
    const CircleInfo ring = GUI_Config.settings.circles.value(0);
    for (const QPoint &point : { QPoint(298, 272), QPoint(298, 308), QPoint(280, 290), QPoint(316, 290) }) {
        const QColor expected = blend(background.pixelColor(point), ring.color);
        check(near(image.pixelColor(point), expected, 10),
              QStringLiteral("ring at (%1,%2): %3, expected about %4")
                  .arg(point.x())
                  .arg(point.y())
                  .arg(describe(image.pixelColor(point)), describe(expected)));
    }
    // Inside the ring the picture shows through untouched.
    const QPoint inside(298, 290);
    check(near(image.pixelColor(inside), background.pixelColor(inside), 6),
          QStringLiteral("inside the ring: %1, picture %2")
              .arg(describe(image.pixelColor(inside)), describe(background.pixelColor(inside))));
    // The install button covers the picture in its rectangle (207, 417, 250 x 40).
    int differing = 0;
    for (int x = 215; x < 450; x += 5) {
        if (!near(image.pixelColor(x, 421), background.pixelColor(x, 421), 12))
            ++differing;
    }
    check(differing > 30,
          QStringLiteral("install button drawn (%1 of 47 samples differ from the picture)").arg(differing));
    delete window;
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIRECTORY\n", argv[0]);
        return 2;
    }
    const QDir output(QString::fromLocal8Bit(argv[1]));
    check(QGuiApplication::platformName() == QLatin1String("xcb"),
          QStringLiteral("platform %1 (expected xcb)").arg(QGuiApplication::platformName()));
    check(QGuiApplication::primaryScreen()->logicalDotsPerInchX() > 95.5
              && QGuiApplication::primaryScreen()->logicalDotsPerInchX() < 96.5,
          QStringLiteral("logical DPI %1 (expected 96)")
              .arg(QGuiApplication::primaryScreen()->logicalDotsPerInchX()));

    // On a real display the start-up error is shown in a message box as well as logged.
    check(hasVisibleDisplay(), QStringLiteral("a visible display is recognised"));
    QString boxText;
    QTimer::singleShot(200, [&boxText] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->accept();
        }
    });
    // Closed by the timer above; if no box opens, the call returns at once.
    reportFatalStartupError(QStringLiteral("Couldn't open file: /nowhere/settings_GUI.json"));
    check(boxText == QLatin1String("Couldn't open file: /nowhere/settings_GUI.json"),
          QStringLiteral("start-up error box showed \"%1\"").arg(boxText));

    setDefaultFont();
    const FW_Info firmware = readFwInfo(QStringLiteral(":resources/firmware.bin"));
    QString error;
    if (!loadGuiConfig(QStringLiteral(":resources/settings_GUI.json"), firmware.product.type,
                       firmware.revision, &error)) {
        reportFatalStartupError(error);
        return 1;
    }

    const QImage shipped = showAndGrab(false, output.filePath(QStringLiteral("window.png")));
    const QImage simulator = showAndGrab(true, output.filePath(QStringLiteral("window-simulator.png")));
    // Only the simulator window has the "Simulator mode" label at (480, 407).
    int differing = 0;
    for (int y = 407; y < 427; ++y) {
        for (int x = 480; x < 600; ++x)
            differing += shipped.pixel(x, y) != simulator.pixel(x, y) ? 1 : 0;
    }
    check(differing > 100,
          QStringLiteral("simulator label drawn (%1 pixels differ at (480,407))").arg(differing));
    int elsewhere = 0;
    for (int y = 0; y < 400; y += 3) {
        for (int x = 0; x < 665; x += 3)
            elsewhere += shipped.pixel(x, y) != simulator.pixel(x, y) ? 1 : 0;
    }
    check(elsewhere == 0, QStringLiteral("windows alike above the label (%1 pixels differ)").arg(elsewhere));

    // The states that come from the program's surroundings rather than from a unit:
    // each text in place of the cable hint, also after the flow's "no unit" of the
    // next poll, and nothing else in the window changed.
    struct SurroundingState
    {
        const char *file;
        // What the status model is told (the words of tests/support/statusevents.h).
        QStringList events;
        QString text;
        // Whether the text stays when the flow says that no unit is connected. While
        // the program waits for an earlier copy's tool the flow has not started yet.
        bool heldAgainstNoUnit;
    };
    const std::vector<SurroundingState> states = {
        { "windows-no-driver.png",
          { "noDriver" },
          QStringLiteral("The unit is connected, but Windows has no USB driver for it. Install the WinUSB "
                         "driver as the message says, then connect the USB cable again."),
          true },
        { "state-wrong-driver.png",
          { "wrongDriver STTub30" },
          QStringLiteral(
              "The unit is connected, but its USB driver (STTub30) is not one the flashing tool can "
              "use. Replace it with WinUSB as the message says, then connect the USB cable again."),
          true },
        { "state-write-still-running.png",
          { "earlierTool" },
          QStringLiteral("A flashing tool started earlier is still working on the unit. Wait until it has "
                         "finished; keep the unit connected."),
          false },
        { "state-tool-cannot-run.png",
          { "toolCannotRun Permission denied" },
          QStringLiteral(
              "The flashing tool cannot run (Permission denied), so no unit can be upgraded. Close "
              "the window and start the program again; if this stays, ask Vantora service: the "
              "program keeps its log."),
          true },
        { "state-simulator-not-installed.png",
          { "simulatorMissing" },
          QStringLiteral("Simulator mode is not installed, so nothing can be simulated. Start the program "
                         "without -s to upgrade a unit."),
          true },
    };
    for (const SurroundingState &state : states) {
        const QString name = QString::fromLatin1(state.file);
        QString statusShown;
        const QImage image = showAndGrab(false, output.filePath(name), [&](MainWindow *window) {
            auto *model = new StatusModel(window->config().desiredDeviceType, window);
            auto *view = new StatusLineView(window);
            QObject::connect(model, &StatusModel::changed, view, &StatusLineView::show);
            feedStatus(*model, QStringLiteral("gone"));
            showUpgradeImpossible(window);
            for (const QString &event : state.events)
                feedStatus(*model, event);
            if (state.heldAgainstNoUnit)
                feedStatus(*model, QStringLiteral("gone"));
            QTextDocument document;
            document.setHtml(window->statusLabel->text());
            statusShown = document.toPlainText().simplified();
        });
        check(statusShown == state.text, QStringLiteral("%1: status line \"%2\"").arg(name, statusShown));
        int statusDiffering = 0;
        for (int y = 460; y < 517; ++y) {
            for (int x = 37; x < 600; ++x)
                statusDiffering += shipped.pixel(x, y) != image.pixel(x, y) ? 1 : 0;
        }
        check(statusDiffering > 500,
              QStringLiteral("%1: text drawn (%2 pixels differ from the cable hint)")
                  .arg(name)
                  .arg(statusDiffering));
        int aboveButton = 0;
        for (int y = 0; y < 400; y += 3) {
            for (int x = 0; x < 665; x += 3)
                aboveButton += shipped.pixel(x, y) != image.pixel(x, y) ? 1 : 0;
        }
        check(aboveButton == 0,
              QStringLiteral("%1: window alike above the button (%2 pixels differ)")
                  .arg(name)
                  .arg(aboveButton));
    }
    return failures == 0 ? 0 : 1;
}
