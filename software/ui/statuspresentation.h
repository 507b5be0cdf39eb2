#pragma once

class MainWindow;

// What the window's progress bar shows for each step of the upgrade flow; the
// status line is the status model's (StatusLineView). The flow's signals reach
// these through the wiring. Every handler accepts a null window (it does nothing
// then).

// No unit, or one that cannot be upgraded: the progress bar hidden.
void showUpgradeImpossible(MainWindow *window);
// The flow entered its writing state: a 60 s run captioned "Upgrading firmware".
void showDownloadStarted(MainWindow *window);
// Read-back started: a short run captioned "Uploading & verifying".
void showVerifying(MainWindow *window);
// Read-back equals the image: the bar full with "Done. Disconnect USB cable.".
void showFwMatches(MainWindow *window);
// Read-back differs, or could not be made: the bar emptied and hidden (it would
// cover the button, which writes again).
void showFwDiffers(MainWindow *window);
// The tool reported the share of the running write or read-back: the bar shows it.
void showShare(MainWindow *window, int percent);
// The user stopped the search (Escape or Q): the button disabled for good and the
// bar hidden, unless the worker still runs (a write it lets finish).
void showStopped(MainWindow *window, bool workerRunning);
// A write has ended: after a stop (the write was let finish), its bar is hidden.
void showWriteEnded(MainWindow *window);
