/*
 * Gives flow tests a simulated unit, a log of what the two state machines emit, and a way to read
 * what the process prints. SimulatedBus prepares a private directory and passes its paths on
 * through environment variables, which are process-wide, so a later bus redirects an earlier one.
 * Tests then pick a configuration, drive a worker, and compare SignalRecorder's ordered names with
 * the trace and flash files left in that directory. prepareProcess must run before a flow that
 * needs the firmware binary, since the bus only names that file.
 */
#include "flowtestsupport.h"

#include "simulatorbackend.h"
#include "sm_a.h"
#include "sm_b.h"
#include "toolrunner.h"
#include "workdir.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

// Usable only inside SignalRecorder, as it captures this. The lambda takes no parameters, so
// signal arguments are dropped; with this as context, the connection ends with the recorder.
#define RECORD(object, signal, name) connect(object, signal, this, [this] { names << QStringLiteral(name); })

SignalRecorder::SignalRecorder(SM_A *worker)
{
    RECORD(worker, &SM_A::sig_NoDevConn, "NoDevConn");
    // Each DevConn name is paired with one entry in reported, so the second DevConn belongs to
    // reported.at(1). DeviceError and errors pair up the same way.
    connect(worker, &SM_A::sig_DevConn, this, [this](const DeviceInfo &info) {
        names << QStringLiteral("DevConn");
        reported << info;
    });
    RECORD(worker, &SM_A::sig_scanning, "scanning");
    RECORD(worker, &SM_A::sig_readingInfo, "readingInfo");
    connect(worker, &SM_A::sig_DeviceError, this, [this](const QString &message) {
        names << QStringLiteral("DeviceError");
        errors << message;
    });
    RECORD(worker, &SM_A::sig_FwDownloading, "FwDownloading");
    RECORD(worker, &SM_A::sig_FwDownloaded, "FwDownloaded");
    RECORD(worker, &SM_A::sig_FwUploading, "FwUploading");
    RECORD(worker, &SM_A::sig_FwUploadedDiffers, "FwUploadedDiffers");
    RECORD(worker, &SM_A::sig_FwUploadedMatches, "FwUploadedMatches");
    RECORD(worker, &SM_A::sig_A0_entered, "A0");
    RECORD(worker, &SM_A::sig_A1_entered, "A1");
    RECORD(worker, &SM_A::sig_A2_entered, "A2");
    RECORD(worker, &SM_A::sig_A3_entered, "A3");
    RECORD(worker, &SM_A::sig_A4_entered, "A4");
    RECORD(worker, &SM_A::sig_A5_entered, "A5");
    RECORD(worker, &SM_A::sig_A6_entered, "A6");
    RECORD(worker, &SM_A::sig_A7_entered, "A7");
}

SignalRecorder::SignalRecorder(SM_B *machine)
{
    RECORD(machine, &SM_B::sig_UpgradeImpossible, "UpgradeImpossible");
    RECORD(machine, &SM_B::sig_UpgradePossible, "UpgradePossible");
    RECORD(machine, &SM_B::sig_DifferingRevision, "DifferingRevision");
    RECORD(machine, &SM_B::sig_DoDownload, "DoDownload");
    RECORD(machine, &SM_B::sig_UploadingVerifying, "UploadingVerifying");
    RECORD(machine, &SM_B::sig_FwMatches, "FwMatches");
    RECORD(machine, &SM_B::sig_FwDiffers, "FwDiffers");
    RECORD(machine, &SM_B::sig_DeviceConnected, "DeviceConnected");
    RECORD(machine, &SM_B::sig_InvalidProduct, "InvalidProduct");
    for (QState *state : { machine->B1, machine->B2, machine->B3, machine->B4, machine->B6, machine->B7,
                           machine->B8, machine->B9 }) {
        // Only the first two characters of the object name are kept, so a state's objectName must
        // begin with its short name for tests to find it.
        connect(state, &QState::entered, this,
                [this, state] { names << QStringLiteral("entered ") + state->objectName().left(2); });
    }
}

// Returns the tail of the log starting at the given occurrence, counted from zero, or an empty
// list if there are too few. With A0, A1, A0, A2, asking for A0 and occurrence 1 skips index 0 and
// returns A0, A2.
QStringList SignalRecorder::from(const QString &name, int occurrence) const
{
    int seen = 0;
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i) == name && seen++ == occurrence)
            return names.mid(i);
    }
    return {};
}

StdoutCapture::StdoutCapture(const QString &path)
    : m_path(path)
{
    // Text already buffered belongs to the old output; without this flush it would land in the
    // capture file.
    std::fflush(stdout);
    m_saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    stop();
}

