/*
 * Redirects XDG_DATA_HOME and later restores it; a separate flag tells an unset variable from an
 * empty one.
 */
#include "privatedatafolder.h"

#include <QFile>

PrivateDataFolder::PrivateDataFolder()
    : m_before(qgetenv("XDG_DATA_HOME"))
    , m_wasSet(qEnvironmentVariableIsSet("XDG_DATA_HOME"))
{
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
}

PrivateDataFolder::~PrivateDataFolder()
{
    if (m_wasSet)
        qputenv("XDG_DATA_HOME", m_before);
    else
        qunsetenv("XDG_DATA_HOME");
}
