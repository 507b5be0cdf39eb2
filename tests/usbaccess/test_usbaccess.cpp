/*
 * Checks which USB device nodes are found and whether a given user may open them, using a fake
 * device tree and real files in temporary directories. The tables name users by role; a role
 * becomes real ids only after the node exists, because the ids are offsets from the node's owner
 * and group. Mode and ACL are then applied and the function's answer is compared with the table.
 * In the permission cases the kernel is asked as well, where this process is able to ask. Rows
 * that need an ACL are skipped if the temporary file system keeps none.
 */
#include "testcompat.h"
#include "usbaccess.h"
#include "usbfixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// Lets the ACL list travel through a QtTest data column, which stores its values as QVariant. The
// macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(QVector<AclEntrySpec>)

namespace {
// Placeholders in the ACL tables, replaced by ids relative to the test's identity.
constexpr quint32 selfUser = 0xfffffff0u;
// Resolves to the identity's uid plus 7, so an entry with it never matches the user under test.
constexpr quint32 strangerUser = 0xfffffff1u;
// Resolves to the first supplementary group, which for the "other" identity is not the file's
// group.
constexpr quint32 selfGroup = 0xfffffff2u;

// Identities relative to the file's real owner and group, so the cases mean the
// same whether the tests run as root or not.
AccessIdentity identityFor(const QString &who, uid_t fileUid, gid_t fileGid)
{
    // The starting point matches neither owner nor group. For a file given to 54321:54321 it is
    // uid and gid 58563 with supplementary group 58564. Each role below changes only what it
    // needs, so one permission class is tested at a time; any unlisted name, such as "other",
    // keeps this identity.
    const uid_t otherUid = fileUid + 4242;
    const gid_t otherGid = fileGid + 4242;
    AccessIdentity identity;
    identity.uid = otherUid;
    identity.gid = otherGid;
    identity.supplementaryGroups = { gid_t(otherGid + 1) };
    if (who == QLatin1String("owner")) {
        identity.uid = fileUid;
    } else if (who == QLatin1String("primary group")) {
        identity.gid = fileGid;
    } else if (who == QLatin1String("supplementary group")) {
        // The file's group stands second, so a check that looked only at the first supplementary
        // group would fail the row.
        identity.supplementaryGroups = { gid_t(otherGid + 7), fileGid };
    } else if (who == QLatin1String("root")) {
        identity.uid = 0;
        identity.gid = 0;
    }
    return identity;
}

// Turns a placeholder into an id of the identity under test; any other value passes through
// unchanged.
quint32 resolve(quint32 id, const AccessIdentity &identity)
{
    switch (id) {
    case selfUser:
        return identity.uid;
    case strangerUser:
        return identity.uid + 7;
    case selfGroup:
        // The list has at least one entry in every identity made by identityFor.
        return identity.supplementaryGroups.value(0);
    default:
        return id;
    }
}

// The word struct is needed in the return type because the function stat hides the type of the
// same name. If the call fails, the result stays all zero, which reads as owned by root, so
// callers create the file first.
struct stat statOf(const QString &path)
{
    struct stat info = {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

// A root-owned file would make "owner" mean root, who may open anything.
void giveToOrdinaryUser(const QString &path)
{
    // A new file belongs to its creator, so this holds only when the tests run as root, which is
    // also what chown needs. It has to happen before the identity is derived from the file's ids.
    if (statOf(path).st_uid == 0)
        QVERIFY(::chown(QFile::encodeName(path).constData(), 54321, 54321) == 0);
}

// What the kernel itself says about `identity` opening the file: 1 granted, 0
// denied, -1 when this process cannot ask (only root can take on another user).
// Root asks in a child that has become that user.
int kernelVerdict(const QString &path, const AccessIdentity &identity)
{
    // The name and the group array are prepared before the fork, so the child has only system
    // calls left to make.
    const QByteArray name = QFile::encodeName(path);
    if (::geteuid() != 0) {
        // An ordinary user can ask only as itself, so just the "owner" rows get an answer here.
        if (identity.uid != ::geteuid() || statOf(path).st_uid != identity.uid)
            return -1; // only the owner class depends on the uid alone
        return ::access(name.constData(), R_OK | W_OK) == 0 ? 1 : 0;
    }
    std::vector<gid_t> groups(identity.supplementaryGroups.begin(), identity.supplementaryGroups.end());
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups and gid come first: after setuid the child is no longer root and could not change
        // them. Exit code 2 keeps a failed switch apart from the verdicts 0 and 1.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(identity.gid) != 0
            || ::setuid(identity.uid) != 0)
            ::_exit(2);
        ::_exit(::access(name.constData(), R_OK | W_OK) == 0 ? 1 : 0);
    }
    int status = 0;
    // A failed fork, a child ended by a signal and exit code 2 all count as no verdict, not as a
    // denial.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return -1;
    return WEXITSTATUS(status);
}
} // namespace

