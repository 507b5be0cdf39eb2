#include "desktopidentity.h"

#include <QApplication>
#include <QIcon>

const QString desktopEntryName = QStringLiteral("com.vantora.FirmwareUpgradeTool");

void setDesktopIdentity()
{
    // Wayland compositors match the window to the entry by this name; on X11 the
    // entry names the window's class instead (StartupWMClass).
    QGuiApplication::setDesktopFileName(desktopEntryName);
    QIcon icon;
    for (const int size : { 16, 32, 48, 64, 128 })
        icon.addFile(QStringLiteral(":/resources/icon/%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
}
