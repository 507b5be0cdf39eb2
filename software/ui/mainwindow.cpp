#include "mainwindow.h"

#include "circle.h"
#include "installbutton.h"
#include "platform.h"
#include "productinfo.h"
#include "progressbar.h"
#include "windowfit.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopWidget>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>

namespace {

const int windowWidth = mainWindowUnscaledSize.width();
const int windowHeight = mainWindowUnscaledSize.height();
const QRect buttonRect(207, 417, 250, 40);
const int revisionHeaderWidth = 228;

const QString backgroundPicture = QStringLiteral(":/resources/background.jpg");
const QString doubleSizeBackgroundPicture = QStringLiteral(":/resources/background@2x.jpg");

const QString whiteLabelStyle
    = QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }");
const QString blackLabelStyle
    = QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }");

// Drops the fraction, where qRound() goes to the nearest whole number: 997.5 becomes 997 here and
// 998 there. The two are not interchangeable in the geometry code.
int truncated(double value)
{
    return int(value);
}

// The default screen's area without the panels and task bars of the desktop.
QRect defaultScreenArea()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

// A window manager on X11 gives the window its frame only after it is shown, yet
// the scale must be chosen before the first child is made. Until then the window
// is made to fit with room for a title bar and borders of a usual size.
QMargins estimatedFrame(double scale)
{
    return QMargins(qRound(4 * scale), qRound(32 * scale), qRound(4 * scale), qRound(4 * scale));
}

// How often, and for how long, a shown window asks for the frame it waits for.
constexpr int frameCheckInterval = 50;
constexpr int frameChecks = 200;

QFont scaledFont(QFont font, double ratio)
{
    if (!(ratio < 1.0))
        return font;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * ratio);
    else if (font.pixelSize() > 0)
        font.setPixelSize(qMax(1, qRound(font.pixelSize() * ratio)));
    return font;
}

} // namespace

MainWindow::MainWindow(const GuiConfigRecord &config, QWidget *parent)
    : QMainWindow(parent)
    , m_config(&config)
{
    // Made here, not in the initialiser list: adding a child sends this window an
    // event, and event() reads members that are set only once that list is done.
    m_centralWidget = new QWidget(this);
    m_frameWatch = new QTimer(this);
    m_frameWatch->setInterval(frameCheckInterval);
    connect(m_frameWatch, &QTimer::timeout, this, &MainWindow::checkFrame);
    m_centralWidget->setObjectName(QStringLiteral("centralWidget"));
    // The window draws its picture itself (paintEvent), smoothly scaled from the
    // picture that suits its size: a style sheet's border-image scales by nearest
    // pixel and has only the one picture. The style sheet stays, without the
    // picture, so that the children are styled as before.
    setStyleSheet(QStringLiteral("QMainWindow { }"));
    if (currentPlatform() == Platform::MacOS)
        m_requestedScaleFactor = 1.0;
    else
        m_requestedScaleFactor = QApplication::desktop()->logicalDpiX() / 96.0;
    QMargins frame = currentFrameMargins();
    if (frame.isNull())
        frame = estimatedFrame(m_requestedScaleFactor);
    m_scaleFactor = fitMainWindow(defaultScreenArea(), frame, m_requestedScaleFactor).scale;
    if (m_scaleFactor < m_requestedScaleFactor) {
        qInfo() << "Window scaled by" << m_scaleFactor << "instead of" << m_requestedScaleFactor
                << "to fit the screen";
    }
    setCentralWidget(m_centralWidget);
    applyGeometry();
    // Decoded now, during start-up, which hands the pictures' pages back afterwards.
    prepareBackground();
    m_downloadMode = false;
    // Emitted before the slot is connected: the button does not exist yet.
    emit downloadModeChanged();
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

QMargins MainWindow::currentFrameMargins() const
{
    // Before the window exists in the window system its "frame" is a rectangle one
    // pixel short of the client area, not a frame.
    if (!windowHandle())
        return QMargins();
    const QRect client = geometry();
    const QRect outer = frameGeometry();
    return QMargins(client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
                    outer.bottom() - client.bottom());
}

// Placed with the frame the window has now: none on X11 before the window manager
// has framed it, and then placed again (event()) once it has.
void MainWindow::place()
{
    m_placedFrame = currentFrameMargins();
    m_framePlaced = !m_placedFrame.isNull();
    setGeometry(mainWindowPlace(defaultScreenArea(), m_placedFrame, m_scaleFactor));
}

bool MainWindow::event(QEvent *event)
{
    const bool handled = QMainWindow::event(event);
    if (m_framePlaced)
        return handled;
    switch (event->type()) {
    case QEvent::Show:
        m_frameChecks = 0;
        m_frameWatch->start();
        checkFrame();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate:
        checkFrame();
        break;
    case QEvent::Hide:
        m_frameWatch->stop();
        break;
    default:
        break;
    }
    return handled;
}

// The first frame the window system gives the window would otherwise push its
// bottom, where the status line is, off the screen, or its title bar above the top.
void MainWindow::checkFrame()
{
    if (m_framePlaced || !isVisible() || ++m_frameChecks > frameChecks) {
        m_frameWatch->stop();
        return;
    }
    if (currentFrameMargins() != m_placedFrame)
        place();
    if (m_framePlaced)
        m_frameWatch->stop();
}

// Set on each child: a widget with a style sheet, as every label is, takes the
// application's font rather than its parent's.
QFont MainWindow::fittedFont(const QFont &font) const
{
    return scaledFont(font, m_scaleFactor / m_requestedScaleFactor);
}

QString MainWindow::fittedText(const QString &text) const
{
    const double ratio = m_scaleFactor / m_requestedScaleFactor;
    if (!(ratio < 1.0))
        return text;
    static const QRegularExpression pointSize(
        QStringLiteral("(font-size\\s*:\\s*)([0-9]*\\.?[0-9]+)(\\s*pt)"));
    QString fitted;
    int last = 0;
    QRegularExpressionMatchIterator matches = pointSize.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        fitted += text.mid(last, match.capturedStart(2) - last);
        fitted += QString::number(match.captured(2).toDouble() * ratio, 'f', 2);
        last = match.capturedEnd(2);
    }
    fitted += text.mid(last);
    return fitted;
}

