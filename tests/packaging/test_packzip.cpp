// The portable Windows zip is packed so that the same files give the same bytes,
// whatever order they were written in, their times and modes on the build machine,
// and the time zone of the build; and it records the commit's time, in UTC.

#include "testcompat.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>
#include <utime.h>

namespace {
// Stages small release folders, runs pack-zip.sh on them and examines the bytes of the zips. One
// test packs two stages that differ as its data row says and compares the whole files; the other
// parses one zip's central directory and checks names, order, times, modes and extra fields.
// writeStage has to finish before pack runs, because the times and modes it sets are the input
// under test. The tests share no folder: each run works in a temporary one of its own.
const QString folderName = QStringLiteral("Vantora Firmware Upgrade Tool");
// An even number of seconds: the zip's times count in steps of two.
const qint64 commitTime = 1700000000; // 2023-11-14 22:13:20 UTC

struct Entry
{
    // Path below the release folder, with forward slashes; writeStage creates the folders it
    // names.
    QString name;
    QByteArray content;
};

// A small staged release: a program, a DLL in a plugin folder, a licence text.
QList<Entry> stagedFiles()
{
    return { { QStringLiteral("vantora-upgrade.exe"), QByteArray("MZ program") },
             { QStringLiteral("Qt5Core.dll"), QByteArray("MZ core") },
             { QStringLiteral("platforms/qwindows.dll"), QByteArray("MZ platform") },
             { QStringLiteral("licenses/FONT-LICENSE.txt"), QByteArray("licence text\n") } };
}

// Sets access and modification time alike, in whole seconds since 1970.
bool setTimes(const QString &path, qint64 seconds)
{
    struct utimbuf times;
    times.actime = static_cast<time_t>(seconds);
    times.modtime = static_cast<time_t>(seconds);
    return utime(QFile::encodeName(path).constData(), &times) == 0;
}

// Modes are set with chmod after creation, since the umask of the test run would otherwise decide
// them. Files are written in list order, which is how a caller varies the order of creation.
bool writeStage(const QString &parent, const QList<Entry> &files, qint64 fileTime, mode_t fileMode,
                mode_t folderMode)
{
    const QString root = parent + QLatin1Char('/') + folderName;
    for (const Entry &entry : files) {
        const QString path = root + QLatin1Char('/') + entry.name;
        if (!QDir().mkpath(QFileInfo(path).path()))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(entry.content) != entry.content.size())
            return false;
        // Closed before its times are set: data flushed later would move the modification time to
        // now.
        file.close();
        if (chmod(QFile::encodeName(path).constData(), fileMode) != 0 || !setTimes(path, fileTime))
            return false;
    }
    // Folders come after all files, because creating a file in a folder changes that folder's
    // modification time. The list is fixed, so a new subfolder in stagedFiles() has to be added
    // here too, or it keeps the time and mode it was created with.
    for (const QString &folder :
         { root + QStringLiteral("/platforms"), root + QStringLiteral("/licenses"), root }) {
        if (chmod(QFile::encodeName(folder).constData(), folderMode) != 0 || !setTimes(folder, fileTime))
            return false;
    }
    return true;
}

// Runs the packer as the Windows build does; an empty string when it worked.
QString pack(const QString &parent, const QString &zip, const QString &timeZone)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Only the script sees this TZ; the rest of its environment, such as PATH, is inherited and
    // the test process keeps its own zone.
    environment.insert(QStringLiteral("TZ"), timeZone);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(SOURCE_DIR "/packaging/windows/pack-zip.sh"),
                  { QString::number(commitTime), zip, parent + QLatin1Char('/') + folderName });
    // Also false when the script could not be started at all.
    if (!process.waitForFinished(120000))
        return QStringLiteral("pack-zip.sh did not end");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString::fromLocal8Bit(process.readAllStandardError());
    return QString();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

