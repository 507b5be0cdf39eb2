#include "statusmodel.h"

#include <QDebug>

using Judgement = StatusFacts::Judgement;
using Phase = StatusFacts::Phase;
using WriteOutcome = StatusFacts::WriteOutcome;

StatusModel::StatusModel(quint8 desiredDeviceType, QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<StatusLine>("StatusLine");
    m_facts.desiredDeviceType = desiredDeviceType;
    // Nothing said yet: the first facts are announced whatever they are.
    m_line.alternatives.clear();
}

void StatusModel::update()
{
    const StatusLine next = describeStatus(m_facts);
    if (next == m_line)
        return;
    m_line = next;
    qDebug().noquote() << "Status:" << situationName(m_line.situation) << m_line.ids().join(QLatin1Char('+'));
    emit changed(m_line);
}

void StatusModel::unitGone()
{
    m_facts.unitPresent = false;
    m_facts.unit = DeviceInfo();
    m_facts.judgement = Judgement::None;
    m_facts.offered = false;
    // A write that ran has ended before the flow is back here (the worker reports
    // its end first); one still marked as writing was dropped by the worker
    // before the tool ran (the unit was no longer the one offered).
    m_facts.phase = Phase::Idle;
    update();
}

void StatusModel::unitIdentified(const DeviceInfo &unit)
{
    m_facts.unitPresent = true;
    m_facts.unit = unit;
    m_facts.judgement = Judgement::None;
    m_facts.offered = false;
    m_facts.phase = Phase::Idle;
    m_facts.unreadable = false;
    // Whoever could be identified could be opened.
    m_facts.accessRefused = false;
    // A text about a unit stays with that unit.
    if (m_facts.lastWrite != WriteOutcome::None)
        m_facts.writeSuperseded = unit.serial != m_facts.writtenSerial;
    update();
}

void StatusModel::unitOffered()
{
    if (m_facts.judgement == Judgement::None)
        m_facts.judgement = Judgement::Offered;
    m_facts.offered = true;
    update();
}

void StatusModel::unitBlank()
{
    m_facts.judgement = Judgement::Blank;
    m_facts.offered = false;
    update();
}

void StatusModel::unitOfOtherProduct()
{
    m_facts.judgement = Judgement::OtherProduct;
    m_facts.offered = false;
    update();
}

void StatusModel::checkStarted()
{
    m_facts.judgement = Judgement::Current;
    m_facts.offered = false;
    m_facts.phase = Phase::Checking;
    update();
}

void StatusModel::writeStarted()
{
    // The user acted: what the last write or check said is over.
    m_facts.phase = Phase::Writing;
    m_facts.offered = false;
    m_facts.lastWrite = WriteOutcome::None;
    m_facts.writtenSerial.clear();
    m_facts.writeSuperseded = false;
    update();
}

void StatusModel::writeEnded(const QString &serial, WriteFailure failure)
{
    if (m_facts.phase == Phase::Writing)
        m_facts.phase = Phase::Idle;
    m_facts.offered = false;
    m_facts.lastWrite = failure == WriteFailure::None ? WriteOutcome::Written : WriteOutcome::Failed;
    m_facts.writtenSerial = serial;
    m_facts.writeFailure = failure;
    m_facts.writeSuperseded = false;
    m_facts.writeRunning = false;
    // A close waits for the write; a failed one keeps the window open to say why.
    if (m_facts.closePending && failure != WriteFailure::None) {
        m_facts.closePending = false;
        m_facts.closeHeld = true;
    }
    update();
}

void StatusModel::checkEnded(const QString &serial, CheckOutcome outcome, WriteFailure reason,
                             bool readBackIncomplete)
{
    // An answer about a unit that is no longer the one in front of the user says
    // nothing about this one.
    if (!m_facts.unitPresent || serial != m_facts.unit.serial)
        return;
    switch (outcome) {
    case CheckOutcome::Matched:
        m_facts.phase = Phase::CheckMatched;
        break;
    case CheckOutcome::Differed:
        m_facts.phase = Phase::CheckDiffered;
        break;
    case CheckOutcome::ReadFailed:
        m_facts.phase = Phase::CheckFailed;
        m_facts.checkReason = reason;
        m_facts.checkReadBackIncomplete = readBackIncomplete;
        break;
    }
    // The check speaks for a write that went well; a failed write stays said.
    if (m_facts.lastWrite == WriteOutcome::Written && m_facts.writtenSerial == serial)
        m_facts.lastWrite = WriteOutcome::None;
    update();
}

void StatusModel::unitUnreadable()
{
    m_facts.unreadable = true;
    update();
}

void StatusModel::unitUnreadableOver()
{
    if (!m_facts.unreadable)
        return;
    m_facts.unreadable = false;
    update();
}

void StatusModel::multipleUnits(bool multiple)
{
    m_facts.multipleUnits = multiple;
    update();
}

void StatusModel::accessRefused(bool refused)
{
    m_facts.accessRefused = refused;
    update();
}

void StatusModel::driverState(const DriverDecision &decision)
{
    m_facts.driver = decision;
    update();
}

void StatusModel::stopRequested(bool writeRunning)
{
    m_facts.stopped = true;
    m_facts.writeRunning = writeRunning;
    m_facts.offered = false;
    update();
}

void StatusModel::closeDeferred()
{
    m_facts.closePending = true;
    m_facts.writeRunning = true;
    update();
}

void StatusModel::endingAfterWrite()
{
    m_facts.endingAfterWrite = true;
    m_facts.writeRunning = true;
    m_facts.offered = false;
    update();
}

void StatusModel::earlierToolRunning()
{
    m_facts.earlierToolRunning = true;
    update();
}

void StatusModel::earlierToolEnded()
{
    m_facts.earlierToolRunning = false;
    update();
}

void StatusModel::waitFailed(const QString &why)
{
    m_facts.waitFailure = why.isEmpty() ? QStringLiteral("unknown reason") : why;
    update();
}

void StatusModel::toolCannotRun(const QString &why)
{
    m_facts.toolCannotRun = why;
    update();
}

void StatusModel::simulatorNotInstalled()
{
    m_facts.simulatorNotInstalled = true;
    update();
}
