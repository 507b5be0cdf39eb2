// How the window learns what Windows says about the unit's driver: the tool's
// listing (a stand-in script) reported by the worker's signal, a probe the test
// controls in place of SetupAPI, the notice and the window's status line, connected
// as the program connects them.
#include "dfulist.h"
#include "drivernotice.h"
#include "driverprobe.h"
#include "guisettings.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "sm_a.h"
#include "standintool.h"
#include "statuslineview.h"
#include "statusmodel.h"
#include "testcompat.h"
#include "toolrunner.h"
#include "wiring.h"
#include "workershutdown.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

#include <atomic>
#include <memory>

namespace {

// Both texts are compared with what visible() returns, so they must hold no markup and only single
// blanks.
const QString cableHint = QStringLiteral("The USB cable must have a 'Type B' plug and a 'Type A' plug.");
const QString noDriverText
    = QStringLiteral("The unit is connected, but Windows has no USB driver for it. Install the WinUSB driver "
                     "as the message says, then connect the USB cable again.");

// Reduces a label's rich text to the words a user reads. Runs of blanks and line breaks become one
// blank, so a change of layout alone does not fail a comparison.
QString visible(const QString &text)
{
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText().simplified();
}

// Stands in for Windows' device list: what it holds is what the test put there.
class ScriptedProbe : public DriverProbe
{
public:
    explicit ScriptedProbe(bool applicable = true)
        : m_applicable(applicable)
    {
    }
    bool applicable() const override { return m_applicable; }
    // Counts each call, which is how the tests tell whether and how often Windows would have been
    // asked. The lock lets the test change the entries or read the count while another thread
    // asks.
    QVector<DriverProbeEntry> presentUnits() override
    {
        QMutexLocker locker(&m_mutex);
        ++m_asked;
        return m_entries;
    }
    // One present unit per service ("" for one without a driver).
    void setServices(const QStringList &services)
    {
        QMutexLocker locker(&m_mutex);
        // Each call replaces the whole list, so setServices({}) stands for no unit present.
        m_entries.clear();
        for (const QString &service : services) {
            DriverProbeEntry entry;
            // Carries a revision suffix that the expected log text, "(USB\VID_0483&PID_DF11)",
            // does not have.
            entry.hardwareId = QStringLiteral("USB\\VID_0483&PID_DF11&REV_2200");
            entry.service = service;
            // A unit without a service gets 28, which the window test finds again in the log as
            // "(problem code 28)"; a unit with a service gets 0.
            entry.problemCode = service.isEmpty() ? 28 : 0;
            m_entries << entry;
        }
    }
    int asked()
    {
        QMutexLocker locker(&m_mutex);
        return m_asked;
    }

private:
    // Never changes after construction, so applicable() reads it without the lock.
    const bool m_applicable;
    QMutex m_mutex;
    QVector<DriverProbeEntry> m_entries;
    int m_asked = 0;
};

// Four lines for a single unit: path and serial are the same and only alt runs from 0 to 3.
QString unitListing()
{
    QString listing;
    for (int alt = 0; alt < 4; ++alt)
        listing += QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=10, cfg=1, intf=0, path=\"1-1\", "
                                  "alt=%1, name=\"@Internal Flash  /0x08000000/064*0002Kg\", "
                                  "serial=\"3276387B3034\"\n")
                       .arg(alt);
    return listing;
}

} // namespace

