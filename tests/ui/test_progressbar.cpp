/*
 * Checks the two ways a ProgressBar can be driven: by a clock, where the value is the share of the
 * duration that has elapsed, and by percentages reported from a tool. Most tests use a bar with a
 * settable clock: they start a run, move the clock and call increase() themselves in place of a
 * timer tick. Since the event loop does not run in between, the bar's real timer cannot interfere,
 * and its state can be inspected at leisure. A signal spy counts finished(), which has to come
 * once when a clock run is over and not at all when the tool has taken over. One test leaves
 * everything to the real timer and clock.
 */
#include "progressbar.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

// A bar whose clock the test moves by hand, so the arithmetic is checked at
// exact instants.
class ManualClockBar : public ProgressBar
{
public:
    // Deliberately far from zero: a bar that measured from 0 instead of from the start of the run
    // would see 1000 s gone and end at once.
    qint64 now = 1000000;

protected:
    // Works only as long as the bar takes its time from this virtual method; a direct clock call
    // in ProgressBar would bypass the tests' control.
    qint64 nowMs() const override { return now; }
};

} // namespace

class TestProgressBar : public QObject
{
    Q_OBJECT

private slots:
    void construction();
    // Qt Test does not count a slot ending in _data as a test: it calls it to fill the table, then
    // runs the slot of the same name once for each row.
    void startSetsDurationAndInterval_data();
    void startSetsDurationAndInterval();
    void negativeDurationKeepsThePrevious_data();
    void negativeDurationKeepsThePrevious();
    void valueFollowsElapsedTime_data();
    void valueFollowsElapsedTime();
    void runEndsOnlyAfterItsDuration();
    void zeroDurationEndsOnFirstTick();
    void restartWhileRunning();
    void startWithoutArgumentsKeepsFormatAndDuration();
    void realTimerEndsShortRun();
    void toolShareTakesOverTheClock_data();
    void toolShareTakesOverTheClock();
    void followingTheToolStartsEmptyWithoutClock();
    void followingTheToolOnlyRises_data();
    void followingTheToolOnlyRises();
};

void TestProgressBar::construction()
{
    ProgressBar bar;
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QCOMPARE(bar.minIntervalMs(), 50);
    QCOMPARE(bar.durationMs(), 10000);
    QVERIFY(!bar.timer()->isActive());
    // The timer has to repeat, as one run consists of many ticks.
    QVERIFY(!bar.timer()->isSingleShot());
    // As a child of the bar the timer is destroyed together with it, so no tick can reach a
    // deleted bar.
    QCOMPARE(bar.timer()->parent(), &bar);
    // The length is compared on its own first, so that a lost blank or line break shows as a plain
    // number.
    QCOMPARE(bar.styleSheet().size(), 181);
    QCOMPARE(bar.styleSheet(),
             QStringLiteral("\nQProgressBar {\n"
                            "    border: 2px solid grey;\n"
                            "    border-radius: 5px;\n"
                            "    text-align: center;\n"
                            "}\n"
                            "\n"
                            "QProgressBar::chunk {\n"
                            "    background-color: rgba(160,240,140,100%);\n"
                            "    width: 5px;\n"
                            "}\n"));
}

void TestProgressBar::startSetsDurationAndInterval_data()
{
    // The interval is a hundredth of the duration in whole milliseconds, but at least 50: 60000 /
    // 100 = 600, whereas 500 / 100 = 5 is raised to 50. The duration itself is at least 1 ms,
    // which keeps it usable as a divisor.
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("durationMs");
    QTest::addColumn<int>("interval");

    QTest::newRow("upgrade run, 60 s") << 60.0 << 60000 << 600;
    QTest::newRow("verify run, 0.5 s: lower bound") << 0.5 << 500 << 50;
    QTest::newRow("zero") << 0.0 << 1 << 50;
    QTest::newRow("below a millisecond") << 0.0004 << 1 << 50;
    QTest::newRow("fraction of a millisecond truncated") << 12.3456 << 12345 << 123;
    QTest::newRow("exactly at the lower bound") << 5.0 << 5000 << 50;
    // 1e12 s would be 1e15 ms, more than an int holds, so the limit must be applied before the
    // conversion; converting such a double to int is undefined.
    QTest::newRow("beyond the millisecond range is clamped")
        << 1e12 << std::numeric_limits<int>::max() << std::numeric_limits<int>::max() / 100;
    QTest::newRow("infinity is clamped")
        << std::numeric_limits<double>::infinity() << std::numeric_limits<int>::max()
        << std::numeric_limits<int>::max() / 100;
}

