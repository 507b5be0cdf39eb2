#pragma once

#include <QDebug>

// The operating system a build targets. Fixed at compile time; every platform
// difference in the program asks currentPlatform() rather than testing macros.
enum class Platform { Linux = 0, MacOS = 1, Windows = 2, Unknown = 3 };

constexpr Platform currentPlatform()
{
#if defined(Q_OS_WIN)
    return Platform::Windows;
#elif defined(Q_OS_MACOS)
    return Platform::MacOS;
#elif defined(Q_OS_LINUX)
    return Platform::Linux;
#else
    return Platform::Unknown;
#endif
}

#ifdef DEBUG
constexpr bool debugBuild = true;
#else
constexpr bool debugBuild = false;
#endif

QString platformText(Platform platform);

// Hands back to the system the resident pages that lie wholly inside a read-only
// range of the program's own file (embedded data that has been read and will not be
// needed again soon): they stop counting in the program's memory and are read from
// the file again if touched. The contents are unchanged. Does nothing where the
// system offers no such call.
void releaseReadOnlyPages(const void *data, qint64 size);

// Writes the platform's text without quotes.
QDebug operator<<(QDebug debug, Platform platform);
