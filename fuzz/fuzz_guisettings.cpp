// The GUI settings file: any bytes, read through the same path as at start-up
// (the file is rewritten for every input), then printed as the log prints it.
#include "fuzzsupport.h"
#include "guisettings.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {
QTemporaryDir *directory = nullptr;
QString settingsPath;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    directory = new QTemporaryDir;
    if (!directory->isValid())
        abort();
    settingsPath = directory->path() + QStringLiteral("/settings_GUI.json");
    // The directory goes with the process.
    atexit([] { delete directory; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QFile file(settingsPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    if (file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        abort();
    file.close();

    try {
        const GUI_Settings settings(settingsPath);
        if (!settings.valid)
            abort();
        (void)guiSettingsText(settings).size();
        for (const LabelInfo &label : settings.labels)
            (void)labelText(settings, label.id).size();
        (void)labelText(settings, QStringLiteral("no such label")).size();
    } catch (const FileOpenError &) {
        // The file was just written; failing to open it is a fault of its own.
        abort();
    }
    return 0;
}
