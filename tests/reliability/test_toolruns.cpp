// Tool runs that outlive the program that started them, and the places where the
// program keeps what stops two copies from working on one unit. The program is
// this executable started as main() starts it ("--program"), in device mode with
// the embedded dfu-util loading the virtual unit's USB stand-in, in a process
// group of its own as a terminal gives it. Like the kernel, the virtual unit lets
// one tool run at a time claim it, so a second run on a unit that is being written
// fails instead of writing too. Where a write has to be in progress the unit has
// the chip's timing (about half a minute for the image).
//
// The program copy reports on its standard output, besides its log on standard
// error, every state of the flow it enters, every text of its status line and of
// the progress bar, and the install button's state; it clicks the button when the
// test puts a file "click" into the copy's control folder. Every row prints "matrix: row | expected |
// observed | time", also when it fails, with what it saw up to the failure.
#include "appobjects.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "privatedatafolder.h"
#include "progressbar.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "testcompat.h"
#include "unitscenarios.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtTest>

#include <functional>

#include <csignal>
#include <cstdio>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int flowTimeoutMs = 180000;
constexpr int startTimeoutMs = 60000;
const QByteArray marker = "toolruns: ";
const QString stillRunningText = QStringLiteral("A flashing tool started earlier is still working on the "
                                                "unit. Wait until it has finished; keep the unit connected.");
const QString cannotRunPrefix = QStringLiteral("The flashing tool cannot run (");
const QString doneText = QStringLiteral("Done. Disconnect USB cable.");
// The status line once the unit on the older revision is identified.
const QString identifiedText = QStringLiteral("with firmware version C1");

// The program in a process group of its own, as a shell starts a foreground job.
class ProgramProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// A process that still runs (not a zombie waiting for its parent).
bool isAlive(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    if (stat.isEmpty() || end < 0 || end + 2 >= stat.size())
        return false;
    const char state = stat.at(end + 2);
    return state != 'Z' && state != 'X';
}

// The flashing tool's write runs (-D) started from a working directory under `temp`.
QList<qint64> writeRuns(const QString &temp)
{
    QList<qint64> pids;
    for (const QString &process :
         processesNaming(temp + QLatin1Char('/'), QCoreApplication::applicationPid()))
        if (process.contains(QLatin1String(" -D ")))
            pids << process.section(QLatin1Char(' '), 0, 0).toLongLong();
    return pids;
}

