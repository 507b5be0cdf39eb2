// The window's texts in every language: the mechanism that puts them in place of
// the English ones, and the shipped translation files checked against the English
// settings file (every id, nothing more, the placeholders, the markup, the terms).

#include "drivernotice.h"
#include "guisettings.h"
#include "messagecapture.h"
#include "testcompat.h"
#include "translation.h"
#ifdef Q_OS_LINUX
#include "usbaccessnotice.h"
#endif

#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

const QString shippedSettings = QStringLiteral(":resources/settings_GUI.json");
// Taken out of an English text before the glossary search, so that a term which occurs only inside
// the name does not demand its translation there.
const QString productName = QStringLiteral("Vantora Firmware Upgrade Tool");

QStringList otherLanguages()
{
    // Drops the first entry, so shippedLanguages() has to start with English, the language all the
    // others are compared with.
    return shippedLanguages().mid(1);
}

// A failed load only prints a warning here; the caller gets whatever loadTranslation() returned
// and has to notice by its own checks, as everyLanguageHasEveryId() does by comparing the
// language.
Translation shipped(const QString &language)
{
    QString error;
    const Translation translation = loadTranslation(language, &error);
    if (!error.isEmpty())
        qWarning().noquote() << language << error;
    return translation;
}

QString englishText(const QString &id)
{
    // Asks for the English text by name instead of using findLabelText(), whose answer changes
    // once a translation is applied.
    return englishLabelText(GUI_Settings(shippedSettings), id);
}

// One row of the glossary. The translations are keyed by the header cell of their column, so the
// header must spell each language just as shippedLanguages() does; otherwise the lookups by
// language come back empty.
struct GlossaryTerm
{
    QString english;
    QHash<QString, QString> translations;
};

