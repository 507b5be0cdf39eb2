#pragma once

#include <QString>

// The name of the program's desktop entry (its .desktop file without the suffix),
// which is also the name of its icon in the icon theme.
extern const QString desktopEntryName;

// Gives every window of the program its icon and names the desktop entry it
// belongs to. Without these a dock or task bar shows a generic icon and a second
// entry beside the one the menu started.
void setDesktopIdentity();
