/*
 * Checks the session log and the message handler that feeds it against real files in a temporary
 * data folder. Some tests open a SessionLog directly and add made-up records; others call
 * startServiceRecords() and log through Qt, then compare the file with the texts that reached the
 * earlier handler. A thread of the log writes the file, so the tests drain or close the log before
 * they read its records back. The current log, the message handler and XDG_DATA_HOME belong to the
 * whole process, so init() sets them up and cleanup() resets them around each test and data row.
 */
#include "logrecord.h"
#include "privatefile.h"
#include "programversion.h"
#include "servicerecords.h"
#include "sessionlog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <utime.h>
#endif

namespace {
// Opens the path anew for each call, so it sees what has reached the file while the log still has
// it open. A file that cannot be opened gives the same empty array as an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The newline that ends the last record gives split() one empty string too many: "a\nb\n" becomes
// "a", "b", "". Just that one is dropped, so a blank line written by mistake at the end still
// shows up in the counts. Empty input gives an empty list.
QStringList linesOf(const QByteArray &bytes)
{
    QStringList lines = QString::fromUtf8(bytes).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The file, function and line are fixed, so a record made here ends in the file with "
// (src/unit.cpp:7, void probe())". Many expected texts rely on exactly that suffix; a change here
// has to be made there too.
LogRecord record(QtMsgType type, const QString &text)
{
    LogRecord r;
    r.type = type;
    r.file = "src/unit.cpp";
    r.function = "void probe()";
    r.line = 7;
    r.text = text;
    return r;
}

// Gives bare file names without the folder. The names start with the time of the start, so sorting
// by name puts the oldest session first.
QStringList sessionFiles(const QString &directory)
{
    return QDir(directory).entryList({ "session-*.log" }, QDir::Files, QDir::Name);
}

// Records that reach the handler in place before the service records (the one
// that the program's own output goes through without the log window).
QStringList forwarded;
// Keeps the text alone; type and context are dropped, so the tests check those in the file
// instead.
void forwardingTarget(QtMsgType, const QMessageLogContext &, const QString &text)
{
    forwarded << text;
}

} // namespace

class TestServiceRecords : public QObject
{
    Q_OBJECT

private:
    // Made in init() and deleted in cleanup() rather than held by value, because one object of
    // this class serves all tests and each of them needs an empty folder.
    QTemporaryDir *m_dir = nullptr;
    QByteArray m_dataBefore;
    QtMessageHandler m_handlerBefore = nullptr;

