#include "dfuprogress.h"

#include <QRegularExpression>

namespace {

// A line longer than this is no progress line; it is dropped unread so that a tool
// printing without line ends cannot make the reader hold its whole output.
constexpr int MaxLineBytes = 256;

bool parseLine(const QByteArray &line, DfuProgress *progress)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(Erase|Download|Upload)\\s*\\t\\[[= ]*\\]\\s*(\\d{1,3})%\\s+(\\d{1,15}) bytes$"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(line));
    if (!match.hasMatch())
        return false;
    const QString phase = match.captured(1);
    progress->phase = phase == QLatin1String("Erase")
        ? DfuProgress::Erase
        : (phase == QLatin1String("Upload") ? DfuProgress::Upload : DfuProgress::Download);
    progress->percent = qBound(0, match.captured(2).toInt(), 100);
    progress->bytes = match.captured(3).toLongLong();
    return true;
}

} // namespace

QVector<DfuProgress> DfuProgressReader::feed(const QByteArray &chunk)
{
    QVector<DfuProgress> found;
    DfuProgress progress;
    for (const char c : chunk) {
        if (c == '\r' || c == '\n') {
            if (!m_overlong && parseLine(m_pending, &progress))
                found << progress;
            m_pending.clear();
            m_overlong = false;
            continue;
        }
        if (m_pending.size() < MaxLineBytes)
            m_pending.append(c);
        else
            m_overlong = true;
    }
    // The tool prints each progress line before the carriage return that starts the
    // next one, and that may come a second or more later: a line that is already
    // whole counts now and is not counted again at its end.
    if (!m_overlong && parseLine(m_pending, &progress)) {
        found << progress;
        m_pending.clear();
    }
    return found;
}

QVector<DfuProgress> parseDfuProgress(const QByteArray &output)
{
    DfuProgressReader reader;
    return reader.feed(output);
}
