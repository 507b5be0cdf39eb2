/*
 * Drives simulator mode end to end: which bash and which script folder it picks, how the command
 * table is rewritten to start that script, and what arguments reach the script. The table and the
 * folder list outlive a single test, so init() saves both, and cleanup() restores them and
 * searches again. Folder tests build their own trees in a temporary directory, while the others
 * run the source tree's script and read its trace file, whose path it gets through the
 * environment. A test that runs tools first calls configureSimulator(), or relies on the folder
 * locateSimulator() settled on, because runTool() starts whatever the table then holds.
 */
#include "messagecapture.h"
#include "simulatorbackend.h"
#include "testcompat.h"
#include "toolrunner.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestSimulatorBackend : public QObject
{
    Q_OBJECT

private:
    // Rewriting adds to the arguments already in the table, so without this copy one test's
    // prefixes would still be there in the next.
    QMap<int, ToolCommand> m_originalTable;
    QStringList m_originalFolders;
    // Made anew by init() and deleted by cleanup(), which removes the made folders, the script's
    // state and the trace with it.
    QTemporaryDir *m_dir = nullptr;

    // A folder for simulator mode to look in, made as `kind` says: "script" (a script
    // that may run), "gone" (no folder), "empty", "plain" (a script without execute
    // permission), "folder" (a folder by the script's name), "link" (a link to a
    // script that may run), "dangling" (a link to nothing). Empty on failure.
    QString makeFolder(const QString &name, const QString &kind) const
    {
        const QString folder = m_dir->path() + "/" + name;
        // The path is returned although nothing is created there, so a caller can tell this wanted
        // absence from a failure, which gives an empty string.
        if (kind == "gone")
            return folder;
        if (!QDir().mkpath(folder))
            return QString();
        const QString script = folder + "/dfu-util_simulator.sh";
        // The script written here prints its own arguments, so a run's output shows the command
        // line it was given. Setting the permissions outright makes the execute bit depend on
        // `executable` alone.
        const auto writeScript = [](const QString &path, bool executable) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\necho \"$@\"\n") < 0)
                return false;
            file.close();
            QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
            if (executable)
                permissions |= QFileDevice::ExeOwner;
            return file.setPermissions(permissions);
        };
        // Stays true for "empty", which needs nothing beyond the folder. A kind not in the list
        // sets it to false, so a misspelt kind in a data row fails the test instead of passing as
        // an empty folder.
        bool made = true;
        if (kind == "script")
            made = writeScript(script, true);
        else if (kind == "plain")
            made = writeScript(script, false);
        else if (kind == "folder")
            made = QDir().mkpath(script);
        else if (kind == "link")
            made = writeScript(folder + "/real.sh", true) && QFile::link(folder + "/real.sh", script);
        else if (kind == "dangling")
            made = QFile::link(folder + "/nothing.sh", script);
        else if (kind != "empty")
            made = false;
        return made ? folder : QString();
    }

    QString script() const { return QStringLiteral(SIMULATOR_DIRECTORY "/dfu-util_simulator.sh"); }
    QString traceFile() const { return m_dir->path() + "/trace.txt"; }
    // One line per run of the script, its arguments separated by tabs.
    QList<QStringList> trace() const
    {
        QList<QStringList> runs;
        QFile file(traceFile());
        // No trace file means that no run was recorded, which reads as an empty list.
        if (!file.open(QIODevice::ReadOnly))
            return runs;
        for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', skipEmptyParts)) {
            QStringList arguments = line.split('\t');
            // A tab follows the last argument too, so the split leaves an empty string at the end:
            // "list", tab, "-l", tab gives "list", "-l" and "". Without this step each run would
            // seem to have one argument more.
            arguments.removeLast();
            runs.append(arguments);
        }
        return runs;
    }

