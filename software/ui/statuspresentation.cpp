#include "statuspresentation.h"

#include "mainwindow.h"
#include "productinfo.h"
#include "progressbar.h"

#include <QDebug>
#include <QLabel>
#include <QTimer>

namespace {

QString shortNameOf(const DeviceInfo &deviceInfo)
{
    return productShortName(deviceInfo.otp_info.product.type);
}

// The templates are rich text; anything inserted into them is shown literally.
// The revision comes from the unit's flash, so a unit could otherwise add lines
// of its own to the status or make the label load an image from any path.
QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// The status line's place as the window made it; a text too long for one line
// gets the width up to the window's right edge and as many lines as it needs,
// moved up so that the last line stays inside the window.
const char restGeometryProperty[] = "vantoraRestGeometry";
constexpr int rightMargin = 16;

void fitStatusLine(MainWindow *window, bool wrap)
{
    QLabel *label = window->statusLabel;
    QVariant rest = label->property(restGeometryProperty);
    if (!rest.isValid()) {
        if (!wrap)
            return;
        rest = label->geometry();
        label->setProperty(restGeometryProperty, rest);
    }
    const QRect restRect = rest.toRect();
    if (!wrap) {
        label->setWordWrap(false);
        label->setGeometry(restRect);
        return;
    }
    const int width = qMax(restRect.width() / 4,
                           window->width() - restRect.x() - int(rightMargin * window->scaleFactor()));
    label->setWordWrap(true);
    const int height = qMax(restRect.height(), label->heightForWidth(width));
    const int top = qMin(restRect.y(), window->height() - height);
    label->setGeometry(restRect.x(), qMax(0, top), width, height);
}

void setStatusText(MainWindow *window, const QString &text, bool evenWhenStopped = false, bool wrap = false)
{
    // Once stopped the status line keeps saying so; a late signal of the flow or the
    // worker must not replace it with a state the program no longer watches.
    if (window->isStopped() && !evenWhenStopped)
        return;
    window->setStatusHeld(false);
    if (window->statusLabel) {
        window->statusLabel->setText(window->fittedText(text));
        fitStatusLine(window, wrap);
        return;
    }
    // A settings file may give "status_noDev" a text but not create its label; the
    // window then has no status line and the flow goes on without one.
    static bool warned = false;
    if (!warned) {
        warned = true;
        qWarning()
            << "No status line in the window (label \"status_noDev\" not created): status texts are not "
               "shown";
    }
}

const GUI_Settings &settingsOf(const MainWindow *window)
{
    return window->config().settings;
}

// ---- A failed write's text, kept while its unit comes back ----------------------

// The failure text shown and the unit whose write failed, as properties of the
// window: after the failed run the worker finds the unit again (it stays in upgrade
// mode) and the flow announces it as if nothing had happened.
const char writeFailureTextProperty[] = "vantoraWriteFailureText";
const char writeFailureUnitProperty[] = "vantoraWriteFailureUnit";

bool sameUnit(const DeviceInfo &a, const DeviceInfo &b)
{
    // The identity record, not the revision: a failed write may have left the
    // firmware's information block unreadable.
    return a.valid == b.valid && a.otp_info.blank == b.otp_info.blank
        && a.otp_info.product == b.otp_info.product && a.otp_info.payload == b.otp_info.payload;
}

void forgetWriteFailure(MainWindow *window)
{
    if (!window)
        return;
    window->setProperty(writeFailureTextProperty, QVariant());
    window->setProperty(writeFailureUnitProperty, QVariant());
}

// The unit whose write failed is written again or checked: the failure no longer
// holds, and the status line names the unit again meanwhile.
void endWriteFailure(MainWindow *window, QString (*unitText)(const GUI_Settings &, const DeviceInfo &))
{
    if (!window || !window->property(writeFailureTextProperty).isValid())
        return;
    const DeviceInfo unit = window->property(writeFailureUnitProperty).value<DeviceInfo>();
    forgetWriteFailure(window);
    setStatusText(window, unitText(settingsOf(window), unit));
}

// The unit whose check found a difference, kept while the status line says so:
// written again, the status line names it while the write runs.
const char checkDiffersUnitProperty[] = "vantoraCheckDiffersUnit";

void endCheckDiffers(MainWindow *window)
{
    if (!window)
        return;
    const QVariant unit = window->property(checkDiffersUnitProperty);
    if (!unit.isValid())
        return;
    window->setProperty(checkDiffersUnitProperty, QVariant());
    if (window->statusLabel
        && window->statusLabel->text()
            == window->fittedText(labelText(settingsOf(window), QStringLiteral("status_fwDiffers"))))
        setStatusText(window, deviceLine(settingsOf(window), unit.value<DeviceInfo>()));
}

// True when the failure text stays (shown again) for this unit; a different unit
// ends it.
bool keepWriteFailure(MainWindow *window, const DeviceInfo &deviceInfo)
{
    const QVariant text = window->property(writeFailureTextProperty);
    if (!text.isValid())
        return false;
    if (!sameUnit(window->property(writeFailureUnitProperty).value<DeviceInfo>(), deviceInfo)) {
        forgetWriteFailure(window);
        return false;
    }
    // As found now: a failed write may have changed the revision it reports.
    window->setProperty(writeFailureUnitProperty, QVariant::fromValue(deviceInfo));
    if (window->isStopped())
        return true;
    setStatusText(window, text.toString(), false, true);
    window->setStatusHeld(true);
    return true;
}

} // namespace

