#include "guisettings.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMessageBox>

GuiConfigRecord GUI_Config;

namespace {

// A key that is present with the wrong JSON type reads as 0, false or empty
// (QJsonValue's own conversions); only an absent key keeps the field's default.
void readInt(const QJsonObject &object, const QString &key, qint32 &field)
{
    // toInt() takes whole numbers only: a size of 12 is stored as 12, while 12.5 is stored as 0.
    if (object.contains(key))
        field = object.value(key).toInt();
}

void readBool(const QJsonObject &object, const QString &key, bool &field)
{
    if (object.contains(key))
        field = object.value(key).toBool();
}

void readString(const QJsonObject &object, const QString &key, QString &field)
{
    if (object.contains(key))
        field = object.value(key).toString();
}

LabelInfo parseLabel(const QJsonValue &value)
{
    LabelInfo label;
    // An element that is not an object becomes an empty one here, so the label keeps its defaults.
    // Its text is then empty and createLabels() passes over it.
    const QJsonObject object = value.toObject();
    readString(object, QStringLiteral("id"), label.id);
    // Without a position both coordinates stay -1, and createLabels() does not move such a label.
    // Giving x alone has the same effect, because y is still -1.
    if (object.contains(QStringLiteral("position"))) {
        const QJsonObject position = object.value(QStringLiteral("position")).toObject();
        readInt(position, QStringLiteral("x"), label.x);
        readInt(position, QStringLiteral("y"), label.y);
    }
    readInt(object, QStringLiteral("size"), label.size);
    readString(object, QStringLiteral("font"), label.font);
    readString(object, QStringLiteral("text"), label.text);
    readBool(object, QStringLiteral("create"), label.create);
    readBool(object, QStringLiteral("white"), label.white);
    return label;
}

CircleInfo parseCircle(const QJsonValue &value)
{
    // Circles have no defaults of their own: absent keys read as 0, empty or an
    // invalid colour.
    CircleInfo circle;
    const QJsonObject object = value.toObject();
    circle.name = object.value(QStringLiteral("name")).toString();
    const QJsonObject center = object.value(QStringLiteral("center")).toObject();
    circle.x = center.value(QStringLiteral("x")).toInt();
    circle.y = center.value(QStringLiteral("y")).toInt();
    circle.radius = object.value(QStringLiteral("radius")).toInt();
    circle.penWidth = object.value(QStringLiteral("pen_width")).toInt();
    const QString color = object.value(QStringLiteral("color")).toString();
    // The colour is already invalid at this point, so an empty name needs no call; a name Qt does
    // not know leaves it invalid as well.
    if (!color.isEmpty())
        circle.color.setNamedColor(color);
    return circle;
}

} // namespace

// When readTextFile() throws, the exception leaves before any object exists, so a caller cannot
// end up with half-read settings.
GUI_Settings::GUI_Settings(const QString &path)
    : GUI_Settings(fromText(readTextFile(path)))
{
}

GUI_Settings GUI_Settings::fromText(const QString &text)
{
    GUI_Settings settings;
    // Qt's parser keeps raw line breaks inside strings, which the shipped file
    // relies on. Anything that is not an object simply gives empty lists.
    const QJsonObject top = QJsonDocument::fromJson(text.toUtf8()).object();
    // A missing key or a value that is not an array gives an empty array, so the loop does
    // nothing. File order is kept, and labelText() depends on it when ids repeat.
    for (const QJsonValue &value : top.value(QStringLiteral("circles")).toArray())
        settings.circles.append(parseCircle(value));
    for (const QJsonValue &value : top.value(QStringLiteral("labels")).toArray())
        settings.labels.append(parseLabel(value));
    // Set whatever was found, even with both lists empty. Only a default-constructed object that
    // was never filled stays invalid.
    settings.valid = true;
    return settings;
}

// The text is kept twice: as a std::string for what(), and as a QString so that message() returns
// it without converting back.
FileOpenError::FileOpenError(const QString &path)
    : std::runtime_error(QStringLiteral("Couldn't open file: %1").arg(path).toStdString())
    , m_message(QStringLiteral("Couldn't open file: %1").arg(path))
{
}

