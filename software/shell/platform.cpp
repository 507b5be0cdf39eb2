#include "platform.h"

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
