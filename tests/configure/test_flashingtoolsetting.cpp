// The settings that name the flashing tool are checked when the build is
// configured, and a bad one never stays in the cache: a later configure that names
// no tool has to work again. And scripts/build-dfu-util.sh, which gives such a
// setting its value, prints a path only when it has a tool, and otherwise says
// where it looked.

#include "standintool.h"
#include "testcompat.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run
{
    int code = -1;
    QString output;
    QString errors;
};

Run run(const QString &program, const QStringList &arguments,
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run result;
    // Configuring finds Qt and runs dpkg-shlibdeps: generous for a slow machine.
    if (!process.waitForStarted(20000) || !process.waitForFinished(240000)) {
        process.kill();
        process.waitForFinished(5000);
        result.errors = QStringLiteral("did not run to its end: ") + process.errorString();
        return result;
    }
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

Run configure(const QString &buildDir, const QStringList &settings)
{
    return run(QStringLiteral(CMAKE_EXECUTABLE),
               QStringList { QStringLiteral("-S"), QStringLiteral(SOURCE_DIR), QStringLiteral("-B"), buildDir,
                             QStringLiteral("-G"), QStringLiteral(CMAKE_GENERATOR_NAME) }
                   + settings);
}

// The value of a cache entry, or a null string when the cache has none.
QString cacheValue(const QString &buildDir, const QString &name)
{
    QFile cache(buildDir + QStringLiteral("/CMakeCache.txt"));
    if (!cache.open(QIODevice::ReadOnly))
        return QString();
    const QRegularExpression entry(QStringLiteral("^%1:[A-Z]+=(.*)$").arg(QRegularExpression::escape(name)),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = entry.match(QString::fromUtf8(cache.readAll()));
    return match.hasMatch() ? match.captured(1) : QString();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QString cacheKey(const QByteArray &tarball)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(tarball, QCryptographicHash::Sha256).toHex().left(16));
}

// A finished build in the script's cache: a stand-in that answers -V with `banner`.
QString cachedTool(const QString &cache, const QString &folder, const QString &banner)
{
    const QString bin = cache + QLatin1Char('/') + folder + QStringLiteral("/bin");
    QDir().mkpath(bin);
    return writeStandInTool(bin, QStringLiteral("dfu-util"),
                            QStringLiteral("[ \"$1\" = -V ] && echo '%1' && exit 0\nexit 64").arg(banner));
}

} // namespace

class TestFlashingToolSetting : public QObject
{
    Q_OBJECT

private slots:
    void badToolStopsConfiguring_data();
    void badToolStopsConfiguring();
    void buildScript_data();
    void buildScript();
};

void TestFlashingToolSetting::badToolStopsConfiguring_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("reason");

    // "%1" is the test's temporary folder.
    QTest::newRow("empty path, as a command substitution that printed nothing leaves it")
        << "DFU_UTIL_EXECUTABLE"
        << ""
        << "is empty";
    QTest::newRow("missing file") << "DFU_UTIL_EXECUTABLE"
                                  << "%1/none/dfu-util"
                                  << "which does not exist";
    QTest::newRow("a folder") << "DFU_UTIL_EXECUTABLE"
                              << "%1"
                              << "which is a folder";
    QTest::newRow("a program that fails") << "DFU_UTIL_EXECUTABLE"
                                          << "%1/failing"
                                          << "which does not run as dfu-util";
    QTest::newRow("a program that is not dfu-util") << "DFU_UTIL_EXECUTABLE"
                                                    << "%1/other"
                                                    << "which does not run as dfu-util";
    QTest::newRow("virtual-unit tool that is not dfu-util") << "VIRTUAL_UNIT_DFU_UTIL"
                                                            << "%1/other"
                                                            << "which does not run as dfu-util";
}

void TestFlashingToolSetting::badToolStopsConfiguring()
{
    QFETCH(QString, variable);
    QFETCH(QString, tool);
    QFETCH(QString, reason);
    if (QStringLiteral(DFU_UTIL_ON_PATH).isEmpty())
        QSKIP("no dfu-util on PATH to fall back on");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(!writeStandInTool(dir.path(), QStringLiteral("failing"), QStringLiteral("exit 3")).isEmpty());
    QVERIFY(
        !writeStandInTool(dir.path(), QStringLiteral("other"), QStringLiteral("echo 'other 1.0'")).isEmpty());
    const QString buildDir = pathIn(dir, QStringLiteral("build"));
    if (tool.contains(QLatin1String("%1")))
        tool = tool.arg(dir.path());

    const Run bad = configure(buildDir, { QStringLiteral("-D%1=%2").arg(variable, tool) });
    QVERIFY2(bad.code != 0 && bad.code != -1, qPrintable(bad.output + bad.errors));
    // The message names the setting and what is wrong with it, on one line
    // however CMake wraps it.
    const QString message = bad.errors.simplified();
    QVERIFY2(message.contains(variable + QLatin1Char(' ')) && message.contains(reason),
             qPrintable(bad.errors));
    QVERIFY2(message.contains(QStringLiteral("-D%1=").arg(variable)), qPrintable(bad.errors));
    QVERIFY2(QFile::exists(buildDir + QStringLiteral("/CMakeCache.txt")), "configuring wrote no cache");
    QVERIFY2(cacheValue(buildDir, variable).isNull(),
             qPrintable(QStringLiteral("%1 stayed in the cache as \"%2\"")
                            .arg(variable, cacheValue(buildDir, variable))));

    // What the README's two commands do next: configure the same folder without it.
    const Run again = configure(buildDir, {});
    QVERIFY2(again.code == 0, qPrintable(again.output + again.errors));
    QCOMPARE(cacheValue(buildDir, QStringLiteral("DFU_UTIL_EXECUTABLE")), QStringLiteral(DFU_UTIL_ON_PATH));
    QCOMPARE(cacheValue(buildDir, QStringLiteral("VIRTUAL_UNIT_DFU_UTIL")), QStringLiteral(DFU_UTIL_ON_PATH));
}

