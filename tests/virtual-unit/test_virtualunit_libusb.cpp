// The stand-in's functions that only older flashing tools (dfu-util 0.8, 0.9)
// import, called directly: this test links against the stand-in itself.
#include "testcompat.h"
#include "virtualunitfixture.h"

#include <libusb.h>

#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

const QString Serial = QStringLiteral("3276387B3034");

} // namespace

class TestVirtualUnitLibusb : public QObject
{
    Q_OBJECT

    VirtualBus *m_bus = nullptr;
    libusb_context *m_context = nullptr;
    libusb_device_handle *m_handle = nullptr;

    // Opens the only unit on the bus, into `handle`.
    bool openUnit(libusb_device_handle **handle)
    {
        libusb_device **list = nullptr;
        const ssize_t count = libusb_get_device_list(m_context, &list);
        if (count != 1) {
            libusb_free_device_list(list, 1);
            return false;
        }
        const int rc = libusb_open(list[0], handle);
        libusb_free_device_list(list, 1);
        return rc == LIBUSB_SUCCESS;
    }
    bool openUnit() { return openUnit(&m_handle); }

    // A DFU GETSTATUS, a request addressed to the interface: its length or the error.
    static int getStatus(libusb_device_handle *handle)
    {
        unsigned char status[6];
        return libusb_control_transfer(handle, 0xa1, 3, 0, 0, status, sizeof status, 1000);
    }

    QString ownClaim() const
    {
        return QStringLiteral("claimed by process %1").arg(QCoreApplication::applicationPid());
    }

    // The string at `index` as the stand-in gives it to a buffer of `size` bytes.
    QByteArray ascii(uint8_t index, int size, int *rc)
    {
        QByteArray buffer(size + 1, '\x55');
        *rc = libusb_get_string_descriptor_ascii(m_handle, index,
                                                 reinterpret_cast<unsigned char *>(buffer.data()), size);
        // Nothing past the buffer the caller gave.
        if (buffer.at(size) != '\x55')
            *rc = -1000;
        return *rc >= 0 ? QByteArray(buffer.constData(), *rc) : QByteArray();
    }

private slots:
    void init()
    {
        m_bus = new VirtualBus;
        QVERIFY(m_bus->isValid());
        qputenv("VIRTUAL_UNIT_DIR", QFile::encodeName(m_bus->busDir()));
        QCOMPARE(m_bus->unit({ "create", Serial, "--otp-type", "3" }).code, 0);
        QCOMPARE(libusb_init(&m_context), int(LIBUSB_SUCCESS));
        QVERIFY(openUnit());
    }
    void cleanup()
    {
        if (m_handle)
            libusb_close(m_handle);
        m_handle = nullptr;
        if (m_context)
            libusb_exit(m_context);
        m_context = nullptr;
        qunsetenv("VIRTUAL_UNIT_DIR");
        delete m_bus;
        m_bus = nullptr;
    }

    // The device descriptor names the manufacturer, product and serial strings (1,
    // 2, 3); the alternate settings' names follow (4 to 7).
    void stringsAsAscii_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("expectedCode");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("manufacturer") << 1 << 255 << 18 << QByteArray("STMicroelectronics");
        QTest::newRow("product") << 2 << 255 << 17 << QByteArray("STM32  BOOTLOADER");
        QTest::newRow("serial") << 3 << 255 << 12 << Serial.toLatin1();
        QTest::newRow("flash alternate setting")
            << 4 << 255 << 55 << QByteArray("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
        QTest::newRow("OTP alternate setting")
            << 6 << 255 << 41 << QByteArray("@OTP Memory /0x1FFF7800/01*512 e,01*016 e");
        QTest::newRow("cut to the buffer, with its NUL") << 2 << 6 << 5 << QByteArray("STM32");
        QTest::newRow("a buffer of one byte holds only the NUL") << 3 << 1 << 0 << QByteArray();
        QTest::newRow("index 0 is the language list")
            << 0 << 255 << int(LIBUSB_ERROR_INVALID_PARAM) << QByteArray();
        QTest::newRow("no such string") << 200 << 255 << int(LIBUSB_ERROR_PIPE) << QByteArray();
        QTest::newRow("no buffer space") << 2 << 0 << int(LIBUSB_ERROR_INVALID_PARAM) << QByteArray();
    }
    void stringsAsAscii()
    {
        QFETCH(int, index);
        QFETCH(int, size);
        QFETCH(int, expectedCode);
        QFETCH(QByteArray, expected);
        int rc = 0;
        const QByteArray text = ascii(uint8_t(index), size, &rc);
        QCOMPARE(rc, expectedCode);
        QCOMPARE(text, expected);
    }

