#include "logwindowdialog.h"

#include "sessionlog.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdlib>

namespace {

// Nonzero while the dialog lays out or paints its text (GUI thread only). Qt's own
// text-layout messages raised then would be appended in turn and raise more of
// themselves, a loop that never returns to the event loop.
int busyDepth = 0;
// The GUI thread's event-loop level when the innermost busy scope began. Work of
// the text area may run a nested event loop (a drag from the log, or a modal
// dialog opened by a slot of one of its signals); a record raised inside that
// loop is not the text area's own doing.
int busyLoopLevel = 0;

// Lines of records raised inside such a nested loop, appended once the last busy
// scope has ended.
struct DeferredLine
{
    QPointer<LogWindowDialog> dialog;
    QString line;
};
QList<DeferredLine> deferredLines;

int currentLoopLevel()
{
    return QThread::currentThread()->loopLevel();
}

class BusyScope
{
public:
    BusyScope()
        : m_outerLoopLevel(busyLoopLevel)
    {
        ++busyDepth;
        busyLoopLevel = currentLoopLevel();
    }
    ~BusyScope()
    {
        busyLoopLevel = m_outerLoopLevel;
        if (--busyDepth == 0 && !deferredLines.isEmpty())
            LogWindowDialog::appendDeferredLines();
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    int m_outerLoopLevel;
};

} // namespace

// Appending opens a busy scope again, so the records that raises go to standard
// error only, and it runs no event loop: nothing is deferred meanwhile, and the
// list is empty afterwards.
void LogWindowDialog::appendDeferredLines()
{
    const QList<DeferredLine> lines = deferredLines;
    deferredLines.clear();
    for (const DeferredLine &deferred : lines) {
        if (deferred.dialog)
            deferred.dialog->appendPlainLine(deferred.line);
    }
}

namespace {

// Everything the text area does for itself (painting, resizing, scrolling, the
// deferred layout of its document) may raise Qt's text-layout messages when Qt's
// debug categories are on, and each such record, appended, makes more of that work:
// a loop that never ends. All of it runs inside a busy scope, so those records go
// to standard error only.
class LogTextArea : public QTextBrowser
{
public:
    using QTextBrowser::QTextBrowser;

protected:
    bool event(QEvent *event) override
    {
        BusyScope busy;
        return QTextBrowser::event(event);
    }
    bool viewportEvent(QEvent *event) override
    {
        BusyScope busy;
        return QTextBrowser::viewportEvent(event);
    }
};

} // namespace

LogWindowDialog::LogWindowDialog(QWidget *parent)
    : QDialog(parent)
    , m_text(new LogTextArea(this))
    , m_sessionLogNote(new QLabel(this))
    , m_clearButton(new QPushButton(QStringLiteral("clear"), this))
    , m_saveButton(new QPushButton(QStringLiteral("save output"), this))
    , m_hideButton(new QPushButton(QStringLiteral("hide log"), this))
    , m_frameWatch(new QTimer(this))
{
    // Every 50 ms for at most 10 seconds after each showing.
    m_frameWatch->setInterval(50);
    connect(m_frameWatch, &QTimer::timeout, this, &LogWindowDialog::checkFrame);
    m_text->setObjectName(QStringLiteral("logText"));
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_hideButton->setObjectName(QStringLiteral("hideButton"));
    // Log lines are never links to follow.
    m_text->setOpenLinks(false);
    // Nothing is ever undone in a read-only log; the undo stack would keep every
    // dropped line.
    m_text->document()->setUndoRedoEnabled(false);
    m_sessionLogNote->setObjectName(QStringLiteral("sessionLogNote"));
    m_sessionLogNote->setTextFormat(Qt::PlainText);
    m_sessionLogNote->setWordWrap(true);
    // The path is for pasting into a file manager or a mail.
    m_sessionLogNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_sessionLogNote->hide();
    // A dialog makes its buttons answer Return when they have the focus; a stray
    // Return must never wipe the log a technician is reading.
    for (QPushButton *button : { m_clearButton, m_saveButton, m_hideButton })
        button->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(10);
    buttons->addWidget(m_clearButton);
    buttons->addWidget(m_saveButton);
    buttons->addWidget(m_hideButton);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_text);
    layout->addWidget(m_sessionLogNote);
    layout->addLayout(buttons);