// The first table of the glossary: the terms every translation must use.
QVector<GlossaryTerm> glossaryTerms()
{
    // A glossary that cannot be opened gives an empty list, not an error;
    // glossaryTermsAreUsed_data() turns a list that is too short into a failure.
    QFile file(QStringLiteral(GLOSSARY_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QVector<GlossaryTerm> terms;
    QStringList columns;
    for (const QString &line : lines) {
        if (!line.startsWith(QLatin1Char('|'))) {
            // Text before the table is skipped, and the first line without a leading bar after at
            // least one term ends the reading. Later tables in the file are therefore never
            // reached.
            if (!columns.isEmpty() && !terms.isEmpty())
                break;
            continue;
        }
        QStringList cells = line.split(QLatin1Char('|'));
        // A row's outer bars leave an empty cell at either end: "| unit | Gerät |" splits into
        // four cells, of which mid(1, 2) keeps the two inner ones. A row has to end with a bar, or
        // its last real cell would be cut off.
        cells = cells.mid(1, cells.size() - 2);
        for (QString &cell : cells)
            cell = cell.trimmed();
        // The first row of the table is its header and gives the column names; it is not a term.
        if (columns.isEmpty()) {
            columns = cells;
            continue;
        }
        // The rule between header and rows is recognised by its first cell, which has to start
        // with three dashes.
        if (cells.value(0).startsWith(QLatin1String("---")))
            continue;
        GlossaryTerm term;
        term.english = cells.value(0);
        // Column 0 holds the English term, so the languages start at 1. A row that is too short
        // gets an empty string for each missing cell, so the number of translations still matches
        // the header.
        for (int i = 1; i < columns.size(); ++i)
            term.translations.insert(columns.at(i), cells.value(i));
        terms.append(term);
    }
    return terms;
}

// Works on its own copy and keeps duplicates: a "%2" that stands twice in one text and once in the
// other still makes the lists differ.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, calls a slot named with _data
// first to fill the rows of its test, and calls init() before each row. The first group tries the
// mechanism on small inputs, the second checks the shipped translations id by id, and the third
// reads the desktop entry and the metainfo file.
class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void placeholdersAndMarkupFound_data();
    void placeholdersAndMarkupFound();
    void parseTranslation_data();
    void parseTranslation();
    void unshippedLanguageGivesNoTexts_data();
    void unshippedLanguageGivesNoTexts();
    void appliedTranslationSpeaksTheLanguage();
    void placesMoveOnlyTheirLabel();
    void uiTextFallsBackToEnglish();
    void noticesAdviseInTheLanguageAndLogInEnglish_data();
    void noticesAdviseInTheLanguageAndLogInEnglish();

    void everyLanguageHasEveryId_data();
    void everyLanguageHasEveryId();
    void placesNameKnownLabels_data();
    void placesNameKnownLabels();
    void textKeepsPlaceholdersAndMarkup_data();
    void textKeepsPlaceholdersAndMarkup();
    void textIsTranslated_data();
    void textIsTranslated();
    void glossaryTermsAreUsed_data();
    void glossaryTermsAreUsed();
    void driverStepNamesTheInstallButton_data();
    void driverStepNamesTheInstallButton();

    void desktopEntrySpeaksEveryLanguage_data();
    void desktopEntrySpeaksEveryLanguage();
    void metainfoSpeaksEveryLanguage_data();
    void metainfoSpeaksEveryLanguage();

    // Last: the translator stays installed.
    void qtDialogButtonsSpeakTheLanguage();

private:
    // Replaced by init() before every row; destroying the old object removes its directory, so no
    // row sees files of another.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestTranslations::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // GUI_Config is global, and a failing QVERIFY leaves a test before the reset at its end.
    // Clearing it here keeps the language of one test out of the next.
    GUI_Config = GuiConfigRecord();
}

// Both lists are expected in the order of the text, with repeats kept; the comparison in
// textKeepsPlaceholdersAndMarkup() builds on that.
void TestTranslations::placeholdersAndMarkupFound_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("placeholders");
    QTest::addColumn<QStringList>("markup");

    QTest::newRow("plain") << "1. Disconnect power cable" << QStringList() << QStringList();
    QTest::newRow("two placeholders")
        << "Connected to a %1 with firmware version %2" << QStringList { "%1", "%2" } << QStringList();
    QTest::newRow("placeholder twice")
        << "only the %2. connect a %2." << QStringList { "%2", "%2" } << QStringList();
    // Line breaks count as markup, with CR and LF as separate entries, so a translation that turns
    // "\r\n" into "\n" is told apart from its English text.
    QTest::newRow("span with CR LF") << "<span style=\"font-size:9pt\">\r\nText %1.</span>"
                                     << QStringList { "%1" }
                                     << QStringList { "<span style=\"font-size:9pt\">", "\r", "\n",
                                                      "</span>" };
    QTest::newRow("line break and br") << "a\n<br>b" << QStringList() << QStringList { "\n", "<br>" };
    // Only the complete entity counts; the lone ampersand before "c" is ordinary text.
    QTest::newRow("entity") << "a &amp; b & c" << QStringList() << QStringList { "&amp;" };
    // A percent sign is a placeholder only with a digit after it, so a text may speak of
    // percentages.
    QTest::newRow("percent without digit") << "100 % done" << QStringList() << QStringList();
}

void TestTranslations::placeholdersAndMarkupFound()
{
    QFETCH(QString, text);
    QFETCH(QStringList, placeholders);
    QFETCH(QStringList, markup);
    QCOMPARE(textPlaceholders(text), placeholders);
    QCOMPARE(textMarkup(text), markup);
}

