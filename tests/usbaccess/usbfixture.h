#pragma once

#include "usbaccess.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QVector>
#include <QtEndian>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

// A fake USB device list (sysfs) and device-node tree (/dev/bus/usb) built in a
// test's temporary directory, shaped as the kernel shows them.
class FakeUsbTree
{
public:
    explicit FakeUsbTree(const QString &root)
        : m_root(root)
    {
        QDir(root).mkpath(QStringLiteral("sys/bus/usb/devices"));
        QDir(root).mkpath(QStringLiteral("sys/devices/pci0000:00"));
        QDir(root).mkpath(QStringLiteral("dev/bus/usb"));
    }

    QString sysfsRoot() const { return m_root + QStringLiteral("/sys/bus/usb/devices"); }
    QString devRoot() const { return m_root + QStringLiteral("/dev/bus/usb"); }

    // Adds a device directory as the kernel does: the real directory under
    // sys/devices and a symbolic link to it in the bus's device list. An empty
    // vendor leaves out the identity files, as on an interface directory.
    void addDevice(const QString &name, const QString &vendor, const QString &product, int bus, int dev,
                   bool withNode = true, mode_t nodeMode = 0664)
    {
        const QString real = m_root + QStringLiteral("/sys/devices/pci0000:00/") + name;
        QDir().mkpath(real);
        if (!vendor.isEmpty()) {
            write(real + QStringLiteral("/idVendor"), vendor + '\n');
            write(real + QStringLiteral("/idProduct"), product + '\n');
            write(real + QStringLiteral("/busnum"), QString::number(bus) + '\n');
            write(real + QStringLiteral("/devnum"), QString::number(dev) + '\n');
        }
        QFile::link(QStringLiteral("../../../devices/pci0000:00/") + name, sysfsRoot() + '/' + name);
        if (withNode && !vendor.isEmpty()) {
            const QString node = nodePath(bus, dev);
            QDir().mkpath(QFileInfo(node).path());
            write(node, QString());
            ::chmod(QFile::encodeName(node).constData(), nodeMode);
        }
    }

    void removeDevice(const QString &name, int bus, int dev)
    {
        QFile::remove(sysfsRoot() + '/' + name);
        QDir(m_root + QStringLiteral("/sys/devices/pci0000:00/") + name).removeRecursively();
        QFile::remove(nodePath(bus, dev));
    }

    QString nodePath(int bus, int dev) const
    {
        return QStringLiteral("%1/%2/%3")
            .arg(devRoot())
            .arg(bus, 3, 10, QLatin1Char('0'))
            .arg(dev, 3, 10, QLatin1Char('0'));
    }

    static void write(const QString &path, const QString &text)
    {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(text.toLatin1());
    }

private:
    QString m_root;
};

// One entry of a POSIX access ACL as the kernel stores it.
struct AclEntrySpec
{
    quint16 tag;
    quint16 perm;
    quint32 id;
};

enum : quint16 { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08, Mask = 0x10, Other = 0x20 };
constexpr quint32 noId = 0xffffffffu;

// Sets the file's access ACL the way setfacl would (the kernel also updates the
// mode's group bits to the mask). Returns errno, 0 on success.
inline int setAccessAcl(const QString &path, const QVector<AclEntrySpec> &entries)
{
    QByteArray value(4, '\0');
    qToLittleEndian<quint32>(2, value.data());
    for (const AclEntrySpec &entry : entries) {
        char raw[8];
        qToLittleEndian<quint16>(entry.tag, raw);
        qToLittleEndian<quint16>(entry.perm, raw + 2);
        qToLittleEndian<quint32>(entry.id, raw + 4);
        value.append(raw, sizeof raw);
    }
    if (::setxattr(QFile::encodeName(path).constData(), "system.posix_acl_access", value.constData(),
                   size_t(value.size()), 0)
        != 0)
        return errno;
    return 0;
}
