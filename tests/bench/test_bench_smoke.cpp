#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// Runs the benchmark script in its quick mode against this build tree and reads
// the table it prints. Speed is not judged here; only that every figure is
// measured and printed as numbers.
class TestBenchSmoke : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyFigureIsPrinted_data();
    void everyFigureIsPrinted();

private:
    QString m_output;
    QTemporaryDir m_dataFolder;
    QMap<QString, QStringList> m_rows; // figure -> its cells
};

void TestBenchSmoke::initTestCase()
{
    QProcess bench;
    bench.setProcessChannelMode(QProcess::SeparateChannels);
    // The script picks the display itself: its own X server when there is one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // The program's session logs and upgrade history in a folder of the test's own.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_dataFolder.path());
    bench.setProcessEnvironment(environment);
    bench.start(QStringLiteral("/usr/bin/python3"),
                { QStringLiteral(BENCH_SCRIPT), QStringLiteral("--quick"), QStringLiteral("--no-build"),
                  QStringLiteral("--build"), QStringLiteral(BENCH_BUILD_DIR) });
    QVERIFY2(bench.waitForFinished(170000), "the quick benchmark run did not end");
    m_output = QString::fromUtf8(bench.readAllStandardOutput());
    const QString errors = QString::fromUtf8(bench.readAllStandardError());
    QVERIFY2(bench.exitStatus() == QProcess::NormalExit && bench.exitCode() == 0,
             qPrintable(QStringLiteral("exit code %1\n%2").arg(bench.exitCode()).arg(errors.right(3000))));

    QVERIFY2(m_output.contains(QStringLiteral("Machine: ")), qPrintable(m_output));
    for (const QString &line : m_output.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("| ")))
            continue;
        QStringList cells = line.split(QLatin1Char('|'));
        for (QString &cell : cells)
            cell = cell.trimmed();
        // "| a | b |" splits into an empty cell at either end.
        cells.removeFirst();
        cells.removeLast();
        m_rows.insert(cells.first(), cells);
    }
    QVERIFY2(m_rows.contains(QStringLiteral("figure")), qPrintable(m_output));
    QCOMPARE(m_rows.value(QStringLiteral("figure")).size(), 7);
}

void TestBenchSmoke::everyFigureIsPrinted_data()
{
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("programPattern");
    QTest::addColumn<QString>("relationPattern");

    const QString time = QStringLiteral("^\\d+\\.\\d (ms|s)$");
    const QString memory = QStringLiteral("^\\d+\\.\\d MiB$");
    const QString ratio = QStringLiteral("^x\\d+\\.\\d+$");
    const QString difference = QStringLiteral("^[+-]\\d+\\.\\d (ms|MiB)");
    QTest::newRow("start-up") << "start-up to window shown" << time << ratio;
    QTest::newRow("idle") << "idle CPU over " << time << ratio;
    QTest::newRow("idle against the poll floor") << "idle CPU against the poll floor" << time << ratio;
    QTest::newRow("idle with Qt's GL") << "idle CPU with Qt's GL" << time << ratio;
    QTest::newRow("start-up with Qt's GL") << "start-up, both with Qt's GL" << time << ratio;
    QTest::newRow("detection") << "detection (median / worst)"
                               << QStringLiteral("^\\d+\\.\\d ms / \\d+\\.\\d ms$") << difference;
    QTest::newRow("upgrade") << "upgrade, click to Done" << time << ratio;
    QTest::newRow("upgrade against its floor") << "upgrade against its floor" << time << difference;
    QTest::newRow("click to Done against the bare commands")
        << "click to Done against the bare commands" << time << ratio;
    QTest::newRow("memory after start-up") << "peak memory, after start-up" << memory << difference;
    QTest::newRow("memory during upgrade") << "peak memory, whole upgrade" << memory << difference;
    QTest::newRow("memory with Qt's GL")
        << "peak memory after start-up, both with Qt's GL" << memory << difference;
    QTest::newRow("comparison") << "read-back comparison" << time
                                << QStringLiteral("^\\+\\d+\\.\\d MiB heap$");
}

void TestBenchSmoke::everyFigureIsPrinted()
{
    QFETCH(QString, figure);
    QFETCH(QString, programPattern);
    QFETCH(QString, relationPattern);

    // Rows are found by the start of their name; the idle row names its period.
    QStringList cells;
    for (auto row = m_rows.cbegin(); row != m_rows.cend(); ++row) {
        if (row.key().startsWith(figure))
            cells = row.value();
    }
    QVERIFY2(!cells.isEmpty(), qPrintable(figure + QLatin1Char('\n') + m_output));
    QCOMPARE(cells.size(), 7);
    QCOMPARE(cells.at(1), QStringLiteral("demo (402612 B)"));
    QVERIFY2(QRegularExpression(programPattern).match(cells.at(2)).hasMatch(), qPrintable(cells.join(" | ")));
    QVERIFY2(QRegularExpression(relationPattern).match(cells.at(4)).hasMatch(),
             qPrintable(cells.join(" | ")));
    // A figure of zero would mean that nothing was measured.
    QVERIFY2(!cells.at(2).startsWith(QLatin1String("0.0 ")), qPrintable(cells.join(" | ")));
}

QTEST_GUILESS_MAIN(TestBenchSmoke)
#include "test_bench_smoke.moc"
