/*
 * Runs the script that stands in for dfu-util as a child process and checks its exit codes, its
 * listings, the files it reads back and the state it keeps on disk between runs. For each test
 * function and data row init() provides a new temporary directory and hands its paths to the
 * script through environment variables, and cleanup() takes both away again. A simulated upgrade
 * spans several script runs joined only by the state directory, so order counts: set up a
 * configuration, download, wait until the unit is listed again, then verify. The tests go through
 * the program's functions or, where the exact command line or the error text matters, through
 * runScript().
 */
#include "deviceinfo.h"
#include "dfulist.h"
#include "fwinfo.h"
#include "identification.h"
#include "otpinfo.h"
#include "simulatorbackend.h"
#include "testcompat.h"
#include "toolrunner.h"
#include "transfer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The serials the prepared configurations report. The expectations below depend on which
// configuration shows which: "other_product" lists only serialB, and "two_units" lists serialB
// before serialA.
const QString serialA = QStringLiteral("3276387B3034");
const QString serialB = QStringLiteral("3574364C3034");

// Gives an empty array both for a file that cannot be opened and for an empty one. The tests for
// failed reads rely on this: no output file shows up as zero bytes.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates an existing file, and counts a partial write as a failure, so a test does not go on
// with half a fixture.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Pads a text with zero bytes to the 32 bytes of one field: "K4 Studio" is 9 bytes and gets 23
// zeros. The text must not be longer than 32 bytes, or the fields after it shift.
QByteArray textField(const QByteArray &text)
{
    return text + QByteArray(32 - text.size(), '\0');
}

} // namespace

