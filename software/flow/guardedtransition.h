#pragma once

#include <QList>
#include <QSignalTransition>
#include <QVariant>

#include <functional>

// A signal transition that is taken only when its guard agrees. The guard judges
// the arguments the signal carried, copied when it was emitted, so it sees exactly
// what the sender reported even when the sender has moved on since.
class GuardedTransition : public QSignalTransition
{
    Q_OBJECT

public:
    using Guard = std::function<bool(const QList<QVariant> &arguments)>;

    GuardedTransition(const QObject *sender, const char *signal, Guard guard);
    ~GuardedTransition() override;

protected:
    bool eventTest(QEvent *event) override;

private:
    Guard m_guard;
};
