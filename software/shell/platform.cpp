#include "platform.h"

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

QString platformText(Platform platform)
{
    switch (platform) {
    case Platform::Linux:
        return QStringLiteral("Linux");
    case Platform::MacOS:
        return QStringLiteral("macOS");
    case Platform::Windows:
        return QStringLiteral("windows");
    case Platform::Unknown:
        return QStringLiteral("unknown");
    }
    return QString();
}

QDebug operator<<(QDebug debug, Platform platform)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << platformText(platform);
    return debug;
}

void releaseReadOnlyPages(const void *data, qint64 size)
{
#ifdef Q_OS_LINUX
    if (currentPlatform() != Platform::Linux || !data || size <= 0)
        return;
    // Only whole pages of the range: a page shared with other data stays as it is.
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr begin = (quintptr(data) + page - 1) & ~(page - 1);
    const quintptr end = (quintptr(data) + quintptr(size)) & ~(page - 1);
    // Clean pages of a private file mapping: dropping them loses nothing, a later
    // read faults them in from the file again.
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
#else
    Q_UNUSED(data)
    Q_UNUSED(size)
#endif
}
