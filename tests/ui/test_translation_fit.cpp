// Every text of the window in one language (FIT_LANGUAGE) at one resolution
// (QT_FONT_DPI: 96, 144 or 192), laid out with the program's own fonts (and, for
// Japanese and Chinese, the system's CJK fonts they borrow from): each text fits
// the box its label has, inside the window, and overlaps no other text, the
// install button or the ring; the status lines, the button's caption and the bar's
// texts as well.

#include "fonts.h"
#include "guisettings.h"
#include "installbutton.h"
#include "mainwindow.h"
#include "progressbar.h"
#include "statusevents.h"
#include "statuslineview.h"
#include "translation.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QLabel>
#include <QTextDocument>
#include <QtTest>

namespace {

QString languageUnderTest()
{
    const QString language = QString::fromLocal8Bit(qgetenv("FIT_LANGUAGE"));
    return language.isEmpty() ? QStringLiteral("en") : language;
}

QString rectText(const QRect &rect)
{
    return QStringLiteral("(%1,%2 %3x%4)").arg(rect.x()).arg(rect.y()).arg(rect.width()).arg(rect.height());
}

class TestTranslationFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowHasItsRequestedScale();
    void labelTextFitsItsBox_data();
    void labelTextFitsItsBox();
    void buttonCaptionFits();
    void barTextsFit_data();
    void barTextsFit();
    void statusLineFits_data();
    void statusLineFits();

private:
    QList<QLabel *> createdLabels() const;

    QString m_language;
    GuiConfigRecord m_config;
    MainWindow *m_window = nullptr;
    StatusLineView *m_view = nullptr;
    QRect m_ring;
    // The unit's panel in the background picture, with its shadow
    // (tools/make_background.py): the steps stand left of it, the headers above.
    QRect m_plate;
};

void TestTranslationFit::initTestCase()
{
    m_language = languageUnderTest();
    QVERIFY2(shippedLanguages().contains(m_language), qPrintable(m_language));
    const int dpi = qgetenv("QT_FONT_DPI").toInt();
    QVERIFY2(dpi == 96 || dpi == 144 || dpi == 192, "QT_FONT_DPI is not set");
    QCOMPARE(QApplication::desktop()->logicalDpiX(), dpi);
    setDefaultFont();
    QVERIFY(!defaultFontFamily.isEmpty());
    useFallbackFontsFor(m_language);
    m_config.settings = GUI_Settings(QStringLiteral(":resources/settings_GUI.json"));
    QString error;
    const Translation translation = loadTranslation(m_language, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    applyTranslation(m_config.settings, translation);
    m_config.desiredDeviceType = 3;
    m_config.desiredRevision = QStringLiteral("1.4.2");
    m_window = createMainWindow(m_config, nullptr, true);
    m_view = new StatusLineView(m_window);
    const QWidget *ring = m_window->findChild<QWidget *>(QStringLiteral("circle_Head-button"));
    QVERIFY(ring);
    m_ring = ring->geometry();
    const double scale = m_window->scaleFactor();
    m_plate = QRect(QPoint(qRound(272 * scale), qRound(120 * scale)),
                    QPoint(qRound(648 * scale), qRound(401 * scale)));
}

void TestTranslationFit::cleanupTestCase()
{
    delete m_window;
}

// On a screen that holds the window at the resolution's own scale: nothing made
// smaller to fit would hide a text that is too long.
void TestTranslationFit::windowHasItsRequestedScale()
{
    QCOMPARE(m_window->scaleFactor(), m_window->requestedScaleFactor());
    QCOMPARE(m_window->scaleFactor(), QApplication::desktop()->logicalDpiX() / 96.0);
}

// A plain text is laid out line by line by its glyphs' advances, as the label draws
// it (its box is made that wide); a rich text by the label's document, as a whole.
QVector<QRect> textRects(const QLabel *label)
{
    const QSize whole = label->sizeHint();
    if (Qt::mightBeRichText(label->text())) {
        int x = label->x();
        if (label->alignment() & Qt::AlignRight)
            x = label->geometry().right() + 1 - whole.width();
        return { QRect(QPoint(x, label->y()), whole) };
    }
    const QFontMetrics metrics(label->font());
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    // The lines of a text drawn with a fallback font are as high as that font's.
    const int lineHeight = qMax(metrics.height(), whole.height() / lines.size());
    QVector<QRect> rects;
    for (int i = 0; i < lines.size(); ++i) {
#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)
        const int width = metrics.horizontalAdvance(lines.at(i));
#else
        const int width = metrics.width(lines.at(i));
#endif
        rects.append(QRect(label->x(), label->y() + i * lineHeight, width, lineHeight));
    }
    return rects;
}

QRect bounds(const QVector<QRect> &rects)
{
    QRect united;
    for (const QRect &rect : rects)
        united |= rect;
    return united;
}

// The last pixel row of a line is below its descent: step 3's second line stands
// on the button's top edge in the English window, touching it without ink.
bool overlaps(const QVector<QRect> &texts, const QRect &other)
{
    for (const QRect &text : texts) {
        if (text.adjusted(0, 0, 0, -1).intersects(other.adjusted(0, 0, 0, -1)))
            return true;
    }
    return false;
}

bool overlaps(const QVector<QRect> &texts, const QVector<QRect> &others)
{
    for (const QRect &other : others) {
        if (overlaps(texts, other))
            return true;
    }
    return false;
}

} // namespace

