#pragma once

#include "deviceinfo.h"
#include "toolrunner.h"

#include <QString>

// Reads the OTP area and the start of the flash of the unit with this serial (the
// tool addresses no other device) and fills `deviceInfo`. Returns the OTP read's
// result: on a code other than 0 `deviceInfo` is untouched. A read the tool ended
// with success but that left less than was asked for (or no file, or not a file
// the tool wrote) is an identification error with code -1 and the reason appended
// to the output. A product mismatch keeps code 0 and appends its report to the
// output. Blocks while the tool runs.
ToolResult identifyDevice(const QString &serial, DeviceInfo &deviceInfo);

// FW_Info of the firmware on the unit with this serial; the default record when
// the flash could not be read. When the tool ended with success without leaving
// the whole block, the default record is returned and `unusable` says why.
FW_Info readDeviceFwInfo(const QString &serial, QString *unusable = nullptr);