void StdoutCapture::stop()
{
    if (m_saved < 0)
        return;
    // Must come before descriptor 1 is restored, or the buffered end of the captured text would go
    // to the real output.
    std::fflush(stdout);
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
    // Marks the capture as ended, so the destructor's call after an explicit stop() does nothing.
    m_saved = -1;
}

// Call stop() first, since text still in the stdio buffer is not yet in the file. An unreadable
// file gives a marker line, so it cannot pass for a capture without output.
QStringList StdoutCapture::lines() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return { QStringLiteral("<no capture>") };
    // QtTest writes its own records of log messages to standard output as well.
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("device_has_valid_type(")))
            lines << line;
    }
    return lines;
}

namespace {

bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        // The rest of the path keeps its leading slash: from "/a/configs", the source
        // "/a/configs/x/unit.conf" gives "/x/unit.conf". Hence from must not end in a slash.
        const QString target = to + source.mid(from.size());
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

} // namespace

SimulatedBus::SimulatedBus()
{
    if (!m_dir.isValid())
        return;
    QDir(m_dir.path()).mkdir(QStringLiteral("state"));
    // Working on a copy lets addConfiguration add or replace units without touching the shared
    // configurations.
    copyTree(simulatorScriptPath(QStringLiteral("configs")), path(QStringLiteral("configs")));
    qputenv("DFU_SIMULATOR_STATE_DIR", QFile::encodeName(path(QStringLiteral("state"))));
    qputenv("DFU_SIMULATOR_CONFIG_DIR", QFile::encodeName(path(QStringLiteral("configs"))));
    qputenv("DFU_SIMULATOR_TRACE", QFile::encodeName(path(QStringLiteral("trace.txt"))));
    qputenv("DFU_SIMULATOR_FIRMWARE", QFile::encodeName(workFilePath(FirmwareBin)));
    qputenv("DFU_SIMULATOR_WRITE_SECONDS", "0");
    qputenv("DFU_SIMULATOR_REENTRY_SECONDS", "0.3");
}

bool SimulatedBus::select(const QString &configuration)
{
    return setupSimulationConfig(configuration) == 0;
}

bool SimulatedBus::addConfiguration(const QString &name, const QString &unitConf)
{
    const QString dir = path(QStringLiteral("configs/") + name);
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/unit.conf"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(unitConf.toUtf8()) > 0;
}

int SimulatedBus::runs(const QString &command) const
{
    QFile file(path(QStringLiteral("trace.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The closing tab makes the whole command match, so a longer command with the same beginning
    // is not counted.
    const QByteArray marker = "--dfu-util-command\t" + command.toUtf8() + '\t';
    int count = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(marker))
            ++count;
    }
    return count;
}

QByteArray SimulatedBus::writtenFlash() const
{
    QFile file(path(QStringLiteral("state/flash.bin")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The worker gets no parent here, so the caller has to see to its deletion.
SM_A *makeWorker(unsigned noDevicePeriod, unsigned devicePeriod)
{
    auto *worker = new SM_A(workFilePath(FirmwareDfu), workFilePath(FirmwareBin), workFilePath(UploadedFw));
    worker->noDevicePeriod = noDevicePeriod;
    worker->devicePeriod = devicePeriod;
    worker->setDesiredProduct(productOf(3), true);
    return worker;
}

QByteArray embeddedImage()
{
    QFile file(QStringLiteral(FIRMWARE_IMAGE));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool prepareProcess()
{
    // QFile::copy refuses to overwrite, so a leftover from an earlier run has to go first; a
    // failed removal shows up as a failed copy.
    QFile::remove(workFilePath(FirmwareBin));
    if (!QFile::copy(QStringLiteral(FIRMWARE_IMAGE), workFilePath(FirmwareBin)))
        return false;
    configureSimulator(false);
    return true;
}

void settle(int milliseconds)
{
    // Keeps the event loop running while waiting, so queued signals and timers are still
    // delivered.
    QTest::qWait(milliseconds);
}

ProductInfo productOf(quint8 type, quint32 variant)
{
    // The type fills the low eight bits and the variant starts at bit 8: type 3 with variant 2
    // gives 0x203.
    return makeProductInfo(quint32(type) | (variant << 8));
}

DeviceInfo unitRecord(bool valid, quint8 deviceType, const QString &revision, bool blank, quint32 variant)
{
    DeviceInfo info;
    info.valid = valid;
    info.device_type = deviceType;
    // As identification fills it: the device type is the OTP area's product type.
    info.otp_info.product = productOf(deviceType, variant);
    info.fw_revision = revision;
    info.otp_info.blank = blank;
    return info;
}