QStringList entriesOf(const QString &dir)
{
    QStringList entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(dir).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

// The files (or links) the program made in its lock folder.
QStringList filesIn(const QString &dir)
{
    QStringList files;
    for (const QString &entry : entriesOf(dir))
        if (!QFileInfo(dir + QLatin1Char('/') + entry).isDir()
            || QFileInfo(dir + QLatin1Char('/') + entry).isSymLink())
            files << entry;
    return files;
}

// Whether tool runs of `output` met a unit claimed by another run, with the
// tool's message.
QString claimFailures(const QByteArray &output)
{
    const QStringList lines
        = QString::fromLocal8Bit(output).split('\n').filter(QStringLiteral("Cannot claim interface"));
    if (lines.isEmpty())
        return QStringLiteral("none of its runs met the claimed unit");
    const QString first = lines.first();
    const int at = first.indexOf(QLatin1String("Cannot claim interface"));
    return QStringLiteral("its runs met the claimed unit (\"%1\")")
        .arg(first.mid(at).section(QLatin1Char('\\'), 0, 0).left(80));
}

// Log lines of `output` that hold `fragment`, the first few, shortened.
QString linesWith(const QByteArray &output, const QString &fragment, int count = 2)
{
    QStringList found;
    for (const QString &line : QString::fromLocal8Bit(output).split('\n'))
        if (!line.startsWith(QLatin1String(marker)) && line.contains(fragment, Qt::CaseInsensitive)
            && found.size() < count)
            found << QLatin1Char('"') + line.trimmed().left(300) + QLatin1Char('"');
    return found.join(QStringLiteral(", "));
}

// One running copy of the program, and what it printed so far.
class ProgramCopy
{
public:
    ProgramCopy(const QProcessEnvironment &environment, const QString &controlDir)
        : m_control(controlDir)
    {
        QDir().mkpath(controlDir);
        QProcessEnvironment env = environment;
        env.insert(QStringLiteral("TOOLRUNS_CONTROL"), controlDir);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~ProgramCopy() { kill(); }

    bool start()
    {
        m_process.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--program") });
        if (!m_process.waitForStarted(30000))
            return false;
        m_pid = m_process.processId();
        return true;
    }
    qint64 pid() const { return m_pid; }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Takes in what the copy printed up to now.
    void pump(int waitMs = 0)
    {
        if (running())
            m_process.waitForReadyRead(waitMs);
        m_output += m_process.readAll();
    }
    const QByteArray &output() const { return m_output; }

    QStringList reports(const QByteArray &kind) const
    {
        QStringList found;
        const QByteArray prefix = marker + kind + ' ';
        for (const QByteArray &line : m_output.split('\n'))
            if (line.startsWith(prefix))
                found << QString::fromUtf8(line.mid(prefix.size()));
        return found;
    }
    QStringList statuses() const { return reports("status"); }
    QString status() const { return statuses().isEmpty() ? QString() : statuses().last(); }
    QStringList states() const { return reports("state"); }
    QStringList bars() const { return reports("bar"); }
    // Log lines of tool runs started, and those of writes.
    QStringList toolStarts() const
    {
        QStringList starts;
        for (const QByteArray &line : m_output.split('\n'))
            if (!line.startsWith(marker) && line.contains("Start "))
                starts << QString::fromLocal8Bit(line);
        return starts;
    }
    int writeStarts() const { return toolStarts().filter(QStringLiteral("\"-D\"")).size(); }

    void click() { QFile(m_control + QStringLiteral("/click")).open(QIODevice::WriteOnly); }

    void signal(int number) const
    {
        if (m_pid > 0)
            ::kill(pid_t(m_pid), number);
    }
    // Ends the copy the way the desktop does (SIGTERM); its exit code, -1 for a crash.
    int terminate(int timeoutMs = 60000)
    {
        if (running()) {
            signal(SIGTERM);
            m_process.waitForFinished(timeoutMs);
        }
        return exitCode();
    }
    bool waitForFinished(int timeoutMs)
    {
        const bool finished = m_process.waitForFinished(timeoutMs);
        pump();
        return finished;
    }
    int exitCode() const
    {
        if (m_process.state() != QProcess::NotRunning)
            return -2;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    void kill()
    {
        if (m_pid > 0 && m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(-m_pid), SIGKILL);
            m_process.waitForFinished(10000);
        }
    }
    QString lastLines(int bytes = 6000) const { return QString::fromLocal8Bit(m_output.right(bytes)); }

private:
    ProgramProcess m_process;
    QString m_control;
    qint64 m_pid = 0;
    QByteArray m_output;
};

} // namespace

class TestToolRuns : public QObject
{
    Q_OBJECT

    QByteArray m_image;
    QTemporaryDir m_dir;
    int m_scenario = 0;
    QStringList m_observed;
    QString m_expected;
    QElapsedTimer m_clock;
    QList<ProgramCopy *> m_copies;

    // A fresh set of folders for one row: the program's TMPDIR, runtime, home and
    // lock folders, the bus and the test's own files.
    QString m_root;
    QString path(const QString &name) const { return m_root + QLatin1Char('/') + name; }
    QString temp() const { return path(QStringLiteral("tmp")); }
    QString lockDir() const { return path(QStringLiteral("locks")); }
    QString bus() const { return path(QStringLiteral("bus")); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp());
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("HOME", path("home"));
        env.insert("XDG_CONFIG_HOME", path("home/.config"));
        env.insert("XDG_CACHE_HOME", path("home/.cache"));
        env.insert("XDG_DATA_HOME", path("home/.local/share"));
        env.insert("VANTORA_LOCK_DIR", lockDir());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VIRTUAL_UNIT_DIR", bus());
        env.insert("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
        env.remove("QT_MESSAGE_PATTERN");
        return env;
    }

    ProgramCopy *copy(const QProcessEnvironment &env)
    {
        auto *c = new ProgramCopy(env, path(QStringLiteral("control-%1").arg(m_copies.size())));
        m_copies << c;
        return c;
    }

    void pumpAll()
    {
        for (ProgramCopy *c : qAsConst(m_copies))
            c->pump();
    }
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            pumpAll();
            if (condition())
                return true;
            if (timer.elapsed() > timeoutMs)
                return false;
            QTest::qSleep(50);
        }
    }

    bool unitCommand(const QStringList &arguments)
    {
        return runCommand(VIRTUAL_UNIT_COMMAND, QStringList { "--dir", bus() } + arguments).code == 0;
    }
    QByteArray flash()
    {
        const QString file = path(QStringLiteral("flash-%1.bin").arg(m_clock.elapsed()));
        if (!unitCommand({ "dump", unitSerial, "flash", file }))
            return QByteArray();
        const QByteArray bytes = readFile(file);
        QFile::remove(file);
        return bytes;
    }
    QString unitMode()
    {
        return QString::fromLatin1(
            runCommand(VIRTUAL_UNIT_COMMAND, { "--dir", bus(), "state", unitSerial }).out.trimmed());
    }

    // Our product's unit in DFU mode on the older revision; back in DFU mode by
    // itself a second after a completed write, so the program can read it back.
    bool createOlderUnit(const QString &timing)
    {
        const QString older = path("older.bin");
        if (runCommand("/usr/bin/python3", { MAKE_FIRMWARE_IMAGE, "--revision", "C1", older }).code != 0)
            return false;
        m_older = readFile(older);
        return unitCommand({ "create", unitSerial, "--otp-type", "3", "--firmware", older, "--timing", timing,
                             "--reenter-after", "1" });
    }
    QByteArray m_older;

    void observe(const QString &text) { m_observed << text; }

    // Starts a row: its folders, its expectation, its clock.
    void beginRow(const QString &expected)
    {
        m_root = m_dir.path() + QStringLiteral("/row%1").arg(++m_scenario);
        for (const char *dir : { "tmp", "runtime", "home", "locks", "bus", "other-tmp" })
            QVERIFY(QDir().mkpath(path(QLatin1String(dir))));
        QFile::setPermissions(path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_expected = expected;
        m_observed.clear();
        m_clock.start();
    }
    // Prints the row, with what was seen up to a failure, and ends its copies.
    void endRow()
    {
        const bool failed = QTest::currentTestFailed();
        const char *tag = QTest::currentDataTag();
        std::fprintf(stderr, "matrix: %s | %s | %s%s | %.1f s\n",
                     tag && tag[0] ? tag : QTest::currentTestFunction(), qPrintable(m_expected),
                     qPrintable(m_observed.join(QStringLiteral("; "))),
                     failed ? " [the row failed here]" : "", m_clock.elapsed() / 1000.0);
        if (failed)
            for (int i = 0; i < m_copies.size(); ++i)
                std::fprintf(stderr, "--- copy %d output ---\n%s\n", i + 1,
                             qPrintable(m_copies[i]->lastLines()));
        qDeleteAll(m_copies);
        m_copies.clear();
    }

    // Clicks the first offer, waits until the write has begun changing the flash
    // (the erase of its first sector) and returns the pid of the write's tool run.
    qint64 startWrite(ProgramCopy *c)
    {
        if (!waitUntil([c] { return c->states().contains(QStringLiteral("B2")); }, startTimeoutMs)) {
            observe(QStringLiteral("no offer (B2): states %1, status \"%2\"")
                        .arg(c->states().join(' '), c->status()));
            return 0;
        }
        c->click();
        QList<qint64> runs;
        const QByteArray before = flashHolding(m_older);
        const bool begun = waitUntil(
            [&] {
                runs = writeRuns(temp());
                return !runs.isEmpty() && flash() != before;
            },
            flowTimeoutMs);
        if (!begun || runs.size() != 1) {
            observe(QStringLiteral("the write did not begin: %1 write runs").arg(runs.size()));
            return 0;
        }
        return runs.first();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_image = readFile(QStringLiteral(FIRMWARE_IMAGE));
        QVERIFY(m_image.size() > 2048);
    }

    // The write's tool run killed: the program must not take that for a success,
    // and the unit, still in DFU mode with its flash half erased, is offered again
    // with the window saying that the write failed.
    void toolKilledDuringWrite()
    {
        beginRow(
            "write failed, never Done; the unit, partly written, offered again (the window says the write "
            "could not be written, button "
            "enabled); a second click writes it: Done, flash == image, 2 writes");
        auto end = scopeGuard([this] { endRow(); });
        QVERIFY(createOlderUnit("realistic"));
        ProgramCopy *program = copy(environment());
        QVERIFY(program->start());
        const qint64 tool = startWrite(program);
        QVERIFY(tool > 0);
        QVERIFY(::kill(pid_t(tool), SIGKILL) == 0);
        QVERIFY(waitUntil([tool] { return !isAlive(tool); }, 30000));
        observe("tool killed");
        const QByteArray partial = flash();
        const bool partly = partial != flashHolding(m_older) && partial != flashHolding(m_image);
        observe(partly ? "flash partly written" : "flash not partly written");
        QVERIFY(partly);

        const bool offered = waitUntil(
            [&] {
                // The failure's text is shown as the write ends and stays while the
                // unit is found again and offered.
                return program->states().value(program->states().size() - 1) == QLatin1String("B2")
                    && program->status().contains(QLatin1String("The firmware could not be written"))
                    && program->reports("button").value(program->reports("button").size() - 1)
                    == QLatin1String("enabled");
            },
            flowTimeoutMs);
        observe(QStringLiteral("after the kill: states %1, status \"%2\"")
                    .arg(program->states().join(' '), program->status()));
        QVERIFY2(!program->states().contains("B6") && !program->bars().contains(doneText),
                 "the window said Done after the tool was killed");
        QCOMPARE(unitMode(), QStringLiteral("dfu"));
        QVERIFY(offered);
        QCOMPARE(program->writeStarts(), 1);

        program->click();
        const bool done = waitUntil([&] { return program->bars().contains(doneText); }, flowTimeoutMs);
        observe(QStringLiteral("second click: %1, writes %2")
                    .arg(done ? "Done" : "no Done")
                    .arg(program->writeStarts()));
        QVERIFY(done);
        QVERIFY2(flash() == flashHolding(m_image), "flash differs from the image after Done");
        observe("flash == image");
        QCOMPARE(program->writeStarts(), 2);
        QCOMPARE(program->terminate(), 0);
    }

    // The program killed during a write and started again at once: the new copy
    // waits for the old write, then finds the unit written.
    void programKilledAndStartedAgain()
    {
        beginRow("the write runs on; the new copy shows the still-running text and starts no tool until the "
                 "old write has ended, then identifies the unit: Done, flash == image, written once");
        auto end = scopeGuard([this] { endRow(); });
        QVERIFY(createOlderUnit("realistic"));
        ProgramCopy *first = copy(environment());
        QVERIFY(first->start());
        const qint64 tool = startWrite(first);
        QVERIFY(tool > 0);
        first->signal(SIGKILL);
        QVERIFY(first->waitForFinished(30000));
        observe("first copy killed");
        ProgramCopy *second = copy(environment());
        QVERIFY(second->start());

        // Everything the new copy printed before the old tool was last seen alive
        // came while the old write ran.
        bool shownWhileRunning = false;
        QString startedDuringWrite;
        int startsDuringWrite = 0;
        QStringList statusesDuringWrite;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < flowTimeoutMs) {
            second->pump();
            if (!isAlive(tool))
                break;
            if (!second->statuses().filter(stillRunningText).isEmpty())
                shownWhileRunning = true;
            startsDuringWrite = second->toolStarts().size();
            if (startedDuringWrite.isEmpty() && startsDuringWrite > 0)
                startedDuringWrite = second->toolStarts().first();
            statusesDuringWrite = second->statuses();
            QTest::qSleep(50);
        }
        const bool ended = !isAlive(tool);
        observe(QStringLiteral("old write %1 after %2 s")
                    .arg(ended ? "ended" : "still running")
                    .arg(timer.elapsed() / 1000.0, 0, 'f', 1));
        observe(QStringLiteral("new copy's status meanwhile: %1")
                    .arg(statusesDuringWrite.isEmpty()
                             ? QStringLiteral("none")
                             : QLatin1Char('"') + statusesDuringWrite.join("\", \"") + QLatin1Char('"')));
        observe(startedDuringWrite.isEmpty()
                    ? QStringLiteral("no tool run of the new copy meanwhile")
                    : QStringLiteral("the new copy started %1 tool runs meanwhile, the first: %2")
                          .arg(startsDuringWrite)
                          .arg(startedDuringWrite.left(200)));
        observe(claimFailures(second->output()));
        QVERIFY(ended);

        // What followed, also when the copy did not wait: seen before judging.
        const bool done = waitUntil([&] { return second->bars().contains(doneText); }, flowTimeoutMs);
        observe(QStringLiteral("new copy afterwards: states %1, %2")
                    .arg(second->states().join(' '), done ? "Done" : "no Done"));
        const bool equal = flash() == flashHolding(m_image);
        observe(equal ? "flash == image" : "flash differs from the image");
        observe(QStringLiteral("writes: first copy %1, new copy %2")
                    .arg(first->writeStarts())
                    .arg(second->writeStarts()));
        QVERIFY2(startedDuringWrite.isEmpty(), qPrintable(startedDuringWrite));
        QVERIFY(shownWhileRunning);
        QVERIFY(done);
        QVERIFY(equal);
        QCOMPARE(first->writeStarts(), 1);
        QCOMPARE(second->writeStarts(), 0);
        QCOMPARE(second->terminate(), 0);
    }

    // A second copy whose environment points elsewhere (no XDG_RUNTIME_DIR, another
    // TMPDIR) while the first writes: it is refused and the write completes.
    void secondCopyWithOtherEnvironmentDuringWrite()
    {
        beginRow("second copy refused (exit code 1), no tool run; the write completes: Done, flash == image");
        auto end = scopeGuard([this] { endRow(); });
        QVERIFY(createOlderUnit("realistic"));
        ProgramCopy *first = copy(environment());
        QVERIFY(first->start());
        QVERIFY(startWrite(first) > 0);

        QProcessEnvironment env = environment();
        env.remove("XDG_RUNTIME_DIR");
        env.insert("TMPDIR", path("other-tmp"));
        ProgramCopy *second = copy(env);
        QVERIFY(second->start());
        const bool ended = waitUntil([second] { return !second->running(); }, startTimeoutMs);
        second->pump();
        if (ended)
            observe(QStringLiteral("second copy ended, exit code %1").arg(second->exitCode()));
        else
            observe(QStringLiteral("second copy not refused: still running after %1 s, status \"%2\"")
                        .arg(startTimeoutMs / 1000)
                        .arg(second->status()));
        observe(QStringLiteral("its tool runs: %1, %2")
                    .arg(second->toolStarts().size())
                    .arg(claimFailures(second->output())));
        const bool refused = ended && second->exitCode() == 1 && second->toolStarts().isEmpty();
        second->kill();

        const bool done = waitUntil([&] { return first->bars().contains(doneText); }, flowTimeoutMs);
        const bool equal = flash() == flashHolding(m_image);
        observe(QStringLiteral("first copy: %1, %2")
                    .arg(done ? "Done" : "no Done", equal ? "flash == image" : "flash differs"));
        QVERIFY(refused);
        // Qt itself makes a runtime folder there when XDG_RUNTIME_DIR is unset; the
        // copy's own working directory must be gone.
        QCOMPARE(entriesOf(path("other-tmp")).filter(QRegularExpression("^upgrade_")), QStringList());
        QVERIFY(done);
        QVERIFY(equal);
        QCOMPARE(first->terminate(), 0);
        QCOMPARE(entriesOf(temp()), QStringList());
    }

    // TMPDIR, and the user's folders the program would work in instead, on file
    // systems that allow no programs to run: the tool is unpacked but cannot be
    // started anywhere, and the window says so.
    void temporaryFolderWithoutExec()
    {
        beginRow("status line \"The flashing tool cannot run (...\"");
        auto end = scopeGuard([this] { endRow(); });
        const QString noexec = path("noexec");
        const QString userNoexec = path("noexec-user");
        QVERIFY(QDir().mkpath(noexec));
        QVERIFY(QDir().mkpath(userNoexec));
        const CommandResult mount = runCommand(
            "mount", { "-t", "tmpfs", "-o", "noexec,nosuid,nodev,size=64m,mode=0700", "tmpfs", noexec });
        if (mount.code != 0) {
            observe("skipped: no tmpfs mount here");
            QSKIP(qPrintable(QStringLiteral("cannot mount a noexec tmpfs (needs root): %1")
                                 .arg(QString::fromLocal8Bit(mount.err.trimmed()))));
        }
        auto unmount = scopeGuard([noexec] { runCommand("umount", { "-l", noexec }); });
        const CommandResult userMount = runCommand(
            "mount", { "-t", "tmpfs", "-o", "noexec,nosuid,nodev,size=64m,mode=0700", "tmpfs", userNoexec });
        QCOMPARE(userMount.code, 0);
        auto unmountUser = scopeGuard([userNoexec] { runCommand("umount", { "-l", userNoexec }); });
        QVERIFY(createOlderUnit("fast"));
        QProcessEnvironment env = environment();
        env.insert("TMPDIR", noexec);
        env.insert("XDG_CACHE_HOME", userNoexec + "/cache");
        env.insert("XDG_DATA_HOME", userNoexec + "/data");
        env.insert("XDG_RUNTIME_DIR", userNoexec);
        ProgramCopy *program = copy(env);
        QVERIFY(program->start());
        const bool shown = waitUntil(
            [program] { return program->status().startsWith(cannotRunPrefix) || !program->running(); },
            startTimeoutMs);
        Q_UNUSED(shown);
        if (!program->running())
            observe(QStringLiteral("the program ended, exit code %1").arg(program->exitCode()));
        observe(QStringLiteral("status lines: \"%1\"").arg(program->statuses().join("\", \"")));
        const QStringList failed
            = QString::fromLocal8Bit(program->output()).split('\n').filter(QStringLiteral("Failed to start"));
        if (!failed.isEmpty())
            observe(QStringLiteral("log: %1 × \"%2\"")
                        .arg(failed.size())
                        .arg(failed.first().trimmed().left(400)));
        QVERIFY2(program->status().startsWith(cannotRunPrefix), qPrintable(program->status()));
        const int code = program->terminate();
        observe(QStringLiteral("exit code %1 after SIGTERM").arg(code));
    }

    // What another program or an accident may leave in the lock folder never keeps
    // the program from starting.
    void plantedLockFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty lock file") << "empty";
        QTest::newRow("garbage in the lock file") << "garbage";
        QTest::newRow("lock file a symbolic link") << "link";
    }
    void plantedLockFile()
    {
        QFETCH(QString, kind);
        beginRow("the program starts and identifies the unit (B2); a linked file is not written through");
        auto end = scopeGuard([this] { endRow(); });
        QVERIFY(createOlderUnit("fast"));
        // Which files the program keeps there: from a run of its own.
        QStringList files;
        {
            ProgramCopy *program = copy(environment());
            QVERIFY(program->start());
            QVERIFY(
                waitUntil([program] { return program->status().contains(identifiedText); }, startTimeoutMs));
            files = filesIn(lockDir());
            QCOMPARE(program->terminate(), 0);
            for (const QString &file : filesIn(lockDir()))
                if (!files.contains(file))
                    files << file;
        }
        observe(files.isEmpty()
                    ? QStringLiteral(
                          "the program made no file in VANTORA_LOCK_DIR (XDG_RUNTIME_DIR after its exit: %1)")
                          .arg(entriesOf(path("runtime")).isEmpty() ? QStringLiteral("nothing")
                                                                    : entriesOf(path("runtime")).join(' '))
                    : QStringLiteral("lock files: %1").arg(files.join(' ')));
        QVERIFY(!files.isEmpty());

        const QString target = path("target.txt");
        const QByteArray targetBytes = "a file of someone else's\n";
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(targetBytes) == targetBytes.size());
        }
        for (const QString &file : qAsConst(files)) {
            const QString planted = lockDir() + QLatin1Char('/') + file;
            QFile::remove(planted);
            if (kind == QLatin1String("link")) {
                QVERIFY(QFile::link(target, planted));
                continue;
            }
            QFile f(planted);
            QVERIFY(f.open(QIODevice::WriteOnly));
            if (kind == QLatin1String("garbage")) {
                static const char garbage[] = "12345\nnot a host\n\x01\xff\xfe garbage";
                f.write(garbage, sizeof garbage - 1);
            }
        }
        ProgramCopy *program = copy(environment());
        QVERIFY(program->start());
        const bool identified
            = waitUntil(
                  [program] { return program->status().contains(identifiedText) || !program->running(); },
                  startTimeoutMs)
            && program->running();
        observe(identified ? QStringLiteral("identified the unit: \"%1\"").arg(program->status())
                           : QStringLiteral("not identified: status \"%1\", %2")
                                 .arg(program->status(),
                                      program->running()
                                          ? "running"
                                          : QStringLiteral("ended with %1").arg(program->exitCode())));
        QVERIFY(identified);
        QCOMPARE(program->terminate(), 0);
        QCOMPARE(readFile(target), targetBytes);
    }

    // Another user made the runtime folder Qt falls back to without XDG_RUNTIME_DIR:
    // the program does not depend on it.
    void runtimeFolderOfAnotherUser()
    {
        beginRow("the program starts normally: identifies the unit (B2)");
        auto end = scopeGuard([this] { endRow(); });
        if (::getuid() != 0) {
            observe("skipped: needs root");
            QSKIP("making a folder of another user needs root");
        }
        const passwd *nobody = ::getpwnam("nobody");
        const passwd *me = ::getpwuid(::getuid());
        QVERIFY(nobody && me);
        const QString runtime = temp() + QStringLiteral("/runtime-") + QString::fromLocal8Bit(me->pw_name);
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(runtime).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
        QVERIFY(createOlderUnit("fast"));
        QProcessEnvironment env = environment();
        env.remove("XDG_RUNTIME_DIR");
        ProgramCopy *program = copy(env);
        QVERIFY(program->start());
        const bool identified
            = waitUntil(
                  [program] { return program->status().contains(identifiedText) || !program->running(); },
                  startTimeoutMs)
            && program->running();
        program->pump();
        const QStringList runtimeWarnings
            = QString::fromLocal8Bit(program->output()).split('\n').filter(QStringLiteral("runtime"));
        observe(identified
                    ? QStringLiteral("identified the unit")
                    : QStringLiteral("not identified: %1")
                          .arg(program->running()
                                   ? QStringLiteral("status \"%1\"").arg(program->status())
                                   : QStringLiteral("ended with exit code %1").arg(program->exitCode())));
        if (!runtimeWarnings.isEmpty())
            observe(QStringLiteral("log: \"%1\"").arg(runtimeWarnings.first().trimmed().left(200)));
        const QString lockLines = linesWith(program->output(), QStringLiteral("lock"));
        if (!lockLines.isEmpty())
            observe(QStringLiteral("log: %1").arg(lockLines));
        const QStringList copyLines
            = QString::fromLocal8Bit(program->output()).split('\n').filter(QStringLiteral("Another copy"));
        if (!copyLines.isEmpty())
            observe(QStringLiteral("\"%1\"").arg(copyLines.first().trimmed().left(200)));
        observe(QStringLiteral("in the other user's folder: %1")
                    .arg(entriesOf(runtime).isEmpty() ? QStringLiteral("nothing")
                                                      : entriesOf(runtime).join(' ')));
        QVERIFY(identified);
        QCOMPARE(program->terminate(), 0);
    }
};

