#pragma once

#include <QProgressBar>
#include <QString>

class QTimer;

// A progress bar for one operation at a time (a run). With a tool that prints its
// progress (dfu-util does) the bar follows only those reports: a run starts empty,
// stays so until the tool reports, and never goes back within the run, whatever
// the tool prints. A tool that reports nothing (the simulator) gets a clock run
// instead: the bar advances in proportion to the time elapsed over an expected
// duration, stopping at full.
class ProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    explicit ProgressBar(QWidget *parent = nullptr);

    static const QString styleSheetText;

    // Stopped directly by whoever learns that the operation really ended.
    QTimer *timer() const { return m_timer; }
    int steps() const { return m_steps; }
    int minIntervalMs() const { return m_minIntervalMs; }
    int durationMs() const { return m_durationMs; }

    // True when only the tool's reports move the bar (no clock run). Decided when
    // the window is made, from whether the tool reports at all; false by default.
    bool followsToolReports() const { return m_followsToolReports; }
    void setFollowsToolReports(bool follows) { m_followsToolReports = follows; }

signals:
    // A run has lasted its full duration.
    void finished();

public slots:
    // Starts a run at empty. `duration` in seconds, for the clock run; a negative one
    // (or NaN) keeps the previous duration. When the bar follows the tool's reports
    // no clock runs and the duration is only kept.
    void startAutoProgress(const QString &format, double duration = -1);
    void startAutoProgress();
    void increase();
    // The share done as the tool itself reports it (0 to 100). Ends a clock run:
    // from then on only the tool's reports move the bar. When the bar follows the
    // tool's reports, a share below the one shown leaves the bar where it is.
    void showShare(int percent);

protected:
    // Reading of a monotonic millisecond clock. Not the time of day, so setting
    // the system clock during a run neither fills nor stalls the bar.
    virtual qint64 nowMs() const;
    // Milliseconds since the current run started; 0 before the first run.
    qint64 elapsedMs() const;

private:
    int m_steps = 1;
    int m_minIntervalMs = 50;
    QTimer *m_timer;
    bool m_clockStarted = false;
    qint64 m_startedMs = 0;
    int m_durationMs = 10000;
    bool m_followsToolReports = false;
};
