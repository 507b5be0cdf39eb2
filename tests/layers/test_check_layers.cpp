// The layer check on small source trees made for each case: what it lets pass,
// and what it finds and names.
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

// Each call yields exactly one line, newline included, so results can be joined with + and the
// line numbers in the expected messages stay predictable.
QString include(const QString &header)
{
    return QStringLiteral("#include \"%1\"\n").arg(header);
}

} // namespace

// Lets a Tree travel through the QVariant that addColumn and QFETCH use. The macro specializes a
// Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Tree)

class TestCheckLayers : public QObject
{
    Q_OBJECT

private slots:
    // Apart from the first, each row copies the accepted tree and changes it for one case. A
    // failing row must cause exactly one finding, because findings() also checks the count.
    void findings_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("said");

        // Shared starting point of all rows: a forbidden include added here would upset every one
        // of them, not just the first.
        const Tree kept {
            { "base/platform.h", "#pragma once\n#include <QString>\n" },
            { "base/platform.cpp", include("platform.h") + "#include <vector>\n" },
            { "device/fwinfo.h", "#pragma once\n" },
            { "device/fwinfo.cpp", include("fwinfo.h") + include("platform.h") },
            { "tool/transfer.cpp", include("fwinfo.h") + include("platform.h") },
            { "logging/sessionlog.cpp", include("platform.h") },
            { "logging/sessionlog.h", "#pragma once\n" },
            { "flow/sm_a.h", "#pragma once\n" + include("fwinfo.h") },
            { "shell/startup.cpp", include("sm_a.h") + include("sessionlog.h") },
        };
        QTest::newRow("every include downwards")
            << kept << 0 << QStringList { "no include runs upwards or sideways" };

        Tree upward = kept;
        upward.insert("tool/toolrunner.h", "#pragma once\n");
        upward.insert("device/deviceinfo.cpp", "// identification\n" + include("toolrunner.h"));
        QTest::newRow("device includes the tool")
            << upward << 1
            << QStringList { "upward include: software/device/deviceinfo.cpp:2 includes \"toolrunner.h\" "
                             "(software/tool/toolrunner.h); device may include only base" };

        Tree fromBase = kept;
        fromBase.insert("shell/options.h", "#pragma once\n");
        fromBase.insert("base/workdir.cpp", include("options.h"));
        QTest::newRow("the bottom includes the top")
            << fromBase << 1
            << QStringList { "upward include: software/base/workdir.cpp:1 includes \"options.h\" "
                             "(software/shell/options.h); base may include only nothing of ours" };

        Tree sideways = kept;
        sideways.insert("logging/servicerecords.h", "#pragma once\n");
        sideways.insert("flow/history.cpp", include("servicerecords.h"));
        QTest::newRow("the flow includes logging")
            << sideways << 1
            << QStringList {
                   "sideways include: software/flow/history.cpp:1 includes \"servicerecords.h\" "
                   "(software/logging/servicerecords.h); flow may include only tool, device, base"
               };

        // The expected text stops after the header name, so this row does not pin the list of
        // folders that ui may include.
        Tree uiOnFlow = kept;
        uiOnFlow.insert("flow/sm_b.h", "#pragma once\n");
        uiOnFlow.insert("ui/mainwindow.cpp", include("sm_b.h"));
        QTest::newRow("the window includes the flow")
            << uiOnFlow << 1
            << QStringList { "sideways include: software/ui/mainwindow.cpp:1 includes \"sm_b.h\"" };

        // The circle exists between parts, not files: each .cpp includes the other part's header,
        // while both headers include nothing. It only shows when a .cpp and its .h count as one
        // part, named by the path without extension.
        Tree pair = kept;
        pair.insert("logging/sessionlog.h", "#pragma once\n");
        pair.insert("logging/servicerecords.h", "#pragma once\n");
        pair.insert("logging/sessionlog.cpp", include("sessionlog.h") + include("servicerecords.h"));
        pair.insert("logging/servicerecords.cpp", include("servicerecords.h") + include("sessionlog.h"));
        QTest::newRow("two parts include each other")
            << pair << 1
            << QStringList { "parts that include each other: software/logging/servicerecords -> "
                             "software/logging/sessionlog -> software/logging/servicerecords" };

        Tree circle = kept;
        circle.insert("tool/a.h", include("b.h"));
        circle.insert("tool/b.h", include("c.h"));
        circle.insert("tool/c.h", include("a.h"));
        QTest::newRow("a circle of three")
            << circle << 1
            << QStringList { "parts that include each other: software/tool/a -> software/tool/b -> "
                             "software/tool/c -> software/tool/a" };

        // Expected to pass only if toolrunner_p.h counts as part of toolrunner. Taken as a part of
        // its own, it would form a circle: toolrunner.cpp includes it and it includes
        // toolrunner.h.
        Tree privateHeader = kept;
        privateHeader.insert("tool/toolrunner.h", "#pragma once\n");
        privateHeader.insert("tool/toolrunner_p.h", include("toolrunner.h"));
        privateHeader.insert("tool/toolrunner.cpp", include("toolrunner_p.h"));
        privateHeader.insert("tool/toolspawn_linux.cpp", include("toolrunner_p.h"));
        QTest::newRow("a part's private header") << privateHeader << 0 << QStringList { "no include runs" };

        // Four files in the kept tree include "platform.h", yet the clash is to be reported once,
        // not per include.
        Tree twice = kept;
        twice.insert("ui/platform.h", "#pragma once\n");
        QTest::newRow("one header name in two folders")
            << twice << 1
            << QStringList { "header name in more than one place, so a bare include of it is ambiguous: "
                             "platform.h (base/platform.h, ui/platform.h)" };

        Tree unplaced = kept;
        unplaced.insert("history/upgradehistory.cpp", include("fwinfo.h"));
        QTest::newRow("a folder in no layer")
            << unplaced << 1 << QStringList { "folder software/history is in no layer" };
    }
    // Writes the row's tree into a fresh temporary folder, runs the script on it as a separate
    // process and compares exit code and output.
    void findings()
    {
        QFETCH(Tree, tree);
        QFETCH(int, exitCode);
        QFETCH(QStringList, said);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The folder's name matters, as the expected messages give paths that begin with
        // "software/".
        const QString software = pathIn(dir, "software");
        QVERIFY(writeFileTree(software, tree));

        QProcess check;
        // Puts error output into the same text, so a Python traceback appears in the failure
        // message too.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral(PYTHON3_EXECUTABLE), { QStringLiteral(CHECK_LAYERS_SCRIPT), software });
        // Also false when the interpreter could not be started; errorString() then tells that from
        // a timeout after 60 seconds.
        QVERIFY2(check.waitForFinished(60000), qPrintable(check.errorString()));
        const QString output = QString::fromUtf8(check.readAll());
        // Checked first because the exit code means nothing after a crash.
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        QVERIFY2(check.exitCode() == exitCode, qPrintable(output));
        for (const QString &text : said)
            QVERIFY2(output.contains(text), qPrintable(output));
        // The word boundary keeps "11 finding(s)" from passing as 1. An extra finding therefore
        // fails the row even when the expected text is present.
        if (exitCode != 0)
            QVERIFY2(output.contains(QRegularExpression("\\b1 finding\\(s\\)")), qPrintable(output));
    }
};

QTEST_GUILESS_MAIN(TestCheckLayers)
#include "test_check_layers.moc"