struct CentralEntry
{
    QString name;
    // Packed as in MS-DOS: hour, minute and half seconds here, year since 1980, month and day in
    // dosDate.
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    // File type bits and permissions together, as in st_mode.
    quint32 unixMode = 0;
    QByteArray extra;
};

// The zip's central directory, read from its first record on.
QList<CentralEntry> centralDirectory(const QByteArray &zip)
{
    QList<CentralEntry> entries;
    const QByteArray signature("PK\x01\x02", 4);
    int at = zip.indexOf(signature);
    // A record has 46 fixed bytes before its name, so the reads below stay inside the array. After
    // the last entry comes the end record, whose signature differs and stops the loop.
    while (at >= 0 && at + 46 <= zip.size() && zip.mid(at, 4) == signature) {
        const uchar *record = reinterpret_cast<const uchar *>(zip.constData()) + at;
        CentralEntry entry;
        entry.dosTime = qFromLittleEndian<quint16>(record + 12);
        entry.dosDate = qFromLittleEndian<quint16>(record + 14);
        const int nameLength = qFromLittleEndian<quint16>(record + 28);
        const int extraLength = qFromLittleEndian<quint16>(record + 30);
        const int commentLength = qFromLittleEndian<quint16>(record + 32);
        // The high half of the external attributes holds the Unix mode: 0x81ED0000 gives 0x81ED,
        // which is octal 100755.
        entry.unixMode = qFromLittleEndian<quint32>(record + 38) >> 16;
        entry.name = QString::fromUtf8(zip.mid(at + 46, nameLength));
        entry.extra = zip.mid(at + 46 + nameLength, extraLength);
        entries << entry;
        // The three variable parts follow the fixed one. The root folder's name has 30 bytes, so
        // without extra field and comment the next record starts 76 bytes on.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}
} // namespace

class TestPackZip : public QObject
{
    Q_OBJECT

private slots:
    void sameFilesGiveSameZip_data();
    void sameFilesGiveSameZip();
    void zipRecordsCommitTimeInByteOrder();
};

void TestPackZip::sameFilesGiveSameZip_data()
{
    QTest::addColumn<bool>("reversedOrder");
    QTest::addColumn<qint64>("secondFileTime");
    QTest::addColumn<int>("secondFileMode");
    QTest::addColumn<int>("secondFolderMode");
    QTest::addColumn<QString>("secondTimeZone");
    QTest::addColumn<bool>("changedContent");

    // The same time as the first stage gets in sameFilesGiveSameZip(), so that a row differs from
    // that stage only in what its name says.
    const qint64 buildTime = 1800000000;
    QTest::newRow("files written in the other order") << true << buildTime << 0644 << 0755 << "UTC" << false;
    QTest::newRow("files written an hour later")
        << false << buildTime + 3600 << 0644 << 0755 << "UTC" << false;
    QTest::newRow("a checkout with umask 002") << false << buildTime << 0664 << 0775 << "UTC" << false;
    QTest::newRow("a build in another time zone")
        << false << buildTime << 0644 << 0755 << "America/New_York" << false;
    // The comparison sees a difference where there is one.
    QTest::newRow("one file's content changed") << false << buildTime << 0644 << 0755 << "UTC" << true;
}

void TestPackZip::sameFilesGiveSameZip()
{
    QFETCH(bool, reversedOrder);
    QFETCH(qint64, secondFileTime);
    QFETCH(int, secondFileMode);
    QFETCH(int, secondFolderMode);
    QFETCH(QString, secondTimeZone);
    QFETCH(bool, changedContent);

    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString first = pathIn(work, QStringLiteral("first"));
    // The parent path differs in every row, so a zip that recorded it would fail the comparison.
    const QString second = pathIn(work, QStringLiteral("second/in a longer folder"));
    const QList<Entry> files = stagedFiles();
    QVERIFY(writeStage(first, files, 1800000000, 0644, 0755));

    QList<Entry> secondFiles = files;
    if (reversedOrder)
        std::reverse(secondFiles.begin(), secondFiles.end());
    // Turns "MZ program" into "MZ Xrogram": the length stays, so the file's size alone cannot give
    // the change away. The first stage's list is not affected, as secondFiles is a copy.
    if (changedContent)
        secondFiles[0].content[3] = 'X';
    QVERIFY(writeStage(second, secondFiles, secondFileTime, static_cast<mode_t>(secondFileMode),
                       static_cast<mode_t>(secondFolderMode)));

    const QString firstZip = pathIn(work, QStringLiteral("first.zip"));
    const QString secondZip = pathIn(work, QStringLiteral("second.zip"));
    QString failure = pack(first, firstZip, QStringLiteral("UTC"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    failure = pack(second, secondZip, secondTimeZone);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const QByteArray one = readAll(firstZip);
    const QByteArray two = readAll(secondZip);
    // Two zips that could not be read would both be empty and pass as equal.
    QVERIFY(!one.isEmpty());
    QVERIFY(!two.isEmpty());
    if (changedContent)
        QVERIFY2(one != two, "a changed file left the zip as it was");
    else
        QVERIFY2(one == two, "the same files gave another zip");
}

void TestPackZip::zipRecordsCommitTimeInByteOrder()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // Group-writable modes without an execute bit on the program, so the modes expected below
    // cannot simply be copied from the stage.
    QVERIFY(writeStage(work.path(), stagedFiles(), 1800000000, 0664, 0775));
    const QString zip = pathIn(work, QStringLiteral("release.zip"));
    // A time zone far from UTC: the zip's times are UTC all the same.
    const QString failure = pack(work.path(), zip, QStringLiteral("Asia/Tokyo"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const QList<CentralEntry> entries = centralDirectory(readAll(zip));
    QStringList names;
    for (const CentralEntry &entry : entries)
        names << entry.name;
    const QString root = folderName + QLatin1Char('/');
    // Byte order puts capitals first, so Qt5Core.dll precedes licenses/; a sort that ignores case
    // would put it after platforms/. A folder's own entry comes before its contents.
    const QStringList expected = { root,
                                   root + QStringLiteral("Qt5Core.dll"),
                                   root + QStringLiteral("licenses/"),
                                   root + QStringLiteral("licenses/FONT-LICENSE.txt"),
                                   root + QStringLiteral("platforms/"),
                                   root + QStringLiteral("platforms/qwindows.dll"),
                                   root + QStringLiteral("vantora-upgrade.exe") };
    QCOMPARE(names, expected);

    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(commitTime * 1000, Qt::UTC);
    // 22:13:20 gives 22 * 2048 + 13 * 32 + 10 = 45482. Tokyo's clock shows 07:13:20 on the next
    // day, so local time would fail both this and the date.
    const quint16 dosTime = static_cast<quint16>((utc.time().hour() << 11) | (utc.time().minute() << 5)
                                                 | (utc.time().second() / 2));
    // 2023-11-14 gives 43 * 512 + 11 * 32 + 14 = 22382.
    const quint16 dosDate = static_cast<quint16>(((utc.date().year() - 1980) << 9) | (utc.date().month() << 5)
                                                 | utc.date().day());
    for (const CentralEntry &entry : entries) {
        QCOMPARE(entry.dosTime, dosTime);
        QCOMPARE(entry.dosDate, dosDate);
        // No owner or extra time of the build machine.
        QVERIFY2(entry.extra.isEmpty(), qPrintable(entry.name));
        // The leading digits are the file type: 0100000 for a regular file, 040000 for a folder.
        quint32 mode = 0100644;
        if (entry.name.endsWith(QLatin1Char('/')))
            mode = 040755;
        else if (entry.name.endsWith(QLatin1String(".exe")) || entry.name.endsWith(QLatin1String(".dll")))
            mode = 0100755;
        // Compared as octal text, so that a failure prints the modes in readable form.
        QCOMPARE(QString::number(entry.unixMode, 8), QString::number(mode, 8));
    }
}

QTEST_GUILESS_MAIN(TestPackZip)
#include "test_packzip.moc"
