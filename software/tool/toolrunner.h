#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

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
// normally (or could not be started at all, or printed more than the runner
// keeps), anything else is its exit code.
struct ToolResult
{
    qint32 code = -1;
    QString output;
    QString errorOutput; // the tool's standard error, bounded like the output
    QString startError; // why the tool could not be started at all; empty when it ran
    // The stream passed toolStreamLimitBytes: the run's own record quotes what was
    // kept, once, and says how much the tool printed; others need not quote it again.
    bool outputCut = false;
    bool errorCut = false;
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

// Descriptors every tool run inherits (the unit lock, the working directory's
// lock), so that a tool that outlives the program still holds them. Set during
// start-up before the first run; every other descriptor is closed in the tool.
void setToolInheritedDescriptors(const QVector<int> &descriptors);
QVector<int> toolInheritedDescriptors();

// How long runTool waits before it logs that the tool is slow and waits on.
// 30000 ms in the program; tests shorten it.
int toolWaitMs();
void setToolWaitMs(int milliseconds);

// How much of each of the tool's streams a run keeps. A real tool prints a few
// kilobytes; a tool printing without end must not grow the program.
constexpr int toolStreamLimitBytes = 4 * 1024 * 1024;

// Called on the calling thread with each piece of standard output as it arrives.
using ToolOutputSink = std::function<void(const QByteArray &chunk)>;

// Starts the tool for one table entry plus extraArguments, waits for it and
// returns its code, standard output and standard error. The one place a child
// process is started.
//
// Each stream keeps its first toolStreamLimitBytes; the rest is read and dropped,
// and the log says so once. A run that was cut reports -1, since its output is not
// the whole of what the tool said. The tool is still never stopped: a tool that
// prints without end is waited for like one that hangs (it may be in the middle of
// a write), with the program's memory staying bounded.
//
// onOutput sees the standard output as it comes, exactly the bytes the result keeps.
ToolResult runTool(int key, const QStringList &extraArguments = QStringList(),
                   const ToolOutputSink &onOutput = ToolOutputSink());

// True when the version command exited with 0 and printed the expected text.
// `result`, when given, receives the run's own result (startError among it).
bool runToolSelfTest(ToolResult *result = nullptr);
