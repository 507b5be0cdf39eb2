#include "programrun.h"

#include <QFile>
#include <QtTest>

// The built program on a real (virtual) X server: it starts without Qt's OpenGL
// integration, which would load the system's GL stack into the process, unless
// the user has chosen one.
class TestXDisplay : public QObject
{
    Q_OBJECT

    static QStringList mappedFiles(qint64 pid)
    {
        QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
        if (!maps.open(QIODevice::ReadOnly))
            return {};
        QStringList files;
        for (const QByteArray &line : maps.readAll().split('\n')) {
            const int slash = line.indexOf('/');
            if (slash >= 0 && !files.contains(QString::fromLocal8Bit(line.mid(slash))))
                files.append(QString::fromLocal8Bit(line.mid(slash)));
        }
        return files;
    }

    static QStringList matching(const QStringList &files, const QString &pattern)
    {
        return files.filter(QRegularExpression(pattern));
    }

    // The program started on the display, its window shown: the files it has mapped.
    static QStringList filesOfShownProgram(ProgramRun &run)
    {
        if (!run.start() || !run.waitForMessage(QStringLiteral("Starting sm_A")))
            return {};
        // The window is made visible before the event loop runs; let it paint once.
        QTest::qWait(500);
        return mappedFiles(run.process().processId());
    }

    static QString commandOutput(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(20000) || process.exitCode() != 0)
            return QString();
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    // The X window whose title is the program's.
    static QString programWindowId()
    {
        const QString tree = commandOutput(QStringLiteral("xwininfo"), { "-root", "-tree" });
        const QRegularExpression line(QStringLiteral("^\\s*(0x[0-9a-f]+) \"Vantora Firmware Upgrade Tool\""),
                                      QRegularExpression::MultilineOption);
        return line.match(tree).captured(1);
    }

    // xdotool writes window ids in decimal, xwininfo in hexadecimal.
    static QString hexId(const QString &decimal)
    {
        bool ok = false;
        const qulonglong id = decimal.trimmed().toULongLong(&ok);
        return ok ? QStringLiteral("0x%1").arg(id, 0, 16) : QString();
    }

    // The X window whose instance name is `name`.
    static QString windowNamed(const QString &name)
    {
        return hexId(
            commandOutput(QStringLiteral("xdotool"), { "search", "--classname", name }).section('\n', 0, 0));
    }

    // The window with the keyboard focus.
    static QString focusedWindow()
    {
        return hexId(commandOutput(QStringLiteral("xdotool"), { "getwindowfocus", "-f" }));
    }

    // Whether `upper` lies above `lower` among the root's children (xwininfo lists
    // them from the top down).
    static bool stackedAbove(const QString &upper, const QString &lower)
    {
        const QString children = commandOutput(QStringLiteral("xwininfo"), { "-root", "-children" });
        const int upperAt = children.indexOf(QRegularExpression(QStringLiteral("\\b%1\\b").arg(upper)));
        const int lowerAt = children.indexOf(QRegularExpression(QStringLiteral("\\b%1\\b").arg(lower)));
        return upperAt >= 0 && lowerAt >= 0 && upperAt < lowerAt;
    }

