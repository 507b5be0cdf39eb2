#include "backgroundrun.h"
#include "messagecapture.h"
#include "platform.h"
#include "standintool.h"
#include "testcompat.h"
#include "toolrunner.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory in a quarantine (256 MiB by default), so every
// discarded piece of an endless tool's output would still count as resident; with a
// small quarantine the runner's bound on what it keeps stays measurable.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}
#endif

// A program in a process group of its own, as a shell starts a foreground job, so
// that a signal to the group reaches what a terminal's signal would reach.
class GroupLeader : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

class TestToolRunner : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    QMap<int, ToolCommand> m_originalTable;

    QString tool(const QString &body) { return writeStandInTool(m_dir->path(), "dfu-util", body); }
    QString argumentsFile() const { return m_dir->path() + "/arguments.txt"; }
    QStringList recordedArguments() const
    {
        QFile file(argumentsFile());
        if (!file.open(QIODevice::ReadOnly))
            return { "<no arguments recorded>" };
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        lines.removeLast();
        return lines;
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // Under bash, which like dfu-util leaves the signal mask it inherits alone (dash
    // clears it at start).
    QString bashTool(const QString &body)
    {
        return writeStandInTool(m_dir->path(), "dfu-util", body, "/bin/bash");
    }
    QString path(const QString &name) const { return m_dir->path() + QLatin1Char('/') + name; }

    // The descriptors the tool had open and what each is: "0 -> /dev/null" and so on,
    // as ls -l shows /proc/self/fd, less the one ls reads the directory through.
    static QStringList descriptorLines(const QString &listing)
    {
        QStringList found;
        for (const QString &line : listing.split('\n', skipEmptyParts)) {
            const int arrow = line.indexOf(" -> ");
            if (arrow < 0)
                continue;
            const QString target = line.mid(arrow + 4);
            if (target.startsWith("/proc/"))
                continue;
            const QString number = line.left(arrow).section(' ', -1);
            found << number + " -> " + (target.startsWith("pipe:") ? QString("pipe") : target);
        }
        return found;
    }

    // Where two long texts part, for a failure message.
    static QString differenceOf(const QString &actual, const QString &expected)
    {
        int at = 0;
        while (at < actual.size() && at < expected.size() && actual.at(at) == expected.at(at))
            ++at;
        return QString("they differ at %1 of %2 and %3 characters: \"%4\" instead of \"%5\"")
            .arg(at)
            .arg(actual.size())
            .arg(expected.size())
            .arg(actual.mid(qMax(0, at - 20), 80), expected.mid(qMax(0, at - 20), 80));
    }

    static qint64 residentKiB()
    {
        for (const QByteArray &line : readFile("/proc/self/status").split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
        return -1;
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_originalTable = toolCommands();
        setToolDirectory(m_dir->path());
        setToolWaitMs(30000);
    }
    void cleanup()
    {
        toolCommands() = m_originalTable;
        setToolDirectory(QString());
        setToolInheritedDescriptors({});
        delete m_dir;
    }

    void codeAndOutput_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::newRow("success") << "printf 'line 1\\nline 2\\n'" << 0 << "line 1\nline 2\n";
        QTest::newRow("exit code kept") << "printf 'oops'; exit 74" << 74 << "oops";
        QTest::newRow("output cut at NUL") << "printf 'before\\000after'" << 0 << "before";
        QTest::newRow("UTF-8 decoded") << "printf '\\303\\251t\\303\\251'" << 0 << QString::fromUtf8("été");
        QTest::newRow("standard error kept apart") << "echo out; echo err >&2" << 0 << "out\n";
        QTest::newRow("killed by a signal") << "printf 'partial'; kill -KILL $$" << -1 << "partial";
        QTest::newRow("crashed") << "kill -SEGV $$" << -1 << "";
    }
    void codeAndOutput()
    {
        QFETCH(QString, body);
        QFETCH(int, code);
        QFETCH(QString, output);
        tool(body);
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, code);
        QCOMPARE(result.output, output);
    }

    void standardErrorIsKept_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("errorOutput");
        QTest::newRow("failure")
            << "echo out; printf 'More than one DFU capable USB device found!\\n' >&2; exit 74" << 74
            << "More than one DFU capable USB device found!\n";
        QTest::newRow("success") << "echo out; echo note >&2" << 0 << "note\n";
        QTest::newRow("interleaved") << "echo a >&2; echo out; echo b >&2" << 0 << "a\nb\n";
        QTest::newRow("nothing") << "echo out" << 0 << "";
    }
    void standardErrorIsKept()
    {
        QFETCH(QString, body);
        QFETCH(int, code);
        QFETCH(QString, errorOutput);
        tool(body);
        const ToolResult result = runTool(UploadOtp);
        QCOMPARE(result.code, code);
        QCOMPARE(result.output, QString("out\n"));
        QCOMPARE(result.errorOutput, errorOutput);
    }

    // Each stream keeps exactly its limit; one byte more cuts the run, which then
    // cannot count as a success whatever the tool's code. The tool's own code is
    // still logged.
    void streamsAreBounded_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("cutMessage");
        const int limit = toolStreamLimitBytes;
        const QString outputCut = "Standard output of \"%1\" passed 4194304 bytes; the rest is dropped";
        const QString errorCut = "Standard error of \"%1\" passed 4194304 bytes; the rest is dropped";
        QTest::newRow("output at the limit") << "" << limit << 0 << 0 << "";
        QTest::newRow("output one byte over") << "" << limit + 1 << 0 << -1 << outputCut;
        QTest::newRow("output far over, tool exits 5") << "" << 3 * limit << 5 << -1 << outputCut;
        QTest::newRow("error at the limit") << ">&2" << limit << 0 << 0 << "";
        QTest::newRow("error far over") << ">&2" << 3 * limit << 0 << -1 << errorCut;
    }
    void streamsAreBounded()
    {
        QFETCH(QString, redirect);
        QFETCH(int, bytes);
        QFETCH(int, exitCode);
        QFETCH(int, code);
        QFETCH(QString, cutMessage);
        const QString program = tool(QString("head -c %1 /dev/zero | tr '\\000' x %2; exit %3")
                                         .arg(bytes)
                                         .arg(redirect)
                                         .arg(exitCode));
        MessageCapture log;
        const ToolResult result = runTool(UploadFwInfo);
        QCOMPARE(result.code, code);
        const QString &bounded = redirect.isEmpty() ? result.output : result.errorOutput;
        QCOMPARE(bounded.size(), qMin(bytes, toolStreamLimitBytes));
        QVERIFY(bounded == QString(bounded.size(), 'x'));
        QCOMPARE(log.count("passed 4194304 bytes"), cutMessage.isEmpty() ? 0 : 1);
        if (!cutMessage.isEmpty()) {
            QCOMPARE(log.count(cutMessage.arg(program)), 1);
            QCOMPARE(log.count(QString("The output of \"%1\" (\"-d\", \"0483\", \"-a\", \"0\", \"-s\", "
                                       "\"0x08000000:2048\", \"-U\") was cut; the tool itself exited with %2")
                                   .arg(program)
                                   .arg(exitCode)),
                     1);
        } else {
            QCOMPARE(log.count("was cut"), 0);
        }
    }

    // A tool that prints past the bound on every run: the log quotes what was kept
    // once, at the first such run of the command, with a line saying how much the
    // tool printed; later cut runs give that line alone. A run that is not cut
    // starts afresh. A run that outlasts the first wait does not quote the kept
    // megabytes a second time in its time-out line.
    void cutOutputLoggedOnceWithItsSize_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("slow");
        QTest::addColumn<QString>("record");
        const int limit = toolStreamLimitBytes;
        QTest::newRow("standard output, three times the bound")
            << "" << 3 * limit << false << "Exit with -1 from";
        QTest::newRow("standard output, one byte over") << "" << limit + 1 << false << "Exit with -1 from";
        QTest::newRow("standard output, past the first wait")
            << "" << 2 * limit << true << "Exit with -1 from";
        QTest::newRow("standard error, twice the bound")
            << ">&2" << 2 * limit << false << "Standard error of";
    }
    void cutOutputLoggedOnceWithItsSize()
    {
        QFETCH(QString, redirect);
        QFETCH(int, bytes);
        QFETCH(bool, slow);
        QFETCH(QString, record);
        const QString size = path("size");
        // Slow only when it prints past the bound, and only after it has printed:
        // the first wait ends with the output cut, however slow the machine.
        const QString program = tool(
            QString("head -c $(cat '%1') /dev/zero | tr '\\000' x %2; %3exit 0")
                .arg(size, redirect, slow ? QString("[ $(cat '%1') -lt 100 ] || sleep 3; ").arg(size) : ""));
        if (slow)
            setToolWaitMs(1500);
        const auto run = [&](int printed) {
            writeFile(size, QByteArray::number(printed));
            return runTool(UploadFw, { "-U", "/x/uploaded_FW.bin" });
        };
        // Whatever an earlier test left of the command's runs.
        QCOMPARE(run(10).code, 0);

        MessageCapture log;
        for (int i = 0; i < 3; ++i)
            QCOMPARE(run(bytes).code, -1);
        QCOMPARE(run(10).code, 0);
        QCOMPARE(run(bytes).code, -1);

        const QString kept = QString(toolStreamLimitBytes, QLatin1Char('x'));
        const QString note
            = QString("... (output cut: %1 of %2 bytes kept)").arg(toolStreamLimitBytes).arg(bytes);
        const QString arguments = "(\"-d\", \"0483\", \"-a\", \"0\", \"-U\", \"/x/uploaded_FW.bin\")";
        const QString prefix
            = QString("%1 \"%2\" %3 %4 ")
                  .arg(record, program, arguments, record.startsWith("Exit") ? "returned:" : "was:");
        const QString quoted = prefix + '"' + kept + "\"\n" + note;
        const QString later
            = prefix + note + ", the kept part not quoted again (it was at the first such run)";
        QStringList runRecords;
        qint64 logged = 0;
        for (const QString &text : log.texts()) {
            logged += text.size();
            if (text.startsWith(prefix))
                runRecords << text;
        }
        // The first cut run quoted, the two after it not; the run after the one that
        // was not cut quoted again. Standard error the same as before is not warned
        // about again at all.
        const QStringList expected = redirect.isEmpty() ? QStringList({ quoted, later, later, quoted })
                                                        : QStringList({ quoted, quoted });
        QCOMPARE(runRecords.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(runRecords.at(i) == expected.at(i),
                     qPrintable(differenceOf(runRecords.at(i), expected.at(i))));
        // Twice the kept part in all five runs, and little else.
        QVERIFY2(logged < 2 * qint64(toolStreamLimitBytes) + 64 * 1024, qPrintable(QString::number(logged)));
        if (slow) {
            const QStringList waited = log.texts(QtInfoMsg).filter("did not finish in time");
            QCOMPARE(waited.size(), 4);
            for (const QString &line : waited)
                QCOMPARE(
                    line,
                    QString("waitForFinished(): Process did not finish in time, exit status: "
                            "QProcess::NormalExit and output: (cut at %1 bytes so far; said when the tool "
                            "has ended)")
                        .arg(toolStreamLimitBytes));
        }
    }

    // What the log quotes of a tool's output ends its lines as on Linux, whatever
    // the tool printed (dfu-util on Windows ends them with CR LF); a redrawn progress
    // bar keeps its bare CRs. The result keeps what the tool printed.
    void toolLineEndsLoggedWithoutCarriageReturns_data()
    {
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("logged");
        QTest::newRow("CR LF line ends") << "line one\\r\\nline two\\r\\n"
                                         << "\"line one\\nline two\\n\"";
        QTest::newRow("a CR at the end") << "no device\\r"
                                         << "\"no device\"";
        QTest::newRow("CR CR LF") << "first\\r\\r\\nsecond"
                                  << "\"first\\nsecond\"";
        QTest::newRow("a progress bar redrawn, then CR LF")
            << "\\rDownload [=  ]  33%%\\rDownload [===] 100%%\\r\\nDone!\\r\\n"
            << "\"\\rDownload [=  ]  33%\\rDownload [===] 100%\\nDone!\\n\"";
        QTest::newRow("Linux line ends") << "line one\\nline two\\n"
                                         << "\"line one\\nline two\\n\"";
    }
    void toolLineEndsLoggedWithoutCarriageReturns()
    {
        QFETCH(QString, printed);
        QFETCH(QString, logged);
        // Printed at once, then slow: the first wait quotes it too.
        const QString program = tool(QString("printf '%1'; printf '%1' >&2; sleep 2; exit 3").arg(printed));
        setToolWaitMs(700);
        MessageCapture log;
        const ToolResult result = runTool(DownloadFw, { "/x/firmware.bin" });
        QCOMPARE(result.code, 3);
        QCOMPARE(result.output.contains('\r'), printed.contains("\\r"));
        const QString arguments
            = "(\"-d\", \"0483\", \"-a\", \"0\", \"-s\", \"0x08000000:leave\", \"-D\", \"/x/firmware.bin\")";
        QCOMPARE(log.texts(QtInfoMsg).filter("Exit with"),
                 QStringList(
                     { QString("Exit with 3 from \"%1\" %2 returned: %3").arg(program, arguments, logged) }));
        QCOMPARE(
            log.texts(QtWarningMsg).filter("Standard error of"),
            QStringList({ QString("Standard error of \"%1\" %2 was: %3").arg(program, arguments, logged) }));
        QCOMPARE(log.texts(QtInfoMsg).filter("did not finish in time"),
                 QStringList({ "waitForFinished(): Process did not finish in time, exit status: "
                               "QProcess::NormalExit and output: "
                               + logged }));
    }

    // A tool that prints without end is not stopped (it might be writing the unit):
    // the run goes on, the program's memory stays put, and once the tool is ended
    // from outside the run reports a failure.
    void endlessToolLeavesMemoryBounded_data()
    {
        QTest::addColumn<QString>("redirect");
        QTest::newRow("standard output") << "";
        QTest::newRow("standard error") << ">&2";
    }
    void endlessToolLeavesMemoryBounded()
    {
        QFETCH(QString, redirect);
        const QString pidFile = m_dir->path() + "/pid";
        tool(QString("echo $$ > '%1'; exec yes 0123456789abcdef %2").arg(pidFile, redirect));
        MessageCapture log;
        const qint64 before = residentKiB();
        ToolResult result;
        pid_t pid = 0;
        BackgroundRun run([&] { result = runTool(List); });
        // Ends the tool however the checks below go, so that the run ends too.
        auto endTool = scopeGuard([&] {
            if (pid > 0)
                ::kill(pid, SIGKILL);
        });
        QTRY_VERIFY_WITH_TIMEOUT((pid = pid_t(readFile(pidFile).trimmed().toInt())) > 0, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("passed 4194304 bytes"), 20000);
        QThread::msleep(1500);
        const qint64 after = residentKiB();
        QVERIFY2(::kill(pid, 0) == 0, "the runner stopped the tool itself");
        QVERIFY(!run.finished());
        endTool.dismiss();
        QVERIFY(::kill(pid, SIGKILL) == 0);
        QVERIFY(run.waitFor(10000));
        QCOMPARE(result.code, -1);
        QCOMPARE((redirect.isEmpty() ? result.output : result.errorOutput).size(), toolStreamLimitBytes);
        QCOMPARE(log.count("passed 4194304 bytes"), 1);
        std::fprintf(stderr, "endless tool (%s): resident memory grew by %lld KiB\n", QTest::currentDataTag(),
                     after - before);
        QVERIFY2(after - before < 64 * 1024, qPrintable(QString("grew by %1 KiB").arg(after - before)));
    }

    // The sink gets the first piece while the tool is still waiting for it.
    void outputReachesTheSinkWhileTheToolRuns()
    {
        const QString go = m_dir->path() + "/go";
        tool(QString(
                 "printf first; i=0; while [ ! -e '%1' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                 "[ -e '%1' ] || exit 9; printf second")
                 .arg(go));
        QStringList chunks;
        const ToolResult result = runTool(DownloadFw, {}, [&](const QByteArray &chunk) {
            chunks << QString::fromUtf8(chunk);
            QFile(go).open(QIODevice::WriteOnly);
        });
        QCOMPARE(result.code, 0);
        QCOMPARE(result.output, QString("firstsecond"));
        QCOMPARE(chunks.first(), QString("first"));
        QCOMPARE(chunks.join(QString()), QString("firstsecond"));
    }

    // The listing fails the same way every 500 ms while a unit cannot be opened.
    void repeatedFailureIsWarnedOnce()
    {
        const QString text = m_dir->path() + "/error.txt";
        const QString code = m_dir->path() + "/code.txt";
        const QString program = tool(QString("cat '%1' >&2; exit $(cat '%2')").arg(text, code));
        const auto run = [&](const QByteArray &error, const QByteArray &exitCode) {
            writeFile(text, error);
            writeFile(code, exitCode);
            runTool(List);
        };
        MessageCapture log;
        const QString cannotOpen
            = "Cannot open DFU device 0483:df11 found on devnum 7 (LIBUSB_ERROR_ACCESS)\n";
        for (int poll = 0; poll < 4; ++poll)
            run(cannotOpen.toUtf8(), "74");
        QCOMPARE(log.texts(QtWarningMsg),
                 QStringList({ QString("Standard error of \"%1\" (\"-d\", \"0483\", \"-l\") was: "
                                       "\"Cannot open DFU device 0483:df11 found on devnum 7 "
                                       "(LIBUSB_ERROR_ACCESS)\\n\"")
                                   .arg(program) }));
        run("More than one DFU capable USB device found!\n", "74");
        run("More than one DFU capable USB device found!\n", "74");
        QCOMPARE(log.texts(QtWarningMsg).size(), 2);
        QVERIFY(log.texts(QtWarningMsg).last().contains("More than one DFU capable USB device found!"));
        run("", "0");
        run("More than one DFU capable USB device found!\n", "74");
        QCOMPARE(log.texts(QtWarningMsg).size(), 3);
        run(cannotOpen.toUtf8(), "0");
        QCOMPARE(log.texts(QtWarningMsg).size(), 3);
        run("", "74");
        QCOMPARE(log.texts(QtWarningMsg).size(), 3);
    }

    void argumentsFollowTheTable()
    {
        tool(QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done").arg(argumentsFile()));
        const ToolResult result = runTool(UploadFw, { "-s", "0x08000000:1024", "-U", "/x/uploaded_FW.bin" });
        QCOMPARE(result.code, 0);
        QCOMPARE(
            recordedArguments(),
            QStringList({ "-d", "0483", "-a", "0", "-s", "0x08000000:1024", "-U", "/x/uploaded_FW.bin" }));
    }

    void argumentsAreNeverInterpretedByAShell()
    {
        tool(QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done").arg(argumentsFile()));
        const QString hostile = "/tmp/a b;touch " + m_dir->path() + "/pwned $(id)";
        QCOMPARE(runTool(DownloadFw, { hostile }).code, 0);
        QCOMPARE(recordedArguments().last(), hostile);
        QVERIFY(!QFile::exists(m_dir->path() + "/pwned"));
    }

    void unknownKeyRunsTheDefaultEntry()
    {
        tool(QString("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done").arg(argumentsFile()));
        QVERIFY(!toolCommands().contains(42));
        QCOMPARE(runTool(42, { "only", "these" }).code, 0);
        QCOMPARE(recordedArguments(), QStringList({ "only", "these" }));
        QVERIFY(toolCommands().contains(42));
        QCOMPARE(toolCommands().value(42).program, QString("dfu-util"));
    }

    void startAndFailureAreLogged()
    {
        const QString program = tool("printf 'no device'; exit 3");
        MessageCapture log;
        runTool(Version);
        QCOMPARE(log.texts(QtInfoMsg),
                 QStringList(
                     { QString("Start  \"%1\" (\"-V\")").arg(program),
                       QString("Exit with 3 from \"%1\" (\"-V\") returned: \"no device\"").arg(program) }));
    }

    void listingStartIsNotLogged()
    {
        tool("exit 0");
        MessageCapture log;
        QCOMPARE(runTool(List).code, 0);
        QCOMPARE(log.texts(), QStringList());
    }

    // A tool that never ran must not look like a success; the result and the log
    // say why it could not start, in the system's words.
    void toolThatCannotStart_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing program") << "missing" << QString::fromLocal8Bit(std::strerror(ENOENT));
        QTest::newRow("not executable") << "noexec" << QString::fromLocal8Bit(std::strerror(EACCES));
        QTest::newRow("directory") << "directory" << QString::fromLocal8Bit(std::strerror(EACCES));
        // A tool that could not hold the unit lock must not run.
        QTest::newRow("an inherited descriptor not open")
            << "closed inherited" << QString::fromLocal8Bit(std::strerror(EBADF));
        QTest::newRow("on a noexec file system")
            << "noexec mount" << QString::fromLocal8Bit(std::strerror(EACCES));
    }
    void toolThatCannotStart()
    {
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        QString program = m_dir->path() + "/dfu-util";
        bool mounted = false;
        auto unmount = scopeGuard([&] {
            if (mounted)
                QProcess::execute("umount", { m_dir->path() + "/mnt" });
        });
        if (setup == "noexec") {
            tool("exit 0");
            QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        } else if (setup == "directory") {
            QVERIFY(QDir().mkpath(program));
        } else if (setup == "closed inherited") {
            tool("exit 0");
            // Far above what the run itself opens, which would take a freed low number.
            const int closed = 900;
            QVERIFY(::fcntl(closed, F_GETFD) < 0);
            setToolInheritedDescriptors({ closed });
        } else if (setup == "noexec mount") {
            const QString mountPoint = m_dir->path() + "/mnt";
            QVERIFY(QDir().mkpath(mountPoint));
            mounted = currentPlatform() == Platform::Linux
                && QProcess::execute("mount",
                                     { "-t", "tmpfs", "-o", "noexec,size=1m", "vantora-test", mountPoint })
                    == 0;
            if (!mounted)
                QSKIP("cannot mount a noexec tmpfs here (needs root)");
            setToolDirectory(mountPoint);
            program = writeStandInTool(mountPoint, "dfu-util", "exit 0");
            QVERIFY(QFile::permissions(program) & QFileDevice::ExeOwner);
        }
        setToolWaitMs(200);
        MessageCapture log;
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, -1);
        QCOMPARE(result.output, QString());
        QCOMPARE(result.startError, reason);
        QCOMPARE(log.count(QString("Failed to start \"%1\" error: \"%2\"").arg(program, reason)), 1);
        QCOMPARE(log.count("did not finish in time"), 0);
        QCOMPARE(log.count("will wait again"), 0);
    }

    // The tool gets /dev/null as standard input, the two pipes, and the descriptors
    // it is to inherit moved to 3, 4, ... in the order given; nothing else this
    // process has open reaches it, close-on-exec or not.
    void toolSeesOnlyItsOwnDescriptors_data()
    {
        QTest::addColumn<QString>("inherit");
        QTest::newRow("none inherited") << "";
        QTest::newRow("a lock file and a directory") << "file,directory";
        QTest::newRow("the same, listed the other way round") << "directory,file";
        // The sources sit on the very numbers the tool's copies go to, crossed over.
        QTest::newRow("on 4 and 3, crossed") << "file@4,directory@3";
    }
    void toolSeesOnlyItsOwnDescriptors()
    {
        QFETCH(QString, inherit);
        const QString lockPath = path("unit.lock");
        QVERIFY(QFile(lockPath).open(QIODevice::WriteOnly));
        const QString directoryPath = QFileInfo(m_dir->path()).canonicalFilePath();

        // Left open without close-on-exec, the way a library might: never for the tool.
        QVector<int> opened;
        auto closeAll = scopeGuard([&] {
            setToolInheritedDescriptors({});
            for (int descriptor : opened)
                ::close(descriptor);
        });
        int pipeEnds[2];
        QVERIFY(::pipe(pipeEnds) == 0);
        opened << pipeEnds[0] << pipeEnds[1];
        int sockets[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) == 0);
        opened << sockets[0] << sockets[1];
        const int stray = ::open(QFile::encodeName(lockPath).constData(), O_RDONLY);
        QVERIFY(stray >= 0);
        opened << stray;

        // Descriptors that the tool is to inherit are close-on-exec here, as the
        // program's locks are.
        QVector<int> inherited;
        QStringList expected = { "0 -> /dev/null", "1 -> pipe", "2 -> pipe" };
        // A number taken over for the row, and a copy of what it held (-1: nothing),
        // given back however the row ends.
        QVector<QPair<int, int>> saved;
        auto restore = scopeGuard([&] {
            for (const auto &entry : saved) {
                if (entry.second >= 0) {
                    ::dup2(entry.second, entry.first);
                    ::close(entry.second);
                } else {
                    ::close(entry.first);
                }
            }
        });
        for (const QString &item : inherit.split(',', skipEmptyParts)) {
            const QString kind = item.section('@', 0, 0);
            const QString target = kind == "file" ? QFileInfo(lockPath).canonicalFilePath() : directoryPath;
            int descriptor = kind == "file"
                ? ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CLOEXEC)
                : ::open(QFile::encodeName(directoryPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            QVERIFY(descriptor >= 0);
            if (item.contains('@')) {
                const int number = item.section('@', 1).toInt();
                saved << qMakePair(number, ::fcntl(number, F_DUPFD_CLOEXEC, 100));
                QVERIFY(::dup3(descriptor, number, O_CLOEXEC) == number);
                ::close(descriptor);
                descriptor = number;
            } else {
                opened << descriptor;
            }
            expected << QString("%1 -> %2").arg(3 + inherited.size()).arg(target);
            inherited << descriptor;
        }
        setToolInheritedDescriptors(inherited);
        tool("exec ls -l /proc/self/fd/");
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, 0);
        QCOMPARE(descriptorLines(result.output), expected);
        // Still open here: only the tool went without them.
        for (int descriptor : opened)
            QVERIFY(::fcntl(descriptor, F_GETFD) >= 0);
    }

    // The tool leads a session and process group of its own (so no terminal
    // signal meant for the program reaches it), is this process's child, has
    // SIGPIPE blocked and nothing else, and no signal ignored, whatever this
    // process ignores or blocks.
    void toolRunsInASessionOfItsOwn()
    {
        bashTool("cat /proc/$$/stat; echo; exec grep -E '^Sig(Blk|Ign)' /proc/self/status");
        struct sigaction ignore = {}, previousHangUp = {}, previousPipe = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        QVERIFY(::sigaction(SIGHUP, &ignore, &previousHangUp) == 0);
        QVERIFY(::sigaction(SIGPIPE, &ignore, &previousPipe) == 0);
        sigset_t blockHere, previousMask;
        sigemptyset(&blockHere);
        sigaddset(&blockHere, SIGUSR1);
        QVERIFY(::pthread_sigmask(SIG_BLOCK, &blockHere, &previousMask) == 0);
        const ToolResult result = runTool(Version);
        ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        ::sigaction(SIGHUP, &previousHangUp, nullptr);
        ::sigaction(SIGPIPE, &previousPipe, nullptr);

        QCOMPARE(result.code, 0);
        const QStringList lines = result.output.split('\n', skipEmptyParts);
        QCOMPARE(lines.size(), 3);
        const QString stat = lines.at(0);
        const QString pid = stat.section(' ', 0, 0);
        const QStringList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        QCOMPARE(fields.at(1), QString::number(QCoreApplication::applicationPid())); // parent
        QCOMPARE(fields.at(2), pid); // process group
        QCOMPARE(fields.at(3), pid); // session
        QVERIFY(fields.at(3).toLongLong() != qint64(::getsid(0)));
        QCOMPARE(lines.at(1), QString("SigBlk:\t%1").arg(quint64(1) << (SIGPIPE - 1), 16, 16, QChar('0')));
        // Signals 32 and 33 are glibc's own (thread cancellation, set*id across
        // threads): its posix_spawn leaves them ignored, and the tool's C library
        // sets them up itself when it needs them.
        QVERIFY(lines.at(2).startsWith("SigIgn:\t"));
        const quint64 ignored = lines.at(2).section('\t', 1).toULongLong(nullptr, 16);
        const quint64 glibcOwn = (quint64(1) << 31) | (quint64(1) << 32);
        QVERIFY2((ignored & ~glibcOwn) == 0, qPrintable(lines.at(2)));
    }

    // The run ends with the tool, not with its pipes: a process the tool leaves
    // behind keeps them open, and is not waited for.
    void runEndsWhenTheToolExits()
    {
        tool(QString("sleep 120 & echo $! > '%1'; printf done; exit 4").arg(path("left")));
        pid_t left = 0;
        auto endLeft = scopeGuard([&] {
            if (left > 0)
                ::kill(left, SIGKILL);
        });
        ToolResult result;
        BackgroundRun run([&] { result = runTool(UploadOtp); });
        QTRY_VERIFY_WITH_TIMEOUT((left = pid_t(readFile(path("left")).trimmed().toInt())) > 0, 20000);
        // Far less than the 120 s the left-behind process holds the pipes.
        QVERIFY(run.waitFor(60000));
        QVERIFY2(::kill(left, 0) == 0, "the process the tool left behind is gone");
        QCOMPARE(result.code, 4);
        QCOMPARE(result.output, QString("done"));
    }

    // Runs from two threads at once (the worker and the self-test) each get their
    // own tool's answer.
    void runsFromTwoThreadsAtOnce()
    {
        tool("printf '%s' \"$*\"; exit $(( $# % 7 ))");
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

    // The program ended under a running tool, by SIGKILL or by a terminal's signal
    // to its process group: the tool goes on to the end of its work, printing into
    // pipes nobody reads any more.
    void programEndedDuringARun_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("toGroup");
        QTest::newRow("SIGKILL of the program") << int(SIGKILL) << false;
        QTest::newRow("Ctrl+C (SIGINT to its process group)") << int(SIGINT) << true;
        QTest::newRow("hang-up (SIGHUP to its process group)") << int(SIGHUP) << true;
    }
    void programEndedDuringARun()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, toGroup);
        // Prints on both streams until told to go on, then some more, then finishes.
        bashTool(QString("echo $$ > '%1'; i=0; while [ ! -e '%2' ] && [ $i -lt 1200 ]; do "
                         "echo \"progress $i\"; echo \"error $i\" >&2; sleep 0.05; i=$((i+1)); done; "
                         "for j in 1 2 3; do echo \"after $j\"; echo \"after $j\" >&2; done; "
                         "[ -e '%2' ] && echo complete > '%3'")
                     .arg(path("pid"), path("go"), path("complete")));
        GroupLeader program;
        program.start(QCoreApplication::applicationFilePath(), { "--program", m_dir->path() });
        QVERIFY(program.waitForStarted(10000));
        // Kept: once the program has ended, QProcess says 0, and a signal to group 0
        // would reach this test.
        const pid_t programPid = pid_t(program.processId());
        QVERIFY(programPid > 0);
        auto endAll = scopeGuard([&] {
            QFile(path("go")).open(QIODevice::WriteOnly);
            ::kill(-programPid, SIGKILL);
            program.waitForFinished(10000);
        });
        pid_t toolPid = 0;
        QTRY_VERIFY_WITH_TIMEOUT((toolPid = pid_t(readFile(path("pid")).trimmed().toInt())) > 0, 20000);
        // The program has passed on what the tool printed before it goes.
        QByteArray seen;
        QTRY_VERIFY_WITH_TIMEOUT((seen += program.readAllStandardOutput()).contains("progress 1\n"), 20000);
        QVERIFY(::kill(toGroup ? -programPid : programPid, signalNumber) == 0);
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::CrashExit);
        // Printing on into the pipes of a program that is gone.
        QTest::qWait(300);
        QVERIFY2(::kill(toolPid, 0) == 0, "the tool went with the program");
        QVERIFY(QFile(path("go")).open(QIODevice::WriteOnly));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(path("complete")), QByteArray("complete\n"), 30000);
    }

    void bareProgramNameIsNeverSearchedOnThePath()
    {
        setToolDirectory(QString());
        MessageCapture log;
        QCOMPARE(runTool(Version).code, -1);
        QCOMPARE(runTool(List).code, -1);
        QVERIFY(!log.contains("Start "));
    }

    void slowToolIsWaitedForAndKeepsAllOutput()
    {
        tool("printf 'early '; sleep 1; printf 'late'");
        setToolWaitMs(200);
        MessageCapture log;
        const ToolResult result = runTool(Version);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.output, QString("early late"));
        QCOMPARE(
            log.count("waitForFinished(): Process did not finish in time, exit status: QProcess::NormalExit "
                      "and output: \"early \""),
            1);
        QCOMPARE(log.count("will wait again, forever"), 1);
    }

    void selfTest_data()
    {
        QTest::addColumn<QString>("printed");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("logged");
        const QString expected = expectedToolVersionText;
        QString windowsLineEnds = expected;
        windowsLineEnds.replace("\n", "\r\n");
        QTest::newRow("expected text")
            << expected << 0 << true << "Result of execution test: status was ok and output: \"as expected\"";
        QTest::newRow("expected text, exit 1")
            << expected << 1 << false
            << "Result of execution test: status was bad and output: \"as expected\"";
        QTest::newRow("Debian's 0.11")
            << QString(expected).replace("0.9", "0.11").replace("2016", "2021") << 0 << false
            << "Result of execution test: status was ok and output: \"dfu-util 0.11";
        QTest::newRow("Windows line ends on Linux")
            << windowsLineEnds << 0 << false
            << "Result of execution test: status was ok and output: \"dfu-util 0.9\\r\\n";
    }
    void selfTest()
    {
        QFETCH(QString, printed);
        QFETCH(int, exitCode);
        QFETCH(bool, passes);
        QFETCH(QString, logged);
        QFile text(m_dir->path() + "/version.txt");
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write(printed.toUtf8());
        text.close();
        tool(QString("cat '%1'; exit %2").arg(text.fileName()).arg(exitCode));
        MessageCapture log;
        QCOMPARE(runToolSelfTest(), passes);
        const QStringList lines = log.texts(QtInfoMsg);
        QVERIFY2(lines.last().startsWith(logged), qPrintable(lines.last()));
    }

    void expectedVersionTextIsTheOriginalBanner()
    {
        QCOMPARE(expectedToolVersionText.size(), 261);
        QCOMPARE(expectedToolVersionText.count('\n'), 7);
        QVERIFY(expectedToolVersionText.startsWith("dfu-util 0.9\n\n"));
        QVERIFY(expectedToolVersionText.contains("Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"));
        QVERIFY(expectedToolVersionText.endsWith("\n\n"));
    }
};

// "--program DIR": a program that runs the stand-in tool in DIR for a write, prints
// what the tool prints as it comes, and stays until it is ended from outside.
int programMain(const QString &directory)
{
    setToolDirectory(directory);
    runTool(DownloadFw, {}, [](const QByteArray &chunk) {
        std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stdout);
        std::fflush(stdout);
    });
    QThread::sleep(120);
    return 0;
}

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--program") == 0)
        return programMain(QString::fromLocal8Bit(argv[2]));
    TestToolRunner test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_toolrunner.moc"
