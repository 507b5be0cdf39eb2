// The shipped GUI settings file, read the way the program reads it (Qt's JSON parser).

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

const char *const settingsPath = SETTINGS_GUI_JSON;

// An unreadable file and an empty one both come back as an empty array. The caller can't tell them
// apart, and initTestCase() needs only the one isEmpty() check to stop on either.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    // Opened without QIODevice::Text on purpose of the byte checks: with that flag Windows would
    // turn each CR LF into LF on reading, and the carriage return count in fileIsPlainUtf8() would
    // no longer hold.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The opening tag shared by 36 of the expected texts. Its CR LF is part of the text, and the
// closing tag is not included, so a row that starts with span9 has to end with "</span>" itself. A
// change here changes the expectation for all 36 rows at once.
const QString span9 = "<span style=\"color:#000000; font-size:9pt\">\r\n";

} // namespace

// Pins the settings file down to its exact content. initTestCase() loads it once, and the other
// slots look at the bytes in `raw` or at the parsed `top`: encoding and line ends, the two
// top-level keys, the one circle, the order of the ids, then each label through label_data(). The
// expectations overlap, so a new label needs the count of 91, the id list and a row in
// label_data() changed together, and also the count of 41 line ends if its text holds a CR LF.
class TestResourceSettings : public QObject
{
    Q_OBJECT

    QByteArray raw;
    // Set, like `raw`, by initTestCase() and only read afterwards, so the slots don't depend on
    // each other's order. `raw` stays beside it because parsing loses what some checks need: the
    // byte order mark, the line ends and the order of the keys.
    QJsonObject top;

    // Searches the array from the start and returns the first label with this id, so a second
    // label with the same id would go unnoticed here; the id list in
    // labelsStandInTheShippedOrder() is what catches it. The helper shares its name with the test
    // slot label() and differs by its parameter. It stands outside the slots section, so Qt Test
    // doesn't see it as a test.
    QJsonObject label(const QString &id) const
    {
        // toArray() gives an empty array when "labels" is absent or is no array, so the loop is
        // then skipped and the caller gets the empty object.
        for (const QJsonValue &value : top.value("labels").toArray()) {
            if (value.toObject().value("id").toString() == id)
                return value.toObject();
        }
        // An empty object means "not found". A label that was found can't be empty, as it matched
        // by its "id" key.
        return QJsonObject();
    }

private slots:
    // Qt Test runs this slot before all the others and skips them if it fails, so they may take
    // `raw` as non-empty and `top` as parsed. Each QVERIFY returns from the function on failure,
    // which is why `top` is filled last.
    void initTestCase()
    {
        raw = readAll(settingsPath);
        QVERIFY(!raw.isEmpty());
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(raw, &error);
        // The parser's own error text goes into the failure message; otherwise a broken file would
        // be reported only as a false comparison.
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        // An array at the top level is valid JSON too and would pass the check above, but
        // document.object() would then be empty and the later slots would fail with misleading
        // messages.
        QVERIFY(document.isObject());
        top = document.object();
    }

    // Works on the bytes, since the parsed document can't show these properties any more.
    void fileIsPlainUtf8()
    {
        // Qt's JSON parser skips a byte order mark, so a file that begins with one would still get
        // through initTestCase().
        QVERIFY(!raw.startsWith("\xEF\xBB\xBF"));
        // A NUL byte is valid UTF-8 and survives the round trip below, so it needs a check of its
        // own.
        QVERIFY(!raw.contains('\0'));
        // Decoding replaces each invalid sequence by U+FFFD, which encodes as the three bytes EF
        // BF BD. A lone byte E9, for example, would come back as those three, and the arrays would
        // differ.
        QCOMPARE(QString::fromUtf8(raw).toUtf8(), raw);
        // Carriage returns occur only as the CR LF pairs inside the texts.
        QCOMPARE(raw.count('\r'), raw.count("\r\n"));
        // The number follows from the texts in label_data(): 3 pairs in "header", 2 in "revision
        // header" and 1 in each of the 36 rows that start with span9, so 3 + 2 + 36 = 41. The
        // file's own line ends between the JSON items therefore have to be plain LF; saving it
        // with CR LF throughout would fail here.
        QCOMPARE(raw.count("\r\n"), 41);
    }

