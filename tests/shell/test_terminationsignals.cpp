#include "messagecapture.h"
#include "terminationsignals.h"

#include <QDir>
#include <QSet>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <fcntl.h>

// The termination signals end the event loop normally (so that the shutdown
// runs), SIGPIPE is ignored, and the socket pair that carries a signal to the loop
// is this process's alone: close-on-exec, for whatever the program starts.
class TestTerminationSignals : public QObject
{
    Q_OBJECT

    static QSet<int> openDescriptors()
    {
        QSet<int> found;
        for (const QString &entry : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System))
            found.insert(entry.toInt());
        return found;
    }

private slots:
    void initTestCase()
    {
        const QSet<int> before = openDescriptors();
        quitOnTerminationSignals();
        const QSet<int> added = openDescriptors() - before;
        // The two ends of the pair (and whatever Qt opened for the notifier).
        QVERIFY2(added.size() >= 2, qPrintable(QString::number(added.size())));
        for (int descriptor : added) {
            const int flags = ::fcntl(descriptor, F_GETFD);
            QVERIFY2(flags >= 0 && (flags & FD_CLOEXEC),
                     qPrintable(QString("descriptor %1").arg(descriptor)));
        }
    }

    void pipeSignalIsIgnored()
    {
        struct sigaction current = {};
        QVERIFY(::sigaction(SIGPIPE, nullptr, &current) == 0);
        QVERIFY(current.sa_handler == SIG_IGN);
    }

    void terminationSignalEndsTheLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM (a logout)") << int(SIGTERM);
        QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
        QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP);
        QTest::newRow("SIGQUIT (Ctrl+\\)") << int(SIGQUIT);
    }
    void terminationSignalEndsTheLoop()
    {
        QFETCH(int, signalNumber);
        MessageCapture log;
        QTimer::singleShot(0, [signalNumber] { ::raise(signalNumber); });
        // Were the signal lost, the loop would end here instead, with another code.
        QTimer giveUp;
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        giveUp.start(30000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QCOMPARE(log.count(QString("Received signal %1 - quitting").arg(signalNumber)), 1);
    }
};

QTEST_GUILESS_MAIN(TestTerminationSignals)
#include "test_terminationsignals.moc"
