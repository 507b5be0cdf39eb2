/*
 * Checks how a GUI settings file in JSON becomes label and circle records, how those records are
 * written back as text, and how opening failures are reported. Most tests write a small JSON
 * fixture into a fresh temporary directory, construct GUI_Settings from its path and compare the
 * records with hand-built ones. One test instead reads the settings embedded as a resource and
 * pins their content entry by entry. The last tests cover the global GUI_Config, which outlives a
 * single test, and the startup error path without a display. Warnings and log output are checked
 * through a MessageCapture, which has to exist before the call under test.
 */
#include "guisettings.h"
#include "messagecapture.h"
#include "testcompat.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// Test columns travel inside a QVariant, so addColumn and QFETCH need both record types known to
// Qt's meta-type system. The declarations have to stand at global scope and before the first use
// as a column type.
Q_DECLARE_METATYPE(LabelInfo)
Q_DECLARE_METATYPE(CircleInfo)

namespace {

// The parameter order is the column order of the tables below. The two flags at the end are
// neighbours of the same type, so swapping create and white compiles without complaint: "false,
// true" means not created but white.
LabelInfo makeLabel(const QString &id, qint32 x, qint32 y, qint32 size, const QString &font,
                    const QString &text, bool create, bool white)
{
    LabelInfo label;
    label.id = id;
    label.x = x;
    label.y = y;
    label.size = size;
    label.font = font;
    label.text = text;
    label.create = create;
    label.white = white;
    return label;
}

// The radius comes before the pen width here, while the JSON rows may name them the other way
// round. Both are plain integers, so a swapped pair shows up only as a failed comparison.
CircleInfo makeCircle(const QString &name, qint32 x, qint32 y, qint32 radius, qint32 penWidth,
                      const QColor &color)
{
    CircleInfo circle;
    circle.name = name;
    circle.x = x;
    circle.y = y;
    circle.radius = radius;
    circle.penWidth = penWidth;
    circle.color = color;
    return circle;
}

// A failing QCOMPARE returns from this helper, not from the test that called it. The test is
// marked as failed, but the caller goes on, so a loop over many labels still reaches the later
// ones. Comparing field by field also makes the report name the field that differs.
void compareLabel(const LabelInfo &actual, const LabelInfo &expected)
{
    QCOMPARE(actual.id, expected.id);
    QCOMPARE(actual.x, expected.x);
    QCOMPARE(actual.y, expected.y);
    QCOMPARE(actual.size, expected.size);
    QCOMPARE(actual.font, expected.font);
    QCOMPARE(actual.text, expected.text);
    QCOMPARE(actual.create, expected.create);
    QCOMPARE(actual.white, expected.white);
}

} // namespace

// Qt Test runs the private slots in the order they are declared and pairs a slot X with X_data,
// which fills the table X is run over. The _data slot runs before init() for its rows, so a table
// must not use the temporary directory: it holds plain content or names, and the test body makes
// the files.
class TestGuiSettings : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this by name before each test function, and again for every data row, so no
    // row sees a file left by another.
    void init();

    void labelFields_data();
    void labelFields();
    void circleFields_data();
    void circleFields();
    void lists_data();
    void lists();

    void labelTextLookup_data();
    void labelTextLookup();
    void labelTextWarnsForUnknownId();

    void shippedFile();

    void circleText_data();
    void circleText();
    void labelText_data();
    // Inside the class this slot hides the free function labelText(settings, id). That is why the
    // lookups below are written ::labelText; without the colons the name would resolve to this
    // slot, which takes no arguments.
    void labelText();
    void settingsText();
    void debugStreamWritesTextFormsUnquoted();

    void readTextFileDecodesUtf8UpToNul();
    void unopenableFile_data();
    void unopenableFile();
    void loadGuiConfigFillsTheRecord();
    void loadGuiConfigReportsUnopenableFile();
    void fatalStartupErrorIsLoggedWithoutBoxWhenHeadless();

private:
    QString writeSettings(const QByteArray &content);
    // Holds the directory of the current test or data row. Replacing it destroys the previous
    // QTemporaryDir, which removes that directory with its files, so a path from writeSettings()
    // must not be kept beyond the test that asked for it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestGuiSettings::init()
{
    // The new directory is made before the old one is deleted, so for a moment both exist and they
    // cannot share a path.
    m_dir.reset(new QTemporaryDir);
    // If no directory could be made, the failure here keeps Qt Test from running the test function
    // for this row.
    QVERIFY(m_dir->isValid());
}

// Writes the bytes exactly as given, without newline translation, so CR LF and NUL bytes reach the
// reader unchanged. The name is fixed: a second call in the same test overwrites the first file,
// which is fine once the earlier GUI_Settings has been constructed. The file is closed when the
// function returns, so the caller reads complete content.
QString TestGuiSettings::writeSettings(const QByteArray &content)
{
    const QString path = pathIn(*m_dir, QStringLiteral("settings_GUI.json"));
    QFile file(path);
    // QVERIFY cannot be used here, because it contains a plain return and this function returns a
    // QString. A fixture that could not be written therefore ends the whole run instead of letting
    // a test judge a half-written file.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write the settings fixture");
    return path;
}

