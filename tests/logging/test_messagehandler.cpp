/*
 * Checks where the records of a message handler end up: as an echo on standard error and as lines
 * in the text area of the log window. Most tests install the handler in this process, with
 * descriptor 2 pointed at a file in a temporary directory, and compare that file and the text area
 * with what was logged. What would end the process, or needs an event loop that floods or has
 * ended, runs in a child program instead, and its standard output is compared as the dialog's
 * text. The tests share the global logWindow, which is created anew before each of them.
 */
#include "logwindowdialog.h"
#include "messagehandler.h"
#include "testcompat.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Points file descriptor 2 at a file while it exists, so a test can read what the
// handler echoed to standard error. QtTest itself writes to standard output.
class StandardErrorToFile
{
public:
    // The directory of the path must exist already, while the file is created or emptied.
    // Descriptor 2 is replaced for the whole process, so output of other threads lands in the file
    // too.
    explicit StandardErrorToFile(const QString &path)
    {
        // Text still buffered in the stream would otherwise be written to the new target.
        fflush(stderr);
        // dup2 below closes what descriptor 2 referred to, so this duplicate is the only way back
        // to it.
        m_saved = dup(STDERR_FILENO);
        const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now keeps the file open by itself.
        close(fd);
    }
    // Ends the redirection; the file stays on disk for as long as its directory does.
    ~StandardErrorToFile()
    {
        // Pending text belongs in the file, so it has to leave the buffer before descriptor 2 is
        // switched back.
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
    }

private:
    // Owned duplicate of the original standard error, closed by the destructor.
    int m_saved;
};

// Splits UTF-8 output into lines without counting the final newline as one more line: "a\nb\n"
// gives two entries, and empty input gives an empty list. Blank lines elsewhere are kept, so
// unexpected empty output still shows up in a comparison.
QStringList linesOf(const QByteArray &bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Sends the text through Qt's logging at the given level. The temporary stream hands over its
// message when it is destroyed at the end of the statement, so the installed handler has already
// run when this function returns.
void logAt(QtMsgType type, const QString &text)
{
    // Built without arguments, the logger carries no file, line or function.
    QMessageLogger logger;
    switch (type) {
    case QtDebugMsg:
        // Without noquote() QDebug would put the string in quotation marks and escape it, and the
        // texts with markup or quotes would no longer match.
        logger.debug().noquote() << text;
        break;
    case QtInfoMsg:
        logger.info().noquote() << text;
        break;
    case QtWarningMsg:
        logger.warning().noquote() << text;
        break;
    case QtCriticalMsg:
        logger.critical().noquote() << text;
        break;
    // A fatal message would abort the test program, so that level is ignored here; the child
    // process covers it.
    default:
        break;
    }
}
} // namespace

// QtTest runs init() before and cleanup() after each test, and for each row of a data-driven one,
// so no text or redirection carries over. The handler is not installed by init(): a test that
// needs it in this process does so itself.
class TestMessageHandler : public QObject
{
    Q_OBJECT

private:
    // Created in init() and deleted in cleanup(); the directory and its files go with it.
    QTemporaryDir *m_dir = nullptr;
    StandardErrorToFile *m_stderr = nullptr;

    QString stderrPath() const { return pathIn(*m_dir, "stderr.txt"); }
    // Reads the file through a handle of its own while descriptor 2 still points at it, so it can
    // be called in the middle of a test. If the file cannot be opened the result is a marker text,
    // because an empty array would satisfy a test that expects no output.
    QByteArray echoed() const
    {
        fflush(stderr);
        QFile file(stderrPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no standard error file>");
    }
    // Goes through logWindow, so it must not be called once a test has deleted the window.
    QTextBrowser *textArea() const { return logWindow->dialog()->textArea(); }
    QString shown() const { return textArea()->toPlainText(); }

    // After a crash the code holds the number of the signal that ended the child, after a normal
    // exit its return value.
    struct ChildResult
    {
        QProcess::ExitStatus status;
        int code;
        QByteArray out;
        QByteArray err;
    };
    // Runs the child in the given mode and blocks until it ends or 30 seconds have passed. The
    // mode is its only argument.
    ChildResult runChild(const QString &mode)
    {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child can then create widgets on a machine without a display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // Makes the child's local 8-bit encoding UTF-8, which the byte comparison of the umlauts
        // in the formats test relies on.
        environment.insert("LC_ALL", "C.UTF-8");
        // Keeps Qt's own start-up notes out of the standard error under test.
        environment.insert("XDG_RUNTIME_DIR", m_dir->path());
        child.setProcessEnvironment(environment);
        child.start(LOGGING_CHILD, { mode });
        // While waiting, QProcess reads both pipes into its own buffers, so a child that writes a
        // great deal does not stall on a full pipe.
        if (!child.waitForFinished(30000))
            child.kill();
        return { child.exitStatus(), child.exitCode(), child.readAllStandardOutput(),
                 child.readAllStandardError() };
    }

private slots:
    // The order matters: the redirection opens its file inside the directory, and with the window
    // created last, anything written during its construction goes to the file as well.
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_stderr = new StandardErrorToFile(stderrPath());
        logWindow = new LogWindow;
    }
    void cleanup()
    {
        // The handler goes first, so that messages raised while the window is torn down do not
        // reach it.
        qInstallMessageHandler(nullptr);
        // A test may have deleted the window already; data() is then null and the delete does
        // nothing.
        delete logWindow.data();
        // Standard error is restored while the directory holding the file still exists.
        delete m_stderr;
        m_stderr = nullptr;
        delete m_dir;
    }

