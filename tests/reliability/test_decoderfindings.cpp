// Inputs the fuzz targets reported, kept as fixtures: each must go on decoding
// the way the program relies on. The files live in fixtures/, named after the
// decoder they were found in.
#include "guisettings.h"

#include <QFile>
#include <QtTest>

class TestDecoderFindings : public QObject
{
    Q_OBJECT

private slots:
    // Found by fuzz_guisettings: a key that appears twice in one object. Qt's
    // parser loses the first value (and leaks it, inside Qt); the settings keep
    // the later one and the file still counts as read.
    void settingsWithDuplicateKey()
    {
        const QString path = QStringLiteral(FIXTURES_DIR "/settings-duplicate-key.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("{\"labels\":[{}],\"labels\":[]}"));

        const GUI_Settings settings(path);
        QVERIFY(settings.valid);
        QCOMPARE(settings.circles.size(), 0);
        QCOMPARE(settings.labels.size(), 0);
        QCOMPARE(labelText(settings, QStringLiteral("1")), QString());

        // The same with the values the other way round: the later list is the one kept.
        const GUI_Settings reversed
            = GUI_Settings::fromText(QStringLiteral("{\"labels\":[],\"labels\":[{}]}"));
        QCOMPARE(reversed.labels.size(), 1);
        QCOMPARE(reversed.labels.first().id, QString());
    }
};

QTEST_GUILESS_MAIN(TestDecoderFindings)
#include "test_decoderfindings.moc"
