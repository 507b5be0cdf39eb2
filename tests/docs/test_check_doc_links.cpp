// The link check of the README and docs/ on small trees made for each case: what
// it lets pass, and what it finds and names.
#include "filetree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Files as "path" -> contents, below the tree's root.
using Tree = FileTree;

} // namespace

// QFETCH and the Tree column need the type known to Qt's meta-type system. The macro specialises a
// Qt template, so it has to stand outside any namespace.
Q_DECLARE_METATYPE(Tree)

class TestCheckDocLinks : public QObject
{
    Q_OBJECT

private slots:
    void findings_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("said");

        // The intact tree that the other rows copy and change in one place. The line numbers they
        // expect count from this text, so an added or removed line shifts them. The heading with
        // backticks and a slash has the anchor softwarebase-and-its-locks, and the second Again
        // gets again-1.
        const Tree kept {
            { "README.md",
              "# Tool\n\n![The window](docs/window.png)\n\nSee [the notes](docs/notes.md#the-log-window), "
              "[below](#when-nothing-happens) and [the site](https://example.com/x.png).\n\n"
              "## When nothing happens\n\nText.\n" },
            { "docs/window.png", "png" },
            { "docs/notes.md",
              "# Notes\n\n## The log window\n\n[Back](../README.md#tool), [a picture](window.png), "
              "[the folder](../docs).\n\n## `software/base` and its "
              "locks\n\n[here](#softwarebase-and-its-locks)"
              "\n\n## Again\n\n## Again\n\n[the second](#again-1)\n" },
        };
        QTest::newRow("every link leads somewhere")
            << kept << 0 << QStringList { "every link of 2 files leads somewhere" };

        // One missing picture gives two findings, since both files link to it, each with a path
        // relative to its own folder.
        Tree picture = kept;
        picture.remove("docs/window.png");
        QTest::newRow("a picture that is gone")
            << picture << 1
            << QStringList { "README.md:3: docs/window.png: no such file",
                             "docs/notes.md:5: window.png: no such file", "2 broken links" };

        Tree moved = kept;
        moved["README.md"] += "\n[the windows build](docs/windows.md)\n";
        QTest::newRow("a note that was never written")
            << moved << 1 << QStringList { "README.md:11: docs/windows.md: no such file" };

        Tree anchor = kept;
        anchor["README.md"].replace("#when-nothing-happens", "#installing-on-linux");
        QTest::newRow("a heading that moved away")
            << anchor << 1
            << QStringList {
                   "README.md:5: #installing-on-linux: no heading \"installing-on-linux\" in README.md"
               };

        Tree other = kept;
        other["docs/notes.md"].replace("../README.md#tool", "../README.md#service-records");
        QTest::newRow("a heading of another file")
            << other << 1
            << QStringList { "docs/notes.md:5: ../README.md#service-records: no heading \"service-records\" "
                             "in README.md" };

        // The first Again has the anchor again, the second again-1; again-2 would need a third.
        Tree duplicate = kept;
        duplicate["docs/notes.md"].replace("#again-1", "#again-2");
        QTest::newRow("a heading named twice has two anchors, not three")
            << duplicate << 1 << QStringList { "docs/notes.md:15: #again-2: no heading \"again-2\"" };

        // The picture exists, so the finding is about the anchor alone.
        Tree picturesAnchor = kept;
        picturesAnchor["README.md"].replace("docs/window.png)", "docs/window.png#top)");
        QTest::newRow("an anchor into a picture")
            << picturesAnchor << 1
            << QStringList { "README.md:3: docs/window.png#top: an anchor into a file that is not Markdown" };

        // docs/gone.png does not exist, so exit code 0 shows that inline code and fenced blocks
        // are both skipped.
        Tree code = kept;
        code["README.md"] += "\n`[not a link](docs/gone.png)`\n\n```\n![nor this](docs/gone.png)\n```\n";
        QTest::newRow("links in code are not links")
            << code << 0 << QStringList { "every link of 2 files leads somewhere" };
    }

    void findings()
    {
        QFETCH(Tree, tree);
        QFETCH(int, exitCode);
        QFETCH(QStringList, said);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(writeFileTree(dir.path(), tree));
        QProcess check;
        // Puts both output streams into one, so a finding is seen whichever of them the script
        // writes to.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(QStringLiteral(PYTHON3_EXECUTABLE),
                    { QStringLiteral(CHECK_DOC_LINKS_SCRIPT), dir.path() });
        QVERIFY(check.waitForStarted(20000));
        QVERIFY(check.waitForFinished(60000));
        const QString output = QString::fromUtf8(check.readAll());
        // Tested before the exit code, which means nothing after a crash.
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        QVERIFY2(check.exitCode() == exitCode, qPrintable(output));
        // Each text may stand anywhere in the output, so rows need to list only the lines that
        // matter to them.
        for (const QString &line : said)
            QVERIFY2(output.contains(line),
                     qPrintable(QStringLiteral("missing \"%1\" in:\n%2").arg(line, output)));
    }
};

QTEST_GUILESS_MAIN(TestCheckDocLinks)

#include "test_check_doc_links.moc"
