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
#include <QJsonParseError>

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
    // Not the worker's A0: it passes there after every write and whenever it looks
    // for units afresh, with the unit still on the bus. Every listing (twice a
    // second with no unit, once a second with one) shows whether it is.
    connect(worker, &SM_A::sig_Listed, this, &UpgradeHistory::listed, Qt::DirectConnection);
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

QString UpgradeHistory::timeText(const QDateTime &time)
{
    const int offset = time.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + QStringLiteral("%1%2:%3")
              .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

void UpgradeHistory::unitIdentified(const DeviceInfo &deviceInfo)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    m_unitSerial = deviceInfo.serial;
    m_unitProduct = productShortName(deviceInfo.otp_info.product.type);
    // The revision the window names: identification keeps the firmware's revision
    // only when the firmware is for the product the identity record names. A blank
    // record, or one of a variant, runs firmware that is not its own, and the
    // window says "unknown firmware version".
    m_unitRevision = deviceInfo.fw_revision.isEmpty() ? QStringLiteral("unknown") : deviceInfo.fw_revision;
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
    // The tool's warning about the image's missing DFU suffix comes with every
    // good write: in the history it would read as an error of the unit's.
    if (code != 0 && !toolError.isEmpty())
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
    leave();
}

void UpgradeHistory::leave()
{
    if (!m_unitKnown)
        return;
    append(QStringLiteral("unit left"), {});
    m_unitKnown = false;
}

void UpgradeHistory::listed(const DfuDeviceList &list)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_unitKnown && !list.serials.contains(m_unitSerial))
        leave();
}

QJsonObject UpgradeHistory::unfinishedWrite() const
{
    // A killed program's history ends with the write it started: only the last
    // record counts (a cut line is no record). The end of the file is enough.
    constexpr qint64 tailBytes = 64 * 1024;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    const qint64 start = qMax<qint64>(0, size - tailBytes);
    if (!file.seek(start))
        return {};
    QList<QByteArray> lines = file.read(size - start).split('\n');
    // Reading from the middle of the file starts in the middle of a line.
    if (start > 0 && !lines.isEmpty())
        lines.removeFirst();
    for (int i = lines.size() - 1; i >= 0; --i) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines.at(i), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            continue;
        const QJsonObject record = document.object();
        if (record.value(QStringLiteral("event")).toString() == QLatin1String("write started"))
            return record;
        return {};
    }
    return {};
}

void UpgradeHistory::earlierToolEnded(qint64 waitedMs)
{
    std::lock_guard<std::mutex> locker(m_mutex);
    if (m_path.isEmpty())
        return;
    const QJsonObject write = unfinishedWrite();
    QJsonObject fields { { QStringLiteral("waited_ms"), double(waitedMs) } };
    if (write.isEmpty()) {
        // A tool of a check, or of a write whose end is already in the history.
        fields.insert(QStringLiteral("serial"), QString());
        fields.insert(QStringLiteral("product"), QString());
        fields.insert(QStringLiteral("revision"), QString());
        append(QStringLiteral("earlier tool ended"), fields);
        return;
    }
    // The tool was no child of this copy's: its exit code is lost with the program
    // that started it. Whether the firmware is whole the check of the unit tells,
    // which the flow records next as usual.
    for (const char *key : { "serial", "product", "revision" })
        fields.insert(QLatin1String(key), write.value(QLatin1String(key)).toString());
    fields.insert(QStringLiteral("outcome"), QStringLiteral("unknown"));
    fields.insert(QStringLiteral("write_started"), write.value(QStringLiteral("time")).toString());
    append(QStringLiteral("orphaned write ended"), fields);
}

void UpgradeHistory::append(const QString &event, QJsonObject fields)
{
    if (m_path.isEmpty())
        return;
    fields.insert(QStringLiteral("time"), timeText(QDateTime::currentDateTime()));
    fields.insert(QStringLiteral("event"), event);
    if (!fields.contains(QStringLiteral("serial")))
        fields.insert(QStringLiteral("serial"), m_unitSerial);
    if (!fields.contains(QStringLiteral("product")))
        fields.insert(QStringLiteral("product"), m_unitProduct);
    if (!fields.contains(QStringLiteral("revision")))
        fields.insert(QStringLiteral("revision"), m_unitRevision);
    fields.insert(QStringLiteral("program_version"), m_programVersion);
    fields.insert(QStringLiteral("embedded_revision"), m_embeddedRevision);
    QByteArray line = QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
    // Opened for appending for each line and closed again: lines of other
    // programs stay as they are, and every line is in the file once the call returns.
    // Only a regular file of the user's own, opened so that nothing (a FIFO in its
    // place) can block the worker.
    QFile file;
    QString reason;
    const bool opened = openPrivateFileForAppend(file, m_path, false, &reason);
    bool written = opened;
    if (written && file.size() > 0) {
        // A last line cut short (power lost, the disk full) would take this record
        // into it, and neither would parse: it is ended first, left as it was.
        char last = '\n';
        written = file.seek(file.size() - 1) && file.getChar(&last) && file.seek(file.size());
        if (last != '\n')
            line.prepend('\n');
    }
    written = written && file.write(line) == line.size() && file.flush();
    if (!written && !m_failureSaid) {
        m_failureSaid = true;
        if (opened)
            reason = file.errorString();
        // The message handler takes no lock of the history: logging here is safe.
        qWarning().noquote() << "The upgrade history" << QDir::toNativeSeparators(m_path)
                             << "cannot be written (" + reason + "); the upgrade goes on without it.";
    }
}
