// The unit's OTP area as read by the tool: any bytes, any length.
#include "fuzzsupport.h"
#include "otpinfo.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const OTP_Info info = decodeOtpInfo(bytes);

    // A record is valid only for a product of the table, and a blank area is never valid.
    if (info.valid && (info.blank || info.product.type == 0 || info.product.type == 255))
        abort();
    if (info.blank && !bytes.isEmpty() && bytes.count(char(0xFF)) != bytes.size())
        abort();
    (void)otpInfoText(info).size();
    return 0;
}
