#include "upgradehistory.h"

#include "privatefile.h"
#include "productinfo.h"
#include "sm_a.h"
#include "transfer.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

UpgradeHistory::UpgradeHistory(const QString &path, const QString &programVersion,
                               const QString &embeddedRevision, QObject *parent)
    : QObject(parent)
    , m_path(path)
    , m_programVersion(programVersion)
    , m_embeddedRevision(embeddedRevision)
{
}

void UpgradeHistory::follow(SM_A *worker)
{
    // Direct: the lines are written on the worker's thread at the moment of the
    // event, as the worker goes on, and the mutex orders them. Queued to the GUI
    // thread, the last lines (a write that ends while the program closes) would wait
    // for an event loop that has already returned, and the write's info line would
    // reach the session log after what the worker logs next.
    connect(worker, &SM_A::sig_DevConn, this, &UpgradeHistory::unitIdentified, Qt::DirectConnection);
    connect(worker, &SM_A::sig_FwDownloading, this, &UpgradeHistory::writeStarted, Qt::DirectConnection);
    connect(worker, &SM_A::sig_FwWriteEnded, this, &UpgradeHistory::writeEnded, Qt::DirectConnection);
    connect(worker, &SM_A::sig_FwCheckEnded, this, &UpgradeHistory::checkEnded, Qt::DirectConnection);
    // The worker passes A0 whenever the unit it knew is gone; "no unit" it says on
    // every poll.
    connect(worker, &SM_A::sig_A0_entered, this, &UpgradeHistory::unitLeft, Qt::DirectConnection);
}

QString UpgradeHistory::writeEndedLine(int code, qint64 milliseconds, const QString &toolError)
{
    QString line = QStringLiteral("The firmware write ended: the tool's exit code %1, after %2 s")
                       .arg(code)
                       .arg(double(milliseconds) / 1000.0, 0, 'f', 1);
    if (!toolError.isEmpty())
        line += QStringLiteral("; the tool said: ") + toolError;
    return line;
}

void UpgradeHistory::unitIdentified(const DeviceInfo &deviceInfo)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_unitSerial = deviceInfo.serial;
    m_unitProduct = productShortName(deviceInfo.otp_info.product.type);
    m_unitRevision = deviceInfo.fw_info.revision;
    m_unitKnown = true;
    append(QStringLiteral("identified"), {});
}

void UpgradeHistory::writeStarted()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_writeTime.start();
    append(QStringLiteral("write started"), {});
}

void UpgradeHistory::writeEnded(const QString &, int code, const QString &, const QString &errorOutput)
{
    qint64 milliseconds = 0;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        if (m_writeTime.isValid())
            milliseconds = m_writeTime.elapsed();
        m_writeTime.invalidate();
    }
    const QString toolError = errorOutput.trimmed();
    qInfo().noquote() << writeEndedLine(code, milliseconds, toolError);
    std::lock_guard<std::mutex> locker(m_mutex);
    QJsonObject fields { { QStringLiteral("code"), code },
                         { QStringLiteral("duration_ms"), double(milliseconds) } };
    if (!toolError.isEmpty())
        fields.insert(QStringLiteral("tool_error"), toolError);
    append(QStringLiteral("write ended"), fields);
}

void UpgradeHistory::checkEnded(const QString &, int outcome, int, const QString &, const QString &,
                                const QString &)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    switch (CheckOutcome(outcome)) {
    case CheckOutcome::Matched:
        append(QStringLiteral("check matched"), {});
        break;
    case CheckOutcome::ReadFailed:
        append(QStringLiteral("check failed"), {});
        break;
    default:
        append(QStringLiteral("check differed"), {});
        break;
    }
}

void UpgradeHistory::unitLeft()
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (!m_unitKnown)
        return;
    append(QStringLiteral("unit left"), {});
    m_unitKnown = false;
}

void UpgradeHistory::append(const QString &event, QJsonObject fields)
{
    if (m_path.isEmpty())
        return;
    fields.insert(QStringLiteral("time"),
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("serial"), m_unitSerial);
    fields.insert(QStringLiteral("product"), m_unitProduct);
    fields.insert(QStringLiteral("revision"), m_unitRevision);
    fields.insert(QStringLiteral("program_version"), m_programVersion);
    fields.insert(QStringLiteral("embedded_revision"), m_embeddedRevision);
    const QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
    // Opened for appending for each line and closed again: lines of other
    // programs stay as they are, and every line is in the file once the call returns.
    // Only a regular file of the user's own, opened so that nothing (a FIFO in its
    // place) can block the worker.
    QFile file;
    QString reason;
    const bool opened = openPrivateFileForAppend(file, m_path, false, &reason);
    const bool written = opened && file.write(line) == line.size() && file.flush();
    if (!written && !m_failureSaid) {
        m_failureSaid = true;
        if (opened)
            reason = file.errorString();
        // The message handler takes no lock of the history: logging here is safe.
        qWarning().noquote() << "The upgrade history" << QDir::toNativeSeparators(m_path)
                             << "cannot be written (" + reason + "); the upgrade goes on without it.";
    }
}
