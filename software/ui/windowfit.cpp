#include "windowfit.h"

#include <QtGlobal>

#include <cmath>
#include <limits>

namespace {

// Below this the window would be too small to read; an area that small is a
// screen reporting nonsense rather than one to fit into.
constexpr double smallestScale = 0.25;

int truncated(double value)
{
    return int(value);
}

// The largest scale whose truncated length of `unscaled` is at most `room`.
double largestScaleFor(int unscaled, int room)
{
    double scale = double(room) / unscaled;
    // room / unscaled * unscaled may come out a hair below room and truncate to one
    // pixel less than there is room for.
    for (int step = 0; step < 4 && truncated(unscaled * scale) < room; ++step)
        scale = std::nextafter(scale, std::numeric_limits<double>::infinity());
    while (truncated(unscaled * scale) > room)
        scale = std::nextafter(scale, 0.0);
    return scale;
}

} // namespace

QSize mainWindowSize(double scale)
{
    return QSize(truncated(mainWindowUnscaledSize.width() * scale),
                 truncated(mainWindowUnscaledSize.height() * scale));
}

QRect mainWindowPlace(const QRect &available, const QMargins &frame, double scale)
{
    const QSize size = mainWindowSize(scale);
    const int framedWidth = size.width() + frame.left() + frame.right();
    const int framedHeight = size.height() + frame.top() + frame.bottom();
    const int x = available.left() + qMax(0, (available.width() - framedWidth) / 2) + frame.left();
    const int centred = available.top() + qMax(0, (available.height() - framedHeight) / 2) + frame.top();
    const int lowest = available.top() + available.height() - frame.bottom() - size.height();
    const int y = qMax(available.top() + frame.top(),
                       qMin(centred + qRound(mainWindowUnscaledOffset * scale), lowest));
    return QRect(QPoint(x, y), size);
}

MainWindowFit fitMainWindow(const QRect &available, const QMargins &frame, double requestedScale)
{
    MainWindowFit fit;
    fit.scale = requestedScale > 0 ? requestedScale : 1.0;
    if (!available.isValid()) {
        fit.geometry = QRect(QPoint(0, 0), mainWindowSize(fit.scale));
        return fit;
    }
    const int roomWidth = available.width() - frame.left() - frame.right();
    const int roomHeight = available.height() - frame.top() - frame.bottom();
    if (roomWidth > 0 && roomHeight > 0) {
        const QSize size = mainWindowSize(fit.scale);
        if (size.width() > roomWidth)
            fit.scale = qMin(fit.scale, largestScaleFor(mainWindowUnscaledSize.width(), roomWidth));
        if (size.height() > roomHeight)
            fit.scale = qMin(fit.scale, largestScaleFor(mainWindowUnscaledSize.height(), roomHeight));
    }
    fit.scale = qMax(fit.scale, qMin(smallestScale, requestedScale > 0 ? requestedScale : 1.0));
    fit.geometry = mainWindowPlace(available, frame, fit.scale);
    return fit;
}

BackgroundPicture backgroundPictureFor(const QSize &deviceSize)
{
    // In whole pixels: the window of scale 1.2 is 798 pixels wide, which in
    // floating point may come out a hair either side of 1.2.
    const bool wellAbove = qint64(deviceSize.width()) * 5 >= qint64(mainWindowUnscaledSize.width()) * 6
        || qint64(deviceSize.height()) * 5 >= qint64(mainWindowUnscaledSize.height()) * 6;
    return wellAbove ? BackgroundPicture::DoubleSize : BackgroundPicture::OwnSize;
}
