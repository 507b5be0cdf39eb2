#pragma once

#include <QProgressBar>
#include <QString>

class QTimer;

// A progress bar that fills itself by the clock, until the flashing tool reports
// real progress. A run is given a caption and an expected duration and the bar
// advances in proportion to the time elapsed, stopping at full; a tool that prints
// its progress (dfu-util does, the simulator does not) takes the bar over.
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

signals:
    // A run has lasted its full duration.
    void finished();

public slots:
    // `duration` in seconds; a negative one (or NaN) keeps the previous duration.
    void startAutoProgress(const QString &format, double duration = -1);
    void startAutoProgress();
    void increase();
    // The share done as the tool itself reports it (0 to 100). Ends the clock run:
    // from then on only the tool's reports move the bar.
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
};
