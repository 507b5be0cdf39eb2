#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

// The log window's size at its first showing: its size at scale 1 times the main
// window's scale factor (truncated, as the main window's own size is), made
// smaller where that would not fit into the available area with its frame.
QSize logWindowSize(const QSize &unscaled, double scaleFactor, const QMargins &frame, const QRect &available);

// Where the log window goes, as its client geometry (what QWidget::geometry
// gives), for a dialog of client size `size` with the window frame `frame`.
// `mainGeometry` and `mainFrame` are the main window's client and frame
// geometry, `available` the available area of the main window's screen.
//
// Beside the main window where that fits: first to its right, the dialog's left
// edge on the main window's last pixel column, then to its left, the right edge
// on its first column; both at the main window's top, moved up or down into the
// available area. Where neither fits, the place inside the available area that
// covers the least of the main window. The frame always lies inside the available
// area, except for a dialog larger than that area, whose top-left corner then
// stays on the area, so that its title bar and buttons can be reached.
QRect logWindowPlace(const QRect &mainGeometry, const QRect &mainFrame, const QSize &size,
                     const QMargins &frame, const QRect &available);