    // The NUL follows the text in the caller's buffer.
    void terminatedByNul()
    {
        unsigned char buffer[32];
        std::memset(buffer, 'x', sizeof buffer);
        QCOMPARE(libusb_get_string_descriptor_ascii(m_handle, 3, buffer, sizeof buffer), 12);
        QCOMPARE(buffer[12], (unsigned char)0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(buffer)), Serial.toLatin1());
    }

    // A unit that left the bus has no strings.
    void unpluggedUnit()
    {
        QCOMPARE(m_bus->unit({ "unplug", Serial }).code, 0);
        int rc = 0;
        ascii(3, 255, &rc);
        QCOMPARE(rc, int(LIBUSB_ERROR_NO_DEVICE));
    }

    // Setting the message level, on the default context or on one of its own, is
    // accepted and changes nothing the tool sees.
    void setDebugIsAccepted()
    {
        // Deprecated in libusb's header, and still what the older tools call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        libusb_set_debug(m_context, 3);
        libusb_set_debug(nullptr, 4);
#pragma GCC diagnostic pop
        int rc = 0;
        QCOMPARE(ascii(3, 255, &rc), Serial.toLatin1());
        QCOMPARE(rc, 12);
        libusb_device **list = nullptr;
        QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(1));
        libusb_free_device_list(list, 1);
    }

    // As with usbfs: several handles may be open, one of them holds the claim; the
    // same handle may claim again; releasing or closing it frees the claim.
    void oneHandleAtATimeHoldsTheClaim()
    {
        libusb_device_handle *second = nullptr;
        QVERIFY(openUnit(&second));
        auto closeSecond = scopeGuard([&] { libusb_close(second); });
        QCOMPARE(m_bus->claimState(Serial), QStringLiteral("free"));
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_SUCCESS));
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_SUCCESS));
        QCOMPARE(m_bus->claimState(Serial), ownClaim());
        QCOMPARE(libusb_claim_interface(second, 0), int(LIBUSB_ERROR_BUSY));
        QCOMPARE(libusb_set_interface_alt_setting(second, 0, 0), int(LIBUSB_ERROR_NOT_FOUND));
        QCOMPARE(libusb_set_interface_alt_setting(m_handle, 0, 2), int(LIBUSB_SUCCESS));
        QCOMPARE(libusb_release_interface(second, 0), int(LIBUSB_ERROR_NOT_FOUND));

        QCOMPARE(libusb_release_interface(m_handle, 0), int(LIBUSB_SUCCESS));
        QCOMPARE(m_bus->claimState(Serial), QStringLiteral("free"));
        QCOMPARE(libusb_release_interface(m_handle, 0), int(LIBUSB_ERROR_NOT_FOUND));
        QCOMPARE(libusb_claim_interface(second, 0), int(LIBUSB_SUCCESS));
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_ERROR_BUSY));
        closeSecond.dismiss();
        libusb_close(second);
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_SUCCESS));
    }

    // A request addressed to the interface claims it for a handle that has not, or
    // fails while another handle holds the claim; requests to the device do not.
    void requestToTheInterfaceNeedsTheClaim()
    {
        libusb_device_handle *second = nullptr;
        QVERIFY(openUnit(&second));
        auto closeSecond = scopeGuard([&] { libusb_close(second); });
        QCOMPARE(getStatus(m_handle), 6);
        QCOMPARE(m_bus->claimState(Serial), ownClaim());
        QCOMPARE(getStatus(second), int(LIBUSB_ERROR_IO));
        int rc = 0;
        QCOMPARE(ascii(3, 255, &rc), Serial.toLatin1());
        QCOMPARE(libusb_claim_interface(second, 0), int(LIBUSB_ERROR_BUSY));
    }

    // The claim of another process lasts until it lets go or ends, however it ends.
    void claimOfAnotherProcess_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("the holder releases it") << false;
        QTest::newRow("the holder is killed (SIGKILL)") << true;
    }
    void claimOfAnotherProcess()
    {
        QFETCH(bool, killed);
        QProcess holder;
        QVERIFY(m_bus->startHolder(holder, Serial));
        auto endHolder = scopeGuard([&] {
            holder.kill();
            holder.waitForFinished();
        });
        QCOMPARE(m_bus->claimState(Serial), QStringLiteral("claimed by process %1").arg(holder.processId()));
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_ERROR_BUSY));
        QCOMPARE(getStatus(m_handle), int(LIBUSB_ERROR_IO));
        // Meanwhile another copy of the command cannot claim it either.
        QCOMPARE(m_bus->unit({ QStringLiteral("hold"), Serial }).code, 1);

        if (killed)
            QVERIFY(::kill(pid_t(holder.processId()), SIGKILL) == 0);
        else
            holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        QCOMPARE(holder.exitStatus(), killed ? QProcess::CrashExit : QProcess::NormalExit);
        QCOMPARE(m_bus->claimState(Serial), QStringLiteral("free"));
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_SUCCESS));
        QCOMPARE(m_bus->claimState(Serial), ownClaim());
    }

    // A claim made before the unit dropped off the bus ended with that device: the
    // unit's next enumeration can be claimed while the old holder still runs.
    void claimEndsWithTheEnumeration()
    {
        QProcess holder;
        QVERIFY(m_bus->startHolder(holder, Serial));
        auto endHolder = scopeGuard([&] {
            holder.kill();
            holder.waitForFinished();
        });
        QCOMPARE(m_bus->unit({ QStringLiteral("unplug"), Serial }).code, 0);
        QCOMPARE(m_bus->unit({ QStringLiteral("enter-dfu"), Serial }).code, 0);
        QCOMPARE(m_bus->claimState(Serial), QStringLiteral("free"));
        // The handle of the old enumeration is stale; a new one claims.
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_ERROR_NO_DEVICE));
        libusb_close(m_handle);
        m_handle = nullptr;
        QVERIFY(openUnit());
        QCOMPARE(libusb_claim_interface(m_handle, 0), int(LIBUSB_SUCCESS));
        QCOMPARE(m_bus->claimState(Serial), ownClaim());
        QCOMPARE(holder.state(), QProcess::Running);
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(30000));
        // The old holder letting go does not end the new claim.
        QCOMPARE(m_bus->claimState(Serial), ownClaim());
    }
};

QTEST_GUILESS_MAIN(TestVirtualUnitLibusb)
#include "test_virtualunit_libusb.moc"
