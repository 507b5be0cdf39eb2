#include "transfer.h"

#include "dfulist.h"
#include "toolfile.h"
#include "toolrunner.h"
#include "workdir.h"

#include <QDebug>
#include <QFile>

#include <cstring>
#include <limits>

namespace {

constexpr int CompareChunkBytes = 64 * 1024;

} // namespace

bool appendUnitAddress(QStringList &arguments, const QString &serial)
{
    if (!isUnitSerial(serial)) {
        qWarning() << "Not starting the tool: the serial" << serial << "cannot address a unit";
        return false;
    }
    arguments << QStringLiteral("-S") << serial;
    return true;
}

qint32 downloadFirmware(const QString &imagePath, const QString &serial, const ToolOutputSink &onOutput)
{
    return runFirmwareDownload(imagePath, serial, onOutput).code;
}

ToolResult runFirmwareDownload(const QString &imagePath, const QString &serial,
                               const ToolOutputSink &onOutput)
{
    QStringList arguments { imagePath };
    if (!appendUnitAddress(arguments, serial))
        return ToolResult();
    return runTool(DownloadFw, arguments, onOutput);
}

namespace {

ToolResult runFlashUpload(const QString &outputPath, qint32 byteCount, const QString &serial,
                          const ToolOutputSink &onOutput)
{
    ToolResult result;
    // If an earlier read-back survived, a failed or skipped run would leave it to
    // be compared with the image, and a unit that was never read could pass.
    if (!removeStaleFile(outputPath)) {
        qInfo() << "Not reading flash back, could not remove the old file" << outputPath;
        return result;
    }
    QStringList arguments { QStringLiteral("-s"), QStringLiteral("0x08000000:") + QString::number(byteCount),
                            QStringLiteral("-U"), outputPath };
    if (!appendUnitAddress(arguments, serial))
        return result;
    return runTool(UploadFw, arguments, onOutput);
}

} // namespace

qint32 uploadFlash(const QString &outputPath, qint32 byteCount, const QString &serial,
                   const ToolOutputSink &onOutput)
{
    return runFlashUpload(outputPath, byteCount, serial, onOutput).code;
}

qint32 fileSize(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // Counts are 32-bit; a larger file cannot be described, and a wrapped count
    // would read back and compare the wrong length.
    if (file.size() > std::numeric_limits<qint32>::max())
        return -1;
    return static_cast<qint32>(file.size());
}

namespace {

// Both files open for reading.
bool sameContents(QFile &fileA, QFile &fileB)
{
    const qint64 sizeA = fileA.size();
    if (sizeA <= 0 || sizeA > std::numeric_limits<qint32>::max() || fileB.size() != sizeA)
        return false;
    // Piece by piece: holding both files whole would cost twice the image's size
    // in memory at the end of every upgrade.
    QByteArray a(CompareChunkBytes, Qt::Uninitialized);
    QByteArray b(CompareChunkBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 readA = fileA.read(a.data(), CompareChunkBytes);
        const qint64 readB = fileB.read(b.data(), CompareChunkBytes);
        if (readA < 0 || readB < 0 || readA != readB)
            return false;
        if (readA == 0)
            return true;
        if (std::memcmp(a.constData(), b.constData(), size_t(readA)) != 0)
            return false;
    }
}

} // namespace

bool filesEqual(const QString &pathA, const QString &pathB)
{
    QFile fileA(pathA);
    QFile fileB(pathB);
    if (!fileA.open(QIODevice::ReadOnly) || !fileB.open(QIODevice::ReadOnly))
        return false;
    return sameContents(fileA, fileB);
}

bool verifyFirmware(const QString &imagePath, const QString &uploadPath, const QString &serial,
                    const ToolOutputSink &onOutput)
{
    return checkFirmware(imagePath, uploadPath, serial, onOutput).outcome == CheckOutcome::Matched;
}

CheckResult checkFirmware(const QString &imagePath, const QString &uploadPath, const QString &serial,
                          const ToolOutputSink &onOutput)
{
    CheckResult result;
    const qint32 size = fileSize(imagePath);
    if (size <= 0) {
        result.problem = QStringLiteral("the embedded image cannot be read");
        return result;
    }
    result.read = runFlashUpload(uploadPath, size, serial, onOutput);
    if (result.read.code != 0)
        return result;
    QFile image(imagePath);
    QFile upload;
    if (!image.open(QIODevice::ReadOnly)) {
        result.problem = QStringLiteral("the embedded image cannot be read");
        return result;
    }
    if (!openToolWrittenFile(upload, uploadPath)) {
        result.problem = QStringLiteral("the tool left no read-back file of its own");
        return result;
    }
    // A read-back cut short holds the flash only as far as the tool got: nothing
    // beyond it was compared.
    if (upload.size() != image.size()) {
        result.problem
            = QStringLiteral("the read-back holds %1 of %2 bytes").arg(upload.size()).arg(image.size());
        return result;
    }
    result.outcome = sameContents(image, upload) ? CheckOutcome::Matched : CheckOutcome::Differed;
    return result;
}