void TestTranslations::parseTranslation_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text7a");
    // -1 stands for a translation that gives the label no place.
    QTest::addColumn<int>("placeX");

    QTest::newRow("texts only") << QByteArray(R"({"language":"de","texts":{"7a":"1. Netzkabel abziehen"}})")
                                << true << "de"
                                << "1. Netzkabel abziehen" << -1;
    QTest::newRow("with a place") << QByteArray(R"({"language":"fr","texts":{"7a":"x"},)"
                                                R"("places":{"7a":{"x":30,"y":318}}})")
                                  << true << "fr"
                                  << "x" << 30;
    // One value of the wrong type makes the whole translation invalid: the language is expected to
    // be empty too, although it was readable.
    QTest::newRow("a text that is a number")
        << QByteArray(R"({"language":"de","texts":{"7a":7}})") << false << ""
        << "" << -1;
    QTest::newRow("not JSON") << QByteArray("{\"language\": ") << false << ""
                              << "" << -1;
    // Well-formed JSON, but its top level is not an object.
    QTest::newRow("an array") << QByteArray("[1, 2]") << false << ""
                              << "" << -1;
}

void TestTranslations::parseTranslation()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(QString, language);
    QFETCH(QString, text7a);
    QFETCH(int, placeX);

    QString error;
    // The leading :: is needed, because inside this class the plain name means the test slot,
    // which hides the free function.
    const Translation translation = ::parseTranslation(QString::fromUtf8(json), &error);
    QCOMPARE(error.isEmpty(), valid);
    QCOMPARE(translation.language, language);
    QCOMPARE(translation.texts.value("7a"), text7a);
    // For an id without a place, value() returns a default LabelPlace, whose x has to be -1. That
    // is how "not given" differs from a real coordinate.
    QCOMPARE(translation.places.value("7a").x, placeX);
    if (!valid)
        QVERIFY(translation.texts.isEmpty());
}

void TestTranslations::unshippedLanguageGivesNoTexts_data()
{
    QTest::addColumn<QString>("language");
    // Tells a language that needs no translation (English, or none chosen) from one that was asked
    // for and is not shipped. Both give no texts, but only the second sets the error.
    QTest::addColumn<bool>("reported");
    QTest::newRow("English") << "en" << false;
    QTest::newRow("none") << "" << false;
    QTest::newRow("Portuguese") << "pt" << true;
    // A name that leads to another file by a relative path has to be turned down like any unknown
    // language, not read as a translation.
    QTest::newRow("a path") << "../settings_GUI" << true;
}

void TestTranslations::unshippedLanguageGivesNoTexts()
{
    QFETCH(QString, language);
    QFETCH(bool, reported);
    QString error;
    const Translation translation = loadTranslation(language, &error);
    QVERIFY(translation.texts.isEmpty());
    QVERIFY(translation.language.isEmpty());
    QCOMPARE(!error.isEmpty(), reported);
}

// Lookups by id speak the language; the English texts stay for the records.
void TestTranslations::appliedTranslationSpeaksTheLanguage()
{
    // Two labels are enough: "7a" gets a German text below, while "sim_mode" gets none and shows
    // the fallback.
    GUI_Settings settings = GUI_Settings::fromText(QStringLiteral(
        R"({"labels":[{"id":"7a","position":{"x":37,"y":320},"text":"1. Disconnect power cable"},)"
        R"({"id":"sim_mode","text":"Simulator mode","create":false}]})"));
    Translation german;
    german.language = QStringLiteral("de");
    german.texts.insert(QStringLiteral("7a"), QStringLiteral("1. Netzkabel abziehen"));
    // An id without a label in these settings; it must not find its way into them.
    german.texts.insert(QStringLiteral("unknown"), QStringLiteral("nirgends"));
    applyTranslation(settings, german);

    QCOMPARE(settings.language, QStringLiteral("de"));
    QCOMPARE(findLabelText(settings, "7a"), QStringLiteral("1. Netzkabel abziehen"));
    QCOMPARE(labelText(settings, "7a"), QStringLiteral("1. Netzkabel abziehen"));
    QCOMPARE(englishLabelText(settings, "7a"), QStringLiteral("1. Disconnect power cable"));
    // What the language lacks is said in English.
    QCOMPARE(findLabelText(settings, "sim_mode"), QStringLiteral("Simulator mode"));
    // An id the settings do not know is no text of the window.
    QCOMPARE(findLabelText(settings, "unknown"), QString());
    // The unknown id is dropped while the translation is applied, not merely passed over at the
    // lookup.
    QVERIFY(!settings.translatedTexts.contains("unknown"));
    // The settings' dump for the log stays in English.
    QVERIFY(guiSettingsText(settings).contains("1. Disconnect power cable"));
    QVERIFY(!guiSettingsText(settings).contains("Netzkabel"));

    // Applying English again takes the language's texts away.
    applyTranslation(settings, Translation());
    QCOMPARE(findLabelText(settings, "7a"), QStringLiteral("1. Disconnect power cable"));
}