QString deviceLine(const GUI_Settings &settings, const DeviceInfo &deviceInfo)
{
    const QString shortName = escaped(shortNameOf(deviceInfo));
    if (!deviceInfo.fw_revision.isEmpty())
        return labelText(settings, QStringLiteral("status_devRev"))
            .arg(shortName)
            .arg(escaped(deviceInfo.fw_revision));
    return labelText(settings, QStringLiteral("status_devRevUnknown")).arg(shortName);
}

QString deviceConnectedText(const GUI_Settings &settings, const DeviceInfo &deviceInfo)
{
    return labelText(settings, QStringLiteral("status_devConn")).arg(escaped(shortNameOf(deviceInfo)));
}

void showUpgradeImpossible(MainWindow *window)
{
    if (!window)
        return;
    if (!window->isStatusHeld())
        setStatusText(window, labelText(settingsOf(window), QStringLiteral("status_noDev")));
    if (ProgressBar *bar = window->progressBar) {
        bar->setFormat(QStringLiteral("This text should not be visible!"));
        bar->hide();
    }
}

void showDeviceConnected(MainWindow *window, const DeviceInfo &deviceInfo)
{
    if (!window || keepWriteFailure(window, deviceInfo))
        return;
    setStatusText(window, deviceConnectedText(settingsOf(window), deviceInfo));
}

void showDifferingRevision(MainWindow *window, const DeviceInfo &deviceInfo)
{
    if (!window || keepWriteFailure(window, deviceInfo))
        return;
    setStatusText(window, deviceLine(settingsOf(window), deviceInfo));
}

void showDownloadStarted(MainWindow *window)
{
    endWriteFailure(window, deviceLine);
    endCheckDiffers(window);
    if (window && window->progressBar)
        window->progressBar->startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
}

void showVerifying(MainWindow *window)
{
    endWriteFailure(window, deviceConnectedText);
    if (window && window->progressBar)
        window->progressBar->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
}

void showFwMatches(MainWindow *window, const DeviceInfo &deviceInfo)
{
    if (!window)
        return;
    forgetWriteFailure(window);
    if (ProgressBar *bar = window->progressBar) {
        bar->timer()->stop();
        bar->setValue(bar->maximum());
        bar->setFormat(QStringLiteral("Done. Disconnect USB cable."));
    }
    setStatusText(window, deviceLine(settingsOf(window), deviceInfo));
}