// QtTest runs a slot once for each row of the slot with the same name and the suffix _data, and
// once if there is none.
class TestUsbAccess : public QObject
{
    Q_OBJECT

private slots:
    void mayReadWrite_data();
    void mayReadWrite();
    void mayReadWriteMissingFile();
    void deviceNodes_data();
    void deviceNodes();
    void inaccessibleDevices_data();
    void inaccessibleDevices();
    void allNodesFollowPlugging();
};

void TestUsbAccess::mayReadWrite_data()
{
    // Holds a role understood by identityFor.
    QTest::addColumn<QString>("who");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QVector<AclEntrySpec>>("acl");
    QTest::addColumn<bool>("expected");

    const QVector<AclEntrySpec> none;
    QTest::newRow("owner, rw-------") << "owner" << 0600 << none << true;
    QTest::newRow("owner, r--------") << "owner" << 0400 << none << false;
    // The owner class alone decides for the owner: its digit is 0, and the 6 for group and others
    // is not consulted.
    QTest::newRow("owner, rights only for group and others") << "owner" << 0066 << none << false;
    QTest::newRow("primary group, rw-rw----") << "primary group" << 0660 << none << true;
    QTest::newRow("supplementary group, rw-rw----") << "supplementary group" << 0660 << none << true;
    // The same holds for a group member: the group digit 0 denies although others have 6.
    QTest::newRow("group member, rights only for others") << "primary group" << 0606 << none << false;
    QTest::newRow("other user, rw-rw-r-- (node without rule)") << "other" << 0664 << none << false;
    QTest::newRow("other user, rw-rw-rw-") << "other" << 0666 << none << true;
    // Others have 2, write without read; both rights are required.
    QTest::newRow("other user, write only") << "other" << 0662 << none << false;
    // Root may read and write a regular file whatever its mode bits say.
    QTest::newRow("root, ---------") << "root" << 0000 << none << true;

    // What logind sets on the node for the user at the seat when the rule tags it.
    QTest::newRow("acl: user at the seat") << "other" << 0664
                                           << QVector<AclEntrySpec> { { UserObj, 6, noId },
                                                                      { User, 6, selfUser },
                                                                      { GroupObj, 4, noId },
                                                                      { Mask, 6, noId },
                                                                      { Other, 4, noId } }
                                           << true;
    // The named entry belongs to someone else, so the user falls through to Other, which grants
    // only read.
    QTest::newRow("acl: another user at the seat") << "other" << 0664
                                                   << QVector<AclEntrySpec> { { UserObj, 6, noId },
                                                                              { User, 6, strangerUser },
                                                                              { GroupObj, 4, noId },
                                                                              { Mask, 6, noId },
                                                                              { Other, 4, noId } }
                                                   << false;
    // The mask cuts the named user's rights: 6 and 4 leave 4, read only.
    QTest::newRow("acl: named user limited by the mask") << "other" << 0664
                                                         << QVector<AclEntrySpec> { { UserObj, 6, noId },
                                                                                    { User, 6, selfUser },
                                                                                    { GroupObj, 4, noId },
                                                                                    { Mask, 4, noId },
                                                                                    { Other, 4, noId } }
                                                         << false;
    // The user is not in the file's own group; access comes from the named group entry, 6 under
    // mask 6.
    QTest::newRow("acl: named group") << "other" << 0664
                                      << QVector<AclEntrySpec> { { UserObj, 6, noId },
                                                                 { GroupObj, 4, noId },
                                                                 { Group, 6, selfGroup },
                                                                 { Mask, 6, noId },
                                                                 { Other, 4, noId } }
                                      << true;
    // Once a group entry matches, Other is out of play: GroupObj gives 4, so the 6 for others does
    // not help.
    QTest::newRow("acl: matching group read only, others rw")
        << "primary group" << 0666
        << QVector<AclEntrySpec> { { UserObj, 6, noId },
                                   { User, 6, strangerUser },
                                   { GroupObj, 4, noId },
                                   { Mask, 6, noId },
                                   { Other, 6, noId } }
        << false;
    // UserObj comes before the named entries: the owner gets 4, though a User entry for the same
    // uid says 6.
    QTest::newRow("acl: owner entry decides for the owner") << "owner" << 0466
                                                            << QVector<AclEntrySpec> { { UserObj, 4, noId },
                                                                                       { User, 6, selfUser },
                                                                                       { GroupObj, 6, noId },
                                                                                       { Mask, 6, noId },
                                                                                       { Other, 6, noId } }
                                                            << false;
}