void TestTranslations::placesMoveOnlyTheirLabel()
{
    GUI_Settings settings = GUI_Settings::fromText(
        QStringLiteral(R"({"labels":[{"id":"7a","position":{"x":37,"y":320},"text":"a"},)"
                       R"({"id":"7b","position":{"x":37,"y":350},"size":12,"text":"b"}]})"));
    Translation translation;
    translation.language = QStringLiteral("fr");
    LabelPlace moved;
    moved.x = 30;
    moved.y = 318;
    translation.places.insert(QStringLiteral("7a"), moved);
    // Only the size is given. Label 7b must then stay at 37,350 while its size goes from 12 to 10;
    // label 7a, moved to 30,318 without a size, keeps its -1.
    LabelPlace smaller;
    smaller.size = 10;
    translation.places.insert(QStringLiteral("7b"), smaller);
    applyTranslation(settings, translation);
    QCOMPARE(settings.labels.at(0).x, 30);
    QCOMPARE(settings.labels.at(0).y, 318);
    QCOMPARE(settings.labels.at(0).size, -1);
    QCOMPARE(settings.labels.at(1).x, 37);
    QCOMPARE(settings.labels.at(1).y, 350);
    QCOMPARE(settings.labels.at(1).size, 10);
}

// Boxes shown before the window exists take their texts from the language chosen
// at start-up, and the English text where it has none.
void TestTranslations::uiTextFallsBackToEnglish()
{
    // init() has just cleared GUI_Config, so no language is chosen yet and the second argument
    // comes back.
    QCOMPARE(uiText("box_handedOver", "English"), QStringLiteral("English"));
    GUI_Config.translation = shipped("de");
    QVERIFY(uiText("box_handedOver", "English").contains(QStringLiteral("läuft bereits")));
    // The fallback works id by id: with German loaded, an id it does not know still gives the
    // caller's English text.
    QCOMPARE(uiText("no_such_id", "English"), QStringLiteral("English"));

    // loadGuiConfig puts the chosen language beside the English settings.
    QVERIFY(loadGuiConfig(shippedSettings, 3, "1.4.2"));
    // The German comes from GUI_Config.translation, set above; loadGuiConfig() has to keep it and
    // apply it to the settings it reads, not start from an empty record.
    QCOMPARE(GUI_Config.settings.language, QStringLiteral("de"));
    QCOMPARE(findLabelText(GUI_Config.settings, "7a"), QStringLiteral("1. Netzkabel abziehen"));
    QCOMPARE(englishLabelText(GUI_Config.settings, "7a"), QStringLiteral("1. Disconnect power cable"));
    GUI_Config = GuiConfigRecord();
}

void TestTranslations::noticesAdviseInTheLanguageAndLogInEnglish_data()
{
    QTest::addColumn<QString>("language");
    // The three columns follow the three situations of the test: no driver package, a package at
    // hand, and the USB access advice, which only the Linux build compares.
    QTest::addColumn<QString>("driverBox");
    QTest::addColumn<QString>("packageBox");
    QTest::addColumn<QString>("accessBox");
    QTest::newRow("German") << "de"
                            << "Windows braucht den WinUSB-Treiber"
                            << "klicken Sie unten auf \u201eTreiber installieren\u201c"
                            << "das die USB-Zugriffsregel 70-vantora-dfu.rules mitbringt";
    QTest::newRow("Japanese") << "ja"
                              << "WinUSB ドライバーが必要です"
                              << "下の「ドライバーをインストール」をクリック"
                              << "USB アクセスルール 70-vantora-dfu.rules を含む";
}

