// The bootloader emulation driven request by request, where the flashing tool
// cannot reach: writes into programmed flash, erase of a whole sector from any
// address inside it, block addressing, the state machine's refusals.
#include "dfuse.h"
#include "unit.h"

#include <QTemporaryDir>
#include <QtTest>

#include <vector>

namespace {

// One GETSTATUS answer as the tests compare it. The -1 defaults stay in place when a command is
// refused before its status is asked for, so they cannot pass for a real status or state.
struct Status
{
    // Result of the last transfer made: the byte count when it went through (6 for a full status
    // reply, 5 for a command with address), otherwise a VU_ code.
    int rc = 0;
    int status = -1;
    unsigned poll = 0;
    int state = -1;
};

// Drives one emulated unit through its bus directory. No handle stays open between calls: every
// helper opens the unit, does one thing and closes it, so whatever must survive from one request
// to the next has to travel through the saved state. Helpers must not be called while the unit is
// already open.
class Unit
{
public:
    explicit Unit(const QString &busDir, int timing = VU_TIMING_FAST)
        : m_bus(busDir.toLocal8Bit())
    {
        vu_state settings;
        vu_state_defaults(&settings);
        settings.timing = timing;
        // The unit is created switched off; the constructor then puts it into DFU mode, which is
        // where the tests expect to start.
        vu_create_options options = { nullptr, nullptr, 0, VU_MODE_OFF };
        char error[256];
        m_created = vu_unit_create(m_bus.constData(), "UNIT1", &options, &settings, error, sizeof error) == 0;
        if (m_created && open()) {
            vu_enter_dfu(&m_unit);
            close();
        }
    }

    bool created() const { return m_created; }

    bool open() { return vu_unit_open(&m_unit, m_bus.constData(), "UNIT1") == 0; }
    void close() { vu_unit_close(&m_unit); }

    // One control transfer, as the USB stand-in performs it: lock, handle, save.
    int control(unsigned char type, unsigned char request, unsigned short value, unsigned char *data,
                unsigned short length, vu_timing_out *timing = nullptr)
    {
        // Takes the timing when the caller did not ask for it, so vu_control() gets a valid
        // pointer either way.
        vu_timing_out local;
        if (!open())
            return VU_E_NO_DEVICE;
        const int rc = vu_control(&m_unit, type, request, value, 0, data, length, timing ? timing : &local);
        close();
        return rc;
    }

    // Unpacks the six-byte DFU status reply: status, a 24-bit little-endian poll time in
    // milliseconds, state. Bytes 64 00 00 after the status give a poll of 100. If the unit cannot
    // be opened, the zeroed buffer is decoded as it is, so rc has to be looked at before status
    // and state mean anything.
    Status getStatus()
    {
        unsigned char reply[6] = {};
        Status s;
        s.rc = control(0xA1, 3, 0, reply, 6);
        s.status = reply[0];
        s.poll = reply[1] | reply[2] << 8 | reply[3] << 16;
        s.state = reply[4];
        return s;
    }

    // Sends a DfuSe command as a download to block 0: the code, then the address with its lowest
    // byte first, so 0x08004000 goes out as 00 40 00 08. Acceptance here says nothing about the
    // outcome; the command is carried out through the status requests that follow.
    int command(unsigned char code, quint32 address, bool withAddress = true)
    {
        unsigned char bytes[5]
            = { code, quint8(address), quint8(address >> 8), quint8(address >> 16), quint8(address >> 24) };
        return control(0x21, 1, 0, bytes, withAddress ? 5 : 1);
    }

    // A DfuSe command and its two status requests: busy, then the result.
    Status runCommand(unsigned char code, quint32 address)
    {
        Status s;
        s.rc = command(code, address);
        // A stalled command has no busy phase to ask about; state stays -1 and rc holds the
        // refusal.
        if (s.rc != 5)
            return s;
        const Status busy = getStatus();
        // Anything but busy breaks the protocol. The state is returned negated, so that it fails a
        // comparison with an expected state and still shows in the test output which one came.
        if (busy.state != DFU_DNBUSY) {
            s.state = -busy.state;
            return s;
        }
        // Reads the result straight away, which suits fast timing. With realistic timing this
        // request can be answered VU_AGAIN, so that test issues its requests one by one.
        return getStatus();
    }

