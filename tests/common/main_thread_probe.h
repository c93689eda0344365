#pragma once
// The main thread's longest busy stretch between two turns of its event loop, seen by a timer
// due every few milliseconds, in two measures:
// - the stall: how late the timer fired beyond its interval, what a user sees; other programs
//   keeping the machine busy lengthen it;
// - the thread's own time: its CPU time between two firings, what its own work took; tests bound
//   this one, so that a loaded machine is not taken for a busy window.

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <ctime>

namespace tegu::test {

class MainThreadProbe {
public:
    static constexpr int kIntervalMs = 5;
    MainThreadProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longestStallMs = 0;
        m_longestOwnMs = 0;
        m_clock.start();
        m_last = 0;
        m_lastOwn = ownMs();
        m_timer.start();
    }
    void stop()
    {
        tick();
        m_timer.stop();
    }
    qint64 longestStallMs() const { return m_longestStallMs; }
    qint64 longestOwnMs() const { return m_longestOwnMs; }

private:
    static qint64 ownMs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        const qint64 own = ownMs();
        m_longestStallMs = std::max(m_longestStallMs, now - m_last - kIntervalMs);
        m_longestOwnMs = std::max(m_longestOwnMs, own - m_lastOwn);
        m_last = now;
        m_lastOwn = own;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_lastOwn = 0;
    qint64 m_longestStallMs = 0;
    qint64 m_longestOwnMs = 0;
};

} // namespace tegu::test
