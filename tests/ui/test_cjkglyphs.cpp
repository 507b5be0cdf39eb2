// Japanese or Chinese texts (GLYPH_LANGUAGE: ja or zh_CN) drawn with the window's
// font: the embedded faces have Latin letters only, so every other character has to
// come from the system's CJK font of that language, which the program points them
// to, with a real glyph (never the empty box). One language a process, as in the
// program: Qt keeps the faces it has chosen for a while, whatever is set later.

#include "fonts.h"
#include "translation.h"

#include <QGlyphRun>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest>

namespace {

QString plainText(const QString &text)
{
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

QString languageUnderTest()
{
    return QString::fromLocal8Bit(qgetenv("GLYPH_LANGUAGE"));
}

bool isCjk(uint ucs4)
{
    return (ucs4 >= 0x3000 && ucs4 <= 0x9fff) || (ucs4 >= 0xff00 && ucs4 <= 0xffef);
}

} // namespace

class TestCjkGlyphs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void embeddedFacesHaveNoCjkGlyphs();
    void fallbackIsTheLanguagesFont_data();
    void fallbackIsTheLanguagesFont();
    void everyCharacterHasAGlyph_data();
    void everyCharacterHasAGlyph();
};

void TestCjkGlyphs::initTestCase()
{
    QVERIFY(!loadFonts().isEmpty());
    QVERIFY2(!cjkFallbackFamilies(languageUnderTest()).isEmpty(), "GLYPH_LANGUAGE is not ja or zh_CN");
}

// Why the fallback is needed at all.
void TestCjkGlyphs::embeddedFacesHaveNoCjkGlyphs()
{
    const QRawFont font = QRawFont::fromFont(QFont(loadFonts(), 11));
    QVERIFY(font.isValid());
    QCOMPARE(font.familyName(), loadFonts());
    QVERIFY(font.supportsCharacter(QLatin1Char('M')));
    QVERIFY(!font.supportsCharacter(QChar(0x30d5)));
    QVERIFY(!font.supportsCharacter(QChar(0x56fa)));
}

void TestCjkGlyphs::fallbackIsTheLanguagesFont_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("family");
    if (languageUnderTest() == QLatin1String("ja"))
        QTest::newRow("Japanese") << "ja"
                                  << "Noto Sans CJK JP";
    else
        QTest::newRow("Chinese") << "zh_CN"
                                 << "Noto Sans CJK SC";
}

// Han characters look different in Japanese and Chinese: each language gets the
// system's font of its own forms, first among the substitutes.
void TestCjkGlyphs::fallbackIsTheLanguagesFont()
{
    QFETCH(QString, language);
    QFETCH(QString, family);
    QVERIFY(cjkFallbackFamilies(language).contains(family));
    QVERIFY(cjkFallbackFamilies(QStringLiteral("de")).isEmpty());
    useFallbackFontsFor(language);
    // Qt keeps substitutes in lower case.
    QCOMPARE(QFont::substitutes(loadFonts()).value(0), family.toLower());
}

void TestCjkGlyphs::everyCharacterHasAGlyph_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");
    const QString language = languageUnderTest();
    const Translation translation = loadTranslation(language);
    QVERIFY(!translation.texts.isEmpty());
    for (auto it = translation.texts.constBegin(); it != translation.texts.constEnd(); ++it) {
        if (!it.value().trimmed().isEmpty())
            QTest::newRow(qPrintable(language + " " + it.key())) << language << it.key() << it.value();
    }
}

// Laid out and drawn as a label does, with its font; each glyph run names the
// font that really drew it.
void TestCjkGlyphs::everyCharacterHasAGlyph()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    useFallbackFontsFor(language);
    const QString plain = plainText(text);
    // A face is told by its own name table: the family a glyph run reports is the
    // one asked for, whichever face drew it.
    const QByteArray embedded = QRawFont::fromFont(QFont(loadFonts(), 11)).fontTable("name");
    const QByteArray cjk
        = QRawFont::fromFont(QFont(cjkFallbackFamilies(language).first(), 11)).fontTable("name");
    QVERIFY(!embedded.isEmpty());
    QVERIFY(!cjk.isEmpty());
    QVERIFY(embedded != cjk);

    QTextLayout layout(plain, QFont(loadFonts(), 11));
    layout.beginLayout();
    while (layout.createLine().isValid()) { }
    layout.endLayout();
    int cjkGlyphs = 0;
    bool anyCjk = false;
    for (const uint ucs4 : plain.toUcs4())
        anyCjk = anyCjk || isCjk(ucs4);
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QByteArray face = run.rawFont().fontTable("name");
        QVERIFY2(face == embedded || face == cjk,
                 "a glyph run drawn by neither the window's font nor the language's");
        for (const quint32 glyph : run.glyphIndexes())
            QVERIFY2(glyph != 0, qPrintable(QStringLiteral("a missing glyph in %1").arg(plain)));
        if (face == cjk)
            cjkGlyphs += run.glyphIndexes().size();
    }
    QCOMPARE(cjkGlyphs > 0, anyCjk);
    // And every CJK character is one the fallback font has.
    const QRawFont fallback = QRawFont::fromFont(QFont(cjkFallbackFamilies(language).first(), 11));
    for (const uint ucs4 : plain.toUcs4()) {
        if (isCjk(ucs4))
            QVERIFY2(fallback.supportsCharacter(ucs4), qPrintable(QString::number(ucs4, 16)));
    }

    QImage image(1200, 60, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    layout.draw(&painter, QPointF(0, 0));
    painter.end();
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            dark += qGray(image.pixel(x, y)) < 128;
    }
    QVERIFY(dark > 0);
}

QTEST_MAIN(TestCjkGlyphs)
#include "test_cjkglyphs.moc"
