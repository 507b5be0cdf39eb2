#include "privatedatafolder.h"

#include <QFile>

PrivateDataFolder::PrivateDataFolder()
{
    replace("XDG_DATA_HOME", m_dir.path());
    replace("XDG_CACHE_HOME", m_others.path() + QStringLiteral("/cache"));
    // Qt's own settings (the file dialog's remembered folder) live there.
    replace("XDG_CONFIG_HOME", configPath());
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"))
        replace("XDG_RUNTIME_DIR", m_others.path());
}

PrivateDataFolder::~PrivateDataFolder()
{
    for (const Saved &saved : m_saved) {
        if (saved.wasSet)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}

void PrivateDataFolder::replace(const char *name, const QString &value)
{
    m_saved.append({ name, qgetenv(name), qEnvironmentVariableIsSet(name) });
    qputenv(name, QFile::encodeName(value));
}
