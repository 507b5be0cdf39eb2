#include "fonts.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QResource>

#include "platform.h"

QString defaultFontFamily;

const QString regularFontPath = QStringLiteral(":resources/VantoraSans-Regular.otf");
const QString boldFontPath = QStringLiteral(":resources/VantoraSans-Bold.otf");

namespace {
bool fontsLoaded = false;
}

QString addFont(const QString &path)
{
    // An embedded font is handed over where it lies in the program file: added by its
    // name, Qt would keep a copy on the heap, and read another for each face it opens.
    const QResource resource(path);
#if QT_VERSION >= QT_VERSION_CHECK(5, 13, 0)
    const bool compressed = resource.compressionAlgorithm() != QResource::NoCompression;
#else
    const bool compressed = resource.isCompressed();
#endif
    const bool inPlace = resource.isValid() && resource.data() && !compressed;
    const int id = inPlace ? QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
                       reinterpret_cast<const char *>(resource.data()), int(resource.size())))
                           : QFontDatabase::addApplicationFont(path);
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

QStringList cjkFallbackFamilies(const QString &language)
{
    const bool windows = currentPlatform() == Platform::Windows;
    if (language == QLatin1String("ja")) {
        return windows ? QStringList { QStringLiteral("Yu Gothic UI"), QStringLiteral("Meiryo UI"),
                                       QStringLiteral("Meiryo"), QStringLiteral("MS UI Gothic") }
                       : QStringList { QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans JP"),
                                       QStringLiteral("IPAexGothic"), QStringLiteral("IPAGothic") };
    }
    if (language == QLatin1String("zh_CN")) {
        return windows
            ? QStringList { QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                            QStringLiteral("SimHei"), QStringLiteral("SimSun") }
            : QStringList { QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"),
                            QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei") };
    }
    return QStringList();
}

void useFallbackFontsFor(const QString &language)
{
    const QStringList wanted = cjkFallbackFamilies(language);
    if (wanted.isEmpty())
        return;
    const QString family = loadFonts();
    if (family.isEmpty())
        return;
    const QStringList installed = QFontDatabase().families();
    QStringList found;
    for (const QString &candidate : wanted) {
        if (installed.contains(candidate, Qt::CaseInsensitive))
            found << candidate;
    }
    if (found.isEmpty()) {
        qWarning().noquote() << "None of the fonts" << wanted.join(QStringLiteral(", "))
                             << "is installed: the characters of" << language
                             << "are drawn by whatever font the system picks";
        return;
    }
    QFont::insertSubstitutions(family, found);
    qInfo().noquote() << "Characters the Vantora font lacks are drawn with"
                      << found.join(QStringLiteral(", "));
}
