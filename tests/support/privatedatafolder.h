#pragma once

#include <QString>
#include <QTemporaryDir>

// The program keeps its session logs and upgrade history in the user's data
// folder. A test process that runs the program (in itself or as a child started
// with its environment) points that folder at a temporary folder of its own with
// this object, for as long as the object lives, so that no test writes into the
// data folder of the user who runs the tests.
class PrivateDataFolder
{
public:
    PrivateDataFolder();
    ~PrivateDataFolder();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_before;
    bool m_wasSet;
};
