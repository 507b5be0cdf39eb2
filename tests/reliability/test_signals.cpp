// Signals to the whole program during a firmware write at the chip's timing: the
// program is this executable started as main() starts it ("--program"), in
// device mode with the embedded dfu-util loading the virtual unit's USB stand-in,
// in a process group of its own as a terminal gives it. When the window offers
// the upgrade it is clicked; once the write runs, the parent sends the signal the
// way a terminal or a user does, and checks what the unit holds and what the
// program left behind.
#include "appobjects.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "privatedatafolder.h"
#include "sm_a.h"
#include "sm_b.h"
#include "startup.h"
#include "testcompat.h"
#include "unitscenarios.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int writeTimeoutMs = 180000;
const char writingMarker[] = "signal test: the write has started";
// Printed by the program when it was asked (with "--close" or "--escape") to close
// the window or press Escape during the write, and when the write has ended.
const char windowMarker[] = "window test:";

// Processes other than this test whose command line names `fragment`.
QStringList othersNaming(const QString &fragment)
{
    return processesNaming(fragment, QCoreApplication::applicationPid());
}

QString commandLineOf(qint64 pid)
{
    QByteArray commandLine = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    commandLine.replace('\0', ' ');
    return QString::fromLocal8Bit(commandLine.trimmed());
}

// The living processes whose parent is `pid`, found through every process's
// parent field (the children lists of /proc/PID/task need a kernel option).
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 candidate = entry.toLongLong(&number);
        if (!number)
            continue;
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(entry));
        const int close = stat.lastIndexOf(')');
        if (close < 0)
            continue;
        // After "pid (name) ": state, then the parent's pid.
        const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
        if (fields.size() >= 2 && fields.at(1).toLongLong() == pid && fields.at(0) != "Z")
            children << candidate;
    }
    return children;
}

// Every process below `pid`, with its command line, parents before children.
QStringList processTree(qint64 pid)
{
    QStringList tree;
    QList<qint64> queue = { pid };
    while (!queue.isEmpty()) {
        for (qint64 child : childrenOf(queue.takeFirst())) {
            tree << QString::number(child) + QLatin1Char(' ') + commandLineOf(child);
            queue << child;
        }
    }
    return tree;
}

// The program in a process group of its own, as a shell starts a foreground job,
// so that a signal to the group reaches what a terminal's signal would reach.
class ProgramProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

} // namespace

class TestSignals : public QObject
{
    Q_OBJECT

    QByteArray m_image;

