#pragma once

#include <QColor>
#include <QWidget>

#include "guisettings.h"

// A translucent ring over the background picture that marks the button on the
// pictured unit which the instructions refer to.
class Circle : public QWidget
{
    Q_OBJECT

public:
    // `info` is already scaled to window pixels; the widget is the square of side
    // 2 * radius centred on (x, y).
    explicit Circle(const CircleInfo &info, QWidget *parent = nullptr);

    qint32 centerX() const { return m_x; }
    qint32 centerY() const { return m_y; }
    qint32 radius() const { return m_radius; }
    qint32 penWidth() const { return m_penWidth; }
    QColor color() const { return m_color; }
    // Radius of the outline the pen is centred on, so the ring's outer edge
    // meets the widget's edge.
    qint32 outlineRadius() const { return m_radius - m_penWidth / 2; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint32 m_x;
    qint32 m_y;
    qint32 m_radius;
    qint32 m_penWidth;
    QColor m_color;
};
