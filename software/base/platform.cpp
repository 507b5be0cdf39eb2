#include "platform.h"

#include <QVector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#ifdef Q_OS_LINUX
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>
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

struct LoadedObject
{
    std::string name;
    quintptr base;
};

// The program and the shared objects loaded into it: the program first, with no
// name; a name without a slash is none of a file (the kernel's vDSO).
std::vector<LoadedObject> loadedObjects()
{
    std::vector<LoadedObject> objects;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *found = static_cast<std::vector<LoadedObject> *>(data);
            found->push_back({ info->dlpi_name ? info->dlpi_name : "", quintptr(info->dlpi_addr) });
            return 0;
        },
        &objects);
    return objects;
}

// Keeps each shared object loaded for the rest of the process (RTLD_NODELETE on
// the object that is loaded already; dlclose then only gives back this reference),
// so that no thread can unmap its segments and map something else in their place.
// The bases of those pinned; the program itself is never unloaded.
std::vector<quintptr> pinLoadedObjects()
{
    std::vector<quintptr> pinned;
    const std::vector<LoadedObject> objects = loadedObjects();
    for (size_t i = 0; i < objects.size(); ++i) {
        const LoadedObject &object = objects[i];
        if (i == 0 && object.name.empty()) {
            pinned.push_back(object.base);
            continue;
        }
        if (object.name.find('/') == std::string::npos)
            continue;
        void *handle = dlopen(object.name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        if (!handle)
            continue; // unloaded meanwhile
        link_map *map = nullptr;
        // The object of that name now: it may have been unloaded and loaded again
        // elsewhere since the list was read.
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && quintptr(map->l_addr) == object.base)
            pinned.push_back(object.base);
        dlclose(handle);
    }
    return pinned;
}

// The read-only segments (code and constant data) of the pinned objects, whole
// pages only: a page that a writable segment shares is that segment's.
QVector<MappedRange> pinnedReadOnlySegments(const std::vector<quintptr> &pinned)
{
    struct Search
    {
        const std::vector<quintptr> *pinned;
        quintptr page;
        QVector<MappedRange> ranges;
        bool first = true;
    } search { &pinned, quintptr(sysconf(_SC_PAGESIZE)), {} };
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *search = static_cast<Search *>(data);
            const bool program = search->first && (!info->dlpi_name || !*info->dlpi_name);
            search->first = false;
            const quintptr base = quintptr(info->dlpi_addr);
            bool isPinned = false;
            for (const quintptr pinnedBase : *search->pinned)
                isPinned = isPinned || pinnedBase == base;
            if (!isPinned || (!program && (!info->dlpi_name || !std::strchr(info->dlpi_name, '/'))))
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) || segment.p_memsz == 0)
                    continue;
                const quintptr page = search->page;
                const quintptr begin = (base + segment.p_vaddr + page - 1) & ~(page - 1);
                const quintptr end = (base + segment.p_vaddr + segment.p_memsz) & ~(page - 1);
                if (end > begin)
                    search->ranges.append({ begin, end });
            }
            return 0;
        },
        &search);
    return search.ranges;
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
    // Only segments that cannot go away: between reading where they lie and the
    // advice below, another thread (Qt's own, for the display, the bus and the
    // thread pool, and the session log's) may map and unmap what it likes, and
    // MADV_DONTNEED on its memory would lose what it holds.
    for (const MappedRange &range : pinnedReadOnlySegments(pinLoadedObjects())) {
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
