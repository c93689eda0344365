#pragma once
// What a window benchmark measures while the screen changes: the time between two frames
// shown, the scene sync and drawing of one frame, how late a main-thread timer due every 4 ms
// fires, and the main thread's CPU time over wall time.

#include <QElapsedTimer>
#include <QFile>
#include <QEventLoop>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>
#include <unistd.h>

namespace tegu::bench {

// Runs the event loop until `done` holds, looking every millisecond; false after `ms`.
template <typename F>
inline bool waitUntil(F done, int ms)
{
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer t;
    t.start();
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || t.elapsed() > ms)
            loop.quit();
    });
    poll.start(1);
    if (!done())
        loop.exec();
    return done();
}

inline qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

inline qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The process's resident memory in MB (10^6 bytes).
inline double residentMB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / 1e6 : 0;
}

// Frame and main-thread timings of one window while a measurement runs. The main thread's
// delays are seen by a heartbeat: a timer due every 4 ms, and how late each beat comes.
class Recorder : public QObject {
public:
    explicit Recorder(QQuickWindow* window)
    {
        connect(window, &QQuickWindow::frameSwapped, this, [this] {
            const qint64 t = nowNs();
            std::lock_guard lock(m_mutex);
            if (m_running && m_lastSwap >= 0)
                m_frames.push_back(double(t - m_lastSwap) / 1e6);
            m_lastSwap = t;
            ++m_swaps;
        }, Qt::DirectConnection);
        connect(window, &QQuickWindow::beforeSynchronizing, this, [this] { m_syncStart = nowNs(); },
                Qt::DirectConnection);
        connect(window, &QQuickWindow::afterRendering, this, [this] {
            const qint64 t = nowNs();
            std::lock_guard lock(m_mutex);
            if (m_running && m_syncStart >= 0)
                m_work.push_back(double(t - m_syncStart) / 1e6);
            m_syncStart = -1;
        }, Qt::DirectConnection);
        m_beat.setTimerType(Qt::PreciseTimer);
        m_beat.setInterval(kBeatMs);
        connect(&m_beat, &QTimer::timeout, this, [this] {
            const qint64 t = nowNs();
            if (m_lastBeat >= 0)
                m_late.push_back(std::max(0.0, double(t - m_lastBeat) / 1e6 - kBeatMs));
            m_lastBeat = t;
        });
    }
    void start()
    {
        std::lock_guard lock(m_mutex);
        m_frames.clear();
        m_work.clear();
        m_late.clear();
        m_lastSwap = -1;
        m_lastBeat = -1;
        m_startNs = nowNs();
        m_startCpu = threadCpuNs();
        m_running = true;
        m_beat.start();
    }
    void stop()
    {
        m_beat.stop();
        std::lock_guard lock(m_mutex);
        m_running = false;
        m_wallNs = nowNs() - m_startNs;
        m_cpuNs = threadCpuNs() - m_startCpu;
    }
    int swaps() const { return m_swaps.load(); }
    double lateMax() const { return m_late.empty() ? 0 : *std::max_element(m_late.begin(), m_late.end()); }
    void report(benchmark::State& st)
    {
        std::lock_guard lock(m_mutex);
        st.counters["frame_p95_ms"] = percentile(m_frames, 0.95);
        st.counters["frame_max_ms"] = m_frames.empty() ? 0 : *std::max_element(m_frames.begin(), m_frames.end());
        st.counters["frames"] = double(m_frames.size());
        st.counters["work_p95_ms"] = percentile(m_work, 0.95);
        st.counters["late_p95_ms"] = percentile(m_late, 0.95);
        st.counters["late_max_ms"] = lateMax();
        st.counters["busy_pct"] = m_wallNs > 0 ? 100.0 * double(m_cpuNs) / double(m_wallNs) : 0;
    }

private:
    static constexpr int kBeatMs = 4;
    std::mutex m_mutex;
    bool m_running = false;
    qint64 m_lastSwap = -1;
    std::atomic<int> m_swaps{0};
    std::vector<double> m_frames;
    std::atomic<qint64> m_syncStart{-1};
    std::vector<double> m_work;
    QTimer m_beat;
    qint64 m_lastBeat = -1;
    std::vector<double> m_late;
    qint64 m_startNs = 0;
    qint64 m_startCpu = 0;
    qint64 m_wallNs = 0;
    qint64 m_cpuNs = 0;
};

// Runs the event loop for `ms`, blocking in it like the application does between events.
inline void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace tegu::bench
