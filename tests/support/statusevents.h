#pragma once

#include "statusmodel.h"

#include <QString>
#include <QStringList>
#include <QVector>

// Drives a status model with events written as words, so that tests can give
// sequences as tables:
//   identify S TYPE REV     a unit identified (REV "-" for none; TYPE "blank" for a blank OTP area)
//   offered | blank | other | check | write | gone      the flow's states
//   written S | writeFailed S REASON                   the worker's end of a write
//   matched S | differed S | readFailed S REASON | readShort S     the end of a check
//   unreadable | unreadableOver | multiple | single | accessRefused | accessFine
//   stop | stopDuringWrite | closeDuringWrite | earlierTool | earlierToolEnded
//   waitFailed WHY | toolCannotRun WHY | simulatorMissing | noDriver | wrongDriver NAME | driverFine
// REASON: none, unitLeft, usb, access, busy, flash, other. An unknown event fails
// the running test.
void feedStatus(StatusModel &model, const QString &event);

DeviceInfo statusTestUnit(const QString &serial, quint8 type, const QString &revision, bool blank = false);

// For each situation the line can be in, events that lead to its longest text;
// with a name for the row.
struct StatusExample
{
    const char *name;
    QStringList events;
};
QVector<StatusExample> statusExamples();
