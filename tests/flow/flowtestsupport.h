#pragma once

#include "deviceinfo.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class SM_A;
class SM_B;

// Records the signals of a worker or a flow machine by short name ("A0",
// "NoDevConn", "UpgradePossible"), in the order they arrive on the test's thread.
// Signals of a running worker arrive queued, so the test reads the record on its
// own thread without racing the worker; the machine's own signals arrive directly.
class SignalRecorder : public QObject
{
    Q_OBJECT

public:
    explicit SignalRecorder(SM_A *worker);
    explicit SignalRecorder(SM_B *machine);

    QStringList names;
    // The records carried by sig_DevConn, in order.
    QList<DeviceInfo> reported;
    QStringList errors;

    int count(const QString &name) const { return names.count(name); }
    // The names from the n-th occurrence (0-based) of `name` on, or empty.
    QStringList from(const QString &name, int occurrence = 0) const;
    QStringList after(int index) const { return names.mid(index); }
};

// Sends standard output into a file while it is active. Test output of QtTest goes
// there too, so keep checks outside the captured stretch.
class StdoutCapture
{
public:
    explicit StdoutCapture(const QString &path);
    ~StdoutCapture();
    void stop();
    // The guard lines written meanwhile.
    QStringList lines() const;

private:
    QString m_path;
    int m_saved = -1;
};

// One simulated unit for one test: the script's state, a private copy of the
// prepared configurations (so tests can add their own) and a trace of every
// command line it was given. Sets the script's environment; construct it before
// the worker starts.
class SimulatedBus
{
public:
    SimulatedBus();
    bool isValid() const { return m_dir.isValid(); }

    // Switches the bus to a prepared configuration: a fresh unit, as plugged in.
    bool select(const QString &configuration);
    // Adds a configuration of the test's own, from unit.conf lines.
    bool addConfiguration(const QString &name, const QString &unitConf);
    // Command lines the script was started with for one simulated command.
    int runs(const QString &command) const;
    // What the unit's flash holds after a download; empty before any.
    QByteArray writtenFlash() const;
    QString path(const QString &name) const { return m_dir.path() + QLatin1Char('/') + name; }

private:
    QTemporaryDir m_dir;
};

// A worker on the working directory's files with short periods, told the product of
// the embedded image (type 3).
SM_A *makeWorker(unsigned noDevicePeriod = 30, unsigned devicePeriod = 30);

// Copies the demo image into the working directory and points the command table at
// the simulator script. Once per test process.
bool prepareProcess();

QByteArray embeddedImage();

// Lets queued signals and state-machine events be delivered.
void settle(int milliseconds = 50);

DeviceInfo unitRecord(bool valid, quint8 deviceType, const QString &revision, bool blank = false,
                      quint32 variant = 0xFFFFFF);

// The product of a type byte and three variant bytes (the low byte of `variant`
// first), as a block's product word gives it.
ProductInfo productOf(quint8 type, quint32 variant = 0xFFFFFF);
