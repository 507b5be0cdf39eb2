/*
 * Turns the steps of the upgrade flow into calls on the window's progress bar, which is touched
 * only when both window and bar exist. The functions keep no state of their own. What links two of
 * them is the window's stopped mark: showStopped sets it, and showWriteEnded acts only when it is
 * set.
 */
#include "statuspresentation.h"

#include "mainwindow.h"
#include "progressbar.h"

#include <QTimer>

namespace {

// The bar's texts are the settings' too; a settings file from before they were
// there gives the English ones.
QString barText(const MainWindow *window, const char *id, const char *english)
{
    // An entry with an empty text counts as missing, so the caption falls back to English rather
    // than going blank.
    const QString text = findLabelText(window->config().settings, QLatin1String(id));
    return text.isEmpty() ? QLatin1String(english) : text;
}

} // namespace

void showUpgradeImpossible(MainWindow *window)
{
    if (!window)
        return;
    if (ProgressBar *bar = window->progressBar) {
        bar->setFormat(QStringLiteral("This text should not be visible!"));
        bar->hide();
    }
}

void showDownloadStarted(MainWindow *window)
{
    if (window && window->progressBar)
        window->progressBar->startAutoProgress(barText(window, "bar_writing", "Upgrading firmware"), 60);
}

void showVerifying(MainWindow *window)
{
    if (window && window->progressBar)
        window->progressBar->startAutoProgress(barText(window, "bar_verifying", "Uploading & verifying"),
                                               0.5);
}

void showFwMatches(MainWindow *window)
{
    if (!window)
        return;
    if (ProgressBar *bar = window->progressBar) {
        // With the timer stopped, no later tick of it can move the bar off the full value set
        // next.
        bar->timer()->stop();
        bar->setValue(bar->maximum());
        bar->setFormat(barText(window, "bar_done", "Done. Disconnect USB cable."));
    }
}

void showFwDiffers(MainWindow *window)
{
    if (!window)
        return;
    if (ProgressBar *bar = window->progressBar) {
        bar->timer()->stop();
        bar->setValue(bar->minimum());
        bar->setFormat(QStringLiteral("FW differs"));
        bar->hide();
    }
}

void showStopped(MainWindow *window, bool workerRunning)
{
    if (!window)
        return;
    // Marked before the bar is looked at, so the stop is kept even in a window without a bar.
    window->setStopped();
    if (ProgressBar *bar = window->progressBar) {
        // A write still running goes on showing its progress until it has ended.
        if (!workerRunning) {
            bar->timer()->stop();
            bar->hide();
        }
    }
}

void showWriteEnded(MainWindow *window)
{
    // Without a stop the bar stays as it is, for the read-back's handlers to change. After
    // showStopped(window, true) it is still running, and this call is what hides it.
    if (!window || !window->isStopped())
        return;
    if (ProgressBar *bar = window->progressBar) {
        bar->timer()->stop();
        bar->hide();
    }
}

void showShare(MainWindow *window, int percent)
{
    if (window && window->progressBar)
        window->progressBar->showShare(percent);
}