QString readTextFile(const QString &path)
{
    // Opened without QIODevice::Text, so line endings arrive exactly as stored.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileOpenError(path);
    QByteArray bytes = file.readAll();
    // The cut has to come before parsing: the JSON parser rejects a document followed by other
    // bytes, so a NUL after the closing brace would cost the whole file. The bytes "ab", NUL, "cd"
    // give "ab".
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

void applyTranslation(GUI_Settings &settings, const Translation &translation)
{
    settings.language = translation.language;
    settings.translatedTexts.clear();
    for (LabelInfo &label : settings.labels) {
        const auto text = translation.texts.constFind(label.id);
        if (text != translation.texts.constEnd())
            settings.translatedTexts.insert(label.id, text.value());
        const auto place = translation.places.constFind(label.id);
        if (place == translation.places.constEnd())
            continue;
        if (place->x > 0 && place->y > 0) {
            label.x = place->x;
            label.y = place->y;
        }
        if (place->size > 0)
            label.size = place->size;
    }
}

QString englishLabelText(const GUI_Settings &settings, const QString &id)
{
    for (const LabelInfo &label : settings.labels) {
        if (label.id == id)
            return label.text;
    }
    return QString();
}

QString findLabelText(const GUI_Settings &settings, const QString &id)
{
    for (const LabelInfo &label : settings.labels) {
        if (label.id == id)
            return settings.translatedTexts.value(id, label.text);
    }
    return QString();
}

QString labelText(const GUI_Settings &settings, const QString &id)
{
    for (const LabelInfo &label : settings.labels) {
        if (label.id == id)
            return settings.translatedTexts.value(id, label.text);
    }
    qWarning() << "No matching label with id" << id << "found";
    return QString();
}

QString uiText(const QString &id, const QString &english)
{
    return GUI_Config.translation.texts.value(id, english);
}

QString circleInfoText(const CircleInfo &circle)
{
    return QStringLiteral("Circle '%1': (%2,%3), r=%4, w=%5, color=%6")
        .arg(circle.name, QString::number(circle.x), QString::number(circle.y),
             QString::number(circle.radius), QString::number(circle.penWidth),
             circle.color.name(QColor::HexArgb));
}

QString labelInfoText(const LabelInfo &label)
{
    // Only departures from the defaults are named. Both flags off gives {not-white no-create},
    // create off alone gives {no-create}, and both on gives {}; the separator appears only between
    // two words.
    const QString notWhite = label.white ? QString() : QStringLiteral("not-white");
    const QString separator = !label.white && !label.create ? QStringLiteral(" ") : QString();
    const QString noCreate = label.create ? QString() : QStringLiteral("no-create");
    // The multi-argument arg() replaces in one pass, so a '%' in a label's text
    // cannot pull in another field.
    return QStringLiteral("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(label.id, QString::number(label.x), QString::number(label.y), notWhite, separator, noCreate,
             label.font, QString::number(label.size), label.text);
}

QString guiSettingsText(const GUI_Settings &settings)
{
    QString text = QStringLiteral("GUI settings:\n");
    if (!settings.valid)
        return text + QStringLiteral("\tInvalid\n");
    for (const CircleInfo &circle : settings.circles)
        text += QLatin1Char('\t') + circleInfoText(circle) + QLatin1Char('\n');
    for (const LabelInfo &label : settings.labels)
        text += QLatin1Char('\t') + labelInfoText(label) + QLatin1Char('\n');
    return text;
}

QDebug operator<<(QDebug debug, const CircleInfo &circle)
{
    // The copy of the stream shares its state with the caller's, so without the saver noquote()
    // would stay in force for whatever the caller prints next.
    QDebugStateSaver saver(debug);
    debug.noquote() << circleInfoText(circle);
    return debug;
}

QDebug operator<<(QDebug debug, const LabelInfo &label)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << labelInfoText(label);
    return debug;
}

QDebug operator<<(QDebug debug, const GUI_Settings &settings)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << guiSettingsText(settings);
    return debug;
}

bool loadGuiConfig(const QString &path, quint8 desiredDeviceType, const QString &desiredRevision,
                   QString *error)
{
    try {
        GUI_Settings settings(path);
        applyTranslation(settings, GUI_Config.translation);
        GUI_Config.settings = settings;
        GUI_Config.desiredDeviceType = desiredDeviceType;
        GUI_Config.desiredRevision = desiredRevision;
        return true;
    } catch (const FileOpenError &e) {
        if (error)
            *error = e.message();
        return false;
    }
}

bool hasVisibleDisplay()
{
    // The cast also fails when no application object exists yet or when it is not a QApplication.
    // Widgets cannot be used in either case.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void reportFatalStartupError(const QString &message, const QString &shown)
{
    qCritical().noquote() << message;
    if (hasVisibleDisplay())
        QMessageBox::critical(nullptr, QStringLiteral("Vantora Firmware Upgrade Tool"),
                              shown.isEmpty() ? message : shown);
}

void reportStartupNotice(const QString &message, bool asWarning, const QString &shown)
{
    if (asWarning)
        qWarning().noquote() << message;
    else
        qInfo().noquote() << message;
    if (!hasVisibleDisplay())
        return;
    const QString title = QStringLiteral("Vantora Firmware Upgrade Tool");
    const QString text = shown.isEmpty() ? message : shown;
    if (asWarning)
        QMessageBox::warning(nullptr, title, text);
    else
        QMessageBox::information(nullptr, title, text);
}
