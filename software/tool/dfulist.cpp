#include "dfulist.h"

#include "toolrunner.h"

#include <QDebug>
#include <QRegularExpression>
#include <QVector>

namespace {

// The STM32 system bootloader describes itself with this vendor, product and
// device release; every alternate setting is one line.
const QRegularExpression &deviceLinePattern()
{
    static const QRegularExpression pattern(QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200"));
    return pattern;
}

// The line's own serial attribute, which the tool prints last on the line, after
// the alternate setting's name. The name is the unit's own string and may hold any
// text, "serial=..." included, so a match anywhere else on the line is not the serial.
const QRegularExpression &serialPattern()
{
    static const QRegularExpression pattern(QStringLiteral(", serial=\"([0-9a-fA-F]+)\"\r?\\z"));
    return pattern;
}

const QRegularExpression &unitSerialPattern()
{
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9a-fA-F]+\\z"));
    return pattern;
}

} // namespace

QStringList unopenedDfuDeviceLines(const QString &errorOutput)
{
    static const QRegularExpression pattern(QStringLiteral("Cannot open DFU device 0483:df11"));
    QStringList lines;
    for (QString line : errorOutput.split(QLatin1Char('\n'))) {
        line.remove(QLatin1Char('\r'));
        if (pattern.match(line).hasMatch())
            lines.append(line);
    }
    return lines;
}

bool isUnitSerial(const QString &serial)
{
    return unitSerialPattern().match(serial).hasMatch();
}

DfuListClassification classifyDfuList(const QString &output)
{
    DfuListClassification result;

    QVector<QString> deviceLines;
    for (const QString &piece : output.split(QLatin1Char('\n'))) {
        if (deviceLinePattern().match(piece).hasMatch())
            deviceLines.append(piece);
    }
    if (deviceLines.isEmpty())
        return result;

    for (const QString &line : deviceLines) {
        const QRegularExpressionMatch match = serialPattern().match(line);
        if (!match.hasMatch()) {
            // A unit whose serial cannot be read cannot be told apart from another.
            qDebug() << line;
            result.verdict = no_dfu_device;
            return result;
        }
        const QString serial = match.captured(1);
        if (result.serials.isEmpty() || result.serials.last() != serial)
            result.serials.append(serial);
    }

    switch (result.serials.size()) {
    case 0:
        result.verdict = no_dfu_device;
        break;
    case 1:
        result.verdict = deviceLines.size() == 4 ? one_dfu_device : invalid_dfu_device;
        break;
    default:
        result.verdict = multiple_dfu_devices;
        break;
    }
    return result;
}

DfuDeviceList listDfuDevices()
{
    const ToolResult run = runTool(List);
    DfuDeviceList list;
    list.unopened = unopenedDfuDeviceLines(run.errorOutput);
    if (run.code == 0) {
        const DfuListClassification classification = classifyDfuList(run.output);
        list.status = classification.verdict == one_dfu_device ? 0 : 1;
        list.serials = classification.serials;
        list.verdict = classification.verdict;
    }
    return list;
}