void showFwDiffers(MainWindow *window, const DeviceInfo &deviceInfo)
{
    if (!window)
        return;
    forgetWriteFailure(window);
    setStatusText(window, deviceLine(settingsOf(window), deviceInfo));
    if (ProgressBar *bar = window->progressBar) {
        bar->timer()->stop();
        bar->setValue(bar->minimum());
        bar->setFormat(QStringLiteral("FW differs"));
        bar->hide();
    }
}

void showDeviceError(MainWindow *window)
{
    // A failed write's reason says more: a unit held by another program cannot be
    // read either.
    if (!window || window->property(writeFailureTextProperty).isValid())
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_devError"));
    // A settings file without the text keeps the cable hint. The text says where
    // the log is kept: more than one line at larger scales.
    if (!text.isEmpty())
        setStatusText(window, text, false, true);
}

void showDeviceErrorOver(MainWindow *window)
{
    if (!window || !window->statusLabel || window->isStopped())
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_devError"));
    if (!text.isEmpty() && window->statusLabel->text() == window->fittedText(text))
        setStatusText(window, labelText(settingsOf(window), QStringLiteral("status_noDev")));
}

void showWriteStillRunning(MainWindow *window)
{
    if (!window)
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_writeStillRunning"));
    if (!text.isEmpty())
        setStatusText(window, text, false, true);
}

void showToolCannotRun(MainWindow *window, const QString &reason)
{
    if (!window)
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_toolCannotRun"));
    if (text.isEmpty())
        return;
    setStatusText(window, text.arg(escaped(reason)), false, true);
    window->setStatusHeld(true);
}

void showSimulatorNotInstalled(MainWindow *window)
{
    if (!window)
        return;
    window->disableDownload();
    const QString text = labelText(settingsOf(window), QStringLiteral("status_simulatorNotInstalled"));
    if (text.isEmpty()) {
        showToolCannotRun(window, QStringLiteral("simulator mode is not installed"));
        return;
    }
    setStatusText(window, text, false, true);
    window->setStatusHeld(true);
}