    // In the middle of the write the program (`pid`, or the one the shell `shell`
    // started) has exactly one process below it, the tool writing; and its working
    // directory holds the tool, the two images and what the identification read.
    static void checkWhatRunsDuringTheWrite(pid_t pid, pid_t shell, const QString &temp, const QString &self)
    {
        qint64 program = pid;
        if (program == 0) {
            QList<qint64> found;
            for (qint64 child : childrenOf(shell))
                if (commandLineOf(child) == self + " --program")
                    found << child;
            QCOMPARE(found.size(), 1);
            program = found.first();
        }
        const QStringList tree = processTree(program);
        QCOMPARE(tree.size(), 1);
        const QString toolCommand = tree.first().section(' ', 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^%1/upgrade_[A-Za-z0-9]{6}/dfu-util -d 0483 -a 0 -s "
                                                   "0x08000000:leave -D \\S+/firmware\\.bin -S %2$")
                                        .arg(QRegularExpression::escape(temp), unitSerial))
                     .match(toolCommand)
                     .hasMatch(),
                 qPrintable(tree.first()));

        const QStringList directories
            = QDir(temp).entryList({ "upgrade_*" }, QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(directories.size(), 1);
        QStringList files
            = QDir(temp + "/" + directories.first())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        // The mark that tells a later copy's sweep the directory is the program's.
        QVERIFY2(files.contains(".vantora-upgrade-workdir") && files.contains("dfu-util")
                     && files.contains("firmware.dfu") && files.contains("firmware.bin"),
                 qPrintable(files.join(' ')));
        const QStringList uploaded = { "uploaded_FW.bin", "uploaded_FW_info.bin", "uploaded_OTP.bin" };
        for (const QString &file : files)
            QVERIFY2(file == ".vantora-upgrade-workdir" || file == "dfu-util" || file == "firmware.dfu"
                         || file == "firmware.bin" || uploaded.contains(file),
                     qPrintable("unexpected in the working directory: " + file));
    }

    // What the records folder holds after the run: a session log of whole lines
    // under its header and a history of whole JSON lines; a killed program's
    // history ends with the write it started.
    void checkRecords(const QString &folder, bool killed)
    {
        const QStringList sessions = QDir(folder).entryList({ "session-*.log" }, QDir::Files);
        QCOMPARE(sessions.size(), 1);
        const QByteArray session = readFile(folder + "/" + sessions.first());
        QVERIFY(session.startsWith("# Vantora Firmware Upgrade Tool "));
        // The header whole, filled in, ahead of every record.
        const QList<QByteArray> lines = session.split('\n');
        QVERIFY(lines.size() > 6);
        QCOMPARE(lines.at(1).trimmed(), QByteArray("# Embedded firmware: Halo-7, revision C2"));
        QVERIFY2(lines.at(2).startsWith("# Flashing tool: dfu-util 0."), lines.at(2).constData());
        QVERIFY(lines.at(5).startsWith("# Started: "));
        QVERIFY2(!lines.at(6).startsWith('#'), lines.at(6).constData());
        QCOMPARE(session.count("\n#"), 5);
        QVERIFY2(session.endsWith('\n'), session.right(300).constData());
        QVERIFY(session.contains("Info: Start "));
        QCOMPARE(session.contains("Info: The firmware write ended: the tool's exit code 0"), !killed);
        QStringList events;
        const QByteArray history = readFile(folder + "/upgrade-history.jsonl");
        QVERIFY(history.endsWith('\n'));
        for (const QByteArray &text : history.split('\n')) {
            if (text.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonObject event = QJsonDocument::fromJson(text, &error).object();
            QVERIFY2(error.error == QJsonParseError::NoError, text.constData());
            QCOMPARE(event.value("serial").toString(), unitSerial);
            events << event.value("event").toString();
        }
        const QStringList written = { "identified", "write started" };
        if (killed)
            QCOMPARE(events, written);
        else
            QCOMPARE(events.mid(0, 3), written + QStringList({ "write ended" }));
    }

private slots:
    void initTestCase()
    {
        m_image = readFile(QStringLiteral(FIRMWARE_IMAGE));
        QVERIFY(m_image.size() > 2048);
    }

    // The window closed during the write (or Escape, then the close): it stays with
    // a text that says why, and closes by itself once the write has ended; the
    // program then ends as usual, the unit fully written.
    void closeDuringWrite_data()
    {
        QTest::addColumn<QString>("during");
        QTest::addColumn<QStringList>("expected");
        const QString closing
            = "window shown, status \"The firmware is being written. The window closes when "
              "it is done.\"";
        // Closed by the program's own handler of the write's end, before this line.
        const QString closed = QString(closing).replace("window shown", "window gone");
        QTest::newRow("the window closed")
            << "--close"
            << QStringList { "writing: yes", "close accepted: no", "after the close: " + closing,
                             "write ended: " + closed };
        QTest::newRow("Escape, then the window closed")
            << "--escape"
            << QStringList { "writing: yes",
                             "after Escape: window shown, status \"Stopping after the firmware write has "
                             "finished.\"",
                             "close accepted: no", "after the close: " + closing, "write ended: " + closed };
    }

    void closeDuringWrite()
    {
        QFETCH(QString, during);
        QFETCH(QStringList, expected);
        QTemporaryDir temp;
        QTemporaryDir runtime;
        QTemporaryDir bus;
        QTemporaryDir files;
        QTemporaryDir home;
        QVERIFY(temp.isValid() && runtime.isValid() && bus.isValid() && files.isValid() && home.isValid());
        const QString older = files.path() + "/older.bin";
        QCOMPARE(runCommand("/usr/bin/python3", { MAKE_FIRMWARE_IMAGE, "--revision", "C1", older }).code, 0);
        QCOMPARE(runCommand(VIRTUAL_UNIT_COMMAND,
                            { "--dir", bus.path(), "create", unitSerial, "--otp-type", "3", "--firmware",
                              older, "--timing", "realistic" })
                     .code,
                 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("VANTORA_LOCK_DIR", runtime.path() + "/locks");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VIRTUAL_UNIT_DIR", bus.path());
        env.insert("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
        env.remove("QT_MESSAGE_PATTERN");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_CACHE_HOME", home.path() + "/.cache");
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer clock;
        clock.start();
        program.start(QCoreApplication::applicationFilePath(), { "--program", during });
        QVERIFY(program.waitForStarted(30000));
        QByteArray output;
        auto endProgram = scopeGuard([&] {
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(10000);
            }
            if (QTest::currentTestFailed())
                std::fprintf(stderr, "--- program output ---\n%s\n", output.right(30000).constData());
        });
        // Nothing is sent to the program: it ends by itself once the write is done.
        while (program.state() == QProcess::Running && clock.elapsed() < writeTimeoutMs) {
            program.waitForReadyRead(100);
            output += program.readAll();
        }
        output += program.readAll();
        QCOMPARE(program.state(), QProcess::NotRunning);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QStringList seen;
        for (const QByteArray &outputLine : output.split('\n')) {
            if (outputLine.startsWith(windowMarker))
                seen << QString::fromUtf8(outputLine.mid(int(qstrlen(windowMarker)) + 1)).trimmed();
        }
        QCOMPARE(seen, expected);
        // The window closed when the write had ended, as the log says.
        const int closing = output.indexOf("The firmware write has ended: closing the window as requested");
        QVERIFY(closing > output.indexOf("close accepted: no"));
        QVERIFY(closing < output.indexOf(QByteArray(windowMarker) + " write ended: "));
        QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        const QString flash = files.path() + "/flash.bin";
        QCOMPARE(runCommand(VIRTUAL_UNIT_COMMAND, { "--dir", bus.path(), "dump", unitSerial, "flash", flash })
                     .code,
                 0);
        QVERIFY2(readFile(flash) == flashHolding(m_image),
                 qPrintable(firstDifference(readFile(flash), flashHolding(m_image))));
        std::fprintf(stderr, "%s: ended %.1f s after its start\n", QTest::currentDataTag(),
                     clock.elapsed() / 1000.0);
    }

    void signalDuringWrite_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<bool>("toGroup");
        QTest::addColumn<bool>("readerGone");
        QTest::addColumn<QString>("expected");
        const QString waitsOut
            = "the window goes on and says that the program ends when the write has ended; the program "
              "waits out the write and ends through its shutdown (exit code 0, working directory removed); "
              "flash == image";
        QTest::newRow("Ctrl+C (SIGINT to the process group)") << int(SIGINT) << true << false << waitsOut;
        QTest::newRow("hang-up (SIGHUP to the process group)") << int(SIGHUP) << true << false << waitsOut;
        QTest::newRow("Ctrl+\\ (SIGQUIT to the process group)") << int(SIGQUIT) << true << false << waitsOut;
        // "vantora-upgrade 2>&1 | tee log": Ctrl+C ends tee as well, and the
        // program's next log line goes into a pipe nobody reads.
        QTest::newRow("Ctrl+C with the log piped into a reader that ends too")
            << int(SIGINT) << true << true
            << "the program is not ended by its next log line: it waits out the write and ends through its "
               "shutdown (working directory removed); flash == image";
        QTest::newRow("SIGKILL of the program")
            << int(SIGKILL) << false << false << "the write completes without the program; flash == image";
    }

    void signalDuringWrite()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, toGroup);
        QFETCH(bool, readerGone);
        QFETCH(QString, expected);
        QTemporaryDir temp;
        QTemporaryDir runtime;
        QTemporaryDir bus;
        QTemporaryDir files;
        QVERIFY(temp.isValid() && runtime.isValid() && bus.isValid() && files.isValid());

        // Our product's unit on the older revision, at the chip's timing; after the
        // write it leaves for its application and stays there.
        const QString older = files.path() + "/older.bin";
        QCOMPARE(runCommand("/usr/bin/python3", { MAKE_FIRMWARE_IMAGE, "--revision", "C1", older }).code, 0);
        QCOMPARE(runCommand(VIRTUAL_UNIT_COMMAND,
                            { "--dir", bus.path(), "create", unitSerial, "--otp-type", "3", "--firmware",
                              older, "--timing", "realistic" })
                     .code,
                 0);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", temp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("VANTORA_LOCK_DIR", runtime.path() + "/locks");
        env.insert("XDG_DATA_HOME", runtime.path() + "/data");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("VIRTUAL_UNIT_DIR", bus.path());
        env.insert("LD_LIBRARY_PATH", VIRTUAL_UNIT_LIBRARY_DIR);
        env.remove("QT_MESSAGE_PATTERN");
        ProgramProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        QElapsedTimer clock;
        clock.start();
        // With a reader that goes, the shell's pipeline is the job: the program's
        // output goes through cat, which the signal to the group ends as well.
        const QString logFile = files.path() + "/log.txt";
        const QString self = QCoreApplication::applicationFilePath();
        if (readerGone)
            program.start("/bin/sh", { "-c", "\"$0\" --program 2>&1 | cat > \"$1\"", self, logFile });
        else
            program.start(self, { "--program" });
        QVERIFY(program.waitForStarted(30000));
        const pid_t pid = pid_t(program.processId());
        QByteArray output;
        const auto readOutput = [&] {
            if (readerGone)
                output = readFile(logFile);
            else
                output += program.readAll();
        };
        auto endProgram = scopeGuard([&] {
            ::kill(-pid, SIGKILL);
            program.waitForFinished(10000);
            if (QTest::currentTestFailed())
                std::fprintf(stderr, "--- program output ---\n%s\n", output.right(30000).constData());
        });
        while (!output.contains(writingMarker) && clock.elapsed() < writeTimeoutMs
               && program.state() == QProcess::Running) {
            program.waitForReadyRead(50);
            readOutput();
        }
        QVERIFY(output.contains(writingMarker));

        // Into the write (the erase of the first sectors takes about a second),
        // with the tool still at work when the signal comes.
        QTest::qWait(1500);
        const auto toolRuns = [&] {
            QStringList runs;
            for (const QString &process : othersNaming(temp.path()))
                if (process.contains(" -D "))
                    runs << process;
            return runs;
        };
        QCOMPARE(toolRuns().size(), 1);
        checkWhatRunsDuringTheWrite(readerGone ? pid_t(0) : pid, pid, temp.path(), self);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(::kill(toGroup ? -pid : pid, signalNumber) == 0);

        QVERIFY(program.waitForFinished(writeTimeoutMs));
        readOutput();
        QString observed;
        if (readerGone) {
            // cat is gone; the shell waits for the program, which writes on into the pipe.
            QTRY_COMPARE_WITH_TIMEOUT(othersNaming(self + " --program"), QStringList(), writeTimeoutMs);
            QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
            QCOMPARE(othersNaming(temp.path()), QStringList());
            observed = "cat ended at once; the program waited out the write and ended through its shutdown: "
                       "nothing left in TMPDIR";
        } else if (signalNumber == SIGKILL) {
            QCOMPARE(program.exitStatus(), QProcess::CrashExit);
            // The write goes on without the program, to its end.
            QTRY_COMPARE_WITH_TIMEOUT(toolRuns(), QStringList(), writeTimeoutMs);
            QTRY_COMPARE_WITH_TIMEOUT(othersNaming(temp.path()), QStringList(), 10000);
            observed = QString("program killed; the write ran on to its end; %1 left "
                               "in TMPDIR (a killed program cannot clean up)")
                           .arg(QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).join(' '));
        } else {
            QCOMPARE(program.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.exitCode(), 0);
            const QByteArray received = QByteArray("Received signal ") + QByteArray::number(signalNumber);
            QVERIFY2(output.contains(received + " - quitting"), output.right(3000).constData());
            QVERIFY(
                output.contains("The firmware is being written: the program ends when the write has ended"));
            // The window went on after the signal: progress reached it and the
            // status line said why the program had not ended yet.
            const int signalAt = output.indexOf(received + " - quitting");
            const QByteArray shownAfter = output.mid(signalAt);
            QVERIFY2(shownAfter.contains(
                         QByteArray(windowMarker)
                         + " progress: window shown, status \"The program ends when the firmware write has "
                           "finished.\""),
                     shownAfter.left(3000).constData());
            QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
            QCOMPARE(othersNaming(temp.path()), QStringList());
            observed = QString("\"%1 - quitting\", the window went on saying \"The program ends when the "
                               "firmware write has finished.\", the write waited out, exit code 0, nothing "
                               "left in TMPDIR")
                           .arg(QString::fromLatin1(received));
        }
        const QString flash = files.path() + "/flash.bin";
        QCOMPARE(runCommand(VIRTUAL_UNIT_COMMAND, { "--dir", bus.path(), "dump", unitSerial, "flash", flash })
                     .code,
                 0);
        QVERIFY2(readFile(flash) == flashHolding(m_image),
                 qPrintable(firstDifference(readFile(flash), flashHolding(m_image))));
        observed += "; flash == image";
        checkRecords(runtime.path() + "/data/vantora-upgrade", signalNumber == SIGKILL);
        if (QTest::currentTestFailed())
            return;
        observed += signalNumber == SIGKILL ? "; session log and history readable, the write's start recorded"
                                            : "; session log and history readable, the write's end recorded";
        std::fprintf(stderr, "matrix: %s | %s | %s | %.1f s\n", QTest::currentDataTag(), qPrintable(expected),
                     qPrintable(observed), clock.elapsed() / 1000.0);
    }
};