// The boxes tell the user in the user's language; the same advice goes to the log
// in English.
void TestTranslations::noticesAdviseInTheLanguageAndLogInEnglish()
{
    QFETCH(QString, language);
    QFETCH(QString, driverBox);
    QFETCH(QString, packageBox);
    QFETCH(QString, accessBox);
    GUI_Config.translation = shipped(language);

    DriverNotice driver;
    // An empty path means that there is no driver package, so the box can only say what Windows
    // lacks. Once a path is set below, the advice changes to the install button.
    driver.setDriverPackage(QString());
    QVERIFY2(driver.adviceHtml().contains(driverBox), qPrintable(driver.adviceHtml()));
    QVERIFY(driver.advice().startsWith("Windows has no WinUSB driver bound to the unit's bootloader."));
    const QString inf = pathIn(*m_dir, QStringLiteral("vantora-dfu.inf"));
    driver.setDriverPackage(inf);
    QVERIFY2(driver.adviceHtml().contains(packageBox), qPrintable(driver.adviceHtml()));
    // The command line is the same in every language.
    QVERIFY(driver.adviceHtml().contains("/add-driver"));
    QVERIFY(driver.advice().contains("click \"Install the driver\" in the program's message"));

#ifdef Q_OS_LINUX
    // The notice gets directories below the temporary one in place of the system's, so the result
    // does not depend on the devices of the machine that runs the test.
    UsbAccessNotice access(nullptr, 60000, pathIn(*m_dir, QStringLiteral("sys")),
                           pathIn(*m_dir, QStringLiteral("dev")));
    // The test writes no rule file here, so the advice to expect is the one for a system without
    // the access rule: install the package.
    access.setRuleDirectories({ pathIn(*m_dir, QStringLiteral("rules")) });
    QVERIFY2(access.adviceHtml().contains(accessBox), qPrintable(access.adviceHtml()));
    QVERIFY(access.adviceHtml().contains("<tt>sudo udevadm trigger</tt>"));
    QVERIFY(
        access.advice().startsWith("Install the Vantora Firmware Upgrade Tool package, which brings the USB "
                                   "access rule 70-vantora-dfu.rules"));
#else
    // The column is fetched on every platform, as the rows are shared, but compared on Linux only;
    // this keeps other builds free of an unused-variable warning.
    Q_UNUSED(accessBox)
#endif
    GUI_Config = GuiConfigRecord();
}

// Also called by other _data slots that need one row per language. That works because Qt Test adds
// rows to the table of whichever test is being prepared.
void TestTranslations::everyLanguageHasEveryId_data()
{
    QTest::addColumn<QString>("language");
    for (const QString &language : otherLanguages())
        QTest::newRow(qPrintable(language)) << language;
}

void TestTranslations::everyLanguageHasEveryId()
{
    QFETCH(QString, language);
    const Translation translation = shipped(language);
    // Catches a translation that did not load, whose language is empty, and one that names a
    // different language from the one it was loaded for.
    QCOMPARE(translation.language, language);
    const GUI_Settings settings(shippedSettings);
    QStringList englishIds;
    for (const LabelInfo &label : settings.labels)
        englishIds << label.id;
    // The ids are collected first and reported together, so one run names every gap of a language.
    // The missing ones are checked before the unknown ones, and a failure there hides the latter
    // until it is mended.
    QStringList missing;
    for (const QString &id : englishIds) {
        if (!translation.texts.contains(id))
            missing << id;
    }
    QStringList unknown;
    for (auto it = translation.texts.constBegin(); it != translation.texts.constEnd(); ++it) {
        if (!englishIds.contains(it.key()))
            unknown << it.key();
    }
    QVERIFY2(missing.isEmpty(), qPrintable("missing: " + missing.join(", ")));
    QVERIFY2(unknown.isEmpty(), qPrintable("unknown: " + unknown.join(", ")));
}

