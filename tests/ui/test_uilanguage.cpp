// Which language the window speaks, from what support staff forced, the
// environment and the system's display language.

#include "translation.h"
#include "uilanguage.h"

#include <QtTest>

namespace {

// Builds one row's input. The parameters run from the forced value through the environment
// variables to the display language; all are QString, so two swapped arguments still compile and
// quietly test something else. Rows that omit the last one get a null system language.
LanguageSources sources(const QString &forced, const QString &language, const QString &lcAll,
                        const QString &lcMessages, const QString &lang, const QString &system = QString())
{
    LanguageSources result;
    result.forced = forced;
    result.language = language;
    result.lcAll = lcAll;
    result.lcMessages = lcMessages;
    result.lang = lang;
    result.system = system;
    return result;
}

} // namespace

// QVariant, and with it addColumn and QFETCH, can carry the struct only once it is a declared
// metatype. The macro specialises a Qt template, so it has to stand outside the unnamed namespace
// and before the first use.
Q_DECLARE_METATYPE(LanguageSources)

class TestUiLanguage : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared and pairs each _data slot with its test by
    // name. The last test changes the process environment, so a test placed after it would start
    // with those variables.
    void shippedLanguageOf_data();
    void shippedLanguageOf();
    void chooseLanguage_data();
    void chooseLanguage();
    void everyShippedLanguageCanBeForced_data();
    void everyShippedLanguageCanBeForced();
    void currentSourcesReadTheEnvironment();
};

// An empty expectation means that no shipped language matches. English is a match like the others,
// so "en_GB.UTF-8" gives "en", while "C" gives an empty string and leaves the fallback to
// chooseLanguage().
void TestUiLanguage::shippedLanguageOf_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("German with codeset") << "de_DE.UTF-8"
                                         << "de";
    QTest::newRow("Austrian German, IETF form") << "de-AT"
                                                << "de";
    QTest::newRow("German with modifier") << "de_DE@euro"
                                          << "de";
    QTest::newRow("language alone") << "fr"
                                    << "fr";
    QTest::newRow("Canadian French") << "fr_CA.UTF-8"
                                     << "fr";
    QTest::newRow("Mexican Spanish") << "es_MX"
                                     << "es";
    QTest::newRow("Swiss Italian") << "it_CH"
                                   << "it";
    QTest::newRow("Japanese") << "ja_JP.UTF-8"
                              << "ja";
    QTest::newRow("upper case") << "JA_JP"
                                << "ja";
    QTest::newRow("mainland Chinese") << "zh_CN.UTF-8"
                                      << "zh_CN";
    QTest::newRow("Singapore Chinese") << "zh_SG"
                                       << "zh_CN";
    QTest::newRow("Simplified script") << "zh-Hans"
                                       << "zh_CN";
    // The script outweighs the region: Hong Kong alone gives no match further down, but with Hans
    // it is Simplified Chinese.
    QTest::newRow("Simplified script in Hong Kong") << "zh-Hans-HK"
                                                    << "zh_CN";
    QTest::newRow("Chinese without region") << "zh"
                                            << "zh_CN";
    QTest::newRow("Taiwanese Chinese") << "zh_TW.UTF-8"
                                       << "";
    QTest::newRow("Hong Kong Chinese") << "zh_HK"
                                       << "";
    QTest::newRow("Traditional script") << "zh-Hant"
                                        << "";
    QTest::newRow("British English") << "en_GB.UTF-8"
                                     << "en";
    QTest::newRow("Portuguese") << "pt_BR.UTF-8"
                                << "";
    QTest::newRow("C locale") << "C"
                              << "";
    QTest::newRow("C.UTF-8") << "C.UTF-8"
                             << "";
    QTest::newRow("POSIX") << "POSIX"
                           << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("one letter") << "d"
                                << "";
    // Only language codes count, not names of languages.
    QTest::newRow("German spelled out") << "german"
                                        << "";
}

void TestUiLanguage::shippedLanguageOf()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(::shippedLanguageOf(name), expected);
    // Ties the table to the real list: a code expected here but no longer shipped fails. An empty
    // expectation has nothing to look up.
    if (!expected.isEmpty())
        QVERIFY(shippedLanguages().contains(expected));
}

