// Builds the Debian package from this build tree, checks it with lintian and the
// desktop validators, installs it into this machine with dpkg, starts the installed
// program as a desktop session would, and removes the package again.

#include "programrun.h"
#include "testcompat.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

namespace {
const QString packageName = QStringLiteral("vantora-upgrade");
const QString appId = QStringLiteral("com.vantora.FirmwareUpgradeTool");
constexpr int skipCode = 77;

// Present while a package installed by this test may be on the machine, so that a
// run that was killed half-way is cleaned up by the next one.
QString installMarker()
{
    return QStringLiteral(BUILD_DIR "/tests/packaging/package-installed-by-test");
}

struct Run
{
    int code = -1;
    QString output;
};

Run run(const QString &program, const QStringList &arguments, int timeoutMs = 120000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(10000)) {
        result.output = process.errorString();
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = QStringLiteral("timed out: ") + QString::fromLocal8Bit(process.readAll());
        return result;
    }
    result.output = QString::fromLocal8Bit(process.readAll());
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool packageInstalled()
{
    const Run status = run(QStringLiteral("dpkg-query"),
                           { QStringLiteral("-W"), QStringLiteral("-f=${Status}"), packageName });
    return status.code == 0 && status.output.contains(QLatin1String("install ok installed"));
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The rule goes to /lib/udev/rules.d or /usr/lib/udev/rules.d; on a merged /usr
// both name the same folder.
QString installedRule()
{
    for (const QString &dir :
         { QStringLiteral("/usr/lib/udev/rules.d"), QStringLiteral("/lib/udev/rules.d") }) {
        const QString path = dir + QStringLiteral("/70-vantora-dfu.rules");
        if (QFileInfo::exists(path))
            return path;
    }
    return {};
}
} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buildPackage();
    void lintPackage();
    void validateDesktopFiles();
    void installPackage();
    void startInstalledProgram();
    void removePackage();
    void cleanupTestCase();

private:
    QTemporaryDir m_out;
    QString m_deb;
    bool m_installed = false;
};

void TestPackage::initTestCase()
{
    QVERIFY(m_out.isValid());
    for (const char *tool : { "dpkg", "dpkg-deb", "lintian", "desktop-file-validate", "appstreamcli" }) {
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                 qPrintable(QStringLiteral("%1 is missing: run scripts/setup.sh").arg(QLatin1String(tool))));
    }
}

void TestPackage::buildPackage()
{
    const Run cpack
        = run(QStringLiteral(CPACK_COMMAND),
              { QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                QStringLiteral(BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), m_out.path() });
    QVERIFY2(cpack.code == 0, qPrintable(cpack.output));
    const QStringList debs = QDir(m_out.path()).entryList({ QStringLiteral("*.deb") }, QDir::Files);
    QCOMPARE(debs.size(), 1);
    m_deb = pathIn(m_out, debs.first());
    QVERIFY2(debs.first().startsWith(packageName + QLatin1Char('_')), qPrintable(debs.first()));

    // The program's own libraries come from dpkg-shlibdeps; the embedded tool's
    // library has to be there as well, although no ELF file of the package needs it.
    const Run depends
        = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-f"), m_deb, QStringLiteral("Depends") });
    QCOMPARE(depends.code, 0);
    // Each package once: the program and the tool both need libc6.
    QStringList named;
    for (const QString &entry : depends.output.trimmed().split(QLatin1Char(','))) {
        for (const QString &alternative : entry.split(QLatin1Char('|'))) {
            const QString name = alternative.trimmed().section(QLatin1Char(' '), 0, 0);
            QVERIFY2(!named.contains(name),
                     qPrintable(QStringLiteral("%1 twice in Depends: %2").arg(name, depends.output)));
            named.append(name);
        }
    }
    // The CJK fonts and Qt's translations are data the program reads, not libraries.
    for (const char *dependency : { "libusb-1.0-0", "libqt5widgets5", "libqt5core5a", "libc6",
                                    "fonts-noto-cjk", "qttranslations5-l10n" }) {
        QVERIFY2(
            QRegularExpression(QStringLiteral("(^|, )%1( |,|$)").arg(QRegularExpression::escape(dependency)))
                .match(depends.output.trimmed())
                .hasMatch(),
            qPrintable(
                QStringLiteral("%1 not in Depends: %2").arg(QLatin1String(dependency), depends.output)));
    }
}

