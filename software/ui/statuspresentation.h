#pragma once

#include "deviceinfo.h"
#include "driverprobe.h"
#include "guisettings.h"

#include <QString>

class MainWindow;

// What the window shows for each step of the upgrade flow: the status line, the
// progress bar and its caption. The flow machine's signals reach these through the
// wiring; the unit's record is passed in, so this library needs nothing of the flow.
// Every handler accepts a null window (it does nothing then) and a window without a
// status line (the text is skipped, the progress bar is still handled).

// The status line for a connected unit: "status_devRev" with the unit's short name
// and revision text, or "status_devRevUnknown" with the short name when the unit
// reported no revision. Texts that come from the unit are escaped, so they show as
// the characters they are and never as markup of the rich-text templates.
QString deviceLine(const GUI_Settings &settings, const DeviceInfo &deviceInfo);

// "status_devConn" with the unit's short name (escaped like the device line).
QString deviceConnectedText(const GUI_Settings &settings, const DeviceInfo &deviceInfo);

// No unit, or one that cannot be upgraded: the cable hint, progress bar hidden.
void showUpgradeImpossible(MainWindow *window);
// A unit was found and identified.
void showDeviceConnected(MainWindow *window, const DeviceInfo &deviceInfo);
// The unit runs another revision than the embedded one (or its OTP area is blank).
void showDifferingRevision(MainWindow *window, const DeviceInfo &deviceInfo);
// The flow entered its writing state: a 60 s run captioned "Upgrading firmware".
void showDownloadStarted(MainWindow *window);
// Read-back started: a short run captioned "Uploading & verifying".
void showVerifying(MainWindow *window);
// Read-back equals the image: the bar full with "Done. Disconnect USB cable.".
void showFwMatches(MainWindow *window, const DeviceInfo &deviceInfo);
// Read-back differs: device line, bar emptied and hidden.
void showFwDiffers(MainWindow *window, const DeviceInfo &deviceInfo);
// The tool reported the share of the running write or read-back: the bar shows it.
void showShare(MainWindow *window, int percent);
// A unit is connected but could not be read: "status_devError", when the settings
// have that text (without it the cable hint stays).
void showDeviceError(MainWindow *window);
// No unit any more: a "status_devError" text on the status line gives way to the
// cable hint; any other text stays.
void showDeviceErrorOver(MainWindow *window);
// The user stopped the search (Escape or Q): the button disabled for good, the
// status line "status_stopped" (when the settings have it) and the bar hidden,
// unless the worker still runs (a write it lets finish).
void showStopped(MainWindow *window, bool workerRunning);
// A firmware write that an earlier copy of the program started still runs (its
// tool holds the unit lock): "status_writeStillRunning" in place of the cable
// hint. Without that text in the settings the cable hint stays.
void showWriteStillRunning(MainWindow *window);
// The flashing tool cannot be started at all: "status_toolCannotRun" with the
// reason (escaped), in place of the cable hint, which does not replace it from then
// on; a unit's text still does. Without that text the cable hint stays.
void showToolCannotRun(MainWindow *window, const QString &reason);
// Simulator mode was asked for but its script is not installed:
// "status_simulatorNotInstalled" in place of the cable hint, which does not replace
// it, and the install button disabled. A settings file without that text says, as
// before it had one, that the flashing tool cannot run ("status_toolCannotRun"),
// or else keeps the cable hint.
void showSimulatorNotInstalled(MainWindow *window);
// More than one unit is connected: "status_multipleUnits" in place of the cable
// hint, which does not replace it while it stands. Without that text in the
// settings the cable hint stays.
void showMultipleUnits(MainWindow *window);
// No longer more than one unit: that text gives way to the cable hint (the flow
// then names a unit that is left); any other text stays.
void showMultipleUnitsOver(MainWindow *window);
// A close came while the firmware is being written: "status_closeAfterWrite",
// which nothing replaces until the window closes. Without that text the status
// line stays as it is.
void showCloseAfterWrite(MainWindow *window);
// Escape or Q while the firmware is being written: "status_stopAfterWrite" in
// place of "status_stopped" until the write has ended.
void showStopAfterWrite(MainWindow *window);
// The write after a stop has ended: "status_stopAfterWrite" gives way to
// "status_stopped"; any other text stays.
void showStoppedAfterWrite(MainWindow *window);
// A write has ended: after a stop (the write was let finish), its bar is hidden.
void showWriteEnded(MainWindow *window);

// ---- What happened to a write and to the check after it -------------------------

// A write has ended, before the flow leaves its writing state. Written: the
// status line says "status_written" (repeat steps 1 to 4 so that the firmware can
// be checked) until a unit is connected again. Failed: "status_writeFailed" with
// the plain reason named by the settings id reasonId ("reason_toolError" when the
// settings lack that id); it stays while no unit is connected, when a unit cannot
// be read, and when the same unit (writtenUnit) is found again, until a write
// starts, the unit is checked or another unit is connected. Without the text in the settings the status line
// shows what it did before. After a stop the stopped text stays.
void showWriteResult(MainWindow *window, bool written, const QString &reasonId,
                     const DeviceInfo &writtenUnit);
// The check found a difference: "status_fwDiffers" on the status line (button
// clickable, bar hidden, as the bar would cover the button). Without the text the
// device line, as before.
void showCheckDiffers(MainWindow *window, const DeviceInfo &deviceInfo);
// A unit of the firmware's own product but in a variant the firmware is not made
// for (the flow found it not the desired product, yet its type is the window's
// desiredDeviceType): "status_otherVariant" with the unit's short name. Any other
// unit, and a settings file without that text, keep the status line as it is.
void showOtherVariant(MainWindow *window, const DeviceInfo &deviceInfo);

// ---- The unit's USB driver (Windows) -------------------------------------------

// What Windows says about the driver of a unit the tool does not list. No driver:
// "status_noDriver"; a driver the tool cannot use: "status_wrongDriver" with the
// driver's service name (escaped). Either stands in place of the cable hint, which
// does not replace it while it stands; another text that holds the status line (the
// tool cannot run, say) stays. Usable or no unit: a driver text gives way to the cable
// hint; any other text stays. Without the text in the settings the cable hint stays.
void showDriverState(MainWindow *window, const DriverDecision &decision);
