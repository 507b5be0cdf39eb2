#pragma once

// What the whole-program tests share: the program started as main() starts it in
// device mode, the embedded dfu-util loading the virtual unit's USB stand-in, the
// units created and inspected through the virtual unit's control command, and the
// child process each scenario runs in. A scenario class derives from
// UnitScenarios and reads as its setup, its action and its expectation.

#include "messagecapture.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcessEnvironment>
#include <QScopedPointer>
#include <QState>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// Our product's unit, and a unit of another product.
inline const QString unitSerial = QStringLiteral("3276387B3034");
inline const QString otherUnitSerial = QStringLiteral("208338865643");
constexpr int unitFlashSize = 1024 * 1024;

struct CommandResult
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a helper command (the virtual unit's control command, the image generator)
// to completion with the environment of the test; a failure is printed.
CommandResult runCommand(const QString &program, const QStringList &arguments);
QByteArray readFile(const QString &path);
QByteArray sha256(const QByteArray &bytes);
bool inState(QState *state);
// The unit's whole flash once it holds `image` and nothing else.
QByteArray flashHolding(const QByteArray &image);
// Where two flash contents first differ, for a readable failure message.
QString firstDifference(const QByteArray &a, const QByteArray &b);
// Processes (other than `self`) whose command line names `fragment`.
QStringList processesNaming(const QString &fragment, qint64 self);

// Helpers that check with QTRY_*: the scenario ends at their first failure.
#define WAIT_FOR(...)                                                                                        \
    do {                                                                                                     \
        waitFor(__VA_ARGS__);                                                                                \
        if (QTest::currentTestFailed())                                                                      \
            return;                                                                                          \
    } while (false)
#define LET_WORKER_CHECK(count)                                                                              \
    do {                                                                                                     \
        letWorkerCheck(count);                                                                               \
        if (QTest::currentTestFailed())                                                                      \
            return;                                                                                          \
    } while (false)

class UnitScenarios : public QObject
{
    Q_OBJECT

protected:
    // `flowTimeoutMs`: how long a wait for the flow lasts by default.
    explicit UnitScenarios(int flowTimeoutMs);

    // For initTestCase: a private bus for the units (inherited by the control
    // command and every run of the program's tool), the stand-in on the library
    // path, the embedded image read.
    void prepareBus();

    QString filePath(const QString &name) const { return m_files.path() + QLatin1Char('/') + name; }

    // The virtual unit's control command.
    bool unit(const QStringList &arguments);
    // "dfu", "off", ... as the control command reports it.
    QString mode(const QString &serial = unitSerial);
    // The unit's "flash" or "otp" area.
    QByteArray dump(const QString &area, const QString &serial = unitSerial);
    // An image from the project's generator, as a unit of that kind holds it.
    QByteArray makeImage(const QString &name, const QStringList &options);
    // A unit in DFU mode holding `firmware` (a file name in filePath(), or none).
    bool createUnit(const QString &firmware, const QStringList &settings, const QString &serial = unitSerial);

    // Starts the program as main() would, short of the event loop: the worker
    // starts when the test spins the loop, so the periods are set before it reads
    // them (without a lock).
    bool startProgram(int devicePeriod = 100);
    // Prints the log when the scenario failed.
    void printLogIfFailed() const;
    // Stops the flow and the worker and drops the log.
    void stopProgram();

    // Puts a script in the place of the unpacked tool. It sees the arguments of
    // every run; `body` decides, and "$real" is the tool itself.
    bool wrapTool(const QString &body);

    // Runs of the flashing tool started whose arguments hold `fragment`, and runs
    // that failed.
    int toolStarts(const QString &fragment) const;
    int toolExits(const QString &fragment) const;
    // Runs that wrote the flash, OTP reads, and complete read-backs.
    int downloads() const { return toolStarts(QStringLiteral("\"-D\"")); }
    int otpReads() const { return toolStarts(QStringLiteral("\"0x1FFF7800:512\"")); }
    int readBacks() const;

    void waitFor(QState *state, int timeoutMs = 0);
    // Lets the worker look at the connected unit (or scan the bus) `count` more times.
    void letWorkerCheck(int count);
    void letWorkerScan(int count);
    void click();
    // The flow's states entered so far, "B1 B2 ...".
    QString states() const { return m_states.join(QStringLiteral(" ")); }

    const int m_flowTimeoutMs;
    QTemporaryDir m_files;
    QTemporaryDir m_bus;
    QByteArray m_embedded;
    QScopedPointer<MessageCapture> m_log;
    // States of the flow entered, in order ("B1", "B2", ...), and the worker's
    // checks of a connected unit (its passes through A4), scans of the bus, starts
    // from no unit and device errors, counted on this thread.
    QStringList m_states;
    int m_checks = 0;
    int m_scans = 0;
    int m_restarts = 0;
    int m_deviceErrors = 0;
    QElapsedTimer m_clock;
};

// One scenario in a child process of the test: a TMPDIR and runtime directory of
// its own (the program's locks in it), the offscreen platform, no message pattern and no inherited bus.
class ChildScenario
{
public:
    ChildScenario();
    bool isValid() const { return m_temp.isValid() && m_runtime.isValid(); }
    QString tempPath() const { return m_temp.path(); }
    QProcessEnvironment environment() const;
    // Runs `program` with `arguments` to its end (killed after `timeoutMs`);
    // returns the exit code (-1 for a crash), the merged output in `output`.
    int run(const QString &program, const QStringList &arguments, int timeoutMs, QString *output);
    // What the scenario left in its TMPDIR.
    QStringList leftInTemp() const;
    double seconds() const { return m_clock.elapsed() / 1000.0; }

private:
    QTemporaryDir m_temp;
    QTemporaryDir m_runtime;
    QElapsedTimer m_clock;
};
