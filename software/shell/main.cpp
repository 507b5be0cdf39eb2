#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    setupApplication();
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}
