#pragma once

#include "logrecord.h"

#include <QDialog>
#include <QMargins>
#include <QSize>

class QLabel;
class QPushButton;
class QTextBrowser;
class QTimer;

// The technician's view of the log: a read-only text area with "clear",
// "save output" and "hide log". A top-level window of its own that is never
// destroyed while the program runs; closing it only hides it.
class LogWindowDialog : public QDialog
{
    Q_OBJECT

public:
    explicit LogWindowDialog(QWidget *parent = nullptr);

    // Its size before it is first shown, the size at a scale factor of 1.
    static constexpr QSize initialSize { 600, 400 };
    // The text area keeps the newest lines only, and of one record its start, so
    // that a long run (or a tool that prints without end) cannot fill the memory.
    // Lines of a tool's output may be huge: the newest lines are kept only as far
    // as they fit into the character limit too.
    static constexpr int lineLimit = 20000;
    static constexpr int recordCharacterLimit = 64 * 1024;
    static constexpr int characterLimit = 4 * 1024 * 1024;

    QTextBrowser *textArea() const { return m_text; }

    // True while the dialog appends a record or paints its text. A record raised
    // then goes to standard error only, unless it comes from an event loop run
    // inside that work (a drag from the log, a modal dialog): such a record is
    // shown once the work has ended.
    static bool isBusy();

    // Appends the lines held back while the dialog was busy; run when it no longer is.
    static void appendDeferredLines();

    // The window frame around the dialog, as the window system has told it: none
    // before it has framed the shown dialog.
    QMargins frameMargins() const;

    // The line under the text that says where this session's log is kept (or why
    // there is none).
    QString sessionLogNote() const;

signals:
    // The frame around the shown dialog is another than before.
    void frameMarginsChanged();
    // The shown dialog was moved (by the program or the window manager).
    void moved();

public slots:
    // Appends the record's line and echoes it to standard error; a fatal record
    // then ends the process.
    void outputMessage(const LogRecord &record);
    void setSessionLogNote(const QString &note);
    // The buttons' captions in the user's language (English until set).
    void setButtonTexts(const QString &clear, const QString &save, const QString &hide);

protected slots:
    void save();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

    // The file the user picks in the standard save dialog; empty when cancelled.
    virtual QString askFileName();
    virtual void showSaveError(const QString &fileName);

private:
    void appendPlainLine(const QString &line);
    void dropOldestLines();
    void clearText();

    QTextBrowser *m_text;
    QLabel *m_sessionLogNote;
    // The first line of the text says that older lines were dropped.
    bool m_linesDropped = false;
    QPushButton *m_clearButton;
    QPushButton *m_saveButton;
    QPushButton *m_hideButton;
    bool m_following = true;
    QMargins m_knownFrame;
    // Asks for the frame while the shown dialog has none: a window manager that
    // frames it where it stands moves nothing, and no event says so.
    QTimer *m_frameWatch;
    int m_frameChecks = 0;

    void checkFrame();
};
