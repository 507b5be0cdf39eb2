#include "progressbar.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cmath>
#include <limits>

const QString ProgressBar::styleSheetText = QStringLiteral("\n"
                                                           "QProgressBar {\n"
                                                           "    border: 2px solid grey;\n"
                                                           "    border-radius: 5px;\n"
                                                           "    text-align: center;\n"
                                                           "}\n"
                                                           "\n"
                                                           "QProgressBar::chunk {\n"
                                                           "    background-color: rgba(160,240,140,100%);\n"
                                                           "    width: 5px;\n"
                                                           "}\n");

ProgressBar::ProgressBar(QWidget *parent)
    : QProgressBar(parent)
    , m_timer(new QTimer(this))
{
    setRange(0, 100);
    setStyleSheet(styleSheetText);
    connect(m_timer, &QTimer::timeout, this, &ProgressBar::increase);
}

void ProgressBar::startAutoProgress(const QString &format, double duration)
{
    m_timer->stop();
    setValue(minimum());
    setFormat(format);
    // NaN fails this test and so keeps the previous duration.
    if (duration >= 0) {
        // Clamped so that an absurd duration cannot overflow the millisecond count.
        const double ms = std::trunc(duration * 1000.0);
        const int limited
            = ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
        m_durationMs = limited > 0 ? limited : 1;
    }
    startAutoProgress();
}

void ProgressBar::startAutoProgress()
{
    m_steps = maximum() - minimum() > 0 ? maximum() - minimum() : 1;
    if (m_followsToolReports) {
        // Empty until the tool says how far it is: a clock would run ahead of a tool
        // that erases first, and then have to drop back when the tool reports.
        m_timer->stop();
        setValue(minimum());
        show();
        return;
    }
    int interval = m_durationMs / m_steps;
    if (interval < m_minIntervalMs)
        interval = m_minIntervalMs;
    setValue(minimum());
    m_timer->setInterval(interval);
    m_timer->start();
    m_startedMs = nowMs();
    m_clockStarted = true;
    show();
}

void ProgressBar::increase()
{
    const double fraction = double(elapsedMs()) / double(m_durationMs);
    const double value = std::trunc(fraction * m_steps);
    // Values past the end only happen on the last tick; keep them out of int range
    // trouble and let QProgressBar ignore them as it ignores any value above the maximum.
    setValue(value > double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(value));
    if (elapsedMs() > m_durationMs) {
        m_timer->stop();
        setValue(maximum());
        emit finished();
    }
}

void ProgressBar::showShare(int percent)
{
    m_timer->stop();
    const int reported
        = qBound(minimum(), minimum() + (maximum() - minimum()) * qBound(0, percent, 100) / 100, maximum());
    // A stray or repeated line of the tool (an erase report after the write has
    // begun, a line of another phase) must not take the bar back.
    setValue(m_followsToolReports ? qMax(value(), reported) : reported);
    show();
}

qint64 ProgressBar::nowMs() const
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

qint64 ProgressBar::elapsedMs() const
{
    return m_clockStarted ? nowMs() - m_startedMs : 0;
}
