#include "logwindowdialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextBrowser>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextStream>
#include <QVBoxLayout>

#include <cstdlib>

LogWindowDialog::LogWindowDialog(QWidget *parent)
    : QDialog(parent)
    , m_text(new QTextBrowser(this))
    , m_clearButton(new QPushButton(QStringLiteral("clear"), this))
    , m_saveButton(new QPushButton(QStringLiteral("save output"), this))
    , m_hideButton(new QPushButton(QStringLiteral("hide log"), this))
{
    m_text->setObjectName(QStringLiteral("logText"));
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    m_hideButton->setObjectName(QStringLiteral("hideButton"));
    // Log lines are never links to follow.
    m_text->setOpenLinks(false);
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
    layout->addLayout(buttons);

    connect(m_clearButton, &QPushButton::clicked, m_text, &QTextBrowser::clear);
    connect(m_saveButton, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(m_hideButton, &QPushButton::clicked, this, &LogWindowDialog::hide);

    resize(600, 400);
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
    appendPlainLine(pattern.arg(record.text));
    echoToStandardError(record);
    if (record.type == QtFatalMsg)
        abort();
}

// Lines carry texts from the unit (USB names, serial numbers, firmware texts), so
// they are inserted as plain text: QTextEdit::append would guess at rich text and
// could turn such a line into an image, a link or nothing visible at all.
void LogWindowDialog::appendPlainLine(const QString &line)
{
    QScrollBar *scrollBar = m_text->verticalScrollBar();
    const bool atBottom = scrollBar->value() >= scrollBar->maximum();

    QTextCursor cursor(m_text->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!m_text->document()->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(line, QTextCharFormat());
    cursor.endEditBlock();

    if (atBottom)
        scrollBar->setValue(scrollBar->maximum());
}

QString LogWindowDialog::askFileName()
{
    return QFileDialog::getSaveFileName(this, tr("Save Log Output"),
                                        tr("%1/logfile.txt").arg(QDir::homePath()),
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

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        showSaveError(fileName);
        return;
    }
    QTextStream stream(&file);
    stream << m_text->toPlainText();
    stream.flush();
    // A full disk shows only here; the user must not believe a cut-off log was saved.
    const bool written = stream.status() == QTextStream::Ok && file.flush() && file.error() == QFile::NoError;
    file.close();
    if (!written || file.error() != QFile::NoError)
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