    // A record raised while the log appends or paints a record (Qt's text-layout
    // messages) goes to standard error only: the dialog holds the program's own
    // records, and the program returns to its loop and ends when told.
    void recordsRaisedByTheLogItselfGoToStandardErrorOnly()
    {
        QElapsedTimer timer;
        timer.start();
        const ChildResult child = runChild("flood");
        QCOMPARE(child.status, QProcess::NormalExit);
        QCOMPARE(child.code, 0);
        // Tighter than the 30 seconds runChild() allows, so a child that ends but only after a
        // long flood fails as well.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        const QString shown = QString::fromUtf8(child.out);
        // Only the end is compared, since other debug records of Qt may come before the program's
        // own.
        QVERIFY2(shown.endsWith("record 0\nrecord 1\nrecord 2\nrecord 3\nrecord 4"), qPrintable(shown));
        QVERIFY2(!shown.contains("layout") && !shown.contains("going to move"), qPrintable(shown));
        // Qt's own messages about the log's layout were raised, and echoed.
        QVERIFY2(child.err.contains("Debug: layoutBlock") || child.err.contains("Debug: do layout"),
                 child.err.left(2000).constData());
        QVERIFY(child.err.contains("Info: record 4 (src/unit.cpp:4, void probe())"));
    }

    // Records raised in an event loop nested in the log's own work are shown once it
    // has ended; showing them raises Qt's layout messages, which go to standard
    // error only, so the program still returns to its loop and ends when told.
    void recordsOfANestedLoopShownWithoutEndlessLayoutRecords()
    {
        QElapsedTimer timer;
        timer.start();
        const ChildResult child = runChild("nested-flood");
        QCOMPARE(child.status, QProcess::NormalExit);
        QCOMPARE(child.code, 0);
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        // Without this the test could pass although the situation it is about never arose.
        QVERIFY2(!child.err.contains("no nested loop ran"), child.err.right(2000).constData());
        const QString shown = QString::fromUtf8(child.out);
        // Qt's other debug records (gestures, accessibility) are shown too.
        const QStringList own = shown.split('\n').filter(QRegularExpression("^(record|nested) \\d$"));
        // The order counts too: the records of the nested loop come after the three outer ones,
        // with none lost or shown twice.
        QCOMPARE(own,
                 QStringList({ "record 0", "record 1", "record 2", "nested 0", "nested 1", "nested 2" }));
        QVERIFY2(!shown.contains("layout") && !shown.contains("going to move"), qPrintable(shown));
        QVERIFY(child.err.contains("Info: nested 2 (src/unit.cpp:12, void probe())"));
    }

    // Once the event loop has ended no queued record would ever be shown: records of
    // the GUI thread and of other threads go to standard error directly.
    void afterTheLoopRecordsGoToStandardError()
    {
        const ChildResult child = runChild("after-loop");
        QCOMPARE(child.status, QProcess::NormalExit);
        QCOMPARE(child.code, 0);
        // An exact match, so neither of the two later records may have reached the dialog.
        QCOMPARE(QString::fromUtf8(child.out), QString("inside the loop"));
        const QStringList lines = QString::fromUtf8(child.err).split('\n', skipEmptyParts);
        QVERIFY(lines.contains("Info: inside the loop (src/unit.cpp:1, void probe())"));
        QVERIFY(lines.contains("Info: after the loop (src/unit.cpp:2, void probe())"));
        QVERIFY2(lines.contains("Info: worker after the loop (src/worker.cpp:3, void SM_A::run())"),
                 child.err.constData());
    }