    // Checks the outer shape only. What the circle and the labels hold is left to the slots below.
    void topLevelHoldsOneCircleAndTheLabels()
    {
        // QJsonObject::keys() returns the keys sorted, so this finds an extra or missing key but
        // says nothing about their order in the file. That is why the order is looked up in the
        // raw bytes at the end.
        QCOMPARE(top.keys(), QStringList({ "circles", "labels" }));
        QCOMPARE(top.value("circles").toArray().size(), 1);
        // Equal to the length of the id list in the next slot but one and to the number of rows in
        // label_data(). The size matters on its own: label_data() asks only for the ids it knows,
        // so it would not notice an additional label.
        QCOMPARE(top.value("labels").toArray().size(), 91);
        // The circles come first in the file.
        QVERIFY(raw.indexOf("\"circles\"") < raw.indexOf("\"labels\""));
    }

    // Compares the one circle with fixed values, key by key.
    void circleMarksTheModelButton()
    {
        // If "circles" were empty, at(0) would give an undefined value and toObject() an empty
        // object, so the key comparison below fails cleanly instead of the test crashing.
        const QJsonObject circle = top.value("circles").toArray().at(0).toObject();
        // The whole key list, in the sorted order that keys() returns: a new or renamed property
        // fails here even if the values below are unchanged.
        QCOMPARE(circle.keys(), QStringList({ "center", "color", "name", "pen_width", "radius" }));
        QCOMPARE(circle.value("name").toString(), QString("Head-button"));
        // The default of -1 makes a missing or non-numeric value fail visibly: toInt() alone would
        // give 0. A coordinate written as the string "298" also yields -1.
        QCOMPARE(circle.value("center").toObject().value("x").toInt(-1), 298);
        QCOMPARE(circle.value("center").toObject().value("y").toInt(-1), 290);
        QCOMPARE(circle.value("pen_width").toInt(-1), 5);
        QCOMPARE(circle.value("radius").toInt(-1), 20);
        // Compared as text, so the same colour in lower-case digits or without the first pair of
        // digits counts as a change.
        QCOMPARE(circle.value("color").toString(), QString("#60FF4040"));
    }

