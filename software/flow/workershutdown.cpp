#include "workershutdown.h"

#include "racedetectormarks.h"
#include "sm_a.h"

#include <QDebug>
#include <QElapsedTimer>

namespace {

// How often stopWorker looks whether a firmware write has ended.
constexpr unsigned PauseSliceMs = 20;

bool ended(SM_A *worker, int waitMs)
{
    if (!worker->wait(static_cast<unsigned long>(waitMs)))
        return false;
    VANTORA_TSAN_ACQUIRE(worker);
    return true;
}

} // namespace

bool stopWorker(SM_A *worker, int waitMs, int toolRunWaitMs)
{
    if (!worker)
        return true;
    worker->requestStop();
    if (ended(worker, waitMs))
        return true;
    qWarning() << "Oops, SM_A not dead yet";
    if (worker->isWriting())
        qInfo() << "SM_A is writing the firmware to the unit; it stops when the write has ended";
    else if (worker->isInToolRun())
        qInfo() << "SM_A is waiting for the flashing tool; it stops when the tool has ended";
    // A run that is not a write ends within the tool's own USB time-outs; a write
    // takes up to two minutes at the chip's speed. The worker pauses no more after
    // the stop request, so once no run is under way it ends at once.
    QElapsedTimer timer;
    timer.start();
    while (worker->isInToolRun() && timer.elapsed() < toolRunWaitMs) {
        if (ended(worker, int(PauseSliceMs)))
            return true;
    }
    if (ended(worker, waitMs))
        return true;
    qWarning() << "SM_A: the worker is still in a tool run after" << timer.elapsed()
               << "ms; it is left to end with the tool";
    return false;
}

void stopWorkerOnFinish(SM_A *worker)
{
    qInfo() << "Trying to stop sm_A";
    if (!worker)
        return;
    // After the stop request no tool run begins at a pause; one that runs is let
    // finish on the worker's thread, and the window stays responsive meanwhile.
    // The worker ends after it; the shutdown waits for that.
    worker->requestStop();
    if (worker->isWriting()) {
        qInfo() << "SM_A is writing the firmware to the unit; it stops when the write has ended";
        return;
    }
    // Pausing, it ends at once, and a listing within a moment; a longer run (a
    // read-back) is not waited for beyond that, nor cut off: the shutdown waits
    // for it.
    if (ended(worker, 1000))
        return;
    qWarning() << "Oops, SM_A not dead yet";
    qInfo() << "SM_A is waiting for the flashing tool; it stops when the tool has ended";
}

bool shutdownWorker(SM_A *&worker, int waitMs, int toolRunWaitMs)
{
    if (!worker)
        return true;
    SM_A *const stopping = worker;
    worker = nullptr;
    if (!stopWorker(stopping, waitMs, toolRunWaitMs)) {
        qWarning() << "SM_A: left running at exit";
        return false;
    }
    delete stopping;
    return true;
}
