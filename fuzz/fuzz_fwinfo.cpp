// The first bytes of a unit's flash, or of an image: any bytes, any length. The
// first four bytes of the input also choose an offset for readFixedText, so the
// text reader is tried at offsets the block decoder would never pass.
#include "fuzzsupport.h"
#include "fwinfo.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray image(reinterpret_cast<const char *>(data), int(size));
    const FW_Info info = decodeFwInfo(image);
    if (!info.valid && (!info.name.isEmpty() || !info.revision.isEmpty() || !info.details.isEmpty()))
        abort();
    for (const auto &pair : info.details) {
        if (pair.first.isEmpty() || pair.second.isEmpty() || pair.first.size() > FwInfoTextFieldSize
            || pair.second.size() > FwInfoTextFieldSize)
            abort();
    }
    (void)fwInfoText(info).size();

    if (size >= 4) {
        qint32 offset;
        std::memcpy(&offset, data, sizeof offset);
        const QString text = readFixedText(image, offset);
        if (text.size() > FwInfoTextFieldSize)
            abort();
        // Near the image's end as well, where the field runs past the last byte.
        (void)readFixedText(image, int(size) - int(quint32(offset) % 40));
    }
    return 0;
}
