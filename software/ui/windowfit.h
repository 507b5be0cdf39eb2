#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

// The main window's size at scale 1 (the background picture's own size) and how far
// below the middle of the screen it sits, in unscaled pixels.
constexpr QSize mainWindowUnscaledSize { 665, 517 };
constexpr int mainWindowUnscaledOffset = 50;

struct MainWindowFit
{
    double scale = 1.0;
    // The window's client area (what QWidget::geometry gives); its frame lies
    // outside it by the frame margins.
    QRect geometry;
};

// The window's size at a scale: each side truncated.
QSize mainWindowSize(double scale);

// Where the window of that scale goes on `available` (the screen's available
// area) with the window frame `frame`: centred, then moved down by the scaled
// offset as far as the frame's bottom edge stays on the area. A window whose
// frame is larger than the area keeps its top-left frame corner on it, so that
// its title bar can be reached.
QRect mainWindowPlace(const QRect &available, const QMargins &frame, double scale);

// The largest scale up to `requestedScale` at which the window, frame included,
// fits into `available`, and the place for it. Without an available area (no
// screen) the requested scale and a window at the origin.
MainWindowFit fitMainWindow(const QRect &available, const QMargins &frame, double requestedScale);

// Which of the two background pictures (the window's own size, and double that)
// a window of `deviceSize` pixels is drawn from. Just above scale 1 (a 100 dpi
// screen is 4 % larger) the picture of its own size, smoothly enlarged, is as
// sharp as the eye can tell, and decoding the double-size one would cost four
// times the memory for nothing; from a scale well above 1 on the double-size
// one is reduced, so that edges stay as sharp as the window's size allows.
// The double-size picture is taken from 1.2 times the picture's width or height on.
enum class BackgroundPicture { OwnSize, DoubleSize };
BackgroundPicture backgroundPictureFor(const QSize &deviceSize);