    // Gathers the ids in file order and compares the whole list at once. That covers what looking
    // up single labels can't: a duplicate id, an unknown one and a changed order.
    void labelsStandInTheShippedOrder()
    {
        QStringList ids;
        for (const QJsonValue &value : top.value("labels").toArray())
            ids << value.toObject().value("id").toString();
        // The rows in label_data() follow the same order, which makes it easy to find the row for
        // an id. QCOMPARE on lists reports the first index that differs, or the two sizes if the
        // lengths do.
        QCOMPARE(ids,
                 QStringList({ "2",
                               "4",
                               "5",
                               "7a",
                               "7b",
                               "7c",
                               "9",
                               "8b2",
                               "status_noDev",
                               "status_devConn",
                               "status_devRev",
                               "status_devRevUnknown",
                               "status_devError",
                               "status_stopped",
                               "status_writeStillRunning",
                               "status_toolCannotRun",
                               "app_name",
                               "sim_mode",
                               "debug_mode",
                               "status_multipleUnits",
                               "status_closeAfterWrite",
                               "status_endAfterWrite",
                               "status_stopAfterWrite",
                               "status_written",
                               "status_writeFailed",
                               "status_fwDiffers",
                               "status_otherVariant",
                               "reason_unitLeft",
                               "reason_usbError",
                               "reason_accessRefused",
                               "reason_unitBusy",
                               "reason_flashError",
                               "reason_toolError",
                               "status_simulatorNotInstalled",
                               "status_noDriver",
                               "status_wrongDriver",
                               "status_noUnit",
                               "status_otherProduct",
                               "status_unknownProduct",
                               "status_toolStillRunning",
                               "status_waitFailed",
                               "status_accessRefused",
                               "status_writeFailedHead",
                               "note_incompleteFirmware",
                               "advice_clickAgain",
                               "advice_reconnect",
                               "advice_access",
                               "advice_stoppedWrite",
                               "advice_closeWrite",
                               "note_checkDiffers",
                               "note_checkFailed",
                               "status_stoppedWritten",
                               "status_checkFailed",
                               "reason_readFlashError",
                               "reason_readBackIncomplete",
                               "bar_writing",
                               "bar_verifying",
                               "bar_done",
                               "box_usbAccess",
                               "box_usbAccessRuleInstalled",
                               "box_usbAccessRuleInstalledAfter",
                               "box_usbAccessNoRule",
                               "box_usbAccessNoRuleAfter",
                               "box_driverMissing",
                               "box_driverNone",
                               "box_driverWrong",
                               "box_driverPackageIntro",
                               "box_driverWinUsbIntro",
                               "box_driverStepPackage",
                               "box_driverStepInstaller",
                               "box_driverStepSelect",
                               "box_driverStepWinUsb",
                               "box_driverStepReconnect",
                               "box_driverInstallButton",
                               "box_driverNotInstalled",
                               "box_driverTryAgain",
                               "box_driverInstalledRestart",
                               "box_driverRestartAdvice",
                               "box_driverInstalled",
                               "box_driverInstalledAdvice",
                               "box_driverInstallFailed",
                               "box_driverInstallerInstead",
                               "box_handedOver",
                               "box_stillRunning",
                               "box_workDirFailed",
                               "box_unpackFailed",
                               "box_lockFailed",
                               "box_fileOpenFailed",
                               "log_clear",
                               "log_save",
                               "log_hide" }));
    }

    // Qt Test calls this once before label(), by the "_data" suffix, and then runs label() once
    // for each row. The values of a row have to come in the order of the columns: id, position,
    // create, text. Three kinds of rows occur: 8 with a position and no "create", 3 with both, and
    // 80 with "create" alone.
    void label_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QPoint>("position"); // (-1, -1): no "position" key
        QTest::addColumn<int>("create"); // -1: no "create" key
        QTest::addColumn<QString>("text");

