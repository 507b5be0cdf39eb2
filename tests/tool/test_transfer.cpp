#include "messagecapture.h"
#include "standintool.h"
#include "testcompat.h"
#include "toolrunner.h"
#include "transfer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

// Twelve hex digits, a form the transfer functions accept; the rows of
// unfitSerialStartsNoTransfer_data() show forms they refuse.
const QString unitSerial = QStringLiteral("3276387B3034");

// Gives 3, 10, 17 and so on, wrapping at 256: byte 36 is 255 and byte 37 is 6. Neighbouring bytes
// always differ, so content shifted by one byte does not match, and the values repeat only after
// 256 bytes.
QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + 3) & 0xff);
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Comparing with the full size catches both a short write and the -1 of a failed one. The file
    // is closed on return, so the bytes are there for the tool that runs next.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

class TestTransfer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;

    QString path(const QString &name) const { return m_dir->path() + QLatin1Char('/') + name; }
    QString imagePath() const { return path("firmware.bin"); }
    QString uploadPath() const { return path("uploaded_FW.bin"); }
    QString argumentsFile() const { return path("arguments.txt"); }

    // The stand-in records its arguments, then does what `body` says; $target is the
    // file of its "-U" or "-D", READBACK names the file holding what it "reads" from
    // flash and IMAGE the image.
    void tool(const QString &body)
    {
        // The arguments are recorded before the body runs, so even a body that kills the script
        // leaves them behind; a later run overwrites them. The paths are filled in by one arg()
        // call, so a "%2" inside a path is not replaced in turn. The body is added afterwards and
        // is free to contain percent signs.
        writeStandInTool(m_dir->path(), "dfu-util",
                         QString("printf '%s\\n' \"$@\" > '%1'\n"
                                 "target=; previous=\n"
                                 "for argument; do\n"
                                 "  case $previous in -U|-D) target=$argument ;; esac\n"
                                 "  previous=$argument\n"
                                 "done\n"
                                 "READBACK='%2'\n"
                                 "IMAGE='%3'\n")
                                 .arg(argumentsFile(), path("readback.bin"), imagePath())
                             + body);
    }
    QStringList recordedArguments() const
    {
        QFile file(argumentsFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
        // A newline follows each argument, the last one too, so the split ends with an empty
        // string that is no argument.
        lines.removeLast();
        return lines;
    }
    bool toolRan() const { return QFile::exists(argumentsFile()); }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        setToolDirectory(m_dir->path());
    }
    void cleanup()
    {
        setToolDirectory(QString());
        delete m_dir;
    }

    void downloadPassesTheImageAndReturnsTheCode_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::newRow("success") << 0;
        QTest::newRow("no unit") << 74;
        QTest::newRow("usage error") << 1;
    }
    void downloadPassesTheImageAndReturnsTheCode()
    {
        QFETCH(int, exitCode);
        tool(QString("exit %1").arg(exitCode));
        // No image is written in this test: the path goes to the tool as it is, and the tool's
        // exit code comes back unchanged.
        QCOMPARE(downloadFirmware(imagePath(), unitSerial), exitCode);
        QCOMPARE(recordedArguments(),
                 QStringList({ "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D", imagePath(), "-S",
                               unitSerial }));
    }

    void downloadOfACrashingTool()
    {
        // $$ is the script's own process, so it ends by a signal and has no exit code to return;
        // -1 stands for that.
        tool("kill -KILL $$");
        QCOMPARE(downloadFirmware(imagePath(), unitSerial), -1);
    }

    void uploadArguments_data()
    {
        // The count goes into the range exactly, without rounding: 1 gives "0x08000000:1". The
        // largest row is the highest value a 32-bit signed count can hold.
        QTest::addColumn<int>("byteCount");
        QTest::addColumn<QString>("range");
        QTest::newRow("demo image size") << 402612 << "0x08000000:402612";
        QTest::newRow("one byte") << 1 << "0x08000000:1";
        QTest::newRow("1000 bytes") << 1000 << "0x08000000:1000";
        QTest::newRow("largest count") << 2147483647 << "0x08000000:2147483647";
    }
    void uploadArguments()
    {
        QFETCH(int, byteCount);
        QFETCH(QString, range);
        tool("exit 0");
        QCOMPARE(uploadFlash(uploadPath(), byteCount, unitSerial), 0);
        QCOMPARE(recordedArguments(),
                 QStringList({ "-d", "0483", "-a", "0", "-s", range, "-U", uploadPath(), "-S", unitSerial }));
    }

    void uploadDeletesTheOldFileBeforeTheToolRuns()
    {
        QVERIFY(writeFile(uploadPath(), "old read-back"));
        // dfu-util refuses to write over an existing file, so the stand-in does too.
        tool("if [ -e \"$target\" ]; then echo exists; exit 74; fi; printf new > \"$target\"");
        QCOMPARE(uploadFlash(uploadPath(), 3, unitSerial), 0);
        QFile file(uploadPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("new"));
    }

    void fileSizes()
    {
        // A missing file gives -1 and an empty one 0, so callers can tell the two apart.
        QCOMPARE(fileSize(path("missing")), -1);
        QVERIFY(writeFile(path("empty"), QByteArray()));
        QCOMPARE(fileSize(path("empty")), 0);
        QVERIFY(writeFile(path("image"), pattern(402612)));
        QCOMPARE(fileSize(path("image")), 402612);
        // A directory has a size on disk too, yet it counts as unreadable.
        QCOMPARE(fileSize(m_dir->path()), -1);
    }

    // A sparse file, so the test needs no real disk space.
    void fileTooLargeForTheCount_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("largest count") << qint64(2147483647);
        QTest::newRow("one byte more") << qint64(2147483648);
        QTest::newRow("4 GiB and 1000 bytes, which would wrap to 1000") << qint64(4294968296);
    }
    void fileTooLargeForTheCount()
    {
        QFETCH(qint64, size);
        QFile file(imagePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Not every file system can hold such a file, so a failed resize skips the row rather than
        // failing it.
        if (!file.resize(size))
            QSKIP("no sparse file of that size here");
        file.close();
        const bool fits = size <= 2147483647;
        // The size is returned as a 32-bit number. 4294968296 is 4294967296 + 1000, so cutting it
        // to 32 bits would leave a believable 1000; -1 is expected instead.
        QCOMPARE(fileSize(imagePath()), fits ? qint32(size) : -1);
        if (!fits) {
            tool("exit 0");
            QVERIFY(!verifyFirmware(imagePath(), uploadPath(), unitSerial));
            QVERIFY(!toolRan());
        }
    }

    void equality_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        const QByteArray image = pattern(1000);
        QByteArray firstDiffers = image;
        // An XOR with a value other than zero always changes the byte, whatever the pattern put
        // there.
        firstDiffers[0] = char(firstDiffers[0] ^ 0x01);
        QByteArray middleDiffers = image;
        middleDiffers[500] = char(middleDiffers[500] ^ 0x80);
        QByteArray lastDiffers = image;
        lastDiffers[999] = char(lastDiffers[999] ^ 0xff);
        QTest::newRow("same bytes") << image << image << true;
        QTest::newRow("first byte differs") << image << firstDiffers << false;
        QTest::newRow("middle byte differs") << image << middleDiffers << false;
        QTest::newRow("last byte differs") << image << lastDiffers << false;
        QTest::newRow("second one byte shorter") << image << image.left(999) << false;
        QTest::newRow("second one byte longer") << image << image + 'x' << false;
        // Two empty files do not count as equal, so a comparison in which nothing was compared
        // cannot pass as a match.
        QTest::newRow("both empty") << QByteArray() << QByteArray() << false;
        QTest::newRow("one byte each") << QByteArray("z") << QByteArray("z") << true;
        // Images of several 64 KiB pieces, the last one partly filled.
        const QByteArray large = pattern(3 * 65536 + 123);
        QByteArray largeSecondPieceDiffers = large;
        // Offset 65543 is the eighth byte of the second piece, so a comparison that ended after
        // the first piece would miss it.
        largeSecondPieceDiffers[65536 + 7] = char(largeSecondPieceDiffers[65536 + 7] ^ 0x10);
        QByteArray largeLastDiffers = large;
        largeLastDiffers[large.size() - 1] = char(largeLastDiffers[large.size() - 1] ^ 0x01);
        QTest::newRow("large, same bytes") << large << large << true;
        QTest::newRow("large, second piece differs") << large << largeSecondPieceDiffers << false;
        QTest::newRow("large, last byte differs") << large << largeLastDiffers << false;
        // 196731 bytes against 131195. The shorter file is the beginning of the longer one, so no
        // byte they share differs and only the length tells them apart.
        QTest::newRow("large, one piece shorter") << large << large.left(2 * 65536 + 123) << false;
    }
    void equality()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QFETCH(bool, equal);
        QVERIFY(writeFile(path("a"), a));
        QVERIFY(writeFile(path("b"), b));
        QCOMPARE(filesEqual(path("a"), path("b")), equal);
        // Swapping the files puts the shorter one first in one call and second in the other. A
        // comparison that stopped at the end of its first file would be wrong in just one of them.
        QCOMPARE(filesEqual(path("b"), path("a")), equal);
    }

    void equalityOfUnreadableFiles()
    {
        QVERIFY(writeFile(path("a"), "abc"));
        QVERIFY(!filesEqual(path("a"), path("missing")));
        QVERIFY(!filesEqual(path("missing"), path("a")));
        // Two files that both fail to open must not pass as two equal contents, not even under the
        // same name.
        QVERIFY(!filesEqual(path("missing"), path("missing")));
        QVERIFY(!filesEqual(m_dir->path(), m_dir->path()));
    }

    // READBACK holds what the simulated flash returns; the stand-in copies it to the
    // output path (its last argument) and exits with the given code.
    void verify_data()
    {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<int>("outcome");
        const QByteArray image = pattern(1000);
        // The outcome is carried as an int, so the test table needs no metatype for CheckOutcome.
        const int matched = int(CheckOutcome::Matched), differed = int(CheckOutcome::Differed),
                  failed = int(CheckOutcome::ReadFailed);
        QByteArray lastDiffers = image;
        lastDiffers[999] = char(lastDiffers[999] ^ 0x01);
        QByteArray firstDiffers = image;
        firstDiffers[0] = char(firstDiffers[0] ^ 0x01);
        QTest::newRow("same 1000 bytes") << image << 0 << true << matched;
        QTest::newRow("999 bytes") << image.left(999) << 0 << false << failed;
        QTest::newRow("1001 bytes") << image + '\xff' << 0 << false << failed;
        QTest::newRow("last byte differs") << lastDiffers << 0 << false << differed;
        QTest::newRow("first byte differs") << firstDiffers << 0 << false << differed;
        // The bytes match, but a read-back whose tool reported failure is not trusted, so the exit
        // code outweighs the content.
        QTest::newRow("same bytes but exit code 1") << image << 1 << false << failed;
        QTest::newRow("same bytes but killed") << image << -1 << false << failed;
    }
    void verify()
    {
        QFETCH(QByteArray, flash);
        QFETCH(int, exitCode);
        QFETCH(bool, verified);
        QFETCH(int, outcome);
        QVERIFY(writeFile(imagePath(), pattern(1000)));
        QVERIFY(writeFile(path("readback.bin"), flash));
        // The data is copied and the error text written before the script ends, so the rows that
        // fail or are killed still leave a complete file and a message behind.
        tool(QString("cp \"$READBACK\" \"$target\"\necho read-back-error >&2\n%1")
                 .arg(exitCode < 0 ? QString("kill -KILL $$") : QString("exit %1").arg(exitCode)));
        // This call and checkFirmware() below each run the tool, and the read-back left by the
        // first must not disturb the second.
        QCOMPARE(verifyFirmware(imagePath(), uploadPath(), unitSerial), verified);
        // A read-back that failed, or left less or more than the image, compared
        // nothing: it is told apart from a difference, with the tool's own words.
        const CheckResult check = checkFirmware(imagePath(), uploadPath(), unitSerial);
        QCOMPARE(int(check.outcome), outcome);
        // The tool's own code is kept whatever the outcome: in the 999-byte row the outcome is
        // ReadFailed while the code is 0.
        QCOMPARE(check.read.code, qint32(exitCode));
        QVERIFY(check.read.errorOutput.contains("read-back-error"));
        // `problem` is filled only when the read failed although the tool exited with 0. For 999
        // bytes both conditions are false, so a text is required; for exit code 1 the second is
        // true, so it must be empty, and the code and the tool's error output tell what happened.
        QCOMPARE(check.problem.isEmpty(), outcome != int(CheckOutcome::ReadFailed) || exitCode != 0);
        QCOMPARE(recordedArguments(),
                 QStringList({ "-d", "0483", "-a", "0", "-s", "0x08000000:1000", "-U", uploadPath(), "-S",
                               unitSerial }));
    }

    void verifyWithoutImageRunsNoTool_data()
    {
        QTest::addColumn<bool>("imageExists");
        QTest::newRow("image missing") << false;
        QTest::newRow("image empty") << true;
    }
    void verifyWithoutImageRunsNoTool()
    {
        QFETCH(bool, imageExists);
        if (imageExists)
            QVERIFY(writeFile(imagePath(), QByteArray()));
        tool("printf x > \"$target\"");
        QVERIFY(!verifyFirmware(imagePath(), uploadPath(), unitSerial));
        QVERIFY(!toolRan());
    }

    // The old, matching read-back must not survive into the comparison when the
    // new read-back fails without writing anything.
    void staleReadBackIsDeletedFirst()
    {
        QVERIFY(writeFile(imagePath(), pattern(1000)));
        QVERIFY(writeFile(uploadPath(), pattern(1000)));
        // The tool fails without touching the output path, so a file found there afterwards could
        // only be the old one, which would match the image.
        tool("exit 74");
        QVERIFY(!verifyFirmware(imagePath(), uploadPath(), unitSerial));
        QVERIFY(toolRan());
        QVERIFY(!QFile::exists(uploadPath()));
    }

    // A tool that exits 0 without writing must not make an old read-back count.
    void staleReadBackThatCannotBeDeleted()
    {
        QVERIFY(writeFile(imagePath(), pattern(1000)));
        QVERIFY(writeFile(uploadPath(), pattern(1000)));
        // Written while the folder still accepts new files; the steps below take that away for an
        // ordinary user.
        tool("exit 0");
        // Directory permissions do not hold root back, so as root the file itself is made
        // immutable instead.
        const bool root = geteuid() == 0;
        if (root) {
            if (QProcess::execute("chattr", { "+i", uploadPath() }) != 0)
                QSKIP("cannot make a file undeletable here (chattr +i failed)");
        } else {
            // Deleting a file needs write permission on its folder, not on the file, so the folder
            // is what loses it.
            QVERIFY(QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        // A failing check returns from the test at once, and the guard still runs then. Without it
        // the temporary folder could not be removed.
        auto restore = scopeGuard([&] {
            if (root)
                QProcess::execute("chattr", { "-i", uploadPath() });
            else
                QFile::setPermissions(
                    m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        });
        // In a read-only directory the stand-in could not record its arguments, so
        // the log tells whether it was started.
        MessageCapture capture;
        QVERIFY2(!verifyFirmware(imagePath(), uploadPath(), unitSerial),
                 "an old read-back passed for a unit never read");
        // Called directly, the read-back reports -1 rather than a code from the tool, since the
        // tool is not started.
        QCOMPARE(uploadFlash(uploadPath(), 1000, unitSerial), -1);
        QCOMPARE(capture.count("Start "), 0);
        // Once for verifyFirmware() and once for uploadFlash().
        QCOMPARE(
            capture.count(
                QString("Not reading flash back, could not remove the old file \"%1\"").arg(uploadPath())),
            2);
    }

    void undeletableDirectoryInPlaceOfTheReadBack()
    {
        QVERIFY(writeFile(imagePath(), pattern(1000)));
        // The folder inside makes the directory non-empty, so neither removing a file nor removing
        // an empty directory can clear the path.
        QVERIFY(QDir().mkpath(uploadPath() + "/inside"));
        tool("exit 0");
        QCOMPARE(uploadFlash(uploadPath(), 1000, unitSerial), -1);
        QVERIFY(!verifyFirmware(imagePath(), uploadPath(), unitSerial));
        // The temporary folder stays writable here, so the recorded arguments can answer this,
        // unlike in the test above.
        QVERIFY(!toolRan());
    }
    // The read-back is compared only as the tool wrote it. Whatever stands in its
    // place once the tool has ended (a link to the image, a second name of the
    // image, a directory) fails the verification and is not followed.
    void readBackNotWrittenByTheTool_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("reason");
        QTest::newRow("symbolic link to the image") << "ln -s \"$IMAGE\" \"$target\""
                                                    << "a symbolic link, not a file the tool wrote";
        // The link leads to a separate file with the right bytes, so it has to be refused for
        // being a link and not for leading back to the image.
        QTest::newRow("symbolic link to a copy of the image")
            << "cp \"$IMAGE\" \"$IMAGE.copy\"; ln -s \"$IMAGE.copy\" \"$target\""
            << "a symbolic link, not a file the tool wrote";
        // A hard link is a regular file and would compare the image with itself, which always
        // matches. What gives it away is that the file has more than one name.
        QTest::newRow("second name of the image")
            << "ln \"$IMAGE\" \"$target\""
            << "a file with another name too, not a file the tool wrote";
        QTest::newRow("directory") << "mkdir \"$target\""
                                   << "not a regular file";
        // The colon is the shell's command that does nothing, so the tool succeeds and leaves the
        // path empty.
        QTest::newRow("no file") << ":"
                                 << "the tool left no file";
    }
    void readBackNotWrittenByTheTool()
    {
        QFETCH(QString, command);
        QFETCH(QString, reason);
        QVERIFY(writeFile(imagePath(), pattern(1000)));
        // The exit code is 0 in each row, so the failure can come only from what stands at the
        // output path.
        tool(command + "\nexit 0");
        MessageCapture capture;
        QVERIFY2(!verifyFirmware(imagePath(), uploadPath(), unitSerial),
                 "a read-back the tool did not write passed");
        // The whole list is compared, so a second warning would fail the test as well.
        QCOMPARE(capture.texts(QtWarningMsg),
                 QStringList { QString("Not reading \"%1\": %2").arg(uploadPath(), reason) });
    }

    // Every transfer carries the serial; one that the listing would not give never
    // goes on a command line, and no tool is started for it.
    void unfitSerialStartsNoTransfer_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::newRow("empty") << QString();
        QTest::newRow("not hex") << "UNKNOWN";
        // Placed after "-S", this text could be read as an option of the tool instead of as a
        // serial.
        QTest::newRow("an option") << "-D";
        QTest::newRow("two serials") << unitSerial + "," + unitSerial;
        QTest::newRow("shell text") << "$(reboot)";
    }
    void unfitSerialStartsNoTransfer()
    {
        QFETCH(QString, serial);
        QVERIFY(writeFile(imagePath(), pattern(1000)));
        tool("cp \"$IMAGE\" \"$target\"");
        MessageCapture capture;
        QCOMPARE(downloadFirmware(imagePath(), serial), -1);
        QCOMPARE(uploadFlash(uploadPath(), 1000, serial), -1);
        QVERIFY(!verifyFirmware(imagePath(), uploadPath(), serial));
        QVERIFY(!toolRan());
        // One message for each of the three calls, naming the serial as it was given, even when it
        // is empty.
        QCOMPARE(capture.count(
                     QString("Not starting the tool: the serial \"%1\" cannot address a unit").arg(serial)),
                 3);
    }
};

// The tests start processes and read files but show no window, so a QCoreApplication is enough and
// no display is needed.
QTEST_GUILESS_MAIN(TestTransfer)
#include "test_transfer.moc"
