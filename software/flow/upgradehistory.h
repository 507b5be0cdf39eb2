#pragma once

#include "deviceinfo.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <mutex>

class QJsonObject;
class SM_A;

// The upgrade history: what became of every unit, one JSON object a line, appended
// to its file and never rewritten. Lines of other programs (a newer version's
// fields among them) stay as they are, and every line is in the file once it has
// been written. It is the flow's record, kept from the worker's own signals: a unit
// identified, a write started and ended, a check, the unit gone. A history that
// cannot be written is said once and stops nothing.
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

public slots:
    // The lines from here on are about this unit.
    void unitIdentified(const DeviceInfo &deviceInfo);
    void writeStarted();
    // Logs writeEndedLine, with the time since writeStarted; the unit's line carries
    // the code, the duration and the tool's error text.
    void writeEnded(const QString &serial, int code, const QString &output, const QString &errorOutput);
    // `outcome` is a CheckOutcome: a check whose read-back failed compared nothing
    // and is recorded as failed, not as differing.
    void checkEnded(const QString &serial, int outcome, int code, const QString &output,
                    const QString &errorOutput, const QString &problem);
    // Only when a unit was identified since it was last left.
    void unitLeft();

private:
    // Called with m_mutex held.
    void append(const QString &event, QJsonObject fields);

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
