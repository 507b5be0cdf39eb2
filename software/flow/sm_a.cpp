#include "sm_a.h"

#include "desiredproduct.h"
#include "dfulist.h"
#include "dfuprogress.h"
#include "identification.h"
#include "productinfo.h"
#include "racedetectormarks.h"
#include "toolrunner.h"
#include "transfer.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>

#include <memory>

namespace {

// Holds the worker's mutex for one access to the request or the stop flag. Qt 5's
// QMutex works inside the Qt library, where ThreadSanitizer cannot see it order
// the accesses; in a sanitizer build the lock says so itself.
class WorkerLocker
{
public:
    explicit WorkerLocker(QMutex *mutex)
        : m_locker(mutex)
        , m_mutex(mutex)
    {
        VANTORA_TSAN_ACQUIRE(m_mutex);
    }
    ~WorkerLocker() { VANTORA_TSAN_RELEASE(m_mutex); }
    WorkerLocker(const WorkerLocker &) = delete;
    WorkerLocker &operator=(const WorkerLocker &) = delete;

private:
    QMutexLocker m_locker;
    QMutex *m_mutex;
};

// While a unit that could not be read stays listed, it is tried again this often.
constexpr qint64 UnreadableRetryMs = 3000;

bool listsExactly(const DfuDeviceList &list, const QString &serial)
{
    return list.status == 0 && list.serials.size() == 1 && list.serials.first() == serial;
}

} // namespace

// Marks a tool run of the worker from its start to its end, whichever way it ends.
class SM_A::ToolRunMark
{
public:
    explicit ToolRunMark(SM_A *worker)
        : m_worker(worker)
    {
        ++m_worker->m_toolRuns;
    }
    ~ToolRunMark() { --m_worker->m_toolRuns; }
    ToolRunMark(const ToolRunMark &) = delete;
    ToolRunMark &operator=(const ToolRunMark &) = delete;

private:
    SM_A *m_worker;
};

SM_A::SM_A(const QString &dfuImagePath, const QString &rawImagePath, const QString &readBackPath,
           QObject *parent)
    : QThread(parent)
    , m_dfuImagePath(dfuImagePath)
    , m_rawImagePath(rawImagePath)
    , m_readBackPath(readBackPath)
{
    // sig_DevConn carries a DeviceInfo through queued connections.
    registerDeviceMetaTypes();
    qRegisterMetaType<DfuDeviceList>("DfuDeviceList");
    qDebug() << "SM_A created";
}

SM_A::~SM_A()
{
    {
        WorkerLocker locker(&m_mutex);
        m_stop = true;
        m_wake.wakeAll();
    }
    qDebug() << "SM_A: Waiting in dtor";
    wait();
    VANTORA_TSAN_ACQUIRE(this);
}

void SM_A::setRequest(WorkerRequest code)
{
    WorkerLocker locker(&m_mutex);
    m_request = code;
    // A worker pausing with a unit connected takes the request at once: the click
    // that starts a write, and the check due when a written unit is back, would
    // otherwise wait out the rest of the pause.
    m_wake.wakeAll();
}

WorkerRequest SM_A::request() const
{
    WorkerLocker locker(&m_mutex);
    return m_request;
}

WorkerRequest SM_A::takeRequest()
{
    // Reading and clearing in one step: a request posted in between would
    // otherwise be wiped out unseen.
    WorkerLocker locker(&m_mutex);
    const WorkerRequest taken = m_request;
    m_request = NoRequest;
    return taken;
}

void SM_A::requestStop()
{
    WorkerLocker locker(&m_mutex);
    m_stop = true;
    m_wake.wakeAll();
}

bool SM_A::isStopRequested() const
{
    WorkerLocker locker(&m_mutex);
    return m_stop;
}

void SM_A::setDesiredProduct(const ProductInfo &desiredProduct, bool desiredValid)
{
    m_desiredProduct = desiredProduct;
    m_desiredValid = desiredValid;
}

