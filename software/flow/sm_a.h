#pragma once

#include "deviceinfo.h"
#include "dfulist.h"
#include "toolrunner.h"
#include "workerrequest.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

// The device worker: the only code that talks to the unit. Its loop polls for a
// unit in DFU mode, identifies each newly seen unit once and, while that unit stays
// connected, serves the download and verify requests of the upgrade flow. Every
// tool run blocks, which is why this lives on its own thread; everything it finds
// out leaves it through queued signals.
class SM_A : public QThread
{
    Q_OBJECT

public:
    SM_A(const QString &dfuImagePath, const QString &rawImagePath, const QString &readBackPath,
         QObject *parent = nullptr);
    ~SM_A() override;

    // Posted by the upgrade flow; a request belongs to the unit connected when it
    // was posted and is dropped (or, for a verification, answered as differing)
    // once that unit is gone.
    void setRequest(WorkerRequest code);
    WorkerRequest request() const;

    void requestStop();
    bool isStopRequested() const;

    // True while the firmware is being written to the unit's flash. Cutting that
    // write short leaves the unit without a bootable image, so stopping waits for it.
    bool isWriting() const { return m_writing.load(); }

    // True while any tool run of the worker is under way: a listing, an
    // identification, a read-back or the write. The tool holds the unit and the
    // runner's records while it runs, so the thread is never ended from outside
    // then; the runs that are not a write end within the tool's own USB time-outs,
    // and the worker stops at the next pause after one.
    bool isInToolRun() const { return m_toolRuns.load() > 0; }

    // The product the embedded firmware is for. The worker writes only a unit whose
    // OTP area is blank or names this product (type and variant bytes). Set before
    // the thread starts.
    void setDesiredProduct(const ProductInfo &desiredProduct, bool desiredValid);

    // Logs the worker's own signals at debug level, polling signals only once in a row.
    void connectDebugTrace();

    // Pause before a scan while no unit is connected.
    unsigned noDevicePeriod = 200;
    // Pause between checks while a unit is connected, and between the scans that
    // wait out a unit that could not be identified.
    unsigned devicePeriod = 200;

signals:
    void sig_NoDevConn();
    // Carries the record exactly as identified: the worker resets its own record
    // at the next pass through A1, possibly before the flow has judged this one.
    void sig_DevConn(const DeviceInfo &deviceInfo);
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(const QString &message);
    void sig_FwDownloading();
    void sig_FwDownloaded();
    // Emitted just before sig_FwDownloaded: the unit written, the tool's code of the write, its
    // standard output and its standard error. The flow goes on alike whatever they
    // say; the window tells the user how the write ended.
    void sig_FwWriteEnded(const QString &serial, int code, const QString &output, const QString &errorOutput);
    void sig_FwUploading();
    // The share of the running write or read-back done, 0 to 100, as the tool
    // reports it; a tool that prints no progress never raises it.
    void sig_FwProgress(int percent);
    // More than one unit in DFU mode is on the bus (true), or no longer (false).
    // Emitted only when that changes; none of them is used meanwhile.
    void sig_MultipleUnits(bool multiple);
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    // How a check of the unit with this serial ended (a CheckOutcome as int), with
    // the read-back's code, standard output and standard error, or the problem
    // that kept a successful read from being compared. Emitted just before
    // sig_FwUploadedMatches or sig_FwUploadedDiffers; a read-back that failed is
    // followed by sig_FwUploadedDiffers, so the flow offers the write again.
    void sig_FwCheckEnded(const QString &serial, int outcome, int code, const QString &output,
                          const QString &errorOutput, const QString &problem);
    // After every listing: what it found, and the tool's lines about a unit in DFU
    // mode that it could not open (often none). Emitted on the worker's thread.
    void sig_Listed(const DfuDeviceList &list);
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    void sig_A3_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();

protected:
    void run() override;

private:
    void runLoop();
    enum class Next { A0, A2, A4, A7, Stop };

    Next scan();
    Next waitOutErroneousUnit();
    Next connected();
    Next download();
    // Lists the units on the bus and reports the listing with sig_Listed.
    DfuDeviceList listUnits();
    // Sleeps for the period; returns false as soon as a stop is requested. With
    // `endOnRequest` it also ends, returning true, once a request is waiting.
    bool pause(unsigned milliseconds, bool endOnRequest = false);
    WorkerRequest takeRequest();
    // Settles a request left over from a unit that is gone; returns true when a
    // verification was answered with sig_FwUploadedDiffers.
    bool settleStaleRequest(const char *where);
    bool mayWriteCurrentUnit();
    bool beginWrite();
    // Tells the window and the log when more than one unit appears or leaves.
    void noteMultipleUnits(const DfuDeviceList &list);
    // Turns the tool's progress lines into sig_FwProgress, each share once.
    ToolOutputSink progressSink();

    DeviceInfo m_deviceInfo;
    QString m_dfuImagePath;
    QString m_rawImagePath;
    QString m_readBackPath;
    QString m_currentSerial;
    WorkerRequest m_request = NoRequest;
    bool m_stop = false;
    mutable QMutex m_mutex;
    // Wakes a pausing worker when a stop or a request is posted; used with m_mutex.
    QWaitCondition m_wake;

    std::atomic<bool> m_writing { false };
    // Tool runs under way on the worker's thread (one at a time; counted so that a
    // run inside another's helper cannot clear the mark early).
    std::atomic<int> m_toolRuns { 0 };
    class ToolRunMark;
    ProductInfo m_desiredProduct;
    bool m_desiredValid = false;
    // Touched only by the worker thread (and by the debug handlers running on it).
    bool m_firstPass = true;
    bool m_lastWasPolling = false;
    int m_lastShare = -1;
    bool m_multipleUnits = false;
};