private slots:
    void init()
    {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        m_originalTable = toolCommands();
        m_originalFolders = simulatorFolders();
        setToolDirectory(QString());
        // Child processes inherit the environment, so the script keeps its state and trace in this
        // test's folder and runs of different tests do not mix.
        qputenv("DFU_SIMULATOR_STATE_DIR", m_dir->path().toUtf8() + "/state");
        qputenv("DFU_SIMULATOR_TRACE", traceFile().toUtf8());
    }
    void cleanup()
    {
        toolCommands() = m_originalTable;
        qunsetenv("DFU_SIMULATOR_STATE_DIR");
        qunsetenv("DFU_SIMULATOR_TRACE");
        delete m_dir;
        m_dir = nullptr;
        // Back to the source tree's script, which the other tests run.
        setSimulatorFolders(m_originalFolders);
        // The search looks in the folders just restored, so it must come after them. Its result
        // replaces a temporary folder that a test may have settled on and that has now been
        // deleted.
        QVERIFY(locateSimulator());
    }

    // Windows: the bash that runs the script is one of Git for Windows or MSYS2,
    // never WSL's (in the system folder, or its launcher in WindowsApps), which runs
    // Linux commands in a distribution of its own. Folders are this test's own, named
    // like the real ones; "system32" stands for the system folder.
    void choosingTheSimulatorShell_data()
    {
        // Folders are given relative to the test's own root. An empty `chosen` means that no bash
        // is accepted, and `refused` names the folders whose bash.exe is found but passed over.
        QTest::addColumn<QStringList>("path");
        QTest::addColumn<QStringList>("usual");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QStringList>("refused");
        QTest::newRow("Git's bash on the search path")
            << QStringList { "empty", "Git/bin" } << QStringList() << "Git/bin" << QStringList();
        QTest::newRow("WSL's first, Git's later on the search path")
            << QStringList { "system32", "Git/bin" } << QStringList() << "Git/bin"
            << QStringList { "system32" };
        QTest::newRow("WSL's launcher in WindowsApps, MSYS2's on the search path")
            << QStringList { "Microsoft/WindowsApps", "msys64/usr/bin" } << QStringList() << "msys64/usr/bin"
            << QStringList { "Microsoft/WindowsApps" };
        QTest::newRow("only WSL's") << QStringList { "system32" } << QStringList() << QString()
                                    << QStringList { "system32" };
        QTest::newRow("only WSL's on the search path, Git's in its usual folder")
            << QStringList { "system32" } << QStringList { "Git/usr/bin" } << "Git/usr/bin"
            << QStringList { "system32" };
        // Nothing is refused here: a folder without bash.exe, an empty search path entry and a
        // folder that does not exist are skipped without being reported.
        QTest::newRow("none anywhere")
            << QStringList { "empty", "" } << QStringList { "Git/bin-gone" } << QString() << QStringList();
        // Both folders hold an acceptable bash.exe, so the order of the two lists alone decides.
        QTest::newRow("the search path before the usual folders")
            << QStringList { "msys64/usr/bin" } << QStringList { "Git/bin" } << "msys64/usr/bin"
            << QStringList();
    }
    void choosingTheSimulatorShell()
    {
        QFETCH(QStringList, path);
        QFETCH(QStringList, usual);
        QFETCH(QString, chosen);
        QFETCH(QStringList, refused);
        const QString root = m_dir->path() + "/windows";
        // "empty" is made below without a bash.exe, and "Git/bin-gone" is never made, so rows can
        // name a folder with nothing to find and one that is absent.
        const QStringList withBash { "system32", "Microsoft/WindowsApps", "Git/bin", "Git/usr/bin",
                                     "msys64/usr/bin" };
        for (const QString &folder : withBash) {
            QVERIFY(QDir().mkpath(root + "/" + folder));
            // An empty file is enough, so the choice rests on the file's name and folder and not
            // on its content.
            QFile bash(root + "/" + folder + "/bash.exe");
            QVERIFY(bash.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir().mkpath(root + "/empty"));
        // An empty entry stays empty. Joined to the root it would turn into the root folder
        // itself, and the row with an empty search path entry would no longer test one.
        const auto place
            = [&root](const QString &folder) { return folder.isEmpty() ? folder : root + "/" + folder; };
        QStringList pathFolders, usualFolders, expectedRefused;
        for (const QString &folder : path)
            pathFolders << place(folder);
        for (const QString &folder : usual)
            usualFolders << place(folder);
        for (const QString &folder : refused)
            expectedRefused << QDir::toNativeSeparators(place(folder) + "/bash.exe");
        // The system folder as Windows spells it, in other letters than the path's.
        QStringList passedOver;
        // On a case-sensitive file system no SYSTEM32 folder exists here, so the bash.exe in
        // "system32" is refused only if the two names are compared without regard to case.
        const QString shell
            = chooseSimulatorShell(pathFolders, usualFolders, root + "/SYSTEM32", &passedOver);
        QCOMPARE(shell, chosen.isEmpty() ? QString() : QDir::toNativeSeparators(place(chosen) + "/bash.exe"));
        QCOMPARE(passedOver, expectedRefused);
    }

    void scriptPathIsFixedAtBuildTime()
    {
        QCOMPARE(simulatorDirectory, QStringLiteral(SIMULATOR_DIRECTORY));
        QVERIFY(QDir::isAbsolutePath(simulatorDirectory));
        QCOMPARE(simulatorScriptPath("dfu-util_simulator.sh"), script());
        // The name is only joined to the folder; "x" need not exist for a path to be returned.
        QCOMPARE(simulatorScriptPath("x"), simulatorDirectory + "/x");
        QVERIFY2(QFileInfo(script()).isExecutable(), qPrintable(script()));
    }

    // Simulator mode looks in the folder fixed at build time first, then beside the
    // installed program, where a package that carries the simulator puts it.
    void foldersLookedIn()
    {
        // This is the list as the program sets it, whatever tests ran before, because cleanup()
        // puts it back after each of them.
        const QStringList folders = simulatorFolders();
        QCOMPARE(folders.size(), 2);
        QCOMPARE(folders.at(0), simulatorDirectory);
        // Cleaning both sides lets the list hold the path with its ".." or already resolved.
        QCOMPARE(
            QDir::cleanPath(folders.at(1)),
            QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/vantora-upgrade/simulator"));
    }

    // Which folder simulator mode uses, and what the log says of each folder it
    // could not use.
    void findingTheScript_data()
    {
        QTest::addColumn<QStringList>("kinds"); // one folder of each kind, looked at in this order
        QTest::addColumn<int>("used"); // index of the folder used; -1: none
        QTest::addColumn<QStringList>("reasons"); // for each folder not used, in order

        // These texts are compared word for word with what the search reports, so a change of
        // wording there must be made here too.
        const QString gone = "the folder does not exist";
        const QString missing = "no dfu-util_simulator.sh in it";
        const QString notFile = "its dfu-util_simulator.sh is not a regular file";
        const QString notExecutable = "its dfu-util_simulator.sh may not be run";
        QTest::newRow("found") << QStringList { "script" } << 0 << QStringList();
        QTest::newRow("found through a link") << QStringList { "link" } << 0 << QStringList();
        QTest::newRow("folder gone") << QStringList { "gone" } << -1 << QStringList { gone };
        QTest::newRow("script missing") << QStringList { "empty" } << -1 << QStringList { missing };
        QTest::newRow("not executable") << QStringList { "plain" } << -1 << QStringList { notExecutable };
        QTest::newRow("a folder by the script's name")
            << QStringList { "folder" } << -1 << QStringList { notFile };
        // A link whose target is gone is reported like a missing script, not as something that is
        // not a regular file.
        QTest::newRow("link to nothing") << QStringList { "dangling" } << -1 << QStringList { missing };
        QTest::newRow("build folder gone, installed one found")
            << QStringList { "gone", "script" } << 1 << QStringList { gone };
        QTest::newRow("build folder's script not executable, installed one found")
            << QStringList { "plain", "script" } << 1 << QStringList { notExecutable };
        // The second folder is not among the reasons: the search ends at the first script that can
        // run, so it was never rejected.
        QTest::newRow("the first that can run wins")
            << QStringList { "script", "script" } << 0 << QStringList();
        QTest::newRow("neither") << QStringList { "gone", "plain" } << -1
                                 << QStringList { gone, notExecutable };
        QTest::newRow("none to look in") << QStringList() << -1 << QStringList();
    }
    void findingTheScript()
    {
        QFETCH(QStringList, kinds);
        QFETCH(int, used);
        QFETCH(QStringList, reasons);
        QStringList folders;
        for (int i = 0; i < kinds.size(); ++i) {
            // The index keeps two folders of the same kind apart. With one shared name, the row
            // with two scripts would give the same folder twice, which the search looks at once.
            const QString folder = makeFolder(QString("place%1").arg(i), kinds.at(i));
            QVERIFY2(!folder.isEmpty(), qPrintable(kinds.at(i)));
            folders << folder;
        }
        const SimulatorSearch search = findSimulator(folders);
        QCOMPARE(search.directory, used < 0 ? QString() : folders.at(used));
        QStringList expected;
        // Reason i belongs to folder i, which holds because unused folders come before the used
        // one in these rows. For "gone", "script" the single expected entry is the path of place0
        // in quotes, followed by "(the folder does not exist)", and place1 is the folder used.
        for (int i = 0; i < reasons.size(); ++i)
            expected << QString("\"%1\" (%2)").arg(QDir::toNativeSeparators(folders.at(i)), reasons.at(i));
        QCOMPARE(search.notUsed, expected);
    }

    // The same folder twice (as when the build's folder is the installed one) is
    // looked at, and named, once.
    void aFolderIsLookedAtOnce()
    {
        const QString folder = makeFolder("place", "gone");
        // Three spellings of one path. As the folder does not exist, they can be matched only by
        // their text, and an unmatched spelling would add a second entry to notUsed.
        const SimulatorSearch search = findSimulator({ folder, folder + "/", folder + "/./" });
        QCOMPARE(search.notUsed.size(), 1);
        QVERIFY(search.directory.isEmpty());
    }

    // Found in the installed place: every command runs that script.
    void commandsRunTheScriptFound()
    {
        const QString installed = makeFolder("installed", "script");
        QVERIFY(!installed.isEmpty());
        // The first folder does not exist, so the search has to go on to the second.
        setSimulatorFolders({ m_dir->path() + "/gone", installed });
        MessageCapture capture;
        QVERIFY(locateSimulator());
        QCOMPARE(simulatorDirectoryInUse(), installed);
        QVERIFY(capture.contains("Simulator mode uses the simulator installed in " + installed));
        // Passing over the first folder is no cause for a warning as long as a later one can be
        // used.
        QCOMPARE(capture.texts(QtWarningMsg), QStringList());
        // Has to follow the search, since it writes the path of the script found into the table's
        // entries.
        configureSimulator(false);
        for (int key : toolCommands().keys())
            QCOMPARE(toolCommands().value(key).program, installed + "/dfu-util_simulator.sh");
        const ToolResult result = runTool(List);
        QCOMPARE(result.code, 0);
        // The made script does nothing but print its arguments, so this output is the whole
        // command line: the prefix, the command's name and the entry's own arguments.
        QCOMPARE(result.output, QString("--dfu-util-command list -d 0483 -l\n"));
    }

    // Nowhere: one warning names every folder and why, and the table keeps the folder
    // fixed at build time.
    void notInstalledIsSaid()
    {
        const QString plain = makeFolder("plain", "plain");
        QVERIFY(!plain.isEmpty());
        const QString gone = m_dir->path() + "/gone";
        setSimulatorFolders({ gone, plain });
        MessageCapture capture;
        QVERIFY(!locateSimulator());
        // After a search that found nothing the folder in use is still a definite one, so the
        // table's paths stay predictable.
        QCOMPARE(simulatorDirectoryInUse(), simulatorDirectory);
        QCOMPARE(
            capture.texts(QtWarningMsg),
            QStringList(QString("Simulator mode is not installed: looked for dfu-util_simulator.sh in "
                                "\"%1\" (the folder does not exist), \"%2\" (its dfu-util_simulator.sh "
                                "may not be run) - nothing is simulated. Start the program without -s to "
                                "upgrade a unit.")
                            .arg(gone, plain)));
    }

    void tableAfterRewrite_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::newRow("as start-up uses it") << false;
        QTest::newRow("fast progress") << true;
    }
    void tableAfterRewrite()
    {
        QFETCH(bool, fast);
        configureSimulator(fast);
        // The flag stands after the command's name and before the entry's own arguments. With it,
        // List becomes "--dfu-util-command list --fast-progress -d 0483 -l".
        const QStringList f = fast ? QStringList { "--fast-progress" } : QStringList();
        const QString c = "--dfu-util-command";
        const QMap<int, QStringList> expected {
            { Version, QStringList { c, "version" } + f + QStringList { "-V" } },
            { List, QStringList { c, "list" } + f + QStringList { "-d", "0483", "-l" } },
            { UploadOtp,
              QStringList { c, "upload_OTP" } + f
                  + QStringList { "-d", "0483", "-a", "2", "-s", "0x1FFF7800:512", "-U" } },
            { UploadFwInfo,
              QStringList { c, "upload_FW" } + f
                  + QStringList { "-d", "0483", "-a", "0", "-s", "0x08000000:2048", "-U" } },
            { UploadFw, QStringList { c, "upload_FW" } + f + QStringList { "-d", "0483", "-a", "0" } },
            { DownloadFw,
              QStringList { c, "download_FW" } + f
                  + QStringList { "-d", "0483", "-a", "0", "-s", "0x08000000:leave", "-D" } },
            { SetupPreparedConfig, QStringList { c, "setup_prepared_config" } + f },
        };
        // The loop below visits only the expected entries, so an extra one in the table would go
        // unnoticed without this comparison. QMap gives its keys sorted, so the order of insertion
        // does not matter.
        QCOMPARE(toolCommands().keys(), expected.keys());
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QCOMPARE(toolCommands().value(it.key()).program, script());
            QCOMPARE(toolCommands().value(it.key()).arguments, it.value());
        }
    }

    // The prefix goes in front of whatever the entry holds: "-V" becomes "--dfu-util-command
    // version -V", and the second call puts its own three words before that. Nothing is replaced,
    // so the table has to be restored before it is configured again.
    void rewritingTwicePrefixesTwice()
    {
        setSimulatorCommand(Version, "version", false);
        setSimulatorCommand(Version, "again", true);
        QCOMPARE(toolCommands().value(Version).arguments,
                 QStringList({ "--dfu-util-command", "again", "--fast-progress", "--dfu-util-command",
                               "version", "-V" }));
    }

    void rewritingAMissingKeyCreatesTheEntry()
    {
        // With no entry to start from there are no arguments to keep, so just the prefix and the
        // command's name remain, and the program is still set.
        toolCommands().remove(UploadFw);
        setSimulatorCommand(UploadFw, "upload_FW", false);
        QCOMPARE(toolCommands().value(UploadFw).program, script());
        QCOMPARE(toolCommands().value(UploadFw).arguments,
                 QStringList({ "--dfu-util-command", "upload_FW" }));
    }

    // The runner appends the caller's arguments after the rewritten entry.
    void scriptReceivesTheCommandLines()
    {
        configureSimulator(false);
        const QString out = m_dir->path() + "/uploaded_FW.bin";
        QCOMPARE(runTool(List).code, 0);
        QCOMPARE(runTool(Version).code, 0);
        QCOMPARE(runTool(UploadFw, { "-s", "0x08000000:1024", "-U", out }).code, 0);
        QCOMPARE(runTool(SetupPreparedConfig, { "no_unit" }).code, 0);
        // The trace grows by one line per run, so it also shows that the four commands ran once
        // each and in this order.
        QCOMPARE(trace(),
                 QList<QStringList>({
                     { "--dfu-util-command", "list", "-d", "0483", "-l" },
                     { "--dfu-util-command", "version", "-V" },
                     { "--dfu-util-command", "upload_FW", "-d", "0483", "-a", "0", "-s", "0x08000000:1024",
                       "-U", out },
                     { "--dfu-util-command", "setup_prepared_config", "no_unit" },
                 }));
        // The size comes from the range in "-s": 1024 bytes asked for, 1024 bytes written.
        QCOMPARE(QFileInfo(out).size(), 1024);
    }

    void selfTestAgainstTheScript_data()
    {
        QTest::addColumn<bool>("fast");
        QTest::newRow("as start-up uses it") << false;
        QTest::newRow("fast progress") << true;
    }
    void selfTestAgainstTheScript()
    {
        QFETCH(bool, fast);
        configureSimulator(fast);
        MessageCapture capture;
        QVERIFY(runToolSelfTest());
        QVERIFY(capture.contains("Result of execution test: status was ok and output: \"as expected\""));
        // The third argument is "--fast-progress" in one row and "-V" in the other, so only the
        // first two and the last are compared. With no run, value(0) is an empty list and this
        // comparison ends the test before last() is called on it.
        QCOMPARE(trace().value(0).mid(0, 2), QStringList({ "--dfu-util-command", "version" }));
        QCOMPARE(trace().value(0).last(), QString("-V"));
    }

    void setupOfAKnownConfiguration()
    {
        configureSimulator(false);
        MessageCapture capture;
        QCOMPARE(setupSimulationConfig("current_revision"), 0);
        QCOMPARE(capture.count("Failed to setup simulation config"), 0);
    }

    void setupOfAnUnknownConfiguration_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("unknown name") << "no_such_unit";
        // A name holding a path gets the same code as an unknown one.
        QTest::newRow("path outside the configurations") << "../configs/older_revision";
        QTest::newRow("empty name") << "";
    }
    void setupOfAnUnknownConfiguration()
    {
        QFETCH(QString, name);
        configureSimulator(false);
        MessageCapture capture;
        QCOMPARE(setupSimulationConfig(name), 3);
        // The two spaces after "config" are part of the logged text; with one, the count would be
        // 0.
        QCOMPARE(capture.count(QString("Failed to setup simulation config  \"%1\" with code 3").arg(name)),
                 1);
    }
};

// applicationDirPath(), used in foldersLookedIn(), needs an application object. This main creates
// a QCoreApplication, which needs no display.
QTEST_GUILESS_MAIN(TestSimulatorBackend)
#include "test_simulatorbackend.moc"
