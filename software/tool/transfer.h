#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "toolrunner.h"

// Appends the arguments that make the tool use only the unit with this serial
// ("-S" and the serial), so that a transfer goes to the unit that was checked and
// to no other device on the bus. Returns false, appending nothing, for a serial
// the listing would not give: such a text never goes on a command line.
bool appendUnitAddress(QStringList &arguments, const QString &serial);

// Writes the raw image to the start of the flash of the unit with this serial and
// lets the unit leave its bootloader. Returns the tool's code, or -1 without running
// the tool for a serial that cannot address a unit.
// onOutput receives the tool's standard output as it arrives (its progress lines).
qint32 downloadFirmware(const QString &imagePath, const QString &serial,
                        const ToolOutputSink &onOutput = ToolOutputSink());
// The same, with the whole result of the run (the tool's error text among it; the
// default record when the tool did not run), from which the log, the unit's history
// and the window tell how the write ended.
ToolResult runFirmwareDownload(const QString &imagePath, const QString &serial,
                               const ToolOutputSink &onOutput = ToolOutputSink());

// Reads byteCount bytes from the start of the flash of the unit with this serial
// into outputPath. Returns the tool's code, or -1 without running the tool when an
// old file at outputPath could not be removed or the serial cannot address a unit.
qint32 uploadFlash(const QString &outputPath, qint32 byteCount, const QString &serial,
                   const ToolOutputSink &onOutput = ToolOutputSink());

// Size in bytes, or -1 when the file cannot be opened.
qint32 fileSize(const QString &path);

// True when both files can be read and hold the same, non-empty contents.
bool filesEqual(const QString &pathA, const QString &pathB);

// True when the flash of the unit with this serial, read back for the length of the
// image, equals the image. The read-back is compared only as the tool wrote it: a
// link or anything else in its place fails the verification.
bool verifyFirmware(const QString &imagePath, const QString &uploadPath, const QString &serial,
                    const ToolOutputSink &onOutput = ToolOutputSink());

// How a check of the flash against the image ended. A read-back that could not be
// made compared nothing: it is not a difference, and the user is told why instead.
enum class CheckOutcome { Matched, Differed, ReadFailed };

struct CheckResult
{
    CheckOutcome outcome = CheckOutcome::ReadFailed;
    // The read-back's run (the default record when the tool was not started).
    ToolResult read;
    // Why nothing could be compared, when the tool itself did not fail (an image
    // that cannot be read, a read-back that is not the tool's file); else empty.
    QString problem;
};

// verifyFirmware with the outcome told apart and the read-back's run kept.
CheckResult checkFirmware(const QString &imagePath, const QString &uploadPath, const QString &serial,
                          const ToolOutputSink &onOutput = ToolOutputSink());
