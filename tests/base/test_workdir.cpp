/*
 * Checks how the program sets up, fills and clears its working directory, working on real files in
 * temporary folders and on the resources embedded in the test binary. Most tests make a fresh
 * QTemporaryDir, call one function of the code under test, then compare its return value, the log
 * text caught by a MessageCapture and what is left on disk. The global workDir and the fileNames
 * table are shared by the whole run, so a test that changes them has to put them back. Two tests
 * build WorkDir objects of their own, in an inner block, to see what remains once the object is
 * gone.
 */
#include "messagecapture.h"
#include "platform.h"
#include "workdir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QResource>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

// QtTest runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once for each row
// and reads its columns with QFETCH.
class TestWorkDir : public QObject
{
    Q_OBJECT

    static QByteArray contents(const QString &path)
    {
        // A file that cannot be opened reads as empty, just like an empty file. Comparing two
        // results therefore proves nothing if both files are missing, which is why some callers
        // also check a size or that a file exists.
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Of the whole pages inside the embedded file's data, how many are resident in
    // this process (mapped in its page table), read from /proc/self/pagemap.
    static int residentPages(const QString &resource, int *pages)
    {
        *pages = 0;
#ifdef Q_OS_LINUX
        // The QResource gives the address of the data inside the loaded program, so looking up its
        // pages does not read them. Reading them here would make them resident and spoil the
        // count.
        const QResource embedded(resource);
        const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
        // The start is rounded up and the end down, because the pages at the edges also hold
        // neighbouring data and may be resident on its account. With 4096-byte pages, data at
        // 0x1100 of size 0x3000 gives begin 0x2000 and end 0x4000, so two pages count. Data that
        // fills no whole page leaves the loop with nothing to do.
        const quintptr begin = (quintptr(embedded.data()) + page - 1) & ~(page - 1);
        const quintptr end = (quintptr(embedded.data()) + quintptr(embedded.size())) & ~(page - 1);
        // Unbuffered keeps QFile from reading ahead, so each entry is fetched at the moment it is
        // asked for.
        QFile pagemap("/proc/self/pagemap");
        // Failure is -1 and not 0, as 0 is the result the caller hopes for after an extraction.
        if (!pagemap.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return -1;
        int resident = 0;
        for (quintptr address = begin; address < end; address += page) {
            quint64 entry = 0;
            // The pagemap holds one 8-byte entry for each virtual page, indexed by page number:
            // address 0x2000 with 4096-byte pages is page 2, at offset 16.
            if (!pagemap.seek(qint64(address / page * 8))
                || pagemap.read(reinterpret_cast<char *>(&entry), 8) != 8)
                return -1;
            ++*pages;
            // Bit 63 of an entry is set when the page is present in memory.
            if (entry >> 63)
                ++resident;
        }
        return resident;
#else
        Q_UNUSED(resource)
        return -1;
#endif
    }

private slots:
    void workingDirectoryIsPrivateAndNamedUpgrade()
    {
        QVERIFY(workDir.isValid());
        const QFileInfo info(workDir.path());
        QCOMPARE(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QVERIFY2(QRegularExpression("^upgrade_[A-Za-z0-9]{6}$").match(info.fileName()).hasMatch(),
                 qPrintable(info.fileName()));
        // File paths are built as the directory, a slash and a name, so a trailing slash here
        // would double it.
        QVERIFY(!workDir.path().endsWith('/'));
        QCOMPARE(workFilePath(UploadedOtp), workDir.path() + "/uploaded_OTP.bin");
    }

    void fileNamesAreFixed()
    {
        QCOMPARE(fileNames.value(FirmwareDfu), QString("firmware.dfu"));
        QCOMPARE(fileNames.value(FirmwareBin), QString("firmware.bin"));
        QCOMPARE(fileNames.value(UploadedFw), QString("uploaded_FW.bin"));
        QCOMPARE(fileNames.value(UploadedFwInfo), QString("uploaded_FW_info.bin"));
        QCOMPARE(fileNames.value(UploadedOtp), QString("uploaded_OTP.bin"));
        // The unpacked tool must carry the name the runner starts it by.
        QCOMPARE(fileNames.value(DfuUtilExe),
                 currentPlatform() == Platform::Windows ? QString("dfu-util.exe") : QString("dfu-util"));
        QCOMPARE(toolPath(), workDir.path() + "/" + fileNames.value(DfuUtilExe));
    }

    void extractionCopiesTheEmbeddedFilesInOrder()
    {
        QTemporaryDir dir;
        MessageCapture log;
        QVERIFY(extractResourcesTo(dir, { FirmwareDfu, FirmwareBin, DfuUtilExe }, true));
        QCOMPARE(log.texts(QtDebugMsg),
                 QStringList({ "Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                               QString("Extracted  \"%1\"").arg(dfuUtilExeName) }));
        // Hidden files are listed too, so this also shows that plain extraction adds nothing
        // beyond the three files asked for.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
        for (FileId id : { FirmwareDfu, FirmwareBin, DfuUtilExe }) {
            const QString copy = dir.path() + "/" + fileNames.value(id);
            QCOMPARE(contents(copy), contents(":resources/" + fileNames.value(id)));
            // The copies are expected without the owner's write permission.
            QVERIFY(!(QFile(copy).permissions() & QFileDevice::WriteOwner));
        }
        // Guards the comparison above, which would also hold if both sides had failed to read and
        // come back empty.
        QVERIFY(contents(dir.path() + "/firmware.bin").size() > 0);
    }

    // The embedded files' pages are handed back as they are unpacked, so that the
    // program's memory does not grow with the image; the copies stay byte for byte.
    void extractionHandsBackTheEmbeddedPages()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("the resident pages are read from Linux's /proc");
        QTemporaryDir dir;
        const QList<FileId> ids = { FirmwareDfu, FirmwareBin, DfuUtilExe };
        QVERIFY(extractResourcesTo(dir, ids, true));
        int wholePages = 0;
        for (FileId id : ids) {
            int pages = 0;
            // This has to come before anything reads the embedded data again, since a read brings
            // the pages back. A failed lookup gives -1 and fails here as well.
            QCOMPARE(residentPages(":resources/" + fileNames.value(id), &pages), 0);
            wholePages += pages;
        }
        // Keeps the zeros above from being empty ones: with no whole pages to look at, the count
        // would be 0 whatever the extraction did. With 4096-byte pages this asks for more than
        // 409600 bytes.
        QVERIFY(wholePages > 100);
        // Reading them again brings them back, byte for byte (and shows that the
        // check sees resident pages).
        int resident = 0;
        // Here the order is reversed: contents() reads the embedded file first, and only then are
        // its pages counted.
        for (FileId id : ids) {
            const QString embedded = ":resources/" + fileNames.value(id);
            QCOMPARE(contents(dir.path() + "/" + fileNames.value(id)), contents(embedded));
            int pages = 0;
            resident += residentPages(embedded, &pages);
        }
        QCOMPARE(resident, wholePages);
    }

    void secondExtractionFailsForEveryFile_data()
    {
        QTest::addColumn<bool>("strict");
        QTest::newRow("strict") << true;
        QTest::newRow("lenient") << false;
    }
    void secondExtractionFailsForEveryFile()
    {
        QFETCH(bool, strict);
        QTemporaryDir dir;
        // Fills the directory, so that the second call finds both names taken.
        QVERIFY(extractResourcesTo(dir, { FirmwareBin, FirmwareDfu }, true));
        MessageCapture log;
        // Strict decides only the return value: the same two failures give false when strict and
        // true when lenient.
        QCOMPARE(extractResourcesTo(dir, { FirmwareBin, FirmwareDfu }, strict), !strict);
        // Both files are reported in either mode, so strict does not stop at the first failure.
        // The messages follow the order of the list passed in.
        QCOMPARE(
            log.texts(QtInfoMsg),
            QStringList({ "Failed to extract  \"firmware.bin\"", "Failed to extract  \"firmware.dfu\"" }));
    }

    void unknownIdFailsWithAnEmptyName()
    {
        QTemporaryDir dir;
        // The largest value the enumeration can hold (0 to 7) has no name; a
        // larger one would be undefined behaviour before the call.
        const FileId unknown = FileId(7);
        MessageCapture log;
        QVERIFY(!extractResourcesTo(dir, { unknown, FirmwareBin }, true));
        QCOMPARE(log.texts(QtInfoMsg), QStringList({ "Failed to extract  \"\"" }));
        // The unknown id comes first in the list, yet the file after it is still unpacked.
        QVERIFY(QFile::exists(dir.path() + "/firmware.bin"));
        // After the call the shared table holds an entry for the unknown id. It is taken out again
        // so that later tests see the table as it was.
        QVERIFY(fileNames.contains(unknown));
        fileNames.remove(unknown);
    }

    void invalidDirectoryCopiesNothing()
    {
        // QTemporaryDir does not create missing parent folders, so this one is invalid from the
        // start.
        QTemporaryDir dir(QDir::tempPath() + "/no-such-parent-dir-for-test/upgrade_XXXXXX");
        QVERIFY(!dir.isValid());
        MessageCapture log;
        // Lenient mode forgives files that fail, not a missing directory: the result is false even
        // so, and the single message shows that no file was tried.
        QVERIFY(!extractResourcesTo(dir, { FirmwareBin }, false));
        QCOMPARE(log.texts().size(), 1);
        QVERIFY(log.texts().first().startsWith("Failed to create temporary directory: \""));
    }

    void makeExecutableAddsExecuteBits()
    {
        if (currentPlatform() == Platform::Windows)
            QSKIP("Windows has no execute bits: whether a file starts depends on its name");
        QTemporaryDir dir;
        const QString path = dir.path() + "/tool";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Read-only for everyone, 0444, so that the checks below can tell added execute bits from
        // a mode that was simply replaced.
        QVERIFY(
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        MessageCapture log;
        QVERIFY(makeExecutable(path));
        QCOMPARE(log.texts(QtDebugMsg),
                 QStringList({ "Changing file permissions to make it executable: \"" + path + "\"" }));
        const QFileDevice::Permissions permissions = QFile(path).permissions();
        QVERIFY(permissions & QFileDevice::ExeUser);
        QVERIFY(permissions & QFileDevice::ExeGroup);
        QVERIFY(permissions & QFileDevice::ExeOther);
        // Execute bits are added and write permission is not: 0555 passes here, 0755 would not.
        QVERIFY(!(permissions & QFileDevice::WriteOwner));
    }

    void makeExecutableOnMissingFileWarns()
    {
        MessageCapture log;
        QVERIFY(!makeExecutable("/nonexistent/dfu-util"));
        QCOMPARE(
            log.texts(QtWarningMsg),
            QStringList({ "Failed to mark file (doesn't exist) as executable: \"/nonexistent/dfu-util\"" }));
    }

    void staleFileRemoval_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("regular file") << "file" << true;
        // The result says whether the path is free afterwards, not whether something was deleted,
        // so a missing file counts as success.
        QTest::newRow("nothing there") << "none" << true;
        // The link's target is never created. QFile::exists() follows links and reports false for
        // such a path, although the name is still taken.
        QTest::newRow("dangling link") << "link" << true;
        QTest::newRow("directory in the way") << "directory" << false;
    }
    void staleFileRemoval()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.path() + "/uploaded_OTP.bin";
        if (kind == "file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("stale");
        } else if (kind == "link") {
            QVERIFY(QFile::link(dir.path() + "/gone", path));
        } else if (kind == "directory") {
            // Creates the directory at the path itself with another inside it, so it is not empty.
            QVERIFY(QDir().mkpath(path + "/inside"));
        }
        QFETCH(bool, removed);
        QCOMPARE(removeStaleFile(path), removed);
    }

