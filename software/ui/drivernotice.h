#pragma once

#include "dfulist.h"
#include "driverprobe.h"

#include <QMessageBox>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class StatusModel;
struct DriverProbeState;

// On Windows the flashing tool reaches the chip's bootloader only through the
// WinUSB driver, which Windows does not bind to it by itself. Without it the tool
// either says on its standard error that it cannot open the unit or does not see it
// at all, and leaves it out of the listing, so the window would only show the cable
// hint. This notice follows what the listings say and, after every listing without a
// unit, what Windows says about the unit's driver: when a unit cannot be used it logs
// a warning with what to do, and the first time also shows a message box (only on a
// display someone can see). When the driver package came with the program (setup's
// driver folder, or the zip's), the box offers to install it. Lives on the GUI thread.
class DriverNotice : public QObject
{
    Q_OBJECT

public:
    // `parent` is also the message box's parent when it is a widget. The driver
    // package is looked for beside the program.
    explicit DriverNotice(QObject *parent = nullptr);

    // What Windows says about the unit's driver is asked of `probe`; an inapplicable
    // probe is never asked. Call once, before the listings come.
    void followDriverState(std::shared_ptr<DriverProbe> probe);
    // What to run after every listing, on the listing's own thread (it may be
    // another than the notice's): after a listing without a unit it asks the probe
    // and reports a changed answer to the notice; a listing with a unit in it has a
    // usable driver. Never asks more often than it is run. Empty without an
    // applicable probe.
    std::function<void(const DfuDeviceList &list)> driverCheckAfterListing() const;

    // The tool's lines about the unit it could not open, from the latest listing.
    QStringList reported() const { return m_reported; }
    // What Windows said about the unit's driver last.
    DriverDecision driverState() const { return m_driverState; }
    // The message box while it is open; none on the offscreen and minimal platforms.
    QMessageBox *messageBox() const { return m_box; }
    // The box that tells how the install asked for ended, while it is open.
    QMessageBox *installResultBox() const { return m_resultBox; }

    // The INF of the driver package shipped in `programDirectory`'s "driver" folder;
    // empty when there is none (a release without it, or the component left out).
    static QString shippedDriverPackage(const QString &programDirectory);
    QString driverPackage() const { return m_driverPackage; }
    void setDriverPackage(const QString &infPath) { m_driverPackage = infPath; }

    // What the user should do: as one line for the log, and as rich text with each
    // step on a line of its own for the message box. With a driver package: install
    // it; without: bind WinUSB with a driver installer.
    QString advice() const;
    QString adviceHtml() const;

public slots:
    // One listing of the worker, on the notice's thread.
    void listed(const DfuDeviceList &list) { listingReported(list.unopened); }
    // The unopened-device lines of one listing (empty when it had none).
    void listingReported(const QStringList &lines);
    // What the probe decided after a listing without a unit.
    void driverStateReported(const DriverDecision &decision);
    // The message box's install button: asks for the shipped package's install.
    void requestDriverInstall();
    // How that install ended: it could not start (the administrator's consent not
    // given, pnputil missing), or pnputil ended with `exitCode`. Logged, and told in
    // a message box in the place of the one whose button asked for it.
    void installNotStarted(const QString &reason);
    void installFinished(int exitCode);

signals:
    void driverMissing(const QStringList &lines);
    // Windows' answer about the unit's driver changed.
    void driverStateChanged(const DriverDecision &decision);
    // The user asked to install the shipped driver package.
    void driverInstallRequested(const QString &infPath);

private:
    void giveNotice(const QString &headline, const QString &details);
    // A box beside the window, as the notice's; with the install button when
    // `offerInstall` and a package came with the program.
    QMessageBox *showBox(QMessageBox::Icon icon, const QString &headline, const QString &informative,
                         bool offerInstall);
    void showInstallResult(QMessageBox::Icon icon, const QString &headline, const QString &informative,
                           bool offerInstall);

    QStringList m_reported;
    DriverDecision m_driverState;
    QString m_driverPackage;
    bool m_noticeGiven = false;
    QPointer<QMessageBox> m_box;
    QPointer<QMessageBox> m_resultBox;
    // Where the last box stood, for the box after it; null before any.
    QPoint m_boxPosition;
    bool m_boxPlaced = false;
    // Shared with the listing's thread.
    std::shared_ptr<DriverProbeState> m_probeState;
};

// What the program does with the notice: the window's status line follows the
// driver's state, and an install the user asks for runs pnputil elevated and logs
// how it ended. Both objects must live on the GUI thread.
void connectDriverNotice(DriverNotice *notice, StatusModel *status);
