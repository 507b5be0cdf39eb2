// A Qt Widgets program that does nothing but show a window of the main window's
// size: what any program with such a window costs to start and to keep.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    window.setFixedSize(665, 517);
    window.setWindowTitle(QStringLiteral("bench_bare_window"));
    window.show();
    // Printed once the event loop runs, the same point at which the upgrade
    // program writes "Starting sm_A".
    QTimer::singleShot(0, [] {
        std::fprintf(stderr, "bench_bare_window: shown\n");
        std::fflush(stderr);
    });
    return application.exec();
}
