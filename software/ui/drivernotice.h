#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>

// On Windows the flashing tool reaches the chip's bootloader only through the
// WinUSB driver, which Windows does not bind to it by itself. Without it the tool
// finds the unit, says on its standard error that it cannot open it and leaves it
// out of the listing, so the window would only show the cable hint. This notice
// follows what the listings say: when a unit cannot be opened it logs a warning
// with what to do, and the first time also shows a message box (only on a display
// someone can see). Lives on the GUI thread.
class DriverNotice : public QObject
{
    Q_OBJECT

public:
    // `parent` is also the message box's parent when it is a widget.
    explicit DriverNotice(QObject *parent = nullptr);

    // Feeds the notice from every device listing of the worker; call once, before
    // the worker starts.
    void followListings();

    // The tool's lines about the unit it could not open, from the latest listing.
    QStringList reported() const { return m_reported; }
    // The message box while it is open; none on the offscreen and minimal platforms.
    QMessageBox *messageBox() const { return m_box; }

    // What the user should do: as one line for the log, and as rich text with
    // each step on a line of its own for the message box.
    static QString advice();
    static QString adviceHtml();

public slots:
    // The unopened-device lines of one listing (empty when it had none).
    void listingReported(const QStringList &lines);

signals:
    void driverMissing(const QStringList &lines);

private:
    void showMessage(const QStringList &lines);

    QStringList m_reported;
    bool m_noticeGiven = false;
    QPointer<QMessageBox> m_box;
};
