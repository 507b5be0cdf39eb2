#include "statuslineview.h"

#include "mainwindow.h"

#include <QDebug>
#include <QLabel>

namespace {
constexpr int rightMargin = 16;
} // namespace

StatusLineView::StatusLineView(MainWindow *window)
    : QObject(window)
    , m_window(window)
{
}

void StatusLineView::show(const StatusLine &line)
{
    if (!m_window)
        return;
    QLabel *label = m_window->statusLabel;
    if (!label) {
        if (!m_warned) {
            m_warned = true;
            qWarning()
                << "No status line in the window (label \"status_noDev\" not created): status texts are "
                   "not shown";
        }
        return;
    }
    const QString text = statusLineText(m_window->config().settings, line);
    if (text.isEmpty())
        return;
    // Taken at the first text, when the window has its final size and scale.
    if (!m_restGeometry.isValid())
        m_restGeometry = label->geometry();
    // Point sizes in the text follow the window when it was made smaller to fit.
    label->setText(m_window->fittedText(text));
    // One line while it fits beside the window's right edge, in the label's own
    // place; else as many lines as it takes.
    const int room = m_window->width() - m_restGeometry.x() - int(rightMargin * m_window->scaleFactor());
    label->setWordWrap(false);
    label->setGeometry(m_restGeometry.x(), m_restGeometry.y(), qMin(m_restGeometry.width(), room),
                       m_restGeometry.height());
    fit(label->sizeHint().width() > room);
}

void StatusLineView::fit(bool wrap)
{
    QLabel *label = m_window->statusLabel;
    if (!wrap)
        return;
    const int width
        = qMax(m_restGeometry.width() / 4,
               m_window->width() - m_restGeometry.x() - int(rightMargin * m_window->scaleFactor()));
    label->setWordWrap(true);
    const int height = qMax(m_restGeometry.height(), label->heightForWidth(width));
    const int top = qMin(m_restGeometry.y(), m_window->height() - height);
    label->setGeometry(m_restGeometry.x(), qMax(0, top), width, height);
}
