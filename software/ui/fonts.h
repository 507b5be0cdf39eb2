#pragma once

#include <QString>
#include <QStringList>

// The program brings its own typeface so the window looks the same everywhere.
extern QString defaultFontFamily;

extern const QString regularFontPath;
extern const QString boldFontPath;

// Registers one font file; returns the first family it provides, or empty.
QString addFont(const QString &path);
// Registers both embedded faces once; returns the regular face's family.
QString loadFonts();
// Makes the embedded regular face at 11 points the application font.
void setDefaultFont();

// The system's fonts that draw `language`'s characters ("ja", "zh_CN"), best
// first; empty for the languages the embedded faces write themselves.
QStringList cjkFallbackFamilies(const QString &language);
// Lets the embedded faces borrow `language`'s characters from the system's
// fonts: they have Latin letters only, and Qt's own choice for a Han character
// follows the system's locale, which may draw Japanese with Chinese forms.
void useFallbackFontsFor(const QString &language);
