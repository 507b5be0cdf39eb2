#include "desktopidentity.h"
#include "glintegration.h"
#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    leaveOutGlIntegration(argc, argv);
    leaveOutRegexJit();
    QApplication application(argc, argv);
    setDesktopIdentity();
    if (!setupApplication()) {
        endRemainingThreads();
        return 1;
    }
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}