void TestFlashingToolSetting::buildScript_data()
{
    QTest::addColumn<bool>("sourceBeside"); // ../shared/third-party/dfu-util-0.9.tar.gz
    QTest::addColumn<QString>("argument"); // "%1": the test's folder; "" none
    QTest::addColumn<QString>("cachedBanner"); // a build of some other source in the cache
    QTest::addColumn<QString>("expectedTool"); // "keyed": the build of the source used; "other"; "" none
    QTest::addColumn<QString>("expectedError"); // on standard error

    QTest::newRow("source beside the clone") << true << ""
                                             << ""
                                             << "keyed"
                                             << "";
    QTest::newRow("source given as the argument") << false << "%1/elsewhere/dfu-util-0.9.tar.gz"
                                                  << ""
                                                  << "keyed"
                                                  << "";
    QTest::newRow("argument wins over the source beside the clone")
        << true << "%1/elsewhere/dfu-util-0.9.tar.gz"
        << ""
        << "keyed"
        << "";
    QTest::newRow("no source, a 0.9 built before") << false << ""
                                                   << "dfu-util 0.9"
                                                   << "other"
                                                   << "using the dfu-util 0.9 built before";
    QTest::newRow("no source, only another version built before")
        << false << ""
        << "dfu-util 0.11"
        << ""
        << "scripts/build-dfu-util.sh /path/to/dfu-util-0.9.tar.gz";
    QTest::newRow("no source, nothing built") << false << ""
                                              << ""
                                              << ""
                                              << "scripts/build-dfu-util.sh /path/to/dfu-util-0.9.tar.gz";
    QTest::newRow("argument that names no file") << true << "%1/missing.tar.gz"
                                                 << "dfu-util 0.9"
                                                 << ""
                                                 << "no dfu-util source at %1/missing.tar.gz";
}

void TestFlashingToolSetting::buildScript()
{
    QFETCH(bool, sourceBeside);
    QFETCH(QString, argument);
    QFETCH(QString, cachedBanner);
    QFETCH(QString, expectedTool);
    QFETCH(QString, expectedError);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    argument.replace(QLatin1String("%1"), dir.path());
    expectedError.replace(QLatin1String("%1"), dir.path());

    // A clone of its own with the script, and the folder beside it.
    const QString script = pathIn(dir, QStringLiteral("clone/scripts/build-dfu-util.sh"));
    QVERIFY(QDir().mkpath(QFileInfo(script).path()));
    QVERIFY(QFile::copy(QStringLiteral(BUILD_DFU_UTIL_SCRIPT), script));
    const QString cache = pathIn(dir, QStringLiteral("cache"));
    QVERIFY(QDir().mkpath(cache));

    // Two different sources, so that the tool shows which one was used.
    const QByteArray besideSource("the source beside the clone");
    const QByteArray argumentSource("the source given as the argument");
    if (sourceBeside) {
        QVERIFY(
            writeFile(pathIn(dir, QStringLiteral("shared/third-party/dfu-util-0.9.tar.gz")), besideSource));
        cachedTool(cache, QStringLiteral("dfu-util-0.9-") + cacheKey(besideSource),
                   QStringLiteral("dfu-util 0.9"));
    }
    if (argument.contains(QLatin1String("elsewhere"))) {
        QVERIFY(writeFile(argument, argumentSource));
        cachedTool(cache, QStringLiteral("dfu-util-0.9-") + cacheKey(argumentSource),
                   QStringLiteral("dfu-util 0.9"));
    }
    QString other;
    if (!cachedBanner.isEmpty())
        other = cachedTool(cache, QStringLiteral("dfu-util-0.9-0123456789abcdef"), cachedBanner);

    QString expected;
    if (expectedTool == QLatin1String("keyed")) {
        const QByteArray used = argument.isEmpty() ? besideSource : argumentSource;
        expected
            = cache + QStringLiteral("/dfu-util-0.9-") + cacheKey(used) + QStringLiteral("/bin/dfu-util");
    } else if (expectedTool == QLatin1String("other")) {
        expected = other;
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VANTORA_CACHE"), cache);
    const Run result
        = run(QStringLiteral("/bin/bash"),
              argument.isEmpty() ? QStringList { script } : QStringList { script, argument }, environment);
    QVERIFY2(result.code != -1, qPrintable(result.errors));
    // Standard output is the tool's path and nothing else, or nothing at all: it is
    // what a command substitution hands to -DDFU_UTIL_EXECUTABLE.
    QCOMPARE(result.output.trimmed(), expected);
    QCOMPARE(result.code == 0, !expected.isEmpty());
    QVERIFY2(result.errors.contains(expectedError), qPrintable(result.errors));
    if (expected.isEmpty() && argument.isEmpty()) {
        // Where it looked, so that one knows where to put the source.
        QVERIFY2(
            result.errors.contains(pathIn(dir, QStringLiteral("shared/third-party/dfu-util-0.9.tar.gz"))),
            qPrintable(result.errors));
        QVERIFY2(result.errors.contains(cache), qPrintable(result.errors));
    }
}

QTEST_GUILESS_MAIN(TestFlashingToolSetting)

#include "test_flashingtoolsetting.moc"
