// The least a poll through QProcess can cost: the same listing the program runs
// while no unit is connected ("<tool> -d 0483 -l"), started with QProcess from a
// QtCore program that does nothing else, its output read, then a pause; for ever.
//   bench_qprocess_floor <tool> [pause ms]
#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: bench_qprocess_floor <tool> [pause ms]\n");
        return 2;
    }
    const QString tool = arguments.at(1);
    const int pauseMs = arguments.size() > 2 ? arguments.at(2).toInt() : 500;

    QProcess process;
    QTimer pause;
    pause.setSingleShot(true);
    pause.setInterval(pauseMs);
    const auto startListing = [&] { process.start(tool, { "-d", "0483", "-l" }, QIODevice::ReadOnly); };
    QObject::connect(&pause, &QTimer::timeout, startListing);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] { process.readAllStandardError(); });
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&] { pause.start(); });
    QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            pause.start();
    });
    QTimer::singleShot(0, startListing);
    return application.exec();
}