    // The mark is the first entry of a working directory, before anything is
    // unpacked into it, and stays until the directory goes.
    void workingDirectoryIsMarkedFirst()
    {
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        QString path;
        {
            WorkDir fresh(parent.path());
            QVERIFY(fresh.isValid());
            QVERIFY(fresh.isMarked());
            path = fresh.path();
            QCOMPARE(workDirMarkName, QString(".vantora-upgrade-workdir"));
            // The mark's name starts with a dot, so without QDir::Hidden the listing would miss it
            // on Unix.
            QCOMPARE(
                QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                QStringList { workDirMarkName });
            QCOMPARE(contents(path + "/" + workDirMarkName), workDirMarkText);
            QVERIFY(workDirMarkText.endsWith('\n') && workDirMarkText.contains("Vantora"));

            QTemporaryDir other;
            QVERIFY(other.isValid());
            QString error;
            // Nothing was unpacked before the move, so the firmware.bin found afterwards comes
            // from the id list given here. The new directory has its own mark and the old one is
            // gone.
            QVERIFY2(fresh.moveTo(other.path(), { FirmwareBin }, &error), qPrintable(error));
            QVERIFY(fresh.isMarked());
            QVERIFY(!QFileInfo::exists(path));
            QCOMPARE(QDir(fresh.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                     QStringList({ workDirMarkName, "firmware.bin" }));
            QCOMPARE(contents(fresh.path() + "/" + workDirMarkName), workDirMarkText);
            path = fresh.path();
        }
        // Its own directory, mark and all, goes with the program.
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // What the start-up sweep finds in a folder: only a marked directory that holds
    // nothing but the program's own files goes; everything else stays as it is,
    // whatever its name. Entries: "mark" (the mark), "mark:other" (a file of the
    // mark's name with other text), "dir:name" (a folder with a file in it), or a
    // file's name.
    void sweepRemovesOnlyTheProgramsOwn_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<bool>("removed");
        const QStringList programFiles = { dfuUtilExeName,     "firmware.dfu",         "firmware.bin",
                                           "uploaded_OTP.bin", "uploaded_FW_info.bin", "uploaded_FW.bin" };
        QTest::newRow("left by a killed run")
            << "upgrade_Ab3dE9" << QStringList("mark") + programFiles << true;
        // The mark alone is enough, as a run can end between marking its directory and unpacking
        // the first file.
        QTest::newRow("killed right after it was marked") << "upgrade_Ab3dE9" << QStringList("mark") << true;
        QTest::newRow("the program's files, no mark") << "upgrade_Ab3dE9" << programFiles << false;
        QTest::newRow("upgrade_photos")
            << "upgrade_photos" << QStringList({ "IMG_0001.jpg", "IMG_0002.jpg" }) << false;
        QTest::newRow("upgrade_backup with notes") << "upgrade_backup" << QStringList("notes.txt") << false;
        QTest::newRow("upgrade_2024Q1, empty") << "upgrade_2024Q1" << QStringList() << false;
        QTest::newRow("marked, with a file of someone else's")
            << "upgrade_Ab3dE9" << QStringList({ "mark", "firmware.bin", "notes.txt" }) << false;
        QTest::newRow("marked, with a folder inside")
            << "upgrade_Ab3dE9" << QStringList({ "mark", "firmware.bin", "dir:deeper" }) << false;
        // A matching name does not suffice: the entry must also be a file.
        QTest::newRow("marked, a folder named like a file of the program's")
            << "upgrade_Ab3dE9" << QStringList({ "mark", "dir:uploaded_FW.bin" }) << false;
        QTest::newRow("a mark with another text")
            << "upgrade_Ab3dE9" << QStringList({ "mark:other", "firmware.bin" }) << false;
        QTest::newRow("a folder for the mark")
            << "upgrade_Ab3dE9" << QStringList({ "dir:" + workDirMarkName, "firmware.bin" }) << false;
    }
    void sweepRemovesOnlyTheProgramsOwn()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, entries);
        QFETCH(bool, removed);
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        const QString path = parent.path() + "/" + name;
        QVERIFY(QDir().mkpath(path));
        // Maps each file's path, relative to the directory, to its bytes. It drives the writing
        // below and later the check that nothing was changed.
        QMap<QString, QByteArray> written;
        for (const QString &entry : qAsConst(entries)) {
            if (entry == "mark") {
                written.insert(workDirMarkName, workDirMarkText);
            } else if (entry == "mark:other") {
                written.insert(workDirMarkName, "my notes\n");
            } else if (entry.startsWith("dir:")) {
                // Cuts off the four characters of "dir:", so "dir:deeper" makes the folder deeper
                // and the file deeper/inside.txt. The folder is made here because opening a file
                // for writing does not create its parents.
                QVERIFY(QDir().mkpath(path + "/" + entry.mid(4)));
                written.insert(entry.mid(4) + "/inside.txt", "inside");
            } else {
                written.insert(entry, entry.toUtf8() + " of the test");
            }
        }
        for (auto it = written.constBegin(); it != written.constEnd(); ++it) {
            // The file is closed at the end of each round, so everything is on disk before the
            // sweep looks.
            QFile file(path + "/" + it.key());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(it.value()), qint64(it.value().size()));
        }

        MessageCapture log;
        // The sweep is given the parent folder, finds candidates in it and returns the paths it
        // removed.
        const QStringList gone = removeStaleWorkDirsIn({ parent.path() });
        QCOMPARE(gone, removed ? QStringList { path } : QStringList());
        QCOMPARE(QFileInfo(path).isDir(), !removed);
        QCOMPARE(
            log.count("Removed the working directory of an earlier run: " + QDir::toNativeSeparators(path)),
            removed ? 1 : 0);
        // Leaving a directory alone is a decision and not a failed removal, so it must not be
        // logged as one.
        QCOMPARE(log.count("Could not remove"), 0);
        if (!removed) {
            for (auto it = written.constBegin(); it != written.constEnd(); ++it)
                QCOMPARE(contents(path + "/" + it.key()), it.value());
            // Nothing added either.
            QStringList topLevel;
            // Reduces each path to its first part, deeper/inside.txt to deeper, to match a listing
            // that does not descend. QDir::Name is passed below so that the listing is ordered
            // like the sorted list.
            for (const QString &key : written.keys())
                topLevel << key.section('/', 0, 0);
            topLevel.removeDuplicates();
            topLevel.sort();
            QCOMPARE(QDir(path).entryList(
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
                     topLevel);
        }
    }

    // A copy that is running keeps its directory from every other copy's sweep, also
    // while no tool runs in it (on Windows a copy in simulator mode, which takes no
    // instance lock, could sweep it away between two of the running copy's listings).
    void sweepLeavesARunningCopysDirectory()
    {
        QTemporaryDir parent;
        QVERIFY(parent.isValid());
        QString path;
        {
            WorkDir running(parent.path());
            QVERIFY(running.isValid());
            path = running.path();
            QString error;
            // The directory now holds the mark and the program's files only, much like the row
            // "left by a killed run", which the sweep does remove. What differs is that a live
            // WorkDir still owns it.
            QVERIFY2(extractResourcesTo(running.directory(), { FirmwareDfu, FirmwareBin, DfuUtilExe }, true,
                                        &error),
                     qPrintable(error));
            MessageCapture log;
            QCOMPARE(removeStaleWorkDirsIn({ parent.path() }), QStringList());
            QCOMPARE(log.count("Removed the working directory"), 0);
            QCOMPARE(contents(path + "/firmware.bin"), contents(":resources/firmware.bin"));
            QCOMPARE(contents(path + "/" + dfuUtilExeName), contents(":resources/" + dfuUtilExeName));
            QCOMPARE(contents(path + "/" + workDirMarkName), workDirMarkText);
        }
        // Once the owner is destroyed the directory goes, without a sweep.
        QVERIFY(!QFileInfo::exists(path));
    }

    void platformText()
    {
        // The leading :: is needed because this slot has the same name as the free function and
        // hides it inside the class.
        QCOMPARE(::platformText(Platform::Linux), QString("Linux"));
        QCOMPARE(::platformText(Platform::MacOS), QString("macOS"));
        QCOMPARE(::platformText(Platform::Windows), QString("windows"));
        QCOMPARE(::platformText(Platform::Unknown), QString("unknown"));
        // A value without a name gives an empty string, not "unknown".
        QCOMPARE(::platformText(Platform(7)), QString());
        MessageCapture log;
        // Streaming a Platform prints its text without the quotes that qInfo() puts around a
        // QString.
        qInfo() << "Compiled for platform (OS):" << Platform::Windows << "with 'DEBUG'";
        QCOMPARE(log.texts().first(), QString("Compiled for platform (OS): windows with 'DEBUG'"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include has to follow
// the class, because Q_OBJECT is used in a source file and the generated code needs the full
// definition.
QTEST_GUILESS_MAIN(TestWorkDir)
#include "test_workdir.moc"