void TestTranslations::placesNameKnownLabels_data()
{
    everyLanguageHasEveryId_data();
}

void TestTranslations::placesNameKnownLabels()
{
    QFETCH(QString, language);
    const Translation translation = shipped(language);
    const GUI_Settings settings(shippedSettings);
    for (auto it = translation.places.constBegin(); it != translation.places.constEnd(); ++it) {
        // A label has a place of its own only if both coordinates in the settings are above zero.
        // A translated place for any other id, or for one the settings do not contain, fails.
        bool created = false;
        for (const LabelInfo &label : settings.labels)
            created = created || (label.id == it.key() && label.x > 0 && label.y > 0);
        QVERIFY2(created, qPrintable(it.key() + " has no place of its own in the settings file"));
        // An entry has to change something: a position or a size. One that gives neither is
        // refused.
        QVERIFY2(it.value().x > 0 || it.value().y > 0 || it.value().size > 0, qPrintable(it.key()));
    }
}

void TestTranslations::textKeepsPlaceholdersAndMarkup_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("id");
    const GUI_Settings settings(shippedSettings);
    for (const QString &language : otherLanguages()) {
        // One row for each pair of language and label, named like "de 7a", so a failure points
        // straight at the text concerned. A new label in the settings is covered without a change
        // here.
        for (const LabelInfo &label : settings.labels)
            QTest::newRow(qPrintable(language + " " + label.id)) << language << label.id;
    }
}

// Placeholders may change their order (a language puts the firmware version
// before the product); markup keeps its order, for it is the text's structure.
void TestTranslations::textKeepsPlaceholdersAndMarkup()
{
    QFETCH(QString, language);
    QFETCH(QString, id);
    const QString english = englishText(id);
    const QString translated = shipped(language).texts.value(id);
    // Sorting allows "%2 ... %1" for "%1 ... %2" but still fails when a placeholder is lost, added
    // or doubled. An id that is missing gives an empty text, which fails here if the English one
    // has placeholders.
    QCOMPARE(sorted(textPlaceholders(translated)), sorted(textPlaceholders(english)));
    QCOMPARE(textMarkup(translated), textMarkup(english));
}

void TestTranslations::textIsTranslated_data()
{
    textKeepsPlaceholdersAndMarkup_data();
}

// A text copied over in English is a text someone forgot. Only a text without
// words of its own ("", "%1") may stay; a language may frame "%1" in words.
void TestTranslations::textIsTranslated()
{
    QFETCH(QString, language);
    QFETCH(QString, id);
    const QString english = englishText(id);
    const QString translated = shipped(language).texts.value(id);
    QString words = english;
    // Takes out tags, numbered placeholders and white space. "<b>%1</b>" leaves nothing and may
    // stay as it is, while "Text %1." leaves "Text." and has to differ from the English.
    words.remove(QRegularExpression(QStringLiteral("<[^>]*>|%[0-9]+|\\s")));
    if (!words.isEmpty())
        QVERIFY2(translated != english, qPrintable(translated));
    // Works both ways: no translation may be blank where the English text says something, nor add
    // words where the English is blank.
    QCOMPARE(translated.trimmed().isEmpty(), english.trimmed().isEmpty());
}

