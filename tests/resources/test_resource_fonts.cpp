// The two shipped font files form the family "Vantora Sans" once registered with Qt.

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QtTest>

// Registers each font file with the application's font database, then asks Qt which font it picks
// for the family name. The registrations outlast the test function that makes them, and the second
// test depends on them.
class TestResourceFonts : public QObject
{
    Q_OBJECT

private slots:
    void fileRegistersAsVantoraSans_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("bold");
        QTest::newRow("regular") << RESOURCES_DIR "/VantoraSans-Regular.otf"
                                 << "Regular" << false;
        QTest::newRow("bold") << RESOURCES_DIR "/VantoraSans-Bold.otf"
                              << "Bold" << true;
    }

    void fileRegistersAsVantoraSans()
    {
        QFETCH(QString, path);
        QFETCH(QString, style);
        QFETCH(bool, bold);

        const int id = QFontDatabase::addApplicationFont(path);
        QVERIFY2(id >= 0, qPrintable(path));
        // Exactly one family per file: an extra or differently spelled name fails the comparison.
        QCOMPARE(QFontDatabase::applicationFontFamilies(id), QStringList({ "Vantora Sans" }));

        const QFontDatabase database;
        QVERIFY2(database.styles("Vantora Sans").contains(style),
                 qPrintable(database.styles("Vantora Sans").join(", ")));
        QCOMPARE(database.bold("Vantora Sans", style), bold);
        QVERIFY(!database.italic("Vantora Sans", style));
    }

    void familyResolvesBothWeights()
    {
        // Runs after both files are registered (test functions run in order).
        QFont regular("Vantora Sans", 11, -1, false);
        // QFontInfo describes the font actually matched, not the one requested, so a silent
        // substitute shows up as another family name.
        const QFontInfo regularInfo(regular);
        QCOMPARE(regularInfo.family(), QString("Vantora Sans"));
        QCOMPARE(regularInfo.styleName(), QString("Regular"));
        QVERIFY(!regularInfo.bold());

        QFont bold = regular;
        bold.setBold(true);
        const QFontInfo boldInfo(bold);
        QCOMPARE(boldInfo.family(), QString("Vantora Sans"));
        // The style name ties the match to the bold file, beyond the bold flag alone.
        QCOMPARE(boldInfo.styleName(), QString("Bold"));
        QVERIFY(boldInfo.bold());
    }
};

// QFontDatabase needs a GUI application object, which this macro creates.
QTEST_MAIN(TestResourceFonts)
#include "test_resource_fonts.moc"