    // Programs one chunk: set the address pointer, download the bytes as block 2, poll for the
    // result. Block 2 is the first data block and lands exactly on the pointer, so setting the
    // pointer anew for each chunk lets the block number stay the same.
    Status write(quint32 address, const QByteArray &bytes)
    {
        Status s = runCommand(0x21, address);
        if (s.state != DFU_DNLOAD_IDLE)
            return s;
        // The cast is there because control() has one buffer parameter for both directions. The
        // length is a 16-bit field, so a chunk can hold at most 65535 bytes.
        s.rc = control(0x21, 1, 2, reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.constData())),
                       quint16(bytes.size()));
        if (s.rc != bytes.size())
            return s;
        // The rc test ends the loop when a status request itself fails; otherwise it runs until
        // the unit reports something other than busy.
        do {
            s = getStatus();
        } while (s.rc == 6 && s.state == DFU_DNBUSY);
        return s;
    }

    int abort() { return control(0x21, 6, 0, nullptr, 0); }
    int clearStatus() { return control(0x21, 4, 0, nullptr, 0); }

    // Returns just the bytes that were delivered, so a short answer shows in the size. A refused
    // request gives an empty array, and its code is available through rc.
    QByteArray upload(unsigned short block, unsigned short length, int *rc = nullptr)
    {
        QByteArray bytes(length, '\0');
        const int n = control(0xA1, 2, block, reinterpret_cast<unsigned char *>(bytes.data()), length);
        if (rc)
            *rc = n;
        return n >= 0 ? bytes.left(n) : QByteArray();
    }

    // Reads memory past the DFU protocol, so it also works in dfuERROR and with the unit switched
    // off, where an upload would be refused. A partial read comes back empty and cannot match
    // expected data.
    QByteArray flash(quint32 address, int length)
    {
        QByteArray bytes(length, '\0');
        if (!open())
            return QByteArray();
        const long n
            = vu_read(&m_unit, address, reinterpret_cast<unsigned char *>(bytes.data()), size_t(length));
        close();
        return n == length ? bytes : QByteArray();
    }

    // Returns a copy of the saved state, or a zeroed one if the unit cannot be opened. Looking is
    // not entirely passive: opening is enough to make a due return to DFU mode happen.
    vu_state state()
    {
        vu_state st {};
        if (open()) {
            st = m_unit.st;
            close();
        }
        return st;
    }

    // Edits the saved state directly, to reach situations that would take many requests or real
    // waiting. The dirty mark belongs to the edit: it tells the close that follows that there is
    // something to save.
    template<typename F> void change(F f)
    {
        if (open()) {
            f(m_unit.st);
            m_unit.dirty = 1;
            close();
        }
    }

private:
    QByteArray m_bus;
    vu_unit m_unit {};
    bool m_created = false;
};

// Test data with bit 7 clear in each byte, so no byte equals the erased value 0xff and a
// programmed cell can be told from an erased one. With salt 1 it starts 1, 8, 15; at index 19 the
// sum 134 is cut to 6.
QByteArray pattern(int size, char salt)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + salt) & 0x7f);
    return bytes;
}

} // namespace

// Each test, and each data row, builds its own unit in a fresh temporary directory, so flash
// contents and state do not carry over. Qt Test calls a function once per row of its _data
// partner.
class TestVirtualUnitEmulation : public QObject
{
    Q_OBJECT

private slots:
    void writeNeedsErasedFlash_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("secondSucceeds");

