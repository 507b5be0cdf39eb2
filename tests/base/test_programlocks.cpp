// The program's instance and unit locks and the removal of stale working
// directories, on Linux: kernel locks whose files never decide, a lock place that
// the environment does not move, and directories of earlier runs removed only when
// nothing holds them.

#include "instancelock.h"
#include "messagecapture.h"
#include "workdir.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Whether some other open file holds a kernel lock on `path` (a file or a folder).
bool heldElsewhere(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
    ::close(descriptor);
    return held;
}

// A process that is not a copy of the program and holds a lock on a file or a
// folder until it is ended: it stands for a tool that outlived its program.
class LockHolder
{
public:
    bool start(const QString &path) { return start(QStringList { path }); }
    // Locks every one of `paths` in one process, as a copy of the program or a tool
    // of it holds a lock in each of its places. With `writePidAfter` (seconds), the
    // process writes its number into the first file that long after it holds them.
    bool start(const QStringList &paths, const QString &writePidAfter = QString())
    {
        // The shell becomes the sleep, which keeps the locked descriptors: ending it
        // gives the locks back at once and leaves nothing running.
        QString script;
        int descriptor = 9;
        for (int i = 0; i < paths.size(); ++i, --descriptor) {
            const bool folder = QFileInfo(paths.at(i)).isDir();
            script += QStringLiteral("exec %1%2\"$%3\" && flock -x %1 && ")
                          .arg(descriptor)
                          .arg(folder ? QStringLiteral("<") : QStringLiteral("<>"))
                          .arg(i + 1);
        }
        // The pause's own process gets none of the locks: ended early, it would
        // otherwise hold them a little longer than the shell.
        QString closed;
        for (int i = 0; i < paths.size(); ++i)
            closed += QStringLiteral(" %1>&-").arg(9 - i);
        if (!writePidAfter.isEmpty())
            script += QStringLiteral("sleep %1%2 && echo $$ >&9 && ").arg(writePidAfter, closed);
        script += QStringLiteral("exec sleep 600");
        m_process.start(QStringLiteral("/bin/sh"),
                        QStringList { QStringLiteral("-c"), script, QStringLiteral("sh") } + paths);
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        for (const QString &path : paths) {
            while (!heldElsewhere(path)) {
                if (clock.elapsed() > 20000 || m_process.state() != QProcess::Running)
                    return false;
                QThread::msleep(20);
            }
        }
        return true;
    }
    qint64 processId() const { return m_process.processId(); }
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    ~LockHolder() { stop(); }

private:
    QProcess m_process;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedVariable
{
public:
    ScopedVariable(const char *name, const QByteArray &value, bool set = true)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedVariable()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

bool fileIsCloseOnExec(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

bool setModificationTime(const QString &path, time_t secondsAgo)
{
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    return ::lutimes(QFile::encodeName(path).constData(), times) == 0;
}

uid_t nobodyUid()
{
    const struct passwd *entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : uid_t(-1);
}

} // namespace

class TestProgramLocks : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_locks;

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QFileInfo(QStringLiteral("/usr/bin/flock")).isExecutable());
        m_locks = m_root.path() + QStringLiteral("/locks");
        qputenv("VANTORA_LOCK_DIR", QFile::encodeName(m_locks));
        // The sweep of stale working directories looks into the user's cache, data
        // and runtime folders as well: here they are the test's own.
        for (const char *variable : { "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" })
            qputenv(variable, QFile::encodeName(userFolder(variable)));
    }

    QString userFolder(const char *variable) const
    {
        return m_root.path() + QStringLiteral("/user-") + QString::fromLatin1(variable).toLower();
    }

    void cleanup()
    {
        releaseProgramLocks();
        qputenv("VANTORA_LOCK_DIR", QFile::encodeName(m_locks));
    }

    // The default place comes from the password database: neither HOME, the XDG
    // variables nor TMPDIR move it, so every copy of the user's finds the same lock
    // and another user's files in $TMPDIR cannot stand in its way.
    void lockPlaceIgnoresEnvironment_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value"); // empty: unset
        QTest::newRow("XDG_RUNTIME_DIR set") << QByteArray("XDG_RUNTIME_DIR") << QByteArray("/run/user/4242");
        QTest::newRow("XDG_RUNTIME_DIR unset") << QByteArray("XDG_RUNTIME_DIR") << QByteArray();
        QTest::newRow("XDG_RUNTIME_DIR unusable")
            << QByteArray("XDG_RUNTIME_DIR") << QByteArray("/proc/version");
        QTest::newRow("TMPDIR elsewhere") << QByteArray("TMPDIR") << QByteArray("/var/tmp");
        QTest::newRow("HOME elsewhere") << QByteArray("HOME") << QByteArray("/nonexistent/home");
        QTest::newRow("XDG_CACHE_HOME elsewhere")
            << QByteArray("XDG_CACHE_HOME") << QByteArray("/var/cache/x");
    }
    void lockPlaceIgnoresEnvironment()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        const struct passwd *entry = ::getpwuid(::getuid());
        QVERIFY(entry && entry->pw_dir);
        const QString expected
            = QDir::cleanPath(QFile::decodeName(entry->pw_dir)) + QStringLiteral("/.cache/vantora-upgrade");
        ScopedVariable explicitPlace("VANTORA_LOCK_DIR", QByteArray(), false);
        ScopedVariable changed(variable.constData(), value, !value.isEmpty());
        QCOMPARE(defaultLockDirectory(), expected);
        QCOMPARE(lockDirectory(), expected);
        QCOMPARE(instanceLockPath(), expected + QStringLiteral("/vantora-upgrade.lock"));
        QCOMPARE(unitLockPath(), expected + QStringLiteral("/vantora-unit.lock"));
        // A later copy finds the running one's socket wherever its environment points.
        QCOMPARE(handoverName(), expected + QStringLiteral("/vantora-upgrade.socket"));
    }

    void explicitLockPlace()
    {
        QCOMPARE(lockDirectory(), m_locks);
        ScopedVariable place("VANTORA_LOCK_DIR",
                             QFile::encodeName(m_root.path() + QStringLiteral("//x/../y/")));
        QCOMPARE(lockDirectory(), m_root.path() + QStringLiteral("/y"));
        QCOMPARE(handoverName(), m_root.path() + QStringLiteral("/y/vantora-upgrade.socket"));
    }

    // Whatever a lock file holds, or whatever stands in its place, a start is not
    // blocked: the kernel lock decides, and a link is replaced, never followed.
    void lockFileDoesNotDecide_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no file yet") << "none";
        QTest::newRow("empty file") << "empty";
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("number of a live process") << "livePid";
        QTest::newRow("link to a file elsewhere") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("named pipe") << "fifo";
    }
    void lockFileDoesNotDecide()
    {
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(m_locks));
        QVERIFY(::chmod(QFile::encodeName(m_locks).constData(), 0700) == 0);
        const QString target = m_root.path() + QStringLiteral("/precious-") + kind;
        QVERIFY(writeFile(target, "precious\n"));
        for (const QString &path : { instanceLockPath(), unitLockPath() }) {
            QFile::remove(path);
            const QByteArray name = QFile::encodeName(path);
            if (kind == QLatin1String("empty"))
                QVERIFY(writeFile(path, QByteArray()));
            else if (kind == QLatin1String("garbage"))
                QVERIFY(writeFile(path, QByteArray("\x01\xff lock\n\n 99999999999999999999", 28)));
            else if (kind == QLatin1String("livePid"))
                QVERIFY(writeFile(path, QByteArray::number(qint64(::getppid())) + '\n'));
            else if (kind == QLatin1String("link"))
                QVERIFY(QFile::link(target, path));
            else if (kind == QLatin1String("dangling"))
                QVERIFY(QFile::link(m_root.path() + QStringLiteral("/nothing-here"), path));
            else if (kind == QLatin1String("fifo"))
                QVERIFY(::mkfifo(name.constData(), 0600) == 0);
        }

        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QVERIFY(unitLockTaken());
        for (const QString &path : { instanceLockPath(), unitLockPath() }) {
            const QFileInfo info(path);
            QVERIFY2(info.isFile() && !info.isSymLink(), qPrintable(path));
            QVERIFY(heldElsewhere(path));
        }
        QCOMPARE(contents(instanceLockPath()), QByteArray::number(qint64(::getpid())) + '\n');
        QCOMPARE(contents(target), QByteArray("precious\n"));
        QVERIFY(!QFileInfo::exists(m_root.path() + QStringLiteral("/nothing-here")));
        // Held already: asking again succeeds and changes nothing.
        QVERIFY(lockAgainstSecondCopy(&error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        releaseProgramLocks();
        QVERIFY(!heldElsewhere(instanceLockPath()));
        QVERIFY(!heldElsewhere(unitLockPath()));
    }

    // A live holder refuses: the instance lock says that another copy holds it and
    // names the holder's process from the file (only for the log), but only a
    // process that runs: never process 0, nor one that has ended. A holder that
    // writes its number just after taking the lock is waited for. The unit lock
    // reports itself busy until the holder ends, and is taken then.
    void heldByAnotherProcess_data()
    {
        QTest::addColumn<QString>("content"); // "holder", "late", "ended": made by the row
        QTest::addColumn<bool>("named");
        QTest::newRow("the holder's number") << "holder" << true;
        QTest::newRow("the holder's number, written late") << "late" << true;
        QTest::newRow("nothing written yet") << "" << false;
        QTest::newRow("not a number") << "pid?\n" << false;
        QTest::newRow("process 0") << "0\n" << false;
        QTest::newRow("a process that has ended") << "ended" << false;
    }
    void heldByAnotherProcess()
    {
        QFETCH(QString, content);
        QFETCH(bool, named);
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        releaseProgramLocks();
        QByteArray bytes = content.toLatin1();
        if (content == QLatin1String("ended")) {
            QProcess ended;
            ended.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("echo $$") });
            QVERIFY(ended.waitForFinished(20000));
            bytes = ended.readAllStandardOutput();
            QVERIFY(bytes.trimmed().toLongLong() > 0);
            QVERIFY(::kill(pid_t(bytes.trimmed().toLongLong()), 0) != 0);
        }
        if (content == QLatin1String("holder") || content == QLatin1String("late"))
            bytes.clear();
        QVERIFY(writeFile(instanceLockPath(), bytes));
        LockHolder instanceHolder;
        QVERIFY(instanceHolder.start(QStringList { instanceLockPath() },
                                     content == QLatin1String("late") ? QStringLiteral("0.2") : QString()));
        if (content == QLatin1String("holder"))
            QVERIFY(writeFile(instanceLockPath(), QByteArray::number(instanceHolder.processId()) + '\n'));
        bool anotherCopy = false;
        QVERIFY(!lockAgainstSecondCopy(&error, &anotherCopy));
        QVERIFY(anotherCopy);
        const QString holder = named
            ? QStringLiteral("process %1, as the lock file says").arg(instanceHolder.processId())
            : QStringLiteral("the lock file names no process");
        QCOMPARE(error,
                 QStringLiteral("Another copy of the program holds the instance lock %1 (%2).")
                     .arg(instanceLockPath(), holder));
        instanceHolder.stop();
        QVERIFY2(lockAgainstSecondCopy(&error, &anotherCopy), qPrintable(error));
        QVERIFY(!anotherCopy);

        LockHolder unitHolder;
        QVERIFY(unitHolder.start(unitLockPath()));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Busy);
        QVERIFY(!unitLockTaken());
        QCOMPARE(unitLockDescriptor(), -1);
        unitHolder.stop();
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QVERIFY(unitLockDescriptor() >= 0);
    }

    // The refused copy leaves the holder's file as it was.
    void refusalLeavesTheFile()
    {
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        releaseProgramLocks();
        QVERIFY(writeFile(instanceLockPath(), "pid?\n"));
        LockHolder holder;
        QVERIFY(holder.start(instanceLockPath()));
        QVERIFY(!lockAgainstSecondCopy(&error));
        QCOMPARE(contents(instanceLockPath()), QByteArray("pid?\n"));
    }

    // All three locks stay with the program: an ordinary child gets none of them
    // (it would hold the unit lock after the program has ended). The tool run
    // hands the unit lock and the working directory's lock to each tool itself.
    void whatChildrenInherit()
    {
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QVERIFY(!unitLockDescriptors().isEmpty());
        QCOMPARE(unitLockDescriptors().first(), unitLockDescriptor());
        for (int descriptor : unitLockDescriptors())
            QVERIFY(fileIsCloseOnExec(descriptor));
        QVERIFY(workDir.isValid());
        QVERIFY(workDirLockDescriptor() >= 0);
        QVERIFY(fileIsCloseOnExec(workDirLockDescriptor()));
        QVERIFY(heldElsewhere(workDir.path()));

        QProcess child;
        child.start(
            QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"), QStringLiteral("for f in /proc/$$/fd/*; do readlink \"$f\"; done") });
        QVERIFY(child.waitForFinished(20000));
        const QStringList open = QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n');
        QVERIFY2(open.size() > 2, qPrintable(open.join(' ')));
        for (const QString &path : unitLockPaths() + instanceLockPaths() + QStringList { workDir.path() })
            QVERIFY2(!open.contains(path), qPrintable(path + QStringLiteral(": ") + open.join(' ')));
    }

    // A folder that is not the user's alone is refused, with the reason: anyone who
    // may write in it could block the user or let two copies run.
    void folderNotTheUsersOwn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("parentNamed"); // the level above the lock folder is at fault
        QTest::newRow("writable by others") << "open"
                                            << "may be written by other users" << false;
        QTest::newRow("a file") << "file"
                                << "is not a folder" << false;
        QTest::newRow("another user's") << "other"
                                        << "belongs to another user" << false;
        QTest::newRow("below a folder others may write in") << "openParent"
                                                            << "may be written by other users" << true;
        QTest::newRow("below another user's folder open to all") << "otherOpenParent"
                                                                 << "belongs to another user" << true;
        QTest::newRow("below another user's sticky folder") << "otherStickyParent"
                                                            << "belongs to another user" << true;
        QTest::newRow("a link to a folder others may write in") << "linkToOpen"
                                                                << "may be written by other users" << false;
    }
    void folderNotTheUsersOwn()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(bool, parentNamed);
        const bool below = kind.endsWith(QLatin1String("Parent"));
        const QString parent = m_root.path() + QStringLiteral("/refused-") + kind;
        const QString folder = below ? parent + QStringLiteral("/locks") : parent;
        const QString named = parentNamed ? parent : folder;
        const QByteArray name = QFile::encodeName(folder);
        const bool otherUser = kind.startsWith(QLatin1String("other"));
        if (otherUser && (::getuid() != 0 || nobodyUid() == uid_t(-1)))
            QSKIP("needs root and the user nobody to make a folder of another user's");
        if (below) {
            const QByteArray parentName = QFile::encodeName(parent);
            QVERIFY(::mkdir(parentName.constData(), 0700) == 0);
            QVERIFY(::chmod(parentName.constData(), kind.contains(QLatin1String("Sticky")) ? 01777 : 0777)
                    == 0);
            if (otherUser)
                QVERIFY(::chown(parentName.constData(), nobodyUid(), gid_t(-1)) == 0);
            // The lock folder itself is the user's alone: only the level above is wrong.
            QVERIFY(::mkdir(name.constData(), 0700) == 0);
        } else if (kind == QLatin1String("open")) {
            QVERIFY(::mkdir(name.constData(), 0700) == 0);
            QVERIFY(::chmod(name.constData(), 0777) == 0);
        } else if (kind == QLatin1String("linkToOpen")) {
            const QString real = m_root.path() + QStringLiteral("/real-open-folder");
            QVERIFY(::mkdir(QFile::encodeName(real).constData(), 0700) == 0);
            QVERIFY(::chmod(QFile::encodeName(real).constData(), 0777) == 0);
            QVERIFY(QFile::link(real, folder));
        } else if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(folder, "x"));
        } else {
            if (::getuid() != 0 || nobodyUid() == uid_t(-1))
                QSKIP("needs root and the user nobody to make a folder of another user's");
            QVERIFY(::mkdir(name.constData(), 0700) == 0);
            QVERIFY(::chown(name.constData(), nobodyUid(), gid_t(-1)) == 0);
        }
        ScopedVariable place("VANTORA_LOCK_DIR", name);
        QString error;
        bool anotherCopy = true;
        QVERIFY(!lockAgainstSecondCopy(&error, &anotherCopy));
        QVERIFY2(error.contains(QStringLiteral("the folder %1 for the locks").arg(named))
                     && error.contains(reason),
                 qPrintable(error));
        // Not a copy to hand over to: the start fails with the reason.
        QVERIFY(!anotherCopy);
        error.clear();
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Failed);
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/vantora-upgrade.lock")));
    }

    // The holder looks now and then: a lock whose file was removed or replaced is
    // taken again on a new file in that place, the old descriptors kept, so that
    // both places removed one after the other still leave the locks held.
    void removedLockFilesAreMadeAgain()
    {
        QTemporaryDir runtime(m_root.path() + QStringLiteral("/runtime-XXXXXX"));
        QVERIFY(runtime.isValid());
        ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QVERIFY(!renewProgramLocks());
        QCOMPARE(unitLockDescriptors().size(), 2);

        QVERIFY(QDir(m_locks).removeRecursively());
        QVERIFY(renewProgramLocks());
        QCOMPARE(unitLockDescriptors().size(), 3);
        QVERIFY(QFile::remove(instanceLockPaths().last()));
        QVERIFY(QFile::remove(unitLockPaths().last()));
        QVERIFY(writeFile(unitLockPaths().last(), "another file\n"));
        QVERIFY(renewProgramLocks());
        QCOMPARE(unitLockDescriptors().size(), 4);
        QVERIFY(!renewProgramLocks());
        for (const QString &path : instanceLockPaths() + unitLockPaths())
            QVERIFY2(heldElsewhere(path), qPrintable(path));
        for (const QString &path : instanceLockPaths())
            QCOMPARE(contents(path), QByteArray::number(qint64(::getpid())) + '\n');
        for (int descriptor : unitLockDescriptors())
            QVERIFY(fileIsCloseOnExec(descriptor));
        // Nothing to renew while no lock is held.
        releaseProgramLocks();
        QVERIFY(QDir(m_locks).removeRecursively());
        QVERIFY(!renewProgramLocks());
        QVERIFY(!QFileInfo::exists(m_locks));
    }

    // Folders that only the user (and root) can change are taken, however they are
    // reached: through a link to a folder of the user's, or below a sticky folder
    // open to all, as /tmp is.
    void soundFolders_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a link to a folder of the user's") << "link";
        QTest::newRow("below a link to a folder of the user's") << "linkAbove";
        QTest::newRow("below the user's sticky folder open to all") << "sticky";
    }
    void soundFolders()
    {
        QFETCH(QString, kind);
        const QString base = m_root.path() + QStringLiteral("/sound-") + kind;
        const QString real = base + QStringLiteral("-real");
        QVERIFY(::mkdir(QFile::encodeName(real).constData(), 0700) == 0);
        QString folder;
        QString lockFile;
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(real, base));
            folder = base;
            lockFile = real + QStringLiteral("/vantora-upgrade.lock");
        } else if (kind == QLatin1String("linkAbove")) {
            QVERIFY(QFile::link(real, base));
            folder = base + QStringLiteral("/locks");
            lockFile = real + QStringLiteral("/locks/vantora-upgrade.lock");
        } else {
            QVERIFY(::chmod(QFile::encodeName(real).constData(), 01777) == 0);
            folder = real + QStringLiteral("/locks");
            lockFile = folder + QStringLiteral("/vantora-upgrade.lock");
        }
        ScopedVariable place("VANTORA_LOCK_DIR", QFile::encodeName(folder));
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QVERIFY(QFileInfo(lockFile).isFile());
        QVERIFY(heldElsewhere(lockFile));
    }

    // Where the lock folder goes for a home: below it when it can be used or made
    // there, otherwise in the user's runtime folder; with no runtime folder either,
    // below the home still, so that the refusal names the folder at fault.
    void lockFolderForTheHome_data()
    {
        QTest::addColumn<QString>("home");
        QTest::addColumn<bool>("runtime");
        QTest::addColumn<QString>("expected"); // "home", "runtime"
        QTest::addColumn<QString>("refusal"); // the folder named and why, when it cannot start
        QTest::newRow("a usable home") << "usable" << true << "home" << QString();
        QTest::newRow("a usable home without .cache yet") << "bare" << true << "home" << QString();
        QTest::newRow("a missing home") << "missing" << true << "runtime" << QString();
        QTest::newRow("no home at all") << "none" << true << "runtime" << QString();
        QTest::newRow("a read-only home") << "readOnly" << true << "runtime" << QString();
        QTest::newRow(".cache a file") << "cacheFile" << true << "runtime" << QString();
        QTest::newRow(".cache a file, no runtime folder")
            << "cacheFile" << false << "home"
            << "%1/.cache for the locks that keep a second copy of the program "
               "from starting is not a folder";
    }
    void lockFolderForTheHome()
    {
        QFETCH(QString, home);
        QFETCH(bool, runtime);
        QFETCH(QString, expected);
        QFETCH(QString, refusal);
        QTemporaryDir root(m_root.path() + QStringLiteral("/home-XXXXXX"));
        QVERIFY(root.isValid());
        const QString homePath
            = home == QLatin1String("none") ? QString() : root.path() + QStringLiteral("/home");
        const QString runtimePath = runtime ? root.path() + QStringLiteral("/runtime") : QString();
        if (runtime)
            QVERIFY(::mkdir(QFile::encodeName(runtimePath).constData(), 0700) == 0);
        if (home != QLatin1String("missing") && home != QLatin1String("none"))
            QVERIFY(::mkdir(QFile::encodeName(homePath).constData(), 0700) == 0);
        if (home == QLatin1String("usable"))
            QVERIFY(QDir().mkpath(homePath + QStringLiteral("/.cache")));
        if (home == QLatin1String("cacheFile"))
            QVERIFY(writeFile(homePath + QStringLiteral("/.cache"), "not a folder"));
        struct Unmount
        {
            QString point;
            ~Unmount()
            {
                if (!point.isEmpty())
                    QProcess::execute(QStringLiteral("umount"), { QStringLiteral("-l"), point });
            }
        } unmount;
        if (home == QLatin1String("readOnly")) {
            // Root may write in any folder whatever its mode: only a read-only file
            // system stops everyone.
            if (QProcess::execute(QStringLiteral("mount"),
                                  { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                    QStringLiteral("ro,mode=0700"), QStringLiteral("tmpfs"), homePath })
                != 0)
                QSKIP("this machine does not let the test mount a read-only file system");
            unmount.point = homePath;
        }
        const QString inHome = homePath + QStringLiteral("/.cache/vantora-upgrade");
        const QString inRuntime = runtimePath + QStringLiteral("/vantora-upgrade");
        const QString chosen = lockDirectoryFor(homePath, runtimePath);
        QCOMPARE(chosen, expected == QLatin1String("home") ? inHome : inRuntime);

        // The start goes on there (the runtime folder) or is refused naming the right
        // folder; the home is left as it was.
        ScopedVariable place("VANTORA_LOCK_DIR", QFile::encodeName(chosen));
        QString error;
        bool anotherCopy = true;
        const bool taken = lockAgainstSecondCopy(&error, &anotherCopy);
        if (refusal.isEmpty()) {
            QVERIFY2(taken, qPrintable(error));
            QVERIFY(heldElsewhere(chosen + QStringLiteral("/vantora-upgrade.lock")));
        } else {
            QVERIFY(!taken);
            QVERIFY(!anotherCopy);
            QVERIFY2(error.contains(QStringLiteral("the folder ") + refusal.arg(homePath)),
                     qPrintable(error));
        }
        if (expected == QLatin1String("runtime") && !homePath.isEmpty())
            QVERIFY(!QFileInfo::exists(inHome));
    }

    // The lock folder removed while a copy (or a tool of it) holds both locks, as
    // clearing ~/.cache does: a later copy made the folder and its files anew, but
    // the second place of each lock still refuses it, until the holder ends.
    void lockFolderRemovedWhileHeld()
    {
        QTemporaryDir runtime(m_root.path() + QStringLiteral("/runtime-XXXXXX"));
        QVERIFY(runtime.isValid());
        ScopedVariable runtimeFolder("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        QCOMPARE(userRuntimeFolder(), runtime.path());
        QCOMPARE(instanceLockPaths().size(), 2);
        QCOMPARE(unitLockPaths().size(), 2);
        QCOMPARE(instanceLockPaths().first(), instanceLockPath());
        QVERIFY2(instanceLockPaths().last().startsWith(runtime.path() + QLatin1Char('/')),
                 qPrintable(instanceLockPaths().join(' ')));

        // The program holds each lock in both places.
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QCOMPARE(unitLockDescriptors().size(), 2);
        for (const QString &path : instanceLockPaths() + unitLockPaths())
            QVERIFY2(heldElsewhere(path), qPrintable(path));
        releaseProgramLocks();

        LockHolder earlierCopy;
        QVERIFY(earlierCopy.start(instanceLockPaths() + unitLockPaths()));
        QVERIFY(writeFile(instanceLockPaths().last(), QByteArray::number(earlierCopy.processId()) + '\n'));
        QVERIFY(QDir(m_locks).removeRecursively());
        bool anotherCopy = false;
        QVERIFY(!lockAgainstSecondCopy(&error, &anotherCopy));
        QVERIFY(anotherCopy);
        QVERIFY2(error.contains(QStringLiteral("process %1").arg(earlierCopy.processId())),
                 qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Busy);
        // Nothing is kept of a lock that is not taken in every place.
        QVERIFY(!heldElsewhere(instanceLockPath()));
        QVERIFY(!heldElsewhere(unitLockPath()));
        QVERIFY(!unitLockTaken());

        // The second place removed as well (its files only, as the folder is the
        // system's): no copy can tell any more, but the first place made anew holds.
        QVERIFY(QFile::remove(instanceLockPaths().last()));
        QVERIFY(QFile::remove(unitLockPaths().last()));
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        earlierCopy.stop();
        releaseProgramLocks();
    }

    // The folder is made when it is missing, for the user alone.
    void folderIsMade()
    {
        const QString folder = m_root.path() + QStringLiteral("/made/below/locks");
        ScopedVariable place("VANTORA_LOCK_DIR", QFile::encodeName(folder));
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        struct stat info;
        QVERIFY(::lstat(QFile::encodeName(folder).constData(), &info) == 0);
        QCOMPARE(int(info.st_mode & 0777), 0700);
        QVERIFY(QFileInfo(folder + QStringLiteral("/vantora-upgrade.lock")).isFile());
    }

    // Entries of the temporary folder at start: which are working directories of
    // earlier runs that nothing holds, and go.
    void staleWorkDirs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        // Where the directory lies: the temporary folder, or the folder of the program's
        // own below the user folder the variable names, that the working directory
        // moves to when the temporary folder lets no program run.
        QTest::addColumn<QByteArray>("place");
        QTest::newRow("left by a killed run") << "stale" << true << QByteArray();
        QTest::newRow("held by a running tool") << "held" << false << QByteArray();
        QTest::newRow("another user's") << "other" << false << QByteArray();
        QTest::newRow("a link named like one") << "link" << false << QByteArray();
        // Only the program's own files are removed: a link is not one of them.
        QTest::newRow("with a link inside") << "innerLink" << false << QByteArray();
        // Without the mark a directory is not known to be the program's.
        QTest::newRow("just made, empty") << "fresh" << false << QByteArray();
        QTest::newRow("empty for long") << "oldEmpty" << false << QByteArray();
        QTest::newRow("another name") << "otherName" << false << QByteArray();
        QTest::newRow("a file named like one") << "file" << false << QByteArray();
        QTest::newRow("another program's live mktemp directory") << "mktemp" << false << QByteArray();
        // Mounts (bind mounts of folders of the same file system have its device number).
        QTest::newRow("a folder mounted inside") << "mountInside" << false << QByteArray();
        QTest::newRow("a folder mounted at it") << "mountAt" << false << QByteArray();
        QTest::newRow("a file mounted over one of the program's") << "mountFile" << false << QByteArray();
        for (const char *variable : { "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" }) {
            const QByteArray place(variable);
            const struct
            {
                const char *what;
                const char *kind;
                bool removed;
            } rows[] = { { "left by a killed run", "stale", true },
                         { "held by a running tool", "held", false },
                         { "a link named like one", "link", false },
                         { "another user's", "other", false } };
            for (const auto &row : rows)
                QTest::newRow(qPrintable(QStringLiteral("%1, below %2").arg(row.what, variable)))
                    << QString::fromLatin1(row.kind) << row.removed << place;
        }
    }
    void staleWorkDirs()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        QFETCH(QByteArray, place);
        QTemporaryDir temp(m_root.path() + QStringLiteral("/tmp-XXXXXX"));
        QVERIFY(temp.isValid());
        const QString folder
            = place.isEmpty() ? temp.path() : userFolder(place) + QStringLiteral("/vantora-upgrade");
        QVERIFY(QDir().mkpath(folder));
        // The user folders outlive the row; what it made there does not.
        struct Emptied
        {
            QString folder;
            ~Emptied()
            {
                if (!folder.isEmpty())
                    QDir(folder).removeRecursively();
            }
        } emptied { place.isEmpty() ? QString() : folder };
        const QString outside = m_root.path() + QStringLiteral("/outside-") + kind;
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(writeFile(outside + QStringLiteral("/keep.bin"), "keep"));
        const QString name = kind == QLatin1String("otherName") ? QStringLiteral("upgrade_abc")
                                                                : QStringLiteral("upgrade_Ab3dE9");
        QString path = folder + QLatin1Char('/') + name;
        LockHolder holder;
        // Mounts made for the row, undone before its folders go.
        struct Mounts
        {
            QStringList points;
            ~Mounts()
            {
                for (const QString &point : points)
                    QProcess::execute(QStringLiteral("umount"), { point });
            }
        } mounts;
        const auto bindMount = [&mounts](const QString &from, const QString &to) {
            if (QProcess::execute(QStringLiteral("mount"), { QStringLiteral("--bind"), from, to }) != 0)
                return false;
            mounts.points << to;
            return true;
        };
        QProcess other;
        if (kind == QLatin1String("link")) {
            QVERIFY(QFile::link(outside, path));
        } else if (kind == QLatin1String("file")) {
            QVERIFY(writeFile(path, "not a directory"));
        } else if (kind == QLatin1String("mktemp")) {
            // It works in its directory (and has a file of one of the program's names
            // there) but knows nothing of the program's locks.
            other.start(QStringLiteral("/bin/sh"),
                        { QStringLiteral("-c"),
                          QStringLiteral("d=$(mktemp -d \"$1/upgrade_XXXXXX\") && cd \"$d\" && printf data "
                                         ">uploaded_FW.bin && echo \"$d\" && exec sleep 600"),
                          QStringLiteral("sh"), folder });
            QVERIFY(other.waitForReadyRead(20000));
            path = QString::fromLocal8Bit(other.readLine()).trimmed();
            QVERIFY2(QFileInfo(path + QStringLiteral("/uploaded_FW.bin")).isFile(), qPrintable(path));
        } else if (kind == QLatin1String("mountAt")) {
            // The folder mounted there looks like a working directory of a killed run.
            QVERIFY(QDir().mkpath(path));
            const QString mounted = outside + QStringLiteral("/marked");
            QVERIFY(QDir().mkpath(mounted));
            QVERIFY(writeFile(mounted + QLatin1Char('/') + workDirMarkName, workDirMarkText));
            QVERIFY(writeFile(mounted + QStringLiteral("/uploaded_FW.bin"), "data"));
            if (!bindMount(mounted, path))
                QSKIP("mount --bind is not permitted here (it needs root)");
        } else {
            QVERIFY(QDir().mkpath(path));
            if (kind != QLatin1String("fresh") && kind != QLatin1String("oldEmpty")) {
                QVERIFY(writeFile(path + QLatin1Char('/') + workDirMarkName, workDirMarkText));
                QVERIFY(writeFile(path + QStringLiteral("/dfu-util"), "tool"));
                QVERIFY(writeFile(path + QStringLiteral("/uploaded_FW.bin"), "data"));
            }
            if (kind == QLatin1String("mountInside")) {
                QVERIFY(QDir().mkpath(path + QStringLiteral("/mnt")));
                if (!bindMount(outside, path + QStringLiteral("/mnt")))
                    QSKIP("mount --bind is not permitted here (it needs root)");
            }
            if (kind == QLatin1String("mountFile")) {
                QVERIFY(writeFile(path + QStringLiteral("/firmware.bin"), "placeholder"));
                if (!bindMount(outside + QStringLiteral("/keep.bin"), path + QStringLiteral("/firmware.bin")))
                    QSKIP("mount --bind is not permitted here (it needs root)");
            }
            if (kind == QLatin1String("innerLink")) {
                QVERIFY(QFile::link(outside, path + QStringLiteral("/linked-folder")));
                QVERIFY(QFile::link(outside + QStringLiteral("/keep.bin"),
                                    path + QStringLiteral("/linked-file")));
            }
            if (kind == QLatin1String("oldEmpty"))
                QVERIFY(setModificationTime(path, 600));
            if (kind == QLatin1String("held"))
                QVERIFY(holder.start(path));
            if (kind == QLatin1String("other")) {
                if (::getuid() != 0 || nobodyUid() == uid_t(-1))
                    QSKIP("needs root and the user nobody to make a directory of another user's");
                QVERIFY(::chown(QFile::encodeName(path).constData(), nobodyUid(), gid_t(-1)) == 0);
            }
        }

        ScopedVariable tmpdir("TMPDIR", QFile::encodeName(temp.path()));
        QCOMPARE(workDirParent(), temp.path());
        if (!place.isEmpty())
            QVERIFY2(fallbackWorkDirParents().contains(folder),
                     qPrintable(fallbackWorkDirParents().join(' ')));
        MessageCapture capture;
        const QStringList gone = removeStaleWorkDirs();
        QCOMPARE(gone, removed ? QStringList { path } : QStringList());
        QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
        QCOMPARE(capture.count(QStringLiteral("Removed the working directory of an earlier run: ") + path),
                 removed ? 1 : 0);
        // Nothing a link pointed at is touched.
        QCOMPARE(contents(outside + QStringLiteral("/keep.bin")), QByteArray("keep"));
        if (!removed && kind != QLatin1String("link") && kind != QLatin1String("file")
            && kind != QLatin1String("fresh") && kind != QLatin1String("oldEmpty"))
            QCOMPARE(contents(path + QStringLiteral("/uploaded_FW.bin")), QByteArray("data"));
        if (kind == QLatin1String("mountInside"))
            QCOMPARE(contents(path + QStringLiteral("/mnt/keep.bin")), QByteArray("keep"));
        if (kind == QLatin1String("mountAt"))
            QCOMPARE(contents(outside + QStringLiteral("/marked/") + workDirMarkName), workDirMarkText);
        if (kind == QLatin1String("mountFile"))
            QCOMPARE(contents(path + QStringLiteral("/firmware.bin")), QByteArray("keep"));
        if (other.state() != QProcess::NotRunning) {
            other.kill();
            other.waitForFinished(10000);
        }
        // The program's own working directory, held by this process, always stays.
        QVERIFY(QFileInfo(workDir.path()).isDir());
    }
};

QTEST_GUILESS_MAIN(TestProgramLocks)
#include "test_programlocks.moc"