    connect(m_clearButton, &QPushButton::clicked, this, &LogWindowDialog::clearText);
    connect(m_saveButton, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(m_hideButton, &QPushButton::clicked, this, &LogWindowDialog::hide);

    // Followed while the view is at its end; the range grows after a layout that may
    // come long after the append (always so while the dialog is hidden).
    QScrollBar *scrollBar = m_text->verticalScrollBar();
    connect(scrollBar, &QScrollBar::rangeChanged, this, [this, scrollBar](int, int maximum) {
        if (m_following)
            scrollBar->setValue(maximum);
    });
    connect(scrollBar, &QScrollBar::valueChanged, this,
            [this, scrollBar](int value) { m_following = value >= scrollBar->maximum(); });

    // The log is a companion of the main window: with it open, closing the main
    // window still ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    // In the task bar and the window switcher among the program's other windows.
    setWindowTitle(QStringLiteral("Vantora Firmware Upgrade Tool \u2013 Log"));

    resize(initialSize);
}

QMargins LogWindowDialog::frameMargins() const
{
    // Before the dialog exists in the window system its "frame" is a rectangle one
    // pixel short of the client area, not a frame.
    if (!windowHandle())
        return QMargins();
    const QRect client = geometry();
    const QRect outer = frameGeometry();
    return QMargins(client.left() - outer.left(), client.top() - outer.top(), outer.right() - client.right(),
                    outer.bottom() - client.bottom());
}

bool LogWindowDialog::event(QEvent *event)
{
    const bool handled = QDialog::event(event);
    switch (event->type()) {
    case QEvent::Show:
        m_frameChecks = 0;
        if (frameMargins().isNull())
            m_frameWatch->start();
        checkFrame();
        break;
    case QEvent::Move:
        checkFrame();
        emit moved();
        break;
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

void LogWindowDialog::checkFrame()
{
    if (!isVisible() || (m_frameWatch->isActive() && ++m_frameChecks > 200)) {
        m_frameWatch->stop();
        return;
    }
    const QMargins frame = frameMargins();
    if (!frame.isNull())
        m_frameWatch->stop();
    if (frame != m_knownFrame) {
        m_knownFrame = frame;
        emit frameMarginsChanged();
    }
}

bool LogWindowDialog::isBusy()
{
    return busyDepth > 0;
}

void LogWindowDialog::outputMessage(const LogRecord &record)
{
    QString pattern;
    switch (record.type) {
    case QtDebugMsg:
        pattern = tr("Debug: %1");
        break;
    case QtWarningMsg:
        pattern = tr("Warning: %1");
        break;
    case QtCriticalMsg:
        pattern = tr("CRITICAL: %1");
        break;
    case QtFatalMsg:
        pattern = tr("FATAL: %1");
        break;
    case QtInfoMsg:
        pattern = tr("%1");
        break;
    default:
        return;
    }
    QString text = record.text;
    if (text.size() > recordCharacterLimit) {
        text.truncate(recordCharacterLimit);
        text += tr("\n[cut: the record held %1 characters]").arg(record.text.size());
    }
    if (busyDepth == 0)
        appendPlainLine(pattern.arg(text));
    else if (currentLoopLevel() > busyLoopLevel)
        deferredLines.append({ this, pattern.arg(text) });
    echoToStandardError(record);
    if (record.type == QtFatalMsg)
        abort();
}

// Lines carry texts from the unit (USB names, serial numbers, firmware texts), so
// they are inserted as plain text: QTextEdit::append would guess at rich text and
// could turn such a line into an image, a link or nothing visible at all.
void LogWindowDialog::appendPlainLine(const QString &line)
{
    BusyScope busy;
    QTextCursor cursor(m_text->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!m_text->document()->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(line, QTextCharFormat());
    cursor.endEditBlock();
    dropOldestLines();
    // Laid out now, inside the busy scope: left to the layout's own timer, the work
    // (and the messages it raises) would come later, outside it.
    m_text->document()->documentLayout()->documentSize();
}

// Dropped in batches, a tenth of a limit at a time, not a line per record.
void LogWindowDialog::dropOldestLines()
{
    QTextDocument *document = m_text->document();
    const int first = m_linesDropped ? 1 : 0;
    if (document->blockCount() - first <= lineLimit + lineLimit / 10
        && document->characterCount() <= characterLimit + characterLimit / 10)
        return;
    // The newest lines that fit into both limits; the newest record always does,
    // being cut far below the character limit.
    int keepFrom = document->blockCount() - 1;
    int characters = 0;
    for (QTextBlock block = document->lastBlock(); block.isValid() && block.blockNumber() > first;
         block = block.previous()) {
        characters += block.length();
        if (characters > characterLimit || document->blockCount() - block.blockNumber() > lineLimit)
            break;
        keepFrom = block.blockNumber();
    }
    if (keepFrom <= first)
        return;
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(document->findBlockByNumber(first).position());
    cursor.setPosition(document->findBlockByNumber(keepFrom).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    if (!m_linesDropped) {
        cursor.movePosition(QTextCursor::Start);
        cursor.insertText(tr("[Older lines are no longer shown here; the session log has them.]"),
                          QTextCharFormat());
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
        m_linesDropped = true;
    }
    cursor.endEditBlock();
}

void LogWindowDialog::clearText()
{
    m_text->clear();
    m_linesDropped = false;
}

QString LogWindowDialog::sessionLogNote() const
{
    return m_sessionLogNote->text();
}

void LogWindowDialog::setSessionLogNote(const QString &note)
{
    m_sessionLogNote->setText(note);
    m_sessionLogNote->setVisible(!note.isEmpty());
}

void LogWindowDialog::setButtonTexts(const QString &clear, const QString &save, const QString &hide)
{
    m_clearButton->setText(clear);
    m_saveButton->setText(save);
    m_hideButton->setText(hide);
}

QString LogWindowDialog::askFileName()
{
    // Beside the session logs, which a technician sends along; the home folder when
    // there are none.
    const QString records = recordsDirectory();
    const QString folder = !records.isEmpty() && QDir(records).exists() ? records : QDir::homePath();
    return QFileDialog::getSaveFileName(this, tr("Save Log Output"), tr("%1/logfile.txt").arg(folder),
                                        tr("Text Files (*.txt);;All Files (*)"));
}

void LogWindowDialog::showSaveError(const QString &fileName)
{
    QMessageBox::warning(this, tr("Error"),
                         tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
                            "The log output could <b>not</b> be saved!</nobr>")
                             .arg(fileName),
                         QMessageBox::Ok, QMessageBox::NoButton);
}

void LogWindowDialog::save()
{
    const QString fileName = askFileName();
    if (fileName.isEmpty())
        return;

    // Only a regular file is replaced: a FIFO would block the window until someone
    // reads it, and a device or directory is no place for a log.
    const QFileInfo target(fileName);
    if (target.exists() && !target.isFile()) {
        showSaveError(fileName);
        return;
    }
    // Written beside and renamed over the old file only when complete: a full disk
    // leaves the old file as it was instead of a cut-off one.
    QSaveFile file(fileName);
    // In a folder where no new file can be made, a file the user may write is
    // written in place rather than not at all.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        showSaveError(fileName);
        return;
    }
    QTextStream stream(&file);
    stream << m_text->toPlainText();
    stream.flush();
    if (stream.status() != QTextStream::Ok) {
        file.cancelWriting();
        file.commit();
        showSaveError(fileName);
        return;
    }
    if (!file.commit())
        showSaveError(fileName);
}

// Escape must not close the log, and Return must not press one of its buttons.
void LogWindowDialog::keyPressEvent(QKeyEvent *event)
{
    event->ignore();
}

void LogWindowDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
}