void SM_A::connectDebugTrace()
{
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";
    const auto trace = [this](const char *name, bool polling) {
        return [this, name, polling]() {
            const bool pollingName = qstrcmp(name, "NoDevConn") == 0 || qstrcmp(name, "scanning") == 0;
            if (!(m_lastWasPolling && pollingName))
                qDebug() << QStringLiteral("SM_A: /sig_") + QLatin1String(name);
            m_lastWasPolling = polling;
        };
    };
    connect(this, &SM_A::sig_NoDevConn, this, trace("NoDevConn", true), Qt::DirectConnection);
    connect(this, &SM_A::sig_scanning, this, trace("scanning", true), Qt::DirectConnection);
    connect(this, &SM_A::sig_readingInfo, this, trace("readingInfo", false), Qt::DirectConnection);
    connect(this, &SM_A::sig_DevConn, this, trace("DevConn", false), Qt::DirectConnection);
    connect(this, &SM_A::sig_FwDownloading, this, trace("FwDownloading", false), Qt::DirectConnection);
    connect(this, &SM_A::sig_FwDownloaded, this, trace("FwDownloaded", false), Qt::DirectConnection);
    connect(this, &SM_A::sig_FwUploading, this, trace("FwUploading", false), Qt::DirectConnection);
    connect(this, &SM_A::sig_FwUploadedDiffers, this, trace("FwUploadedDiffers", false),
            Qt::DirectConnection);
    connect(this, &SM_A::sig_FwUploadedMatches, this, trace("FwUploadedMatches", false),
            Qt::DirectConnection);
}

bool SM_A::pause(unsigned milliseconds, bool endOnRequest)
{
    // One wait per pause, cut short by a stop request. The worker pauses twice a
    // second for as long as the program runs; waking it in between only to look at
    // the stop flag cost about as much CPU time as the listings it waits for.
    QElapsedTimer timer;
    timer.start();
    WorkerLocker locker(&m_mutex);
    while (!m_stop) {
        const qint64 left = qint64(milliseconds) - timer.elapsed();
        if (left <= 0 || (endOnRequest && m_request != NoRequest))
            return true;
        // The wait gives the mutex up and takes it back.
        VANTORA_TSAN_RELEASE(&m_mutex);
        m_wake.wait(&m_mutex, static_cast<unsigned long>(left));
        VANTORA_TSAN_ACQUIRE(&m_mutex);
    }
    return false;
}

bool SM_A::settleStaleRequest(const char *where)
{
    switch (takeRequest()) {
    case DownloadRequest:
        qInfo() << "SM_A: download request dropped" << where
                << "- it was meant for a unit that is no longer connected";
        return false;
    case VerifyRequest:
        // The flow waits in its verifying state for an answer; the unit it wanted
        // checked is gone, so the answer is that its flash does not match.
        qInfo() << "SM_A: verify request answered as differing" << where
                << "- it was meant for a unit that is no longer connected";
        emit sig_FwUploadedDiffers();
        return true;
    default:
        return false;
    }
}

void SM_A::run()
{
    runLoop();
    // Waiting for the thread goes through Qt, which the race detector cannot see
    // into: this marks everything the loop did as done before a wait returns.
    VANTORA_TSAN_RELEASE(this);
}

void SM_A::runLoop()
{
    Next next = Next::A0;
    for (;;) {
        switch (next) {
        case Next::A0:
            emit sig_A0_entered();
            m_currentSerial.clear();
            emit sig_A1_entered();
            if (isStopRequested())
                return;
            settleStaleRequest("at A1");
            m_deviceInfo = DeviceInfo();
            emit sig_NoDevConn();
            if (m_firstPass)
                m_firstPass = false;
            else if (!pause(noDevicePeriod))
                return;
            next = scan();
            break;
        case Next::A2:
            next = scan();
            break;
        case Next::A4:
            next = connected();
            break;
        case Next::A7:
            next = waitOutErroneousUnit();
            break;
        case Next::Stop:
            return;
        }
    }
}