void TestPackage::lintPackage()
{
    QVERIFY(!m_deb.isEmpty());
    const Run lintian = run(QStringLiteral("lintian"), { QStringLiteral("--no-tag-display-limit"), m_deb });
    QStringList errors;
    const QStringList lines = lintian.output.split(QLatin1Char('\n'), skipEmptyParts);
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("E: ")))
            errors.append(line);
        else if (line.startsWith(QLatin1String("W: ")))
            qInfo().noquote() << "lintian:" << line;
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    // Without errors lintian succeeds; anything else means it did not run through.
    QVERIFY2(lintian.code == 0, qPrintable(lintian.output));
}

void TestPackage::validateDesktopFiles()
{
    QVERIFY(!m_deb.isEmpty());
    QTemporaryDir tree;
    QVERIFY(tree.isValid());
    const Run extract = run(QStringLiteral("dpkg-deb"), { QStringLiteral("-x"), m_deb, tree.path() });
    QVERIFY2(extract.code == 0, qPrintable(extract.output));

    const QString desktop = pathIn(tree, QStringLiteral("usr/share/applications/") + appId + ".desktop");
    const Run desktopCheck = run(QStringLiteral("desktop-file-validate"), { desktop });
    QVERIFY2(desktopCheck.code == 0 && !desktopCheck.output.contains(QLatin1String("error")),
             qPrintable(desktopCheck.output));

    const QString metainfo = pathIn(tree, QStringLiteral("usr/share/metainfo/") + appId + ".metainfo.xml");
    const Run metainfoCheck = run(QStringLiteral("appstreamcli"),
                                  { QStringLiteral("validate"), QStringLiteral("--no-net"), metainfo });
    QVERIFY2(metainfoCheck.code == 0, qPrintable(metainfoCheck.output));

    // A software centre promises simulator mode only where "-s" works: when the
    // package carries the simulator script.
    const bool carriesSimulator
        = QFileInfo(pathIn(tree, QStringLiteral("usr/share/vantora-upgrade/simulator/dfu-util_simulator.sh")))
              .isFile();
    const QString metainfoText = readText(metainfo);
    QVERIFY(metainfoText.contains(QLatin1String("log window")));
    QVERIFY2(metainfoText.contains(QLatin1String("simulator"), Qt::CaseInsensitive) == carriesSimulator,
             qPrintable(QStringLiteral("the package %1 the simulator, its AppStream data says:\n%2")
                            .arg(carriesSimulator ? QStringLiteral("carries") : QStringLiteral("lacks"),
                                 metainfoText)));
}

void TestPackage::installPackage()
{
    QVERIFY(!m_deb.isEmpty());
    QFile marker(installMarker());
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    const Run install = run(QStringLiteral("dpkg"), { QStringLiteral("-i"), m_deb });
    m_installed = true;
    QVERIFY2(install.code == 0, qPrintable(install.output));
    QVERIFY(packageInstalled());

    const QFileInfo program(QStringLiteral("/usr/bin/vantora-upgrade"));
    QVERIFY(program.isFile());
    QVERIFY(program.isExecutable());

    const QString rulePath = installedRule();
    QVERIFY2(!rulePath.isEmpty(), "no 70-vantora-dfu.rules in the udev rules folders");
    const QString rule = readText(rulePath);
    QVERIFY(rule.contains(QLatin1String("ATTR{idVendor}==\"0483\"")));
    QVERIFY(rule.contains(QLatin1String("ATTR{idProduct}==\"df11\"")));
    QVERIFY(rule.contains(QLatin1String("TAG+=\"uaccess\"")));
    // Access for the user at the seat only, never for everyone.
    QVERIFY(!rule.contains(QLatin1String("MODE")));

    const QString desktop = readText(QStringLiteral("/usr/share/applications/") + appId + ".desktop");
    QVERIFY(desktop.contains(QLatin1String("\nExec=vantora-upgrade\n")));
    QVERIFY(desktop.contains(QStringLiteral("\nIcon=") + appId + '\n'));

    for (const QString &icon :
         { QStringLiteral("48x48/apps/") + appId + ".png", QStringLiteral("256x256/apps/") + appId + ".png",
           QStringLiteral("scalable/apps/") + appId + ".svg" }) {
        QVERIFY2(QFileInfo(QStringLiteral("/usr/share/icons/hicolor/") + icon).size() > 0, qPrintable(icon));
    }
    QVERIFY(QFileInfo::exists(QStringLiteral("/usr/share/metainfo/") + appId + ".metainfo.xml"));
    QVERIFY(QFileInfo::exists(QStringLiteral("/usr/share/man/man1/vantora-upgrade.1.gz")));
    QVERIFY(QFileInfo::exists(QStringLiteral("/usr/share/doc/vantora-upgrade/copyright")));
}

