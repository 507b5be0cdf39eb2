/*
 * Reads the program's language files from its built-in resources, picks placeholders and markup
 * out of texts, and installs Qt's own translation. loadTranslation filters the language first,
 * then passes the file's content to parseTranslation. Both report through an optional error string
 * that is written only on failure, so a caller that tests it must pass it in empty.
 */
#include "translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

// Codes are compared exactly, case included: "zh_CN" is accepted by loadTranslation, "zh_cn" is
// not. Each code other than "en" needs a file at its translationPath.
QStringList shippedLanguages()
{
    return { QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"),   QStringLiteral("es"),
             QStringLiteral("it"), QStringLiteral("ja"), QStringLiteral("zh_CN") };
}

QString translationPath(const QString &language)
{
    return QStringLiteral(":/resources/translations/%1.json").arg(language);
}

Translation parseTranslation(const QString &text, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // Valid JSON is not enough: a top-level array parses without error and is still refused here.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a JSON object");
        return Translation();
    }
    const QJsonObject top = document.object();
    Translation translation;
    translation.language = top.value(QStringLiteral("language")).toString();
    // A missing "texts", or one that is no object, gives an empty object here and so no texts,
    // without an error.
    const QJsonObject texts = top.value(QStringLiteral("texts")).toObject();
    for (auto it = texts.constBegin(); it != texts.constEnd(); ++it) {
        // One value that is no string rejects the whole file: the texts inserted so far are
        // dropped with the local translation.
        if (!it.value().isString()) {
            if (error)
                *error = QStringLiteral("the text of \"%1\" is not a string").arg(it.key());
            return Translation();
        }
        translation.texts.insert(it.key(), it.value().toString());
    }
    const QJsonObject places = top.value(QStringLiteral("places")).toObject();
    for (auto it = places.constBegin(); it != places.constEnd(); ++it) {
        const QJsonObject object = it.value().toObject();
        LabelPlace place;
        // Places are read leniently, unlike texts: a missing or non-numeric value becomes -1 and
        // is no error. An entry with only x = 40 gives x 40, y -1, size -1.
        place.x = object.value(QStringLiteral("x")).toInt(-1);
        place.y = object.value(QStringLiteral("y")).toInt(-1);
        place.size = object.value(QStringLiteral("size")).toInt(-1);
        translation.places.insert(it.key(), place);
    }
    return translation;
}

Translation loadTranslation(const QString &language, QString *error)
{
    // English needs no file: the empty result is a success here, and error stays untouched.
    // Elsewhere an empty result can mean failure, so only error tells the two apart.
    if (language.isEmpty() || language == QLatin1String("en"))
        return Translation();
    if (!shippedLanguages().contains(language)) {
        if (error)
            *error = QStringLiteral("the language \"%1\" is not shipped").arg(language);
        return Translation();
    }
    QFile file(translationPath(language));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Couldn't open file: %1").arg(file.fileName());
        return Translation();
    }
    QString parseError;
    Translation translation = parseTranslation(QString::fromUtf8(file.readAll()), &parseError);
    if (!parseError.isEmpty() && error)
        *error = parseError;
    return translation;
}

namespace {

// Gives whole matches in text order with repeats kept: for the placeholder pattern, "%1 of %2, %1"
// yields %1, %2, %1.
QStringList matches(const QRegularExpression &pattern, const QString &text)
{
    QStringList found;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(0);
    return found;
}

} // namespace

QStringList textPlaceholders(const QString &text)
{
    // All digits after the sign belong to one placeholder, so "%12" is one entry, and a percent
    // sign with no digit after it is none.
    static const QRegularExpression placeholder(QStringLiteral("%[0-9]+"));
    return matches(placeholder, text);
}

// A carriage return followed by a line feed gives two entries, and an ampersand without a closing
// semicolon gives none.
QStringList textMarkup(const QString &text)
{
    // A tag with its attributes, an entity, or a line-end character: what the
    // label's rich-text engine reads as structure rather than as words.
    static const QRegularExpression markup(QStringLiteral("<[^>]*>|&[#a-zA-Z0-9]+;|\\r|\\n"));
    return matches(markup, text);
}

// Needs the application object to exist already. False covers both "nothing to install" (English
// or no language) and "no file found", so it is not by itself an error.
bool installQtTranslation(const QString &language)
{
    if (language.isEmpty() || language == QLatin1String("en") || !QCoreApplication::instance())
        return false;
    // The folder beside the program comes first; Qt's own is tried only when nothing loads from
    // there.
    const QStringList folders
        = { QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
            QLibraryInfo::location(QLibraryInfo::TranslationsPath) };
    // Installing does not pass ownership to the application; the parent does, and keeps the
    // translator alive as long as it is in use. When neither folder has a file, it is deleted
    // below instead of lingering until exit.
    auto *translator = new QTranslator(QCoreApplication::instance());
    for (const QString &folder : folders) {
        if (translator->load(QStringLiteral("qtbase_") + language, folder)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
    }
    delete translator;
    return false;
}
