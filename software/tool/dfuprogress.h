#pragma once

#include <QByteArray>
#include <QVector>
#include <QtGlobal>

// One progress line of dfu-util (0.9 to 0.11): a phase name, a bar of '=', the
// share done and the bytes done, e.g. "\rDownload\t[====   ]  16%   65536 bytes".
struct DfuProgress
{
    enum Phase { Erase, Download, Upload };
    Phase phase = Download;
    int percent = 0; // 0 to 100
    qint64 bytes = 0;

    bool operator==(const DfuProgress &other) const
    {
        return phase == other.phase && percent == other.percent && bytes == other.bytes;
    }
};

// Reads dfu-util's standard output piece by piece as it arrives. The tool rewrites
// its progress line in place with a carriage return and ends each phase with a line
// feed; a piece may end anywhere, even inside a line.
class DfuProgressReader
{
public:
    // The progress lines completed by `chunk`, in the order printed. Other output
    // (the banner, "Download done.", errors) is passed over.
    QVector<DfuProgress> feed(const QByteArray &chunk);

private:
    QByteArray m_pending;
    bool m_overlong = false;
};

// All progress lines of a whole output, as the reader finds them.
QVector<DfuProgress> parseDfuProgress(const QByteArray &output);
