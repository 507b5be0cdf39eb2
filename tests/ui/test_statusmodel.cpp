/*
 * Feeds scripted events to a StatusModel and checks the status line it ends with, from the
 * situation and text ids to the words a person reads. Each data row is a list of event strings
 * that feedStatus applies to a fresh model; statusLineText then turns model.line() into rich text
 * with the loaded settings, and visible() reduces that to plain text. The settings are loaded once
 * and shared, so a test that needs other texts works on a copy. Further tests cover how often a
 * change is announced, what replaces a text absent from the settings, and how values from the unit
 * are escaped.
 */
#include "guisettings.h"
#include "statusevents.h"
#include "statusmodel.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest>

namespace {

// The embedded firmware is for type 3 (Halo-7), revision C2.
constexpr quint8 desiredType = 3;

// Parsing as HTML drops the tags and turns entities back into characters; simplified() then folds
// line breaks and runs of spaces into single spaces, so expected texts can be written as one plain
// line.
QString visible(const QString &richText)
{
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText().simplified();
}

// A unit written and come back, the usual road up to the write.
const QStringList offerOld { "gone", "identify 3276387B3034 3 C1", "offered" };

} // namespace

// Rows share nothing but m_shipped, which is read-only after initTestCase, so they can be added,
// removed or run singly in any order.
class TestStatusModel : public QObject
{
    Q_OBJECT

    GUI_Settings m_shipped;

private slots:
    void initTestCase()
    {
        // If the settings do not load, the failure here makes Qt Test skip all the other slots,
        // instead of letting every row fail on an empty text.
        m_shipped = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
        QVERIFY(m_shipped.valid);
    }