void TestTranslations::glossaryTermsAreUsed_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("term");
    QTest::addColumn<QString>("expected");
    const QVector<GlossaryTerm> terms = glossaryTerms();
    // The list is empty if the glossary cannot be opened and short if its table is not understood.
    // Checking this before the rows are built gives a clear message in both cases.
    QVERIFY2(terms.size() >= 5, "the glossary's first table could not be read");
    const GUI_Settings settings(shippedSettings);
    for (const GlossaryTerm &term : terms) {
        // Every shipped language except English needs its column, so a language added to the
        // program fails here until the glossary has it too.
        QVERIFY2(term.translations.size() == otherLanguages().size(), qPrintable(term.english));
        for (const LabelInfo &label : settings.labels) {
            QString english = label.text;
            english.remove(productName);
            // A plain search for part of a text, in upper or lower case: a term also counts where
            // it is only a piece of a longer word, and its translation is then expected as well.
            if (!english.contains(term.english, Qt::CaseInsensitive))
                continue;
            for (const QString &language : otherLanguages()) {
                QTest::newRow(qPrintable(QStringLiteral("%1 %2 %3").arg(language, term.english, label.id)))
                    << language << label.id << term.english << term.translations.value(language);
            }
        }
    }
}

void TestTranslations::glossaryTermsAreUsed()
{
    QFETCH(QString, language);
    QFETCH(QString, id);
    QFETCH(QString, term);
    QFETCH(QString, expected);
    // Needed before the search below, because every string contains the empty one: a blank
    // glossary cell would otherwise pass unnoticed.
    QVERIFY(!expected.isEmpty());
    // Not const, because its no-break spaces (U+00A0) are made plain before the search. Only the
    // translation is changed, so the glossary has to write its terms with plain spaces.
    QString translated = shipped(language).texts.value(id);
    // French sets a narrow space in its terms as it does in its sentences.
    translated.replace(QChar(0x00a0), QLatin1Char(' '));
    // Case is ignored, since a term may begin a sentence. Endings added to the term are accepted,
    // but a form that changes its stem is not found.
    QVERIFY2(translated.contains(expected, Qt::CaseInsensitive),
             qPrintable(QStringLiteral("\"%1\" lacks \"%2\" for \"%3\"").arg(translated, expected, term)));
}

void TestTranslations::driverStepNamesTheInstallButton_data()
{
    everyLanguageHasEveryId_data();
}

// The step tells the user which button to click: it has to be the caption the
// button really has.
void TestTranslations::driverStepNamesTheInstallButton()
{
    QFETCH(QString, language);
    const Translation translation = shipped(language);
    const QString button = translation.texts.value("box_driverInstallButton");
    // Without this, an empty caption would be "contained" in any step text and the check below
    // would prove nothing.
    QVERIFY(!button.isEmpty());
    QVERIFY2(translation.texts.value("box_driverStepPackage").contains(button), qPrintable(button));
}

void TestTranslations::desktopEntrySpeaksEveryLanguage_data()
{
    everyLanguageHasEveryId_data();
}

// The menu entry a photographer looks for: its description and its action in every
// language, with the glossary's words for the unit and its firmware.
void TestTranslations::desktopEntrySpeaksEveryLanguage()
{
    QFETCH(QString, language);
    QFile file(QStringLiteral(DESKTOP_FILE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The keys carry their group in front, as in "[Desktop Entry]Comment[de]", because Name occurs
    // both in the main group and in the action and would otherwise be overwritten.
    QHash<QString, QString> entry;
    QString group;
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.startsWith('['))
            group = line;
        // Splits at the first equals sign, so a value may contain others. Blank lines and group
        // headers have none and are passed over.
        const int equals = line.indexOf('=');
        if (equals > 0)
            entry.insert(group + line.left(equals), line.mid(equals + 1));
    }
    const QString main = QStringLiteral("[Desktop Entry]");
    const QString action = QStringLiteral("[Desktop Action LogWindow]");
    for (const QString &key :
         { main + "GenericName", main + "Comment", main + "Keywords", action + "Name" }) {
        const QString translated = entry.value(QStringLiteral("%1[%2]").arg(key, language));
        QVERIFY2(!translated.isEmpty(), qPrintable(key));
        // A key that merely repeats the English value counts as untranslated.
        QVERIFY2(translated != entry.value(key), qPrintable(key));
    }
    // The product's name is a name.
    QVERIFY(!entry.contains(main + "Name[" + language + "]"));
    // The key keeps its name as the keyboard prints it ("Strg" on German ones).
    QVERIFY(entry.value(action + "Name[" + language + "]").contains("+L"));
    const QString comment = entry.value(main + "Comment[" + language + "]");
    for (const GlossaryTerm &term : glossaryTerms()) {
        // Only the terms that the English comment really uses are demanded of the translated one.
        if (entry.value(main + "Comment").contains(term.english, Qt::CaseInsensitive))
            QVERIFY2(comment.contains(term.translations.value(language), Qt::CaseInsensitive),
                     qPrintable(comment + " lacks " + term.translations.value(language)));
    }
}

