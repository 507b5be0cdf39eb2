#pragma once

#include "guisettings.h"
#include "statusfacts.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

// What the status line is about: one situation at a time, the one that matters most
// to the user in front of the window.
enum class Situation {
    NoUnit,
    ReadingUnit,
    UnitUnreadable,
    UnitOffered,
    UnitBlank,
    OtherProduct,
    UnknownProduct,
    OtherVariant,
    Writing,
    Written,
    WriteFailed,
    Checking,
    CheckMatched,
    CheckDiffered,
    CheckFailed,
    MultipleUnits,
    Stopped,
    StopPending,
    ClosePending,
    CloseHeld,
    EndingAfterWrite,
    EarlierToolRunning,
    WaitFailed,
    ToolCannotRun,
    SimulatorNotInstalled,
    NoDriver,
    WrongDriver,
    AccessRefused,
};

// A value put into a text: literal (from the unit or the system, shown as the
// characters it is) or another text of the settings, by id, with a fallback id.
struct StatusArgument
{
    QString literal;
    QString id;
    QString fallbackId;

    bool operator==(const StatusArgument &other) const
    {
        return literal == other.literal && id == other.id && fallbackId == other.fallbackId;
    }
};

// One text of the settings, by id, with its placeholders' values in order.
struct StatusText
{
    QString id;
    QVector<StatusArgument> arguments;

    bool operator==(const StatusText &other) const { return id == other.id && arguments == other.arguments; }
};

// What the status line says: the situation and the texts said together for it, in
// order. A settings file that lacks one of them gets the next alternative, the
// texts an older program showed; when none can be said the line stays as it is.
struct StatusLine
{
    Situation situation = Situation::NoUnit;
    QVector<QVector<StatusText>> alternatives;

    QVector<StatusText> texts() const { return alternatives.value(0); }
    QStringList ids() const;
    bool operator==(const StatusLine &other) const
    {
        return situation == other.situation && alternatives == other.alternatives;
    }
    bool operator!=(const StatusLine &other) const { return !(*this == other); }
};
Q_DECLARE_METATYPE(StatusLine)

// Decides what the status line says. A pure function of the facts.
StatusLine describeStatus(const StatusFacts &facts);

// The situation's name for the log and the tests ("WriteFailed").
QString situationName(Situation situation);

// The line as rich text from the settings: the first alternative whose texts all
// exist, joined by a space, every literal escaped. Empty when none exists.
QString statusLineText(const GUI_Settings &settings, const StatusLine &line);