class TestDriverNotice : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    GuiConfigRecord m_config;

    // The stand-in tool prints the file "listing" beside it, if there is one.
    void setListing(const QString &listing)
    {
        // Replaces the former listing. With an empty text the file stays, empty, and the tool
        // prints nothing.
        QFile file(pathIn(m_dir, "listing"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(listing.toUtf8());
    }

    // The worker, not started: the test emits its listings.
    std::unique_ptr<SM_A> m_worker;

    // One poll of the worker, and the queued reports it makes delivered.
    void poll()
    {
        // The tool has ended before the signal is sent, and everything happens in the test's
        // thread, so one poll() is exactly one listing.
        emit m_worker->sig_Listed(listDfuDevices());
        QCoreApplication::processEvents();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // A missing file is no error: cat's complaint is discarded and the script ends with 0. The
        // order ">&2 2>/dev/null" matters: the text goes to the original standard error before
        // cat's own messages are sent away. The other way round, the unit's line would be lost
        // too.
        writeStandInTool(m_dir.path(), "dfu-util",
                         QStringLiteral("cat '%1' 2>/dev/null\ncat '%2' >&2 2>/dev/null\nexit 0\n")
                             .arg(pathIn(m_dir, "listing"), pathIn(m_dir, "errors")));
        setToolDirectory(m_dir.path());
        m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
        QVERIFY(m_config.settings.valid);
        m_config.desiredDeviceType = 3;
    }
    // Runs before each test function and each data row, so connections made to one worker never
    // reach the next test.
    void init() { m_worker.reset(new SM_A(QString(), QString(), QString())); }
    // Removes "errors" so that the next test's tool reports no unit it cannot open. "listing"
    // stays, so a test that polls must set it first.
    void cleanup()
    {
        m_worker.reset();
        QFile::remove(pathIn(m_dir, "errors"));
    }
    void cleanupTestCase() { setToolDirectory(QString()); }

    void windowFollowsTheDriverState()
    {
        MainWindow *window = createMainWindow(m_config, nullptr, false);
        // Declared before notice and view, so both are destroyed before the window they were
        // given, also when a check returns early.
        QScopedPointer<MainWindow> owner(window);
        QLabel *label = window->statusLabel;
        QVERIFY(label);
        DriverNotice notice(window);
        // Without a package the advice names Zadig, which the log check below relies on.
        notice.setDriverPackage(QString());
        auto probe = std::make_shared<ScriptedProbe>();
        notice.followDriverState(probe);
        StatusModel status(m_config.desiredDeviceType);
        StatusLineView view(window);
        connect(&status, &StatusModel::changed, &view, &StatusLineView::show);
        // Comes after the connection to the view, which would otherwise miss this change.
        status.unitGone();
        connectDriverNoticeToWorker(&notice, m_worker.get());
        connectDriverNotice(&notice, &status);
        QSignalSpy changed(&notice, &DriverNotice::driverStateChanged);
        QVERIFY(changed.isValid());
        MessageCapture log;

        // Nothing listed, nothing present: the cable hint, nothing to say.
        setListing(QString());
        poll();
        QCOMPARE(probe->asked(), 1);
        // The probe was asked, but an empty answer is no change for a notice that has seen no unit
        // yet.
        QCOMPARE(changed.count(), 0);
        QVERIFY2(visible(label->text()).contains(cableHint), qPrintable(label->text()));

        // Present without a driver.
        probe->setServices({ QString() });
        poll();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(notice.driverState().state, DriverState::NoDriver);
        QCOMPARE(visible(label->text()), noDriverText);
        QCOMPARE(log.count("Windows lists a unit in DFU mode (USB\\VID_0483&PID_DF11) with no driver"), 1);
        QVERIFY(log.contains("Zadig"));
        QCOMPARE(log.count("with the driver service \"\" (problem code 28)"), 1);
        // Asked on every poll, said once.
        poll();
        poll();
        // One call for the empty poll, one for the first poll with the unit, and two for the
        // repeats make 4.
        QCOMPARE(probe->asked(), 4);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(log.texts(QtWarningMsg).size(), 1);

        // The driver installed: the tool lists the unit and Windows is not asked.
        setListing(unitListing());
        poll();
        // The probe still holds the unit without a driver. Asking it here would give NoDriver
        // again, so a listed unit must settle the state by itself.
        QCOMPARE(probe->asked(), 4);
        QCOMPARE(changed.count(), 2);
        QCOMPARE(notice.driverState().state, DriverState::Usable);
        QVERIFY2(visible(label->text()).contains(cableHint), qPrintable(label->text()));

        // Another driver bound in its place.
        setListing(QString());
        probe->setServices({ QStringLiteral("STTub30") });
        poll();
        QCOMPARE(changed.count(), 3);
        // This entry has problem code 0, so it is the service name that makes the driver
        // unsuitable.
        QCOMPARE(notice.driverState().service, QString("STTub30"));
        QVERIFY2(visible(label->text()).contains("its USB driver (STTub30) is not one"),
                 qPrintable(label->text()));

        // The unit gone.
        probe->setServices({});
        poll();
        // The four changes are no driver, usable, another driver, and no unit.
        QCOMPARE(changed.count(), 4);
        QCOMPARE(notice.driverState().state, DriverState::NoUnit);
        QVERIFY2(visible(label->text()).contains(cableHint), qPrintable(label->text()));
    }

    // Where the question does not arise (Linux, macOS) the probe is never asked.
    void inapplicableProbeIsNeverAsked()
    {
        DriverNotice notice;
        auto probe = std::make_shared<ScriptedProbe>(false);
        // A unit without a driver is present, so a single question to the probe would show as a
        // state change.
        probe->setServices({ QString() });
        notice.followDriverState(probe);
        connectDriverNoticeToWorker(&notice, m_worker.get());
        QSignalSpy changed(&notice, &DriverNotice::driverStateChanged);
        setListing(QString());
        poll();
        poll();
        QCOMPARE(probe->asked(), 0);
        QCOMPARE(changed.count(), 0);
    }

    // A running worker: its listings come from its own thread. The tool's lines
    // about a unit it cannot open reach the notice, and Windows is asked once per
    // listing at most.
    void followsARunningWorker()
    {
        const QString unopened = QStringLiteral(
            "dfu-util: Cannot open DFU device 0483:df11 found on devnum 3 (LIBUSB_ERROR_NOT_SUPPORTED)");
        {
            // The inner scope closes the file, so the line is written out before the worker first
            // runs the tool.
            QFile errors(pathIn(m_dir, "errors"));
            QVERIFY(errors.open(QIODevice::WriteOnly));
            errors.write((unopened + "\n").toUtf8());
        }
        setListing(QString());
        DriverNotice notice;
        notice.setDriverPackage(QString());
        auto probe = std::make_shared<ScriptedProbe>();
        probe->setServices({ QString() });
        notice.followDriverState(probe);
        SM_A *worker = m_worker.get();
        worker->noDevicePeriod = 30;
        // Raised in the worker's thread and read in the test's, hence atomic. The lambda holds a
        // share of its own, so the counter lives as long as the connection.
        auto listings = std::make_shared<std::atomic<int>>(0);
        // Counted before the notice's own connections run.
        connect(
            worker, &SM_A::sig_Listed, worker, [listings] { ++*listings; }, Qt::DirectConnection);
        connectDriverNoticeToWorker(&notice, worker);
        QSignalSpy missing(&notice, &DriverNotice::driverMissing);
        QVERIFY(missing.isValid());
        MessageCapture log;
        worker->start();
        QTRY_COMPARE_WITH_TIMEOUT(notice.driverState().state, DriverState::NoDriver, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(missing.count(), 1, 30000);
        // Waits for several listings, so that the single reports checked below have had repeats to
        // suppress.
        QTRY_VERIFY_WITH_TIMEOUT(*listings >= 5, 30000);
        // The worker must have ended before the counts are compared, or they could still move
        // between two reads.
        QVERIFY(stopWorker(worker, 10000));
        QCOMPARE(notice.reported(), QStringList { unopened });
        // Each listing is counted before the notice hears of it, so the questions cannot outnumber
        // the listings unless one listing asks twice. Fewer are fine; none would mean that the
        // probe was not followed.
        QVERIFY2(probe->asked() >= 1 && probe->asked() <= *listings,
                 qPrintable(QString("asked %1 times for %2 listings").arg(probe->asked()).arg(*listings)));
        // Said once each, however often the worker listed.
        QCoreApplication::processEvents();
        // Reports still queued when the worker stopped have been delivered by now, so a late
        // repeat would be counted here.
        QCOMPARE(missing.count(), 1);
        QCOMPARE(log.count("The flashing tool found a unit in DFU mode but cannot open it: " + unopened), 1);
        QCOMPARE(log.count("Windows lists a unit in DFU mode (USB\\VID_0483&PID_DF11) with no driver"), 1);
    }

    void adviceFollowsTheShippedPackage_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("package");
        // The package column is relative to the program's folder; the test turns it into a full
        // path. The catalogue lies beside the INF, but the INF is the file that must be chosen.
        QTest::newRow("setup's driver folder")
            << QStringList { "driver/vantora-dfu.inf", "driver/vantora-dfu.cat" } << "driver/vantora-dfu.inf";
        QTest::newRow("no driver folder") << QStringList { "vantora-upgrade.exe" } << QString();
        // The folder alone does not count as a package: without an INF the result is empty, as if
        // there were no folder.
        QTest::newRow("a folder without an INF") << QStringList { "driver/readme.txt" } << QString();
    }
    void adviceFollowsTheShippedPackage()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, package);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Like "C:\Program Files\...": a space in the path.
        const QString program = pathIn(dir, "Vantora Tool");
        for (const QString &name : files) {
            QVERIFY(QDir().mkpath(QFileInfo(QDir(program).filePath(name)).path()));
            QFile file(QDir(program).filePath(name));
            // Opening creates the file and leaves it empty, so the package has to be found by its
            // name and place, not its content.
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString inf
            = package.isEmpty() ? QString() : QDir::toNativeSeparators(QDir(program).filePath(package));
        QCOMPARE(DriverNotice::shippedDriverPackage(program), inf);

        DriverNotice notice;
        notice.setDriverPackage(DriverNotice::shippedDriverPackage(program));
        QSignalSpy install(&notice, &DriverNotice::driverInstallRequested);
        // Asked for in every row: without a package this must emit nothing, with one it must pass
        // on the INF's path.
        notice.requestDriverInstall();
        if (package.isEmpty()) {
            QVERIFY(notice.advice().contains("Zadig"));
            QVERIFY(notice.advice().contains("\"STM32 BOOTLOADER\""));
            QVERIFY(notice.adviceHtml().contains("<li>"));
            QCOMPARE(install.count(), 0);
            return;
        }
        // The quotes belong to the command: the path holds a blank, and without them it would fall
        // apart into two arguments when pasted.
        QVERIFY2(notice.advice().contains(QStringLiteral("pnputil /add-driver \"%1\" /install").arg(inf)),
                 qPrintable(notice.advice()));
        QVERIFY(notice.advice().contains("\"Install the driver\""));
        QVERIFY(!notice.advice().contains("Zadig"));
        // In the HTML form the quotes must appear escaped, as &quot;, around the same path.
        QVERIFY(notice.adviceHtml().contains(QStringLiteral("/add-driver &quot;%1&quot;").arg(inf)));
        QCOMPARE(install.count(), 1);
        QCOMPARE(install.at(0).at(0).toString(), inf);
    }
};

// The window test creates real widgets, which need the application object that this macro sets up.
QTEST_MAIN(TestDriverNotice)
#include "test_drivernotice.moc"