// "--program": the program as main() runs it, reporting what its window shows.
int programMain()
{
    static char arg0[] = "vantora-upgrade";
    char *programArgv[] = { arg0, nullptr };
    int programArgc = 1;
    QApplication application(programArgc, programArgv);
    if (!setupApplication())
        return 1;
    const auto say = [](const QString &text) {
        std::printf("%s%s\n", marker.constData(), qPrintable(text));
        std::fflush(stdout);
    };
    const QString control = environmentVariable("TOOLRUNS_CONTROL");
    const auto click = [say] {
        if (mainWindow && mainWindow->installButton && mainWindow->installButton->isEnabled()) {
            QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
            say(QStringLiteral("clicked"));
        }
    };
    // A copy that waits for an earlier write makes its flow only once that write
    // has ended: its states are followed from when they exist.
    bool flowFollowed = false;
    const auto followFlow = [&flowFollowed, say] {
        if (flowFollowed || !sm_B || !sm_A)
            return;
        flowFollowed = true;
        for (QState *state :
             { sm_B->B1, sm_B->B2, sm_B->B3, sm_B->B4, sm_B->B6, sm_B->B7, sm_B->B8, sm_B->B9 }) {
            if (!state)
                continue;
            QObject::connect(state, &QState::entered, [state, say] {
                say(QStringLiteral("state ") + state->objectName().section(QLatin1Char(':'), 0, 0));
            });
        }
        QObject::connect(sm_A, &SM_A::sig_FwDownloading, [say] { say(QStringLiteral("writing")); });
    };
    followFlow();
    QString status;
    QString bar;
    QString button;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        followFlow();
        if (!mainWindow)
            return;
        // The status line is rich text over several lines: reported as one line of
        // its plain text.
        const QString nowStatus = mainWindow->statusLabel
            ? QTextDocumentFragment::fromHtml(mainWindow->statusLabel->text()).toPlainText().simplified()
            : QString();
        if (nowStatus != status) {
            status = nowStatus;
            say(QStringLiteral("status ") + status);
        }
        const QString nowBar = mainWindow->progressBar && mainWindow->progressBar->isVisible()
            ? mainWindow->progressBar->format()
            : QStringLiteral("hidden");
        if (nowBar != bar) {
            bar = nowBar;
            say(QStringLiteral("bar ") + bar);
        }
        const QString nowButton = mainWindow->installButton && mainWindow->installButton->isEnabled()
            ? QStringLiteral("enabled")
            : QStringLiteral("disabled");
        if (nowButton != button) {
            button = nowButton;
            say(QStringLiteral("button ") + button);
        }
        if (!control.isEmpty() && QFile::remove(control + QStringLiteral("/click")))
            click();
    });
    watch.start(50);
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}

int main(int argc, char *argv[])
{
    if (argc == 2 && qstrcmp(argv[1], "--program") == 0)
        return programMain();
    // The program's records in a folder of this test's own.
    PrivateDataFolder dataFolder;
    QCoreApplication application(argc, argv);
    TestToolRuns test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_toolruns.moc"
