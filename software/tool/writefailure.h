#pragma once

#include <QString>

// Why a firmware write that the tool ended with an error failed, in the few plain
// kinds a user can act on. The tool's error output is the only source: its code
// says that the write failed, not why.
enum class WriteFailure {
    // The unit went off the bus during the run (cable pulled, power lost).
    UnitLeft,
    // The USB transfers themselves failed (a bad cable, a hub, a timeout).
    UsbError,
    // The system refused to open the unit for this user.
    AccessRefused,
    // Another program holds the unit open.
    UnitBusy,
    // The unit answered, but reported that it could not erase or write its flash.
    FlashError,
    // Anything else the tool said, or nothing at all.
    Other
};

// Classifies the tool's standard error of a failed write. When several causes are
// named, the one that explains the others wins: a unit that left the bus also makes
// later transfers fail, so it counts before a USB error.
WriteFailure classifyWriteFailure(const QString &errorOutput);

// The settings id of the plain reason shown for a failure kind ("reason_unitLeft", ...).
QString writeFailureReasonId(WriteFailure failure);
