// Soak driver: the program's own start-up sequence (as main() runs it, device
// mode, the embedded dfu-util loading the virtual unit's USB stand-in) and then
// N complete upgrade cycles against one virtual unit in its fast timing, clicked
// like a user clicks the install button. Odd cycles give the unit the older
// revision (offered, written, re-plugged, read back, confirmed), even cycles the
// current one (confirmed at once). After every cycle the unit is unplugged.
//
//   vantora_soak --cycles N --report FILE
//
// Prints one line per cycle and a summary; writes the summary as key=value lines
// to FILE for scripts/soak.sh, which also checks what is left after the exit.
// Needs VIRTUAL_UNIT_DIR (a private bus) and LD_LIBRARY_PATH (the stand-in).
#include "appobjects.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "privatedatafolder.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "testcompat.h"
#include "workdir.h"
#include "workershutdown.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <functional>

namespace {

const QString serial = QStringLiteral("3276387B3034");
constexpr int flashSize = 1024 * 1024;
constexpr int stepTimeoutMs = 90000;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool unit(const QStringList &arguments, QByteArray *out = nullptr)
{
    QProcess process;
    process.start(QStringLiteral(VIRTUAL_UNIT_COMMAND), arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "virtual-unit %s failed: %s\n", qPrintable(arguments.join(' ')),
                     process.readAllStandardError().constData());
    return ok;
}

bool inState(QState *state)
{
    return sm_B && sm_B->configuration().contains(state);
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = stepTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Resident and peak memory of this process, in KiB.
QPair<qint64, qint64> memoryKiB()
{
    qint64 rss = -1;
    qint64 peak = -1;
    for (const QByteArray &line : readFile(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmRSS:"))
            rss = line.mid(6).trimmed().split(' ').first().toLongLong();
        else if (line.startsWith("VmHWM:"))
            peak = line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return { rss, peak };
}

// Live processes whose parent is this process: the tool runs, once they are over,
// must be gone. The program keeps no process of its own beside it.
QStringList childProcesses()
{
    QStringList found;
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        // After "pid (name) ": state, then the parent's pid.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() < 2 || fields.at(1) != self.toLatin1())
            continue;
        found << (fields.at(0) == "Z" ? pid + QStringLiteral(" (zombie)") : pid);
    }
    return found;
}

int workingDirectories()
{
    return QDir(QDir::tempPath()).entryList({ "upgrade_*" }, QDir::Dirs | QDir::NoDotAndDotDot).size();
}

} // namespace

int main(int argc, char *argv[])
{
    // The program's records (of this process and its children) in a folder of its own.
    PrivateDataFolder dataFolder;
    int cycles = 100;
    QString reportPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (qstrcmp(argv[i], "--cycles") == 0)
            cycles = QByteArray(argv[i + 1]).toInt();
        else if (qstrcmp(argv[i], "--report") == 0)
            reportPath = QString::fromLocal8Bit(argv[i + 1]);
    }
    if (cycles <= 0 || qEnvironmentVariableIsEmpty("VIRTUAL_UNIT_DIR")) {
        std::fprintf(stderr, "usage: vantora_soak --cycles N [--report FILE] (with VIRTUAL_UNIT_DIR set)\n");
        return 2;
    }

    static char arg0[] = "vantora-upgrade";
    char *programArgv[] = { arg0, nullptr };
    int programArgc = 1;
    QApplication application(programArgc, programArgv);
    // The program's log would be most of the output; only warnings and worse stay.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
            std::fprintf(stderr, "program: %s\n", qPrintable(text));
        if (type == QtFatalMsg)
            abort();
    });

    const QByteArray embedded = readFile(QStringLiteral(FIRMWARE_IMAGE));
    const QByteArray embeddedFlash = embedded + QByteArray(flashSize - embedded.size(), '\xff');
    QTemporaryDir files;
    const QString olderPath = pathIn(files, QStringLiteral("older.bin"));
    const QString currentPath = pathIn(files, QStringLiteral("current.bin"));
    const QString dumpPath = pathIn(files, QStringLiteral("dump.bin"));
    QProcess maker;
    maker.start(QStringLiteral("/usr/bin/python3"),
                { QStringLiteral(MAKE_FIRMWARE_IMAGE), "--revision", "C1", olderPath });
    if (!maker.waitForFinished(60000) || maker.exitCode() != 0
        || !QFile::copy(QStringLiteral(FIRMWARE_IMAGE), currentPath)
        || !unit({ "create", serial, "--otp-type", "3", "--firmware", olderPath, "--mode", "off", "--timing",
                   "fast" })) {
        std::fprintf(stderr, "soak: could not prepare the unit\n");
        return 1;
    }

    // The program's locks in a place of the soak's own unless the caller chose one.
    QTemporaryDir locks;
    if (qEnvironmentVariableIsEmpty("VANTORA_LOCK_DIR"))
        qputenv("VANTORA_LOCK_DIR", QFile::encodeName(locks.path()));
    if (!setupApplication()) {
        std::fprintf(stderr, "soak: start-up failed\n");
        return 1;
    }
    int downloads = 0;
    int confirmations = 0;
    QObject::connect(sm_B, &SM_B::sig_DoDownload, [&downloads] { ++downloads; });
    QObject::connect(sm_B->B6, &QState::entered, [&confirmations] { ++confirmations; });
    if (!waitUntil([] { return inState(sm_B->B1); })) {
        std::fprintf(stderr, "soak: the flow never reached B1\n");
        return 1;
    }
    const QPair<qint64, qint64> memoryAtStart = memoryKiB();
    const QByteArray imageHash
        = QCryptographicHash::hash(readFile(workFilePath(FirmwareBin)), QCryptographicHash::Sha256);

    int done = 0;
    int mismatches = 0;
    int failures = 0;
    int leakedChildren = 0;
    int extraDirectories = 0;
    QElapsedTimer clock;
    clock.start();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const bool older = cycle % 2 == 1;
        QString failure;
        const int downloadsBefore = downloads;
        const int confirmedBefore = confirmations;
        // The unit gets its firmware while unplugged, as if another unit came to the bench.
        if (!unit({ "load", serial, "flash", older ? olderPath : currentPath }))
            failure = QStringLiteral("loading the unit");
        else if (!unit({ "enter-dfu", serial }))
            failure = QStringLiteral("plugging in");
        if (failure.isEmpty() && older) {
            if (!waitUntil([] { return inState(sm_B->B2) && mainWindow->installButton->isEnabled(); }))
                failure = QStringLiteral("no upgrade offered");
            else {
                QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
                // Written and gone from the bus: the unit runs its new firmware.
                QByteArray state;
                if (!waitUntil([&] { return unit({ "state", serial }, &state) && state.trimmed() == "app"; }))
                    failure = QStringLiteral("the unit never left DFU mode");
                else if (!waitUntil([] { return inState(sm_B->B1); }))
                    failure = QStringLiteral("the flow did not notice the unit leaving");
                else if (!unit({ "unplug", serial }) || !unit({ "enter-dfu", serial }))
                    failure = QStringLiteral("re-plugging");
            }
        }
        if (failure.isEmpty() && !waitUntil([&] { return confirmations > confirmedBefore; }))
            failure
                = QStringLiteral("never confirmed (states: %1)")
                      .arg(inState(sm_B->B7) ? QStringLiteral("B7, FW differs") : QStringLiteral("other"));
        if (failure.isEmpty() && downloads != downloadsBefore + (older ? 1 : 0))
            failure = QStringLiteral("%1 downloads").arg(downloads - downloadsBefore);

        // Confirmed means the unit holds the image, byte for byte.
        bool matches = false;
        QFile::remove(dumpPath);
        if (unit({ "dump", serial, "flash", dumpPath }))
            matches = readFile(dumpPath) == embeddedFlash;
        if (confirmations > confirmedBefore && !matches)
            ++mismatches;

        if (!unit({ "unplug", serial }) || !waitUntil([] { return inState(sm_B->B1); }))
            failure += QStringLiteral(" / not back in B1 after unplugging");
        // Between cycles no tool run may be left, and only our working directory exists.
        waitUntil([] { return childProcesses().isEmpty(); }, 5000);
        const QStringList children = childProcesses();
        leakedChildren = qMax(leakedChildren, int(children.size()));
        extraDirectories = qMax(extraDirectories, workingDirectories() - 1);

        if (!failure.isEmpty())
            ++failures;
        else
            ++done;
        std::printf("cycle %d (%s): %s, flash %s, children %d, %.1f s\n", cycle, older ? "older" : "current",
                    failure.isEmpty() ? "ok" : qPrintable(QStringLiteral("FAILED: ") + failure),
                    matches ? "== image" : "!= image", int(children.size()), clock.elapsed() / 1000.0);
        std::fflush(stdout);
    }

    const QPair<qint64, qint64> memoryAtEnd = memoryKiB();
    const bool imageUnchanged
        = QCryptographicHash::hash(readFile(workFilePath(FirmwareBin)), QCryptographicHash::Sha256)
        == imageHash;
    sm_B->stop();
    const bool stopped = shutdownWorker(sm_A, 5000);

    const QString summary
        = QStringLiteral(
              "cycles=%1\ncycles_done=%2\nfailures=%3\nmismatches=%4\ndownloads=%5\nconfirmations=%6\n"
              "leaked_children=%7\nextra_working_directories=%8\nimage_unchanged=%9\n"
              "rss_start_kib=%10\nrss_end_kib=%11\npeak_rss_kib=%12\nseconds=%13\nworker_stopped=%14\n")
              .arg(cycles)
              .arg(done)
              .arg(failures)
              .arg(mismatches)
              .arg(downloads)
              .arg(confirmations)
              .arg(leakedChildren)
              .arg(extraDirectories)
              .arg(imageUnchanged ? 1 : 0)
              .arg(memoryAtStart.first)
              .arg(memoryAtEnd.first)
              .arg(memoryAtEnd.second)
              .arg(clock.elapsed() / 1000.0, 0, 'f', 1)
              .arg(stopped ? 1 : 0);
    if (!reportPath.isEmpty()) {
        QFile report(reportPath);
        if (report.open(QIODevice::WriteOnly))
            report.write(summary.toUtf8());
    }
    std::printf("%s", qPrintable(summary));
    const bool good = failures == 0 && mismatches == 0 && leakedChildren == 0 && extraDirectories == 0
        && imageUnchanged && stopped;
    return good ? 0 : 1;
}
