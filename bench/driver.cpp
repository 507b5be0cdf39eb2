// The upgrade program with a clock on its flow. It runs the program's own start-up
// and event loop, as main.cpp does, and writes a time-stamped line to standard
// output for every step of the flow the benchmarks time:
//
//   @bench <CLOCK_MONOTONIC ns> <event> [status line or progress bar caption]
//
// With VANTORA_BENCH_CLICK=1 it presses the install button the first time an
// upgrade becomes possible, just as the worker begins the pause before it looks
// at requests, so that every run waits the same full period.
//
// With VANTORA_BENCH_SPAWN_PROBE=N it starts the listing N times on a thread of
// its own, once through the program's tool runner and once through posix_spawn
// (VANTORA_BENCH_SPAWN_GAP_MS apart), prints the CPU time that thread spent per
// start for each, and quits:
//
//   @bench <ns> spawn-probe runTool=<ms> posix_spawn=<ms> runs=<N>
//
// With VANTORA_BENCH_SETTINGS_PROBE=1 it first reads the GUI settings the way
// start-up does and prints how long that took (start-up then reads them again):
//
//   @bench <ns> settings-read <ms>
#include "appobjects.h"
#include "glintegration.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "progressbar.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "toolrunner.h"
#include "workdir.h"

#include <QApplication>
#include <QAtomicInt>
#include <QLabel>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void mark(const char *event, const QString &detail = QString())
{
    const QByteArray text = detail.simplified().toUtf8();
    std::fprintf(stdout, "@bench %lld %s%s%s\n", monotonicNs(), event, text.isEmpty() ? "" : " ",
                 text.constData());
    std::fflush(stdout);
}

QString statusText()
{
    return mainWindow && mainWindow->statusLabel ? mainWindow->statusLabel->text() : QString();
}

// The caption of the progress bar, where the outcome of a transfer is shown.
QString progressText()
{
    return mainWindow && mainWindow->progressBar ? mainWindow->progressBar->format() : QString();
}

// 0: no click wanted, 1: click at the next pause of the worker, 2: clicked.
QAtomicInt clickState;

void clickInstallButton()
{
    mark("click");
    if (mainWindow && mainWindow->installButton)
        mainWindow->installButton->click();
}

void instrument()
{
    // Connected after the program's own wiring, so the status line already shows
    // what the flow step put there.
    const auto status = [](const char *name) { return [name] { mark(name, statusText()); }; };
    const auto progress = [](const char *name) { return [name] { mark(name, progressText()); }; };
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, status("DeviceConnected"));
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, status("UpgradeImpossible"));
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, status("DifferingRevision"));
    QObject::connect(sm_B, &SM_B::sig_DoDownload, progress("DoDownload"));
    QObject::connect(sm_B, &SM_B::sig_UploadingVerifying, progress("UploadingVerifying"));
    QObject::connect(sm_B, &SM_B::sig_FwMatches, progress("FwMatches"));
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, progress("FwDiffers"));
    QObject::connect(sm_B, &SM_B::sig_InvalidProduct, status("InvalidProduct"));
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, [] {
        mark("UpgradePossible", statusText());
        clickState.testAndSetOrdered(0, qEnvironmentVariableIntValue("VANTORA_BENCH_CLICK") == 1 ? 1 : 0);
    });

    // The worker's own steps, stamped on its thread when they happen.
    const auto worker = [](const char *name) { return [name] { mark(name); }; };
    const auto direct = Qt::DirectConnection;
    QObject::connect(sm_A, &SM_A::sig_readingInfo, sm_A, worker("readingInfo"), direct);
    QObject::connect(sm_A, &SM_A::sig_DevConn, sm_A, worker("DevConn"), direct);
    QObject::connect(sm_A, &SM_A::sig_FwDownloading, sm_A, worker("FwDownloading"), direct);
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, sm_A, worker("FwDownloaded"), direct);
    QObject::connect(sm_A, &SM_A::sig_FwUploading, sm_A, worker("FwUploading"), direct);
    QObject::connect(sm_A, &SM_A::sig_FwUploadedMatches, sm_A, worker("FwUploadedMatches"), direct);
    QObject::connect(sm_A, &SM_A::sig_FwUploadedDiffers, sm_A, worker("FwUploadedDiffers"), direct);
    QObject::connect(sm_A, &SM_A::sig_scanning, sm_A, worker("scanning"), direct);
    QObject::connect(
        sm_A, &SM_A::sig_A4_entered, sm_A,
        [] {
            if (clickState.testAndSetOrdered(1, 2))
#if QT_VERSION >= QT_VERSION_CHECK(5, 10, 0)
                QMetaObject::invokeMethod(qApp, clickInstallButton, Qt::QueuedConnection);
#else
            {
                // No functor form before 5.10: the button's own slot, queued to its thread.
                mark("click");
                QMetaObject::invokeMethod(mainWindow->installButton, "click", Qt::QueuedConnection);
            }
#endif
        },
        direct);
}

double threadCpuMs()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// The listing as a plain spawn, its output read through a pipe as the runner reads it.
void spawnListing(const QByteArray &tool)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char *argv[] = { const_cast<char *>(tool.constData()), const_cast<char *>("-d"),
                     const_cast<char *>("0483"), const_cast<char *>("-l"), nullptr };
    pid_t child = 0;
    const int spawned = posix_spawn(&child, tool.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    char buffer[4096];
    while (read(pipeEnds[0], buffer, sizeof buffer) > 0) { }
    close(pipeEnds[0]);
    if (spawned == 0)
        waitpid(child, nullptr, 0);
}

void spawnProbe(int runs)
{
    std::thread([runs] {
        const QByteArray tool = toolPath().toLocal8Bit();
        // The worker pauses between two listings; so does the probe, since a start
        // after a pause finds less of what it touches in the caches.
        const unsigned gapMs = unsigned(qEnvironmentVariableIntValue("VANTORA_BENCH_SPAWN_GAP_MS"));
        double runner = 0;
        double spawn = 0;
        for (int i = 0; i < runs; ++i) {
            QThread::msleep(gapMs);
            double start = threadCpuMs();
            runTool(List);
            runner += threadCpuMs() - start;
            QThread::msleep(gapMs);
            start = threadCpuMs();
            spawnListing(tool);
            spawn += threadCpuMs() - start;
        }
        runner /= runs;
        spawn /= runs;
        mark("spawn-probe",
             QStringLiteral("runTool=%1 posix_spawn=%2 runs=%3")
                 .arg(runner, 0, 'f', 3)
                 .arg(spawn, 0, 'f', 3)
                 .arg(runs));
        QMetaObject::invokeMethod(qApp, "quit", Qt::QueuedConnection);
    }).detach();
}

} // namespace

int main(int argc, char *argv[])
{
    mark("process");
    leaveOutGlIntegration(argc, argv);
    leaveOutRegexJit();
    QApplication application(argc, argv);
    if (qEnvironmentVariableIntValue("VANTORA_BENCH_SETTINGS_PROBE") == 1) {
        const long long start = monotonicNs();
        loadGuiConfig(QStringLiteral(":resources/settings_GUI.json"), 0, QString());
        mark("settings-read", QString::number((monotonicNs() - start) / 1e6, 'f', 3));
    }
    if (!setupApplication())
        return 1;
    instrument();
    mark("shown", statusText());
    if (const int runs = qEnvironmentVariableIntValue("VANTORA_BENCH_SPAWN_PROBE"))
        QTimer::singleShot(0, qApp, [runs] { spawnProbe(runs); });
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}