QList<QLabel *> TestTranslationFit::createdLabels() const
{
    QList<QLabel *> labels;
    for (QLabel *label : m_window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->objectName().startsWith(QLatin1String("label_")))
            labels << label;
    }
    return labels;
}

void TestTranslationFit::labelTextFitsItsBox_data()
{
    QTest::addColumn<QString>("name");
    for (const QLabel *label : createdLabels())
        QTest::newRow(qPrintable(label->objectName())) << label->objectName();
}

void TestTranslationFit::labelTextFitsItsBox()
{
    QFETCH(QString, name);
    const QLabel *label = m_window->findChild<QLabel *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(label);
    const QVector<QRect> texts = textRects(label);
    const QRect text = bounds(texts);
    const QString where = QStringLiteral("%1 text %2 in box %3: %4")
                              .arg(m_language, rectText(text), rectText(label->geometry()), label->text());
    // Nothing cut: the label is as large as its text needs.
    QVERIFY2(label->geometry().contains(text), qPrintable(where));
    QVERIFY2(m_window->rect().contains(text), qPrintable(where));
    // Nothing overlapping: no other text, the button or the ring.
    for (const QLabel *other : createdLabels()) {
        if (other == label)
            continue;
        QVERIFY2(!overlaps(texts, textRects(other)),
                 qPrintable(where
                            + QStringLiteral(" overlaps %1 %2")
                                  .arg(other->objectName(), rectText(bounds(textRects(other))))));
    }
    QVERIFY2(!overlaps(texts, m_window->installButton->geometry()),
             qPrintable(where + " overlaps the button"));
    QVERIFY2(!overlaps(texts, m_ring), qPrintable(where + " overlaps the ring"));
    QVERIFY2(!overlaps(texts, m_plate), qPrintable(where + " runs into the unit's picture"));
}

void TestTranslationFit::buttonCaptionFits()
{
    const InstallButton *button = m_window->installButton;
    QVERIFY(!button->text().isEmpty());
    QCOMPARE(button->text(), findLabelText(m_config.settings, "8b2"));
    QVERIFY2(button->sizeHint().width() <= button->width(),
             qPrintable(QStringLiteral("%1 needs %2 of %3")
                            .arg(button->text())
                            .arg(button->sizeHint().width())
                            .arg(button->width())));
    QVERIFY(button->sizeHint().height() <= button->height());
}

void TestTranslationFit::barTextsFit_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("writing") << "bar_writing";
    QTest::newRow("verifying") << "bar_verifying";
    QTest::newRow("done") << "bar_done";
}

void TestTranslationFit::barTextsFit()
{
    QFETCH(QString, id);
    const ProgressBar *bar = m_window->progressBar;
    const QString text = findLabelText(m_config.settings, id);
    QVERIFY(!text.isEmpty());
    const QFontMetrics metrics(bar->font());
#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)
    const int width = metrics.horizontalAdvance(text);
#else
    const int width = metrics.width(text);
#endif
    // The bar's frame takes a few pixels on each side.
    const int room = bar->width() - int(8 * m_window->scaleFactor());
    QVERIFY2(width <= room, qPrintable(QStringLiteral("%1: %2 of %3").arg(text).arg(width).arg(room)));
    QVERIFY(metrics.height() <= bar->height());
}

void TestTranslationFit::statusLineFits_data()
{
    QTest::addColumn<QStringList>("events");
    for (const StatusExample &example : statusExamples())
        QTest::newRow(example.name) << example.events;
}

// The status line takes one line in its place while it fits and wraps upwards
// above the window's bottom otherwise: it must end inside the window, clear of the
// button and of the step texts above it.
void TestTranslationFit::statusLineFits()
{
    QFETCH(QStringList, events);
    QLabel *label = m_window->statusLabel;
    QVERIFY(label);
    StatusModel model(m_config.desiredDeviceType);
    connect(&model, &StatusModel::changed, m_view, &StatusLineView::show);
    for (const QString &event : events)
        feedStatus(model, event);
    const QString expected = statusLineText(m_config.settings, model.line());
    QVERIFY(!expected.isEmpty());
    QCOMPARE(label->text(), expected);
    const QVector<QRect> texts = label->wordWrap()
        ? QVector<QRect> { QRect(label->pos(), QSize(label->width(), label->heightForWidth(label->width()))) }
        : textRects(label);
    const QRect text = bounds(texts);
    const QString where = QStringLiteral("%1 %2: %3").arg(m_language, rectText(text), label->text());
    QVERIFY2(m_window->rect().contains(text), qPrintable(where));
    QVERIFY2(text.height() <= label->height(), qPrintable(where));
    QVERIFY2(!overlaps(texts, m_window->installButton->geometry()),
             qPrintable(where + " overlaps the button"));
    for (const QLabel *other : createdLabels()) {
        if (other == label)
            continue;
        QVERIFY2(!overlaps(texts, textRects(other)),
                 qPrintable(where + QStringLiteral(" overlaps %1").arg(other->objectName())));
    }
    disconnect(&model, nullptr, m_view, nullptr);
}

QTEST_MAIN(TestTranslationFit)
#include "test_translation_fit.moc"
