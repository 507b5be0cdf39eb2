#pragma once

#include <QString>

// How a firmware write ended, and why one failed in the few plain kinds a user can
// act on. The tool's own texts are the only source: its code says that the run
// failed, not why, nor whether the image had been written before it failed.
enum class WriteFailure {
    // The whole image went to the unit (the tool may still have failed after it,
    // when the unit left its upgrade mode).
    None,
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

// Classifies a write run from its code, standard output and standard error. Only
// what the tool said about this run's transfer names a flash or USB error: the status
// of a unit that arrived in its error state, which the tool clears before it writes,
// does not. When several causes are named, the one that explains the others wins: a
// unit that left the bus also makes later transfers fail, so it counts before a USB
// error. A device the tool could not open while it looked for the unit by its serial
// means a refused access only when the run opened no unit at all; otherwise it was
// another device on the bus.
WriteFailure classifyWrite(int code, const QString &output, const QString &errorOutput);

// The same for the read-back after a write, to say why the check could not be made:
// FlashError there is a unit that reported an error on the upload, or refused it (a
// read-protected unit stalls the request). None when the tool succeeded.
WriteFailure classifyReadBack(int code, const QString &output, const QString &errorOutput);

// The settings id of the plain reason shown for a failure kind ("reason_unitLeft",
// ...); "reason_toolError" for Other (and None, which names no failure).
QString writeFailureReasonId(WriteFailure failure);
