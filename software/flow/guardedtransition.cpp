#include "guardedtransition.h"

#include <QStateMachine>

GuardedTransition::GuardedTransition(const QObject *sender, const char *signal, Guard guard)
    : QSignalTransition(sender, signal)
    , m_guard(std::move(guard))
{
}

GuardedTransition::~GuardedTransition() = default;

bool GuardedTransition::eventTest(QEvent *event)
{
    if (!QSignalTransition::eventTest(event))
        return false;
    // The base accepts only signal events of its own sender and signal.
    const auto *signalEvent = static_cast<QStateMachine::SignalEvent *>(event);
    return m_guard(signalEvent->arguments());
}