    // The folder the program is expected to use under the XDG_DATA_HOME set in init(). It is
    // spelled out here rather than taken from recordsDirectory(), so that the two can be compared.
    QString records() const { return m_dir->path() + "/data/vantora-upgrade"; }

private slots:
    // Qt Test calls this before each test function and again before each data row, so a row does
    // not see the files of the row before it.
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_dataBefore = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir->path() + "/data"));
        forwarded.clear();
        // Has to be in place before a test calls startServiceRecords(), which takes the handler it
        // finds as the one to forward to.
        m_handlerBefore = qInstallMessageHandler(forwardingTarget);
    }
    // Runs also after a failed check, since QVERIFY and QCOMPARE merely return from the test
    // function. Tests can therefore leave a log open or a handler installed.
    void cleanup()
    {
        // First of all, while the folder still exists: the log that is closed here has its file in
        // it. The handler from before the test goes back in afterwards, so that it is the one that
        // remains.
        stopServiceRecords();
        qInstallMessageHandler(m_handlerBefore);
        qputenv("XDG_DATA_HOME", m_dataBefore);
        delete m_dir;
        m_dir = nullptr;
    }

    void recordsFolderFollowsTheDataFolder() { QCOMPARE(recordsDirectory(), records()); }

    // The program names no organisation and is called as its executable: its own
    // local data folder is the records folder, whatever this test is called.
    void recordsFolderIsTheProgramsLocalDataFolder()
    {
        const QString name = QCoreApplication::applicationName();
        const QString organisation = QCoreApplication::organizationName();
        QCoreApplication::setApplicationName("vantora-upgrade");
        QCoreApplication::setOrganizationName(QString());
        const QString programs = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        // The names are put back before the comparison, because a failing QCOMPARE returns at once
        // and would leave the changed names to the tests that follow.
        QCoreApplication::setApplicationName(name);
        QCoreApplication::setOrganizationName(organisation);
        QCOMPARE(recordsDirectory(), programs);
    }

    // The whole header comes before the first record, also its lines whose values
    // become known only after records have been written.
    void sessionFileHasHeaderThenStampedRecords()
    {
        QString error;
        // One time value is handed to open() and used again below, so the file name and the "#
        // Started:" line can be compared to the millisecond.
        const QDateTime start = QDateTime::currentDateTime();
        SessionLog *log = SessionLog::open(m_dir->path(), start, &error);
        QVERIFY2(log, qPrintable(error));
        // The log that open() returns is also the current one. The tests do not delete the
        // pointer; closeCurrent() or stopServiceRecords() ends the log.
        QCOMPARE(SessionLog::current(), log);
        QCOMPARE(QFileInfo(log->path()).fileName(),
                 "session-" + start.toString("yyyyMMdd-HHmmss-zzz") + ".log");
        log->add(record(QtInfoMsg, "first"));
        log->add(record(QtWarningMsg, "second, with ü"));
        log->drain();
        // Taken before the header field is set, so the last check can tell a field filled in
        // within its place from one that made the file longer.
        const int sizeBefore = readAll(log->path()).size();
        log->setHeaderField(SessionLog::FlashingTool, "dfu-util 0.11");
        log->add(record(QtDebugMsg, "third"));
        log->drain();
        const QByteArray bytes = readAll(log->path());
        const QStringList lines = linesOf(bytes);
        // Six header lines, at index 0 to 5, and three records, at 6 to 8.
        QCOMPARE(lines.size(), 9);
        QCOMPARE(lines.at(0), "# Vantora Firmware Upgrade Tool " + programVersion());
        QVERIFY(QRegularExpression("^\\d+\\.\\d+\\.\\d+$").match(programVersion()).hasMatch());
        QCOMPARE(lines.at(1).trimmed(), QString("# Embedded firmware: (not known yet)"));
        QCOMPARE(lines.at(2).trimmed(), QString("# Flashing tool: dfu-util 0.11"));
        // The label alone takes 20 characters, so a line longer than 25 has at least six
        // characters of system name after it.
        QVERIFY2(lines.at(3).startsWith("# Operating system: ") && lines.at(3).size() > 25,
                 qPrintable(lines.at(3)));
        QCOMPARE(lines.at(4), QString("# Qt: %1 (built with %2)").arg(qVersion(), QT_VERSION_STR));
        QCOMPARE(lines.at(5), "# Started: " + start.toString("yyyy-MM-dd HH:mm:ss.zzz t"));
        // Takes off the time of day, which the test cannot know in advance, and captures the rest
        // of the line for an exact comparison.
        const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (.*)$");
        const QStringList expected = { "Info: first (src/unit.cpp:7, void probe())",
                                       "Warning: second, with ü (src/unit.cpp:7, void probe())",
                                       "Debug: third (src/unit.cpp:7, void probe())" };
        for (int i = 0; i < expected.size(); ++i) {
            const QRegularExpressionMatch match = stamp.match(lines.at(6 + i));
            QVERIFY2(match.hasMatch(), qPrintable(lines.at(6 + i)));
            QCOMPARE(match.captured(1), expected.at(i));
        }
        // Filled in where it stood: nothing moved, nothing was added but the record.
        QCOMPARE(bytes.size(), sizeBefore + lines.at(8).toUtf8().size() + 1);
    }

    void lateHeaderValuesKeepTheirPlace_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        const int tool = SessionLog::FlashingTool;
        const int firmware = SessionLog::EmbeddedFirmware;
        QTest::newRow("firmware") << firmware << "Halo-7, revision C2"
                                  << "Halo-7, revision C2";
        QTest::newRow("the tool's version") << tool << "dfu-util 0.9"
                                            << "dfu-util 0.9";
        QTest::newRow("empty") << tool << QString() << QString();
        // Widths come from headerFieldWidth() instead of being written as numbers, so the rows
        // stay on the edge of the place if it is made wider or narrower. This one fills it exactly
        // and must not be cut.
        const QString exact(headerFieldWidth(SessionLog::EmbeddedFirmware), QLatin1Char('r'));
        QTest::newRow("as wide as the place") << firmware << exact << exact;
        // One character over the width: the last three bytes of the place go to "...", so width -
        // 3 characters of the value remain.
        const QString wide(headerFieldWidth(SessionLog::EmbeddedFirmware) + 1, QLatin1Char('r'));
        QTest::newRow("one wider: cut short")
            << firmware << wide << QString(headerFieldWidth(SessionLog::EmbeddedFirmware) - 3, 'r') + "...";
        // Two-byte characters: the cut falls inside one, which is left out whole.
        const QString umlauts(headerFieldWidth(SessionLog::FlashingTool), QChar(0xFC));
        QTest::newRow("cut before a character of two bytes")
            << tool << umlauts
            << QString((headerFieldWidth(SessionLog::FlashingTool) - 4) / 2, QChar(0xFC)) + "...";
        // A line end inside the value would split the header line and shift all lines after it.
        // The inner one becomes a space; the one at the end may not show at all.
        QTest::newRow("line ends of a tool's error text") << tool << "Failed to start\nPermission denied\r"
                                                          << "Failed to start Permission denied";
    }
    void lateHeaderValuesKeepTheirPlace()
    {
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        log->add(record(QtInfoMsg, "before"));
        log->drain();
        // Taken after drain(), with a record already behind the header, so that a value written
        // past its place would show up as damage to the lines compared below.
        const QByteArray before = readAll(log->path());
        // The column holds an int, as QFETCH needs a type known to Qt's meta type system; it is
        // turned back into the enum here.
        log->setHeaderField(SessionLog::HeaderField(field), value);
        log->drain();
        const QByteArray after = readAll(log->path());
        QCOMPARE(after.size(), before.size());
        const QStringList lines = linesOf(after);
        const int index = field == SessionLog::EmbeddedFirmware ? 1 : 2;
        const QString label
            = field == SessionLog::EmbeddedFirmware ? "# Embedded firmware: " : "# Flashing tool: ";
        QVERIFY2(lines.at(index).startsWith(label), qPrintable(lines.at(index)));
        const QByteArray place = lines.at(index).mid(label.size()).toUtf8();
        // The place is measured in bytes after conversion to UTF-8. Counting characters would
        // accept a value with umlauts that runs over its end.
        QCOMPARE(place.size(), headerFieldWidth(SessionLog::HeaderField(field)));
        // trimmed() takes off the padding, so the data rows can give just the visible value.
        QCOMPARE(QString::fromUtf8(place).trimmed(), shown);
        // Everything else as it was.
        QStringList unchanged = linesOf(before);
        unchanged.removeAt(index);
        QStringList others = lines;
        others.removeAt(index);
        QCOMPARE(others, unchanged);
    }

    // The note needs both the waiting text and a running write; the second and third row each take
    // one of the two away.
    void writeStillRunningNoteOnlyDuringAWrite_data()
    {
        QTest::addColumn<bool>("writing");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("noted");
        QTest::newRow("during a write") << true << "will wait again, forever" << true;
        QTest::newRow("outside a write") << false << "will wait again, forever" << false;
        QTest::newRow("another line during a write") << true << "Start \"dfu-util\"" << false;
    }
    void writeStillRunningNoteOnlyDuringAWrite()
    {
        QFETCH(bool, writing);
        QFETCH(QString, text);
        QFETCH(bool, noted);
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        SessionLog::setWriteRunning(writing);
        log->add(record(QtInfoMsg, text));
        // Reset before drain(), so whether a note follows has to be settled when the record is
        // added, not when the thread gets to write it. The flag is static and would otherwise stay
        // set for later tests.
        SessionLog::setWriteRunning(false);
        log->drain();
        const QStringList lines = linesOf(readAll(log->path()));
        QVERIFY(lines.last().contains(noted ? "the firmware write is still running" : text));
        // With a note the record is the last line but one, without it the last. The record itself
        // must be there in both cases, with its usual suffix.
        QVERIFY(lines.at(lines.size() - (noted ? 2 : 1)).endsWith(text + " (src/unit.cpp:7, void probe())"));
    }

    // The limit counts the session being opened: at the 21st start twenty files remain, the new
    // one among them.
    void newestTwentySessionsKept_data()
    {
        QTest::addColumn<int>("starts");
        QTest::addColumn<int>("kept");
        QTest::newRow("20 starts: all kept") << 20 << 20;
        QTest::newRow("21 starts: the oldest removed") << 21 << 20;
        QTest::newRow("25 starts") << 25 << 20;
    }
    void newestTwentySessionsKept()
    {
        QFETCH(int, starts);
        QFETCH(int, kept);
        // Files of other kinds in the folder stay.
        QVERIFY(QFile(m_dir->path() + "/upgrade-history.jsonl").open(QIODevice::WriteOnly));
        QVERIFY(QFile(m_dir->path() + "/logfile.txt").open(QIODevice::WriteOnly));
        // A fixed start instead of the current time, so the names are the same in each run. The
        // first three starts are at 9:00, 16:00 and 23:00, the fourth at 6:00 on the next day.
        const QDateTime first(QDate(2026, 3, 1), QTime(9, 0));
        QStringList names;
        for (int i = 0; i < starts; ++i) {
            QString error;
            // Seven hours apart, across day boundaries: the names sort by the start.
            SessionLog *log = SessionLog::open(m_dir->path(), first.addSecs(3600 * 7 * i), &error);
            QVERIFY2(log, qPrintable(error));
            names << QFileInfo(log->path()).fileName();
        }
        // Ends the last log before the folder is listed; each open() in the loop has already taken
        // the place of the log before it.
        SessionLog::closeCurrent();
        // Drops the names of the oldest sessions from the expected list: with 25 starts and 20
        // kept, mid(5) leaves the sixth to the last. With 20 starts, mid(0) is the whole list.
        QCOMPARE(sessionFiles(m_dir->path()), names.mid(starts - kept));
        QVERIFY(QFile::exists(m_dir->path() + "/upgrade-history.jsonl"));
        QVERIFY(QFile::exists(m_dir->path() + "/logfile.txt"));
    }

    // The name is built from the start time to the millisecond, so equal times ask for the same
    // name. The second log must get another one and leave the header of the first as it was.
    void twoStartsInTheSameMillisecondGetAFileEach()
    {
        const QDateTime start = QDateTime::currentDateTime();
        QString error;
        const QString first = SessionLog::open(m_dir->path(), start, &error)->path();
        const QString second = SessionLog::open(m_dir->path(), start, &error)->path();
        SessionLog::closeCurrent();
        QVERIFY(first != second);
        QCOMPARE(sessionFiles(m_dir->path()).size(), 2);
        QVERIFY(readAll(first).startsWith("# Vantora"));
    }

    // 11 MiB of records against the bound of 10 MiB.
    void boundedAtTenMebibytesWithALastLine()
    {
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        const QString filler(1000, QLatin1Char('x'));
        // 11264 records with 1000 characters of filler are at least 11264000 bytes, against a
        // bound of 10485760, so the log has to stop before the loop's records are all written.
        const int count = 11 * 1024;
        for (int i = 0; i < count; ++i)
            log->add(record(QtInfoMsg, QString::number(i) + ' ' + filler));
        log->drain();
        const QString path = log->path();
        const QByteArray bytes = readAll(path);
        QVERIFY2(bytes.size() <= 10 * 1024 * 1024, qPrintable(QString::number(bytes.size())));
        // The file must also come close to the bound. A record here is a little over 1000 bytes
        // long, so the 2200 bytes of slack are about two of them: room kept for the last line and
        // a record that no longer fitted.
        QVERIFY2(bytes.size() > 10 * 1024 * 1024 - 2200, qPrintable(QString::number(bytes.size())));
        const QStringList lines = linesOf(bytes);
        QCOMPARE(lines.last(),
                 QString("The session log has reached its limit of 10 MiB; later records are not "
                         "in this file."));
        // Whole records up to the bound, in order, nothing after the last line.
        const QString beforeLast = lines.at(lines.size() - 2);
        QVERIFY(beforeLast.endsWith(filler + " (src/unit.cpp:7, void probe())"));
        // Fields are split at spaces: 0 is the time, 1 is "Info:", 2 is the number the loop put in
        // front of the filler.
        const int lastWritten = beforeLast.section(' ', 2, 2).toInt();
        // Six header lines, the records from 0 to lastWritten, and the closing line. If the last
        // record were number 9, that would be 6 + 10 + 1 = 17 lines; a gap in the numbers would
        // make the count differ.
        QCOMPARE(lines.size(), 6 + lastWritten + 1 + 1);
        log->add(record(QtInfoMsg, "after the bound"));
        log->drain();
        QCOMPARE(readAll(path), bytes);
    }

    void unwritableFolderGivesAReason_data()
    {
        QTest::addColumn<QString>("below");
        QTest::newRow("a file in the folder's place") << "file";
        QTest::newRow("below a file") << "file/records";
    }
    void unwritableFolderGivesAReason()
    {
        QFETCH(QString, below);
        // The temporary QFile creates an empty file and closes it at the end of the statement. A
        // plain file where a folder is needed makes the creation fail also for root, which missing
        // permissions would not.
        QVERIFY(QFile(m_dir->path() + "/file").open(QIODevice::WriteOnly));
        QString error;
        QVERIFY(!SessionLog::open(m_dir->path() + "/" + below, QDateTime::currentDateTime(), &error));
        // The reason has to name the file that is in the way. For "file/records" this path is the
        // beginning of the one asked for, so the same check serves both rows.
        QVERIFY2(error.contains(QDir::toNativeSeparators(m_dir->path() + "/file")), qPrintable(error));
        QVERIFY(!SessionLog::current());
    }

    // Without the log window every record reaches the file and the handler that
    // was in place, unchanged.
    void handlerWritesTheFileAndForwards()
    {
        startServiceRecords();
        SessionLog *log = SessionLog::current();
        QVERIFY(log);
        QCOMPARE(QFileInfo(log->path()).absolutePath(), records());
        // startServiceRecords() announces the log's path as its first record, and that record is
        // forwarded too. The checks below therefore look at the list from index 1.
        QCOMPARE(forwarded, QStringList({ "This session's log: " + QDir::toNativeSeparators(log->path()) }));
        // Built by hand with file, line and function, because the qInfo() macro passes them only
        // in builds that keep the message context. One record is streamed and one formatted in
        // printf style, as both reach the handler by different calls.
        QMessageLogger("src/unit.cpp", 9, "void probe()").info() << "hello" << 42;
        QMessageLogger("src/unit.cpp", 10, "void probe()").warning("plain %d", 7);
        QCOMPARE(forwarded.mid(1), QStringList({ "hello 42", "plain 7" }));
        log->drain();
        const QStringList lines = linesOf(readAll(log->path()));
        QVERIFY2(lines.last().endsWith(" Warning: plain 7 (src/unit.cpp:10, void probe())"),
                 qPrintable(lines.last()));
        QVERIFY(lines.at(lines.size() - 2).endsWith(" Info: hello 42 (src/unit.cpp:9, void probe())"));
        // A second start in the same process (as the tests of the whole program do)
        // forwards to the same handler, not to itself.
        startServiceRecords();
        qInfo("again");
        QCOMPARE(forwarded.last(), QString("again"));
        // Had the second start taken its own handler for the earlier one, this text would come
        // through more than once or the handler would call itself without end.
        QCOMPARE(forwarded.count("again"), 1);
    }

    void unwritableDataFolderSaidOnceAndNothingStops()
    {
        // A file in the place of the data folder, so the records folder below it cannot be
        // created.
        QVERIFY(QFile(m_dir->path() + "/data").open(QIODevice::WriteOnly));
        startServiceRecords();
        QVERIFY(!SessionLog::current());
        // The single text is the reason for having no log. The start goes on without one:
        // current() is null and the handler still forwards.
        QCOMPARE(forwarded.size(), 1);
        QVERIFY2(forwarded.first().startsWith("No session log is kept: ")
                     && forwarded.first().contains("cannot"),
                 qPrintable(forwarded.first()));
    }

    // The history lives beside the session logs; the flow writes it.
    // One record a line, as it would have shown on a terminal: the context only
    // where the build has one, a tool's CR LF and its redrawn progress bar reduced
    // to what was last shown, its further lines timed and indented.
    void recordLinesAsTheFileHoldsThem_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("withContext");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no context in the build") << "hello" << false << QStringList({ "Info: hello" });
        QTest::newRow("context") << "hello" << true
                                 << QStringList({ "Info: hello (src/unit.cpp:7, void probe())" });
        // The CR LF at the very end closes the second line and does not open an empty third one.
        QTest::newRow("the tool's CR LF") << "line one\r\nline two\r\n"
                                          << false << QStringList({ "Info: line one", "    line two" });
        // A CR alone goes back to the start of the line, so each piece overwrites the one before
        // it: of the four pieces "done" is the last. The CR before the LF belongs to the line end
        // and does not erase it.
        QTest::newRow("a progress bar") << "Download\t[     ]   0%\r[==   ]  40%\r[=====] 100%\rdone\r\nnext"
                                        << false << QStringList({ "Info: done", "    next" });
        // Nothing follows the last CR, so what stood before it is still what a terminal shows, and
        // the line must not come out empty.
        QTest::newRow("a bar that ends in CR")
            << "[==   ]  40%\r[=====] 100%\r" << false << QStringList({ "Info: [=====] 100%" });
        QTest::newRow("further lines with context")
            << "first\nsecond" << true
            << QStringList({ "Info: first (src/unit.cpp:7, void probe())", "    second" });
    }
    void recordLinesAsTheFileHoldsThem()
    {
        QFETCH(QString, text);
        QFETCH(bool, withContext);
        QFETCH(QStringList, expected);
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        LogRecord r = record(QtInfoMsg, text);
        // Without the suffix the line must end with the text itself, not with empty brackets.
        if (!withContext) {
            r.file = QByteArray();
            r.function = QByteArray();
            r.line = 0;
        }
        log->add(r);
        // A further record shows where the one under test ends: surplus lines would come between
        // the two and spoil the count below.
        log->add(record(QtInfoMsg, "after"));
        log->drain();
        const QByteArray bytes = readAll(log->path());
        QVERIFY(!bytes.contains('\r'));
        // Skips the six header lines, so index 0 is the first line of the record under test.
        const QStringList lines = linesOf(bytes).mid(6);
        QCOMPARE(lines.size(), expected.size() + 1);
        const QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (.*)$");
        for (int i = 0; i < expected.size(); ++i) {
            const QRegularExpressionMatch match = stamp.match(lines.at(i));
            QVERIFY2(match.hasMatch(), qPrintable(lines.at(i)));
            QCOMPARE(match.captured(1), expected.at(i));
        }
        QVERIFY(lines.last().endsWith(" Info: after (src/unit.cpp:7, void probe())"));
    }

    // A tool's whole output of 4 MiB as one record: cut, with its size, and the log
    // goes on to its bound with later records.
    void oversizedRecordCutWithItsSize()
    {
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        QString output;
        // Each line is 8 characters of number, a space, 70 letters and a newline: 80 bytes. The
        // loop ends after 52429 lines, at 4194320 bytes, the first multiple of 80 that reaches 4
        // MiB.
        for (int i = 0; output.size() < 4 * 1024 * 1024; ++i)
            output += QString("%1 ").arg(i, 8) + QString(70, 'o') + '\n';
        // Three such records are over 12 million bytes, more than the bound of the whole log. Only
        // if each is cut is there room for "later" and no line about the limit.
        for (int run = 0; run < 3; ++run)
            log->add(record(QtInfoMsg, "Exit with -1 returned: " + output));
        log->add(record(QtInfoMsg, "later"));
        log->drain();
        const QByteArray bytes = readAll(log->path());
        // Three cut records may take up to the limit each; the fourth share leaves room for the
        // header, the notes and the last record.
        QVERIFY2(bytes.size() < 4 * sessionLogRecordLimitBytes, qPrintable(QString::number(bytes.size())));
        const QString note = QString("[cut: the record held %1 bytes; the rest is not in this file]")
                                 .arg(output.toUtf8().size() + 23);
        QCOMPARE(QString::fromUtf8(bytes).count(note), 3);
        QVERIFY(linesOf(bytes).last().endsWith("Info: later (src/unit.cpp:7, void probe())"));
        QVERIFY(!bytes.contains("limit of 10 MiB"));
    }