// The rows fix the order: forced value, LANGUAGE list, then LC_ALL, LC_MESSAGES and LANG, then the
// system language, and English last. An empty string counts as not set. The third column is the
// forced value that could not be used, otherwise empty.
void TestUiLanguage::chooseLanguage_data()
{
    QTest::addColumn<LanguageSources>("sources");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("unknownForced");

    QTest::newRow("nothing set") << sources("", "", "", "", "") << "en"
                                 << "";
    QTest::newRow("LANG German") << sources("", "", "", "", "de_DE.UTF-8") << "de"
                                 << "";
    QTest::newRow("LC_MESSAGES over LANG") << sources("", "", "", "ja_JP.UTF-8", "de_DE.UTF-8") << "ja"
                                           << "";
    QTest::newRow("LC_ALL over LC_MESSAGES")
        << sources("", "", "fr_FR.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8") << "fr"
        << "";
    QTest::newRow("LANGUAGE over the locale") << sources("", "it", "", "", "de_DE.UTF-8") << "it"
                                              << "";
    // Both Portuguese entries are passed over and "es" is taken before "de" is reached.
    QTest::newRow("LANGUAGE list: first shipped one")
        << sources("", "pt_BR:pt:es:de", "", "", "de_DE.UTF-8") << "es"
        << "";
    QTest::newRow("LANGUAGE list with empty entries")
        << sources("", "::zh_CN:", "", "", "en_US.UTF-8") << "zh_CN"
        << "";
    // English ends the search as a shipped language; treating it as a mere fallback would give
    // "de" here.
    QTest::newRow("LANGUAGE list with English first")
        << sources("", "en_GB:de", "", "", "de_DE.UTF-8") << "en"
        << "";
    QTest::newRow("LANGUAGE without a shipped one: the locale")
        << sources("", "pt_BR:pt", "", "", "fr_FR.UTF-8") << "fr"
        << "";
    // LC_ALL outranks LANG, so the locale in effect is C. That switches LANGUAGE off, and neither
    // of the two German values is used.
    QTest::newRow("C locale ignores LANGUAGE") << sources("", "de", "C", "", "de_DE.UTF-8") << "en"
                                               << "";
    QTest::newRow("C.UTF-8 LANG ignores LANGUAGE") << sources("", "ja", "", "", "C.UTF-8") << "en"
                                                   << "";
    QTest::newRow("POSIX messages") << sources("", "", "", "POSIX", "de_DE.UTF-8") << "en"
                                    << "";
    QTest::newRow("Taiwanese locale") << sources("", "", "", "", "zh_TW.UTF-8") << "en"
                                      << "";
    // LANGUAGE names Simplified Chinese itself, so it is accepted here, although a Taiwanese
    // locale alone gives English.
    QTest::newRow("Taiwanese first, then Simplified")
        << sources("", "zh_TW:zh_CN", "", "", "zh_TW.UTF-8") << "zh_CN"
        << "";
    QTest::newRow("unshipped locale") << sources("", "", "", "", "pt_BR.UTF-8") << "en"
                                      << "";
    QTest::newRow("system display language") << sources("", "", "", "", "", "de_DE") << "de"
                                             << "";
    QTest::newRow("system Simplified Chinese") << sources("", "", "", "", "", "zh_CN") << "zh_CN"
                                               << "";
    QTest::newRow("system Traditional Chinese") << sources("", "", "", "", "", "zh_TW") << "en"
                                                << "";
    QTest::newRow("locale over the system") << sources("", "", "", "", "fr_FR.UTF-8", "de_DE") << "fr"
                                            << "";
    // No other source holds Japanese, so "ja" can only have come from the forced value.
    QTest::newRow("forced wins over everything")
        << sources("ja", "de", "fr_FR.UTF-8", "es_ES.UTF-8", "it_IT.UTF-8", "de_DE") << "ja"
        << "";
    QTest::newRow("forced as a locale") << sources("de_DE.UTF-8", "", "", "", "") << "de"
                                        << "";
    QTest::newRow("forced English over a German system")
        << sources("en", "de", "", "", "de_DE.UTF-8", "de_DE") << "en"
        << "";
    // An unusable forced value still shuts out the other sources: German is not picked up from
    // LANGUAGE or LANG, and "klingon" is handed back unchanged.
    QTest::newRow("forced unknown gives English, not the locale")
        << sources("klingon", "de", "", "", "de_DE.UTF-8") << "en"
        << "klingon";
    QTest::newRow("forced Traditional Chinese") << sources("zh_TW", "", "", "", "zh_CN.UTF-8") << "en"
                                                << "zh_TW";
    // Two spaces count as nothing forced, so LANG decides and no unknown value is reported.
    QTest::newRow("forced blank is not forced") << sources("  ", "", "", "", "it_IT.UTF-8") << "it"
                                                << "";
}

