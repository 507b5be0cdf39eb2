/*
 * Draws an antialiased ring in a fixed-size square widget that the constructor places by its
 * centre.
 */
#include "circle.h"

#include <QPainter>
#include <QPen>

Circle::Circle(const CircleInfo &info, QWidget *parent)
    : QWidget(parent)
    , m_x(info.x)
    , m_y(info.y)
    , m_radius(info.radius)
    , m_penWidth(info.penWidth)
    , m_color(info.color)
{
    setBackgroundRole(QPalette::Base);
    setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed, QSizePolicy::DefaultType));
    setFixedSize(2 * m_radius, 2 * m_radius);
    move(m_x - m_radius, m_y - m_radius);
}

void Circle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QBrush(m_color), qreal(m_penWidth)));
    // With radius 50 and pen width 6 the outline radius is 47: the ellipse spans 3 to 97, and the
    // pen's outer half reaches 0 and 100.
    const qint32 r = outlineRadius();
    painter.drawEllipse(QRect(m_radius - r, m_radius - r, 2 * r, 2 * r));
}