        const QByteArray a = pattern(2048, 1);
        const QByteArray ones(2048, '\xff');
        QTest::newRow("same data again") << a << a << true;
        // Zeros could physically be programmed over any data, since bits are only cleared, yet the
        // write must still be reported as failed: cells that are not erased accept nothing but
        // their own value.
        QTest::newRow("other data over programmed cells") << a << QByteArray(2048, '\0') << false;
        QTest::newRow("erased value over programmed cells") << a << ones << false;
        QByteArray half = ones;
        half.replace(0, 1024, a.left(1024));
        QByteArray rest = ones;
        rest.replace(1024, 1024, a.mid(1024));
        // The 0xff bytes in the second write count as data. Its first 1024 bytes meet programmed
        // cells and make it fail, although the AND of both writes leaves the complete pattern in
        // flash.
        QTest::newRow("programmed half, then the other half") << half << rest << false;
    }

    void writeNeedsErasedFlash()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, secondSucceeds);
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());

        const quint32 address = 0x08004000;
        QCOMPARE(unit.write(address, first).state, DFU_DNLOAD_IDLE);
        const Status s = unit.write(address, second);
        // The status request itself succeeds even when programming failed; the error is in the
        // reply, not in the transfer.
        QCOMPARE(s.rc, 6);
        QCOMPARE(s.state, secondSucceeds ? DFU_DNLOAD_IDLE : DFU_ERROR);
        QCOMPARE(s.status, secondSucceeds ? DFU_OK : DFU_ERR_WRITE);
        // NOR cells only lose bits: what is left is old AND new.
        QByteArray expected = first;
        // For example, 0x08 overwritten with 0xff stays 0x08, and overwritten with 0x00 becomes
        // 0x00.
        for (int i = 0; i < expected.size(); ++i)
            expected[i] = char(quint8(first[i]) & quint8(second[i]));
        if (secondSucceeds)
            expected = second;
        QCOMPARE(unit.flash(address, 2048), expected);

        // After an erase of the sector the same write goes through.
        QCOMPARE(unit.clearStatus(), 0);
        // The error has to be cleared first, because an erase command is a download and dfuERROR
        // refuses those.
        QCOMPARE(unit.runCommand(0x41, address).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.flash(address, 2048), QByteArray(2048, '\xff'));
        QCOMPARE(unit.write(address, second).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.flash(address, 2048), second);
    }

    // The rows cover the three sector sizes: four of 16 KB, one of 64 KB, then 128 KB ones from
    // 0x08020000. So 0x080512a0 lies 0x312a0 past that point, in the second large sector, which
    // starts at 0x08040000.
    void eraseTakesTheWholeSector_data()
    {
        QTest::addColumn<quint32>("address");
        QTest::addColumn<quint32>("sectorStart");
        QTest::addColumn<quint32>("sectorSize");
        QTest::newRow("start of sector 0") << 0x08000000u << 0x08000000u << 0x4000u;
        QTest::newRow("unaligned address in sector 1") << 0x080040ffu << 0x08004000u << 0x4000u;
        QTest::newRow("last byte of sector 3") << 0x0800ffffu << 0x0800c000u << 0x4000u;
        QTest::newRow("inside the 64 KB sector") << 0x080100ffu << 0x08010000u << 0x10000u;
        QTest::newRow("inside a 128 KB sector") << 0x080512a0u << 0x08040000u << 0x20000u;
        QTest::newRow("last byte of flash") << 0x080fffffu << 0x080e0000u << 0x20000u;
    }

    void eraseTakesTheWholeSector()
    {
        QFETCH(quint32, address);
        QFETCH(quint32, sectorStart);
        QFETCH(quint32, sectorSize);
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());

        // Programmed bytes on both sides of each sector boundary around the target.
        const QByteArray marks = pattern(16, 3);
        // The outer two probes belong to the neighbours and must survive; the inner two are the
        // first and last 16 bytes of the sector and must go. At the ends of flash one outer probe
        // falls outside, such as 0x07fffff0 for sector 0, and is skipped both when writing and
        // when checking.
        const std::vector<quint32> probes
            = { sectorStart - 16, sectorStart, sectorStart + sectorSize - 16, sectorStart + sectorSize };
        for (quint32 p : probes)
            if (p >= VU_FLASH_BASE && p < VU_FLASH_BASE + VU_FLASH_SIZE)
                QCOMPARE(unit.write(p, marks).state, DFU_DNLOAD_IDLE);

        const Status s = unit.runCommand(0x41, address);
        QCOMPARE(s.state, DFU_DNLOAD_IDLE);
        QCOMPARE(s.status, DFU_OK);
        for (quint32 p : probes) {
            if (p < VU_FLASH_BASE || p >= VU_FLASH_BASE + VU_FLASH_SIZE)
                continue;
            const bool inside = p >= sectorStart && p < sectorStart + sectorSize;
            QVERIFY2(unit.flash(p, 16) == (inside ? QByteArray(16, '\xff') : marks),
                     qPrintable(QStringLiteral("probe at 0x%1").arg(p, 8, 16, QLatin1Char('0'))));
        }
    }

    void commandsAnswerBusyThenResult_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<quint32>("address");
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("status");
        QTest::newRow("set address in flash") << 0x21 << 0x08000800u << int(DFU_DNLOAD_IDLE) << int(DFU_OK);
        QTest::newRow("set address in OTP") << 0x21 << 0x1FFF7800u << int(DFU_DNLOAD_IDLE) << int(DFU_OK);
        QTest::newRow("set address nowhere") << 0x21 << 0x30000000u << int(DFU_ERROR) << int(DFU_ERR_TARGET);
        // The OTP area is a valid target for the address pointer but not for an erase, hence the
        // same address as in the accepted row above.
        QTest::newRow("erase outside flash") << 0x41 << 0x1FFF7800u << int(DFU_ERROR) << int(DFU_ERR_TARGET);
    }

    void commandsAnswerBusyThenResult()
    {
        QFETCH(int, code);
        QFETCH(quint32, address);
        QFETCH(int, state);
        QFETCH(int, status);
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());

        // Even a command with an impossible address is taken in full and goes through the busy
        // answer; the error appears only in the second status.
        QCOMPARE(unit.command(quint8(code), address), 5);
        QCOMPARE(unit.state().dfu_state, DFU_DNLOAD_SYNC);
        const Status busy = unit.getStatus();
        QCOMPARE(busy.state, DFU_DNBUSY);
        QCOMPARE(busy.poll, 0u); // fast timing
        const Status done = unit.getStatus();
        QCOMPARE(done.state, state);
        QCOMPARE(done.status, status);
        // The pointer is compared only where a set-address command succeeded.
        if (state == DFU_DNLOAD_IDLE && code == 0x21)
            QCOMPARE(unit.state().pointer, address);
    }

    void uploadBlocksCountFromThePointer()
    {
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        const QByteArray image = pattern(3 * 2048, 9);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(unit.write(0x08000000 + 2048 * i, image.mid(2048 * i, 2048)).state, DFU_DNLOAD_IDLE);

        // The writes left the pointer at the third chunk, so it is set back to the start of the
        // image. The abort then leaves the download state, in which an upload would be refused.
        QCOMPARE(unit.runCommand(0x21, 0x08000000).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.abort(), 0);
        // Data offset is (block - 2) * 2048, so block 3 starts at 2048.
        QCOMPARE(unit.upload(3, 2048), image.mid(2048, 2048));
        QCOMPARE(unit.state().dfu_state, DFU_UPLOAD_IDLE);
        // The step between blocks stays 2048 when fewer bytes are requested: block 4 is at 4096,
        // not at 2 * 100.
        QCOMPARE(unit.upload(4, 100), image.mid(4096, 100));
        // Block 0 is the ROM's command list, block 1 does not exist.
        QCOMPARE(unit.upload(0, 4), QByteArray("\x00\x21\x41\x92", 4));
        int rc = 0;
        unit.upload(1, 16, &rc);
        QCOMPARE(rc, VU_E_PIPE);
        QCOMPARE(unit.getStatus().state, DFU_ERROR);
    }

    void shortUploadAtTheEndOfAnArea()
    {
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        QCOMPARE(unit.runCommand(0x21, 0x1FFF7800).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.abort(), 0);
        // 512 data bytes and 16 lock bytes; a larger request ends short.
        QCOMPARE(unit.upload(2, 2048).size(), 528);
        // An answer shorter than the request ends the upload, so the unit is back in dfuIDLE; a
        // full block would have left it in dfuUPLOAD-IDLE.
        QCOMPARE(unit.state().dfu_state, DFU_IDLE);
    }

    void requestsRefusedInTheWrongState_data()
    {
        QTest::addColumn<int>("startState");
        QTest::addColumn<int>("request");
        QTest::newRow("download while uploading") << int(DFU_UPLOAD_IDLE) << 1;
        QTest::newRow("upload while downloading") << int(DFU_DNLOAD_IDLE) << 2;
        QTest::newRow("download in dfuERROR") << int(DFU_ERROR) << 1;
        QTest::newRow("abort in dfuERROR") << int(DFU_ERROR) << 6;
    }

    void requestsRefusedInTheWrongState()
    {
        QFETCH(int, startState);
        QFETCH(int, request);
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        // The starting state is set by hand, together with a status that fits it: an error code
        // for dfuERROR, OK for the others.
        unit.change([&](vu_state &st) {
            st.dfu_state = startState;
            st.dfu_status = startState == DFU_ERROR ? DFU_ERR_TARGET : DFU_OK;
        });
        unsigned char data[5] = { 0x21, 0, 0, 0, 0x08 };
        // Apart from the state the request is well formed: upload is the one device-to-host type,
        // and abort carries neither block number nor data. The refusal can therefore only come
        // from the state.
        const int rc = unit.control(request == 2 ? 0xA1 : 0x21, quint8(request), request == 6 ? 0 : 2, data,
                                    request == 6 ? 0 : 5);
        QCOMPARE(rc, VU_E_PIPE);
        QCOMPARE(unit.getStatus().state, DFU_ERROR);
        // CLRSTATUS always brings it back.
        QCOMPARE(unit.clearStatus(), 0);
        const Status s = unit.getStatus();
        QCOMPARE(s.state, DFU_IDLE);
        QCOMPARE(s.status, DFU_OK);
    }

    // Unlike a bad address, an unknown code is refused in the transfer itself, with no busy phase.
    void unknownCommandStalls()
    {
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        QCOMPARE(unit.command(0x55, 0x08000000), VU_E_PIPE);
        const Status s = unit.getStatus();
        QCOMPARE(s.state, DFU_ERROR);
        QCOMPARE(s.status, DFU_ERR_STALLEDPKT);
    }

    void leaveIsDoneWhenTheStatusIsAnswered_data()
    {
        QTest::addColumn<bool>("leaveError");
        QTest::newRow("normal leave") << false;
        QTest::newRow("error after leave") << true;
    }

    // An empty download after a set address asks the unit to leave DFU mode. Normally it leaves
    // only when the following status request is answered; with leave_error it is gone as soon as
    // the download returns, so no status can be read.
    void leaveIsDoneWhenTheStatusIsAnswered()
    {
        QFETCH(bool, leaveError);
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        unit.change([&](vu_state &st) { st.leave_error = leaveError; });
        QCOMPARE(unit.runCommand(0x21, 0x08000000).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.control(0x21, 1, 2, nullptr, 0), 0);
        if (leaveError) {
            QCOMPARE(unit.state().mode, int(VU_MODE_APP));
            return;
        }
        QCOMPARE(unit.state().mode, int(VU_MODE_DFU));
        QCOMPARE(unit.state().dfu_state, DFU_MANIFEST_SYNC);
        // This answer still arrives complete and reports dfuMANIFEST; the switch to the
        // application shows in the state read after it.
        const Status s = unit.getStatus();
        QCOMPARE(s.rc, 6);
        QCOMPARE(s.state, DFU_MANIFEST);
        QCOMPARE(s.status, DFU_OK);
        const vu_state after = unit.state();
        QCOMPARE(after.mode, int(VU_MODE_APP));
        QVERIFY(after.left_at_ms > 0);
    }

    void cablePulledInsideAChunk()
    {
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        // The count runs over programmed bytes across chunks, command bytes excluded: 2048 from
        // the first chunk, then 952 of the second before the unit disappears.
        unit.change([](vu_state &st) { st.pull_after = 3000; });
        const QByteArray image = pattern(4096, 5);
        QCOMPARE(unit.write(0x08000000, image.left(2048)).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.runCommand(0x21, 0x08000800).state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.control(0x21, 1, 2,
                              reinterpret_cast<unsigned char *>(const_cast<char *>(image.constData())) + 2048,
                              2048),
                 VU_E_NO_DEVICE);
        const vu_state st = unit.state();
        QCOMPARE(st.mode, int(VU_MODE_OFF));
        QCOMPARE(st.pull_after, -1LL); // happens once
        QCOMPARE(unit.flash(0x08000000, 3000), image.left(3000));
        QCOMPARE(unit.flash(0x08000000 + 3000, 1096), QByteArray(1096, '\xff'));
    }

    // Lock bytes follow the 512 data bytes, from 0x1FFF7A00, one for each 32-byte block; writing 0
    // locks. 0x1FFF7820 is 32 bytes in and so in block 1.
    void lockedOtpBlockRefusesWrites()
    {
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        const QByteArray record = QByteArray::fromHex("1147230103ffffff0000000000000000");
        QCOMPARE(unit.write(0x1FFF7800, record).state, DFU_DNLOAD_IDLE);
        // Lock byte 1 covers OTP block 1 (bytes 32..63).
        QCOMPARE(unit.write(0x1FFF7A01, QByteArray(1, '\0')).state, DFU_DNLOAD_IDLE);
        Status s = unit.write(0x1FFF7820, record);
        QCOMPARE(s.state, DFU_ERROR);
        QCOMPARE(s.status, DFU_ERR_WRITE);
        // A locked block is left untouched, whereas a failed write to programmed flash still
        // clears bits.
        QCOMPARE(unit.flash(0x1FFF7820, 16), QByteArray(16, '\xff'));
        QCOMPARE(unit.clearStatus(), 0);
        // Offset 16 is in block 0, whose lock byte was not written, so its free half still takes
        // data.
        QCOMPARE(unit.write(0x1FFF7810, record).state, DFU_DNLOAD_IDLE);
    }

    void realisticTimingReportsTheRomPollTimes()
    {
        QTemporaryDir dir;
        Unit unit(dir.path(), VU_TIMING_REALISTIC);
        QVERIFY(unit.created());
        QCOMPARE(unit.command(0x41, 0x08020000), 5);
        // The erase starts with this status request; what it still needs is counted
        // from there, so the time this test takes is taken off it.
        QElapsedTimer sinceErase;
        // Started before the status request, so the elapsed time is never less than what the erase
        // has used. A wait of 990 ms with 12 ms elapsed adds up to 1002 and passes.
        sinceErase.start();
        const Status busy = unit.getStatus();
        QCOMPARE(busy.state, DFU_DNBUSY);
        QCOMPARE(busy.poll, 100u);
        // The erase of a 128 KB sector keeps the chip busy for its typical second.
        unsigned char reply[6];
        vu_timing_out timing {};
        QCOMPARE(unit.control(0xA1, 3, 0, reply, 6, &timing), VU_AGAIN);
        // Both clocks count whole milliseconds: one of slack.
        QVERIFY2(timing.wait_ms <= 1000 && timing.wait_ms + sinceErase.elapsed() >= 1000 - 1,
                 qPrintable(QString("%1 ms to wait, %2 ms since the erase began")
                                .arg(timing.wait_ms)
                                .arg(sinceErase.elapsed())));

        // VU_AGAIN must not advance the state machine: the same request is to be repeated later.
        QCOMPARE(unit.state().dfu_state, DFU_DNBUSY);
        // Moves the end of the erase into the past, so the test does not sit out the second.
        unit.change([](vu_state &st) { st.busy_until_ms = 0; });
        QCOMPARE(unit.getStatus().state, DFU_DNLOAD_IDLE);
        QCOMPARE(unit.command(0x21, 0x08020000), 5);
        QCOMPARE(unit.getStatus().poll, 104u);
    }

    void reentersDfuModeWhenLookedAtAfterTheDelay()
    {
        QTemporaryDir dir;
        Unit unit(dir.path());
        QVERIFY(unit.created());
        // Kept for comparison: coming back to DFU mode must look like a newly plugged device, with
        // another connection and device number.
        const unsigned long connection = unit.state().connection;
        const unsigned devnum = unit.state().devnum;
        // Two of the three seconds have passed, so the unit must still be in the application.
        // Back-dating the departure replaces sleeping and leaves about a second of margin on a
        // slow machine.
        unit.change([](vu_state &st) {
            st.mode = VU_MODE_APP;
            st.reenter_after_ms = 3000;
            st.left_at_ms = vu_now_ms() - 2000;
        });
        QCOMPARE(unit.state().mode, int(VU_MODE_APP));
        unit.change([](vu_state &st) { st.left_at_ms = vu_now_ms() - 3001; });
        const vu_state st = unit.state();
        QCOMPARE(st.mode, int(VU_MODE_DFU));
        QVERIFY(st.connection != connection);
        QVERIFY(st.devnum != devnum);
        QCOMPARE(st.dfu_state, DFU_IDLE);
    }
};

// Runs without a GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestVirtualUnitEmulation)
#include "test_virtualunit_emulation.moc"
