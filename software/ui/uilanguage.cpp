/*
 * Gathers what the command line, the environment and the system say about the user's language and
 * settles on one shipped language. currentLanguageSources() reads the process, and
 * chooseLanguage() then works only on the struct it is given, so its order of precedence can be
 * followed from plain values. Each candidate name goes through shippedLanguageOf(), whose empty
 * result means that the next candidate is tried.
 */
#include "uilanguage.h"

#include "platform.h"
#include "translation.h"

#include <QtGlobal>

namespace {

QString environmentText(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

} // namespace

LanguageSources currentLanguageSources(const QString &forcedByOption)
{
    LanguageSources sources;
    // An option of blanks only is not empty here, so it still hides the variable; chooseLanguage()
    // then trims it and takes nothing as forced.
    sources.forced = forcedByOption.isEmpty() ? environmentText("VANTORA_LANGUAGE") : forcedByOption;
    // Windows users choose their display language in Settings; a LANG there comes
    // from a Unix shell (Git's bash, MSYS2) and says nothing about it.
    if (currentPlatform() != Platform::Windows) {
        sources.language = environmentText("LANGUAGE");
        sources.lcAll = environmentText("LC_ALL");
        sources.lcMessages = environmentText("LC_MESSAGES");
        sources.lang = environmentText("LANG");
    }
    sources.system = systemUiLanguage();
    return sources;
}

QString shippedLanguageOf(const QString &name)
{
    QString base = name.trimmed();
    // "de_DE.UTF-8@euro": the codeset and the modifier say nothing of the language.
    base = base.left(base.indexOf(QLatin1Char('@')) < 0 ? base.size() : base.indexOf(QLatin1Char('@')));
    base = base.left(base.indexOf(QLatin1Char('.')) < 0 ? base.size() : base.indexOf(QLatin1Char('.')));
    base.replace(QLatin1Char('-'), QLatin1Char('_'));
    // "zh-Hant-TW" has become "zh_Hant_TW" by now and splits into "zh", "hant" and "tw"; an empty
    // name gives one empty part.
    const QStringList parts = base.toLower().split(QLatin1Char('_'));
    const QString language = parts.value(0);
    if (language == QLatin1String("zh")) {
        const QStringList rest = parts.mid(1);
        const QStringList traditional
            = { QStringLiteral("hant"), QStringLiteral("tw"), QStringLiteral("hk"), QStringLiteral("mo") };
        // The first part that decides wins: "zh_Hans_HK" stops at "hans" and gives "zh_CN",
        // although "hk" alone would give nothing.
        for (const QString &part : rest) {
            if (part == QLatin1String("hans"))
                return QStringLiteral("zh_CN");
            if (traditional.contains(part))
                return QString();
        }
        return QStringLiteral("zh_CN");
    }
    if (language.size() < 2 || language == QLatin1String("c") || language == QLatin1String("posix"))
        return QString();
    return shippedLanguages().contains(language) ? language : QString();
}

namespace {

// An empty locale is not plain, so with no locale variable set LANGUAGE and the system's language
// still count.
bool isPlainLocale(const QString &locale)
{
    const QString base = locale.left(locale.indexOf(QLatin1Char('.')) < 0 ? locale.size()
                                                                          : locale.indexOf(QLatin1Char('.')));
    return base == QLatin1String("C") || base == QLatin1String("POSIX");
}

} // namespace

LanguageChoice chooseLanguage(const LanguageSources &sources)
{
    LanguageChoice choice;
    choice.language = QStringLiteral("en");
    if (!sources.forced.trimmed().isEmpty()) {
        const QString forced = shippedLanguageOf(sources.forced);
        if (forced.isEmpty())
            choice.unknownForced = sources.forced;
        else
            choice.language = forced;
        return choice;
    }
    // Being set decides here, not being shipped: with LC_ALL=xx and LANG=de_DE, LANG is not looked
    // at.
    const QString locale = !sources.lcAll.isEmpty()
        ? sources.lcAll
        : (!sources.lcMessages.isEmpty() ? sources.lcMessages : sources.lang);
    if (isPlainLocale(locale))
        return choice;
    // An empty LANGUAGE splits into one empty entry, which shippedLanguageOf() turns down.
    for (const QString &entry : sources.language.split(QLatin1Char(':'))) {
        const QString language = shippedLanguageOf(entry);
        if (!language.isEmpty()) {
            choice.language = language;
            return choice;
        }
    }
    for (const QString &name : { locale, sources.system }) {
        const QString language = shippedLanguageOf(name);
        if (!language.isEmpty()) {
            choice.language = language;
            return choice;
        }
    }
    return choice;
}
