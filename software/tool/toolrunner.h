#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Selects an entry of the command table; the values are fixed.
enum ToolCommandKey {
    Version = 0,
    List = 1,
    UploadOtp = 2,
    UploadFwInfo = 3,
    UploadFw = 4,
    DownloadFw = 5,
    SetupPreparedConfig = 6,
};

struct ToolCommand
{
    QString program = QStringLiteral("dfu-util");
    QStringList arguments;
};

// Outcome of one tool run: code 0 is success, -1 means the tool did not exit
// normally (or could not be started at all), anything else is its exit code.
struct ToolResult
{
    qint32 code = -1;
    QString output;
};
Q_DECLARE_METATYPE(ToolResult)

// The text dfu-util 0.9 prints for "-V".
extern const QString expectedToolVersionText;

// Built during static initialisation; only the simulator set-up rewrites entries,
// before the first tool run.
QMap<int, ToolCommand> &toolCommands();

// Directory the tool program is started from; empty means the table's program
// is used as it stands (the simulator's absolute script path).
QString toolDirectory();
void setToolDirectory(const QString &directory);

// How long runTool waits before it logs that the tool is slow and waits on.
// 30000 ms in the program; tests shorten it.
int toolWaitMs();
void setToolWaitMs(int milliseconds);

// Starts the tool for one table entry plus extraArguments, waits for it and
// returns its code and standard output. The one place a child process is started.
ToolResult runTool(int key, const QStringList &extraArguments = QStringList());

bool runToolSelfTest();