void TestPackage::startInstalledProgram()
{
    QVERIFY(packageInstalled());
    ProgramRun program;
    QVERIFY(program.start());
    QVERIFY2(program.waitForMessage(QStringLiteral("Will use real device (i.e. no option 'use_simulator'.)")),
             qPrintable(program.errorOutput()));
    QVERIFY2(program.waitForMessage(QStringLiteral("Desired (embedded) FW info:")),
             qPrintable(program.errorOutput()));
    // The embedded tool came out of the installed program and answered.
    QVERIFY2(program.errorOutput().contains(QLatin1String("Result of execution test: status was ok")),
             qPrintable(program.errorOutput()));
    QVERIFY2(program.waitForMessage(QStringLiteral("Starting sm_A")), qPrintable(program.errorOutput()));

    QVERIFY(program.terminate());
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process().exitCode(), 0);
    // Its private working folder went with it.
    QCOMPARE(QDir(program.tempPath()).entryList({ QStringLiteral("upgrade_*") }, QDir::Dirs), QStringList());
}

void TestPackage::removePackage()
{
    QVERIFY(m_installed);
    const Run purge = run(QStringLiteral("dpkg"), { QStringLiteral("--purge"), packageName });
    QVERIFY2(purge.code == 0, qPrintable(purge.output));
    m_installed = false;
    QFile::remove(installMarker());
    QVERIFY(!packageInstalled());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/usr/bin/vantora-upgrade")));
    QVERIFY(installedRule().isEmpty());
    QVERIFY(!QFileInfo::exists(QStringLiteral("/usr/share/applications/") + appId + ".desktop"));
}

void TestPackage::cleanupTestCase()
{
    // A failure above must not leave the package behind.
    if (m_installed) {
        run(QStringLiteral("dpkg"), { QStringLiteral("--purge"), packageName });
        QFile::remove(installMarker());
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "Skipped: installing the package with dpkg needs root (CI runs as root).\n");
        return skipCode;
    }
    // The machine has one package database: test runs from other build trees wait
    // here rather than install and remove the same package under each other.
    const int lock
        = ::open("/run/lock/vantora-upgrade-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        std::fprintf(stderr, "Warning: no lock against other runs of this test\n");
    if (packageInstalled()) {
        if (!QFileInfo::exists(installMarker())) {
            std::fprintf(stderr,
                         "Skipped: %s is installed on this machine already; the test leaves it alone.\n",
                         qPrintable(packageName));
            return skipCode;
        }
        // Left behind by an earlier run of this test that did not get to the end.
        run(QStringLiteral("dpkg"), { QStringLiteral("--purge"), packageName });
        QFile::remove(installMarker());
    }
    // ProgramRun starts what this names: the installed program, not the build's.
    qputenv("VANTORA_PROGRAM", "/usr/bin/vantora-upgrade");
    // cpack, lintian (which leaves a cache file of its own behind), dpkg and the
    // validators all work in a temporary folder of this run's, removed with all
    // they left in it when the run ends.
    QTemporaryDir temporary;
    if (!temporary.isValid()) {
        std::fprintf(stderr, "Cannot make a temporary folder: %s\n", qPrintable(temporary.errorString()));
        return 1;
    }
    qputenv("TMPDIR", QFile::encodeName(temporary.path()));
    int result;
    {
        TestPackage test;
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "test_package.moc"
