#pragma once

#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>

// Runs `work` on a thread of its own, as the worker thread calls the runner. A
// standard thread, so that ThreadSanitizer sees the join (it cannot see how Qt 5's
// QThread::wait orders the two threads).
class BackgroundRun
{
public:
    explicit BackgroundRun(std::function<void()> work)
        : m_thread([this, work] {
            work();
            m_finished.store(true);
        })
    {
    }
    ~BackgroundRun() { m_thread.join(); }

    bool finished() const { return m_finished.load(); }
    // True when the work has ended within `timeoutMs`.
    bool waitFor(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_finished.load() && clock.elapsed() < timeoutMs)
            QThread::msleep(5);
        return m_finished.load();
    }

private:
    std::atomic<bool> m_finished { false };
    std::thread m_thread;
};