    // A worker's record raised while the end of the loop flushes the queued records
    // (too late for that flush) is written to standard error, not lost in the queue.
    void recordRaisedDuringTheLastFlushReachesStandardError()
    {
        const ChildResult child = runChild("end-of-loop");
        QCOMPARE(child.status, QProcess::NormalExit);
        QCOMPARE(child.code, 0);
        // The record raised during the flush must be missing here; only standard error receives
        // it.
        QCOMPARE(QString::fromUtf8(child.out), QString("queued before the end"));
        const QStringList lines = linesOf(child.err);
        QVERIFY2(lines.contains("Info: queued before the end (src/worker.cpp:4, void SM_A::run())"),
                 child.err.constData());
        QVERIFY2(lines.contains("Info: raised during the last flush (src/worker.cpp:5, void SM_A::run())"),
                 child.err.constData());
    }

    // Compares both outputs in full for the same ten records. The echo names the level of each and
    // adds file, line and function; the dialog leaves out the context, shows info texts bare and
    // writes CRITICAL in capitals.
    void everyFormatInAChildProcess()
    {
        const ChildResult child = runChild("formats");
        QCOMPARE(child.status, QProcess::NormalExit);
        QCOMPARE(child.code, 0);
        const QString unit = QStringLiteral(" (src/unit.cpp:42, void probe())");
        // The whole list is compared, so one stray line on standard error fails the test. "100%1
        // kept" would come out changed if the text were taken for a format string and had its %1
        // filled in.
        QCOMPARE(
            linesOf(child.err),
            QStringList({ "Debug: a debug text" + unit, "Info: an info text" + unit,
                          "Warning: a warning text" + unit, "Critical: a critical text" + unit,
                          "Info: without context ((null):0, (null))", "Info: 100%1 kept" + unit,
                          "Info: <b>bold</b> &amp;" + unit, QString::fromUtf8("Info: Gr\u00fc\u00dfe") + unit,
                          "Info: Will use real device (i.e. no option 'use_simulator'.) (src/shell.cpp:7, "
                          "void setupApplication())",
                          "Warning: state \"B1\" true (src/worker.cpp:99, void SM_A::run())" }));
        // The echo is the local 8-bit text, UTF-8 under this locale.
        QVERIFY(child.err.contains("Info: Gr\xc3\xbc\xc3\x9f"
                                   "e ("));
        QCOMPARE(QString::fromUtf8(child.out),
                 QString::fromUtf8("Debug: a debug text\n"
                                   "an info text\n"
                                   "Warning: a warning text\n"
                                   "CRITICAL: a critical text\n"
                                   "without context\n"
                                   "100%1 kept\n"
                                   "<b>bold</b> &amp;\n"
                                   "Gr\u00fc\u00dfe\n"
                                   "Will use real device (i.e. no option 'use_simulator'.)\n"
                                   "Warning: state \"B1\" true"));
    }