void TestUsbAccess::mayReadWrite()
{
    QFETCH(QString, who);
    QFETCH(int, mode);
    QFETCH(QVector<AclEntrySpec>, acl);
    QFETCH(bool, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Others may pass through, so the kernel can be asked on their behalf.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0711) == 0);
    const QString node = pathIn(dir, QStringLiteral("005"));
    FakeUsbTree::write(node, QString());
    giveToOrdinaryUser(node);
    // Sets the mode exactly, whatever the umask left. It must precede the ACL, since chmod on a
    // file with an ACL rewrites its mask.
    QCOMPARE(::chmod(QFile::encodeName(node).constData(), mode_t(mode)), 0);
    const struct stat info = statOf(node);
    const AccessIdentity identity = identityFor(who, info.st_uid, info.st_gid);

    if (!acl.isEmpty()) {
        // Works on the fetched copy, so the placeholders in the table stay as they are.
        for (AclEntrySpec &entry : acl)
            entry.id = resolve(entry.id, identity);
        const int error = setAccessAcl(node, acl);
        if (error == ENOTSUP || error == EOPNOTSUPP)
            QSKIP("The temporary directory's file system keeps no ACLs");
        QCOMPARE(error, 0);
    }
    // The leading :: selects the function under test; without it the name would mean this slot.
    QCOMPARE(::mayReadWrite(node, identity), expected);
    const int kernel = kernelVerdict(node, identity);
    // Checks the table itself against the system, so an expectation that misjudges the permission
    // rules fails too.
    if (kernel >= 0)
        QVERIFY2(bool(kernel) == expected, "the kernel judges this case differently");
}

void TestUsbAccess::mayReadWriteMissingFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A missing node is not accessible even to root, whom no mode bits would stop.
    QVERIFY(!::mayReadWrite(pathIn(dir, QStringLiteral("001/005")), identityFor("root", 0, 0)));
    QVERIFY(!::mayReadWrite(pathIn(dir, QStringLiteral("001/005")), AccessIdentity::current()));
}

void TestUsbAccess::deviceNodes_data()
{
    // Each device: "name vendor product bus dev" and "-" at the end when its node is missing.
    QTest::addColumn<QStringList>("devices");
    // Paths below the device root, as bus and device number padded to three digits.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing on the bus") << QStringList() << QStringList();
    QTest::newRow("root hub and a mouse")
        << QStringList { "usb1 1d6b 0002 1 1", "1-2 046d c077 1 3" } << QStringList();
    QTest::newRow("one unit in DFU mode, with its interface directory")
        << QStringList { "usb1 1d6b 0002 1 1", "1-1 0483 df11 1 5", "1-1:1.0" } << QStringList { "001/005" };
    QTest::newRow("same vendor, another product (the unit's own firmware)")
        << QStringList { "1-1 0483 5740 1 5" } << QStringList();
    QTest::newRow("another vendor's DFU device") << QStringList { "1-1 1d50 df11 1 5" } << QStringList();
    // The devices are given in reverse, so the expected order, 1-1.2 before 3-4, has to come from
    // sorting.
    QTest::newRow("two units on two buses, in name order")
        << QStringList { "3-4 0483 df11 3 17", "1-1.2 0483 df11 1 112" }
        << QStringList { "001/112", "003/017" };
    QTest::newRow("upper-case identity") << QStringList { "2-1 0483 DF11 2 12" } << QStringList { "002/012" };
    QTest::newRow("unit without a device node") << QStringList { "1-1 0483 df11 1 5 -" } << QStringList();
    // Here the node is asked for as usual; only the busnum text is unusable, and the device must
    // be left out.
    QTest::newRow("unreadable bus number") << QStringList { "1-1 0483 df11 x 5" } << QStringList();
}

