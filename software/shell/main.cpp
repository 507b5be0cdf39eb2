#include "startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    if (!setupApplication())
        return 1;
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}
