#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>

// What the window shows, written down at every step of the upgrade flow: at each
// state the flow machine enters and when it reports a connected unit. Connected
// after the program's own wiring, so each entry shows the handlers' result.
class WindowTrace : public QObject
{
    Q_OBJECT

public:
    // Needs the program's objects (after setupApplication).
    WindowTrace();

    QStringList entries;
    // Entries from `from` on.
    QStringList since(int from) const { return entries.mid(from); }

    // "status "<visible text>", button enabled|disabled, bar hidden|"<caption>"[ full]"
    static QString describeWindow();
    // What a person reads in a label text (rich or plain), whitespace simplified.
    static QString visibleText(const QString &text);

private:
    void record(const QString &step);
};

// Runs one scenario of the whole program in this process: the real start-up
// sequence in simulator mode, driven through its window. Each scenario needs a
// fresh process, since the start-up sequence sets up process-wide objects.
// `program` is this executable. Returns the process exit code.
int runScenario(const QString &program, const QString &name);

// Walks an upgrade on a real X server and saves flow-b2.png, flow-b3.png,
// flow-b6.png and flow-log.png into `directory`. Returns the exit code.
int takeFlowScreenshots(const QString &directory);

// Shared by the screenshot runs (simulator and virtual unit).
class QWidget;
namespace flowshots {
// Prints "ok: what" or "FAILED: what"; failures() counts the failed ones.
void check(bool ok, const QString &what);
int failures();
// Waits up to 30 s for the condition and checks that it holds.
bool waitFor(const QString &what, const std::function<bool()> &condition);
// The screen's pixels of `area` (global coordinates), saved as directory/name.
QImage grabScreen(const QString &directory, const QString &name, const QRect &area);
// The progress bar's chunk colour.
bool isChunk(const QColor &color);
// A widget's rectangle in the coordinates of a grab of the main window's frame.
QRect inWindow(const QWidget *widget);
QPoint at(const QRect &rect, double xFraction);
// Dark (text) pixels inside the rectangle.
int darkPixels(const QImage &image, const QRect &area);
} // namespace flowshots
