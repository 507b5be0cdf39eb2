// The man page check on small source trees and pages made for each case: what it
// lets pass, and what it finds and names.
#include "filetree.h"
#include "testcompat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Files as "path" -> contents, below the case's folder; the page is "page.1".
using Tree = FileTree;

// Gives the fixed head of a page that formats without warnings, so a case only supplies the
// entries of its ENVIRONMENT section.
QString page(const QString &environment)
{
    return QStringLiteral(".TH TOOL 1\n.SH NAME\ntool \\- does a thing\n.SH ENVIRONMENT\n") + environment;
}

} // namespace

// QTest::addColumn() and QFETCH carry values through QVariant, which needs the type declared. The
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Tree)

class TestCheckManpage : public QObject
{
    Q_OBJECT

private slots:
    void findings_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<bool>("needsMan");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("said");

        // The passing case, from which the others are copied with one change each. It reads
        // variables in three ways: a name given directly, one inside a wrapping call, and one held
        // in a constant, which the check has to look up.
        const Tree kept {
            { "software/base/workdir.cpp", "QString t = qgetenv(\"TMPDIR\");\n" },
            { "software/base/lock.cpp",
              "const QString f = QString::fromLocal8Bit(qgetenv(\"VANTORA_LOCK_DIR\"));\n"
              "bool set = qEnvironmentVariableIsSet(\"QT_ENABLE_REGEXP_JIT\");\n" },
            { "software/base/gl.cpp",
              "const char glVariable[] = \"QT_XCB_GL_INTEGRATION\";\n"
              "bool s = qEnvironmentVariableIsSet(glVariable);\n" },
            { "page.1",
              page(".TP\n.B TMPDIR\nWhere.\n.TP\n.B VANTORA_LOCK_DIR\nLocks.\n.TP\n.B QT_ENABLE_REGEXP_JIT\n"
                   "Off.\n.TP\n.B QT_XCB_GL_INTEGRATION\nNone.\n") },
        };
        QTest::newRow("every variable named")
            << kept << false << 0 << QStringList { "names all 4 variables the program reads" };

        // The file is named relative to the software folder, so the expected text has
        // "base/runtime.cpp".
        Tree missing = kept;
        missing["software/base/runtime.cpp"] = "auto r = qgetenv(\"XDG_RUNTIME_DIR\");\n";
        QTest::newRow("a variable the page does not name")
            << missing << false << 1
            << QStringList {
                   "page.1: the program reads XDG_RUNTIME_DIR (base/runtime.cpp), the man page does "
                   "not name it"
               };

        // What is left on the page is the beginning of the variable's name, which must not count
        // as naming it.
        Tree constant = kept;
        constant["page.1"].replace(QLatin1String("QT_XCB_GL_INTEGRATION"), QLatin1String("QT_XCB"));
        QTest::newRow("a name held in a constant, a shorter one on the page")
            << constant << false << 1
            << QStringList { "the program reads QT_XCB_GL_INTEGRATION (base/gl.cpp)" };

        // The page now holds the name followed by an S. A plain search for the text would find it
        // and pass the page; the check has to compare whole names.
        Tree longer = kept;
        longer["page.1"].replace(QLatin1String("VANTORA_LOCK_DIR"), QLatin1String("VANTORA_LOCK_DIRS"));
        QTest::newRow("a longer name on the page does not count")
            << longer << false << 1 << QStringList { "the program reads VANTORA_LOCK_DIR" };

        // An undefined macro still gives a readable page, but man warns about it. This row alone
        // needs the man program, hence its flag.
        Tree warning = kept;
        warning["page.1"] += QStringLiteral(".FOO bar\n");
        QTest::newRow("a page that formats with a warning")
            << warning << true << 1 << QStringList { "page.1: man:", "macro 'FOO' not defined" };
    }

    void findings()
    {
        QFETCH(Tree, tree);
        QFETCH(bool, needsMan);
        QFETCH(int, exitCode);
        QFETCH(QStringList, said);
        // Only the warning row is skipped without man; the others pass or fail without it.
        if (needsMan && QStandardPaths::findExecutable(QStringLiteral("man")).isEmpty())
            QSKIP("man is not installed");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFileTree(dir.path(), tree));
        QProcess check;
        // Both output streams are read as one, so a finding counts whichever stream the script
        // prints it to.
        check.setProcessChannelMode(QProcess::MergedChannels);
        // The interpreter and the script path are macros that must be string literals, set by the
        // build. The page comes first, then the source folder.
        check.start(QStringLiteral(PYTHON3_EXECUTABLE),
                    { QStringLiteral(CHECK_MANPAGE_SCRIPT), pathIn(dir, QStringLiteral("page.1")),
                      pathIn(dir, QStringLiteral("software")) });
        QVERIFY(check.waitForStarted(20000));
        QVERIFY(check.waitForFinished(60000));
        const QString output = QString::fromUtf8(check.readAll());
        // Looked at before the exit code, which means nothing after a crash.
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        // QVERIFY2 instead of QCOMPARE, so that a wrong exit code shows the script's whole output.
        QVERIFY2(check.exitCode() == exitCode, qPrintable(output));
        for (const QString &line : said)
            QVERIFY2(output.contains(line),
                     qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, output)));
    }
};

QTEST_GUILESS_MAIN(TestCheckManpage)

#include "test_check_manpage.moc"