    // Each row: the events in order, the situation the line must end in, the ids of
    // its texts, and words a person must read in it (with the shipped settings).
    void sequences_data()
    {
        // The ids are joined with "+" in the order in which the pieces appear, so a changed order
        // fails too. The reads column is a part of the shown text, not the whole of it.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("ids");
        QTest::addColumn<QString>("reads");

        QTest::newRow("nothing connected: what to do first") << QStringList { "gone" } << "NoUnit"
                                                             << "status_noUnit"
                                                             << "follow steps 1 to 4";
        QTest::newRow("a unit on another revision is offered") << offerOld << "UnitOffered"
                                                               << "status_devRev"
                                                               << "Halo-7 with firmware version C1";
        // A finished write's result outlives the unit's departure. Compare the row further down
        // where "write" is followed directly by "gone": with no result reported, the line falls
        // back to NoUnit.
        QTest::newRow("written, waiting for it to come back")
            << offerOld + QStringList { "write", "written 3276387B3034", "gone" } << "Written"
            << "status_written"
            << "repeat steps 1 to 4";
        // The unit returns with C2, the embedded revision, so it is checked and not offered. The
        // text id is the same as for an offered unit; the situation is what tells the two apart.
        QTest::newRow("written, back and checked: matches")
            << offerOld + QStringList { "write", "written 3276387B3034", "gone", "identify 3276387B3034 3 C2",
                                        "check", "matched 3276387B3034" }
            << "CheckMatched"
            << "status_devRev"
            << "firmware version C2";
        // The closing "offered" matters: being able to write the unit again must not replace the
        // finding that its firmware differs.
        QTest::newRow("written, back and checked: differs") << offerOld
                + QStringList { "write", "written 3276387B3034",  "gone",   "identify 3276387B3034 3 C2",
                                "check", "differed 3276387B3034", "offered" }
                                                            << "CheckDiffered"
                                                            << "status_fwDiffers"
                                                            << "FW differs";

        // 1. A failed write's text stays with its unit.
        QTest::newRow("1: failed write, another unit connected: about that unit")
            << offerOld
                + QStringList { "write", "writeFailed 3276387B3034 usb", "gone", "identify 11223344AABB 3 C1",
                                "offered" }
            << "UnitOffered"
            << "status_devRev"
            << "Halo-7 with firmware version C1";
        // Once another unit has been shown, its removal leads to NoUnit and not back to the
        // failure, which belongs to a unit that is not connected.
        QTest::newRow("1: failed write, the other unit removed: no unit")
            << offerOld + QStringList { "write",   "writeFailed 3276387B3034 usb",
                                        "gone",    "identify 11223344AABB 3 C1",
                                        "offered", "gone" }
            << "NoUnit"
            << "status_noUnit"
            << "follow steps 1 to 4";
        // The failure is tied to the serial number: hidden while 11223344AABB is connected and
        // after it leaves, it must still be remembered when 3276387B3034 returns. Advice to click
        // fits again because the unit is offered.
        QTest::newRow("1: failed write, its own unit back: the failure again")
            << offerOld + QStringList { "write",
                                        "writeFailed 3276387B3034 usb",
                                        "gone",
                                        "identify 11223344AABB 3 C1",
                                        "offered",
                                        "gone",
                                        "identify 3276387B3034 3 C1",
                                        "offered" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+advice_clickAgain"
            << "could not be written: a USB error";

        // 2. A second unit during the write: the first unit's result, with the two units.
        QTest::newRow("2: second unit during a write that worked")
            << offerOld + QStringList { "write", "written 3276387B3034", "gone", "multiple" } << "Written"
            << "status_written+status_multipleUnits"
            << "has been written";
        // The text about several units takes the place of the advice, since neither clicking again
        // nor reconnecting helps until one unit is left.
        QTest::newRow("2: second unit during a write that failed")
            << offerOld + QStringList { "write", "writeFailed 3276387B3034 unitLeft", "gone", "multiple" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+status_multipleUnits"
            << "More than one unit is connected";
        // After "single" the unit has to be identified and offered anew; the serial number then
        // links it to the stored failure, and the advice returns in place of the text about
        // several units.
        QTest::newRow("2: one unit left again (the first one): its result")
            << offerOld + QStringList { "write",  "writeFailed 3276387B3034 usb", "gone",   "multiple",
                                        "single", "identify 3276387B3034 3 C1",   "offered" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+advice_clickAgain"
            << "click the button to try again";

        // 3. A write let finish after a stop or a close says how it ended.
        QTest::newRow("3: stop during the write, still writing")
            << offerOld + QStringList { "write", "stopDuringWrite" } << "StopPending"
            << "status_stopAfterWrite"
            << "Stopping after the firmware write";
        // The stop is kept until the write reports its end, and then the two are told together:
        // the situation is Stopped, but the text says that the firmware was written.
        QTest::newRow("3: stop during a write that then worked")
            << offerOld + QStringList { "write", "stopDuringWrite", "written 3276387B3034" } << "Stopped"
            << "status_stoppedWritten"
            << "has been written";
        // The situation is Stopped and not WriteFailed, yet the text still opens with the failure.
        // Only the last piece differs, because the advice has to suit a program that has stopped.
        QTest::newRow("3: stop during a write that then failed")
            << offerOld + QStringList { "write", "stopDuringWrite", "writeFailed 3276387B3034 flash" }
            << "Stopped"
            << "status_writeFailedHead+note_incompleteFirmware+advice_stoppedWrite"
            << "the unit could not write its flash";
        QTest::newRow("3: close during the write, still writing")
            << offerOld + QStringList { "write", "closeDuringWrite" } << "ClosePending"
            << "status_closeAfterWrite"
            << "closes when it is done";
        QTest::newRow("3: termination signal during the write, still writing")
            << offerOld + QStringList { "write", "endDuringWrite" } << "EndingAfterWrite"
            << "status_endAfterWrite"
            << "ends when the firmware write has finished";
        // The later termination signal takes precedence over the close that was already pending.
        QTest::newRow("3: termination signal after a close during the write")
            << offerOld + QStringList { "write", "closeDuringWrite", "endDuringWrite" } << "EndingAfterWrite"
            << "status_endAfterWrite"
            << "ends when the firmware write has finished";
        // A pending close is held back when the write fails; otherwise the window would vanish
        // together with the only message about the unit's state.
        QTest::newRow("3: close during a write that failed: the window stays to say so")
            << offerOld + QStringList { "write", "closeDuringWrite", "writeFailed 3276387B3034 usb" }
            << "CloseHeld"
            << "status_writeFailedHead+note_incompleteFirmware+advice_closeWrite"
            << "The window stayed open";
        // With no write running the stop takes effect at once, without passing through
        // StopPending.
        QTest::newRow("3: a plain stop") << offerOld + QStringList { "stop" } << "Stopped"
                                         << "status_stopped"
                                         << "No longer looking";

        // 4. Advice the user can follow.
        QTest::newRow("4: cable pulled mid-write: bring it back")
            << offerOld + QStringList { "write", "writeFailed 3276387B3034 unitLeft", "gone" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+advice_reconnect"
            << "Repeat steps 1 to 4";
        // No note about incomplete firmware here: the rows carry it for USB, flash and unit-left
        // failures, but not for refused access or a busy unit, where the write did not begin.
        QTest::newRow("4: access refused: what to do about access")
            << offerOld + QStringList { "write", "writeFailed 3276387B3034 access", "gone" } << "WriteFailed"
            << "status_writeFailedHead+advice_access"
            << "let this user open the unit";
        // Although the unit is offered again, the advice stays about access; clicking again would
        // meet the same refusal.
        QTest::newRow("4: access refused, unit still listed and offered")
            << offerOld
                + QStringList { "write", "writeFailed 3276387B3034 access", "gone",
                                "identify 3276387B3034 3 C1", "offered" }
            << "WriteFailed"
            << "status_writeFailedHead+advice_access"
            << "access to the unit was refused";
        // Busy shares the missing note with refused access but takes the other advice, since a new
        // click can work as soon as the other program lets go.
        QTest::newRow("4: busy: the firmware was not touched, click again once free")
            << offerOld
                + QStringList { "write", "writeFailed 3276387B3034 busy", "gone",
                                "identify 3276387B3034 3 C1", "offered" }
            << "WriteFailed"
            << "status_writeFailedHead+advice_clickAgain"
            << "another program has the unit open";
        QTest::newRow("4: USB error, unit stays and is offered: click again")
            << offerOld
                + QStringList { "write", "writeFailed 3276387B3034 usb", "gone", "identify 3276387B3034 3 C1",
                                "offered" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+advice_clickAgain"
            << "incomplete firmware";

        // 5. The failure stays said while the check that follows runs and ends.
        QTest::newRow("5: failed write, unit back on the new revision, checking")
            << offerOld
                + QStringList { "write", "writeFailed 3276387B3034 usb", "gone", "identify 3276387B3034 3 C2",
                                "check" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+status_devConn"
            << "a USB error";
        // Four pieces in a fixed order: the failure, its note, the check's finding and the advice.
        // The situation stays WriteFailed, so the later check adds to the failure and does not
        // hide it.
        QTest::newRow("5: failed write, then the check differs: added, not in its place")
            << offerOld + QStringList { "write",  "writeFailed 3276387B3034 usb",
                                        "gone",   "identify 3276387B3034 3 C2",
                                        "check",  "differed 3276387B3034",
                                        "offered" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware+note_checkDiffers+advice_clickAgain"
            << "The check found a difference";

        // 6. A read-back that fails is not a difference.
        QTest::newRow("6: the check's read fails")
            << QStringList { "gone", "identify 3276387B3034 3 C2", "check", "readFailed 3276387B3034 usb",
                             "offered" }
            << "CheckFailed"
            << "status_checkFailed"
            << "The check could not be made: a USB error";
        // Same situation and text id as the row before; only the reason put into the text differs,
        // which the reads column has to catch.
        QTest::newRow("6: the check's read is cut short")
            << QStringList { "gone", "identify 3276387B3034 3 C2", "check", "readShort 3276387B3034",
                             "offered" }
            << "CheckFailed"
            << "status_checkFailed"
            << "the read-back was incomplete";
        // Ends without "offered": the failed check must be said as soon as it is reported, not
        // only after the unit can be written again.
        QTest::newRow("6: the unit itself fails to read its flash")
            << QStringList { "gone", "identify 3276387B3034 3 C2", "check", "readFailed 3276387B3034 flash" }
            << "CheckFailed"
            << "status_checkFailed"
            << "could not read its flash";
        // The late answer names 3276387B3034 while 11223344AABB is connected. Results are matched
        // by serial number, so the line goes on describing the connected unit.
        QTest::newRow("6: an answer about a unit that is gone changes nothing")
            << QStringList { "gone",
                             "identify 3276387B3034 3 C2",
                             "check",
                             "gone",
                             "identify 11223344AABB 3 C1",
                             "offered",
                             "differed 3276387B3034" }
            << "UnitOffered"
            << "status_devRev"
            << "firmware version C1";

        // 8. An unreadable unit, and the same unit readable again.
        QTest::newRow("8: a unit that cannot be read")
            << QStringList { "gone", "unreadable" } << "UnitUnreadable"
            << "status_devError"
            << "Reconnect it";
        // No event says that the unreadable state is over; identifying a unit is enough to end it.
        QTest::newRow("8: the same unit read after the other program let go")
            << QStringList { "gone", "unreadable", "identify 3276387B3034 3 C1", "offered" } << "UnitOffered"
            << "status_devRev"
            << "firmware version C1";
        // Here nothing is identified, so "unreadableOver" alone has to clear the state.
        QTest::newRow("8: the unreadable unit removed")
            << QStringList { "gone", "unreadable", "unreadableOver" } << "NoUnit"
            << "status_noUnit"
            << "steps 1 to 4";

        // 9. A unit this user may not open.
        QTest::newRow("9: access refused on the listing")
            << QStringList { "gone", "accessRefused" } << "AccessRefused"
            << "status_accessRefused"
            << "this user may not open it";
        // As with the unreadable unit, the end of the refusal leads to NoUnit until a unit is
        // identified.
        QTest::newRow("9: access allowed again")
            << QStringList { "gone", "accessRefused", "accessFine" } << "NoUnit"
            << "status_noUnit"
            << "steps 1 to 4";

        // 10. Every text says what to do next.
        QTest::newRow("10: another product")
            << QStringList { "gone", "identify 55 43 A1", "other" } << "OtherProduct"
            << "status_otherProduct"
            << "Disconnect it and connect a Halo-7";
        // Type 0 stands for a unit that gives no product, so the text cannot name one and sends
        // the user to service instead.
        QTest::newRow("10: a product the unit does not name")
            << QStringList { "gone", "identify 55 0 A1", "other" } << "UnknownProduct"
            << "status_unknownProduct"
            << "ask Vantora service";
        // The type is 3, equal to desiredType, and the unit is still reported as other. Naming the
        // product would not explain the refusal, so this case has its own text about the variant.
        QTest::newRow("10: another variant of the firmware's product")
            << QStringList { "gone", "identify 55 3 A1", "other" } << "OtherVariant"
            << "status_otherVariant"
            << "Disconnect it";
        QTest::newRow("10: the tool cannot run")
            << QStringList { "gone", "toolCannotRun Permission denied" } << "ToolCannotRun"
            << "status_toolCannotRun"
            << "Close the window and start the program again";
        // A blank unit has neither a type nor a revision to show, hence "blank" and "-" in the
        // event and a text that calls the version unknown.
        QTest::newRow("a blank unit") << QStringList { "gone", "identify 77 blank -", "blank" } << "UnitBlank"
                                      << "status_devRevUnknown"
                                      << "unknown firmware version";

        // 11. The waiting copy.
        QTest::newRow("11: waiting for an earlier tool")
            << QStringList { "earlierTool" } << "EarlierToolRunning"
            << "status_toolStillRunning"
            << "A flashing tool started earlier is still working on the unit";
        // Everything after the event's name, spaces included, is the reason and has to reach the
        // text whole.
        QTest::newRow("11: the wait failed")
            << QStringList { "earlierTool", "waitFailed lock file cannot be opened" } << "WaitFailed"
            << "status_waitFailed"
            << "lock file cannot be opened";
        QTest::newRow("11: the wait ended well")
            << QStringList { "earlierTool", "earlierToolEnded", "gone" } << "NoUnit"
            << "status_noUnit"
            << "steps";

        QTest::newRow("two units") << QStringList { "gone", "multiple" } << "MultipleUnits"
                                   << "status_multipleUnits"
                                   << "Connect only the unit";
        QTest::newRow("Windows: no driver") << QStringList { "gone", "noDriver" } << "NoDriver"
                                            << "status_noDriver"
                                            << "Windows has no USB driver";
        // The driver's name travels with the event and must appear in the text, so that the user
        // can tell which driver is in the way.
        QTest::newRow("Windows: wrong driver")
            << QStringList { "gone", "wrongDriver STTub30" } << "WrongDriver"
            << "status_wrongDriver"
            << "(STTub30)";
        // Clearing the driver problem does not bring a unit with it; the line returns to the first
        // steps.
        QTest::newRow("Windows: driver installed")
            << QStringList { "gone", "noDriver", "driverFine" } << "NoUnit"
            << "status_noUnit"
            << "steps 1 to 4";
        // The "gone" that follows must not cover this up: instructions for connecting a unit would
        // be of no use here.
        QTest::newRow("simulator not installed")
            << QStringList { "simulatorMissing", "gone" } << "SimulatorNotInstalled"
            << "status_simulatorNotInstalled"
            << "Simulator mode is not installed";
        QTest::newRow("a write the worker dropped leaves no unit behind")
            << offerOld + QStringList { "write", "gone" } << "NoUnit"
            << "status_noUnit"
            << "follow steps 1 to 4";
        // Identified but not yet offered, so the button cannot be recommended: the advice piece is
        // absent until "offered" arrives, as the rows that end with it show.
        QTest::newRow("a failed write's unit being read again: no advice yet")
            << offerOld
                + QStringList { "write", "writeFailed 3276387B3034 usb", "gone",
                                "identify 3276387B3034 3 C1" }
            << "WriteFailed"
            << "status_writeFailedHead+note_incompleteFirmware"
            << "a USB error";
        // Starting the write drops the stored failure before the new result is known; the line
        // describes the unit again, with the same text id as when it was offered.
        QTest::newRow("a write started again ends the old failure")
            << offerOld + QStringList { "write",   "writeFailed 3276387B3034 usb",
                                        "gone",    "identify 3276387B3034 3 C1",
                                        "offered", "write" }
            << "Writing"
            << "status_devRev"
            << "firmware version C1";
    }
    void sequences()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, situation);
        QFETCH(QString, ids);
        QFETCH(QString, reads);
        StatusModel model(desiredType);
        // The spy must exist before the first event, or early signals would be lost; isValid()
        // then guards against a connection that was never made, which would look like a model that
        // stays silent.
        QSignalSpy changed(&model, &StatusModel::changed);
        QVERIFY(changed.isValid());
        for (const QString &event : events)
            feedStatus(model, event);
        const StatusLine line = model.line();
        QCOMPARE(situationName(line.situation), situation);
        QCOMPARE(line.ids().join('+'), ids);
        // Announced: the last change carried this line.
        QVERIFY(!changed.isEmpty());
        // Listeners get the line from the signal and not from line(), so both must agree at the
        // end; a change made without a signal would leave an old text on the window.
        QVERIFY(changed.last().at(0).value<StatusLine>() == line);
        const QString shown = visible(statusLineText(m_shipped, line));
        QVERIFY2(shown.contains(reads), qPrintable(shown));
        // Nothing the unit or the system gave shows as markup, and no placeholder is left.
        QVERIFY2(!shown.contains(QRegularExpression("%[0-9]")), qPrintable(shown));
    }

    // The same status line announced once: the worker's repeated reports wake nobody.
    void announcesOnlyChanges()
    {
        // The first three calls describe one and the same state, so they give a single signal.
        // Identifying the unit and offering it change the line twice more, which makes 1 + 2 = 3.
        StatusModel model(desiredType);
        QSignalSpy changed(&model, &StatusModel::changed);
        model.unitGone();
        model.unitGone();
        model.multipleUnits(false);
        QCOMPARE(changed.count(), 1);
        model.unitIdentified(statusTestUnit("3276387B3034", 3, "C1"));
        model.unitOffered();
        QCOMPARE(changed.count(), 3);
    }

    // A settings file from before a text existed gets what the program said then.
    void fallbacks_data()
    {
        // The missing column names the one text taken out of the settings. Unlike reads in the
        // sequences, shown is the complete text and is compared for equality.
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("missing");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no unit: the cable hint")
            << QStringList { "gone" } << "status_noUnit"
            << "The USB cable must have a 'Type B' plug and a 'Type A' plug.";
        // Only the head is taken out; the notes and advice are still in the settings. The
        // replacement is a complete message, so none of those pieces may be appended to it.
        QTest::newRow("a failure without its pieces: the whole text")
            << offerOld + QStringList { "write", "writeFailed 3276387B3034 usb", "gone" }
            << "status_writeFailedHead"
            << "The firmware could not be written: a USB error. Keep the unit connected and click the button "
               "to try "
               "again; the program keeps its log.";
        QTest::newRow("another product: connected to it")
            << QStringList { "gone", "identify 55 43 A1", "other" } << "status_otherProduct"
            << "Connected to a K4.";
        // Here the sentence itself is still in the settings and only the reason inserted into it
        // is gone. The general error takes its place, and the rest of the text stays as it was.
        QTest::newRow("an unknown reason: the tool's error")
            << QStringList { "gone", "identify 3276387B3034 3 C2", "check", "readFailed 3276387B3034 flash" }
            << "reason_readFlashError"
            << "The check could not be made: the flashing tool reported an error. Nothing was compared. "
               "Repeat steps "
               "1 to 4 to check it again; the program keeps its log.";
        QTest::newRow("waiting: the earlier text")
            << QStringList { "earlierTool" } << "status_toolStillRunning"
            << "A firmware write started earlier is still running. Wait until it has finished; keep the unit "
               "connected.";
    }
    void fallbacks()
    {
        QFETCH(QStringList, events);
        QFETCH(QString, missing);
        QFETCH(QString, shown);
        // A copy, because the other rows and tests need m_shipped with all its texts.
        GUI_Settings older = m_shipped;
        const int before = older.labels.size();
        older.labels.erase(std::remove_if(older.labels.begin(), older.labels.end(),
                                          [&](const LabelInfo &label) { return label.id == missing; }),
                           older.labels.end());
        // Exactly one label must have gone. A misspelt id would remove none, and the row would
        // then test the shipped text instead of its replacement.
        QCOMPARE(older.labels.size(), before - 1);
        StatusModel model(desiredType);
        for (const QString &event : events)
            feedStatus(model, event);
        QCOMPARE(visible(statusLineText(older, model.line())), shown);
    }

    // Values from the unit are shown as the characters they are, in one pass.
    void valuesAreText()
    {
        // The revision holds markup and a "%2". If the texts were filled in by repeated
        // replacement, that "%2" could be taken for a placeholder and overwritten by another
        // value.
        StatusModel model(desiredType);
        model.unitIdentified(statusTestUnit("3276387B3034", 3, "<img src=x>%2"));
        model.unitOffered();
        const QString text = statusLineText(m_shipped, model.line());
        QVERIFY2(!text.contains("<img"), qPrintable(text));
        // Escaping has to be undone exactly once by the display: the raw text holds no "<img", yet
        // the reader sees the characters as the unit sent them.
        QCOMPARE(visible(text), QStringLiteral("Connected to a Halo-7 with firmware version <img src=x>%2"));
    }
};

// Starts a QCoreApplication without a GUI: the model and its texts are tested with no window or
// screen.
QTEST_GUILESS_MAIN(TestStatusModel)
#include "test_statusmodel.moc"