void TestGuiSettings::labelFields_data()
{
    QTest::addColumn<QByteArray>("labelJson");
    QTest::addColumn<LabelInfo>("expected");

    // Sets the baseline for the rows below: position and size default to -1, the texts to empty,
    // and both flags to true.
    QTest::newRow("no keys: all defaults")
        << QByteArray("{}") << makeLabel("", -1, -1, -1, "", "", true, true);
    QTest::newRow("every key") << QByteArray(R"({"id":"x1","position":{"x":10,"y":20},"size":14,)"
                                             R"("font":"Mono","text":"hi","create":false,"white":false})")
                               << makeLabel("x1", 10, 20, 14, "Mono", "hi", false, false);
    // The coordinates fall back one by one: a missing y stays -1 while the given x is kept. The
    // next row is the mirror image.
    QTest::newRow("position with only x")
        << QByteArray(R"({"id":"a","position":{"x":12}})") << makeLabel("a", 12, -1, -1, "", "", true, true);
    QTest::newRow("position with only y")
        << QByteArray(R"({"position":{"y":7}})") << makeLabel("", -1, 7, -1, "", "", true, true);
    QTest::newRow("empty position") << QByteArray(R"({"position":{}})")
                                    << makeLabel("", -1, -1, -1, "", "", true, true);
    // A position of the wrong type acts like an empty one, so both coordinates stay -1. A wrong
    // type inside the position gives 0 instead, as the row for x as a string shows.
    QTest::newRow("position not an object")
        << QByteArray(R"({"position":5})") << makeLabel("", -1, -1, -1, "", "", true, true);
    // A key that is present with the wrong type does not get the default of a missing key. Without
    // the key create would be true; with the string "yes" it reads false.
    QTest::newRow("create as string reads false")
        << QByteArray(R"({"create":"yes"})") << makeLabel("", -1, -1, -1, "", "", false, true);
    QTest::newRow("white as number reads false")
        << QByteArray(R"({"white":1})") << makeLabel("", -1, -1, -1, "", "", true, false);
    // The string is not converted to a number. The result is neither 20 nor the missing-key
    // default of -1, but 0.
    QTest::newRow("size as string reads 0")
        << QByteArray(R"({"size":"20"})") << makeLabel("", -1, -1, 0, "", "", true, true);
    // The wrong type spoils its own coordinate and no other: x becomes 0, and y is still read as
    // 6.
    QTest::newRow("x as string reads 0")
        << QByteArray(R"({"position":{"x":"5","y":6}})") << makeLabel("", 0, 6, -1, "", "", true, true);
    // For strings a wrong type and a missing key end alike, since the default is empty too. The
    // number 7 is not turned into the id "7".
    QTest::newRow("text as number reads empty")
        << QByteArray(R"({"id":7,"text":42})") << makeLabel("", -1, -1, -1, "", "", true, true);
    // A null counts as a key that is there, so size becomes 0 instead of -1 and create becomes
    // false instead of true.
    QTest::newRow("null values read as wrong types")
        << QByteArray(R"({"size":null,"create":null,"text":null})")
        << makeLabel("", -1, -1, 0, "", "", false, true);
    // Strict JSON wants control characters inside a string to be escaped, yet these two raw bytes
    // have to arrive in the text. The literal is not a raw string on purpose of content: here C++
    // turns \r\n into the real bytes, whereas in the next row the JSON parser is the one that
    // resolves \n.
    QTest::newRow("raw CR LF inside a string is kept")
        << QByteArray("{\"text\":\"one\r\ntwo\"}") << makeLabel("", -1, -1, -1, "", "one\r\ntwo", true, true);
    QTest::newRow("escaped line feed and quote")
        << QByteArray(R"({"text":"a\n\"b\""})") << makeLabel("", -1, -1, -1, "", "a\n\"b\"", true, true);
    // The plain letter e is spelled \x65 because a hex escape in C++ takes every hex digit that
    // follows: \x9f directly followed by e would be read as one longer number.
    QTest::newRow("UTF-8 text") << QByteArray("{\"text\":\"Gr\xc3\xb6\xc3\x9f\x65 \xe2\x82\xac\"}")
                                << makeLabel("", -1, -1, -1, "", QString::fromUtf8("Größe €"), true, true);
    // An element of the wrong type is not skipped. It still yields a label, with every field at
    // its default, so the number of labels equals the number of array elements.
    QTest::newRow("element not an object")
        << QByteArray("\"label\"") << makeLabel("", -1, -1, -1, "", "", true, true);
    // Coordinates are read inside "position" alone, so the x beside the id counts as an unknown
    // key and the label keeps -1.
    QTest::newRow("unknown keys ignored")
        << QByteArray(R"({"id":"k","colour":"red","x":3})") << makeLabel("k", -1, -1, -1, "", "", true, true);
}

void TestGuiSettings::labelFields()
{
    QFETCH(QByteArray, labelJson);
    QFETCH(LabelInfo, expected);

    // The row's JSON becomes the sole element of the labels array, and there is no circles key at
    // all. The size checks that follow therefore also show that a missing list reads as an empty
    // one. They must come before first(), which needs a non-empty list.
    const GUI_Settings settings(writeSettings("{\"labels\":[" + labelJson + "]}"));
    QVERIFY(settings.valid);
    QCOMPARE(settings.circles.size(), 0);
    QCOMPARE(settings.labels.size(), 1);
    compareLabel(settings.labels.first(), expected);
}