        // Has to stay the same point that label() compares with, as it is written out there a
        // second time. No real label can use it as its position.
        const QPoint none(-1, -1);
        // The texts mix CR LF with bare LF, and the comparison is exact, so both kinds have to be
        // kept as they stand: here a bare LF precedes "<br>" and a CR LF follows it. The %1 is
        // compared unfilled, as it is in the file.
        QTest::newRow("header") << "2" << QPoint(37, 32) << -1
                                << "<span style=\"font-size:20pt\">\r\n<span style=\"color:#FFFFFF; "
                                   "font-weight:bold;\">Firmware upgrade</span>\n<br>\r\n<span "
                                   "style=\"font-weight:bold\">%1</span>\r\n</span>";
        // Follows the same pattern as the header: a bare LF before "<br>", a CR LF after it. These
        // are 2 of the 41 pairs that fileIsPlainUtf8() counts.
        QTest::newRow("revision header")
            << "4" << QPoint(400, 32) << -1
            << "<span style=\"font-size:20pt\">\r\nFirmware version:\n<br>\r\n%1</span>";
        QTest::newRow("intro") << "5" << QPoint(37, 270) << -1
                               << "Follow the steps below\nto upgrade your product.";
        QTest::newRow("step 1") << "7a" << QPoint(37, 320) << -1 << "1. Disconnect power cable";
        QTest::newRow("step 2") << "7b" << QPoint(37, 350) << -1 << "2. Wait for 2 minutes";
        // The line break is a bare LF, and the four spaces after it belong to the text, as do the
        // quotes around MODEL, which the JSON file has to hold escaped.
        QTest::newRow("step 3") << "7c" << QPoint(37, 380) << -1
                                << "3. Press left \"MODEL\" button\n    while connecting power cable";
        QTest::newRow("step 4") << "9" << QPoint(37, 428) << -1 << "4. Connect USB cable";
        QTest::newRow("button caption") << "8b2" << none << 0 << "5. Click here to start upgrade";
        // The only row built on span9 that has a position and no "create" key; the other 35 have
        // it the other way round.
        QTest::newRow("status no device")
            << "status_noDev" << QPoint(37, 483) << -1
            << span9 + "The USB cable must have a 'Type B' plug and a 'Type A' plug.</span>";
        QTest::newRow("status connected")
            << "status_devConn" << none << 0 << span9 + "Connected to a %1.</span>";
        // Two place markers, %1 for the product and %2 for the version, against the single %1 in
        // the row below. Both are part of the expected text, so dropping or swapping them in the
        // file fails the test.
        QTest::newRow("status revision")
            << "status_devRev" << none << 0 << span9 + "Connected to a %1 with firmware version %2</span>";
        QTest::newRow("status unknown revision")
            << "status_devRevUnknown" << none << 0
            << span9 + "Connected to a %1 with unknown firmware version.</span>";
        QTest::newRow("unit not readable") << "status_devError" << none << 0
                                           << span9
                + "A unit is connected but could not be read. Reconnect it; if this stays, ask Vantora "
                  "service: the program keeps its log.</span>";
        QTest::newRow("stopped") << "status_stopped" << none << 0
                                 << span9
                + "No longer looking for units (Escape or Q). Close the window to end the program.</span>";
        // Adjacent literals join with nothing between them, so the space at the end of a piece
        // counts. Without the one after "keep the" the expected text would read "theunit
        // connected".
        QTest::newRow("write still running") << "status_writeStillRunning" << none << 0
                                             << span9
                + "A firmware write started earlier is still running. Wait until it has finished; keep the "
                  "unit connected.</span>";
        QTest::newRow("tool cannot run") << "status_toolCannotRun" << none << 0
                                         << span9
                + "The flashing tool cannot run (%1), so no unit can be upgraded. Close the window and start "
                  "the program again; if this stays, ask Vantora service: the program keeps its log.</span>";
        QTest::newRow("app name") << "app_name" << QPoint(480, 387) << 0 << "";
        // This row and its two neighbours are the only ones with both a position and a "create"
        // key. They stand at x = 480 in steps of 20: y = 387, 407 and 427.
        QTest::newRow("simulator mode") << "sim_mode" << QPoint(480, 407) << 0 << "Simulator mode";
        QTest::newRow("debug mode") << "debug_mode" << QPoint(480, 427) << 0 << "Debug mode";
        QTest::newRow("more than one unit")
            << "status_multipleUnits" << none << 0
            << span9 + "More than one unit is connected. Connect only the unit you want to upgrade.</span>";
        QTest::newRow("closing after the write")
            << "status_closeAfterWrite" << none << 0
            << span9 + "The firmware is being written. The window closes when it is done.</span>";
        QTest::newRow("ending after the write")
            << "status_endAfterWrite" << none << 0
            << span9 + "The program ends when the firmware write has finished.</span>";
        QTest::newRow("stopping after the write")
            << "status_stopAfterWrite" << none << 0
            << span9 + "Stopping after the firmware write has finished.</span>";
        QTest::newRow("status_written") << "status_written" << none << 0
                                        << span9
                + "The firmware has been written. To check it, repeat steps 1 to 4: power off, wait, hold "
                  "MODEL while connecting power."
                + "</span>";
        // Its first sentence is the same as the whole of status_writeFailedHead further down, %1
        // included. A change of wording has to be made in both rows and in both labels of the
        // file; no check compares the two with each other.
        QTest::newRow("status_writeFailed") << "status_writeFailed" << none << 0
                                            << span9
                + "The firmware could not be written: %1. Keep the unit connected and click the button to "
                  "try again; the program keeps its log."
                + "</span>";
        QTest::newRow("status_fwDiffers") << "status_fwDiffers" << none << 0
                                          << span9
                + "FW differs: the check found a difference to this firmware. Click the button to write it "
                  "again; if this happens again, ask Vantora service: the program keeps its log."
                + "</span>";
        QTest::newRow("status_otherVariant") << "status_otherVariant" << none << 0
                                             << span9
                + "This %1 is a variant this firmware is not made for: nothing to upgrade with this program. "
                  "Disconnect it; Vantora service can tell you which firmware it needs."
                + "</span>";
        // The reason texts are lower-case phrases with no span and no full stop, the form that
        // fits a sentence with its %1 before a full stop, such as "could not be written: %1.". A
        // capital or a stop added here would look wrong inside such a sentence.
        QTest::newRow("reason_unitLeft") << "reason_unitLeft" << none << 0 << "the unit left the USB bus";
        QTest::newRow("reason_usbError") << "reason_usbError" << none << 0 << "a USB error";
        QTest::newRow("reason_accessRefused")
            << "reason_accessRefused" << none << 0 << "access to the unit was refused";
        QTest::newRow("reason_unitBusy")
            << "reason_unitBusy" << none << 0 << "another program has the unit open";
        QTest::newRow("reason_flashError")
            << "reason_flashError" << none << 0 << "the unit could not write its flash";
        QTest::newRow("reason_toolError")
            << "reason_toolError" << none << 0 << "the flashing tool reported an error";
        QTest::newRow("simulator not installed") << "status_simulatorNotInstalled" << none << 0
                                                 << span9
                + "Simulator mode is not installed, so nothing can be simulated. Start the program without "
                  "-s "
                  "to upgrade a unit.</span>";
        QTest::newRow("status_noDriver") << "status_noDriver" << none << 0
                                         << span9
                + "The unit is connected, but Windows has no USB driver for it. Install the WinUSB driver as "
                  "the message says, then connect the USB cable again."
                + "</span>";
        QTest::newRow("status_wrongDriver") << "status_wrongDriver" << none << 0
                                            << span9
                + "The unit is connected, but its USB driver (%1) is not one the flashing tool can use. "
                  "Replace it with WinUSB as the message says, then connect the USB cable again."
                + "</span>";
        // Ends with the sentence about the two plugs that is also the whole text of status_noDev,
        // so the two are to be reworded together.
        QTest::newRow("status_noUnit") << "status_noUnit" << none << 0
                                       << span9
                + "No unit in upgrade mode is connected: follow steps 1 to 4. The USB cable must have a "
                  "'Type B' plug and a 'Type A' plug.</span>";
        // %2 occurs twice and %1 once. Since the comparison is with the unfilled text, both
        // occurrences have to remain.
        QTest::newRow("status_otherProduct") << "status_otherProduct" << none << 0
                                             << span9
                + "Connected to a %1: this program upgrades only the %2. Disconnect it and connect a "
                  "%2.</span>";
        QTest::newRow("status_unknownProduct") << "status_unknownProduct" << none << 0
                                               << span9
                + "The connected unit does not say which product it is, so this program cannot upgrade it. "
                  "Disconnect it; if it is a %1, ask Vantora service: the program keeps its log.</span>";
        QTest::newRow("status_toolStillRunning") << "status_toolStillRunning" << none << 0
                                                 << span9
                + "A flashing tool started earlier is still working on the unit. Wait until it has finished; "
                  "keep the unit connected.</span>";
        QTest::newRow("status_waitFailed") << "status_waitFailed" << none << 0
                                           << span9
                + "The program could not take over the unit after the earlier flashing tool (%1). Close the "
                  "window and start the program again.</span>";
        QTest::newRow("status_accessRefused") << "status_accessRefused" << none << 0
                                              << span9
                + "A unit is connected, but this user may not open it. Allow access as the message says, "
                  "then connect the USB cable again.</span>";
        // The short form of status_writeFailed: the cause alone, without what to do next. The
        // note_ and advice_ rows that follow hold such further sentences as labels of their own,
        // each with its own span.
        QTest::newRow("status_writeFailedHead") << "status_writeFailedHead" << none << 0
                                                << span9 + "The firmware could not be written: %1.</span>";
        QTest::newRow("note_incompleteFirmware") << "note_incompleteFirmware" << none << 0
                                                 << span9
                + "The unit may hold an incomplete firmware until it is written again, which always "
                  "works.</span>";
        QTest::newRow("advice_clickAgain")
            << "advice_clickAgain" << none << 0
            << span9 + "Keep the unit connected and click the button to try again.</span>";
        QTest::newRow("advice_reconnect")
            << "advice_reconnect" << none << 0
            << span9 + "Repeat steps 1 to 4, then click the button to write it again.</span>";
        QTest::newRow("advice_access") << "advice_access" << none << 0
                                       << span9
                + "Ask whoever looks after this computer to let this user open the unit, then connect the "
                  "USB cable again.</span>";
        QTest::newRow("advice_stoppedWrite")
            << "advice_stoppedWrite" << none << 0
            << span9 + "No longer looking for units: start the program again to repeat the write.</span>";
        QTest::newRow("advice_closeWrite")
            << "advice_closeWrite" << none << 0
            << span9 + "The window stayed open to say so: close it again to end the program.</span>";
        QTest::newRow("note_checkDiffers")
            << "note_checkDiffers" << none << 0 << span9 + "The check found a difference.</span>";
        QTest::newRow("note_checkFailed")
            << "note_checkFailed" << none << 0 << span9 + "The check could not be made: %1.</span>";
        QTest::newRow("status_stoppedWritten") << "status_stoppedWritten" << none << 0
                                               << span9
                + "The firmware has been written. No longer looking for units (Escape or Q): to check it, "
                  "close the window, start the program again and repeat steps 1 to 4.</span>";
        QTest::newRow("status_checkFailed") << "status_checkFailed" << none << 0
                                            << span9
                + "The check could not be made: %1. Nothing was compared. Repeat steps 1 to 4 to check it "
                  "again; the program keeps its log.</span>";
        // From here to the last row the texts are plain, without span9, so none of them adds to
        // the count of 41 CR LF pairs.
        QTest::newRow("reason_readFlashError")
            << "reason_readFlashError" << none << 0 << "the unit could not read its flash";
        QTest::newRow("reason_readBackIncomplete")
            << "reason_readBackIncomplete" << none << 0 << "the read-back was incomplete";
        QTest::newRow("bar_writing") << "bar_writing" << none << 0 << "Upgrading firmware";
        QTest::newRow("bar_verifying") << "bar_verifying" << none << 0 << "Uploading & verifying";
        QTest::newRow("bar_done") << "bar_done" << none << 0 << "Done. Disconnect USB cable.";
        QTest::newRow("box_usbAccess") << "box_usbAccess" << none << 0
                                       << "The unit is connected, but this user may not open it over USB.";
        // Ends on "Run" with no full stop, and the next row begins with "or": the two are halves
        // of one sentence with a gap for a command between them. The pair box_usbAccessNoRule and
        // box_usbAccessNoRuleAfter is split in the same way. Reword the halves together, or the
        // sentence no longer joins.
        QTest::newRow("box_usbAccessRuleInstalled")
            << "box_usbAccessRuleInstalled" << none << 0
            << "The USB access rule %1 is installed but not in force for this unit. Run";
        QTest::newRow("box_usbAccessRuleInstalledAfter")
            << "box_usbAccessRuleInstalledAfter" << none << 0
            << "or connect the USB cable again. The rule gives access to the user logged in at this "
               "computer's own screen, not to a remote login.";
        QTest::newRow("box_usbAccessNoRule")
            << "box_usbAccessNoRule" << none << 0
            << "Install the Vantora Firmware Upgrade Tool package, which brings the USB access rule %1 (or "
               "copy that rule into /etc/udev/rules.d), then run";
        QTest::newRow("box_usbAccessNoRuleAfter")
            << "box_usbAccessNoRuleAfter" << none << 0 << "and connect the USB cable again.";
        QTest::newRow("box_driverMissing")
            << "box_driverMissing" << none << 0
            << "The unit is connected, but the USB driver it needs is missing.";
        // The same words as the first sentence of status_noDriver, here without the span. The next
        // row repeats the first sentence of status_wrongDriver likewise, with its %1 for the
        // driver.
        QTest::newRow("box_driverNone") << "box_driverNone" << none << 0
                                        << "The unit is connected, but Windows has no USB driver for it.";
        QTest::newRow("box_driverWrong")
            << "box_driverWrong" << none << 0
            << "The unit is connected, but its USB driver (%1) is not one the flashing tool can use.";
        QTest::newRow("box_driverPackageIntro")
            << "box_driverPackageIntro" << none << 0 << "Install the USB driver that came with the program:";
        QTest::newRow("box_driverWinUsbIntro")
            << "box_driverWinUsbIntro" << none << 0
            << "Windows needs the WinUSB driver for the unit's bootloader:";
        // Quotes the caption "Install the driver", which is the text of box_driverInstallButton
        // below. The name is written out here and not a place marker, so a new caption needs this
        // text changed too; the rows are checked one by one and would not show the mismatch.
        QTest::newRow("box_driverStepPackage")
            << "box_driverStepPackage" << none << 0
            << "Keep the unit connected in DFU mode and click \"Install the driver\" below (Windows asks for "
               "an administrator), or as administrator run: pnputil %1.";
        QTest::newRow("box_driverStepInstaller")
            << "box_driverStepInstaller" << none << 0
            << "Keep the unit connected in DFU mode and start a USB driver installer such as Zadig as "
               "administrator.";
        QTest::newRow("box_driverStepSelect")
            << "box_driverStepSelect" << none << 0
            << "Choose Options, List All Devices, and select \"STM32 BOOTLOADER\" (USB ID 0483 DF11).";
        QTest::newRow("box_driverStepWinUsb")
            << "box_driverStepWinUsb" << none << 0
            << "Choose the WinUSB driver and click Install Driver (or Replace Driver).";
        QTest::newRow("box_driverStepReconnect")
            << "box_driverStepReconnect" << none << 0 << "Connect the USB cable again.";
        QTest::newRow("box_driverInstallButton")
            << "box_driverInstallButton" << none << 0 << "Install the driver";
        QTest::newRow("box_driverNotInstalled")
            << "box_driverNotInstalled" << none << 0 << "The USB driver was not installed: %1.";
        // Unlike box_driverStepPackage, this text takes the name it quotes through %1, so it
        // doesn't depend on a particular caption.
        QTest::newRow("box_driverTryAgain")
            << "box_driverTryAgain" << none << 0 << "Click \"%1\" to try again.";
        QTest::newRow("box_driverInstalledRestart")
            << "box_driverInstalledRestart" << none << 0
            << "The USB driver is installed, but Windows must be restarted before it is used.";
        QTest::newRow("box_driverRestartAdvice")
            << "box_driverRestartAdvice" << none << 0
            << "Restart Windows, then start the program and connect the unit again.";
        QTest::newRow("box_driverInstalled")
            << "box_driverInstalled" << none << 0 << "The USB driver is installed.";
        QTest::newRow("box_driverInstalledAdvice")
            << "box_driverInstalledAdvice" << none << 0
            << "The program finds the unit once Windows has bound the driver to it. If it does not within a "
               "few seconds, connect the USB cable again.";
        QTest::newRow("box_driverInstallFailed")
            << "box_driverInstallFailed" << none << 0
            << "The USB driver could not be installed (pnputil ended with %1).";
        QTest::newRow("box_driverInstallerInstead")
            << "box_driverInstallerInstead" << none << 0
            << "Install the WinUSB driver with a USB driver installer instead:";
        QTest::newRow("box_handedOver")
            << "box_handedOver" << none << 0
            << "The Vantora Firmware Upgrade Tool is already running. Its window has been brought to the "
               "front; use it to upgrade the unit.";
        QTest::newRow("box_stillRunning")
            << "box_stillRunning" << none << 0
            << "The Vantora Firmware Upgrade Tool is already running, or is still ending. Wait a moment, "
               "then start it again.";
        // The one text with three place markers: %1 the directory, %2 in brackets after it, and %3
        // the thing to be set.
        QTest::newRow("box_workDirFailed")
            << "box_workDirFailed" << none << 0
            << "Cannot create the working directory in %1 (%2). Set %3 to a writable directory with "
               "free space.";
        QTest::newRow("box_unpackFailed")
            << "box_unpackFailed" << none << 0
            << "Cannot unpack the flashing tool and the firmware into the working directory %1 (%2).";
        // The text is nothing but its place marker, so the label adds no words around what is put
        // in.
        QTest::newRow("box_lockFailed") << "box_lockFailed" << none << 0 << "%1";
        QTest::newRow("box_fileOpenFailed") << "box_fileOpenFailed" << none << 0 << "Couldn't open file: %1";
        QTest::newRow("log_clear") << "log_clear" << none << 0 << "clear";
        QTest::newRow("log_save") << "log_save" << none << 0 << "save output";
        QTest::newRow("log_hide") << "log_hide" << none << 0 << "hide log";
    }

    // Checks one label completely: it has exactly the expected keys, and each holds the expected
    // value. The list `keys` grows along with the checks and is compared at the end, so a
    // "position" or "create" that the row says is absent fails there.
    void label()
    {
        // The names and types have to match the columns declared in label_data(); Qt Test stops
        // with a fatal error when they don't.
        QFETCH(QString, id);
        QFETCH(QPoint, position);
        QFETCH(int, create);
        QFETCH(QString, text);

        const QJsonObject object = label(id);
        // The id is the message because many row names differ from it: the row "step 3", for
        // instance, looks for "7c".
        QVERIFY2(!object.isEmpty(), qPrintable(id));
        QStringList keys = { "id", "text" };
        // For a row with the point (-1, -1) the value is not looked at; leaving "position" out of
        // `keys` is what makes a stray key fail below.
        if (position != QPoint(-1, -1)) {
            keys << "position";
            const QJsonObject at = object.value("position").toObject();
            QCOMPARE(at.keys(), QStringList({ "x", "y" }));
            // A coordinate that is no number becomes -1 and so can't equal a row's position,
            // whereas a default of 0 could pass for a real coordinate.
            QCOMPARE(QPoint(at.value("x").toInt(-1), at.value("y").toInt(-1)), position);
        }
        if (create >= 0) {
            keys << "create";
            // toBool() gives false for a value of another type, and false is what the rows expect,
            // so without this check a 0 or a "false" in quotes would pass.
            QVERIFY(object.value("create").isBool());
            // Each row with a "create" key holds 0, so false is expected for all of them. A row
            // with 1 would expect true.
            QCOMPARE(object.value("create").toBool(), create == 1);
        }
        // `keys` was filled in the order id, text, position, create, while QJsonObject::keys()
        // returns them sorted. For "sim_mode" both sides become create, id, position, text.
        keys.sort();
        QCOMPARE(object.keys(), keys);
        // Needed before the comparison because toString() turns a number or an object into an
        // empty string, which would hide that the type is wrong.
        QVERIFY(object.value("text").isString());
        QCOMPARE(object.value("text").toString().toUtf8(), text.toUtf8());
    }
};

// The guiless form sets up a QCoreApplication only, so the test runs without a display; QPoint is
// a plain value and needs none. The moc output is included after it because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestResourceSettings)
#include "test_resource_settings.moc"
