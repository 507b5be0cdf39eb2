#pragma once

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
};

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
