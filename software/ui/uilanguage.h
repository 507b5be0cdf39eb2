#pragma once

#include <QString>
#include <QStringList>

// What the language of the window is chosen from, as the process found it.
struct LanguageSources
{
    // Forced by support staff: the --language option, else VANTORA_LANGUAGE.
    QString forced;
    // The environment's (POSIX and gettext's) variables.
    QString language;
    QString lcAll;
    QString lcMessages;
    QString lang;
    // The system's display language (Windows), "de_DE"; empty elsewhere.
    QString system;
};

struct LanguageChoice
{
    // One of shippedLanguages().
    QString language;
    // A forced value that names no shipped language (English is then shown).
    QString unknownForced;
};

// The sources of this process: the environment and the system's display language.
LanguageSources currentLanguageSources(const QString &forcedByOption);

// A locale or language name as one of the shipped languages: "de_DE.UTF-8",
// "de-AT" and "de" give "de"; "zh_CN", "zh_SG", "zh-Hans" and "zh" give "zh_CN";
// "en_GB" gives "en". Empty for anything else, among them the Traditional
// Chinese locales ("zh_TW", "zh_HK", "zh-Hant"): their readers are better served
// by the English original than by the Simplified script.
QString shippedLanguageOf(const QString &name);

// The window's language. A forced value wins when it names a shipped language,
// else it gives English. Otherwise gettext's order: the locale for messages is
// LC_ALL, else LC_MESSAGES, else LANG; a "C" or "POSIX" locale means English; else
// the first shipped language in LANGUAGE's ':' list, else the locale's language,
// else the system's display language; English for anything else.
LanguageChoice chooseLanguage(const LanguageSources &sources);