#ifdef Q_OS_LINUX
    // Serials, the home path and temporary paths: the user's own, also in a folder
    // an earlier version made world-readable.
    void recordsAreTheUsersOwn()
    {
        QVERIFY(QDir().mkpath(m_dir->path() + "/records"));
        // Qt's permission flags use one hex digit each for owner, user, group and others, so
        // 0x7755 is mode 0755: group and others may read the folder and enter it.
        QVERIFY(QFile::setPermissions(m_dir->path() + "/records", QFile::Permissions(0x7755)));
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path() + "/records", QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        struct stat folder = {};
        struct stat file = {};
        QCOMPARE(::stat(QFile::encodeName(m_dir->path() + "/records").constData(), &folder), 0);
        QCOMPARE(::stat(QFile::encodeName(log->path()).constData(), &file), 0);
        // The mask keeps the set-user, set-group and sticky bits besides the nine permission bits,
        // so a stray one of them fails the check too. open() has to tighten a folder that exists
        // already, not just create new ones with the right mode.
        QCOMPARE(int(folder.st_mode & 07777), 0700);
        QCOMPARE(int(file.st_mode & 07777), 0600);
    }

    // A clock set wrong gives a name far in the future; the age of a file is how
    // long ago it was written. A log that a running copy holds is never removed.
    void oldestByAgeRemovedButNeverAHeldOne()
    {
        // Makes a small log file with a chosen age. The time is set after close(), since a write
        // that reaches the file later would make it new again. A failure gives an empty path,
        // which then fails the checks for files that must exist.
        const auto makeLog = [this](const QString &name, qint64 secondsAgo) {
            const QString path = m_dir->path() + "/" + name;
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return QString();
            file.write("# Vantora\n");
            file.close();
            const time_t when = time_t(QDateTime::currentSecsSinceEpoch() - secondsAgo);
            const struct utimbuf times = { when, when };
            ::utime(QFile::encodeName(path).constData(), &times);
            return path;
        };
        // By name this would be the newest of all, by age it is the oldest. It has to go, which a
        // removal that sorts by name would not do.
        const QString future = makeLog("session-20991231-235959-999.log", 100 * 86400);
        const QString held = makeLog("session-20200101-000000-000.log", 90 * 86400);
        QStringList recent;
        // Nineteen files written 19 to 1 seconds ago. With the two above and the log opened below
        // there are 22, two more than are kept: the two oldest by age are the one from the future
        // and the held one.
        for (int i = 0; i < 19; ++i)
            recent << makeLog(QString("session-20260301-0900%1-000.log").arg(i, 2, 10, QChar('0')), 19 - i);
        // A lock taken with flock() belongs to the opened file, not to the process, so this
        // descriptor stands for another running copy although it is in the same process. LOCK_NB
        // makes a lock that cannot be had fail at once instead of waiting.
        const int descriptor = ::open(QFile::encodeName(held).constData(), O_RDWR | O_CLOEXEC);
        QVERIFY(descriptor >= 0);
        QCOMPARE(::flock(descriptor, LOCK_EX | LOCK_NB), 0);
        QString error;
        SessionLog *log = SessionLog::open(m_dir->path(), QDateTime::currentDateTime(), &error);
        QVERIFY2(log, qPrintable(error));
        const QString own = log->path();
        // The descriptor is closed after this and not before open(), since closing it gives up the
        // lock that protects the held file.
        SessionLog::closeCurrent();
        ::close(descriptor);
        QVERIFY2(!QFile::exists(future), "the oldest by age stays");
        QVERIFY2(QFile::exists(held), "the log a running copy holds was removed");
        QVERIFY(QFile::exists(own));
        // The held log stays over the limit and no newer one is removed in its stead, so 21 files
        // are left.
        for (const QString &path : recent)
            QVERIFY2(QFile::exists(path), qPrintable(path));
    }

    // Records into a file system that is full from the start and one that fills
    // during the run: said once, and the program goes on.
    void fullDiskSaidOnce_data()
    {
        QTest::addColumn<bool>("fullAtStart");
        QTest::newRow("full at the start") << true;
        QTest::newRow("fills during the run") << false;
    }
    void fullDiskSaidOnce()
    {
        QFETCH(bool, fullAtStart);
        const QString mountPoint = m_dir->path() + "/data";
        QVERIFY(QDir().mkpath(mountPoint));
        // A small file system of its own, so it can be filled without touching the real disk.
        if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("no tmpfs can be mounted here (needs root)");
        // Unmounts on each way out of the test, also when a check fails, and before cleanup()
        // deletes the folder it is mounted in. MNT_DETACH is needed because the log may still have
        // its file open there; a plain unmount would be refused as busy.
        struct Unmount
        {
            QByteArray path;
            ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
        } unmount { QFile::encodeName(mountPoint) };
        if (fullAtStart) {
            QFile filler(mountPoint + "/filler");
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            // flush() is part of the condition because QFile buffers: write() can succeed with the
            // disk already full, and the error shows when the buffer is handed to the system.
            while (filler.write(block) == block.size() && filler.flush()) { }
        }
        startServiceRecords();
        if (fullAtStart) {
            QVERIFY(!SessionLog::current());
            QCOMPARE(forwarded.size(), 1);
            QVERIFY2(forwarded.first().startsWith("No session log is kept: ")
                         && forwarded.first().contains("No space left on device"),
                     qPrintable(forwarded.first()));
            // The failed start must not leave an empty or half-written log file behind.
            QVERIFY(sessionFiles(records()).isEmpty());
            return;
        }
        QVERIFY(SessionLog::current());
        const QString filler(1000, QLatin1Char('x'));
        // 400 records of more than 1000 bytes are over 400000 bytes, against the 262144 that the
        // file system holds.
        for (int i = 0; i < 400; ++i)
            qInfo().noquote() << i << filler;
        SessionLog::drainCurrent();
        // The notice comes from the log's own thread, so it is waited for, up to 15 seconds,
        // rather than expected at once.
        QTRY_COMPARE_WITH_TIMEOUT(forwarded.filter("has stopped").size(), 1, 15000);
        const QString said = forwarded.filter("has stopped").first();
        // A log that has stopped remains the current one, so its path can still be asked for here.
        QVERIFY2(said.startsWith("The session log " + SessionLog::current()->path() + " has stopped (")
                     && said.endsWith("; later records are not in it."),
                 qPrintable(said));
        qInfo() << "after the stop";
        SessionLog::drainCurrent();
        // The text of the record above does not contain "has stopped", so it cannot be mistaken
        // for a second notice.
        QCOMPARE(forwarded.filter("has stopped").size(), 1);
    }

    // A FIFO where a record file would go: refused at once, never waited on.
    void specialFileNeverBlocks()
    {
        const QString path = m_dir->path() + "/fifo";
        // Opening a FIFO for writing normally waits until somebody reads from it. Without a
        // refusal this test would hang, and so would the program's start.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        QFile file;
        QString error;
        QVERIFY(!openPrivateFileForAppend(file, path, false, &error));
        QVERIFY2(error.contains(path), qPrintable(error));
        // The link points to a file that does not exist. An open that followed it would create
        // that file, which the last check would find.
        QCOMPARE(::symlink(QFile::encodeName(m_dir->path() + "/target").constData(),
                           QFile::encodeName(m_dir->path() + "/link").constData()),
                 0);
        QVERIFY(!openPrivateFileForAppend(file, m_dir->path() + "/link", false, &error));
        QVERIFY(!QFile::exists(m_dir->path() + "/target"));
    }
