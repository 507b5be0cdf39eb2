#include "platform.h"
#include "programrun.h"
#include "testcompat.h"
#include "toolrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/file.h>
#endif

namespace {
// What a second copy tells the user: the running copy showed its window, or none
// answered.
const QString handedOverText = QStringLiteral("The Vantora Firmware Upgrade Tool is already running. Its "
                                              "window has been brought to the front; use it to "
                                              "upgrade the unit.");
const QString noAnswerText = QStringLiteral(
    "The Vantora Firmware Upgrade Tool is already running, or is still ending. Wait a moment, then start it "
    "again.");
const QString raisedText = QStringLiteral("Another copy was started: bringing the window to the front");
} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

    // The unpacked tool's name: Windows starts only files named with .exe.
    static QString toolName()
    {
        return currentPlatform() == Platform::Windows ? QStringLiteral("dfu-util.exe")
                                                      : QStringLiteral("dfu-util");
    }

    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QStringList upgradeDirectories(const QString &temp)
    {
        return QDir(temp).entryList({ "upgrade_*" }, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // tmpfs mounts that let no program run, in a test's own folder; unmounted when
    // the object goes, whether the test passed or not.
    class NoexecMounts
    {
    public:
        ~NoexecMounts()
        {
            for (const QString &point : qAsConst(m_points))
                QProcess::execute("umount", { "-l", point });
        }
        // False with `why` when this machine does not let the test mount one.
        bool mount(const QString &point, QString *why)
        {
            QProcess mounting;
            mounting.setProcessChannelMode(QProcess::MergedChannels);
            mounting.start("mount",
                           { "-t", "tmpfs", "-o", "noexec,nosuid,nodev,size=64m,mode=0700", "tmpfs", point });
            if (!mounting.waitForFinished(30000) || mounting.exitStatus() != QProcess::NormalExit
                || mounting.exitCode() != 0) {
                *why = QString::fromLocal8Bit(mounting.readAll()).trimmed() + mounting.errorString();
                return false;
            }
            m_points << point;
            return true;
        }

    private:
        QStringList m_points;
    };

    // The self-test's line for the tool at `tool`: "as expected" for the banner of
    // dfu-util 0.9, another version's banner quoted.
    static QString expectedSelfTestLine(const QString &tool)
    {
        QProcess version;
        version.start(tool, { "-V" });
        if (!version.waitForFinished(30000) || version.exitCode() != 0)
            return QStringLiteral("(the tool did not run: %1)").arg(version.errorString());
        const QString banner = QString::fromUtf8(version.readAllStandardOutput()).remove('\r');
        QString quoted = banner;
        quoted.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
        return "Result of execution test: status was ok and output: \""
            + (banner == expectedToolVersionText ? QStringLiteral("as expected") : quoted) + "\"";
    }

    // Puts a script in the tool's place whose next run (a listing) stays until
    // `release` exists; it says that it runs by making `running`.
    static bool holdNextToolRun(const QString &workDir, const QString &running, const QString &release)
    {
        const QString tool = workDir + "/" + toolName();
        // Replaced, not moved aside: a file of another name in the directory would
        // keep it from the sweep of the copy after the next.
        if (!QFile::remove(tool))
            return false;
        QFile script(tool);
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write(
            QStringLiteral("#!/bin/sh\n"
                           "if [ ! -e '%1' ]; then\n"
                           "  : > '%1'\n"
                           "  n=0; while [ ! -e '%2' ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
                           "fi\n"
                           "exit 0\n")
                .arg(running, release)
                .toUtf8());
        script.close();
        return script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }

    // Whether another open file holds a kernel lock on the folder at `path`.
    static bool lockedElsewhere(const QString &path)
    {
#ifdef Q_OS_LINUX
        const int descriptor
            = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0)
            return false;
        const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
        ::close(descriptor);
        return held;
#else
        Q_UNUSED(path)
        return false;
#endif
    }

    static QString lineWith(const QString &output, const QString &text, int from = 0)
    {
        const int at = output.indexOf(text, from);
        return at < 0 ? QString() : output.mid(at, output.indexOf('\n', at) - at);
    }

private slots:
    void startsUnpacksAndCleansUp()
    {
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));

        const QStringList dirs = upgradeDirectories(run.tempPath());
        QCOMPARE(dirs.size(), 1);
        QVERIFY(QRegularExpression("^upgrade_[A-Za-z0-9]{6}$").match(dirs.first()).hasMatch());
        const QString workDir = run.tempPath() + "/" + dirs.first();
        const QStringList expected = { toolName(), "firmware.bin", "firmware.dfu" };
        QCOMPARE(QDir(workDir).entryList(QDir::Files, QDir::Name), expected);
        QVERIFY(QFileInfo(workDir + "/" + toolName()).isExecutable());

        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        QVERIFY(run.errorOutput().contains("app.exec() returns:  0"));
        QVERIFY(run.errorOutput().contains("Waiting 2 s before deleting objects"));
        QCOMPARE(upgradeDirectories(run.tempPath()), QStringList());
    }

    // Setup and uninstall find the running program by the mutex it holds and ask it
    // to close by its event: it ends as after a user's close, and the mutex is free.
    void closesWhenSetupAsks()
    {
#ifdef Q_OS_WIN
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Starting sm_A", 60000), qPrintable(run.errorOutput().right(3000)));
        const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\VantoraFirmwareUpgradeTool.Running");
        QVERIFY2(mutex, "the running program holds no mutex of its name");
        QCOMPARE(WaitForSingleObject(mutex, 0), DWORD(WAIT_TIMEOUT));
        const HANDLE event
            = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\VantoraFirmwareUpgradeTool.Close");
        QVERIFY2(event, "the running program follows no close event of its name");
        QVERIFY(SetEvent(event));
        QVERIFY2(run.waitForExit(60000), qPrintable(run.errorOutput().right(3000)));
        QCOMPARE(run.process().exitCode(), 0);
        QVERIFY(run.errorOutput().contains("Setup or uninstall asked the program to close"));
        QVERIFY(run.errorOutput().contains("app.exec() returns:  0"));
        const DWORD ended = WaitForSingleObject(mutex, 0);
        QVERIFY2(ended == WAIT_OBJECT_0 || ended == WAIT_ABANDONED, qPrintable(QString::number(ended)));
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        CloseHandle(event);
        QCOMPARE(upgradeDirectories(run.tempPath()), QStringList());
#else
        QSKIP("only the Windows program is asked to close by setup");
#endif
    }

    // A working directory that cannot be made: the advice names the variables this
    // platform takes its temporary directory from (the Windows program ignores TMPDIR).
    void workDirAdviceNamesThePlatformsVariables()
    {
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        const QString missing = parent.path() + "/missing";
        ProgramRun run({},
                       { "TMPDIR=" + missing, "TMP=" + QDir::toNativeSeparators(missing),
                         "TEMP=" + QDir::toNativeSeparators(missing) });
        QVERIFY(run.start());
        QVERIFY2(run.waitForExit(60000), qPrintable(run.errorOutput().right(3000)));
        QCOMPARE(run.process().exitCode(), 1);
        const QString line = lineWith(run.errorOutput(), "Cannot create the working directory in");
        QVERIFY2(!line.isEmpty(), qPrintable(run.errorOutput().right(3000)));
        if (currentPlatform() == Platform::Windows) {
            QVERIFY2(line.contains("Set TMP and TEMP to a writable directory"), qPrintable(line));
            QVERIFY2(!line.contains("TMPDIR"), qPrintable(line));
        } else {
            QVERIFY2(line.contains("Set TMPDIR to a writable directory"), qPrintable(line));
        }
    }

    // Qt's own debug categories all on (a common first step when a Qt program
    // misbehaves) and the log window: the program goes on, its records (Qt's own
    // included) reach standard error, and SIGTERM ends it as usual.
    void terminatedUnderQtDebugMessages()
    {
        if (currentPlatform() == Platform::Windows)
            QSKIP("the termination signals are those of Linux; Windows ends the program by WM_QUIT");
        QStringList environment { "QT_LOGGING_RULES=*.debug=true" };
        // In the sanitizer suite: LeakSanitizer's thread tracer could not always read
        // the dynamic TLS glibc sets up once Qt's debug categories are on (some runs
        // crashed at exit, "Tracer caught signal 11", with earlier versions of the log
        // too); the address checks stay on, only the exit leak check is left out here.
        if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
            environment
                << QStringLiteral("ASAN_OPTIONS=%1:detect_leaks=0").arg(environmentVariable("ASAN_OPTIONS"));
        ProgramRun run({ "-l" }, environment);
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:", 60000),
                 qPrintable(run.errorOutput().right(3000)));
        QVERIFY(run.waitForMessage("Starting sm_A", 60000));
        QTest::qWait(2000);
        QElapsedTimer ended;
        ended.start();
        QVERIFY2(run.terminate(20000), qPrintable(run.errorOutput().right(3000)));
        std::fprintf(stderr, "ended %lld ms after SIGTERM, %d characters on standard error\n",
                     ended.elapsed(), int(run.errorOutput().size()));
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
        const QString output = run.errorOutput();
        QVERIFY(output.contains("Received signal 15 - quitting"));
        QVERIFY(output.contains("app.exec() returns:  0"));
        // Qt's own messages were on.
        QVERIFY(output.contains("Debug: ") && output.contains("qt."));
    }

    // The self-test compares the embedded tool's banner with that of dfu-util 0.9:
    // a build that embeds 0.9 logs "as expected", one with another version (such
    // as Debian's 0.11) the banner that tool printed, quoted. The test asks the
    // unpacked tool itself which version it is, so it holds for either build.
    void selfTestJudgesTheEmbeddedTool()
    {
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));
        const QStringList dirs = upgradeDirectories(run.tempPath());
        QCOMPARE(dirs.size(), 1);
        QProcess tool;
        tool.start(run.tempPath() + "/" + dirs.first() + "/" + toolName(), { "-V" });
        QVERIFY2(tool.waitForFinished(30000), qPrintable(tool.errorString()));
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), 0);
        // The Windows build's tool ends its lines with CR LF; the self-test drops the CRs.
        const QString banner = QString::fromUtf8(tool.readAllStandardOutput()).remove('\r');
        QVERIFY(run.terminate());

        const QString firstLine = banner.section('\n', 0, 0);
        QVERIFY2(QRegularExpression("^dfu-util \\d+\\.\\d+$").match(firstLine).hasMatch(),
                 qPrintable(banner));
        const QString output = run.errorOutput();
        const int at = output.indexOf("Result of execution test:");
        QVERIFY2(at >= 0, qPrintable(output));
        const QString line = output.mid(at, output.indexOf('\n', at) - at);
        const QString expected = "Result of execution test: status was ok and output: ";
        if (firstLine == QLatin1String("dfu-util 0.9")) {
            // The text the program expects is that version's, character for character.
            QCOMPARE(banner, expectedToolVersionText);
            QCOMPARE(line, expected + "\"as expected\"");
        } else {
            QVERIFY(banner != expectedToolVersionText);
            QString quoted = banner;
            quoted.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
            QCOMPARE(line, expected + "\"" + quoted + "\"");
        }
    }

    // The messages of the start-up sequence, in the order it runs its steps.
    void startupMessagesComeInOrder()
    {
        ProgramRun run;
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Desired (embedded) FW info:"), qPrintable(run.errorOutput()));
        QVERIFY(run.terminate());
        const QString output = run.errorOutput();
        const QStringList expected = {
            "Load/set default font: \"Vantora Sans\"",
            "Will use real device (i.e. no option 'use_simulator'.)",
            QString("Compiled for platform (OS): %1 with 'DEBUG' not defined")
                .arg(currentPlatform() == Platform::Windows ? "windows" : "Linux"),
            "Extracted  \"firmware.dfu\"",
            "Extracted  \"firmware.bin\"",
            "Extracted  \"" + toolName() + "\"",
            "Changing file permissions to make it executable: \"",
            "Start  \"",
            // The line itself is checked by selfTestJudgesTheEmbeddedTool().
            "Result of execution test: status was ok and output: \"",
            "Reading desired FW_Info from ",
            "Desired (embedded) FW info:\n  Type: ProductInfo: KSTR (3)\n  Name: ",
        };
        // A carriage return would show as \r in the quoted tool output.
        const int selfTest = output.indexOf("Result of execution test:");
        QVERIFY(selfTest >= 0);
        const QString selfTestLine = output.mid(selfTest, output.indexOf('\n', selfTest) - selfTest);
        QVERIFY2(!selfTestLine.contains("\\r"), qPrintable(selfTestLine));
        int position = 0;
        for (const QString &message : expected) {
            const int found = output.indexOf(message, position);
            QVERIFY2(found >= 0, qPrintable(QString("missing or out of order: %1\n%2").arg(message, output)));
            position = found + message.size();
        }
    }

    // What lies in the lock folder, or another user's fallback runtime directory in
    // TMPDIR, never keeps the user's program from starting.
    void startsWhateverTheLockFilesHold_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty lock files") << "empty";
        QTest::newRow("garbage in the lock files") << "garbage";
        QTest::newRow("lock files linked elsewhere") << "link";
        QTest::newRow("another user's runtime directory in TMPDIR") << "otherRuntime";
    }
    void startsWhateverTheLockFilesHold()
    {
        QFETCH(QString, kind);
        if (currentPlatform() != Platform::Linux)
            QSKIP("the lock files and runtime directories are those of Linux");
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const QString locks = control.path() + "/locks";
        QVERIFY(QDir().mkpath(locks));
        QVERIFY(QFile::setPermissions(
            locks, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        const QString target = control.path() + "/elsewhere";
        QVERIFY(writeFile(target, "elsewhere\n"));
        const QStringList lockFiles = { locks + "/vantora-upgrade.lock", locks + "/vantora-unit.lock" };
        QStringList environment { "VANTORA_LOCK_DIR=" + locks };
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        for (const QString &file : lockFiles) {
            if (kind == "empty")
                QVERIFY(writeFile(file, QByteArray()));
            else if (kind == "garbage") {
                static const char garbage[] = "\xff\x00 not a number\n";
                QVERIFY(writeFile(file, QByteArray(garbage, sizeof garbage - 1)));
            } else if (kind == "link")
                QVERIFY(QFile::link(target, file));
        }
        if (kind == "otherRuntime") {
#ifdef Q_OS_UNIX
            if (::getuid() != 0)
                QSKIP("needs root to make a directory of another user's");
#endif
            const QString runtime = temp.path() + "/runtime-root";
            QVERIFY(QDir().mkpath(runtime));
            QCOMPARE(QProcess::execute("chown", { "nobody", runtime }), 0);
            environment << "TMPDIR=" + temp.path() << "-XDG_RUNTIME_DIR";
        }
        ProgramRun run({}, environment);
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Starting sm_A", 60000), qPrintable(run.errorOutput().right(3000)));
        QVERIFY(!run.errorOutput().contains("Another copy"));
        QVERIFY(!run.errorOutput().contains("still running"));
        for (const QString &file : lockFiles)
            QVERIFY2(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink(), qPrintable(file));
        QCOMPARE(readFile(target), QByteArray("elsewhere\n"));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
    }

    // A second copy started by the same user (the same home, configuration, cache,
    // data and runtime folders) while the first runs: the first brings its window
    // to the front; the second says so in plain words, with the lock file and the
    // first's process number in its log only, unpacks nothing and ends with exit
    // code 1. Once the first has ended, a copy starts as usual.
    void secondCopyHandsOverToTheFirst()
    {
        ProgramRun first;
        QVERIFY(first.start());
        QVERIFY2(first.waitForMessage("Starting sm_A", 60000), qPrintable(first.errorOutput().right(3000)));
        const QStringList sameUser = first.userFolders();
        QString lockFolder;
        for (const QString &entry : sameUser) {
            if (entry.startsWith(QLatin1String("VANTORA_LOCK_DIR=")))
                lockFolder = entry.section(QLatin1Char('='), 1);
        }
        QVERIFY(!lockFolder.isEmpty());

        ProgramRun second({}, sameUser);
        QVERIFY(second.start());
        QVERIFY(second.waitForExit(60000));
        const QString output = second.errorOutput();
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.process().exitCode() == 1, qPrintable(output.right(3000)));
#ifdef VANTORA_LOCAL_SOCKETS
        const QString told = handedOverText;
#else
        // Built without local sockets: nothing to hand over with.
        const QString told = noAnswerText;
#endif
        QVERIFY2(second.messages().contains(told), qPrintable(output.right(3000)));
        QVERIFY2(
            output.contains(QStringLiteral("Another copy of the program holds the instance lock %1 (process "
                                           "%2, as the lock file says).")
                                .arg(QDir::toNativeSeparators(lockFolder + "/vantora-upgrade.lock"))
                                .arg(first.process().processId())),
            qPrintable(output.right(3000)));
        QVERIFY(!output.contains("Extracted "));
        QVERIFY(!output.contains("Starting sm_A"));
        QCOMPARE(upgradeDirectories(second.tempPath()), QStringList());

#ifdef VANTORA_LOCAL_SOCKETS
        QVERIFY2(first.waitForMessage(raisedText), qPrintable(first.errorOutput().right(3000)));
        QCOMPARE(first.errorOutput().count(raisedText), 1);
#endif
        QCOMPARE(first.process().state(), QProcess::Running);
        QVERIFY(first.terminate());
        QCOMPARE(first.process().exitCode(), 0);

        ProgramRun next({}, sameUser);
        QVERIFY(next.start());
        QVERIFY2(next.waitForMessage("Starting sm_A", 60000), qPrintable(next.errorOutput().right(3000)));
        QVERIFY(!next.errorOutput().contains("Another copy"));
        QVERIFY2(!next.errorOutput().contains("cannot ask this one for its window"),
                 qPrintable(next.errorOutput().right(3000)));
        QVERIFY(next.terminate());
        QCOMPARE(next.process().exitCode(), 0);
    }

    // The lock folder removed while the program runs, as clearing ~/.cache does: a
    // second copy makes the folder anew, but the lock's second place, in the user's
    // runtime folder, still refuses it; it reads nothing and ends. The running copy
    // makes the folder's files again, the hand-over's socket among them, so a copy
    // started after that is handed over to it as usual. Once the first has ended, a
    // copy starts as usual.
    void lockFolderRemovedWhileRunning()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("the second place of the locks is the runtime folder of Linux");
        ProgramRun first;
        QVERIFY(first.start());
        QVERIFY2(first.waitForMessage("Starting sm_A", 60000), qPrintable(first.errorOutput().right(3000)));
        const QStringList sameUser = first.userFolders();
        QString lockFolder;
        for (const QString &entry : sameUser) {
            if (entry.startsWith(QLatin1String("VANTORA_LOCK_DIR=")))
                lockFolder = entry.section(QLatin1Char('='), 1);
        }
        const QString socket = lockFolder + "/vantora-upgrade.socket";
        QVERIFY(QFileInfo(lockFolder + "/vantora-upgrade.lock").isFile());
        QVERIFY(QFileInfo::exists(socket));
        QVERIFY(QDir(lockFolder).removeRecursively());

        ProgramRun second({}, sameUser);
        QVERIFY(second.start());
        QVERIFY(second.waitForExit(60000));
        const QString output = second.errorOutput();
        QVERIFY2(second.process().exitCode() == 1, qPrintable(output.right(3000)));
        QVERIFY2(
            output.contains(QStringLiteral("Another copy of the program holds the instance lock "))
                && output.contains(
                    QStringLiteral("(process %1, as the lock file says).").arg(first.process().processId())),
            qPrintable(output.right(3000)));
        // Told to wait when it came before the running copy had made its socket
        // again, handed over when it came after.
        const QStringList told = second.messages();
#ifdef VANTORA_LOCAL_SOCKETS
        QVERIFY2(told.contains(noAnswerText) != told.contains(handedOverText),
                 qPrintable(output.right(3000)));
#else
        QVERIFY2(told.contains(noAnswerText), qPrintable(output.right(3000)));
#endif
        QVERIFY(!output.contains("Extracted "));
        QVERIFY(!output.contains("Start  \""));
        QVERIFY(!output.contains("Starting sm_A"));

#ifdef VANTORA_LOCAL_SOCKETS
        // The locks are renewed every 5 s; the socket comes back with them.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 60000);
        const int raisedBefore = first.errorOutput().count(raisedText);
        ProgramRun third({}, sameUser);
        QVERIFY(third.start());
        QVERIFY(third.waitForExit(60000));
        const QString thirdOutput = third.errorOutput();
        QVERIFY2(third.process().exitCode() == 1, qPrintable(thirdOutput.right(3000)));
        QVERIFY2(third.messages().contains(handedOverText), qPrintable(thirdOutput.right(3000)));
        QVERIFY(!thirdOutput.contains("Extracted "));
        QTRY_COMPARE_WITH_TIMEOUT(first.errorOutput().count(raisedText), raisedBefore + 1, 20000);
        QCOMPARE(first.errorOutput().count("The window hand-over's socket " + socket
                                           + " was gone: listening on a new one."),
                 1);
#endif

        QCOMPARE(first.process().state(), QProcess::Running);
        QVERIFY(first.terminate());
        QCOMPARE(first.process().exitCode(), 0);
        ProgramRun next({}, sameUser);
        QVERIFY(next.start());
        QVERIFY2(next.waitForMessage("Starting sm_A", 60000), qPrintable(next.errorOutput().right(3000)));
        QVERIFY(!next.errorOutput().contains("Another copy"));
        QVERIFY(next.terminate());
        QCOMPARE(next.process().exitCode(), 0);
    }

    // Started by a parent that ignores SIGCHLD, which a child inherits: the program
    // sets it back, so its tool runs are seen to end and the self-test and the
    // listings succeed.
    void startedWithChildSignalIgnored()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("SIGCHLD is a Unix matter");
        const QString wrapper = QStringLiteral("trap '' CHLD; exec \"$0\" \"$@\"");
        // The wrapper does hand the ignored signal on: bit 17 (SIGCHLD) of SigIgn.
        QProcess check;
        check.start("/bin/bash", { "-c", wrapper, "/bin/grep", "SigIgn", "/proc/self/status" });
        QVERIFY(check.waitForFinished(20000));
        const QString ignored = QString::fromLatin1(check.readAllStandardOutput()).section('\t', 1).trimmed();
        bool ok = false;
        // SIGCHLD is 17 on Linux (this file is also built for Windows, which has none).
        constexpr int childSignal = 17;
        QVERIFY2((ignored.toULongLong(&ok, 16) & (1ull << (childSignal - 1))) && ok, qPrintable(ignored));

        ProgramRun run;
        const QString program = run.process().program();
        run.process().setProgram("/bin/bash");
        run.process().setArguments({ "-c", wrapper, program });
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Starting sm_A", 60000), qPrintable(run.errorOutput().right(3000)));
        // The first listings of the worker: each a tool run that must end as seen.
        QTest::qWait(2000);
        const QString output = run.errorOutput();
        QVERIFY2(output.contains("Result of execution test: status was ok"), qPrintable(output.right(3000)));
        QVERIFY2(!output.contains("Could not learn how"), qPrintable(output.right(3000)));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
    }

    // The instance lock is held but nothing answers (a copy still starting up or
    // ending, here a process that only holds the lock): the second copy says that
    // the program is running or ending and to try again, and ends with exit code 1.
    void secondCopyWithoutAnAnswer()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("the lock is held with flock(1)");
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const QString locks = control.path() + "/locks";
        QVERIFY(QDir().mkpath(locks));
        QVERIFY(QFile::setPermissions(
            locks, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        QProcess holder;
        holder.start("/bin/sh",
                     { "-c", "exec 9<>\"$1\" && flock -x 9 && echo held && exec sleep 600", "sh",
                       locks + "/vantora-upgrade.lock" });
        QVERIFY(holder.waitForStarted(10000));
        QVERIFY(holder.waitForReadyRead(20000));
        QCOMPARE(holder.readAllStandardOutput(), QByteArray("held\n"));

        ProgramRun second({}, { "VANTORA_LOCK_DIR=" + locks });
        QVERIFY(second.start());
        QVERIFY(second.waitForExit(60000));
        const QString output = second.errorOutput();
        QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(second.process().exitCode() == 1, qPrintable(output.right(3000)));
        QVERIFY2(second.messages().contains(noAnswerText), qPrintable(output.right(3000)));
        QVERIFY2(output.contains("The running copy did not answer: nothing listens on " + locks
                                 + "/vantora-upgrade.socket"),
                 qPrintable(output.right(3000)));
        QVERIFY(!output.contains(handedOverText));
        QVERIFY(!output.contains("Extracted "));
        holder.kill();
        QVERIFY(holder.waitForFinished(10000));
    }

    // The program killed while a tool of its runs (a write, as far as the program
    // can tell): the tool keeps the unit lock and its working directory's lock. A
    // new copy, started without XDG_RUNTIME_DIR and in the same TMPDIR, says that
    // a write still runs and starts no tool run until the tool has ended (or it is
    // ended itself); it leaves the directory the tool works in. The copy after it
    // removes that directory.
    void orphanedToolHoldsTheUnit()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("the tool's inherited descriptors are a Linux matter");
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const QString locks = control.path() + "/locks";
        const QString running = control.path() + "/tool-running";
        const QString release = control.path() + "/tool-release";
        ProgramRun first({}, { "VANTORA_LOCK_DIR=" + locks });
        QVERIFY(first.start());
        QVERIFY2(first.waitForMessage("Starting sm_A", 60000), qPrintable(first.errorOutput().right(3000)));
        const QStringList dirs = upgradeDirectories(first.tempPath());
        QCOMPARE(dirs.size(), 1);
        const QString workDir = first.tempPath() + "/" + dirs.first();

        QVERIFY(holdNextToolRun(workDir, running, release));
        QElapsedTimer clock;
        clock.start();
        while (!QFileInfo::exists(running) && clock.elapsed() < 60000)
            QTest::qWait(50);
        QVERIFY(QFileInfo::exists(running));
        first.process().kill();
        QVERIFY(first.waitForExit());

        const QStringList sameFolders
            = { "VANTORA_LOCK_DIR=" + locks, "TMPDIR=" + first.tempPath(), "-XDG_RUNTIME_DIR" };
        // A copy ended while it waits ends as usual, and removes only its own directory.
        {
            ProgramRun leaving({}, sameFolders);
            QVERIFY(leaving.start());
            QVERIFY2(
                leaving.waitForMessage("A flashing tool started earlier is still working on the unit", 60000),
                qPrintable(leaving.errorOutput().right(3000)));
            QVERIFY(leaving.terminate());
            QCOMPARE(leaving.process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(leaving.process().exitCode(), 0);
            QVERIFY(leaving.errorOutput().contains("app.exec() returns:  0"));
            QVERIFY(!leaving.errorOutput().contains("Start  \""));
            QCOMPARE(upgradeDirectories(first.tempPath()), dirs);
        }

        ProgramRun second({}, sameFolders);
        QVERIFY(second.start());
        QVERIFY2(second.waitForMessage("A flashing tool started earlier is still working on the unit", 60000),
                 qPrintable(second.errorOutput().right(3000)));
        // Waiting: no tool run, the working directory of the tool left alone.
        QTest::qWait(1500);
        QVERIFY2(!second.errorOutput().contains("Start  \""), qPrintable(second.errorOutput().right(3000)));
        QVERIFY(!second.errorOutput().contains("Starting sm_A"));
        QVERIFY(QFileInfo(workDir).isDir());
        QVERIFY(QFile(release).open(QIODevice::WriteOnly));
        QVERIFY2(second.waitForMessage("The earlier flashing tool has ended; going on.", 60000),
                 qPrintable(second.errorOutput().right(3000)));
        QVERIFY(second.waitForMessage("Starting sm_A", 60000));
        const QString output = second.errorOutput();
        QVERIFY(output.indexOf("Result of execution test:") > output.indexOf("ended; going on"));
        QVERIFY(!output.contains("Removed the working directory"));
        QVERIFY(second.terminate());
        QCOMPARE(second.process().exitCode(), 0);

        // Nothing holds the killed run's directory any more: the next start removes it.
        ProgramRun third({}, sameFolders);
        QVERIFY(third.start());
        QVERIFY2(third.waitForMessage("Starting sm_A", 60000), qPrintable(third.errorOutput().right(3000)));
        QVERIFY2(third.errorOutput().contains("Removed the working directory of an earlier run: " + workDir),
                 qPrintable(third.errorOutput().right(3000)));
        QVERIFY(!QFileInfo::exists(workDir));
        QVERIFY(!third.errorOutput().contains("still running"));
        QVERIFY(third.terminate());
        QCOMPARE(third.process().exitCode(), 0);
    }

    // The program killed during a tool run (a write, as far as the program can
    // tell), and then its lock folder removed, as clearing ~/.cache does: the tool
    // still holds the unit lock in its second place, so a new copy of the same
    // user's waits for the tool and starts no tool run until it has ended.
    void lockFolderRemovedDuringAnOrphanedWrite()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("the tool's inherited descriptors are a Linux matter");
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const QString running = control.path() + "/tool-running";
        const QString release = control.path() + "/tool-release";
        ProgramRun first;
        QVERIFY(first.start());
        QVERIFY2(first.waitForMessage("Starting sm_A", 60000), qPrintable(first.errorOutput().right(3000)));
        const QStringList dirs = upgradeDirectories(first.tempPath());
        QCOMPARE(dirs.size(), 1);
        QVERIFY(holdNextToolRun(first.tempPath() + "/" + dirs.first(), running, release));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(running), 60000);
        first.process().kill();
        QVERIFY(first.waitForExit());
        QStringList sameUser = first.userFolders();
        QString lockFolder;
        for (const QString &entry : sameUser) {
            if (entry.startsWith(QLatin1String("VANTORA_LOCK_DIR=")))
                lockFolder = entry.section(QLatin1Char('='), 1);
        }
        QVERIFY(QFileInfo(lockFolder + "/vantora-unit.lock").isFile());
        QVERIFY(QDir(lockFolder).removeRecursively());

        sameUser << "TMPDIR=" + first.tempPath();
        ProgramRun second({}, sameUser);
        QVERIFY(second.start());
        QVERIFY2(second.waitForMessage("A flashing tool started earlier is still working on the unit", 60000),
                 qPrintable(second.errorOutput().right(3000)));
        QTest::qWait(1500);
        QVERIFY2(!second.errorOutput().contains("Start  \""), qPrintable(second.errorOutput().right(3000)));
        QVERIFY(!second.errorOutput().contains("Starting sm_A"));
        QVERIFY(QFile(release).open(QIODevice::WriteOnly));
        QVERIFY2(second.waitForMessage("The earlier flashing tool has ended; going on.", 60000),
                 qPrintable(second.errorOutput().right(3000)));
        QVERIFY(second.waitForMessage("Starting sm_A", 60000));
        QVERIFY(second.terminate());
        QCOMPARE(second.process().exitCode(), 0);
    }

    // The temporary folder on a file system that lets no program run (/tmp mounted
    // noexec): the program unpacks the tool into the first of the user's cache,
    // local data and runtime folders that is not noexec as well, runs it from there,
    // and removes that directory at exit. With every one of them noexec it says that
    // the tool cannot run, and has made nothing in them.
    void fallsBackWhereTheTemporaryFolderLetsNoProgramRun_data()
    {
        QTest::addColumn<QStringList>("noexec");
        QTest::addColumn<QString>("expected");
        QTest::newRow("the cache folder") << QStringList { "tmp" } << "cache";
        QTest::newRow("the local data folder, the cache noexec too")
            << QStringList { "tmp", "cache" } << "data";
        QTest::newRow("the runtime folder, cache and local data noexec too")
            << QStringList { "tmp", "cache", "data" } << "runtime";
        QTest::newRow("none, every folder noexec") << QStringList { "tmp", "cache", "data", "runtime" } << "";
    }
    void fallsBackWhereTheTemporaryFolderLetsNoProgramRun()
    {
        QFETCH(QStringList, noexec);
        QFETCH(QString, expected);
        if (currentPlatform() != Platform::Linux)
            QSKIP("noexec mounts are a Linux matter");
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const auto folder = [&control](const QString &name) { return control.path() + "/" + name; };
        for (const QString &name : QStringList { "tmp", "cache", "data", "runtime" })
            QVERIFY(QDir().mkpath(folder(name)));
        QVERIFY(QFile::setPermissions(
            folder("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        NoexecMounts mounts;
        for (const QString &name : qAsConst(noexec)) {
            QString why;
            if (!mounts.mount(folder(name), &why))
                QSKIP(qPrintable("cannot mount a noexec tmpfs here (it needs root): " + why));
        }
        const QString tmp = folder("tmp");
        ProgramRun run({},
                       { "TMPDIR=" + tmp, "XDG_CACHE_HOME=" + folder("cache"),
                         "XDG_DATA_HOME=" + folder("data"), "XDG_RUNTIME_DIR=" + folder("runtime") });
        QVERIFY(run.start());
        QVERIFY2(run.waitForMessage("Starting sm_A", 60000), qPrintable(run.errorOutput().right(3000)));
        const QString output = run.errorOutput();
        QVERIFY2(output.contains("Failed to start \"" + tmp + "/upgrade_"), qPrintable(output.right(3000)));
        for (const QString &name : QStringList { "cache", "data", "runtime" }) {
            if (name == expected)
                break;
            const QString passedOver = folder(name) + "/vantora-upgrade";
            QVERIFY2(
                output.contains("Not working in " + passedOver + " either: it does not let programs run."),
                qPrintable(output.right(3000)));
            // No working directory is made on a file system the tool could not run from
            // either (the local data folder holds the session logs).
            QCOMPARE(upgradeDirectories(passedOver), QStringList());
        }
        const QString moved = "The temporary folder " + tmp + " does not let programs run; working in ";

        if (expected.isEmpty()) {
            QVERIFY(!output.contains(moved));
            QVERIFY2(output.contains("The flashing tool cannot run: "), qPrintable(output.right(3000)));
            QCOMPARE(upgradeDirectories(tmp).size(), 1);
            QVERIFY(run.terminate());
            QCOMPARE(run.process().exitCode(), 0);
            QCOMPARE(upgradeDirectories(tmp), QStringList());
            return;
        }

        const QString parent = folder(expected) + "/vantora-upgrade";
        const QRegularExpressionMatch match = QRegularExpression("^" + QRegularExpression::escape(moved) + "("
                                                                     + QRegularExpression::escape(parent)
                                                                     + "/upgrade_[A-Za-z0-9]{6}) instead\\.$",
                                                                 QRegularExpression::MultilineOption)
                                                  .match(output);
        QVERIFY2(match.hasMatch(), qPrintable(output.right(3000)));
        const QString workDir = match.captured(1);
        const QStringList files = { toolName(), "firmware.bin", "firmware.dfu" };
        QCOMPARE(QDir(workDir).entryList(QDir::Files, QDir::Name), files);
        QVERIFY(QFileInfo(workDir + "/" + toolName()).isExecutable());
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ExeOther;
        QCOMPARE(int(QFileInfo(workDir).permissions() & others), 0);
        // A folder made for it is the owner's alone; the local data one is the session
        // logs' folder, made before, which nobody else may write either.
        const QFileDevice::Permissions refused
            = expected == "data" ? QFileDevice::WriteGroup | QFileDevice::WriteOther : others;
        QCOMPARE(int(QFileInfo(parent).permissions() & refused), 0);
        // The directory the tool could not run from is gone; the new one is held.
        QCOMPARE(upgradeDirectories(tmp), QStringList());
        QVERIFY(lockedElsewhere(workDir));
        // The self-test ran again from there, and the tool did run.
        const QString selfTest
            = lineWith(output, "Result of execution test:", output.indexOf(match.captured(0)));
        QCOMPARE(selfTest, expectedSelfTestLine(workDir + "/" + toolName()));
        QVERIFY2(!output.contains("The flashing tool cannot run"), qPrintable(output.right(3000)));

        // The next listing's tool notes what it inherited: the new directory's lock,
        // nothing of the temporary folder's.
        const QString tool = workDir + "/" + toolName();
        const QString inherited = control.path() + "/inherited";
        QVERIFY(QFile::rename(tool, tool + ".real"));
        QFile script(tool);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n"
                                    "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '%1.part'\n"
                                    "mv '%1.part' '%1'\n"
                                    "exec \"$0.real\" \"$@\"\n")
                         .arg(inherited)
                         .toUtf8());
        script.close();
        QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
        QElapsedTimer clock;
        clock.start();
        while (!QFileInfo::exists(inherited) && clock.elapsed() < 60000)
            QTest::qWait(50);
        const QStringList open = QString::fromLocal8Bit(readFile(inherited)).split('\n');
        QVERIFY2(open.contains(workDir), qPrintable(open.join(' ')));
        QVERIFY2(open.filter(tmp + "/").isEmpty(), qPrintable(open.join(' ')));

        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(workDir));
        QCOMPARE(upgradeDirectories(parent), QStringList());
        QCOMPARE(upgradeDirectories(tmp), QStringList());
    }

    // A run killed while it works in the cache folder cannot remove its directory
    // there; the next start removes it as it does one in the temporary folder.
    void removesTheFallbackDirectoryOfAKilledRun()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("noexec mounts are a Linux matter");
        QTemporaryDir control;
        QVERIFY(control.isValid());
        const QString tmp = control.path() + "/tmp";
        const QString cache = control.path() + "/cache";
        QVERIFY(QDir().mkpath(tmp));
        NoexecMounts mounts;
        QString why;
        if (!mounts.mount(tmp, &why))
            QSKIP(qPrintable("cannot mount a noexec tmpfs here (it needs root): " + why));
        const QStringList folders = { "TMPDIR=" + tmp, "XDG_CACHE_HOME=" + cache };
        ProgramRun first({}, folders);
        QVERIFY(first.start());
        QVERIFY2(first.waitForMessage("Starting sm_A", 60000), qPrintable(first.errorOutput().right(3000)));
        const QStringList left = upgradeDirectories(cache + "/vantora-upgrade");
        QCOMPARE(left.size(), 1);
        const QString workDir = cache + "/vantora-upgrade/" + left.first();
        first.process().kill();
        QVERIFY(first.waitForExit());
        QVERIFY(QFileInfo(workDir).isDir());

        ProgramRun second({}, folders);
        QVERIFY(second.start());
        QVERIFY2(second.waitForMessage("Starting sm_A", 60000), qPrintable(second.errorOutput().right(3000)));
        QVERIFY2(second.errorOutput().contains("Removed the working directory of an earlier run: " + workDir),
                 qPrintable(second.errorOutput().right(3000)));
        QVERIFY(!QFileInfo::exists(workDir));
        // Its own directory, made there after the sweep, is the only one.
        QCOMPARE(upgradeDirectories(cache + "/vantora-upgrade").size(), 1);
        QVERIFY(!second.errorOutput().contains("The flashing tool cannot run"));
        QVERIFY(second.terminate());
        QCOMPARE(second.process().exitCode(), 0);
        QCOMPARE(upgradeDirectories(cache + "/vantora-upgrade"), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
