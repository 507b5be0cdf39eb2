#pragma once

#include <QString>
#include <QtGlobal>

// Writes the raw image to the start of flash and lets the unit leave its
// bootloader. Returns the tool's code.
qint32 downloadFirmware(const QString &imagePath);

// Reads byteCount bytes from the start of flash into outputPath. Returns the
// tool's code, or -1 without running the tool when an old file at outputPath
// could not be removed.
qint32 uploadFlash(const QString &outputPath, qint32 byteCount);

// Size in bytes, or -1 when the file cannot be opened.
qint32 fileSize(const QString &path);

// True when both files can be read and hold the same, non-empty contents.
bool filesEqual(const QString &pathA, const QString &pathB);

// True when the flash, read back for the length of the image, equals the image.
bool verifyFirmware(const QString &imagePath, const QString &uploadPath);