void TestUiLanguage::chooseLanguage()
{
    // This local variable hides the helper function of the same name for the rest of the test.
    QFETCH(LanguageSources, sources);
    QFETCH(QString, expected);
    QFETCH(QString, unknownForced);
    // The leading :: is needed: inside the class the plain name means this test slot, not the
    // function under test.
    const LanguageChoice choice = ::chooseLanguage(sources);
    QCOMPARE(choice.language, expected);
    QCOMPARE(choice.unknownForced, unknownForced);
}

// Rows come from the shipped list itself, so a language added there is covered without a change
// here.
void TestUiLanguage::everyShippedLanguageCanBeForced_data()
{
    QTest::addColumn<QString>("language");
    for (const QString &language : shippedLanguages())
        QTest::newRow(qPrintable(language)) << language;
}

void TestUiLanguage::everyShippedLanguageCanBeForced()
{
    QFETCH(QString, language);
    // LANG names an unshipped language, which alone would give English, so any other result comes
    // from the forced value. For "en" the language proves nothing; the empty unknownForced below
    // does.
    const LanguageChoice choice = ::chooseLanguage(sources(language, "", "", "", "pt_BR.UTF-8"));
    QCOMPARE(choice.language, language);
    QVERIFY(choice.unknownForced.isEmpty());
}

// The option wins over the variable; without it the variable counts.
void TestUiLanguage::currentSourcesReadTheEnvironment()
{
    // Every variable is set, LC_ALL to empty, so that the results do not depend on the shell that
    // starts the test.
    qputenv("VANTORA_LANGUAGE", "fr");
    qputenv("LANGUAGE", "it:es");
    qputenv("LC_ALL", "");
    qputenv("LC_MESSAGES", "ja_JP.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    // Read while VANTORA_LANGUAGE is still set; the checks below use this copy even after the
    // variable is removed.
    const LanguageSources fromVariable = currentLanguageSources(QString());
    QCOMPARE(fromVariable.forced, QStringLiteral("fr"));
    QCOMPARE(currentLanguageSources(QStringLiteral("zh_CN")).forced, QStringLiteral("zh_CN"));
#ifndef Q_OS_WIN
    QCOMPARE(fromVariable.language, QStringLiteral("it:es"));
    // QString compares null and empty as equal, so this holds for either.
    QCOMPARE(fromVariable.lcAll, QString());
    QCOMPARE(fromVariable.lcMessages, QStringLiteral("ja_JP.UTF-8"));
    QCOMPARE(fromVariable.lang, QStringLiteral("de_DE.UTF-8"));
    QVERIFY(fromVariable.system.isEmpty());
    qunsetenv("VANTORA_LANGUAGE");
    // With nothing forced, LC_MESSAGES is a real locale and not C, so LANGUAGE counts and its
    // first entry, "it", beats Japanese and German.
    QCOMPARE(::chooseLanguage(currentLanguageSources(QString())).language, QStringLiteral("it"));
#else
    // Windows goes by the user's display language, not a shell's variables.
    QVERIFY(fromVariable.language.isEmpty());
    QVERIFY(fromVariable.lang.isEmpty());
#endif
}

// Needs no display, as only strings and the environment are tested. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUiLanguage)
#include "test_uilanguage.moc"