    void fatalMessageAbortsAfterBothLines_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("standardError");
        QTest::addColumn<QString>("dialog");
        QTest::newRow("GUI thread") << "fatal"
                                    << QStringList(
                                           { "Info: before the end (src/unit.cpp:5, void probe())",
                                             "Fatal: the end of the unit (src/unit.cpp:6, void probe())" })
                                    << "before the end\nFATAL: the end of the unit";
        // The dialog cannot show it before the process ends; the echo must still be written.
        QTest::newRow("worker thread")
            << "fatal-worker" << QStringList({ "Fatal: worker gave up (src/worker.cpp:8, void SM_A::run())" })
            << "";
    }
    // The child is expected to die by abort(), which QProcess reports as a crash with SIGABRT as
    // the code. What it wrote before that must be complete in both outputs.
    void fatalMessageAbortsAfterBothLines()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, standardError);
        QFETCH(QString, dialog);
        const ChildResult child = runChild(mode);
        QCOMPARE(child.status, QProcess::CrashExit);
        QCOMPARE(child.code, int(SIGABRT));
        QCOMPARE(linesOf(child.err), standardError);
        QCOMPARE(QString::fromUtf8(child.out), dialog);
    }

    // Each row gives a level, a text and the line the dialog should show for it. The rows with
    // tags, entities and comments must come out character for character, as rich text would
    // swallow or restyle them.
    void guiThreadMessageShownAtOnce_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("info bare") << int(QtInfoMsg)
                                   << "Will use real device (i.e. no option 'use_simulator'.)"
                                   << "Will use real device (i.e. no option 'use_simulator'.)";
        QTest::newRow("debug") << int(QtDebugMsg) << "poll"
                               << "Debug: poll";
        QTest::newRow("warning") << int(QtWarningMsg) << "Oops, SM_A not dead yet"
                                 << "Warning: Oops, SM_A not dead yet";
        QTest::newRow("critical in capitals") << int(QtCriticalMsg) << "bad"
                                              << "CRITICAL: bad";
        QTest::newRow("placeholders in the text") << int(QtWarningMsg) << "%2 of %1 done"
                                                  << "Warning: %2 of %1 done";
        QTest::newRow("bold tag") << int(QtInfoMsg) << "<b>bold</b>"
                                  << "<b>bold</b>";
        QTest::newRow("image tag") << int(QtInfoMsg) << "<img src=\"logo.png\">"
                                   << "<img src=\"logo.png\">";
        QTest::newRow("link") << int(QtInfoMsg) << "<a href=\"http://x\">3276</a>"
                              << "<a href=\"http://x\">3276</a>";
        QTest::newRow("comment") << int(QtInfoMsg) << "<!-- hidden -->shown"
                                 << "<!-- hidden -->shown";
        QTest::newRow("entity") << int(QtDebugMsg) << "&lt;b&gt; &amp;"
                                << "Debug: &lt;b&gt; &amp;";
        QTest::newRow("unit listing with markup in its names")
            << int(QtDebugMsg)
            << "Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=0, "
               "name=\"<img src=x>@Internal Flash  /0x08000000/04*016Kg\", serial=\"<b>3276</b>\""
            << "Debug: Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=0, "
               "name=\"<img src=x>@Internal Flash  /0x08000000/04*016Kg\", serial=\"<b>3276</b>\"";
        QTest::newRow("two lines, markup in the first") << int(QtInfoMsg) << "<h1>first</h1>\n  second"
                                                        << "<h1>first</h1>\n  second";
    }
    void guiThreadMessageShownAtOnce()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QString, line);
        qInstallMessageHandler(messageHandler);
        // With a line already present, the comparison also shows that the next record starts a new
        // line instead of continuing this one.
        logAt(QtInfoMsg, "earlier line");
        logAt(QtMsgType(type), text);
        // No event processing in between: the line is there when the message function returns.
        QCOMPARE(shown(), "earlier line\n" + line);
        // Each line of a record is a block of its own: a one-line text gives 2 blocks with the
        // earlier line, the row with one newline gives 2 + 1 = 3. The plain text alone would not
        // tell, since a line break inside a block also reads as a newline there.
        QCOMPARE(textArea()->document()->blockCount(), 2 + line.count('\n'));
        // Looks at the format of each piece of text, so that markup which was interpreted as an
        // image, a link or bold type is found even apart from the text comparison.
        for (QTextBlock block = textArea()->document()->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                QVERIFY2(!format.isImageFormat() && !format.isAnchor()
                             && format.fontWeight() == QFont::Normal,
                         qPrintable(it.fragment().text()));
            }
        }
    }

    void workerMessagesArriveInOrderOnTheGuiThread()
    {
        QSet<QThread *> changingThreads;
        // A direct connection runs the lambda in the thread that changes the document. A queued
        // one would run it in this object's thread and hide a change made by the worker.
        connect(
            textArea()->document(), &QTextDocument::contentsChange, this,
            [&changingThreads] { changingThreads.insert(QThread::currentThread()); }, Qt::DirectConnection);
        qInstallMessageHandler(messageHandler);

        QThread *worker = threadRunning([] {
            for (int i = 0; i < 1000; ++i)
                qInfo() << "message" << i;
        });
        worker->start();
        // The worker must never wait for the GUI thread, which is blocked here.
        QVERIFY(worker->wait(30000));
        delete worker;
        // This thread has been blocked in wait() and has processed no events, so the records are
        // still queued and the dialog is empty.
        QCOMPARE(shown(), QString());

        QStringList expected;
        for (int i = 0; i < 1000; ++i)
            expected << QString("message %1").arg(i);
        // Runs the event loop until the records have arrived. An empty document already has one
        // block, which the first record fills, so 1000 records make 1000 blocks and not 1001.
        QTRY_COMPARE(textArea()->document()->blockCount(), 1000);
        QCOMPARE(shown().split('\n'), expected);
        QCOMPARE(changingThreads, QSet<QThread *>({ QThread::currentThread() }));

        // The echo does not depend on the event loop. The opening bracket in the expected start
        // ends the number, so "message 1 (" cannot match the line of message 12.
        const QStringList echo = linesOf(echoed());
        QCOMPARE(echo.size(), 1000);
        for (int i = 0; i < 1000; ++i)
            QVERIFY2(echo.at(i).startsWith(QString("Info: message %1 (").arg(i)), qPrintable(echo.at(i)));
    }

    void workerRecordKeepsItsOwnContext()
    {
        qInstallMessageHandler(messageHandler);
        QThread *worker = threadRunning([] {
            // These buffers are reused in each round and vanish with the thread, so a queued
            // record that kept only the pointers would show overwritten or freed memory.
            char file[32];
            char function[32];
            char category[32];
            for (int i = 0; i < 3; ++i) {
                snprintf(file, sizeof file, "worker%d.cpp", i);
                snprintf(function, sizeof function, "void step%d()", i);
                snprintf(category, sizeof category, "default");
                messageHandler(QtWarningMsg, QMessageLogContext(file, 10 + i, function, category),
                               QString("step %1").arg(i));
                // What the worker's context pointed to is gone before the GUI thread sees the record.
                memset(file, 'X', sizeof file - 1);
                memset(function, 'X', sizeof function - 1);
            }
            messageHandler(QtCriticalMsg, QMessageLogContext(), "no context");
        });
        worker->start();
        QVERIFY(worker->wait(30000));
        delete worker;
        QTRY_COMPARE(textArea()->document()->blockCount(), 4);
        QCOMPARE(shown(), QString("Warning: step 0\nWarning: step 1\nWarning: step 2\nCRITICAL: no context"));
        QCOMPARE(linesOf(echoed()),
                 QStringList({ "Warning: step 0 (worker0.cpp:10, void step0())",
                               "Warning: step 1 (worker1.cpp:11, void step1())",
                               "Warning: step 2 (worker2.cpp:12, void step2())",
                               "Critical: no context ((null):0, (null))" }));
    }

    void withoutTheHandlerTheDialogStaysEmpty()
    {
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
        qWarning() << "a warning";
        QThread *worker = threadRunning([] { qInfo() << "from the worker"; });
        worker->start();
        QVERIFY(worker->wait(30000));
        delete worker;
        // Gives a record that had been queued for the dialog the chance to appear before the text
        // is checked.
        QCoreApplication::processEvents();
        QCOMPARE(shown(), QString());
        // Qt's own output got them instead.
        QVERIFY(echoed().contains("a warning"));
    }

    void afterResetNothingReachesTheDialog()
    {
        qInstallMessageHandler(messageHandler);
        qInfo() << "before reset";
        qInstallMessageHandler(nullptr);
        qInfo() << "Msg-handler reset";
        QCoreApplication::processEvents();
        QCOMPARE(shown(), QString("before reset"));
        const QStringList echo = linesOf(echoed());
        // One line from each side of the reset: the first in the handler's format with its
        // context, the second by Qt's default output as the bare text.
        QCOMPARE(echo.size(), 2);
        QVERIFY2(echo.at(0).startsWith("Info: before reset ("), qPrintable(echo.at(0)));
        QCOMPARE(echo.at(1), QString("Msg-handler reset"));
    }

    void droppedWhenTheLogWindowIsGone()
    {
        qInstallMessageHandler(messageHandler);
        // The handler stays installed while its window disappears, and the messages below must
        // neither reach the deleted object nor be echoed.
        delete logWindow.data();
        // The pointer clears itself when the window is deleted, which also keeps cleanup() from
        // deleting it a second time.
        QVERIFY(logWindow.isNull());
        qInfo() << "nobody listens";
        qWarning() << "nobody listens either";
        // The handler writes nothing of its own; Qt's default output is silent too.
        QCOMPARE(echoed(), QByteArray());
    }
};

// Creates a QApplication before the tests run, which the widgets of the log window need.
QTEST_MAIN(TestMessageHandler)
#include "test_messagehandler.moc"
