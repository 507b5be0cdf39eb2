#pragma once

// The widget side of testcompat.h: what the tests need from later Qt versions,
// the same on every version the program builds with.

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <QWindow>

// The screen a shown widget is on (QWidget::screen() came with 5.14).
inline QScreen *screenOf(const QWidget *widget)
{
    const QWindow *handle = widget->window()->windowHandle();
    if (handle && handle->screen())
        return handle->screen();
    return QGuiApplication::primaryScreen();
}

// How wide the text is laid out, as the window measures it (the name changed in 5.11).
inline int textWidth(const QFontMetrics &metrics, const QString &text)
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 11, 0)
    return metrics.horizontalAdvance(text);
#else
    return metrics.width(text);
#endif
}