SM_A::Next SM_A::scan()
{
    // After a read-back or a write that a stop request came during: no listing
    // more, the worker ends.
    if (isStopRequested())
        return Next::Stop;
    emit sig_A2_entered();
    emit sig_scanning();
    const DfuDeviceList list = listUnits();
    noteMultipleUnits(list);
    if (list.status != 0 || list.serials.size() != 1)
        return Next::A0;
    const QString serial = list.serials.first();
    if (serial == m_currentSerial)
        return Next::A4;

    emit sig_readingInfo();
    settleStaleRequest("for a new unit");
    emit sig_NoDevConn();
    m_currentSerial = serial;
    // identifyDevice fills only what it finds; without the reset a replaced unit
    // would keep the revision of the unit before it.
    m_deviceInfo = DeviceInfo();
    ToolResult result;
    {
        const ToolRunMark inRun(this);
        result = identifyDevice(serial, m_deviceInfo);
    }
    m_deviceInfo.serial = serial;
    if (result.code != 0) {
        // The window can only say that the unit could not be read; why goes to the log.
        // What the tool printed past the runner's bound is quoted by the run's own
        // record already, once: megabytes again here would say nothing more.
        const QString cut = QStringLiteral("(the tool printed more than %1 bytes; the record of its run has "
                                           "what was kept)")
                                .arg(toolStreamLimitBytes);
        QStringList reason;
        for (const QString &part : { result.errorCut ? cut : result.errorOutput.trimmed(),
                                     result.outputCut ? cut : result.output.trimmed() }) {
            if (!part.isEmpty())
                reason << part;
        }
        qWarning() << "SM_A: unit" << serial << "is connected but could not be read (code" << result.code
                   << "):" << reason.join(QLatin1Char('\n'));
        emit sig_DeviceError(result.output);
        emit sig_A7_entered();
        emit sig_scanning();
        return Next::A7;
    }
    // Nobody can have asked anything about this unit before it is announced; a
    // request that came in while it was read belongs to the unit before it. A
    // verification answered here leaves the flow outside its waiting state, so it
    // is told once more that the old unit is gone before the new one is announced.
    if (settleStaleRequest("before a new unit is announced"))
        emit sig_NoDevConn();
    emit sig_DevConn(m_deviceInfo);
    return Next::A4;
}

SM_A::Next SM_A::waitOutErroneousUnit()
{
    // A unit that another program held open can be read once it lets go: while it
    // stays listed it is tried again now and then, quietly (the first failure is in
    // the log), so that the user need not reconnect it.
    QElapsedTimer sinceTried;
    sinceTried.start();
    for (;;) {
        if (!pause(devicePeriod))
            return Next::Stop;
        if (!listsExactly(listUnits(), m_currentSerial))
            return Next::A0;
        if (sinceTried.elapsed() < UnreadableRetryMs)
            continue;
        sinceTried.restart();
        DeviceInfo info;
        bool identified = false;
        {
            const ToolRunMark inRun(this);
            identified = identifyDevice(m_currentSerial, info).code == 0;
        }
        if (!identified) {
            qDebug() << "SM_A: unit" << m_currentSerial << "still cannot be read";
            continue;
        }
        info.serial = m_currentSerial;
        m_deviceInfo = info;
        qInfo() << "SM_A: unit" << m_currentSerial << "can be read now";
        if (settleStaleRequest("before a unit read again is announced"))
            emit sig_NoDevConn();
        emit sig_DevConn(m_deviceInfo);
        return Next::A4;
    }
}

SM_A::Next SM_A::connected()
{
    emit sig_A4_entered();
    if (isStopRequested())
        return Next::Stop;
    if (!pause(devicePeriod, true))
        return Next::Stop;
    switch (takeRequest()) {
    case DownloadRequest:
        return download();
    case VerifyRequest: {
        emit sig_A6_entered();
        emit sig_FwUploading();
        CheckResult check;
        {
            const ToolRunMark inRun(this);
            check = checkFirmware(m_rawImagePath, m_readBackPath, m_currentSerial, progressSink());
        }
        emit sig_FwCheckEnded(m_currentSerial, int(check.outcome), int(check.read.code), check.read.output,
                              check.read.errorOutput, check.problem);
        switch (check.outcome) {
        case CheckOutcome::Matched:
            qDebug() << "Uploaded FW matches";
            emit sig_FwUploadedMatches();
            break;
        case CheckOutcome::Differed:
            qDebug() << "Uploaded FW does not match";
            emit sig_FwUploadedDiffers();
            break;
        case CheckOutcome::ReadFailed: {
            // Nothing was compared: the flow offers the write again as after a
            // difference, but neither the log nor the window call this one.
            const QString why = !check.problem.isEmpty() ? check.problem
                : !check.read.startError.isEmpty()       ? check.read.startError
                                                         : check.read.errorOutput.trimmed();
            qWarning().noquote() << QStringLiteral(
                                        "SM_A: the check of unit %1 could not be made: the read-back "
                                        "failed (code %2)%3")
                                        .arg(m_currentSerial)
                                        .arg(check.read.code)
                                        .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why);
            emit sig_FwUploadedDiffers();
            break;
        }
        }
        return Next::A2;
    }
    default:
        return Next::A2;
    }
}

