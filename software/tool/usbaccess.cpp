/*
 * Finds USB devices by vendor and product id and tells which of their device nodes a given
 * identity may not both read and write. The search walks sysfs, turns each match's bus and device
 * numbers into a node path and keeps the nodes that exist. The access check predicts the kernel's
 * answer from the node's owner, mode and ACL without opening it. Nothing is cached or shared
 * between calls, so each result describes the moment it was made.
 */
#include "usbaccess.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

const char usbAccessRuleName[] = "70-vantora-dfu.rules";

namespace {
// Text, not numbers: sysfs gives the ids as bare hex digits without 0x, and they are compared as
// strings.
constexpr char dfuVendor[] = "0483";
constexpr char dfuProduct[] = "df11";

// Entry tags of the kernel's POSIX ACL extended attribute ("system.posix_acl_access":
// a 32-bit version 2, then entries of a 16-bit tag, 16-bit permissions and a 32-bit id,
// all little-endian).
enum AclTag : quint16 {
    AclUserObj = 0x01,
    AclUser = 0x02,
    AclGroupObj = 0x04,
    AclGroup = 0x08,
    AclMask = 0x10,
    AclOther = 0x20,
};
constexpr quint32 aclVersion = 2;
constexpr int aclHeaderSize = 4;
constexpr int aclEntrySize = 8;
constexpr quint16 readWrite = 06; // r and w of one rwx triple

struct AclEntry
{
    quint16 tag;
    quint16 perm;
    quint32 id;
};

// Both bits must be present: 6 and 7 pass, while 4 (read only) gives 4 & 6 = 4 and fails.
bool grants(quint16 perm)
{
    return (perm & readWrite) == readWrite;
}

// The ACL entries, or none when the file has no extended ACL (then the mode bits
// alone decide).
std::vector<AclEntry> accessAcl(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    char buffer[4096];
    const ssize_t size = ::getxattr(name.constData(), "system.posix_acl_access", buffer, sizeof buffer);
    std::vector<AclEntry> entries;
    // A failed getxattr returns -1 and ends here too. A well-formed value is 4 + 8n bytes, so five
    // entries take 44.
    if (size < aclHeaderSize || (size - aclHeaderSize) % aclEntrySize != 0)
        return entries;
    if (qFromLittleEndian<quint32>(buffer) != aclVersion)
        return entries;
    for (ssize_t offset = aclHeaderSize; offset < size; offset += aclEntrySize) {
        const char *entry = buffer + offset;
        entries.push_back({ qFromLittleEndian<quint16>(entry), qFromLittleEndian<quint16>(entry + 2),
                            qFromLittleEndian<quint32>(entry + 4) });
    }
    return entries;
}

// The POSIX.1e access check: owner entry, then named users (limited by the mask),
// then any matching group entry (limited by the mask), then others.
bool aclGrants(const std::vector<AclEntry> &acl, const struct stat &info, const AccessIdentity &identity)
{
    // With no mask entry, 07 leaves the permissions below unchanged. A named user with 6 under a
    // mask of 4 keeps only 6 & 4 = 4 and is refused.
    quint16 mask = 07;
    for (const AclEntry &entry : acl) {
        if (entry.tag == AclMask)
            mask = entry.perm;
    }
    // The first class that matches decides alone: an owner whose entry lacks a bit is refused even
    // where a later entry would grant it.
    for (const AclEntry &entry : acl) {
        if (entry.tag == AclUserObj && info.st_uid == identity.uid)
            return grants(entry.perm);
    }
    for (const AclEntry &entry : acl) {
        if (entry.tag == AclUser && entry.id == identity.uid)
            return grants(entry.perm & mask);
    }
    bool groupMatched = false;
    for (const AclEntry &entry : acl) {
        const bool matches = (entry.tag == AclGroupObj && identity.inGroup(info.st_gid))
            || (entry.tag == AclGroup && identity.inGroup(entry.id));
        if (!matches)
            continue;
        groupMatched = true;
        // One entry must hold both bits; read from one group and write from another do not add up.
        if (grants(entry.perm & mask))
            return true;
    }
    // A member of a listed group never falls through to the entry for others, however generous
    // that is.
    if (groupMatched)
        return false;
    for (const AclEntry &entry : acl) {
        if (entry.tag == AclOther)
            return grants(entry.perm);
    }
    return false;
}

// Trimmed because sysfs ends its values with a newline. An unreadable attribute gives an empty
// string, which matches no id and fails the number conversion.
QString readAttribute(const QDir &device, const char *name)
{
    QFile file(device.filePath(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}
} // namespace

AccessIdentity AccessIdentity::current()
{
    AccessIdentity identity;
    // The effective ids, since the kernel checks file access against these and not the real ones.
    identity.uid = ::geteuid();
    identity.gid = ::getegid();
    // The first call only asks for the count. Should the second fail with -1, the loop adds
    // nothing and the list stays empty.
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i)
            identity.supplementaryGroups.append(groups[size_t(i)]);
    }
    return identity;
}

