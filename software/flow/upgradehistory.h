#pragma once

#include "deviceinfo.h"
#include "dfulist.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <mutex>

class QDateTime;
class QJsonObject;
class SM_A;

// The upgrade history: what became of every unit, one JSON object a line, appended
// to its file and never rewritten. Lines of other programs (a newer version's
// fields among them) stay as they are, and every line is in the file once it has
// been written. It is the flow's record, kept from the worker's own signals: a unit
// identified, a write started and ended, a check, the unit gone from the bus. A
// history that cannot be written is said once and stops nothing. A last line cut
// short (power lost, the disk full) stays as it is; the next record starts a line
// of its own.
class UpgradeHistory : public QObject
{
    Q_OBJECT

public:
    // Every line names the program's version and the embedded firmware's revision.
    // With an empty path nothing is written.
    UpgradeHistory(const QString &path, const QString &programVersion, const QString &embeddedRevision,
                   QObject *parent = nullptr);

    QString path() const { return m_path; }

    // Writes the history from the worker's signals, each event once and in the
    // order the worker emits them. Call before the worker starts.
    void follow(SM_A *worker);

    // The info line logged after every write: "The firmware write ended: the tool's
    // exit code 0, after 31.2 s", and what the tool said on its standard error.
    static QString writeEndedLine(int code, qint64 milliseconds, const QString &toolError);

    // A record's time: local time to the millisecond with its offset from UTC,
    // "2026-12-19T08:30:24.988+01:00".
    static QString timeText(const QDateTime &time);

    // The unit lock was held by a tool whose program had gone (killed during a
    // write or a check) and has been given back after `waitedMs`. Where this
    // history's last write has no end, that write is recorded as ended without its
    // program, for its unit, its outcome unknown (only the tool knew it); otherwise
    // only that an earlier tool ended. Call before the worker starts: what the
    // flow then finds of the unit follows as usual.
    void earlierToolEnded(qint64 waitedMs);

public slots:
    // The lines from here on are about this unit.
    void unitIdentified(const DeviceInfo &deviceInfo);
    void writeStarted();
    // Logs writeEndedLine, with the time since writeStarted; the unit's line carries
    // the code, the duration and, for a write that failed, the tool's error text (a
    // good write's text is the tool's warning about the image's missing DFU suffix).
    void writeEnded(const QString &serial, int code, const QString &output, const QString &errorOutput);
    // `outcome` is a CheckOutcome: a check whose read-back failed compared nothing
    // and is recorded as failed, not as differing.
    void checkEnded(const QString &serial, int outcome, int code, const QString &output,
                    const QString &errorOutput, const QString &problem);
    // Only when a unit was identified since it was last left.
    void unitLeft();
    // A listing of the bus: the unit identified last has left when it is not in it.
    // The worker starts looking for units afresh after every write, also one that
    // failed with the unit still in upgrade mode; only the bus says it is gone.
    void listed(const DfuDeviceList &list);

private:
    // Called with m_mutex held. The unit fields are those of the unit identified
    // last unless `fields` has its own.
    void append(const QString &event, QJsonObject fields);
    // unitLeft with m_mutex held.
    void leave();
    // The last "write started" of the file with no end after it, empty if none.
    QJsonObject unfinishedWrite() const;

    const QString m_path;
    const QString m_programVersion;
    const QString m_embeddedRevision;
    // A standard mutex, which the race detector understands: the slots run on the
    // worker's thread, and tests call them on their own.
    std::mutex m_mutex;
    bool m_failureSaid = false;
    QString m_unitSerial;
    QString m_unitProduct;
    QString m_unitRevision;
    bool m_unitKnown = false;
    QElapsedTimer m_writeTime;
};
