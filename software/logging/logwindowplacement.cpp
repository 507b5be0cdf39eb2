#include "logwindowplacement.h"

#include <QVector>

namespace {

// The client coordinate that puts the framed extent [position - before, position +
// length + after) inside [first, last]; the start wins when it cannot fit.
int clamped(int position, int length, int before, int after, int first, int last)
{
    const int highest = last - after - length + 1;
    const int lowest = first + before;
    return qMax(qMin(position, highest), lowest);
}

bool fitsBetween(int position, int length, int before, int after, int first, int last)
{
    return position - before >= first && position + length - 1 + after <= last;
}

qint64 area(const QRect &rect)
{
    return rect.isEmpty() ? 0 : qint64(rect.width()) * rect.height();
}

} // namespace

QSize logWindowSize(const QSize &unscaled, double scaleFactor, const QMargins &frame, const QRect &available)
{
    if (!(scaleFactor > 0))
        scaleFactor = 1.0;
    QSize size(int(unscaled.width() * scaleFactor), int(unscaled.height() * scaleFactor));
    if (available.isValid()) {
        size.setWidth(qMin(size.width(), available.width() - frame.left() - frame.right()));
        size.setHeight(qMin(size.height(), available.height() - frame.top() - frame.bottom()));
    }
    return size.expandedTo(QSize(1, 1));
}

QRect logWindowPlace(const QRect &mainGeometry, const QRect &mainFrame, const QSize &size,
                     const QMargins &frame, const QRect &available)
{
    const int width = size.width();
    const int height = size.height();
    const auto clampX = [&](int x) {
        return clamped(x, width, frame.left(), frame.right(), available.left(), available.right());
    };
    const auto clampY = [&](int y) {
        return clamped(y, height, frame.top(), frame.bottom(), available.top(), available.bottom());
    };
    const int top = clampY(mainGeometry.top());

    const int right = mainGeometry.right();
    if (fitsBetween(right, width, frame.left(), frame.right(), available.left(), available.right()))
        return QRect(right, top, width, height);
    const int left = mainGeometry.left() - width + 1;
    if (fitsBetween(left, width, frame.left(), frame.right(), available.left(), available.right()))
        return QRect(left, top, width, height);

    // Neither side has room: among the places at the main window's top, below it
    // and above it, each pushed to the right and to the left edge of the area, the
    // one that covers least of it; on a tie the earlier one.
    const QVector<int> rows { top, clampY(mainFrame.bottom() + 1 + frame.top()),
                              clampY(mainFrame.top() - frame.bottom() - height) };
    const QVector<int> columns { clampX(right), clampX(left) };
    QRect best;
    qint64 bestCovered = -1;
    for (int y : rows) {
        for (int x : columns) {
            const QRect place(x, y, width, height);
            const qint64 covered = area(place.marginsAdded(frame).intersected(mainFrame));
            if (bestCovered < 0 || covered < bestCovered) {
                best = place;
                bestCovered = covered;
            }
        }
    }
    return best;
}