bool AccessIdentity::inGroup(gid_t group) const
{
    // The effective group is compared separately because getgroups need not include it.
    return group == gid || supplementaryGroups.contains(group);
}

bool mayReadWrite(const QString &path, const AccessIdentity &identity)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Root passes whatever the mode says, but only after stat has shown that the node exists.
    if (identity.uid == 0)
        return true;
    // The ACL goes first: where one exists, the mode's group bits hold its mask, not the owning
    // group's rights.
    const std::vector<AclEntry> acl = accessAcl(path);
    if (!acl.empty())
        return aclGrants(acl, info, identity);
    // For mode 0664 the owner and group triples are 6 and pass; anyone else gets 4 and is refused.
    if (info.st_uid == identity.uid)
        return grants(quint16((info.st_mode >> 6) & 07));
    if (identity.inGroup(info.st_gid))
        return grants(quint16((info.st_mode >> 3) & 07));
    return grants(quint16(info.st_mode & 07));
}

QStringList dfuDeviceNodes(const QString &sysfsRoot, const QString &devRoot)
{
    QStringList nodes;
    const QDir root(sysfsRoot);
    // Interfaces ("1-1:1.0") carry no idVendor and fall out below; the entries are
    // symbolic links into the device tree.
    const QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QDir device(root.filePath(name));
        if (readAttribute(device, "idVendor").compare(QLatin1String(dfuVendor), Qt::CaseInsensitive) != 0
            || readAttribute(device, "idProduct").compare(QLatin1String(dfuProduct), Qt::CaseInsensitive)
                != 0)
            continue;
        bool busOk = false;
        bool devOk = false;
        const int bus = readAttribute(device, "busnum").toInt(&busOk);
        const int dev = readAttribute(device, "devnum").toInt(&devOk);
        if (!busOk || !devOk || bus <= 0 || dev <= 0)
            continue;
        // Both numbers are padded to three digits, as the nodes are named: bus 1, device 12
        // becomes 001/012 under devRoot.
        const QString node = QStringLiteral("%1/%2/%3")
                                 .arg(devRoot)
                                 .arg(bus, 3, 10, QLatin1Char('0'))
                                 .arg(dev, 3, 10, QLatin1Char('0'));
        if (QFile::exists(node))
            nodes.append(node);
    }
    return nodes;
}

// An empty list means either that no matching device was found or that all of them are accessible.
QStringList inaccessibleDfuDevices(const QString &sysfsRoot, const QString &devRoot,
                                   const AccessIdentity &identity)
{
    QStringList denied;
    const QStringList nodes = dfuDeviceNodes(sysfsRoot, devRoot);
    for (const QString &node : nodes) {
        if (!mayReadWrite(node, identity))
            denied.append(node);
    }
    return denied;
}

QStringList usbDeviceNodes(const QString &devRoot)
{
    QStringList nodes;
    const QDir root(devRoot);
    for (const QString &bus : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir busFolder(root.filePath(bus));
        // Device nodes are not regular files, so QDir lists them only with the System flag.
        for (const QString &device : busFolder.entryList(QDir::Files | QDir::System, QDir::Name))
            nodes.append(busFolder.filePath(device));
    }
    return nodes;
}
