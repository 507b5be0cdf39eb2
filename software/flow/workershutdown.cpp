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

bool stopWorker(SM_A *worker, int waitMs, int writeWaitMs)
{
    if (!worker)
        return true;
    worker->requestStop();
    if (ended(worker, waitMs))
        return true;
    qWarning() << "Oops, SM_A not dead yet";
    if (worker->isWriting()) {
        qInfo() << "SM_A is writing the firmware to the unit; it stops when the write has ended";
        QElapsedTimer timer;
        timer.start();
        while (worker->isWriting() && timer.elapsed() < writeWaitMs) {
            if (ended(worker, int(PauseSliceMs)))
                return true;
        }
        if (ended(worker, waitMs))
            return true;
        qWarning() << "SM_A: the firmware write did not end within" << writeWaitMs << "ms";
    }
    qWarning() << "SM_A: terminating the worker thread";
    worker->terminate();
    if (ended(worker, 5000))
        return true;
    qWarning() << "SM_A: the worker thread did not end after termination";
    return false;
}

void stopWorkerOnFinish(SM_A *worker)
{
    qInfo() << "Trying to stop sm_A";
    if (worker) {
        // After the stop request no write can begin; one that runs is let finish on
        // the worker's thread, and the window stays responsive meanwhile. The worker
        // ends after it; the shutdown waits for that.
        worker->requestStop();
        if (worker->isWriting()) {
            qInfo() << "SM_A is writing the firmware to the unit; it stops when the write has ended";
            return;
        }
    }
    stopWorker(worker, 1000);
}

bool shutdownWorker(SM_A *&worker, int waitMs, int writeWaitMs)
{
    if (!worker)
        return true;
    SM_A *const stopping = worker;
    worker = nullptr;
    if (!stopWorker(stopping, waitMs, writeWaitMs)) {
        qWarning() << "SM_A: left running at exit";
        return false;
    }
    delete stopping;
    return true;
}