void TestProgressBar::startSetsDurationAndInterval()
{
    QFETCH(double, duration);
    QFETCH(int, durationMs);
    QFETCH(int, interval);

    ManualClockBar bar;
    // A leftover value, so that the 0 expected below can only come from the start itself.
    bar.setValue(40);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), duration);
    QCOMPARE(bar.durationMs(), durationMs);
    QCOMPARE(bar.steps(), 100);
    QCOMPARE(bar.timer()->interval(), interval);
    QVERIFY(bar.timer()->isActive());
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    // A widget without a parent counts as hidden until it is shown, so this proves that starting a
    // run shows the bar.
    QVERIFY(!bar.isHidden());
}

void TestProgressBar::negativeDurationKeepsThePrevious_data()
{
    QTest::addColumn<double>("duration");
    QTest::newRow("-1") << -1.0;
    // -0.0001 s is -0.1 ms and would truncate to 0, so the sign has to be judged before the
    // conversion to whole milliseconds.
    QTest::newRow("just below zero") << -0.0001;
    // NaN compares false with everything, so a plain "less than zero" test would let it through as
    // a duration.
    QTest::newRow("NaN") << std::nan("");
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity();
}

void TestProgressBar::negativeDurationKeepsThePrevious()
{
    QFETCH(double, duration);

    ManualClockBar bar;
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
    bar.startAutoProgress(QStringLiteral("again"), duration);
    QCOMPARE(bar.durationMs(), 60000);
    QCOMPARE(bar.timer()->interval(), 600);
    // Only the duration is ignored; the caption of the second call still applies.
    QCOMPARE(bar.format(), QStringLiteral("again"));

    // Also before any run: the initial ten seconds stay.
    ManualClockBar fresh;
    fresh.startAutoProgress(QStringLiteral("first"), duration);
    QCOMPARE(fresh.durationMs(), 10000);
    QCOMPARE(fresh.timer()->interval(), 100);
}

void TestProgressBar::valueFollowsElapsedTime_data()
{
    // The value is elapsed * 100 / duration, truncated: 59999 * 100 / 60000 = 99.99 gives 99, and
    // 3 * 100 / 7 = 42.86 gives 42. Each row stays within its duration, because the test also
    // expects the run to be still active.
    QTest::addColumn<double>("duration");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<int>("value");

    QTest::newRow("no time passed") << 60.0 << qint64(0) << 0;
    QTest::newRow("just short of one step") << 60.0 << qint64(599) << 0;
    QTest::newRow("one step") << 60.0 << qint64(600) << 1;
    QTest::newRow("half way") << 60.0 << qint64(30000) << 50;
    QTest::newRow("truncated, not rounded") << 60.0 << qint64(59999) << 99;
    QTest::newRow("short run, 0.5 s, after one tick") << 0.5 << qint64(50) << 10;
    QTest::newRow("odd duration") << 0.007 << qint64(3) << 42;
}

void TestProgressBar::valueFollowsElapsedTime()
{
    QFETCH(double, duration);
    QFETCH(qint64, elapsed);
    QFETCH(int, value);

    ManualClockBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QVERIFY(finished.isValid());
    bar.startAutoProgress(QStringLiteral("caption"), duration);
    bar.now += elapsed;
    // Stands in for a timer tick; moving the clock alone does not change the bar.
    bar.increase();
    QCOMPARE(bar.value(), value);
    QVERIFY(bar.timer()->isActive());
    QCOMPARE(finished.count(), 0);
}