void MainWindow::applyGeometry()
{
    const double s = m_scaleFactor;
    setFixedSize(mainWindowSize(s));
    place();
    const QRect scaledButtonRect(truncated(buttonRect.left() * s), truncated(buttonRect.top() * s),
                                 truncated(buttonRect.width() * s), truncated(buttonRect.height() * s));
    if (installButton)
        installButton->setGeometry(scaledButtonRect);
    if (progressBar) {
        progressBar->setGeometry(scaledButtonRect);
        progressBar->hide();
    }
}

void MainWindow::prepareBackground()
{
    const qreal ratio = devicePixelRatioF();
    const QSize target(qRound(width() * ratio), qRound(height() * ratio));
    // At the picture's own size (96 dpi) the picture is drawn pixel for pixel, as
    // it always was; only one of the two pictures is decoded.
    QImage picture;
    if (backgroundPictureFor(target) == BackgroundPicture::DoubleSize)
        picture.load(doubleSizeBackgroundPicture);
    if (picture.isNull())
        picture.load(backgroundPicture);
    if (picture.isNull()) {
        m_background = QPixmap();
        return;
    }
    if (picture.size() != target) {
        picture = picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Qt's smooth scaling spreads over the global thread pool, whose threads
        // would then sit idle for half a minute (one per CPU): nothing else of the
        // window uses them, so they end now that the picture is done.
        QThreadPool::globalInstance()->waitForDone();
    }
    ++m_backgroundDecodes;
    m_background = QPixmap::fromImage(picture);
    m_background.setDevicePixelRatio(ratio);
}

void MainWindow::paintEvent(QPaintEvent *event)
{
    const qreal ratio = devicePixelRatioF();
    // A move to a screen of another pixel ratio asks for the picture again.
    if (m_background.isNull() || m_background.devicePixelRatio() != ratio
        || m_background.size() != QSize(qRound(width() * ratio), qRound(height() * ratio)))
        prepareBackground();
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_background.isNull())
        painter.drawPixmap(rect(), m_background);
    QMainWindow::paintEvent(event);
}

void MainWindow::enableDownload()
{
    m_downloadMode = true;
    emit downloadModeChanged();
}