void TestUsbAccess::deviceNodes()
{
    QFETCH(QStringList, devices);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    for (const QString &device : devices) {
        const QStringList f = device.split(' ');
        // A lone name is an interface directory, which has no vendor, product or numbers of its
        // own.
        if (f.size() == 1) {
            tree.addDevice(f[0], QString(), QString(), 0, 0);
            continue;
        }
        // toInt gives 0 for "x". Such a device is first created on bus 1, then its busnum file is
        // overwritten with the raw text.
        const bool numeric = f[3].toInt() > 0;
        tree.addDevice(f[0], f[1], f[2], numeric ? f[3].toInt() : 1, f[4].toInt(), f.size() < 6);
        if (!numeric)
            FakeUsbTree::write(tree.sysfsRoot() + '/' + f[0] + QStringLiteral("/busnum"), f[3] + '\n');
    }
    QStringList expectedPaths;
    for (const QString &node : expected)
        expectedPaths.append(tree.devRoot() + '/' + node);

    QCOMPARE(dfuDeviceNodes(tree.sysfsRoot(), tree.devRoot()), expectedPaths);
}

void TestUsbAccess::inaccessibleDevices_data()
{
    QTest::addColumn<QString>("who");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("seatAcl");
    // True means the node is reported as closed to the user, the opposite sense of "expected" in
    // mayReadWrite.
    QTest::addColumn<bool>("listed");

    QTest::newRow("node rw-rw-r--, no rule") << "other" << 0664 << false << true;
    QTest::newRow("node rw-rw-r--, rule gave the seat user access") << "other" << 0664 << true << false;
    QTest::newRow("node rw-rw-rw-") << "other" << 0666 << false << false;
    QTest::newRow("user in the node's group") << "supplementary group" << 0660 << false << false;
    QTest::newRow("root") << "root" << 0600 << false << false;
}

void TestUsbAccess::inaccessibleDevices()
{
    QFETCH(QString, who);
    QFETCH(int, mode);
    QFETCH(bool, seatAcl);
    QFETCH(bool, listed);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    tree.addDevice(QStringLiteral("usb1"), QStringLiteral("1d6b"), QStringLiteral("0002"), 1, 1, true, 0600);
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true,
                   mode_t(mode));
    const QString node = tree.nodePath(1, 5);
    const struct stat info = statOf(node);
    // No row uses the "owner" role, so a node owned by root needs no change of owner here: "other"
    // is then simply uid 4242.
    const AccessIdentity identity = identityFor(who, info.st_uid, info.st_gid);
    if (seatAcl) {
        // The identity is already known, so its uid goes in directly, without a placeholder.
        const int error = setAccessAcl(node,
                                       { { UserObj, 6, noId },
                                         { User, 6, identity.uid },
                                         { GroupObj, 6, noId },
                                         { Mask, 6, noId },
                                         { Other, 4, noId } });
        if (error == ENOTSUP || error == EOPNOTSUPP)
            QSKIP("The temporary directory's file system keeps no ACLs");
        QCOMPARE(error, 0);
    }

    // The root hub's node is closed to this user too, but it is no unit of ours.
    const QStringList expected = listed ? QStringList { node } : QStringList();
    QCOMPARE(inaccessibleDfuDevices(tree.sysfsRoot(), tree.devRoot(), identity), expected);
}

void TestUsbAccess::allNodesFollowPlugging()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FakeUsbTree tree(dir.path());
    QCOMPARE(usbDeviceNodes(tree.devRoot()), QStringList());
    // Bus 2 is added first, so the order of creation cannot pass for the sorted order.
    tree.addDevice(QStringLiteral("2-1"), QStringLiteral("046d"), QStringLiteral("c077"), 2, 3, true, 0600);
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 5, true, 0664);
    // Every device, not only units, in the order of bus and number.
    const QStringList both { tree.nodePath(1, 5), tree.nodePath(2, 3) };
    QCOMPARE(usbDeviceNodes(tree.devRoot()), both);

    // Plugged in again: a new number, so a new list.
    tree.removeDevice(QStringLiteral("1-1"), 1, 5);
    QCOMPARE(usbDeviceNodes(tree.devRoot()), QStringList { tree.nodePath(2, 3) });
    tree.addDevice(QStringLiteral("1-1"), QStringLiteral("0483"), QStringLiteral("df11"), 1, 6, true, 0664);
    // The port name 1-1 is the same as before, but the path changes from 001/005 to 001/006, so
    // comparing two lists reveals the replugging.
    QCOMPARE(usbDeviceNodes(tree.devRoot()), (QStringList { tree.nodePath(1, 6), tree.nodePath(2, 3) }));
    // A missing device directory yields an empty list.
    QCOMPARE(usbDeviceNodes(pathIn(dir, QStringLiteral("missing"))), QStringList());
}

// The guiless main creates no GUI application, so these tests run without a display.
QTEST_GUILESS_MAIN(TestUsbAccess)
#include "test_usbaccess.moc"