void TestProgressBar::runEndsOnlyAfterItsDuration()
{
    ManualClockBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QVERIFY(finished.isValid());
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
    const qint64 start = bar.now;

    // The end condition is strictly "later than the duration", so a full bar at exactly 60000 ms
    // still belongs to the run. One millisecond more ends it.
    bar.now = start + 60000;
    bar.increase();
    QCOMPARE(bar.value(), 100);
    QVERIFY2(bar.timer()->isActive(), "a tick at exactly the duration must not end the run");
    QCOMPARE(finished.count(), 0);

    bar.now = start + 60001;
    bar.increase();
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer()->isActive());
    // The signal comes with the tick that stops the timer, not with the one that first reaches
    // 100.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
}

void TestProgressBar::zeroDurationEndsOnFirstTick()
{
    ManualClockBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QVERIFY(finished.isValid());
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 0);
    QCOMPARE(bar.timer()->interval(), 50);
    // The zero duration counts as 1 ms, so the first tick after 50 ms is far past the end; the
    // share would be 5000 % and must be capped at 100.
    bar.now += 50;
    bar.increase();
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer()->isActive());
    QCOMPARE(finished.count(), 1);
}

void TestProgressBar::restartWhileRunning()
{
    ManualClockBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QVERIFY(finished.isValid());
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
    bar.now += 30000;
    bar.increase();
    QCOMPARE(bar.value(), 50);

    // Started while the first run is half way, without stopping it: caption, duration, interval
    // and value must all be replaced.
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("Uploading & verifying"));
    QCOMPARE(bar.timer()->interval(), 50);
    QVERIFY(bar.timer()->isActive());

    // The clock restarted with the new run: 250 ms is half of it, not past its end.
    bar.now += 250;
    bar.increase();
    QCOMPARE(bar.value(), 50);
    QCOMPARE(finished.count(), 0);
    // 250 + 251 = 501 ms, just past the 500 ms of the second run. The count of 1 also shows that
    // the replaced run never emitted a finish of its own.
    bar.now += 251;
    bar.increase();
    QCOMPARE(finished.count(), 1);

    // A finished run can be started again as well.
    bar.startAutoProgress(QStringLiteral("again"), 1);
    QCOMPARE(bar.value(), 0);
    QVERIFY(bar.timer()->isActive());
}

void TestProgressBar::startWithoutArgumentsKeepsFormatAndDuration()
{
    ManualClockBar bar;
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    // Past the 500 ms, so the restart below begins from a run that has ended.
    bar.now += 1000;
    bar.increase();
    QVERIFY(!bar.timer()->isActive());
    // Hidden by hand, to show that a start without arguments also brings the bar back.
    bar.hide();

    bar.startAutoProgress();
    QCOMPARE(bar.format(), QStringLiteral("Uploading & verifying"));
    QCOMPARE(bar.durationMs(), 500);
    QCOMPARE(bar.value(), 0);
    QVERIFY(bar.timer()->isActive());
    QVERIFY(!bar.isHidden());
}

void TestProgressBar::realTimerEndsShortRun()
{
    // The timer drives the ticks on the event loop and the real monotonic clock ends the run.
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QVERIFY(finished.isValid());
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.2);
    // Returns as soon as the signal arrives; the 5 s are only an upper limit that leaves a slow
    // machine room for the 0.2 s run.
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer()->isActive());
}

void TestProgressBar::toolShareTakesOverTheClock_data()
{
    // Shares are limited to 0 to 100, so 250 shows as 100 and -5 as 0.
    QTest::addColumn<int>("share");
    QTest::addColumn<int>("value");
    QTest::newRow("start") << 0 << 0;
    QTest::newRow("part-way") << 37 << 37;
    QTest::newRow("done") << 100 << 100;
    QTest::newRow("beyond") << 250 << 100;
    QTest::newRow("negative") << -5 << 0;
}

