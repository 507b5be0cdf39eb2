/*
 * Checks the choice about Qt's OpenGL integration twice: as a table of inputs passed straight to
 * the deciding function, and through the real environment variables. The setting for the regular
 * expression JIT is checked in the second way only. The environment tests change this process's
 * variables and do not restore them, so each first sets or clears the ones it depends on.
 */
#include "glintegration.h"
#include "platform.h"

#include <QtTest>

// When the program switches Qt's OpenGL integration off: only for the xcb
// platform, and never against a choice of the user's.
class TestGlIntegration : public QObject
{
    Q_OBJECT

private slots:
    void decision_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("userSet");
        QTest::addColumn<QByteArray>("platformVariable");
        QTest::addColumn<bool>("leaveOut");

        // Each row's list starts with the program's name, as argv does.
        const QStringList none = { "vantora-upgrade" };
        QTest::newRow("nothing chosen: xcb, Qt's default") << none << false << QByteArray() << true;
        QTest::newRow("QT_QPA_PLATFORM=xcb") << none << false << QByteArray("xcb") << true;
        QTest::newRow("xcb with an option") << none << false << QByteArray("xcb:nograb") << true;
        // The platform variable may be a list; xcb counts here although it stands second.
        QTest::newRow("xcb as the fallback") << none << false << QByteArray("wayland;xcb") << true;
        QTest::newRow("user's own integration") << none << true << QByteArray("xcb") << false;
        QTest::newRow("user's own integration, default platform") << none << true << QByteArray() << false;
        QTest::newRow("offscreen") << none << false << QByteArray("offscreen") << false;
        QTest::newRow("wayland") << none << false << QByteArray("wayland") << false;
        QTest::newRow("-platform over the environment")
            << QStringList({ "vantora-upgrade", "-platform", "offscreen" }) << false << QByteArray("xcb")
            << false;
        QTest::newRow("--platform xcb over the environment")
            << QStringList({ "vantora-upgrade", "--platform", "xcb" }) << false << QByteArray("offscreen")
            << true;
        // The option has no value, so the variable's "offscreen" must still decide; taking this as
        // nothing chosen would give true, as in the first row.
        QTest::newRow("-platform without a name")
            << QStringList({ "vantora-upgrade", "-platform" }) << false << QByteArray("offscreen") << false;
        QTest::newRow("program's own option")
            << QStringList({ "vantora-upgrade", "use_simulator" }) << false << QByteArray() << true;
    }
    void decision()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, userSet);
        QFETCH(QByteArray, platformVariable);
        QFETCH(bool, leaveOut);
        // The rows state the answer for Linux; on other systems every row expects false.
        if (currentPlatform() != Platform::Linux)
            leaveOut = false;
        QCOMPARE(shouldLeaveOutGlIntegration(arguments, userSet, platformVariable), leaveOut);
    }

    void settingIsMadeOnlyWhenNotChosen()
    {
        if (currentPlatform() != Platform::Linux)
            QSKIP("Qt's xcb platform is the Linux one");
        char program[] = "vantora-upgrade";
        char *argv[] = { program, nullptr };
        qputenv("QT_QPA_PLATFORM", "xcb");
        // A value left in the environment the test was started from would count as the user's
        // choice and make the first call return false.
        qunsetenv("QT_XCB_GL_INTEGRATION");
        QVERIFY(leaveOutGlIntegration(1, argv));
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));

        // This replaces the "none" that the call above has just written.
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
        QVERIFY(!leaveOutGlIntegration(1, argv));
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("xcb_egl"));
        // Set but empty is still the user's setting.
        qputenv("QT_XCB_GL_INTEGRATION", "");
        QVERIFY(!leaveOutGlIntegration(1, argv));
        QVERIFY(qgetenv("QT_XCB_GL_INTEGRATION").isEmpty());

        qunsetenv("QT_XCB_GL_INTEGRATION");
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QVERIFY(!leaveOutGlIntegration(1, argv));
        // qgetenv() returns an empty array for an unset variable and for an empty one alike, so
        // this asks whether it is set at all, which shows that the call wrote nothing.
        QVERIFY(!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
    }

    void regexJitOnlyWhenNotChosen()
    {
        // The first call needs the variable absent; the second then finds "1" and must leave it,
        // so the return value tells whether the function wrote anything.
        qunsetenv("QT_ENABLE_REGEXP_JIT");
        QVERIFY(leaveOutRegexJit());
        QCOMPARE(qgetenv("QT_ENABLE_REGEXP_JIT"), QByteArray("0"));
        qputenv("QT_ENABLE_REGEXP_JIT", "1");
        QVERIFY(!leaveOutRegexJit());
        QCOMPARE(qgetenv("QT_ENABLE_REGEXP_JIT"), QByteArray("1"));
    }
};

// Without a GUI application no platform plugin is loaded, so the platform names set above are only
// read as text and the test needs no display.
QTEST_GUILESS_MAIN(TestGlIntegration)
#include "test_glintegration.moc"