#endif

    // A log that reaches its bound says so once where the records go besides the
    // file (standard error, in the program), not only in its own last line.
    void boundReachedSaidOnce()
    {
        startServiceRecords();
        QVERIFY(SessionLog::current());
        QString error;
        // This start's log, opened again with a bound of 1 MiB. The records are
        // handed to it directly: only its writer's thread forwards anything then.
        SessionLog *log = SessionLog::open(records(), QDateTime::currentDateTime(), &error, 1024 * 1024,
                                           SessionLog::KeepOldLogs);
        QVERIFY2(log, qPrintable(error));
        // Leaves out what startServiceRecords() has forwarded already, so the comparison below
        // covers just what the second log says.
        const int forwardedBefore = forwarded.size();
        const QString filler(1000, QLatin1Char('x'));
        for (int i = 0; i < 1500; ++i)
            log->add(record(QtInfoMsg, QString::number(i) + ' ' + filler));
        // Also needed for the list: the writer's thread appends to forwarded, and drain() lets it
        // finish before the test reads it.
        log->drain();
        const QString said = "The session log " + QDir::toNativeSeparators(log->path())
            + " has reached its limit of 1 MiB; later records are not in it.";
        QCOMPARE(forwarded.mid(forwardedBefore), QStringList({ said }));
        const QByteArray bytes = readAll(log->path());
        QVERIFY2(bytes.size() <= 1024 * 1024, qPrintable(QString::number(bytes.size())));
        QCOMPARE(
            linesOf(bytes).last(),
            QString("The session log has reached its limit of 1 MiB; later records are not in this file."));
        // The log is full by now: the added records must neither repeat the notice nor change one
        // byte of the file.
        for (int i = 0; i < 100; ++i)
            log->add(record(QtInfoMsg, "after the bound"));
        log->drain();
        QCOMPARE(forwarded.mid(forwardedBefore), QStringList({ said }));
        QCOMPARE(readAll(log->path()), bytes);
    }

    // A copy refused beside a running one keeps no log, and twenty of them push
    // none of the earlier ones out.
    void refusedStartsRemoveNoLog()
    {
        QStringList earlier;
        // Fills the folder exactly to the limit with sessions marked by keepServiceRecords(), so a
        // single file too many would already push one out.
        for (int i = 0; i < sessionLogsKept; ++i) {
            startServiceRecords();
            QVERIFY(SessionLog::current());
            keepServiceRecords();
            earlier << QFileInfo(SessionLog::current()->path()).fileName();
            stopServiceRecords();
        }
        // If a start removed old logs before it was known to go on, each round would cost one of
        // the earlier files. discardServiceRecords() must also take away its own file, or the
        // listing would hold more names than expected.
        for (int i = 0; i < 21; ++i) {
            startServiceRecords();
            discardServiceRecords();
            QVERIFY(!SessionLog::current());
        }
        // Sorted because sessionFiles() lists by name, while the list was filled in the order of
        // the starts.
        earlier.sort();
        QCOMPARE(sessionFiles(records()), earlier);
    }

    // After the finish request (Escape or Q) the log window gets nothing more, the
    // session log everything, and the records go on to Qt's own output (standard
    // error), not to the handler that was in place.
    void afterTheLogWindowEveryRecordStillInTheFile()
    {
        startServiceRecords();
        SessionLog *log = SessionLog::current();
        QVERIFY(log);
        sendRecordsToLogWindow();
        stopRecordsToLogWindow();
        // Counted after the window has been stopped, so that records forwarded up to then do not
        // matter.
        const int forwardedBefore = forwarded.size();
        qInfo("Msg-handler reset");
        qInfo("The firmware write ended");
        log->drain();
        const QStringList lines = linesOf(readAll(log->path()));
        // contains() and not endsWith(), as the macro adds file and line only in some builds.
        QVERIFY(lines.at(lines.size() - 2).contains("Info: Msg-handler reset"));
        QVERIFY(lines.last().contains("Info: The firmware write ended"));
        // Qt's own output, as the reset means, not the handler that was in place.
        QCOMPARE(forwarded.size(), forwardedBefore);
    }

    void historyIsKeptInTheRecordsFolder()
    {
        QCOMPARE(upgradeHistoryPath(), records() + "/upgrade-history.jsonl");
    }
};

// A QCoreApplication is enough, as no test opens a window, and it lets the tests run without a
// display. The moc output is included below because the class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TestServiceRecords)
#include "test_servicerecords.moc"
