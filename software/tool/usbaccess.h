#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>

// The flashing tool lists only the units it may open; one it may not is mentioned
// on the tool's standard error and otherwise left out, so the window would only show
// the cable hint. These functions look at the system's USB device list (sysfs)
// themselves, to tell a missing unit from one this user has no access to.

// The file name of the udev rule that gives the user at the computer's seat access
// to a unit in DFU mode; the package installs it.
extern const char usbAccessRuleName[];

// Whose access is judged. Root may open every node.
struct AccessIdentity
{
    uid_t uid = 0;
    gid_t gid = 0;
    QList<gid_t> supplementaryGroups;

    // The running process's effective user, group and supplementary groups.
    static AccessIdentity current();
    bool inGroup(gid_t group) const;
};

// Whether `identity` may open the file at `path` for reading and writing, judged from
// its owner, group, mode bits and POSIX access ACL (which is how logind hands a
// device node to the user at the seat). False when the file does not exist.
bool mayReadWrite(const QString &path, const AccessIdentity &identity);

// The device nodes (devRoot/BBB/DDD) of every connected unit in DFU mode
// (USB 0483:df11) listed under sysfsRoot, in the order of the listing's names. A
// unit whose node does not exist is left out: no access rule would help there.
QStringList dfuDeviceNodes(const QString &sysfsRoot = QStringLiteral("/sys/bus/usb/devices"),
                           const QString &devRoot = QStringLiteral("/dev/bus/usb"));

// The nodes of dfuDeviceNodes() that `identity` may not open for reading and writing.
QStringList inaccessibleDfuDevices(const QString &sysfsRoot = QStringLiteral("/sys/bus/usb/devices"),
                                   const QString &devRoot = QStringLiteral("/dev/bus/usb"),
                                   const AccessIdentity &identity = AccessIdentity::current());

// Every USB device node under devRoot (devRoot/BBB/DDD), sorted: one directory
// read per bus. Each connection of a device gets a new device number, so this
// list changes whenever a device is plugged in or out.
QStringList usbDeviceNodes(const QString &devRoot = QStringLiteral("/dev/bus/usb"));
