// The whole program against virtual units, one scenario per child process: this
// executable runs itself with "--scenario NAME" for each row and checks the
// scenario's verdict. Each child starts the program as main() does, in device
// mode, with the embedded dfu-util loading the USB stand-in.
#include "e2escenarios.h"
#include "privatedatafolder.h"
#include "unitscenarios.h"

#include <QCoreApplication>
#include <QtTest>

#include <cstdio>

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void scenario_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::newRow("older revision: upgraded by one click") << "olderRevision";
        QTest::newRow("older revision, the start command's unit: realistic timing") << "startCommandUnit";
        QTest::newRow("records folder cannot be written: upgraded all the same") << "recordsFolderUnwritable";
        QTest::newRow("current revision: confirmed at once") << "alreadyCurrent";
        QTest::newRow("empty OTP area: written only when clicked") << "blankOtp";
        QTest::newRow("other product: never written") << "otherProduct";
        QTest::newRow("unknown type: never written") << "unknownType";
        QTest::newRow("unit replaced by another product before the click: neither written")
            << "unitReplacedBeforeClick";
        QTest::newRow("second unit plugged in before the click: neither written") << "secondUnitBeforeClick";
        QTest::newRow("another variant of this product: told why, never written") << "otherVariant";
        QTest::newRow("unit held by another program at the write: told why, recovered")
            << "writeHeldByAnotherProgram";
        QTest::newRow("cable pulled mid-write: recovered") << "cablePulled";
        QTest::newRow("every write fails: offered again, recovered") << "writeFails";
        QTest::newRow("tool fails after a good write: confirmed by the read-back")
            << "toolFailsAfterGoodWrite";
        QTest::newRow("unreadable unit: never written") << "unreadableUnit";
        QTest::newRow("corrupted read-back: FW differs") << "corruptedReadBack";
        QTest::newRow("failed write, another unit connected: its own offer; the first back: its failure")
            << "failedWriteThenAnotherUnit";
        QTest::newRow("second unit during a write that works: written, two units, then checked")
            << "secondUnitDuringGoodWrite";
        QTest::newRow("second unit during a write that fails: the failure, two units, then offered")
            << "secondUnitDuringFailingWrite";
        QTest::newRow("Escape during a write that fails: the failure, start again")
            << "escapeDuringFailingWrite";
        QTest::newRow("close during a write that fails: the window stays to say so, closes again")
            << "closeDuringFailingWrite";
        QTest::newRow("close during a write that works: the window closes") << "closeDuringGoodWrite";
        QTest::newRow("write fails part-way, unit stays: the failure stays said through the check")
            << "writeFailsPartWay";
        QTest::newRow("the check's read-back fails: could not be made, not FW differs")
            << "checkReadBackFails";
        QTest::newRow("unit held by another program when found: offered once it is let go")
            << "heldWhenIdentified";
    }

    void scenario()
    {
        QFETCH(QString, scenario);
        // The program unpacks its tool below TMPDIR; the scenario keeps its units there too.
        ChildScenario child;
        QVERIFY(child.isValid());
        QString output;
        // A scenario that fails waits three times its flow time-out per failed wait.
        const int exitCode
            = child.run(QCoreApplication::applicationFilePath(), { "--scenario", scenario }, 480000, &output);
        std::fprintf(stderr, "--- %s (%.1f s) ---\n%s\n", qPrintable(scenario), child.seconds(),
                     qPrintable(output.right(exitCode == 0 ? 4000 : 30000)));
        QCOMPARE(exitCode, 0);
        // The unpacked tool and the scenario's files are gone with the program.
        QCOMPARE(child.leftInTemp(), QStringList());
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--screenshot") == 0)
        return takeDeviceFlowScreenshots(QString::fromLocal8Bit(argv[2]));
    if (argc >= 3 && qstrcmp(argv[1], "--state-screenshots") == 0) {
        bool withLog = false;
        bool closing = false;
        for (int i = 3; i < argc; ++i) {
            withLog = withLog || qstrcmp(argv[i], "--with-log") == 0;
            closing = closing || qstrcmp(argv[i], "--closing") == 0;
        }
        return takeStateScreenshots(QString::fromLocal8Bit(argv[2]), withLog, closing);
    }
    if (argc >= 4 && qstrcmp(argv[1], "--language-screenshots") == 0)
        return takeLanguageScreenshots(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                       argc == 5 && qstrcmp(argv[4], "--read-back") == 0);
    if (argc == 3 && qstrcmp(argv[1], "--scenario") == 0)
        return runDeviceScenario(QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2]));
    // The program's records (of this process and the children that inherit its
    // environment) in a folder of its own.
    PrivateDataFolder dataFolder;
    QCoreApplication application(argc, argv);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_e2e.moc"
