// The tool host: where the tools it starts run, what happens when it or the
// program goes away. The runner's own cases run through it in test_toolrunner.
#include "backgroundrun.h"
#include "messagecapture.h"
#include "standintool.h"
#include "toolhostclient.h"
#include "toolrunner.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Alive, and not a zombie waiting for a parent that is gone.
bool processRunning(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const int end = stat.lastIndexOf(')');
    return end > 0 && stat.size() > end + 2 && stat.at(end + 2) != 'Z';
}

// Fields of /proc/PID/stat after the command name: state, parent, group, session.
QList<QByteArray> statFields(const QByteArray &stat)
{
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ');
}

} // namespace

class TestToolHost : public QObject
{
    Q_OBJECT

    QTemporaryDir m_hostDir;
    QTemporaryDir *m_dir = nullptr;

    QString path(const QString &name) const { return m_dir->path() + QLatin1Char('/') + name; }
    // Under bash, which like dfu-util leaves the signal mask it inherits alone (dash
    // clears it at start, and with it the host's blocked SIGPIPE).
    QString tool(const QString &body)
    {
        return writeStandInTool(m_dir->path(), "dfu-util", body, "/bin/bash");
    }

    // Starts this executable as a small program that starts the host and runs
    // the stand-in tool through it (or only starts the host).
    void startProgram(QProcess &program, bool run)
    {
        program.start(QCoreApplication::applicationFilePath(),
                      { "--program", m_dir->path(), run ? "run" : "idle" });
        QVERIFY(program.waitForStarted(10000));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_hostDir.isValid());
        // The host takes the environment as it is when it starts.
        qputenv("TOOLHOST_TEST_VARIABLE", "from the program");
        QVERIFY(startToolHost(m_hostDir.path()));
        QVERIFY(toolHostProcessId() > 0);
    }
    void cleanupTestCase() { stopToolHost(); }
    void init()
    {
        // A case that stopped the host and failed before starting it again.
        if (toolHostProcessId() < 0)
            QVERIFY(startToolHost(m_hostDir.path()));
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        setToolDirectory(m_dir->path());
        setToolWaitMs(30000);
    }
    void cleanup()
    {
        setToolDirectory(QString());
        delete m_dir;
    }

    // Started by the host, in the host's own session and process group (so no
    // terminal signal reaches it), with SIGPIPE blocked, and with the environment
    // the program had when the host started.
    void toolRunsOutsideTheProgramsSession()
    {
        tool("cat /proc/$$/stat; grep SigBlk /proc/$$/status; printf '%s' \"$TOOLHOST_TEST_VARIABLE\"");
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, 0);
        const QStringList lines = result.output.split('\n');
        QCOMPARE(lines.size(), 3);
        const QList<QByteArray> fields = statFields(lines.at(0).toUtf8());
        const QByteArray host = QByteArray::number(toolHostProcessId());
        QCOMPARE(fields.at(1), host); // parent
        QCOMPARE(fields.at(2), host); // process group
        QCOMPARE(fields.at(3), host); // session
        QVERIFY(fields.at(3).toLongLong() != qint64(::getsid(0)));
        const quint64 blocked = lines.at(1).section('\t', 1).toULongLong(nullptr, 16);
        QVERIFY2(blocked & (quint64(1) << (SIGPIPE - 1)), qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QString("from the program"));
    }

    // Runs from two threads at once (the worker and the self-test) each get their
    // own tool's answer.
    void runsFromTwoThreadsAtOnce()
    {
        tool("sleep 0.01; printf '%s' \"$*\"; exit $(( $# % 7 ))");
        QVector<int> wrong(2, 0);
        auto runs = [&](int thread) {
            for (int i = 0; i < 25; ++i) {
                const QString argument = QStringLiteral("t%1-%2").arg(thread).arg(i);
                const ToolResult result = runTool(UploadFw, { argument });
                if (result.code != 5 || result.output != "-d 0483 -a 0 " + argument)
                    ++wrong[thread];
            }
        };
        {
            BackgroundRun other([&] { runs(1); });
            runs(0);
        }
        QCOMPARE(wrong, QVector<int>({ 0, 0 }));
    }

    // The host killed in the middle of a run: the run reports -1 at once, the
    // tool still finishes its work, and the next run starts a new host.
    void hostKilledDuringARun()
    {
        tool(QString("echo $$ > '%1'; printf before; sleep 2; printf after; echo done > '%2'")
                 .arg(path("pid"), path("done")));
        const qint64 host = toolHostProcessId();
        MessageCapture log;
        ToolResult result;
        BackgroundRun run([&] { result = runTool(DownloadFw); });
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(path("pid")).isEmpty(), 10000);
        QVERIFY(::kill(pid_t(host), SIGKILL) == 0);
        QVERIFY(run.waitFor(1500));
        QCOMPARE(result.code, -1);
        QCOMPARE(result.output, QString("before"));
        QCOMPARE(log.count("The tool host ended during the run of"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(readFile(path("done")), QByteArray("done\n"), 10000);

        tool("printf again");
        const ToolResult next = runTool(Version);
        QCOMPARE(next.code, 0);
        QCOMPARE(next.output, QString("again"));
        QVERIFY(toolHostProcessId() > 0 && toolHostProcessId() != host);
        QCOMPARE(log.count(QString("The tool host %1 has ended, starting it again").arg(host)), 1);
    }

    // A host that is gone and cannot be started again: every run reports -1 at
    // once, like a tool that cannot start; once it can start, runs work again.
    void hostThatCannotStartAgain()
    {
        tool("printf ok");
        const QString hostProgram = m_hostDir.path() + "/vantora-toolhost";
        const QString aside = m_hostDir.path() + "/aside";
        QVERIFY(QFile::rename(hostProgram, aside));
        auto restore = qScopeGuard([&] { QFile::rename(aside, hostProgram); });
        QVERIFY(::kill(pid_t(toolHostProcessId()), SIGKILL) == 0);
        QTRY_VERIFY(!processRunning(toolHostProcessId()));
        MessageCapture log;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i) {
            const ToolResult result = runTool(Version);
            QCOMPARE(result.code, -1);
            QCOMPARE(result.output, QString());
        }
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(log.count(QString("Failed to start \"%1/dfu-util\" error: \"the tool host %2 could not be "
                                   "started: No such file or directory\"")
                               .arg(m_dir->path(), hostProgram)),
                 3);
        restore.dismiss();
        QVERIFY(QFile::rename(aside, hostProgram));
        QCOMPARE(runTool(Version).output, QString("ok"));
    }

    // A thread keeps its connection to the host from one run to the next. When
    // that host has gone in between (killed, or stopped and another started), the
    // thread's next run is answered by the new host.
    void hostReplacedBetweenRuns_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("stopped and started again") << false;
    }
    void hostReplacedBetweenRuns()
    {
        QFETCH(bool, killed);
        tool("cat /proc/$$/stat");
        QSemaphore firstDone, replaced;
        ToolResult first, second;
        BackgroundRun thread([&] {
            first = runTool(Version);
            firstDone.release();
            replaced.acquire();
            second = runTool(Version);
        });
        // A failed check returns at once: the thread must not wait for ever then.
        auto go = qScopeGuard([&] { replaced.release(); });
        QVERIFY(firstDone.tryAcquire(1, 10000));
        const qint64 oldHost = toolHostProcessId();
        QCOMPARE(first.code, 0);
        QCOMPARE(statFields(first.output.toUtf8()).at(1), QByteArray::number(oldHost));
        MessageCapture log;
        if (killed) {
            QVERIFY(::kill(pid_t(oldHost), SIGKILL) == 0);
            QTRY_VERIFY(!processRunning(oldHost));
        } else {
            stopToolHost();
            QVERIFY(startToolHost(m_hostDir.path()));
        }
        go.dismiss();
        replaced.release();
        QVERIFY(thread.waitFor(10000));
        const qint64 newHost = toolHostProcessId();
        QVERIFY(newHost > 0 && newHost != oldHost);
        QCOMPARE(second.code, 0);
        QCOMPARE(statFields(second.output.toUtf8()).at(1), QByteArray::number(newHost));
        QCOMPARE(log.count("Failed to start"), 0);
        QCOMPARE(log.count(QString("The tool host %1 has ended, starting it again").arg(oldHost)),
                 killed ? 1 : 0);
    }

    // A connection waiting for its thread's next run keeps nothing going: with one
    // open, stopping the host ends it at once.
    void idleConnectionHoldsNothingUp()
    {
        tool("printf ok");
        QSemaphore ran, release;
        BackgroundRun thread([&] {
            runTool(Version);
            ran.release();
            release.acquire();
        });
        auto go = qScopeGuard([&] { release.release(); });
        QVERIFY(ran.tryAcquire(1, 10000));
        const qint64 host = toolHostProcessId();
        MessageCapture log;
        stopToolHost();
        QCOMPARE(log.count("is still running a tool"), 0);
        QVERIFY(!processRunning(host));
        go.dismiss();
        release.release();
        QVERIFY(thread.waitFor(10000));
        QVERIFY(startToolHost(m_hostDir.path()));
        QCOMPARE(runTool(Version).output, QString("ok"));
    }

    // The program killed (SIGKILL) while the host runs a tool for it: the tool
    // finishes (it goes on printing into a host that has nobody to tell) and the
    // host ends after it. With no run going, the host ends at once.
    void programKilled_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("during a run") << true;
        QTest::newRow("idle") << false;
    }
    void programKilled()
    {
        QFETCH(bool, running);
        tool(QString("echo $$ > '%1'; for i in 1 2 3 4 5 6 7 8 9 10; do echo \"progress $i\"; sleep 0.2; "
                     "done; echo complete > '%2'")
                 .arg(path("pid"), path("complete")));
        QProcess program;
        startProgram(program, running);
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(path("host")).isEmpty(), 10000);
        const qint64 host = readFile(path("host")).toLongLong();
        QVERIFY(processRunning(host));
        if (running)
            QTRY_VERIFY_WITH_TIMEOUT(!readFile(path("pid")).isEmpty(), 10000);
        program.kill();
        QVERIFY(program.waitForFinished(10000));
        if (running) {
            QVERIFY(processRunning(host));
            QTRY_COMPARE_WITH_TIMEOUT(readFile(path("complete")), QByteArray("complete\n"), 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!processRunning(host), 5000);
        QVERIFY(!QFile::exists(path("complete")) || running);
    }
};

// "--program DIR run|idle": the program of programKilled.
int programMain(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QString directory = QString::fromLocal8Bit(argv[2]);
    if (!startToolHost(directory))
        return 2;
    QFile host(directory + "/host");
    if (!host.open(QIODevice::WriteOnly))
        return 3;
    host.write(QByteArray::number(toolHostProcessId()));
    host.close();
    if (qstrcmp(argv[3], "run") == 0) {
        setToolDirectory(directory);
        runTool(DownloadFw);
    }
    QThread::sleep(60);
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], "--program") == 0)
        return programMain(argc, argv);
    QCoreApplication application(argc, argv);
    TestToolHost test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_toolhost.moc"