void MainWindow::disableDownload()
{
    m_downloadMode = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload()
{
    m_downloadMode = !m_downloadMode;
    emit downloadModeChanged();
}

void MainWindow::setStopped()
{
    // Set before the signal so that updateDownloadMode() already sees it. Nothing in this class
    // clears it again.
    m_stopped = true;
    m_downloadMode = false;
    emit downloadModeChanged();
}

// enableDownload() and toggleDownload() do not check for a stop; they may switch the mode on, and
// this slot switches it off again before it touches the button.
void MainWindow::updateDownloadMode()
{
    // Nothing serves a click once the search has stopped.
    if (m_stopped)
        m_downloadMode = false;
    if (installButton) {
        qInfo() << "MainWindow downloadMode: setEnabled" << m_downloadMode;
        installButton->setEnabled(m_downloadMode);
    }
    qInfo() << "Download " << (m_downloadMode ? "enabled" : "disabled");
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // Modifiers are not looked at: Shift+Q and Ctrl+Q quit too.
    switch (event->key()) {
    case Qt::Key_A:
        toggleDownload();
        break;
    case Qt::Key_Q:
    case Qt::Key_Escape:
        // Only announces the wish to quit; the window does not close itself here.
        emit finished();
        break;
    default:
        break;
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The query is optional, and calling an empty std::function would throw, so it is tested
    // first.
    if (m_writeRunning && m_writeRunning()) {
        event->ignore();
        // Repeated attempts during one write log a single line, yet each of them still emits
        // closeDeferred().
        if (!m_closePending)
            qInfo() << "Close requested while the firmware is being written: the window closes when the "
                       "write has ended";
        m_closePending = true;
        emit closeDeferred();
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::writeEnded(bool written)
{
    if (!m_closePending)
        return;
    if (written) {
        qInfo() << "The firmware write has ended: closing the window as requested";
        close();
        return;
    }
    // Closing now would leave the user with a unit that was not written and nothing
    // on screen to say so.
    m_closePending = false;
    setStopped();
    qInfo() << "The firmware write has failed: the window stays open to say why; closing it again ends the "
               "program";
}

double labelFontFactor()
{
    // Worked out on the first call and kept, so a later change of screen has no effect. At 110
    // physical dpi on Windows the factor is 1.3, and a configured size of 12 becomes 15.6, cut to
    // 15 pixels.
    static const double factor = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        double value = screen ? screen->physicalDotsPerInchX() / 110.0 : 1.0;
        if (currentPlatform() == Platform::Windows)
            value *= 1.3;
        return value;
    }();
    return factor;
}

void createLabels(const GuiConfigRecord &config, MainWindow *window, bool simulatorMode)
{
    const double s = window->scaleFactor();
    window->show();
    for (const LabelInfo &info : config.settings.labels) {
        // The English text decides what is made; the language only says it.
        const QString shown = config.settings.translatedTexts.value(info.id, info.text);
        if (!info.create) {
            if (info.id == QLatin1String("8b2") && window->installButton) {
                window->installButton->setText(shown);
                continue;
            }
            if (!(info.id == QLatin1String("sim_mode") && simulatorMode))
                continue;
        }
        if (info.text.isEmpty() || shown.isEmpty())
            continue;

        QString text = shown;
        if (info.id == QLatin1String("2"))
            text = shown.arg(productDisplayName(config.desiredDeviceType));
        if (info.id == QLatin1String("4"))
            text = shown.arg(config.desiredRevision);
        auto *label = new QLabel(window->fittedText(text), window);
        label->setObjectName(QStringLiteral("label_") + info.id);
        const bool revisionHeader = info.id == QLatin1String("4") || info.id == QLatin1String("4_hdr");
        if (info.id == QLatin1String("2") || info.id == QLatin1String("3"))
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        if (revisionHeader)
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        if (info.id == QLatin1String("status_noDev"))
            window->statusLabel = label;
        label->setFont(
            window->fittedFont(info.font.isEmpty() ? label->font() : QFont(info.font, -1, -1, false)));
        if (info.size > 0) {
            QFont font = label->font();
            font.setPixelSize(truncated(info.size * labelFontFactor()));
            label->setFont(font);
        }

        const QFontMetrics metrics(label->font());
        text = label->text();
#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)
        int width = metrics.horizontalAdvance(text);
#else
        int width = metrics.width(text);
#endif
        // A line of Japanese or Chinese is drawn with the system's CJK font, whose
        // lines are taller than the window font's: the box takes what the text needs.
        const int height
            = qMax((text.count(QLatin1Char('\n')) + 1) * metrics.height(), label->sizeHint().height());
        if (revisionHeader) {
            width = truncated(revisionHeaderWidth * s);
            qInfo() << "Overriding width to " << width << "for text:" << info.text;
        }
        label->resize(width, height);
        label->setStyleSheet(info.white ? whiteLabelStyle : blackLabelStyle);
        if (info.x > 0 && info.y > 0)
            label->move(qRound(info.x * s), qRound(info.y * s));
        label->show();
    }
}

MainWindow *createMainWindow(const GuiConfigRecord &config, QWidget *parent, bool simulatorMode)
{
    if (labelText(config.settings, QStringLiteral("status_noDev")).isEmpty())
        qFatal("No message with id '%s' found, aborting", "status_noDev");

    auto *window = new MainWindow(config, parent);
    window->installButton = new InstallButton(window);
    window->installButton->setFont(window->fittedFont(window->installButton->font()));
    QObject::connect(window->installButton, &QPushButton::clicked, window,
                     [] { qInfo() << "Install clicked"; });
    createLabels(config, window, simulatorMode);
    window->updateDownloadMode();
    window->progressBar = new ProgressBar(window);
    window->progressBar->setObjectName(QStringLiteral("progressBar"));
    window->progressBar->setFont(window->fittedFont(window->progressBar->font()));
    // dfu-util reports its progress, the simulator prints none: only the simulator
    // needs the bar filled by the clock.
    window->progressBar->setFollowsToolReports(!simulatorMode);
    window->applyGeometry();

    const double s = window->scaleFactor();
    for (CircleInfo circle : config.settings.circles) {
        circle.x = qRound(circle.x * s);
        circle.y = qRound(circle.y * s);
        circle.radius = truncated(circle.radius * s);
        circle.penWidth = truncated(circle.penWidth * s);
        auto *widget = new Circle(circle, window);
        widget->setObjectName(QStringLiteral("circle_") + circle.name);
        widget->show();
    }
    return window;
}
