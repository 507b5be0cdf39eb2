#include "fonts.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>

QString defaultFontFamily;

const QString regularFontPath = QStringLiteral(":resources/VantoraSans-Regular.otf");
const QString boldFontPath = QStringLiteral(":resources/VantoraSans-Bold.otf");

namespace {
bool fontsLoaded = false;
}

QString addFont(const QString &path)
{
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        qWarning() << "Unable to load font from " << path;
        return QString();
    }
    return families.first();
}

QString loadFonts()
{
    if (!fontsLoaded) {
        fontsLoaded = true;
        defaultFontFamily = addFont(regularFontPath);
        // The bold face only has to be known to the database, for bold rich-text spans.
        addFont(boldFontPath);
    }
    return defaultFontFamily;
}

void setDefaultFont()
{
    defaultFontFamily = loadFonts();
    if (defaultFontFamily.isEmpty()) {
        qWarning() << "Unable to load/set the Vantora font as default";
        return;
    }
    QApplication::setFont(QFont(defaultFontFamily, 11, -1, false));
    qInfo() << "Load/set default font:" << defaultFontFamily;
}