// The tool's own report ends the clock run: the bar shows the share, and later
// clock time moves it no more.
void TestProgressBar::toolShareTakesOverTheClock()
{
    QFETCH(int, share);
    QFETCH(int, value);
    ManualClockBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
    bar.now += 30000;
    bar.increase();
    // The clock has brought the bar to 50 before the report. The rows with smaller shares
    // therefore also show that a report may lower the value in this mode, which it may not once
    // the bar follows the tool from the start.
    QCOMPARE(bar.value(), 50);

    bar.showShare(share);
    QCOMPARE(bar.value(), value);
    QVERIFY(!bar.timer()->isActive());
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.format(), QStringLiteral("Upgrading firmware"));
    // Now 90 s after the start of a 60 s run: a clock still in charge would put the bar at 100.
    bar.now += 60000;
    QTest::qWait(100);
    QCOMPARE(bar.value(), value);
    // Being taken over ends the clock run silently; finished() is kept for runs that reach their
    // end by time.
    QCOMPARE(finished.count(), 0);
}

// With a tool that reports its progress a run starts empty and stays so, however
// long it lasts, until the first report.
void TestProgressBar::followingTheToolStartsEmptyWithoutClock()
{
    ManualClockBar bar;
    QVERIFY(!bar.followsToolReports());
    // Set before the start, since it decides whether the start sets the timer going.
    bar.setFollowsToolReports(true);
    QSignalSpy finished(&bar, &ProgressBar::finished);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
    // Leaves the first run full and hidden, so the second has both a value to reset and a bar to
    // show again.
    bar.showShare(100);
    bar.hide();

    // The next run starts at 0 again, and no clock moves it.
    bar.startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QStringLiteral("Uploading & verifying"));
    // The duration is still recorded, although no timer uses it in this mode.
    QCOMPARE(bar.durationMs(), 500);
    QVERIFY(bar.isVisible());
    QVERIFY(!bar.timer()->isActive());
    bar.now += 1000;
    // Called directly, past the 500 ms: the tick itself must do nothing in this mode, not merely
    // be left without a timer to call it.
    bar.increase();
    QCOMPARE(bar.value(), 0);
    QTest::qWait(100);
    QCOMPARE(bar.value(), 0);
    QCOMPARE(finished.count(), 0);
}

void TestProgressBar::followingTheToolOnlyRises_data()
{
    // Each expected value is the highest report so far, after limiting to 0 to 100: reports of 0,
    // 40, 0, 44 show 0, 40, 40, 44, and once 250 has been shown as 100, a later 10 changes
    // nothing.
    QTest::addColumn<QList<int>>("reports");
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("erase, then the write")
        << QList<int> { 0, 0, 4, 8, 100 } << QList<int> { 0, 0, 4, 8, 100 };
    QTest::newRow("an erase line after the write began")
        << QList<int> { 0, 40, 0, 44 } << QList<int> { 0, 40, 40, 44 };
    QTest::newRow("a stray lower share") << QList<int> { 20, 60, 12, 64 } << QList<int> { 20, 60, 60, 64 };
    QTest::newRow("out of range") << QList<int> { -5, 30, 250, 10 } << QList<int> { 0, 30, 100, 100 };
}

// Whatever the tool prints, the bar of one run never goes back.
void TestProgressBar::followingTheToolOnlyRises()
{
    QFETCH(QList<int>, reports);
    QFETCH(QList<int>, shown);
    ManualClockBar bar;
    bar.setFollowsToolReports(true);
    bar.startAutoProgress(QStringLiteral("Upgrading firmware"), 60);
    QList<int> values;
    for (const int report : reports) {
        bar.showShare(report);
        // Read back after every single report, so a brief step backwards cannot hide behind a
        // correct final value.
        values << bar.value();
    }
    QCOMPARE(values, shown);
    QVERIFY(!bar.timer()->isActive());
}

QTEST_MAIN(TestProgressBar)
#include "test_progressbar.moc"
