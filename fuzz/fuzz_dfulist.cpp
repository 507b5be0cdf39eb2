// What the tool prints for its device listing: any text.
#include "dfulist.h"
#include "fuzzsupport.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The runner reads the tool's standard output as UTF-8.
    const QString output = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const DfuListClassification result = classifyDfuList(output);
    switch (result.verdict) {
    case no_dfu_device:
        break;
    case one_dfu_device:
    case invalid_dfu_device:
        if (result.serials.size() != 1)
            abort();
        break;
    case multiple_dfu_devices:
        if (result.serials.size() < 2)
            abort();
        break;
    default:
        abort();
    }
    for (const QString &serial : result.serials) {
        if (serial.isEmpty())
            abort();
    }
    return 0;
}
