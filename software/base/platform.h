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

// Hands back to the system every resident page of the code and constant data of
// the program and the shared objects loaded into it (their read-only segments) that
// still holds the file's own contents: what a phase of work touched once stops
// counting in the program's memory, and whatever is used again is mapped from the
// file again when touched, as after the system reclaimed it. A page that has been
// written, every writable segment and every other mapping stay as they are. Safe
// while other threads run: each object is kept loaded for the rest of the process
// first, so that no thread can unmap its segments and map other memory there.
// Returns the number of pages handed back, or -1 where the system offers no such
// call.
qint64 releaseMappedFilePages();

// Lets another process bring its window to the front from now until the user's
// next input. Windows gives the foreground only to the process the user last
// worked with, so a copy that was just started passes it on to the running copy
// it hands over to. Does nothing on other platforms, where the running copy's own
// activation is enough.
void allowOtherProcessToTakeForeground();

// The user's display language as the system's settings name it, "de_DE" or
// "zh_CN" (ISO 639 language, ISO 3166 country): on Windows the user's display
// language. Empty where the environment says it (Linux: LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) or the system cannot tell.
QString systemUiLanguage();

// Writes the platform's text without quotes.
QDebug operator<<(QDebug debug, Platform platform);