void showStopped(MainWindow *window, bool workerRunning)
{
    if (!window)
        return;
    window->setStopped();
    const QString text = labelText(settingsOf(window), QStringLiteral("status_stopped"));
    // A close already waits for the write: the window goes when it is done, which
    // is what the status line goes on saying.
    if (!text.isEmpty() && !window->isClosePending())
        setStatusText(window, text, true);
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

// More than one unit on the bus.

void showMultipleUnits(MainWindow *window)
{
    if (!window)
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_multipleUnits"));
    if (text.isEmpty())
        return;
    setStatusText(window, text, false, true);
    // The flow sees no unit meanwhile and would put the cable hint back.
    window->setStatusHeld(true);
}

void showMultipleUnitsOver(MainWindow *window)
{
    if (!window || !window->statusLabel || window->isStopped())
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_multipleUnits"));
    if (text.isEmpty() || window->statusLabel->text() != window->fittedText(text))
        return;
    window->setStatusHeld(false);
    setStatusText(window, labelText(settingsOf(window), QStringLiteral("status_noDev")));
}

// A close or a stop while the firmware is being written.

void showCloseAfterWrite(MainWindow *window)
{
    if (!window)
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_closeAfterWrite"));
    if (text.isEmpty())
        return;
    setStatusText(window, text, true, true);
    window->setStatusHeld(true);
}

void showStopAfterWrite(MainWindow *window)
{
    if (!window || window->isClosePending())
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_stopAfterWrite"));
    if (!text.isEmpty())
        setStatusText(window, text, true, true);
}

void showStoppedAfterWrite(MainWindow *window)
{
    if (!window || !window->statusLabel || !window->isStopped() || window->isClosePending())
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_stopAfterWrite"));
    const QString stopped = labelText(settingsOf(window), QStringLiteral("status_stopped"));
    if (!text.isEmpty() && window->statusLabel->text() == window->fittedText(text) && !stopped.isEmpty())
        setStatusText(window, stopped, true);
}

// ---- What happened to a write and to the check after it -------------------------

void showWriteResult(MainWindow *window, bool written, const QString &reasonId, const DeviceInfo &writtenUnit)
{
    forgetWriteFailure(window);
    // A stop or a close waiting for this write keeps its own text: the window is
    // about to go, or looks for no unit any more.
    if (!window || window->isStopped() || window->isClosePending())
        return;
    const GUI_Settings &settings = settingsOf(window);
    if (written) {
        const QString text = labelText(settings, QStringLiteral("status_written"));
        if (text.isEmpty())
            return;
        // Held: the flow's "no unit" follows at once, and the cable hint would look
        // as if nothing had happened. A unit connected again replaces it.
        setStatusText(window, text, false, true);
        window->setStatusHeld(true);
        return;
    }
    const QString text = labelText(settings, QStringLiteral("status_writeFailed"));
    if (text.isEmpty())
        return;
    QString reason = labelText(settings, reasonId);
    if (reason.isEmpty())
        reason = labelText(settings, QStringLiteral("reason_toolError"));
    const QString shown = text.arg(escaped(reason));
    setStatusText(window, shown, false, true);
    window->setStatusHeld(true);
    window->setProperty(writeFailureTextProperty, shown);
    window->setProperty(writeFailureUnitProperty, QVariant::fromValue(writtenUnit));
}

void showCheckDiffers(MainWindow *window, const DeviceInfo &deviceInfo)
{
    if (!window)
        return;
    showFwDiffers(window, deviceInfo);
    const QString text = labelText(settingsOf(window), QStringLiteral("status_fwDiffers"));
    if (text.isEmpty())
        return;
    setStatusText(window, text, false, true);
    window->setProperty(checkDiffersUnitProperty, QVariant::fromValue(deviceInfo));
}

void showOtherVariant(MainWindow *window, const DeviceInfo &deviceInfo)
{
    if (!window)
        return;
    // Another product's unit keeps its device line: the firmware's own product
    // type, named by a real type byte (not 0, unknown or undefined), makes a variant.
    const quint8 type = deviceInfo.otp_info.product.type;
    if (type == 0 || type >= 254 || type != window->config().desiredDeviceType)
        return;
    const QString text = labelText(settingsOf(window), QStringLiteral("status_otherVariant"));
    if (!text.isEmpty())
        setStatusText(window, text.arg(escaped(shortNameOf(deviceInfo))), false, true);
}

// ---- The unit's USB driver -------------------------------------------------------

namespace {
bool showsDriverText(MainWindow *window)
{
    if (!window->statusLabel)
        return false;
    const QString shown = window->statusLabel->text();
    const GUI_Settings &settings = settingsOf(window);
    for (const char *id : { "status_noDriver", "status_wrongDriver" }) {
        const QString text = window->fittedText(labelText(settings, QLatin1String(id)));
        if (text.isEmpty())
            continue;
        // The wrong driver's text carries the driver's name.
        const QString before = text.section(QStringLiteral("%1"), 0, 0);
        const QString after = text.section(QStringLiteral("%1"), -1);
        if (text.contains(QStringLiteral("%1")) ? shown.startsWith(before) && shown.endsWith(after)
                                                : shown == text)
            return true;
    }
    return false;
}
} // namespace

void showDriverState(MainWindow *window, const DriverDecision &decision)
{
    if (!window || window->isStopped())
        return;
    const bool driverText = showsDriverText(window);
    if (!decision.unusable()) {
        if (!driverText)
            return;
        window->setStatusHeld(false);
        setStatusText(window, labelText(settingsOf(window), QStringLiteral("status_noDev")));
        return;
    }
    // A text that holds the line for another reason says more than the driver does.
    if (window->isStatusHeld() && !driverText)
        return;
    const bool noDriver = decision.state == DriverState::NoDriver;
    QString text
        = labelText(settingsOf(window),
                    noDriver ? QStringLiteral("status_noDriver") : QStringLiteral("status_wrongDriver"));
    if (text.isEmpty())
        return;
    if (!noDriver)
        text = text.arg(escaped(decision.service));
    setStatusText(window, text, false, true);
    // The flow sees no unit meanwhile and would put the cable hint back.
    window->setStatusHeld(true);
}
