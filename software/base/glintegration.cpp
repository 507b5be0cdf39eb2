#include "glintegration.h"

#include "platform.h"

namespace {
const char glIntegrationVariable[] = "QT_XCB_GL_INTEGRATION";
} // namespace

bool shouldLeaveOutGlIntegration(const QStringList &arguments, bool glIntegrationSet,
                                 const QByteArray &platformVariable)
{
    if (glIntegrationSet)
        return false;
    // Qt itself only offers xcb on these systems; elsewhere there is nothing to choose.
    if (currentPlatform() != Platform::Linux)
        return false;
    // Qt takes "-platform name" (also spelt "--platform") over the environment; the
    // choice may list platforms to try in turn ("wayland;xcb"), each with options
    // after a colon ("xcb:option"). Nothing chosen is Qt's default, xcb.
    QString platforms = QString::fromLocal8Bit(platformVariable);
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("-platform") || arguments.at(i) == QLatin1String("--platform"))
            platforms = arguments.at(i + 1);
    }
    if (platforms.isEmpty())
        return true;
    for (const QString &platform : platforms.split(QLatin1Char(';'))) {
        if (platform.section(QLatin1Char(':'), 0, 0).trimmed() == QLatin1String("xcb"))
            return true;
    }
    return false;
}

bool leaveOutGlIntegration(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (!shouldLeaveOutGlIntegration(arguments, qEnvironmentVariableIsSet(glIntegrationVariable),
                                     qgetenv("QT_QPA_PLATFORM")))
        return false;
    qputenv(glIntegrationVariable, "none");
    return true;
}

bool leaveOutRegexJit()
{
    if (qEnvironmentVariableIsSet("QT_ENABLE_REGEXP_JIT"))
        return false;
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    return true;
}