    static QString desktopEntryValue(const QString &key)
    {
        QFile entry(QString::fromLocal8Bit(qgetenv("VANTORA_DESKTOP_ENTRY")));
        if (!entry.open(QIODevice::ReadOnly))
            return QString();
        const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key),
                                      QRegularExpression::MultilineOption);
        return line.match(QString::fromUtf8(entry.readAll())).captured(1);
    }

    static QStringList displayEnvironment(const QStringList &more = {})
    {
        return QStringList({ QStringLiteral("QT_QPA_PLATFORM=xcb") }) + more;
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs an X server (run through xvfb-run)");
    }

    void startsWithoutOpenGl()
    {
        ProgramRun run({}, displayEnvironment());
        const QStringList files = filesOfShownProgram(run);
        QVERIFY2(!files.isEmpty(), qPrintable(run.errorOutput()));
        QVERIFY2(!matching(files, "libqxcb\\.so").isEmpty(), qPrintable(files.join('\n')));
        QCOMPARE(matching(files, "xcbglintegrations|/dri/|libLLVM|libGLX_mesa|libEGL_mesa"), QStringList());
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process().exitCode(), 0);
    }

    // A dock groups the window under the menu entry that started it by the window's
    // class, and draws the icon the window carries.
    void windowBelongsToItsDesktopEntry()
    {
        const QString wmClass = desktopEntryValue(QStringLiteral("StartupWMClass"));
        QVERIFY2(!wmClass.isEmpty(), "the desktop entry names no StartupWMClass");
        ProgramRun run({}, displayEnvironment());
        QVERIFY2(run.start() && run.waitForMessage(QStringLiteral("Starting sm_A")),
                 qPrintable(run.errorOutput()));
        QString id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = programWindowId()).isEmpty(), 20000);
        const QString windowClass
            = commandOutput(QStringLiteral("xprop"), { "-id", id, "-notype", "WM_CLASS" });
        QCOMPARE(windowClass.trimmed(), QStringLiteral("WM_CLASS = \"%1\", \"%1\"").arg(wmClass));
        // xprop draws each size of the icon under a heading "Icon (W x H):".
        const QString icon = commandOutput(QStringLiteral("xprop"), { "-id", id, "-notype", "_NET_WM_ICON" });
        QStringList sizes;
        const QRegularExpression heading(QStringLiteral("Icon \\((\\d+) x (\\d+)\\)"));
        for (auto match = heading.globalMatch(icon); match.hasNext();) {
            const QRegularExpressionMatch size = match.next();
            sizes << size.captured(1) + QLatin1Char('x') + size.captured(2);
        }
        QCOMPARE(sizes, QStringList({ "16x16", "32x32", "48x48", "64x64", "128x128" }));
        QVERIFY(run.terminate());
        QCOMPARE(run.process().exitCode(), 0);
    }

    // A second copy hands over to the first: the first's window, behind another
    // one that has the keyboard focus, comes to the top. (There is no window
    // manager on the server. The X server keeps the focus where it is: it refuses a
    // focus change stamped with a time older than the last one, and the program's
    // last event predates the other window's focus.)
    void secondCopyBringsTheWindowToTheFront()
    {
        ProgramRun first({}, displayEnvironment());
        QVERIFY2(first.start() && first.waitForMessage(QStringLiteral("Starting sm_A")),
                 qPrintable(first.errorOutput()));
        QString id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = programWindowId()).isEmpty(), 20000);
        // Another program's window, on top and with the focus.
        QProcess other;
        other.start(QStringLiteral("xmessage"),
                    { "-name", "otherProgram", "-geometry", "+0+0", "other window" });
        QVERIFY(other.waitForStarted(10000));
        QString otherId;
        QTRY_VERIFY_WITH_TIMEOUT(!(otherId = windowNamed(QStringLiteral("otherProgram"))).isEmpty(), 20000);
        QVERIFY(QProcess::execute(QStringLiteral("xdotool"), { "windowfocus", "--sync", otherId }) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(focusedWindow(), otherId, 20000);
        QVERIFY(stackedAbove(otherId, id));

        // The second copy needs no display of its own: it only asks and ends.
        ProgramRun second({}, first.userFolders());
        QVERIFY(second.start());
        QVERIFY(second.waitForExit(60000));
        QCOMPARE(second.process().exitCode(), 1);
        QVERIFY(first.waitForMessage(
            QStringLiteral("Another copy was started: bringing the window to the front")));
        QTRY_VERIFY_WITH_TIMEOUT(stackedAbove(id, otherId), 20000);
        other.kill();
        other.waitForFinished(10000);
        QVERIFY(first.terminate());
        QCOMPARE(first.process().exitCode(), 0);
    }

    void usersOwnIntegrationIsKept()
    {
        ProgramRun run({}, displayEnvironment({ QStringLiteral("QT_XCB_GL_INTEGRATION=xcb_glx") }));
        const QStringList files = filesOfShownProgram(run);
        QVERIFY2(!files.isEmpty(), qPrintable(run.errorOutput()));
        QVERIFY2(!matching(files, "xcbglintegrations/libqxcb-glx-integration\\.so").isEmpty(),
                 qPrintable(files.join('\n')));
        // Ended at once: the shutdown is checked above, and the system's GL
        // libraries hold on to memory to the end, which leak checkers report.
        run.process().kill();
        QVERIFY(run.waitForExit());
    }
};

QTEST_GUILESS_MAIN(TestXDisplay)
#include "test_xdisplay.moc"
