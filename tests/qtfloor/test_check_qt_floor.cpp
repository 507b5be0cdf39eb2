// The check for calls of later Qt versions, on small source trees made for each
// case: what a guard lets pass, and what it finds and names.
#include "filetree.h"
#include "testcompat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Files as "path" -> contents, below the tree's software/ folder.
using Tree = FileTree;

// Each snippet is one whole line with its newline, so the line numbers the rows expect can be
// counted from the pieces. This is the call the rows expect to be reported; the one below is its
// older counterpart, which no row expects in a finding.
const QString widthCall = QStringLiteral("    return metrics.horizontalAdvance(text);\n");
const QString oldWidthCall = QStringLiteral("    return metrics.width(text);\n");

QString inFunction(const QString &body)
{
    return QStringLiteral("#include <QFontMetrics>\n"
                          "int widthOf(const QFontMetrics &metrics, const QString &text)\n{\n")
        + body + QStringLiteral("}\n");
}

} // namespace

// QFETCH and addColumn carry the tree through QVariant, which needs the type declared as a
// metatype. The macro specialises a Qt template, so it stands outside the unnamed namespace and
// before the first use.
Q_DECLARE_METATYPE(Tree)

class TestCheckQtFloor : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this first and then runs findings() once for each row.
    void findings_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<QStringList>("options");
        // 1 when the row expects a finding, 0 when it expects none.
        QTest::addColumn<int>("exitCode");
        // Pieces of the output, each looked for on its own; the wording and spacing must match the
        // script's messages exactly.
        QTest::addColumn<QStringList>("said");

        QTest::newRow("a later call, unguarded")
            << Tree { { "ui/label.cpp", inFunction(widthCall) } } << QStringList() << 1
            << QStringList { "software/ui/label.cpp:4: horizontalAdvance( needs Qt 5.11", "1 use(s)" };

        QTest::newRow("guarded by the version that brought it")
            << Tree { { "ui/label.cpp",
                        inFunction("#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)\n" + widthCall + "#else\n"
                                   + oldWidthCall + "#endif\n") } }
            << QStringList() << 0 << QStringList { "nothing newer than Qt 5.7" };

        QTest::newRow("guarded by an older version")
            << Tree { { "ui/label.cpp",
                        inFunction("#if QT_VERSION >= QT_VERSION_CHECK(5, 10, 0)\n" + widthCall + "#else\n"
                                   + oldWidthCall + "#endif\n") } }
            << QStringList() << 1
            << QStringList { "software/ui/label.cpp:5: horizontalAdvance( needs Qt 5.11" };

        QTest::newRow("in the branch for older versions")
            << Tree { { "ui/label.cpp",
                        inFunction("#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)\n" + oldWidthCall + "#else\n"
                                   + widthCall + "#endif\n") } }
            << QStringList() << 1
            << QStringList { "software/ui/label.cpp:7: horizontalAdvance( needs Qt 5.11" };

        // The reverse of the row above: the #else of "< 5.11" is reached only from 5.11 on, so the
        // call may stand there.
        QTest::newRow("in the else of a guard for older versions")
            << Tree { { "ui/label.cpp",
                        inFunction("#if QT_VERSION < QT_VERSION_CHECK(5, 11, 0)\n" + oldWidthCall + "#else\n"
                                   + widthCall + "#endif\n") } }
            << QStringList() << 0 << QStringList { "nothing newer than Qt 5.7" };

        QTest::newRow("a guard of something else around it")
            << Tree { { "ui/label.cpp",
                        inFunction(
                            "#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)\n#ifdef Q_OS_WIN\n    return 0;\n"
                            "#endif\n#endif\n#ifdef Q_OS_LINUX\n"
                            + widthCall + "#endif\n") } }
            << QStringList() << 1
            << QStringList { "software/ui/label.cpp:10: horizontalAdvance( needs Qt 5.11" };

        // Covers a line comment, a block comment over two lines and a string literal; the only
        // real call is the old one.
        QTest::newRow("in comments and texts")
            << Tree { { "ui/label.cpp",
                        inFunction("    // horizontalAdvance() came with 5.11; QThread::create() with 5.10.\n"
                                   "    /* QRandomGenerator\n       qScopeGuard( */\n"
                                   "    qInfo() << \"QThread::create(\";\n"
                                   + oldWidthCall) } }
            << QStringList() << 0 << QStringList { "nothing newer than Qt 5.7" };

        // The floor itself is allowed: a call that needs 5.11 passes with a floor of 5.11.
        QTest::newRow("a floor that has it")
            << Tree { { "ui/label.cpp", inFunction(widthCall) } } << QStringList { "--floor", "5.11" } << 0
            << QStringList { "nothing newer than Qt 5.11" };

        QTest::newRow("a temporary folder's file path")
            << Tree { { "tests/test_x.cpp",
                        "#include <QTemporaryDir>\nvoid f()\n{\n    QTemporaryDir dir;\n"
                        "    const QString path = dir.filePath(\"settings.json\");\n}\n" } }
            << QStringList() << 1
            << QStringList { "software/tests/test_x.cpp:5: dir.filePath( needs Qt 5.9",
                             "pathIn() of tests/support/testcompat.h" };

        // The same call on a variable of the same name as in the row above, but declared as QDir.
        // Only the declared type tells the two apart.
        QTest::newRow("a folder's file path")
            << Tree { { "tests/test_x.cpp",
                        "#include <QDir>\nvoid f(const QString &where)\n{\n"
                        "    QDir dir(where);\n"
                        "    const QString path = dir.filePath(\"settings.json\");\n}\n" } }
            << QStringList() << 0 << QStringList { "nothing newer than Qt 5.7" };

        // The .cpp file never names the member's type; it stands in the header, inside a
        // unique_ptr, and the call goes through "->".
        QTest::newRow("a temporary folder held by a member of the class's header")
            << Tree { { "tests/fixture.h",
                        "#pragma once\n#include <QTemporaryDir>\n#include <memory>\n"
                        "class Fixture\n{\n    std::unique_ptr<QTemporaryDir> m_dir;\n"
                        "    QString settings() const;\n};\n" },
                      { "tests/fixture.cpp",
                        "#include \"fixture.h\"\nQString Fixture::settings() const\n{\n"
                        "    return m_dir->filePath(\"settings.json\");\n}\n" } }
            << QStringList() << 1
            << QStringList { "software/tests/fixture.cpp:4: m_dir->filePath( needs Qt 5.9" };

        // One name, a folder in one function and a text in the next.
        const QString twoFunctions = QStringLiteral(
            "#include <QDir>\nbool a(const QString &where)\n{\n    const QDir directory(where);\n"
            "    return directory.exists();\n}\nbool b(const QString &directory)\n{\n"
            "    return directory.isEmpty();\n}\n");
        // Here isEmpty() is called on a QString parameter. The QDir called "directory" in the
        // first function must not lend its type to the second.
        QTest::newRow("a text named like a folder elsewhere")
            << Tree { { "logging/records.cpp", twoFunctions } } << QStringList() << 0
            << QStringList { "nothing newer than Qt 5.7" };

        QTest::newRow("whether a folder is empty")
            << Tree { { "logging/records.cpp",
                        twoFunctions
                            + "bool c(const QString &where)\n{\n    return QDir(where).isEmpty();\n}\n" } }
            << QStringList() << 1
            << QStringList { "software/logging/records.cpp:13: QDir(where).isEmpty( needs Qt 5.9" };

        // isEmpty() belongs to the list that entryList() returns, not to the QDir at the start of
        // the chain.
        QTest::newRow("whether a folder's listing is empty")
            << Tree { { "logging/records.cpp",
                        "#include <QDir>\nbool c(const QString &where)\n{\n"
                        "    return QDir(where).entryList(QDir::Files).isEmpty();\n}\n" } }
            << QStringList() << 0 << QStringList { "nothing newer than Qt 5.7" };

        QTest::newRow("several in one tree")
            << Tree { { "base/a.cpp",
                        "#include <QThread>\nvoid f()\n{\n"
                        "    QThread *thread = QThread::create([] {});\n}\n" },
                      { "base/b.h",
                        "#pragma once\n#include <QString>\n"
                        "inline QString value() { return qEnvironmentVariable(\"HOME\"); }\n" },
                      { "ui/c.cpp",
                        "#include <QString>\nQStringList f(const QString &text)\n{\n"
                        "    return text.split(',', Qt::SkipEmptyParts);\n}\n" } }
            << QStringList() << 1
            << QStringList { "software/base/a.cpp:4: QThread::create( needs Qt 5.10",
                             "software/base/b.h:3: qEnvironmentVariable( needs Qt 5.10",
                             "software/ui/c.cpp:4: Qt::SkipEmptyParts needs Qt 5.14", "3 use(s)" };
    }
    void findings()
    {
        QFETCH(Tree, tree);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QStringList, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The findings name their files from "software/" on, so the tree goes into a folder of
        // that name. pathIn() stands in for QTemporaryDir::filePath(), which the rows above report
        // as newer than the default floor.
        const QString software = pathIn(dir, "software");
        QVERIFY(writeFileTree(software, tree));

        QProcess check;
        // Findings and error messages arrive in one text, whichever stream the script uses.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral(PYTHON3_EXECUTABLE),
                    QStringList { QStringLiteral(CHECK_QT_FLOOR_SCRIPT) } + options
                        + QStringList { software });
        // Also false when Python could not be started; errorString() then gives the reason.
        QVERIFY2(check.waitForFinished(60000), qPrintable(check.errorString()));
        const QString output = QString::fromUtf8(check.readAll());
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        // Not a QCOMPARE, so that a failure shows what the script said and not just two numbers.
        QVERIFY2(check.exitCode() == exitCode, qPrintable(output));
        for (const QString &text : said)
            QVERIFY2(output.contains(text), qPrintable(output));
    }
};

// No GUI application is needed: the QFontMetrics code is only text for the script and is never
// compiled here.
QTEST_GUILESS_MAIN(TestCheckQtFloor)
#include "test_check_qt_floor.moc"
