#pragma once

#include <QString>
#include <QTemporaryDir>

#include <QByteArray>
#include <QList>

// The program keeps its session logs and upgrade history in the user's data
// folder, and removes the working directories that killed runs left in the user's
// cache, data and runtime folders, and Qt keeps its own settings in the
// configuration folder. A test process that runs the program (in itself
// or as a child started with its environment) points those folders at temporary
// folders of its own with this object, for as long as the object lives, so that no
// test writes into the folders of the user who runs the tests. The runtime folder
// is replaced only when one is set.
class PrivateDataFolder
{
public:
    PrivateDataFolder();
    ~PrivateDataFolder();
    QString path() const { return m_dir.path(); }
    QString configPath() const { return m_others.path() + QStringLiteral("/config"); }

private:
    struct Saved
    {
        const char *name;
        QByteArray value;
        bool wasSet;
    };
    void replace(const char *name, const QString &value);

    QTemporaryDir m_dir;
    QTemporaryDir m_others;
    QList<Saved> m_saved;
};