void TestGuiSettings::circleFields_data()
{
    QTest::addColumn<QByteArray>("circleJson");
    QTest::addColumn<CircleInfo>("expected");

    // The colour string puts alpha first, QColor's constructor puts it last: in #60FF4040, 0x60 is
    // the alpha 96, then red 255, green 64 and blue 64.
    QTest::newRow("every key") << QByteArray(R"({"name":"ring","center":{"x":298,"y":290},"pen_width":5,)"
                                             R"("radius":20,"color":"#60FF4040"})")
                               << makeCircle("ring", 298, 290, 20, 5, QColor(255, 64, 64, 96));
    // Circles start from 0 where labels start from -1, so a circle without a center sits at the
    // origin. A colour that is not given stays invalid and does not become black.
    QTest::newRow("no keys: zeros and an invalid colour")
        << QByteArray("{}") << makeCircle("", 0, 0, 0, 0, QColor());
    QTest::newRow("center with only x")
        << QByteArray(R"({"center":{"x":4}})") << makeCircle("", 4, 0, 0, 0, QColor());
    QTest::newRow("numbers as strings read 0")
        << QByteArray(R"({"radius":"20","pen_width":"5"})") << makeCircle("", 0, 0, 0, 0, QColor());
    // Without alpha digits the colour is opaque: #102030 gives red 16, green 32 and blue 48 with
    // alpha 255.
    QTest::newRow("colour without alpha")
        << QByteArray(R"({"color":"#102030"})") << makeCircle("", 0, 0, 0, 0, QColor(16, 32, 48));
    QTest::newRow("colour by name") << QByteArray(R"({"color":"red"})")
                                    << makeCircle("", 0, 0, 0, 0, QColor(Qt::red));
    // A string that is no colour gives the same invalid colour as a missing key, and the circle
    // itself stays in the list.
    QTest::newRow("unparsable colour")
        << QByteArray(R"({"color":"not a colour"})") << makeCircle("", 0, 0, 0, 0, QColor());
    // The inserted element is itself an array, so the file holds {"circles":[[1,2]]}. That makes
    // one circle with default fields, not two and not none.
    QTest::newRow("element not an object") << QByteArray("[1,2]") << makeCircle("", 0, 0, 0, 0, QColor());
}

void TestGuiSettings::circleFields()
{
    QFETCH(QByteArray, circleJson);
    QFETCH(CircleInfo, expected);

    const GUI_Settings settings(writeSettings("{\"circles\":[" + circleJson + "]}"));
    QVERIFY(settings.valid);
    QCOMPARE(settings.labels.size(), 0);
    QCOMPARE(settings.circles.size(), 1);
    const CircleInfo &circle = settings.circles.first();
    QCOMPARE(circle.name, expected.name);
    QCOMPARE(circle.x, expected.x);
    QCOMPARE(circle.y, expected.y);
    QCOMPARE(circle.radius, expected.radius);
    QCOMPARE(circle.penWidth, expected.penWidth);
    // Validity is compared on its own because an invalid QColor reports the rgba of opaque black.
    // Comparing rgba alone would let an unparsable colour pass for black.
    QCOMPARE(circle.color.isValid(), expected.color.isValid());
    if (expected.color.isValid())
        QCOMPARE(circle.color.rgba(), expected.color.rgba());
}

void TestGuiSettings::lists_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("labelIds");
    QTest::addColumn<QStringList>("circleNames");

    // Content that cannot be parsed, down to no bytes at all, is not an error to the reader: the
    // test body expects valid to be true and both lists to be empty. An error is kept for files
    // that cannot be opened.
    QTest::newRow("empty file") << QByteArray() << QStringList() << QStringList();
    QTest::newRow("empty object") << QByteArray("{}") << QStringList() << QStringList();
    QTest::newRow("not JSON") << QByteArray("labels: 1") << QStringList() << QStringList();
    // The lists are looked for in a top-level object. The object inside this array has a labels
    // key, but the reader does not descend to it.
    QTest::newRow("top level is an array")
        << QByteArray(R"([{"labels":[{"id":"a"}]}])") << QStringList() << QStringList();
    // A single object in place of a list is not taken as a list of one element.
    QTest::newRow("lists that are not arrays")
        << QByteArray(R"({"labels":{"id":"a"},"circles":"c"})") << QStringList() << QStringList();
    // The ids are deliberately not in alphabetical order, so sorting or going through a keyed
    // container would show.
    QTest::newRow("file order kept") << QByteArray(R"({"labels":[{"id":"b"},{"id":"a"},{"id":"c"}],)"
                                                   R"("circles":[{"name":"y"},{"name":"x"}]})")
                                     << QStringList { "b", "a", "c" } << QStringList { "y", "x" };
    // Without the cut at the NUL the trailing bytes would make the document invalid.
    QTest::newRow("NUL byte ends the text")
        << QByteArray("{\"labels\":[{\"id\":\"a\"}]}\0trailing", 33) << QStringList { "a" } << QStringList();
    // The cut leaves the first 21 bytes, which end after the first label without closing the array
    // or the object. The document is then invalid as a whole, so the label that was complete is
    // lost as well. The length of 24 is passed because the constructor would otherwise stop at the
    // NUL itself.
    QTest::newRow("NUL byte inside the document")
        << QByteArray("{\"labels\":[{\"id\":\"a\"}\0]}", 24) << QStringList() << QStringList();
    // The reader does not merge or reject equal ids. Which of them a lookup returns is settled in
    // labelTextLookup().
    QTest::newRow("duplicate ids both kept")
        << QByteArray(R"({"labels":[{"id":"a"},{"id":"a"}]})") << QStringList { "a", "a" } << QStringList();
}

void TestGuiSettings::lists()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, labelIds);
    QFETCH(QStringList, circleNames);

    // The content is the whole file here, not one element of a list as in the field tests.
    const GUI_Settings settings(writeSettings(content));
    QVERIFY(settings.valid);
    QStringList ids;
    for (const LabelInfo &label : settings.labels)
        ids << label.id;
    QStringList names;
    for (const CircleInfo &circle : settings.circles)
        names << circle.name;
    QCOMPARE(ids, labelIds);
    QCOMPARE(names, circleNames);
}

void TestGuiSettings::labelTextLookup_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");

    // The fixture has two labels with the id "dup", the first and the last in the list, with
    // different texts. The lookup must stop at the earlier one.
    QTest::newRow("first of two with the same id") << "dup"
                                                   << "first";
    // The create flag does not hide a label from the lookup, and the %1 comes back as it stands:
    // filling it in is left to the caller.
    QTest::newRow("label that is not created") << "hidden"
                                               << "secret %1";
    // An existing label without a text gives an empty string just as an unknown id does. The
    // difference is the warning, which must not appear here.
    QTest::newRow("label without text") << "empty"
                                        << "";
}

