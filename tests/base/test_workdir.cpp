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

class TestWorkDir : public QObject
{
    Q_OBJECT

    static QByteArray contents(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Of the whole pages inside the embedded file's data, how many are resident in
    // this process (mapped in its page table), read from /proc/self/pagemap.
    static int residentPages(const QString &resource, int *pages)
    {
        *pages = 0;
#ifdef Q_OS_LINUX
        const QResource embedded(resource);
        const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
        const quintptr begin = (quintptr(embedded.data()) + page - 1) & ~(page - 1);
        const quintptr end = (quintptr(embedded.data()) + quintptr(embedded.size())) & ~(page - 1);
        QFile pagemap("/proc/self/pagemap");
        if (!pagemap.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return -1;
        int resident = 0;
        for (quintptr address = begin; address < end; address += page) {
            quint64 entry = 0;
            if (!pagemap.seek(qint64(address / page * 8))
                || pagemap.read(reinterpret_cast<char *>(&entry), 8) != 8)
                return -1;
            ++*pages;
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
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
        for (FileId id : { FirmwareDfu, FirmwareBin, DfuUtilExe }) {
            const QString copy = dir.path() + "/" + fileNames.value(id);
            QCOMPARE(contents(copy), contents(":resources/" + fileNames.value(id)));
            QVERIFY(!(QFile(copy).permissions() & QFileDevice::WriteOwner));
        }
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
            QCOMPARE(residentPages(":resources/" + fileNames.value(id), &pages), 0);
            wholePages += pages;
        }
        QVERIFY(wholePages > 100);
        // Reading them again brings them back, byte for byte (and shows that the
        // check sees resident pages).
        int resident = 0;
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
        QVERIFY(extractResourcesTo(dir, { FirmwareBin, FirmwareDfu }, true));
        MessageCapture log;
        QCOMPARE(extractResourcesTo(dir, { FirmwareBin, FirmwareDfu }, strict), !strict);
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
        QVERIFY(QFile::exists(dir.path() + "/firmware.bin"));
        QVERIFY(fileNames.contains(unknown));
        fileNames.remove(unknown);
    }

    void invalidDirectoryCopiesNothing()
    {
        QTemporaryDir dir(QDir::tempPath() + "/no-such-parent-dir-for-test/upgrade_XXXXXX");
        QVERIFY(!dir.isValid());
        MessageCapture log;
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
        QTest::newRow("nothing there") << "none" << true;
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
            QVERIFY(QDir().mkpath(path + "/inside"));
        }
        QFETCH(bool, removed);
        QCOMPARE(removeStaleFile(path), removed);
    }

    void platformText()
    {
        QCOMPARE(::platformText(Platform::Linux), QString("Linux"));
        QCOMPARE(::platformText(Platform::MacOS), QString("macOS"));
        QCOMPARE(::platformText(Platform::Windows), QString("windows"));
        QCOMPARE(::platformText(Platform::Unknown), QString("unknown"));
        QCOMPARE(::platformText(Platform(7)), QString());
        MessageCapture log;
        qInfo() << "Compiled for platform (OS):" << Platform::Windows << "with 'DEBUG'";
        QCOMPARE(log.texts().first(), QString("Compiled for platform (OS): windows with 'DEBUG'"));
    }
};

QTEST_GUILESS_MAIN(TestWorkDir)
#include "test_workdir.moc"
