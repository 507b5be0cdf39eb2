#pragma once

#include <QMainWindow>
#include <QPixmap>

#include <functional>

#include "guisettings.h"

class QLabel;
class QTimer;
class InstallButton;
class ProgressBar;

// The program's only ordinary window: a fixed-size picture of the unit's control
// panel with the configured labels, a highlight ring, the install button and a
// progress bar over the button. No layouts: every child sits at an absolute
// position for a 665 x 517 window, multiplied by the screen's scale factor.
class MainWindow : public QMainWindow
{
    Q_OBJECT
    // Read by the log window, which sizes itself by the same factor.
    Q_PROPERTY(double scaleFactor READ scaleFactor CONSTANT)
    Q_PROPERTY(double requestedScaleFactor READ requestedScaleFactor CONSTANT)

public:
    // `config` must outlive the window (it is the process-wide GUI_Config).
    explicit MainWindow(const GuiConfigRecord &config, QWidget *parent = nullptr);

    const GuiConfigRecord &config() const { return *m_config; }
    bool downloadMode() const { return m_downloadMode; }
    // The factor everything in the window is scaled by: the screen's resolution's
    // (requestedScaleFactor), or less where the window would not fit on the screen
    // at that one.
    double scaleFactor() const { return m_scaleFactor; }
    double requestedScaleFactor() const { return m_requestedScaleFactor; }
    // Fonts and the settings' texts give their sizes in points, which the screen's
    // resolution turns into pixels: in a window made smaller to fit, their sizes are
    // reduced by the same ratio. Both come back unchanged when the window has its
    // requested scale.
    QString fittedText(const QString &text) const;
    QFont fittedFont(const QFont &font) const;
    // Set once the user stopped the search for units (Escape or Q): the install
    // button stays disabled from then on, whatever else asks for it.
    bool isStopped() const { return m_stopped; }
    void setStopped();

    // Asked when the window is to close: true while the firmware is being written.
    // Closing then would end the program with nothing on screen while the write goes
    // on, and invite the user to unplug the unit.
    void setWriteRunningQuery(const std::function<bool()> &query) { m_writeRunning = query; }

    // Fixes the window's size, centres it on the screen's available area 50 scaled
    // pixels below the middle (as far as its frame stays on the area), and places
    // the button and the (hidden) progress bar when they exist.
    void applyGeometry();

    // The background picture as drawn: the picture scaled to the window's size in
    // device pixels, from the double-size picture at a scale well above 1
    // (backgroundPictureFor()).
    QPixmap background() const { return m_background; }
    // How often a picture was decoded for the background: once, unless the window
    // moved to a screen of another pixel ratio.
    int backgroundDecodes() const { return m_backgroundDecodes; }

    // Set by createMainWindow(); the status line is null when the settings
    // create no "status_noDev" label.
    QLabel *statusLabel = nullptr;
    InstallButton *installButton = nullptr;
    ProgressBar *progressBar = nullptr;

signals:
    // The user asked to quit from the keyboard.
    void finished();
    void downloadModeChanged();
    // A close was put off until the running write has ended.
    void closeDeferred();

public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    // Keeps the install button's enabled state equal to the download mode.
    void updateDownloadMode();
    // The firmware write has ended: a close put off meanwhile is carried out now
    // when it was written; after a failed write the window stays open (and the search
    // stopped), so that the user can read why.
    void writeEnded(bool written);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    const GuiConfigRecord *m_config;
    QWidget *m_centralWidget = nullptr;
    bool m_downloadMode = false;
    bool m_stopped = false;
    bool m_closePending = false;
    std::function<bool()> m_writeRunning;
    double m_scaleFactor = 1.0;
    double m_requestedScaleFactor = 1.0;
    // The frame the window was last placed with; until the window system has
    // given the window its frame, none.
    QMargins m_placedFrame;
    bool m_framePlaced = false;
    // Asks for the frame while the window waits for it: a window manager that frames
    // the window where it stands moves nothing, and no event says so.
    QTimer *m_frameWatch = nullptr;
    int m_frameChecks = 0;
    QPixmap m_background;
    int m_backgroundDecodes = 0;

    void prepareBackground();
    void place();
    void checkFrame();
    QMargins currentFrameMargins() const;
};

// Builds, populates and shows the main window. Stops the program with a fatal
// message when the settings hold no "status_noDev" text.
MainWindow *createMainWindow(const GuiConfigRecord &config, QWidget *parent, bool simulatorMode);

// Creates the configured labels on the (then shown) window and takes the install
// button's caption from the "8b2" entry.
void createLabels(const GuiConfigRecord &config, MainWindow *window, bool simulatorMode);

// Size factor for labels with an explicit font size: the screen's physical DPI
// over 110 (times 1.3 on Windows). Computed once.
double labelFontFactor();
