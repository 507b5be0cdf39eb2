#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The verdict on one device listing.
enum DfuListClass {
    no_dfu_device = 0,
    one_dfu_device = 1,
    invalid_dfu_device = 2,
    multiple_dfu_devices = 3,
};

// What a poll hands to the worker: status 0 only when exactly one unit in its
// bootloader is on the bus; serials in listing order, consecutive repeats collapsed.
struct DfuDeviceList
{
    qint32 status = 1;
    QStringList serials;
    // The listing's verdict; multiple_dfu_devices tells two units from none.
    DfuListClass verdict = no_dfu_device;
    // unopenedDfuDeviceLines() of the listing's standard error: a unit in DFU mode
    // the tool found but could not open, and so left out (often none).
    QStringList unopened;
};
Q_DECLARE_METATYPE(DfuDeviceList)

struct DfuListClassification
{
    DfuListClass verdict = no_dfu_device;
    QStringList serials;
};

// True for a serial as the listing gives it: one or more hexadecimal digits. Only
// such a serial is handed to the tool to address a unit.
bool isUnitSerial(const QString &serial);

// Runs the tool's listing command once and classifies what it printed.
DfuDeviceList listDfuDevices();

DfuListClassification classifyDfuList(const QString &output);

// The lines of the listing's standard error that say the tool found a unit in DFU
// mode but could not open it ("Cannot open DFU device 0483:df11 ..."), CR removed. On
// Windows this is what a unit without a WinUSB driver looks like: the tool leaves it
// out of the listing.
QStringList unopenedDfuDeviceLines(const QString &errorOutput);
