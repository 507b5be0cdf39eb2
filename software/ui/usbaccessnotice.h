#pragma once

#include "usbaccess.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

// What a check of the notice reads of the system.
struct UsbAccessSource
{
    // Every USB device node: a cheap look that changes with every device plugged
    // in or out (usbDeviceNodes()).
    std::function<QStringList()> deviceNodes;
    // The nodes of the units in DFU mode this user may not open: the full look,
    // a few small files per device (inaccessibleDfuDevices()).
    std::function<QStringList()> inaccessibleUnits;
};

// Watches the system's USB device list for a unit in DFU mode that this user may
// not open. The flashing tool quietly leaves such a unit out of its listing, so
// without this the window would only show the cable hint. On each newly seen
// unit it logs a warning that says what to do; the first time, it also shows a
// message box (only on a display someone can see). While access is fine it does
// nothing. Lives on the GUI thread. A check lists the device nodes and reads the
// devices' sysfs files only when that list changed, or while a unit is refused
// (to notice the access granted): with a dozen devices on the bus, reading them
// all every period cost more than the polling for a unit itself.
class UsbAccessNotice : public QObject
{
    Q_OBJECT

public:
    // `parent` is also the message box's parent when it is a widget.
    explicit UsbAccessNotice(QObject *parent = nullptr, int periodMs = 2000,
                             const QString &sysfsRoot = QStringLiteral("/sys/bus/usb/devices"),
                             const QString &devRoot = QStringLiteral("/dev/bus/usb"),
                             const AccessIdentity &identity = AccessIdentity::current());
    UsbAccessNotice(QObject *parent, int periodMs, const UsbAccessSource &source);

    // The nodes found inaccessible at the latest check.
    QStringList inaccessible() const { return m_reported; }
    // The message box while it is open; none on the offscreen and minimal platforms.
    QMessageBox *messageBox() const { return m_box; }

    // Where the program looks for the package's udev rule; tests point it elsewhere.
    void setRuleDirectories(const QStringList &directories) { m_ruleDirectories = directories; }
    bool ruleInstalled() const;
    // What the user should do: as one line for the log (in English, for service),
    // and as rich text with each command on a line of its own for the message box
    // (in the user's language).
    QString advice() const;
    QString adviceHtml() const;

public slots:
    void check();
    // The flashing tool's own lines about a unit in DFU mode that it found but could
    // not open ("Cannot open DFU device 0483:df11 ... (LIBUSB_ERROR_ACCESS)"), from a
    // listing; empty when the listing had none. Each unit is said once while it
    // stays.
    void listingReported(const QStringList &unopenedLines);

signals:
    // Units newly found that this user may not open (their device nodes, or the
    // tool's lines about them).
    void accessDenied(const QStringList &nodes);
    // Whether any unit on the bus is one this user may not open; on each change.
    void accessRefusedChanged(bool refused);

private:
    struct Advice
    {
        QString before;
        QStringList commands;
        QString after;
    };
    Advice adviceParts(bool inUserLanguage) const;
    void showMessage(const QStringList &nodes);
    void report(const QStringList &fresh);
    void reportToolLines();
    void updateRefused();

    QTimer m_timer;
    UsbAccessSource m_source;
    // The device nodes at the latest full look; none before the first.
    QStringList m_nodesLooked;
    bool m_looked = false;
    QStringList m_ruleDirectories;
    QStringList m_reported;
    QStringList m_toolReported;
    // The tool's latest lines, and those without a reason that stayed long enough.
    QStringList m_toolLines;
    QStringList m_confirmedLines;
    bool m_refused = false;
    bool m_noticeGiven = false;
    QPointer<QMessageBox> m_box;
};
