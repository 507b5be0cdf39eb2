// Times the program's read-back comparison of two files and how much it raises
// the peak resident size:  bench_compare IMAGE COPY
// prints "equal=true|false ms=<elapsed> hwm_growth_kib=<growth>".
#include "transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

long vmHwmKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 3) {
        std::fprintf(stderr, "usage: bench_compare IMAGE COPY\n");
        return 2;
    }
    const long before = vmHwmKib();
    QElapsedTimer timer;
    timer.start();
    const bool equal = filesEqual(arguments.at(1), arguments.at(2));
    const double elapsedMs = timer.nsecsElapsed() / 1e6;
    std::printf("equal=%s ms=%.3f hwm_growth_kib=%ld\n", equal ? "true" : "false", elapsedMs,
                vmHwmKib() - before);
    return equal ? 0 : 1;
}
