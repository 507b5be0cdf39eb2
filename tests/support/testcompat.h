#pragma once

// The program builds with Qt 5.7 and later; so do its tests. These stand in for
// the few conveniences of later Qt versions that the tests would otherwise use
// (a scope guard, a thread that runs a function, splitting without empty parts,
// an environment variable as text, a file's path in a temporary folder), with the
// same behaviour on every version.

#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <utility>

// Runs its function when it goes out of scope, unless dismissed.
template<typename F> class ScopeGuard
{
public:
    explicit ScopeGuard(F f)
        : m_f(std::move(f))
    {
    }
    ~ScopeGuard()
    {
        if (m_armed)
            m_f();
    }
    ScopeGuard(ScopeGuard &&other)
        : m_f(std::move(other.m_f))
        , m_armed(other.m_armed)
    {
        other.m_armed = false;
    }
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    void dismiss() { m_armed = false; }

private:
    F m_f;
    bool m_armed = true;
};

template<typename F> ScopeGuard<F> scopeGuard(F f)
{
    return ScopeGuard<F>(std::move(f));
}

// A thread, not yet started, that runs the function and ends.
class FunctionThread : public QThread
{
public:
    explicit FunctionThread(std::function<void()> f)
        : m_f(std::move(f))
    {
    }

protected:
    void run() override { m_f(); }

private:
    std::function<void()> m_f;
};

inline QThread *threadRunning(std::function<void()> f)
{
    return new FunctionThread(std::move(f));
}

// The behaviour moved from QString to Qt in 5.14, and the old name is deprecated there.
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
constexpr Qt::SplitBehaviorFlags skipEmptyParts = Qt::SkipEmptyParts;
#else
constexpr QString::SplitBehavior skipEmptyParts = QString::SkipEmptyParts;
#endif

// The variable's value as text, empty when it is not set.
inline QString environmentVariable(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// The path of `name` inside the temporary folder (QTemporaryDir::filePath came
// with 5.9): relative names only, as there.
inline QString pathIn(const QTemporaryDir &dir, const QString &name)
{
    return dir.path() + QLatin1Char('/') + name;
}