void TestTranslations::metainfoSpeaksEveryLanguage_data()
{
    everyLanguageHasEveryId_data();
}

// What a software centre shows: the summary, every paragraph and every feature in
// the language, as many as in English.
void TestTranslations::metainfoSpeaksEveryLanguage()
{
    QFETCH(QString, language);
    QFile file(QStringLiteral(METAINFO_FILE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QHash<QString, int> english;
    QHash<QString, int> translated;
    QStringList listed;
    // atEnd() is also true after a parse error, so the loop ends on a broken file as well;
    // hasError() below tells the two apart.
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const QString name = xml.name().toString();
        if (name == QLatin1String("lang")) {
            // These elements list the languages the program claims to speak; the last check looks
            // for this one among them.
            listed << xml.readElementText();
            continue;
        }
        if (name != QLatin1String("summary") && name != QLatin1String("p") && name != QLatin1String("li"))
            continue;
        const QString lang = xml.attributes().value(QStringLiteral("xml:lang")).toString();
        // readElementText() moves on to the closing tag and, in its default mode, raises an error
        // if it meets a child element. Markup inside a paragraph or list entry would therefore
        // show up at the hasError() check.
        const QString text = xml.readElementText();
        // An element without xml:lang is the English original. A translated one counts only if it
        // has text, so an empty element leaves the totals unequal.
        if (lang.isEmpty())
            ++english[name];
        else if (lang == language && !text.trimmed().isEmpty())
            ++translated[name];
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // Exactly one: a summary given twice for the language fails just like a missing one. For the
    // paragraphs below, four in English would call for three translated ones.
    QCOMPARE(translated.value("summary"), 1);
    // The release notes' paragraph is English only.
    QCOMPARE(translated.value("p"), english.value("p") - 1);
    QCOMPARE(translated.value("li"), english.value("li"));
    QVERIFY(listed.contains(language));
}

// Qt's own buttons (OK, Close) of the message boxes come from Qt's translation.
void TestTranslations::qtDialogButtonsSpeakTheLanguage()
{
    // Has to be built before any translator is installed, as it shows the text the buttons have
    // without one.
    QMessageBox english(QMessageBox::Warning, "t", "x", QMessageBox::Close);
    QCOMPARE(english.button(QMessageBox::Close)->text(), QStringLiteral("Close"));
    // False means that nothing was installed: English needs no translation, and for the next
    // language there is none.
    QVERIFY(!installQtTranslation(QStringLiteral("en")));
    QVERIFY(!installQtTranslation(QStringLiteral("tlh")));
    QVERIFY(installQtTranslation(QStringLiteral("de")));
    // A new box, created after the translator is in place, so that its button is given the German
    // caption.
    QMessageBox german(QMessageBox::Warning, "t", "x", QMessageBox::Close);
    QCOMPARE(german.button(QMessageBox::Close)->text(), QStringLiteral("Schlie\u00dfen"));
}

// Message boxes need a QApplication; QTEST_MAIN creates one when Qt Widgets is in use, which the
// variant without a GUI would not.
QTEST_MAIN(TestTranslations)
#include "test_translations.moc"