namespace {

QString statusLineText()
{
    if (!mainWindow || !mainWindow->statusLabel)
        return QStringLiteral("(none)");
    QTextDocument document;
    document.setHtml(mainWindow->statusLabel->text());
    return document.toPlainText().simplified();
}

void printWindow(const char *when)
{
    std::printf("%s %s: window %s, status \"%s\"\n", windowMarker, when,
                mainWindow && mainWindow->isVisible() ? "shown" : "gone", qPrintable(statusLineText()));
    std::fflush(stdout);
}

} // namespace

// "--program": the program as main() runs it, with a click on the offered upgrade.
// With "--close" or "--escape" the window is closed, or Escape pressed and then the
// window closed, a little into the write.
int programMain(const QByteArray &during)
{
    static char arg0[] = "vantora-upgrade";
    char *programArgv[] = { arg0, nullptr };
    int programArgc = 1;
    QApplication application(programArgc, programArgv);
    if (!setupApplication())
        return 1;
    bool clicked = false;
    QObject::connect(sm_B->B2, &QState::entered, [&clicked] {
        if (clicked)
            return;
        clicked = true;
        QTimer::singleShot(0, [] { QTest::mouseClick(mainWindow->installButton, Qt::LeftButton); });
    });
    QObject::connect(sm_A, &SM_A::sig_FwDownloading, [] {
        std::printf("%s\n", writingMarker);
        std::fflush(stdout);
    });
    // Without a close: what the window shows each time the tool's progress reaches
    // it (none does while the event loop stands still).
    if (during.isEmpty())
        QObject::connect(sm_A, &SM_A::sig_FwProgress, mainWindow, [] { printWindow("progress"); });
    if (!during.isEmpty()) {
        // Into the write, with the tool still at work (the erase alone takes seconds).
        QObject::connect(sm_A, &SM_A::sig_FwDownloading, mainWindow, [during] {
            QTimer::singleShot(3000, mainWindow, [during] {
                std::printf("%s writing: %s\n", windowMarker, sm_A->isWriting() ? "yes" : "no");
                if (during == "--escape") {
                    QTest::keyClick(mainWindow, Qt::Key_Escape);
                    printWindow("after Escape");
                }
                const bool closed = mainWindow->close();
                std::printf("%s close accepted: %s\n", windowMarker, closed ? "yes" : "no");
                printWindow("after the close");
            });
        });
        // Connected after the program's own handlers: what they left on screen.
        QObject::connect(sm_A, &SM_A::sig_FwDownloaded, mainWindow, [] { printWindow("write ended"); });
    }
    const int exitCode = application.exec();
    return shutdownApplication(exitCode);
}

int main(int argc, char *argv[])
{
    if (argc >= 2 && qstrcmp(argv[1], "--program") == 0)
        return programMain(argc == 3 ? QByteArray(argv[2]) : QByteArray());
    // The program's records (of this process and the children that inherit its
    // environment) in a folder of its own.
    PrivateDataFolder dataFolder;
    QCoreApplication application(argc, argv);
    TestSignals test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_signals.moc"
