#include "platform.h"

#include <QVector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifdef Q_OS_LINUX
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

void allowOtherProcessToTakeForeground()
{
#ifdef Q_OS_WIN
    if (currentPlatform() == Platform::Windows)
        AllowSetForegroundWindow(ASFW_ANY);
#endif
}

QString systemUiLanguage()
{
#ifdef Q_OS_WIN
    if (currentPlatform() == Platform::Windows) {
        // The display language, which the user picks in Settings; the locale of
        // formats (LANG's counterpart) may be another.
        const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
        wchar_t language[16] = {};
        wchar_t country[16] = {};
        if (GetLocaleInfoW(locale, LOCALE_SISO639LANGNAME, language, 16) <= 0)
            return QString();
        QString name = QString::fromWCharArray(language);
        if (GetLocaleInfoW(locale, LOCALE_SISO3166CTRYNAME, country, 16) > 0)
            name += QLatin1Char('_') + QString::fromWCharArray(country);
        return name;
    }
#endif
    return QString();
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

#ifdef Q_OS_LINUX
namespace {

struct MappedRange
{
    quintptr begin;
    quintptr end;
};

// The read-only private mappings of files, from /proc/self/maps. Read with a small
// fixed buffer: the list itself should not cost the memory it is meant to save.
QVector<MappedRange> readOnlyFileMappings()
{
    QVector<MappedRange> ranges;
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return ranges;
    char line[4096 + 256];
    while (std::fgets(line, sizeof line, maps)) {
        const bool wholeLine = std::strchr(line, '\n') != nullptr;
        unsigned long long begin = 0;
        unsigned long long end = 0;
        unsigned long long inode = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s %*s %*s %llu", &begin, &end, perms, &inode) == 4
            // Readable, not writable, private, and backed by a file ([vdso] and the
            // like have no inode).
            && perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && inode != 0 && end > begin)
            ranges.append({ quintptr(begin), quintptr(end) });
        // A path longer than the buffer: skip the rest of its line.
        while (!wholeLine && std::fgets(line, sizeof line, maps) && !std::strchr(line, '\n')) { }
    }
    std::fclose(maps);
    return ranges;
}

} // namespace
#endif

qint64 releaseMappedFilePages()
{
#ifdef Q_OS_LINUX
    if (currentPlatform() != Platform::Linux)
        return -1;
    const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (pagemap < 0)
        return -1;
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    // /proc/self/pagemap: one 64-bit entry per page; bit 63 the page is present,
    // bit 62 it is swapped out, bit 61 it is a page of the file. A written copy in a
    // private mapping (present or swapped) is not, and must stay.
    constexpr quint64 present = quint64(1) << 63;
    constexpr quint64 swapped = quint64(1) << 62;
    constexpr quint64 filePage = quint64(1) << 61;
    qint64 released = 0;
    quint64 entries[512];
    for (const MappedRange &range : readOnlyFileMappings()) {
        // Runs of pages that are the file's own or not there at all, in one call
        // each: only a written page breaks a run.
        quintptr runBegin = range.begin;
        qint64 runResident = 0;
        const auto releaseRun = [&](quintptr runEnd) {
            // Clean pages of a private file mapping: dropping them loses nothing.
            if (runResident > 0
                && madvise(reinterpret_cast<void *>(runBegin), runEnd - runBegin, MADV_DONTNEED) == 0)
                released += runResident;
            runResident = 0;
        };
        quintptr address = range.begin;
        while (address < range.end) {
            const quintptr count
                = qMin<quintptr>((range.end - address) / page, sizeof entries / sizeof entries[0]);
            const ssize_t got = pread(pagemap, entries, count * sizeof entries[0],
                                      off_t(address / page * sizeof entries[0]));
            if (got <= 0)
                break;
            const quintptr read = quintptr(got) / sizeof entries[0];
            for (quintptr i = 0; i < read; ++i, address += page) {
                const quint64 entry = entries[i];
                if ((entry & swapped) || ((entry & present) && !(entry & filePage))) {
                    releaseRun(address);
                    runBegin = address + page;
                } else if (entry & present) {
                    ++runResident;
                }
            }
            if (read < count)
                break;
        }
        releaseRun(address);
    }
    ::close(pagemap);
    return released;
#else
    return -1;
#endif
}
