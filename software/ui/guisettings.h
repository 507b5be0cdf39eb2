#pragma once

#include <QColor>
#include <QDebug>
#include <QList>
#include <QString>
#include <QtGlobal>

#include "translation.h"

#include <stdexcept>

// One configured text of the main window. Positions and sizes are in pixels of
// the unscaled 665 x 517 window.
struct LabelInfo
{
    QString id;
    qint32 x = -1;
    qint32 y = -1;
    // 0 or less keeps the font's size.
    qint32 size = -1;
    // Empty keeps the application font.
    QString font;
    // May be rich text and may hold %1, %2 placeholders.
    QString text;
    bool create = true;
    bool white = true;
};

// One decorative ring drawn over the background picture.
struct CircleInfo
{
    QString name;
    // Centre.
    qint32 x = 0;
    qint32 y = 0;
    // Outer radius.
    qint32 radius = 0;
    qint32 penWidth = 0;
    QColor color;
};

// The parsed GUI settings file: every text of the main window, where it stands,
// and the circles.
class GUI_Settings
{
public:
    GUI_Settings() = default;
    // Reads and parses the file; throws FileOpenError when it cannot be opened.
    // Any content that opens counts as read: broken JSON gives empty lists.
    explicit GUI_Settings(const QString &path);

    // Parses the text of a settings file (already cut at a NUL and decoded).
    static GUI_Settings fromText(const QString &text);

    bool valid = false;
    QList<CircleInfo> circles;
    // The English texts, as the file has them.
    QList<LabelInfo> labels;
    // The language the window speaks ("de"), empty for English, and its texts by
    // id; a text it lacks is shown in English.
    QString language;
    QHash<QString, QString> translatedTexts;
};

// Puts the translation's texts beside the English ones and moves the labels it
// gives a place of their own; ids the settings do not have are left out.
void applyTranslation(GUI_Settings &settings, const Translation &translation);

// The process-wide GUI settings together with what the window header shows about
// the embedded firmware. Filled once during start-up, before the main window
// exists; read-only afterwards and only on the GUI thread.
struct GuiConfigRecord
{
    GUI_Settings settings;
    // Product type of the embedded firmware.
    quint8 desiredDeviceType = 0;
    // Revision text of the embedded firmware.
    QString desiredRevision;
    // The language chosen at start-up, before the settings are read: message boxes
    // shown before the window exists speak it too.
    Translation translation;
};

extern GuiConfigRecord GUI_Config;

// Raised when a text file cannot be opened; message() is what the user is shown.
class FileOpenError : public std::runtime_error
{
public:
    explicit FileOpenError(const QString &path);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The file's bytes up to the first NUL byte, decoded as UTF-8. Throws
// FileOpenError("Couldn't open file: <path>") when it cannot be opened.
QString readTextFile(const QString &path);

// The raw text of the first label with that id (placeholders unexpanded), in the
// settings' language; an empty string and a warning when there is none.
QString labelText(const GUI_Settings &settings, const QString &id);
// The same without the warning: for texts that a settings file from before they
// existed may lack, where the caller falls back to another.
QString findLabelText(const GUI_Settings &settings, const QString &id);
// The English text, for the records, which stay in English for service.
QString englishLabelText(const GUI_Settings &settings, const QString &id);

// A text the user reads outside the main window (a message box, a button), in the
// language chosen at start-up: the text of `id` in GUI_Config's translation, or
// `english` (the settings file's text of that id) when it has none.
QString uiText(const QString &id, const QString &english);

// Text forms for the log.
QString circleInfoText(const CircleInfo &circle);
QString labelInfoText(const LabelInfo &label);
QString guiSettingsText(const GUI_Settings &settings);

// Write the text forms above without quotes.
QDebug operator<<(QDebug debug, const CircleInfo &circle);
QDebug operator<<(QDebug debug, const LabelInfo &label);
QDebug operator<<(QDebug debug, const GUI_Settings &settings);

// Reads the settings file into GUI_Config with the embedded firmware's type and
// revision, in the language of GUI_Config's translation. Returns false, with the message for the user in
// `error`, when the file cannot be opened; GUI_Config is then left as it was.
bool loadGuiConfig(const QString &path, quint8 desiredDeviceType, const QString &desiredRevision,
                   QString *error = nullptr);

// Tells the user why the program cannot start: logs the message as critical and,
// when there is a real display, shows it in a modal message box (`shown`, the same
// in the user's language, when given). The caller then ends the program with a
// non-zero exit code.
void reportFatalStartupError(const QString &message, const QString &shown = QString());

// Tells the user why this copy ends without a window of its own when nothing is
// broken (another copy is running): logs the message, as information or as a
// warning, and shows it in a message box of that kind when there is a real
// display (`shown` as above). The caller then ends the program with a non-zero
// exit code.
void reportStartupNotice(const QString &message, bool asWarning, const QString &shown = QString());

// Whether the platform plugin puts windows on a screen someone can see (not the
// offscreen or minimal plugins, where a modal box would wait for ever).
bool hasVisibleDisplay();
