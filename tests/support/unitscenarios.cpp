/*
 * Runs the whole program inside the test process against virtual units, and launches scenarios as
 * child processes with folders of their own. prepareBus() has to come first: it sets the
 * environment that later commands inherit and loads the image whose size readBacks() searches for.
 * startProgram() then captures the log and connects the state machines to the counters, and the
 * wait helpers spin the event loop until a state or count is reached. The run counts come from
 * captured log text, so they are available only between startProgram() and stopProgram().
 */
#include "unitscenarios.h"

#include "appobjects.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "workdir.h"
#include "workershutdown.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>

namespace {

// Applied to the start and to the finish separately, so a command can take up to two minutes
// before it is killed.
constexpr int commandTimeoutMs = 60000;

} // namespace

CommandResult runCommand(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    CommandResult result;
    if (!process.waitForStarted(commandTimeoutMs))
        return result;
    if (!process.waitForFinished(commandTimeoutMs)) {
        // The second wait lets the killed process be reaped before QProcess is destroyed. The
        // result keeps its default code of -1 and empty output.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    // exitCode() means something only after a normal exit, so a crash is reported as -1, just like
    // a time-out.
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (result.code != 0)
        std::fprintf(stderr, "command failed (%d): %s %s\n%s", result.code, qPrintable(program),
                     qPrintable(arguments.join(' ')), result.err.constData());
    return result;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened and an empty one look the same to the caller.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

bool inState(QState *state)
{
    // configuration() holds every active state, so a parent state counts as entered while one of
    // its children is active.
    return sm_B && sm_B->configuration().contains(state);
}

QByteArray flashHolding(const QByteArray &image)
{
    // Erased flash reads as 0xff: an image of 300000 bytes is followed by 748576 such bytes. The
    // image must not exceed unitFlashSize.
    return image + QByteArray(unitFlashSize - image.size(), '\xff');
}

QString firstDifference(const QByteArray &a, const QByteArray &b)
{
    // This check must stay ahead of std::mismatch, which reads `b` for as many bytes as `a` has.
    if (a.size() != b.size())
        return QStringLiteral("sizes %1 and %2").arg(a.size()).arg(b.size());
    const auto mismatch = std::mismatch(a.cbegin(), a.cend(), b.cbegin());
    if (mismatch.first == a.cend())
        return QStringLiteral("equal");
    // A mismatch at index 2048 is shown as 0x800.
    return QStringLiteral("first difference at 0x%1").arg(int(mismatch.first - a.cbegin()), 0, 16);
}

QStringList processesNaming(const QString &fragment, qint64 self)
{
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool number = false;
        // The conversion sets `number` before the right-hand side reads it. Entries such as "self"
        // are no number and are skipped.
        if (pid.toLongLong(&number) == self || !number)
            continue;
        QByteArray commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The kernel separates arguments with NUL bytes; with spaces instead, a fragment can span
        // several arguments. A process that ended since the listing reads as empty.
        commandLine.replace('\0', ' ');
        if (commandLine.contains(fragment.toLocal8Bit()))
            found << pid + QLatin1Char(' ') + QString::fromLocal8Bit(commandLine);
    }
    return found;
}

UnitScenarios::UnitScenarios(int flowTimeoutMs)
    : m_flowTimeoutMs(flowTimeoutMs)
{
}

void UnitScenarios::prepareBus()
{
    QVERIFY(m_files.isValid());
    QVERIFY(m_bus.isValid());
    qputenv("VIRTUAL_UNIT_DIR", QFile::encodeName(m_bus.path()));
    // The program's locks in a place of this test's own, never the user's.
    qputenv("VANTORA_LOCK_DIR", QFile::encodeName(m_files.path() + QStringLiteral("/locks")));
    // The dynamic loader reads this when a process starts, so it affects the children started from
    // here on, not the test itself.
    qputenv("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
    // The program's session logs and upgrade history, too.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_files.path() + QStringLiteral("/data")));
    m_embedded = readFile(QStringLiteral(FIRMWARE_IMAGE));
    QVERIFY(m_embedded.size() > 2048);
    m_clock.start();
}

bool UnitScenarios::unit(const QStringList &arguments)
{
    return runCommand(QStringLiteral(VIRTUAL_UNIT_COMMAND), arguments).code == 0;
}

QString UnitScenarios::mode(const QString &serial)
{
    return QString::fromLatin1(
        runCommand(QStringLiteral(VIRTUAL_UNIT_COMMAND), { "state", serial }).out.trimmed());
}

QByteArray UnitScenarios::dump(const QString &area, const QString &serial)
{
    const QString path = filePath(serial + QLatin1Char('-') + area + QStringLiteral("-dump.bin"));
    // Removing the old dump keeps an earlier result from being read as the current one.
    QFile::remove(path);
    if (!unit({ "dump", serial, area, path }))
        return QByteArray();
    return readFile(path);
}

QByteArray UnitScenarios::makeImage(const QString &name, const QStringList &options)
{
    const QString path = filePath(name);
    if (runCommand(QStringLiteral("/usr/bin/python3"),
                   QStringList { QStringLiteral(MAKE_FIRMWARE_IMAGE) } + options + QStringList { path })
            .code
        != 0)
        return QByteArray();
    // The file stays in m_files, so createUnit() can be given the same name as its firmware.
    return readFile(path);
}

bool UnitScenarios::createUnit(const QString &firmware, const QStringList &settings, const QString &serial)
{
    QStringList arguments { "create", serial };
    if (!firmware.isEmpty())
        arguments << "--firmware" << filePath(firmware);
    return unit(arguments + settings);
}

bool UnitScenarios::startProgram(int devicePeriod)
{
    m_log.reset(new MessageCapture);
    if (!setupApplication())
        return false;
    sm_A->noDevicePeriod = 50;
    sm_A->devicePeriod = devicePeriod;
    const QList<QState *> flowStates
        = { sm_B->B1, sm_B->B2, sm_B->B3, sm_B->B4, sm_B->B6, sm_B->B7, sm_B->B8, sm_B->B9 };
    for (QState *state : flowStates) {
        // Keeps the part before the first colon, "B1" of "B1: text"; a name without a colon is
        // kept whole.
        const QString name = state->objectName().section(QLatin1Char(':'), 0, 0);
        connect(state, &QState::entered, this, [this, name] { m_states << name; });
    }
    // Queued connections run these lambdas on the test's thread, so the counters need no lock.
    // They advance only while the event loop spins.
    connect(
        sm_A, &SM_A::sig_A4_entered, this, [this] { ++m_checks; }, Qt::QueuedConnection);
    connect(
        sm_A, &SM_A::sig_A2_entered, this, [this] { ++m_scans; }, Qt::QueuedConnection);
    connect(
        sm_A, &SM_A::sig_A0_entered, this, [this] { ++m_restarts; }, Qt::QueuedConnection);
    connect(
        sm_A, &SM_A::sig_DeviceError, this, [this] { ++m_deviceErrors; }, Qt::QueuedConnection);
    return true;
}

void UnitScenarios::printLogIfFailed() const
{
    // Has to run before stopProgram(), which drops the log.
    if (m_log && QTest::currentTestFailed()) {
        for (const QString &text : m_log->texts())
            std::fprintf(stderr, "log: %s\n", qPrintable(text));
    }
}

void UnitScenarios::stopProgram()
{
    if (sm_B)
        sm_B->stop();
    if (sm_A)
        stopWorker(sm_A, 20000);
    m_log.reset();
}

bool UnitScenarios::wrapTool(const QString &body)
{
    const QString tool = toolPath();
    // QFile::rename() does not overwrite, so wrapping a second time returns false and leaves the
    // real tool in place.
    if (!QFile::rename(tool, tool + QStringLiteral(".real")))
        return false;
    QFile script(tool);
    if (!script.open(QIODevice::WriteOnly))
        return false;
    // `body` runs ahead of the tool and can exit to keep it from starting. Otherwise exec replaces
    // the shell, so the process id and exit code are the tool's own.
    script.write(
        QStringLiteral("#!/bin/sh\nreal=\"$0.real\"\n%1\nexec \"$real\" \"$@\"\n").arg(body).toUtf8());
    // Closing flushes the script, and Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    return script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
}

int UnitScenarios::toolStarts(const QString &fragment) const
{
    int n = 0;
    // Each match adds one. The two spaces after "Start" are part of the logged text and must match
    // exactly.
    for (const QString &text : m_log->texts())
        n += text.startsWith(QLatin1String("Start  \"")) && text.contains(fragment);
    return n;
}

int UnitScenarios::toolExits(const QString &fragment) const
{
    int n = 0;
    for (const QString &text : m_log->texts())
        n += text.startsWith(QLatin1String("Exit with ")) && text.contains(fragment);
    return n;
}

int UnitScenarios::readBacks() const
{
    // The length is part of the match: with an image of 300000 bytes, only reads of
    // "0x08000000:300000" count, not shorter ones.
    return toolStarts(QStringLiteral("\"0x08000000:%1\", \"-U\"").arg(m_embedded.size()));
}

void UnitScenarios::waitFor(QState *state, int timeoutMs)
{
    // A plain variable: the macro pastes its argument unbracketed into its own
    // conditional expression, which made the whole time-out its polling step.
    const int timeout = timeoutMs > 0 ? timeoutMs : m_flowTimeoutMs;
    QTRY_VERIFY_WITH_TIMEOUT(inState(state), timeout);
    std::fprintf(stderr, "at %.1f s: %s\n", m_clock.elapsed() / 1000.0, qPrintable(state->objectName()));
}

void UnitScenarios::letWorkerCheck(int count)
{
    // Counts from now: with m_checks at 5 and a count of 2, the wait ends at 7.
    const int until = m_checks + count;
    QTRY_VERIFY_WITH_TIMEOUT(m_checks >= until, m_flowTimeoutMs);
}

void UnitScenarios::letWorkerScan(int count)
{
    const int until = m_scans + count;
    QTRY_VERIFY_WITH_TIMEOUT(m_scans >= until, m_flowTimeoutMs);
}

void UnitScenarios::click()
{
    QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
}

ChildScenario::ChildScenario() { }

QProcessEnvironment ChildScenario::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", m_temp.path());
    env.insert("XDG_RUNTIME_DIR", m_runtime.path());
    env.insert("VANTORA_LOCK_DIR", m_runtime.path() + QStringLiteral("/locks"));
    // The session logs and the upgrade history there as well.
    env.insert("XDG_DATA_HOME", m_runtime.path() + QStringLiteral("/data"));
    // And whatever else the program or Qt keeps for the user.
    QDir().mkpath(m_runtime.path() + QStringLiteral("/home"));
    // HOME is created beforehand, while the other folders are only named here.
    env.insert("HOME", m_runtime.path() + QStringLiteral("/home"));
    env.insert("XDG_CONFIG_HOME", m_runtime.path() + QStringLiteral("/config"));
    env.insert("XDG_CACHE_HOME", m_runtime.path() + QStringLiteral("/cache"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("QT_MESSAGE_PATTERN");
    // Without this, a child would inherit the bus that prepareBus() set in the parent.
    env.remove("VIRTUAL_UNIT_DIR");
    return env;
}

int ChildScenario::run(const QString &program, const QStringList &arguments, int timeoutMs, QString *output)
{
    QProcess child;
    child.setProcessEnvironment(environment());
    child.setProcessChannelMode(QProcess::MergedChannels);
    m_clock.start();
    child.start(program, arguments);
    if (!child.waitForStarted(30000))
        return -1;
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        // Output written before the kill is still collected below, and the killed child yields -1.
        // If the start fails, `output` is left untouched.
        child.waitForFinished();
    }
    *output = QString::fromLocal8Bit(child.readAll());
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

QStringList ChildScenario::leftInTemp() const
{
    // Hidden entries are included, so a leftover dot file shows up too.
    return QDir(m_temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}