void TestGuiSettings::labelTextLookup()
{
    QFETCH(QString, id);
    QFETCH(QString, expected);

    const GUI_Settings settings(writeSettings(R"({"labels":[{"id":"dup","text":"first"},)"
                                              R"({"id":"hidden","text":"secret %1","create":false},)"
                                              R"({"id":"empty"},{"id":"dup","text":"second"}]})"));
    // Capturing starts after the settings were read, so the list examined below holds warnings
    // from the lookup alone.
    MessageCapture capture;
    QCOMPARE(::labelText(settings, id), expected);
    QCOMPARE(capture.texts(QtWarningMsg), QStringList());
}

void TestGuiSettings::labelTextWarnsForUnknownId()
{
    const GUI_Settings settings(writeSettings(R"({"labels":[{"id":"Status","text":"t"}]})"));
    MessageCapture capture;
    QCOMPARE(::labelText(settings, "X"), QString());
    // Ids are compared case-sensitively.
    QCOMPARE(::labelText(settings, "status"), QString());
    // Default-constructed settings have no labels, so the lookup must get through an empty list
    // and warn as for any other unknown id.
    QCOMPARE(::labelText(GUI_Settings(), "Status"), QString());
    // All three failed lookups are checked at once, in call order, so a repeated or additional
    // warning fails too. The extra parentheses around the list are needed: the preprocessor does
    // not treat braces as grouping, and the commas inside would split the macro's arguments.
    QCOMPARE(
        capture.texts(QtWarningMsg),
        (QStringList { "No matching label with id \"X\" found", "No matching label with id \"status\" found",
                       "No matching label with id \"Status\" found" }));
}