// Drives the simulator script through the program's own runner, as simulator mode
// does, and reads what it hands back with the program's decoders.
class TestSimulatorScript : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir *m_dir = nullptr;
    // The command table as it was before configureSimulator() ran. cleanup() puts it back, and
    // fastProgressThroughTheWholeUpgrade() starts from it again.
    QMap<int, ToolCommand> m_originalTable;

    QString path(const QString &name) const { return m_dir->path() + QLatin1Char('/') + name; }
    QString image() const { return QStringLiteral(FIRMWARE_IMAGE); }

    // Each read goes to a fresh file, as the program deletes its files before a read.
    int m_reads = 0;
    // Prefixes the name with a counter that runs on across all tests, since init() does not reset
    // it. The script refuses to write to an existing output file, so a second read in the same
    // test needs another name.
    QString freshPath(const QString &name) { return path(QString("%1-%2").arg(++m_reads).arg(name)); }

    // Returns the tool's result and stores the bytes it left in the file. A failed read that
    // creates no file leaves *bytes empty, whatever it held before.
    ToolResult readOtp(QByteArray *bytes)
    {
        const QString out = freshPath("uploaded_OTP.bin");
        const ToolResult result = runTool(UploadOtp, { out });
        *bytes = readAll(out);
        return result;
    }
    ToolResult readFlashHead(QByteArray *bytes)
    {
        const QString out = freshPath("uploaded_FW_info.bin");
        const ToolResult result = runTool(UploadFwInfo, { out });
        *bytes = readAll(out);
        return result;
    }
    // Uses up one number of freshPath(), so right after the call m_reads still names the file that
    // was read back. badFlashCellStaysBadAfterADownload() depends on this.
    bool verify(const QString &serial = serialA)
    {
        return verifyFirmware(image(), freshPath("uploaded_FW.bin"), serial);
    }

    // The script as a command line of its own, for command lines the program never sends.
    int runScript(const QStringList &arguments, QByteArray *errors = nullptr)
    {
        QProcess process;
        process.start(simulatorScriptPath("dfu-util_simulator.sh"), arguments);
        // A script that does not start or does not end within 30 seconds gives -2, and one that
        // crashes gives -1. Neither can be mistaken for an exit code a test expects.
        if (!process.waitForFinished(30000))
            return -2;
        if (errors)
            *errors = process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(image()), qPrintable(image()));
        // The tests that expect "C2" after a download or from an up-to-date unit hold only for an
        // image of that revision, so another image is caught here first.
        QCOMPARE(decodeFwInfo(readAll(image())).revision, QString("C2"));
    }

    // Runs before every test function and again before every data row, so each row begins without
    // any simulator state. The _data functions run earlier than this, while m_dir is still null,
    // and therefore must not call path().
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        // The copy has to be taken before configureSimulator(), or cleanup() would restore a table
        // already set up for the simulator.
        m_originalTable = toolCommands();
        setToolDirectory(QString());
        configureSimulator(false);
        // Child processes inherit this environment, so a change made here or in a test takes
        // effect at the next run of the script.
        qputenv("DFU_SIMULATOR_STATE_DIR", path("state").toUtf8());
        qputenv("DFU_SIMULATOR_FIRMWARE", image().toUtf8());
        // No simulated waiting, to keep the tests quick. Tests about the time off the bus set
        // their own value or remove these two variables.
        qputenv("DFU_SIMULATOR_REENTRY_SECONDS", "0");
        qputenv("DFU_SIMULATOR_WRITE_SECONDS", "0");
        qunsetenv("DFU_SIMULATOR_CONFIG_DIR");
    }
    // The environment and the command table belong to the whole process, so they are reset here
    // and not at the end of each test: a failed QVERIFY or QCOMPARE returns from the test function
    // at once.
    void cleanup()
    {
        toolCommands() = m_originalTable;
        for (const char *name :
             { "DFU_SIMULATOR_STATE_DIR", "DFU_SIMULATOR_FIRMWARE", "DFU_SIMULATOR_REENTRY_SECONDS",
               "DFU_SIMULATOR_WRITE_SECONDS", "DFU_SIMULATOR_CONFIG_DIR" })
            qunsetenv(name);
        delete m_dir;
        m_dir = nullptr;
    }

    // One row for each prepared configuration, with what the listing, the OTP read, the flash read
    // and the verification must give. A code of 74 goes with a read that yields no bytes.
    void preparedConfigurations_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("listStatus");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<int>("otpCode");
        QTest::addColumn<bool>("otpBlank");
        QTest::addColumn<int>("otpType"); // -1: not read
        QTest::addColumn<int>("otpRawType");
        QTest::addColumn<int>("flashCode");
        QTest::addColumn<int>("fwType"); // -1: no valid block
        QTest::addColumn<QString>("fwRevision");
        QTest::addColumn<bool>("verified");

        QTest::newRow("no_unit") << "no_unit" << 1 << QStringList() << 74 << false << -1 << 0 << 74 << -1
                                 << "" << false;
        QTest::newRow("older_revision") << "older_revision" << 0 << QStringList { serialA } << 0 << false << 3
                                        << 3 << 0 << 3 << "C1" << false;
        QTest::newRow("current_revision") << "current_revision" << 0 << QStringList { serialA } << 0 << false
                                          << 3 << 3 << 0 << 3 << "C2" << true;
        // An erased OTP area is read successfully. It counts as blank and not valid, unlike a
        // failed read, which has type -1 here.
        QTest::newRow("blank_otp") << "blank_otp" << 0 << QStringList { serialA } << 0 << true << 0 << 0 << 0
                                   << -1 << "" << false;
        QTest::newRow("other_product") << "other_product" << 0 << QStringList { serialB } << 0 << false << 43
                                       << 43 << 0 << 43 << "A3" << false;
        // The raw type 77 is kept although it maps to type 0, so an unknown product can still be
        // told from a blank area.
        QTest::newRow("unknown_type") << "unknown_type" << 0 << QStringList { serialA } << 0 << false << 0
                                      << 77 << 0 << -1 << "" << false;
        // Differs from "current_revision" only in the last column: the information block is right,
        // and only comparing the whole flash shows the fault.
        QTest::newRow("verify_mismatch") << "verify_mismatch" << 0 << QStringList { serialA } << 0 << false
                                         << 3 << 3 << 0 << 3 << "C2" << false;
        // Both serials are listed, yet the status is 1 and the reads end with 74, because they
        // name no serial and so leave open which unit is meant.
        QTest::newRow("two_units") << "two_units" << 1 << QStringList { serialB, serialA } << 74 << false
                                   << -1 << 0 << 74 << -1 << "" << false;
        // The listing status is 1 although there is a single serial and both reads succeed, so the
        // status does not follow from the number of serials alone.
        QTest::newRow("three_lines") << "three_lines" << 1 << QStringList { serialA } << 0 << false << 3 << 3
                                     << 0 << 3 << "C1" << false;
        QTest::newRow("variant_unit") << "variant_unit" << 0 << QStringList { serialA } << 0 << false << 3
                                      << 3 << 0 << 3 << "C1" << false;
        // Only the OTP read fails. The flash of the same unit can still be read and decoded.
        QTest::newRow("otp_read_fails") << "otp_read_fails" << 0 << QStringList { serialA } << 74 << false
                                        << -1 << 0 << 0 << 3 << "C1" << false;
    }
    void preparedConfigurations()
    {
        QFETCH(QString, config);
        QFETCH(int, listStatus);
        QFETCH(QStringList, serials);
        QFETCH(int, otpCode);
        QFETCH(bool, otpBlank);
        QFETCH(int, otpType);
        QFETCH(int, otpRawType);
        QFETCH(int, flashCode);
        QFETCH(int, fwType);
        QFETCH(QString, fwRevision);
        QFETCH(bool, verified);

        QCOMPARE(setupSimulationConfig(config), 0);

        const DfuDeviceList list = listDfuDevices();
        QCOMPARE(list.status, listStatus);
        QCOMPARE(list.serials, serials);

        QByteArray otp;
        QCOMPARE(readOtp(&otp).code, otpCode);
        if (otpType < 0) {
            QVERIFY(otp.isEmpty());
        } else {
            QCOMPARE(otp.size(), 512);
            const OTP_Info info = decodeOtpInfo(otp);
            QCOMPARE(info.blank, otpBlank);
            QCOMPARE(int(info.product.type), otpType);
            QCOMPARE(info.product.rawType, otpRawType);
            // Type 0 covers both the blank area and the unknown type, and neither is valid. For
            // example, raw type 77 arrives here with otpType 0 and must give valid == false.
            QCOMPARE(info.valid, otpType != 0);
        }

        QByteArray head;
        QCOMPARE(readFlashHead(&head).code, flashCode);
        // A successful read gives exactly 2048 bytes, even where the flash holds no valid block.
        // The empty head of a failed read is still decoded below and must come out as not valid.
        QCOMPARE(head.size(), flashCode == 0 ? 2048 : 0);
        const FW_Info fw = decodeFwInfo(head);
        QCOMPARE(fw.valid, fwType >= 0);
        if (fwType >= 0) {
            QCOMPARE(int(fw.product.type), fwType);
            QCOMPARE(fw.revision, fwRevision);
        }

        // Names the first listed unit, which is serialB for "other_product". With no unit listed
        // serialA is used, and the verification has to fail for want of a unit.
        QCOMPARE(verify(serials.value(0, serialA)), verified);
    }

    // Later tests build on this default: a state directory that was never set up behaves like one
    // unit with revision C1, not like an empty bus.
    void withoutSetupTheUnitRunsTheOlderRevision()
    {
        QCOMPARE(listDfuDevices().status, 0);
        QByteArray head;
        QCOMPARE(readFlashHead(&head).code, 0);
        QCOMPARE(decodeFwInfo(head).revision, QString("C1"));
    }

    void erasedFlashReadsAsFF()
    {
        QCOMPARE(setupSimulationConfig("blank_otp"), 0);
        QByteArray otp;
        QCOMPARE(readOtp(&otp).code, 0);
        QCOMPARE(otp, QByteArray(512, '\xff'));
        QByteArray head;
        QCOMPARE(readFlashHead(&head).code, 0);
        QCOMPARE(head, QByteArray(2048, '\xff'));
    }

    // The rows around 402612 test the edge between image and erased flash. The expected bytes are
    // built from the image itself, so with an image of another size these two lengths would need
    // adjusting to keep testing that edge.
    void readBackLengthIsTheRequestedOne_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("range");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("size");
        QTest::newRow("flash, 1 byte") << int(UploadFw) << "0x08000000:1" << 0 << 1;
        QTest::newRow("flash, 2047 bytes") << int(UploadFw) << "0x08000000:2047" << 0 << 2047;
        QTest::newRow("flash, image size") << int(UploadFw) << "0x08000000:402612" << 0 << 402612;
        QTest::newRow("flash, image size + 1") << int(UploadFw) << "0x08000000:402613" << 0 << 402613;
        QTest::newRow("flash, all of it") << int(UploadFw) << "0x08000000:1048576" << 0 << 1048576;
        // One byte more than the 1048576 of the flash fails as a whole and leaves no file, instead
        // of giving a shortened one. Size -1 is the expectation for a missing file.
        QTest::newRow("flash, beyond its end") << int(UploadFw) << "0x08000000:1048577" << 74 << -1;
        QTest::newRow("flash, no length") << int(UploadFw) << "0x08000000" << 74 << -1;
    }
    void readBackLengthIsTheRequestedOne()
    {
        QFETCH(int, key);
        QFETCH(QString, range);
        QFETCH(int, code);
        QFETCH(int, size);
        QCOMPARE(setupSimulationConfig("current_revision"), 0);
        const QString out = path("uploaded_FW.bin");
        QCOMPARE(runTool(key, { "-s", range, "-U", out }).code, code);
        QCOMPARE(fileSize(out), qint32(size));
        if (size > 0) {
            // Models the flash as the image followed by erased bytes. For 402613 bytes, left()
            // takes the 402612 of the image and a single 0xff.
            const QByteArray flash = readAll(image()) + QByteArray(1048576, '\xff');
            QCOMPARE(readAll(out), flash.left(size));
        }
    }

    // An existing file makes the read fail with 74 and keeps its content, so data from an earlier
    // unit cannot pass for the current one's.
    void existingOutputFileIsNeverOverwritten()
    {
        const QString out = path("uploaded_OTP.bin");
        QVERIFY(writeFile(out, "earlier unit"));
        QCOMPARE(runTool(UploadOtp, { out }).code, 74);
        QCOMPARE(readAll(out), QByteArray("earlier unit"));
    }

    // The whole upgrade without a hand on the unit: write, drop off the bus, come back.
    void upgradeRunsThroughWithoutUserAction()
    {
        // The time off the bus has to be long enough to be observed: the two listings and the
        // failed read after the download must all run within this second.
        qputenv("DFU_SIMULATOR_REENTRY_SECONDS", "1");
        QCOMPARE(setupSimulationConfig("older_revision"), 0);
        QVERIFY(!verify());

        QCOMPARE(downloadFirmware(image(), serialA), 0);
        QCOMPARE(listDfuDevices().status, 1);
        QCOMPARE(listDfuDevices().serials, QStringList());
        QByteArray head;
        QCOMPARE(readFlashHead(&head).code, 74);

        // Lists again and again until the unit is back, for at most 10 seconds. Reading straight
        // after the download would meet an empty bus.
        QTRY_COMPARE_WITH_TIMEOUT(listDfuDevices().status, 0, 10000);
        QCOMPARE(listDfuDevices().serials, QStringList { serialA });
        QCOMPARE(readFlashHead(&head).code, 0);
        QCOMPARE(decodeFwInfo(head).revision, QString("C2"));
        QVERIFY(verify());
    }

    // Every command of the upgrade also takes the fast-progress form.
    void fastProgressThroughTheWholeUpgrade()
    {
        // init() has already configured the table for the plain form, so the saved table is put
        // back before it is configured for fast progress.
        toolCommands() = m_originalTable;
        configureSimulator(true);
        // With both variables removed the script uses its own default times. These must keep the
        // unit away long enough for the next listing to miss it, and bring it back within 10
        // seconds.
        qunsetenv("DFU_SIMULATOR_REENTRY_SECONDS");
        qunsetenv("DFU_SIMULATOR_WRITE_SECONDS");
        QCOMPARE(setupSimulationConfig("older_revision"), 0);
        QCOMPARE(downloadFirmware(image(), serialA), 0);
        QCOMPARE(listDfuDevices().status, 1);
        QTRY_COMPARE_WITH_TIMEOUT(listDfuDevices().status, 0, 10000);
        QVERIFY(verify());
    }

    void badFlashCellStaysBadAfterADownload()
    {
        QCOMPARE(setupSimulationConfig("verify_mismatch"), 0);
        QCOMPARE(downloadFirmware(image(), serialA), 0);
        QTRY_COMPARE_WITH_TIMEOUT(listDfuDevices().status, 0, 10000);
        QVERIFY(!verify());
        // The file verify() has just read back, found through the current counter. Another call of
        // freshPath() in between would make this name the wrong file.
        const QByteArray readBack = readAll(path(QString("%1-uploaded_FW.bin").arg(m_reads)));
        const QByteArray expected = readAll(image());
        QCOMPARE(readBack.size(), expected.size());
        int differing = 0;
        for (int i = 0; i < readBack.size(); ++i)
            differing += readBack[i] != expected[i];
        // Exactly one differing byte shows both that the download replaced the older content and
        // that the bad cell kept its own value. The size check before the loop keeps the index
        // within both arrays.
        QCOMPARE(differing, 1);
    }

    void switchingConfigurationForgetsTheDownload()
    {
        QCOMPARE(setupSimulationConfig("older_revision"), 0);
        QCOMPARE(downloadFirmware(image(), serialA), 0);
        QTRY_COMPARE_WITH_TIMEOUT(listDfuDevices().status, 0, 10000);
        QVERIFY(verify());
        // Setting up the same configuration again is enough to drop the downloaded image, so setup
        // resets the unit even when the name does not change.
        QCOMPARE(setupSimulationConfig("older_revision"), 0);
        QVERIFY(!verify());
    }

    // Each row fails for a reason of its own but with the same code 74. The rows carry bytes
    // instead of a file name because the temporary directory does not exist yet when they are
    // built.
    void refusedDownloads_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QByteArray>("imageBytes"); // empty: no file
        QTest::addColumn<QString>("serial");
        QTest::newRow("image missing") << "older_revision" << QByteArray() << serialA;
        QTest::newRow("image larger than the flash")
            << "older_revision" << QByteArray(1048577, '\x11') << serialA;
        QTest::newRow("no unit") << "no_unit" << QByteArray(100, '\x11') << serialA;
        QTest::newRow("another unit's serial") << "older_revision" << QByteArray(100, '\x11') << serialB;
        QTest::newRow("two units, the serial of neither")
            << "two_units" << QByteArray(100, '\x11') << "ABCDEF";
    }
    void refusedDownloads()
    {
        QFETCH(QString, config);
        QFETCH(QByteArray, imageBytes);
        QFETCH(QString, serial);
        QCOMPARE(setupSimulationConfig(config), 0);
        const QString firmware = path("firmware.bin");
        if (!imageBytes.isEmpty())
            QVERIFY(writeFile(firmware, imageBytes));
        // The state before the attempt is the reference, since "no_unit" and "two_units" have
        // status 1 from the start. A fixed expectation of 0 would be wrong for them.
        const DfuDeviceList before = listDfuDevices();
        QCOMPARE(downloadFirmware(firmware, serial), 74);
        // A refused write leaves the unit where it was, on the bus.
        QCOMPARE(listDfuDevices().status, before.status);
        QCOMPARE(listDfuDevices().serials, before.serials);
    }

    void stateDirectoriesAreIndependent()
    {
        QCOMPARE(setupSimulationConfig("no_unit"), 0);
        QCOMPARE(listDfuDevices().status, 1);
        qputenv("DFU_SIMULATOR_STATE_DIR", path("other-state").toUtf8());
        // The second directory has had no setup, so the default unit appears there. The download
        // into it must not bring a unit onto the bus of the first directory.
        QCOMPARE(listDfuDevices().status, 0);
        QCOMPARE(downloadFirmware(image(), serialA), 0);
        qputenv("DFU_SIMULATOR_STATE_DIR", path("state").toUtf8());
        QCOMPARE(listDfuDevices().status, 1);
    }

    void defaultStateDirectoryIsPrivate()
    {
        qunsetenv("DFU_SIMULATOR_STATE_DIR");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", m_dir->path().toUtf8());
        // Restores the variable even when a check below returns early. The guard refers to
        // runtime, which therefore has to be declared before it.
        auto restore = scopeGuard([&] {
            if (runtime.isNull())
                qunsetenv("XDG_RUNTIME_DIR");
            else
                qputenv("XDG_RUNTIME_DIR", runtime);
        });
        QCOMPARE(setupSimulationConfig("no_unit"), 0);
        // Without a directory of its own, the script appends the user id to the name, so that
        // users sharing one parent directory do not share state.
        const QString state = path(QString("dfu-util-simulator-%1").arg(getuid()));
        const QFileInfo info(state);
        QVERIFY2(info.isDir(), qPrintable(state));
        // None of the six group and other bits may be set. A mode of 0750, for instance, would
        // leave ReadGroup and ExeGroup and fail here.
        QCOMPARE(info.permissions()
                     & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
        QCOMPARE(listDfuDevices().status, 1);
    }

    // The link is refused even though its target is an ordinary directory of the same user, and
    // both a listing and a setup end with 70. The empty target, hidden files included, shows that
    // nothing was written through the link.
    void stateDirectoryThatIsASymlinkIsRefused()
    {
        QVERIFY(QDir().mkpath(path("elsewhere")));
        QVERIFY(QFile::link(path("elsewhere"), path("link")));
        qputenv("DFU_SIMULATOR_STATE_DIR", path("link").toUtf8());
        QCOMPARE(runTool(List).code, 70);
        QCOMPARE(setupSimulationConfig("no_unit"), 70);
        QVERIFY(QDir(path("elsewhere"))
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
    }

    // A state directory somebody else may write into is refused, whatever its
    // other permissions, before anything is read from it or written to it.
    void stateDirectoryOthersMayWriteIsRefused_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("world-writable") << 0777;
        QTest::newRow("world-writable, sticky") << 01777;
        QTest::newRow("group-writable") << 0770;
    }
    void stateDirectoryOthersMayWriteIsRefused()
    {
        QFETCH(int, mode);
        QVERIFY(QDir().mkpath(path("state")));
        // The mode is set with chmod because mkpath() is subject to the umask, which could remove
        // the very write bits under test.
        QCOMPARE(::chmod(QFile::encodeName(path("state")).constData(), mode_t(mode)), 0);
        QByteArray errors;
        QCOMPARE(runScript({ "--dfu-util-command", "list", "-d", "0483", "-l" }, &errors), 70);
        // Comparing the whole error output, and not just a part, shows that the script stops at
        // this message and reports nothing after it.
        QCOMPARE(errors,
                 QByteArray("dfu-util_simulator.sh: unusable state directory "
                            + QFile::encodeName(path("state")) + ": writable by group or others\n"));
        QCOMPARE(setupSimulationConfig("no_unit"), 70);
        QCOMPARE(QDir(path("state")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
        // Made private again, it is used.
        QCOMPARE(::chmod(QFile::encodeName(path("state")).constData(), 0700), 0);
        QCOMPARE(setupSimulationConfig("no_unit"), 0);
    }

    // A link planted in the state directory under any name the simulator writes is
    // never followed: the simulator refuses the directory, the file the link names
    // stays as it was.
    void linkInStateDirectoryIsNeverFollowed_data()
    {
        // These are the final names and the ".new" names used while a file is being replaced. A
        // file added to the script's state needs a row here.
        QTest::addColumn<QString>("name");
        QTest::newRow("flash") << "flash.bin";
        QTest::newRow("flash, its new copy") << "flash.bin.new";
        QTest::newRow("time of re-entry") << "back_at_ms";
        QTest::newRow("configuration") << "config";
        QTest::newRow("configuration, its new copy") << "config.new";
    }
    void linkInStateDirectoryIsNeverFollowed()
    {
        QFETCH(QString, name);
        QVERIFY(QDir().mkpath(path("state")));
        const QByteArray victim("the user's own file\n");
        QFile file(path("victim"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(victim);
        file.close();
        QVERIFY(QFile::link(path("victim"), path("state/") + name));

        QByteArray errors;
        // Calls the script directly to get its error text. A download is used because it is the
        // command that writes the flash copy and the time of re-entry.
        QCOMPARE(runScript({ "--dfu-util-command", "download_FW", "-d", "0483", "-a", "0", "-s",
                             "0x08000000:leave", "-D", image(), "-S", serialA },
                           &errors),
                 70);
        // A directory with the wrong mode also ends with 70, so the text is needed to show that
        // the link was the reason.
        QVERIFY2(errors.contains("unusable state directory " + QFile::encodeName(path("state"))
                                 + ": it holds a link: "),
                 errors.constData());
        QCOMPARE(setupSimulationConfig("older_revision"), 70);
        QCOMPARE(runTool(List).code, 70);
        QCOMPARE(readAll(path("victim")), victim);
        QVERIFY(QFileInfo(path("state/") + name).isSymLink());
    }

    // What the simulator writes into its state directory replaces each file: a
    // download and a configuration switch leave regular files of this user alone.
    void stateFilesAreReplacedNotWrittenThrough()
    {
        QCOMPARE(setupSimulationConfig("older_revision"), 0);
        QCOMPARE(downloadFirmware(image(), serialA), 0);
        const QStringList entries
            = QDir(path("state"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        // The exact list also shows that no ".new" copy is left behind once a download has
        // finished.
        QCOMPARE(entries, QStringList({ "back_at_ms", "config", "flash.bin" }));
        for (const QString &entry : entries) {
            const QFileInfo info(path("state/") + entry);
            // isFile() follows links and is true for a link to a regular file, so the link has to
            // be ruled out separately.
            QVERIFY(info.isFile() && !info.isSymLink());
            QCOMPARE(info.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther),
                     QFileDevice::Permissions());
        }
        // The stored flash is only as long as the image. The 0xff bytes beyond it, seen in the
        // read-back test, are supplied when reading.
        QCOMPARE(readAll(path("state/flash.bin")), readAll(image()));
    }

    // A technician's scenario is a directory with a description and its files.
    void ownConfigurationWithoutEditingTheScript()
    {
        const QString configs = path("configs");
        QVERIFY(QDir().mkpath(configs + "/k4_studio"));
        QByteArray otp(512, '\xff');
        // Fills bytes 32 to 47 of an otherwise erased area and keeps its length of 512. The 0b
        // among them is the type 11 checked below, and the final 08 is payload[7].
        otp.replace(32, 16, QByteArray::fromHex("114723010bffffff0102030405060708"));
        QVERIFY(writeFile(configs + "/k4_studio/otp.bin", otp));
        // The block is 8 bytes, four fields of 32 and 4 closing bytes, 140 in all. After 64 zero
        // bytes head.bin is thus 204 bytes long.
        const QByteArray block = QByteArray::fromHex("124723010bffffff") + textField("K4 Studio")
            + textField("S5") + textField("Tag") + textField("S5_release") + QByteArray::fromHex("13472301");
        QVERIFY(writeFile(configs + "/k4_studio/head.bin", QByteArray(64, '\0') + block));
        // The comment line and the CR LF line ends are part of the test: a description written
        // with a Windows editor has to work too.
        QVERIFY(writeFile(configs + "/k4_studio/unit.conf",
                          "# a K4 Studio\r\nserials=ABCDEF012345\r\n"
                          "otp=otp.bin\r\nflash=head.bin\r\nalt_settings=4\r\n"));
        qputenv("DFU_SIMULATOR_CONFIG_DIR", configs.toUtf8());

        // The technician's directory takes the place of the prepared configurations, so a name
        // known without it is now refused with 3.
        QCOMPARE(setupSimulationConfig("older_revision"), 3);
        QCOMPARE(setupSimulationConfig("k4_studio"), 0);
        QCOMPARE(listDfuDevices().serials, QStringList { "ABCDEF012345" });
        QByteArray bytes;
        QCOMPARE(readOtp(&bytes).code, 0);
        const OTP_Info otpInfo = decodeOtpInfo(bytes);
        QCOMPARE(int(otpInfo.product.type), 11);
        QCOMPARE(otpInfo.payload[7], quint8(8));
        QCOMPARE(readFlashHead(&bytes).code, 0);
        const FW_Info fw = decodeFwInfo(bytes);
        QVERIFY(fw.valid);
        QCOMPARE(fw.name, QString("K4 Studio"));
        QCOMPARE(fw.revision, QString("S5"));
        QCOMPARE(fw.details.size(), 1);
        // The description's flash file is shorter than the read, so the remaining 2048 - 204 =
        // 1844 bytes must read as erased.
        QCOMPARE(bytes.mid(64 + block.size()), QByteArray(2048 - 64 - block.size(), '\xff'));
    }

    // Code 64 stands for a command line the script does not accept, and 74 for a well-formed
    // request the unit cannot fulfil, such as 529 bytes of the OTP area. OUT and IMAGE are
    // placeholders that the test replaces, because path() cannot be used yet.
    void commandLinesTheUnitDoesNotAccept_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        const QString c = "--dfu-util-command";
        QTest::newRow("no command") << QStringList { "-d", "0483", "-l" } << 64;
        QTest::newRow("unknown command") << QStringList { c, "erase", "-d", "0483" } << 64;
        QTest::newRow("list without -l") << QStringList { c, "list", "-d", "0483" } << 64;
        QTest::newRow("list of another vendor") << QStringList { c, "list", "-d", "1d50", "-l" } << 64;
        QTest::newRow("OTP read from alt 0")
            << QStringList { c, "upload_OTP", "-d", "0483", "-a", "0", "-s", "0x1FFF7800:512", "-U", "OUT" }
            << 64;
        QTest::newRow("OTP read past the lock bytes")
            << QStringList { c, "upload_OTP", "-d", "0483", "-a", "2", "-s", "0x1FFF7800:529", "-U", "OUT" }
            << 74;
        QTest::newRow("download without leave")
            << QStringList { c, "download_FW", "-d", "0483", "-a", "0", "-s", "0x08000000", "-D", "IMAGE" }
            << 64;
        QTest::newRow("unknown option") << QStringList { c, "version", "-V", "-v" } << 64;
        QTest::newRow("stray argument") << QStringList { c, "version", "-V", "extra" } << 64;
        QTest::newRow("setup without a name") << QStringList { c, "setup_prepared_config" } << 64;
        QTest::newRow("serial without a value") << QStringList { c, "list", "-d", "0483", "-l", "-S" } << 64;
        QTest::newRow("version with a serial") << QStringList { c, "version", "-V", "-S", serialA } << 64;
    }
    void commandLinesTheUnitDoesNotAccept()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        // The anchors limit the replacement to arguments that are the placeholder as a whole.
        arguments.replaceInStrings(QRegularExpression("^OUT$"), path("o"));
        arguments.replaceInStrings(QRegularExpression("^IMAGE$"), image());
        QByteArray errors;
        QCOMPARE(runScript(arguments, &errors), code);
        QVERIFY(!errors.isEmpty());
        QVERIFY(!QFile::exists(path("o")));
    }
    // "-S" makes a transfer use only the unit with that serial, as dfu-util does for
    // a DFU-mode device; a serial not on the bus ends like no unit at all.
    void serialSelectsTheUnit_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("serial"); // null: no -S
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("error");
        const QByteArray none = "dfu-util: No DFU capable USB device available\n";
        const QByteArray several = "dfu-util: More than one DFU capable USB device found!";
        QTest::newRow("one unit, its serial") << "older_revision" << serialA << 0 << QByteArray();
        QTest::newRow("one unit, another serial") << "older_revision" << serialB << 74 << none;
        // Serials are compared with regard to case: "3276387b3034" does not select the unit
        // 3276387B3034.
        QTest::newRow("one unit, serial in other case")
            << "older_revision" << serialA.toLower() << 74 << none;
        QTest::newRow("two units, the first one's serial") << "two_units" << serialA << 0 << QByteArray();
        QTest::newRow("two units, the second one's serial") << "two_units" << serialB << 0 << QByteArray();
        // A null string means that "-S" is left out altogether. With two units on the bus this is
        // the ambiguous case, which has an error message of its own.
        QTest::newRow("two units, no serial") << "two_units" << QString() << 74 << several;
        QTest::newRow("two units, the serial of neither") << "two_units"
                                                          << "ABCDEF" << 74 << none;
        QTest::newRow("no unit") << "no_unit" << serialA << 74 << none;
    }
    void serialSelectsTheUnit()
    {
        QFETCH(QString, config);
        QFETCH(QString, serial);
        QFETCH(int, code);
        QFETCH(QByteArray, error);
        QCOMPARE(setupSimulationConfig(config), 0);
        const QString out = path("uploaded_OTP.bin");
        QStringList arguments { "--dfu-util-command", "upload_OTP", "-d", "0483", "-a", "2", "-s",
                                "0x1FFF7800:512",     "-U",         out };
        if (!serial.isNull())
            arguments << "-S" << serial;
        QByteArray errors;
        QCOMPARE(runScript(arguments, &errors), code);
        QCOMPARE(fileSize(out), code == 0 ? 512 : -1);
        // Only the beginning is compared, so whatever the script prints after the message about
        // several units is left open.
        QVERIFY2(errors.startsWith(error), errors.constData());

        // The listing with a serial shows only that unit's lines.
        QProcess listing;
        // Started here and not through runScript(), which hands back the error output but not the
        // standard output needed for the listing.
        QStringList listArguments { "--dfu-util-command", "list", "-d", "0483", "-l" };
        if (!serial.isNull())
            listArguments << "-S" << serial;
        listing.start(simulatorScriptPath("dfu-util_simulator.sh"), listArguments);
        QVERIFY(listing.waitForFinished(30000));
        QCOMPARE(listing.exitCode(), 0);
        const DfuListClassification listed
            = classifyDfuList(QString::fromUtf8(listing.readAllStandardOutput()));
        // A listing succeeds even when nothing matches. It shows the selected unit alone, both
        // units when no serial was given, or none for a serial that is not on the bus.
        if (code == 0)
            QCOMPARE(listed.serials, QStringList { serial });
        else if (serial.isNull())
            QCOMPARE(listed.serials, QStringList({ serialB, serialA }));
        else
            QCOMPARE(listed.serials, QStringList());
    }

    // An OTP read that ends early but with success: what the tool leaves is no
    // blank area, and the program's identification says so.
    void shortOtpRead()
    {
        QCOMPARE(setupSimulationConfig("otp_read_short"), 0);
        QCOMPARE(listDfuDevices().serials, QStringList { serialA });
        QByteArray otp;
        QCOMPARE(readOtp(&otp).code, 0);
        // All 64 bytes are 0xff, just as in an erased area, so only the length tells this read
        // from a blank unit.
        QCOMPARE(otp, QByteArray(64, '\xff'));
        DeviceInfo info;
        const ToolResult result = identifyDevice(serialA, info);
        // The tool itself ended with 0. The -1 comes from identifyDevice(), which turns the short
        // read into a failure and puts the reason at the end of the output.
        QCOMPARE(result.code, -1);
        QVERIFY2(result.output.endsWith("OTP area not read: the tool read 64 of the 512 bytes asked for"),
                 qPrintable(result.output));
        QVERIFY(!info.valid);
        QVERIFY(!info.otp_info.blank);
    }
};

QTEST_GUILESS_MAIN(TestSimulatorScript)
#include "test_simulatorscript.moc"
