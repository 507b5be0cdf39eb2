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