// Pins the shipped settings completely, so every change to a text, a position or the order in that
// file needs the same change in the table here.
void TestGuiSettings::shippedFile()
{
    const GUI_Settings settings(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(settings.valid);

    // SHIPPED_SETTINGS_FILE has to be defined by the build as a string literal with the path of
    // the file on disk.
    QFile source(QStringLiteral(SHIPPED_SETTINGS_FILE));
    QVERIFY(source.open(QIODevice::ReadOnly));
    // The embedded resource must decode to the same text as the file on disk. The file is opened
    // without the Text flag, so its line endings are compared as they are.
    QCOMPARE(readTextFile(QStringLiteral(":resources/settings_GUI.json")),
             QString::fromUtf8(source.readAll()));

    QCOMPARE(settings.circles.size(), 1);
    const CircleInfo &circle = settings.circles.first();
    QCOMPARE(circleInfoText(circle),
             QStringLiteral("Circle 'Head-button': (298,290), r=20, w=5, color=#60ff4040"));

    // The common start of the status texts, including its CR LF. The closing tag is not part of
    // it, so each row that uses it ends with its own </span>.
    const QString black = QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\r\n");
    // The rows are in file order, since the comparison goes by index and not by id. Placeholders
    // such as %1 stand unfilled. In the whole table size is -1 and font is empty, so the sizes
    // come from the markup in the texts. Rows with create set to true also have a position; some
    // others, such as app_name, have one as well.
    const QList<LabelInfo> expected = {
        makeLabel(
            "2", 37, 32, -1, "",
            "<span style=\"font-size:20pt\">\r\n<span style=\"color:#FFFFFF; "
            "font-weight:bold;\">Firmware upgrade</span>\n<br>\r\n<span style=\"font-weight:bold\">%1</span>"
            "\r\n</span>",
            true, true),
        makeLabel("4", 400, 32, -1, "",
                  "<span style=\"font-size:20pt\">\r\nFirmware version:\n<br>\r\n%1</span>", true, true),
        makeLabel("5", 37, 270, -1, "", "Follow the steps below\nto upgrade your product.", true, true),
        makeLabel("7a", 37, 320, -1, "", "1. Disconnect power cable", true, true),
        makeLabel("7b", 37, 350, -1, "", "2. Wait for 2 minutes", true, true),
        makeLabel("7c", 37, 380, -1, "", "3. Press left \"MODEL\" button\n    while connecting power cable",
                  true, true),
        makeLabel("9", 37, 428, -1, "", "4. Connect USB cable", true, true),
        makeLabel("8b2", -1, -1, -1, "", "5. Click here to start upgrade", false, true),
        makeLabel("status_noDev", 37, 483, -1, "",
                  black + "The USB cable must have a 'Type B' plug and a 'Type A' plug.</span>", true, true),
        makeLabel("status_devConn", -1, -1, -1, "", black + "Connected to a %1.</span>", false, true),
        makeLabel("status_devRev", -1, -1, -1, "",
                  black + "Connected to a %1 with firmware version %2</span>", false, true),
        makeLabel("status_devRevUnknown", -1, -1, -1, "",
                  black + "Connected to a %1 with unknown firmware version.</span>", false, true),
        makeLabel("status_devError", -1, -1, -1, "",
                  black
                      + "A unit is connected but could not be read. Reconnect it; if this stays, ask Vantora "
                        "service: the program keeps its log.</span>",
                  false, true),
        makeLabel("status_stopped", -1, -1, -1, "",
                  black
                      + "No longer looking for units (Escape or Q). Close the window to end the "
                        "program.</span>",
                  false, true),
        makeLabel("status_writeStillRunning", -1, -1, -1, "",
                  black
                      + "A firmware write started earlier is still running. Wait until it has finished; keep "
                        "the unit connected.</span>",
                  false, true),
        makeLabel("status_toolCannotRun", -1, -1, -1, "",
                  black
                      + "The flashing tool cannot run (%1), so no unit can be upgraded. Close the window and "
                        "start the program again; if this stays, ask Vantora service: the program keeps its "
                        "log.</span>",
                  false, true),
        makeLabel("app_name", 480, 387, -1, "", "", false, true),
        makeLabel("sim_mode", 480, 407, -1, "", "Simulator mode", false, true),
        makeLabel("debug_mode", 480, 427, -1, "", "Debug mode", false, true),
        makeLabel("status_multipleUnits", -1, -1, -1, "",
                  black
                      + "More than one unit is connected. Connect only the unit you want to upgrade.</span>",
                  false, true),
        makeLabel("status_closeAfterWrite", -1, -1, -1, "",
                  black + "The firmware is being written. The window closes when it is done.</span>", false,
                  true),
        makeLabel("status_endAfterWrite", -1, -1, -1, "",
                  black + "The program ends when the firmware write has finished.</span>", false, true),
        makeLabel("status_stopAfterWrite", -1, -1, -1, "",
                  black + "Stopping after the firmware write has finished.</span>", false, true),
        makeLabel("status_written", -1, -1, -1, "",
                  black
                      + "The firmware has been written. To check it, repeat steps 1 to 4: power off, wait, "
                        "hold MODEL while connecting power."
                      + "</span>",
                  false, true),
        makeLabel("status_writeFailed", -1, -1, -1, "",
                  black
                      + "The firmware could not be written: %1. Keep the unit connected and click the button "
                        "to try again; the program keeps its log."
                      + "</span>",
                  false, true),
        makeLabel(
            "status_fwDiffers", -1, -1, -1, "",
            black
                + "FW differs: the check found a difference to this firmware. Click the button to write it "
                  "again; if this happens again, ask Vantora service: the program keeps its log."
                + "</span>",
            false, true),
        makeLabel(
            "status_otherVariant", -1, -1, -1, "",
            black
                + "This %1 is a variant this firmware is not made for: nothing to upgrade with this program. "
                  "Disconnect it; Vantora service can tell you which firmware it needs."
                + "</span>",
            false, true),
        makeLabel("reason_unitLeft", -1, -1, -1, "", "the unit left the USB bus", false, true),
        makeLabel("reason_usbError", -1, -1, -1, "", "a USB error", false, true),
        makeLabel("reason_accessRefused", -1, -1, -1, "", "access to the unit was refused", false, true),
        makeLabel("reason_unitBusy", -1, -1, -1, "", "another program has the unit open", false, true),
        makeLabel("reason_flashError", -1, -1, -1, "", "the unit could not write its flash", false, true),
        makeLabel("reason_toolError", -1, -1, -1, "", "the flashing tool reported an error", false, true),
        makeLabel("status_simulatorNotInstalled", -1, -1, -1, "",
                  black
                      + "Simulator mode is not installed, so nothing can be simulated. Start the program "
                        "without -s to upgrade a unit.</span>",
                  false, true),
        makeLabel("status_noDriver", -1, -1, -1, "",
                  black
                      + "The unit is connected, but Windows has no USB driver for it. Install the WinUSB "
                        "driver as the message says, then connect the USB cable again.</span>",
                  false, true),
        makeLabel(
            "status_wrongDriver", -1, -1, -1, "",
            black
                + "The unit is connected, but its USB driver (%1) is not one the flashing tool can use. "
                  "Replace it with WinUSB as the message says, then connect the USB cable again.</span>",
            false, true),
        makeLabel("status_noUnit", -1, -1, -1, "",
                  black
                      + "No unit in upgrade mode is connected: follow steps 1 to 4. The USB cable must have "
                        "a 'Type B' plug and a 'Type A' plug.</span>",
                  false, true),
        makeLabel("status_otherProduct", -1, -1, -1, "",
                  black
                      + "Connected to a %1: this program upgrades only the %2. Disconnect it and connect a "
                        "%2.</span>",
                  false, true),
        makeLabel(
            "status_unknownProduct", -1, -1, -1, "",
            black
                + "The connected unit does not say which product it is, so this program cannot upgrade it. "
                  "Disconnect it; if it is a %1, ask Vantora service: the program keeps its log.</span>",
            false, true),
        makeLabel("status_toolStillRunning", -1, -1, -1, "",
                  black
                      + "A flashing tool started earlier is still working on the unit. Wait until it has "
                        "finished; keep the unit connected.</span>",
                  false, true),
        makeLabel("status_waitFailed", -1, -1, -1, "",
                  black
                      + "The program could not take over the unit after the earlier flashing tool (%1). "
                        "Close the window and start the program again.</span>",
                  false, true),
        makeLabel("status_accessRefused", -1, -1, -1, "",
                  black
                      + "A unit is connected, but this user may not open it. Allow access as the message "
                        "says, then connect the USB cable again.</span>",
                  false, true),
        makeLabel("status_writeFailedHead", -1, -1, -1, "",
                  black + "The firmware could not be written: %1.</span>", false, true),
        makeLabel("note_incompleteFirmware", -1, -1, -1, "",
                  black
                      + "The unit may hold an incomplete firmware until it is written again, which always "
                        "works.</span>",
                  false, true),
        makeLabel("advice_clickAgain", -1, -1, -1, "",
                  black + "Keep the unit connected and click the button to try again.</span>", false, true),
        makeLabel("advice_reconnect", -1, -1, -1, "",
                  black + "Repeat steps 1 to 4, then click the button to write it again.</span>", false,
                  true),
        makeLabel("advice_access", -1, -1, -1, "",
                  black
                      + "Ask whoever looks after this computer to let this user open the unit, then connect "
                        "the USB cable again.</span>",
                  false, true),
        makeLabel("advice_stoppedWrite", -1, -1, -1, "",
                  black + "No longer looking for units: start the program again to repeat the write.</span>",
                  false, true),
        makeLabel("advice_closeWrite", -1, -1, -1, "",
                  black + "The window stayed open to say so: close it again to end the program.</span>",
                  false, true),
        makeLabel("note_checkDiffers", -1, -1, -1, "", black + "The check found a difference.</span>", false,
                  true),
        makeLabel("note_checkFailed", -1, -1, -1, "", black + "The check could not be made: %1.</span>",
                  false, true),
        makeLabel("status_stoppedWritten", -1, -1, -1, "",
                  black
                      + "The firmware has been written. No longer looking for units (Escape or Q): to check "
                        "it, close the window, start the program again and repeat steps 1 to 4.</span>",
                  false, true),
        makeLabel("status_checkFailed", -1, -1, -1, "",
                  black
                      + "The check could not be made: %1. Nothing was compared. Repeat steps 1 to 4 to check "
                        "it again; the program keeps its log.</span>",
                  false, true),
        makeLabel("reason_readFlashError", -1, -1, -1, "", "the unit could not read its flash", false, true),
        makeLabel("reason_readBackIncomplete", -1, -1, -1, "", "the read-back was incomplete", false, true),
        makeLabel("bar_writing", -1, -1, -1, "", "Upgrading firmware", false, true),
        makeLabel("bar_verifying", -1, -1, -1, "", "Uploading & verifying", false, true),
        makeLabel("bar_done", -1, -1, -1, "", "Done. Disconnect USB cable.", false, true),
        makeLabel("box_usbAccess", -1, -1, -1, "",
                  "The unit is connected, but this user may not open it over USB.", false, true),
        makeLabel("box_usbAccessRuleInstalled", -1, -1, -1, "",
                  "The USB access rule %1 is installed but not in force for this unit. Run", false, true),
        makeLabel("box_usbAccessRuleInstalledAfter", -1, -1, -1, "",
                  "or connect the USB cable again. The rule gives access to the user logged in at this "
                  "computer's own screen, not to a remote login.",
                  false, true),
        makeLabel(
            "box_usbAccessNoRule", -1, -1, -1, "",
            "Install the Vantora Firmware Upgrade Tool package, which brings the USB access rule %1 (or "
            "copy that rule into /etc/udev/rules.d), then run",
            false, true),
        makeLabel("box_usbAccessNoRuleAfter", -1, -1, -1, "", "and connect the USB cable again.", false,
                  true),
        makeLabel("box_driverMissing", -1, -1, -1, "",
                  "The unit is connected, but the USB driver it needs is missing.", false, true),
        makeLabel("box_driverNone", -1, -1, -1, "",
                  "The unit is connected, but Windows has no USB driver for it.", false, true),
        makeLabel("box_driverWrong", -1, -1, -1, "",
                  "The unit is connected, but its USB driver (%1) is not one the flashing tool can use.",
                  false, true),
        makeLabel("box_driverPackageIntro", -1, -1, -1, "",
                  "Install the USB driver that came with the program:", false, true),
        makeLabel("box_driverWinUsbIntro", -1, -1, -1, "",
                  "Windows needs the WinUSB driver for the unit's bootloader:", false, true),
        makeLabel(
            "box_driverStepPackage", -1, -1, -1, "",
            "Keep the unit connected in DFU mode and click \"Install the driver\" below (Windows asks for "
            "an administrator), or as administrator run: pnputil %1.",
            false, true),
        makeLabel("box_driverStepInstaller", -1, -1, -1, "",
                  "Keep the unit connected in DFU mode and start a USB driver installer such as Zadig as "
                  "administrator.",
                  false, true),
        makeLabel("box_driverStepSelect", -1, -1, -1, "",
                  "Choose Options, List All Devices, and select \"STM32 BOOTLOADER\" (USB ID 0483 DF11).",
                  false, true),
        makeLabel("box_driverStepWinUsb", -1, -1, -1, "",
                  "Choose the WinUSB driver and click Install Driver (or Replace Driver).", false, true),
        makeLabel("box_driverStepReconnect", -1, -1, -1, "", "Connect the USB cable again.", false, true),
        makeLabel("box_driverInstallButton", -1, -1, -1, "", "Install the driver", false, true),
        makeLabel("box_driverNotInstalled", -1, -1, -1, "", "The USB driver was not installed: %1.", false,
                  true),
        makeLabel("box_driverTryAgain", -1, -1, -1, "", "Click \"%1\" to try again.", false, true),
        makeLabel("box_driverInstalledRestart", -1, -1, -1, "",
                  "The USB driver is installed, but Windows must be restarted before it is used.", false,
                  true),
        makeLabel("box_driverRestartAdvice", -1, -1, -1, "",
                  "Restart Windows, then start the program and connect the unit again.", false, true),
        makeLabel("box_driverInstalled", -1, -1, -1, "", "The USB driver is installed.", false, true),
        makeLabel("box_driverInstalledAdvice", -1, -1, -1, "",
                  "The program finds the unit once Windows has bound the driver to it. If it does not within "
                  "a few seconds, connect the USB cable again.",
                  false, true),
        makeLabel("box_driverInstallFailed", -1, -1, -1, "",
                  "The USB driver could not be installed (pnputil ended with %1).", false, true),
        makeLabel("box_driverInstallerInstead", -1, -1, -1, "",
                  "Install the WinUSB driver with a USB driver installer instead:", false, true),
        makeLabel("box_handedOver", -1, -1, -1, "",
                  "The Vantora Firmware Upgrade Tool is already running. Its window has been brought to the "
                  "front; use it to upgrade the unit.",
                  false, true),
        makeLabel("box_stillRunning", -1, -1, -1, "",
                  "The Vantora Firmware Upgrade Tool is already running, or is still ending. Wait a moment, "
                  "then start it again.",
                  false, true),
        makeLabel("box_workDirFailed", -1, -1, -1, "",
                  "Cannot create the working directory in %1 (%2). Set %3 to a writable directory with "
                  "free space.",
                  false, true),
        makeLabel("box_unpackFailed", -1, -1, -1, "",
                  "Cannot unpack the flashing tool and the firmware into the working directory %1 (%2).",
                  false, true),
        makeLabel("box_lockFailed", -1, -1, -1, "", "%1", false, true),
        makeLabel("box_fileOpenFailed", -1, -1, -1, "", "Couldn't open file: %1", false, true),
        makeLabel("log_clear", -1, -1, -1, "", "clear", false, true),
        makeLabel("log_save", -1, -1, -1, "", "save output", false, true),
        makeLabel("log_hide", -1, -1, -1, "", "hide log", false, true),
    };
    // Must come before the loop: when the counts differ, QCOMPARE leaves the test here, and at(i)
    // is not called with an index beyond the shorter list.
    QCOMPARE(settings.labels.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        compareLabel(settings.labels.at(i), expected.at(i));
}

void TestGuiSettings::circleText_data()
{
    QTest::addColumn<CircleInfo>("circle");
    QTest::addColumn<QString>("expected");

    // The colour is written as eight lower-case hex digits with alpha in front: 96 is 0x60, 255 is
    // ff and 64 is 40, which gives #60ff4040.
    QTest::newRow("translucent colour") << makeCircle("Head-button", 298, 290, 20, 5, QColor(255, 64, 64, 96))
                                        << "Circle 'Head-button': (298,290), r=20, w=5, color=#60ff4040";
    // The alpha is written even when the colour is opaque, hence the leading ff. An empty name
    // keeps its quotes, and a negative coordinate keeps its sign.
    QTest::newRow("opaque colour, negative centre") << makeCircle("", -3, 0, 1, 0, QColor(0x12, 0xab, 0xcd))
                                                    << "Circle '': (-3,0), r=1, w=0, color=#ff12abcd";
    // The name contains the markers that QString::arg() replaces. Filling in the values with one
    // arg() call after another would put later numbers into the name, so this row guards the way
    // the text is put together.
    QTest::newRow("placeholders in the name stay") << makeCircle("%2 %1", 1, 2, 3, 4, QColor(0, 0, 0, 0))
                                                   << "Circle '%2 %1': (1,2), r=3, w=4, color=#00000000";
}

void TestGuiSettings::circleText()
{
    QFETCH(CircleInfo, circle);
    QFETCH(QString, expected);
    QCOMPARE(circleInfoText(circle), expected);
}

void TestGuiSettings::labelText_data()
{
    QTest::addColumn<LabelInfo>("label");
    QTest::addColumn<QString>("expected");

    // The braces list departures from the defaults, so a label that is white and created shows an
    // empty pair. The size follows the font after a colon, here the unset -1.
    QTest::newRow("white and created") << makeLabel("5", 37, 270, -1, "", "Follow", true, true)
                                       << "Label '5': (37,270) {} font='':-1: 'Follow'";
    QTest::newRow("not white") << makeLabel("a", 1, 2, 12, "Mono", "t", true, false)
                               << "Label 'a': (1,2) {not-white} font='Mono':12: 't'";
    QTest::newRow("not created") << makeLabel("8b2", -1, -1, -1, "", "5. Click", false, true)
                                 << "Label '8b2': (-1,-1) {no-create} font='':-1: '5. Click'";
    // With both departures, not-white stands first and one space separates the two.
    QTest::newRow("neither white nor created") << makeLabel("b", 0, 0, 0, "", "", false, false)
                                               << "Label 'b': (0,0) {not-white no-create} font='':0: ''";
    // The text is inserted last and may itself contain %1 or %9 as well as line breaks. They have
    // to come out untouched, neither replaced nor escaped.
    QTest::newRow("text with placeholders and line breaks")
        << makeLabel("4", 400, 32, -1, "", "v:\r\n%1 %9", true, true)
        << "Label '4': (400,32) {} font='':-1: 'v:\r\n%1 %9'";
}

void TestGuiSettings::labelText()
{
    QFETCH(LabelInfo, label);
    QFETCH(QString, expected);
    QCOMPARE(labelInfoText(label), expected);
}

void TestGuiSettings::settingsText()
{
    // Settings that were not read from a file are not valid, and the text says so. The following
    // check shows the contrast: a file without any entries is valid and gives the heading alone.
    QCOMPARE(guiSettingsText(GUI_Settings()), QStringLiteral("GUI settings:\n\tInvalid\n"));

    const GUI_Settings empty(writeSettings("{}"));
    QCOMPARE(guiSettingsText(empty), QStringLiteral("GUI settings:\n"));

    // Circles come first even when the file lists the labels first.
    const GUI_Settings settings(
        writeSettings(R"({"labels":[{"id":"a","text":"x"},{"id":"b","create":false}],)"
                      R"("circles":[{"name":"c","radius":2,"color":"#01020304"}]})"));
    // One line per entry, each indented by a tab and ended by a line feed. Fields left out of the
    // JSON appear with their defaults: the circle at (0,0), the labels at (-1,-1).
    QCOMPARE(guiSettingsText(settings),
             QStringLiteral("GUI settings:\n"
                            "\tCircle 'c': (0,0), r=2, w=0, color=#01020304\n"
                            "\tLabel 'a': (-1,-1) {} font='':-1: 'x'\n"
                            "\tLabel 'b': (-1,-1) {no-create} font='':-1: ''\n"));
}

// Streaming a QString to QDebug would add quotes and escape the inner ones. The expected texts
// have neither, so the operators must write the plain form.
void TestGuiSettings::debugStreamWritesTextFormsUnquoted()
{
    const CircleInfo circle = makeCircle("c", 1, 2, 3, 4, QColor(1, 2, 3, 4));
    const LabelInfo label = makeLabel("l", 5, 6, 7, "F", "say \"hi\"", true, true);
    MessageCapture capture;
    qInfo() << circle;
    // The word after the label checks the spacing: the label's operator must leave automatic
    // spaces switched on, so that exactly one space separates it from what follows.
    qInfo() << label << "after";
    qInfo() << GUI_Settings();
    QCOMPARE(
        capture.texts(QtInfoMsg),
        (QStringList { "Circle 'c': (1,2), r=3, w=4, color=#04010203",
                       "Label 'l': (5,6) {} font='F':7: 'say \"hi\"' after", "GUI settings:\n\tInvalid\n" }));
}

void TestGuiSettings::readTextFileDecodesUtf8UpToNul()
{
    // The ten bytes before the NUL become eight characters, as each é takes two bytes. The CR LF
    // stays as it is, and nothing behind the NUL may show. The length is given so that the fixture
    // really contains bytes after the NUL.
    const QString path = writeSettings(QByteArray("\xc3\xa9t\xc3\xa9\r\nend\0hidden", 16));
    QCOMPARE(readTextFile(path), QString::fromUtf8("été\r\nend"));
}

void TestGuiSettings::unopenableFile_data()
{
    QTest::addColumn<QString>("name");
    // The rows hold bare names because the temporary directory of a row does not exist yet when
    // the table is built.
    QTest::newRow("missing file") << "missing.json";
    QTest::newRow("missing resource") << ":resources/none.json";
    // A directory exists but cannot be opened as a file, so testing for existence alone would not
    // be enough to pass this row.
    QTest::newRow("directory") << ".";
}

void TestGuiSettings::unopenableFile()
{
    QFETCH(QString, name);
    // A leading colon marks a Qt resource path, which is used unchanged. Other names are placed in
    // this row's temporary directory. The error has to quote exactly this path.
    const QString path = name.startsWith(':') ? name : pathIn(*m_dir, name);

    // The checking macros return from the lambda and not from the test, so the second
    // expectError() call runs even if the first one failed. The return in the handler keeps a
    // caught error from running into QFAIL, which is reached when nothing was thrown. Other
    // exception types are not caught here and would end the test.
    const auto expectError = [&](const std::function<void()> &read) {
        try {
            read();
        } catch (const FileOpenError &error) {
            QCOMPARE(error.message(), QStringLiteral("Couldn't open file: %1").arg(path));
            QCOMPARE(QString::fromStdString(error.what()), error.message());
            return;
        }
        QFAIL("no FileOpenError raised");
    };
    expectError([&] { readTextFile(path); });
    // The constructor itself must throw. Settings that merely report valid as false would not
    // satisfy this, unlike the default-constructed ones in settingsText().
    expectError([&] { GUI_Settings settings(path); });
}

void TestGuiSettings::loadGuiConfigFillsTheRecord()
{
    const QString path = writeSettings(R"({"labels":[{"id":"status_noDev","text":"plug in"}]})");
    // A recognisable value instead of an empty one shows that success leaves the caller's string
    // alone and does not clear it.
    QString error = QStringLiteral("untouched");
    QVERIFY(loadGuiConfig(path, 3, QStringLiteral("1.0.7"), &error));
    QCOMPARE(error, QStringLiteral("untouched"));
    QVERIFY(GUI_Config.settings.valid);
    QCOMPARE(::labelText(GUI_Config.settings, "status_noDev"), QStringLiteral("plug in"));
    QCOMPARE(GUI_Config.desiredDeviceType, quint8(3));
    QCOMPARE(GUI_Config.desiredRevision, QStringLiteral("1.0.7"));
}

void TestGuiSettings::loadGuiConfigReportsUnopenableFile()
{
    // GUI_Config is global, so this test first loads values of its own and does not depend on what
    // an earlier test left there. The 43 and "before" differ from the later arguments, which makes
    // a partly updated record visible.
    QVERIFY(loadGuiConfig(writeSettings("{}"), 43, QStringLiteral("before")));
    const QString missing = pathIn(*m_dir, QStringLiteral("gone.json"));
    QString error;
    // Here the failure is reported through the return value and the string, with the same message
    // that FileOpenError carries, and no exception reaches the caller.
    QVERIFY(!loadGuiConfig(missing, 3, QStringLiteral("after"), &error));
    QCOMPARE(error, QStringLiteral("Couldn't open file: %1").arg(missing));
    // A failed load must leave the earlier record in place: the type is still 43, not 3, and the
    // revision is still "before".
    QCOMPARE(GUI_Config.desiredDeviceType, quint8(43));
    QCOMPARE(GUI_Config.desiredRevision, QStringLiteral("before"));
    // The error string is optional: failure without one still has to return false.
    QVERIFY(!loadGuiConfig(missing, 3, QString()));
}

void TestGuiSettings::fatalStartupErrorIsLoggedWithoutBoxWhenHeadless()
{
    // The test needs Qt's offscreen platform, for example through QT_QPA_PLATFORM. On another
    // platform it stops at this line, before the call that could open a box.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QVERIFY(!hasVisibleDisplay());
    MessageCapture capture;
    // A message box here would wait for a click and time the test out.
    reportFatalStartupError(QStringLiteral("Couldn't open file: :resources/settings_GUI.json"));
    QCOMPARE(capture.texts(QtCriticalMsg),
             QStringList { "Couldn't open file: :resources/settings_GUI.json" });
    // The log entry alone does not prove that no box was made, so the application must also be
    // left without a top-level widget, shown or hidden.
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

// QTEST_MAIN supplies main() with an application object, which the platform and widget checks rely
// on. As the Q_OBJECT class is defined in this source file, its generated moc code is included at
// the end, after the class definition it needs.
QTEST_MAIN(TestGuiSettings)
#include "test_guisettings.moc"
