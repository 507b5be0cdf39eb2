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
    bool start(const QString &path)
    {
        // The shell becomes the sleep, which keeps the locked descriptor: ending it
        // gives the lock back at once and leaves nothing running.
        const bool folder = QFileInfo(path).isDir();
        m_process.start(QStringLiteral("/bin/sh"),
                        { QStringLiteral("-c"),
                          folder ? QStringLiteral("exec 9<\"$1\" && flock -x 9 && exec sleep 600")
                                 : QStringLiteral("exec 9<>\"$1\" && flock -x 9 && exec sleep 600"),
                          QStringLiteral("sh"), path });
        if (!m_process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!heldElsewhere(path)) {
            if (clock.elapsed() > 20000 || m_process.state() != QProcess::Running)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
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
    // names the holder's process from the file (only for the log: the number may
    // be stale or missing); the unit lock reports itself busy until the holder
    // ends, and is taken then.
    void heldByAnotherProcess_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("holder");
        QTest::newRow("the holder's number") << QByteArray("4242\n") << "process 4242, as the lock file says";
        QTest::newRow("nothing written yet") << QByteArray() << "the lock file names no process";
        QTest::newRow("not a number") << QByteArray("pid?\n") << "the lock file names no process";
    }
    void heldByAnotherProcess()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, holder);
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        releaseProgramLocks();
        QVERIFY(writeFile(instanceLockPath(), content));
        LockHolder instanceHolder;
        QVERIFY(instanceHolder.start(instanceLockPath()));
        bool anotherCopy = false;
        QVERIFY(!lockAgainstSecondCopy(&error, &anotherCopy));
        QVERIFY(anotherCopy);
        QCOMPARE(error,
                 QStringLiteral("Another copy of the program holds the instance lock %1 (%2).")
                     .arg(instanceLockPath(), holder));
        // The refused copy leaves the file as it was.
        QCOMPARE(contents(instanceLockPath()), content);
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

    // The instance lock stays with the program; the unit lock and the working
    // directory's lock go to every child, so a tool keeps them after the program.
    void whatChildrenInherit()
    {
        QString error;
        QVERIFY2(lockAgainstSecondCopy(&error), qPrintable(error));
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Taken);
        QVERIFY(!fileIsCloseOnExec(unitLockDescriptor()));
        QVERIFY(workDir.isValid());
        QVERIFY(workDirLockDescriptor() >= 0);
        QVERIFY(!fileIsCloseOnExec(workDirLockDescriptor()));
        QVERIFY(heldElsewhere(workDir.path()));

        QProcess child;
        child.start(
            QStringLiteral("/bin/sh"),
            { QStringLiteral("-c"), QStringLiteral("for f in /proc/$$/fd/*; do readlink \"$f\"; done") });
        QVERIFY(child.waitForFinished(20000));
        const QStringList open = QString::fromLocal8Bit(child.readAllStandardOutput()).split('\n');
        QVERIFY2(open.contains(unitLockPath()), qPrintable(open.join(' ')));
        QVERIFY2(open.contains(workDir.path()), qPrintable(open.join(' ')));
        QVERIFY2(!open.contains(instanceLockPath()), qPrintable(open.join(' ')));
    }

    // A folder that is not the user's alone is refused, with the reason: anyone who
    // may write in it could block the user or let two copies run.
    void folderNotTheUsersOwn_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("writable by others") << "open"
                                            << "may be written by other users";
        QTest::newRow("a link to a folder") << "link"
                                            << "is not a folder";
        QTest::newRow("a file") << "file"
                                << "is not a folder";
        QTest::newRow("another user's") << "other"
                                        << "belongs to another user";
    }
    void folderNotTheUsersOwn()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString folder = m_root.path() + QStringLiteral("/refused-") + kind;
        const QByteArray name = QFile::encodeName(folder);
        if (kind == QLatin1String("open")) {
            QVERIFY(::mkdir(name.constData(), 0700) == 0);
            QVERIFY(::chmod(name.constData(), 0777) == 0);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkpath(m_root.path() + QStringLiteral("/real-folder")));
            QVERIFY(QFile::link(m_root.path() + QStringLiteral("/real-folder"), folder));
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
        QVERIFY2(error.contains(folder) && error.contains(reason), qPrintable(error));
        // Not a copy to hand over to: the start fails with the reason.
        QVERIFY(!anotherCopy);
        error.clear();
        QCOMPARE(takeUnitLock(&error), UnitLockResult::Failed);
        QVERIFY2(error.contains(reason), qPrintable(error));
        QVERIFY(!QFileInfo::exists(m_root.path() + QStringLiteral("/real-folder/vantora-upgrade.lock")));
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
