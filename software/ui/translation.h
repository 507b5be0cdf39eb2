#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Where a label stands and how large its font is in one language, for a text that
// needs more room than the English one; -1 keeps the settings file's value.
struct LabelPlace
{
    qint32 x = -1;
    qint32 y = -1;
    qint32 size = -1;

    bool operator==(const LabelPlace &other) const
    {
        return x == other.x && y == other.y && size == other.size;
    }
};

// The texts of one language, by the ids of the settings file. The settings file
// stays the English original and the source of every place and size; a language
// only replaces texts, and moves a label where its text would not fit otherwise.
struct Translation
{
    // "de", "zh_CN"; empty for English, which needs no translation.
    QString language;
    QHash<QString, QString> texts;
    QHash<QString, LabelPlace> places;
};

// The languages the program speaks, English first.
QStringList shippedLanguages();

// The resource a shipped language's texts are read from.
QString translationPath(const QString &language);

// Parses a translation file: an object with "language", "texts" (id to text) and
// optionally "places" (id to an object with "x", "y" and "size"). Returns an
// empty translation, with the reason in `error`, when the text is not such an
// object or a text is not a string.
Translation parseTranslation(const QString &text, QString *error = nullptr);

// The shipped texts of `language`; an empty translation for English and for a
// language that is not shipped (the reason in `error` then).
Translation loadTranslation(const QString &language, QString *error = nullptr);

// What a translator must carry over unchanged from the English text: the
// placeholders (%1, %2 …) and the markup (tags, line breaks, carriage returns and
// the entities), each in the order they occur.
QStringList textPlaceholders(const QString &text);
QStringList textMarkup(const QString &text);

// Installs Qt's own translation of `language` (the texts of its dialog buttons)
// from the folder "translations" beside the program (the Windows release) or
// Qt's own folder. Returns false when neither has it; English needs none.
bool installQtTranslation(const QString &language);
