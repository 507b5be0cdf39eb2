#include "driverprobe.h"

#ifdef Q_OS_WIN

#include <QDebug>

#include <windows.h>
// After windows.h.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <vector>

namespace {

// A device registry property as the bytes Windows keeps; empty when the device has
// none (ERROR_INVALID_DATA: no service for a device without a driver).
std::vector<wchar_t> deviceProperty(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property)
{
    DWORD type = 0;
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, nullptr, 0, &size);
    if (size == 0)
        return {};
    // Two spare characters: a multi-string is only safe to walk with its two ends.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type,
                                           reinterpret_cast<BYTE *>(buffer.data()), size, nullptr))
        return {};
    return buffer;
}

QStringList multiString(const std::vector<wchar_t> &buffer)
{
    QStringList strings;
    const wchar_t *at = buffer.data();
    const wchar_t *end = buffer.data() + buffer.size();
    while (at < end && *at) {
        const QString one = QString::fromWCharArray(at);
        strings << one;
        at += one.size() + 1;
    }
    return strings;
}

class SetupApiDriverProbe : public DriverProbe
{
public:
    bool applicable() const override { return true; }

    QVector<DriverProbeEntry> presentUnits() override
    {
        QVector<DriverProbeEntry> found;
        // Present devices only, of every class: a unit without a driver has no class
        // of its own yet. Units in DFU mode enumerate under "USB".
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        if (set == INVALID_HANDLE_VALUE) {
            if (!m_failureLogged) {
                m_failureLogged = true;
                qDebug() << "SetupDiGetClassDevs found no USB device list, error" << GetLastError();
            }
            return found;
        }
        SP_DEVINFO_DATA device;
        for (DWORD index = 0;; ++index) {
            device.cbSize = sizeof(device);
            if (!SetupDiEnumDeviceInfo(set, index, &device))
                break;
            QString matched;
            for (const QString &id : multiString(deviceProperty(set, &device, SPDRP_HARDWAREID))) {
                if (isDfuHardwareId(id)) {
                    matched = id;
                    break;
                }
            }
            if (matched.isEmpty())
                continue;
            DriverProbeEntry entry;
            entry.hardwareId = matched;
            const std::vector<wchar_t> service = deviceProperty(set, &device, SPDRP_SERVICE);
            if (!service.empty())
                entry.service = QString::fromWCharArray(service.data());
            ULONG status = 0;
            ULONG problem = 0;
            if (CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) == CR_SUCCESS
                && (status & DN_HAS_PROBLEM))
                entry.problemCode = problem;
            found.append(entry);
        }
        SetupDiDestroyDeviceInfoList(set);
        return found;
    }

private:
    bool m_failureLogged = false;
};

} // namespace

std::unique_ptr<DriverProbe> createSystemDriverProbe()
{
    return std::unique_ptr<DriverProbe>(new SetupApiDriverProbe);
}

#endif
