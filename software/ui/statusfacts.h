#pragma once

#include "deviceinfo.h"
#include "driverprobe.h"
#include "transfer.h"
#include "writefailure.h"

#include <QString>

// Everything the status line depends on, as the program found it out: the unit in
// front of the user (by its serial), what became of the last write and check, and
// the conditions that stand above any unit. A plain value; StatusModel keeps it up
// to date from the program's signals and describeStatus() turns it into texts.
struct StatusFacts
{
    // What the flow made of the unit it identified.
    enum class Judgement {
        None, // no unit identified (none connected, or still being read)
        Offered, // the embedded firmware can be written to it
        Current, // it already runs the embedded revision: the check follows
        Blank, // its OTP area is blank
        OtherProduct, // another product, or one that does not say which
    };
    // What is being done with the unit, or how the latest check of it ended.
    enum class Phase { Idle, Writing, Checking, CheckMatched, CheckDiffered, CheckFailed };
    enum class WriteOutcome { None, Written, Failed };

    // ---- The unit in front of the user -----------------------------------------
    bool unitPresent = false;
    DeviceInfo unit;
    Judgement judgement = Judgement::None;
    // The install button writes to this unit (the flow offers it).
    bool offered = false;
    Phase phase = Phase::Idle;
    // Why the latest check could not be made (Phase::CheckFailed).
    WriteFailure checkReason = WriteFailure::Other;
    bool checkReadBackIncomplete = false;
    // A unit is listed but could not be read.
    bool unreadable = false;

    // ---- The last write, and the unit it was for --------------------------------
    WriteOutcome lastWrite = WriteOutcome::None;
    QString writtenSerial;
    WriteFailure writeFailure = WriteFailure::None;
    // Another unit was identified since: the write's text stays with its own unit
    // and is said again only when that unit is back.
    bool writeSuperseded = false;

    // ---- Conditions above any unit ------------------------------------------------
    bool multipleUnits = false;
    // Escape or Q: no longer looking for units.
    bool stopped = false;
    // A write runs that a stop or a close lets finish.
    bool writeRunning = false;
    // A close came during a write: the window closes once it has ended well.
    bool closePending = false;
    // A close waited for a write that failed: the window stayed open to say so.
    bool closeHeld = false;
    // The program was asked to end (a termination signal) during a write: it ends
    // once the write has ended, whatever the outcome.
    bool endingAfterWrite = false;
    // A flashing tool an earlier copy started still holds the unit.
    bool earlierToolRunning = false;
    // Taking the unit over from that tool failed; why.
    QString waitFailure;
    // The flashing tool cannot be started; why.
    QString toolCannotRun;
    bool simulatorNotInstalled = false;
    // Windows' answer about the unit's driver.
    DriverDecision driver;
    // A unit is on the bus that this user may not open.
    bool accessRefused = false;

    // Product type of the embedded firmware (tells a variant from another product).
    quint8 desiredDeviceType = 0;
};
