#pragma once

#include "statusfacts.h"
#include "statusline.h"

#include <QObject>

// What the window's status line says, decided in one place. Fed by the flow's and
// the worker's signals (wired at start-up), it keeps the facts about the unit in
// front of the user and the program's conditions, and announces the line whenever
// it changes; the window only renders it. Holds no widget. Lives on the GUI thread.
class StatusModel : public QObject
{
    Q_OBJECT

public:
    // The product type of the embedded firmware tells a variant from another product.
    explicit StatusModel(quint8 desiredDeviceType, QObject *parent = nullptr);

    const StatusFacts &facts() const { return m_facts; }
    StatusLine line() const { return m_line; }

public slots:
    // ---- The unit, as the flow judges it ---------------------------------------
    // No unit any more (the flow is back in its no-unit state).
    void unitGone();
    // A unit was identified (with its serial); the judgement follows.
    void unitIdentified(const DeviceInfo &unit);
    // The firmware can be written to it (the install button is enabled).
    void unitOffered();
    void unitBlank();
    void unitOfOtherProduct();
    // It runs the embedded revision: the check starts.
    void checkStarted();
    // The flow entered its writing state.
    void writeStarted();

    // ---- The worker's reports ----------------------------------------------------
    void writeEnded(const QString &serial, WriteFailure failure);
    // How a check of the unit with this serial ended; reason and incomplete tell
    // why a read-back failed.
    void checkEnded(const QString &serial, CheckOutcome outcome, WriteFailure reason = WriteFailure::Other,
                    bool readBackIncomplete = false);
    // A unit is listed but could not be read; over once none is listed.
    void unitUnreadable();
    void unitUnreadableOver();
    void multipleUnits(bool multiple);
    void accessRefused(bool refused);
    void driverState(const DriverDecision &decision);

    // ---- The program ---------------------------------------------------------
    // Escape or Q; writeRunning when a write is let finish.
    void stopRequested(bool writeRunning);
    // A close came during a write: the window closes when it has ended well.
    void closeDeferred();
    // The program was asked to end (a termination signal) during a write: it ends
    // when the write has ended.
    void endingAfterWrite();
    void earlierToolRunning();
    void earlierToolEnded();
    void waitFailed(const QString &why);
    void toolCannotRun(const QString &why);
    void simulatorNotInstalled();

signals:
    void changed(const StatusLine &line);

private:
    void update();

    StatusFacts m_facts;
    StatusLine m_line;
};