bool SM_A::mayWriteCurrentUnit()
{
    // The tool writes whichever single unit is in DFU mode, and the last check is a
    // whole device period old: a unit swapped in since then must not be written
    // unchecked.
    const DfuDeviceList list = listUnits();
    if (!listsExactly(list, m_currentSerial)) {
        qWarning() << "SM_A: download dropped: unit" << m_currentSerial
                   << "is no longer the only unit in DFU mode; found" << list.serials;
        return false;
    }
    if (!m_deviceInfo.valid
        || !(m_deviceInfo.otp_info.blank
             || isDesiredProduct(m_deviceInfo, m_desiredProduct, m_desiredValid))) {
        qWarning() << "SM_A: download dropped: unit" << m_currentSerial
                   << "is not of the product the firmware is for";
        return false;
    }
    return true;
}

DfuDeviceList SM_A::listUnits()
{
    DfuDeviceList list;
    {
        const ToolRunMark inRun(this);
        list = listDfuDevices();
    }
    // Whoever follows the tool's view of the bus (the driver notice) sees every
    // listing, and is never asked more often than the worker lists.
    emit sig_Listed(list);
    return list;
}

void SM_A::noteMultipleUnits(const DfuDeviceList &list)
{
    // Every tool run names its unit by serial, but the program cannot tell which of
    // two units the user means to upgrade, and a write must never go to a unit the
    // user did not choose: with two, none is used. Said once per change: the scan
    // repeats twice a second.
    const bool multiple = list.verdict == multiple_dfu_devices;
    if (multiple == m_multipleUnits)
        return;
    m_multipleUnits = multiple;
    if (multiple)
        qWarning().noquote() << QStringLiteral(
                                    "SM_A: more than one unit is connected in DFU mode (serials %1); "
                                    "only one may be, and none is used until only one is left")
                                    .arg(list.serials.join(QStringLiteral(", ")));
    else
        qInfo() << "SM_A: no longer more than one unit connected";
    emit sig_MultipleUnits(multiple);
}

ToolOutputSink SM_A::progressSink()
{
    // One reader per tool run; the sink runs on this thread while the tool runs.
    m_lastShare = -1;
    auto reader = std::make_shared<DfuProgressReader>();
    return [this, reader](const QByteArray &chunk) {
        for (const DfuProgress &progress : reader->feed(chunk)) {
            // Erasing writes nothing yet: the share of a write is that of its bytes.
            const int share = progress.phase == DfuProgress::Erase ? 0 : progress.percent;
            if (share != m_lastShare) {
                m_lastShare = share;
                emit sig_FwProgress(share);
            }
        }
    };
}

bool SM_A::beginWrite()
{
    // Marked under the same lock as the stop flag, so a stop handler either sees the
    // write running or the write never starts.
    WorkerLocker locker(&m_mutex);
    if (m_stop)
        return false;
    m_writing = true;
    return true;
}

SM_A::Next SM_A::download()
{
    if (!mayWriteCurrentUnit())
        return Next::A0;
    if (!beginWrite()) {
        qInfo() << "SM_A: download not started, the worker is stopping";
        return Next::Stop;
    }
    emit sig_A5_entered();
    emit sig_FwDownloading();
    // How the write ended goes to the log and the unit's history (by
    // sig_FwWriteEnded); the flow goes on to look for the unit either way.
    ToolResult written;
    {
        const ToolRunMark inRun(this);
        written = runFirmwareDownload(m_rawImagePath, m_currentSerial, progressSink());
    }
    m_writing = false;
    emit sig_FwWriteEnded(m_currentSerial, int(written.code), written.output, written.errorOutput);
    emit sig_FwDownloaded();
    return Next::A0;
}
