#pragma once

#include <QString>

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
