// The upgrade program with a clock on its flow. It runs the program's own start-up
// and event loop, as main.cpp does, and writes a time-stamped line to standard
// output for every step of the flow the benchmarks time:
//
//   @bench <CLOCK_MONOTONIC ns> <event> [status line or progress bar caption]
//
// With VANTORA_BENCH_CLICK=1 it presses the install button the first time an
// upgrade becomes possible, just as the worker begins the pause before it looks
// at requests, so that every run waits the same full period.
#include "appobjects.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "progressbar.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"

#include <QApplication>
#include <QAtomicInt>
#include <QLabel>
#include <QMetaObject>

#include <cstdio>
#include <ctime>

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
                QMetaObject::invokeMethod(qApp, clickInstallButton, Qt::QueuedConnection);
        },
        direct);
}

} // namespace

int main(int argc, char *argv[])
{
    mark("process");
    QApplication application(argc, argv);
    if (!setupApplication())
        return 1;
    instrument();
    mark("shown", statusText());
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}
