#pragma once

#include "statusline.h"

#include <QObject>
#include <QPointer>
#include <QRect>

class MainWindow;

// Draws the status model's line into the window's status label: the texts by id
// from the window's settings, in the label's place as the window made it; a text
// too long for one line gets the width up to the window's right edge and as many
// lines as it needs, moved up so that its last line stays inside the window. A line
// the settings have no text for leaves the label as it is. A window without a
// status label (settings that do not create it) is said once in the log.
class StatusLineView : public QObject
{
    Q_OBJECT

public:
    explicit StatusLineView(MainWindow *window);

public slots:
    void show(const StatusLine &line);

private:
    void fit(bool wrap);

    QPointer<MainWindow> m_window;
    QRect m_restGeometry;
    bool m_warned = false;
};
