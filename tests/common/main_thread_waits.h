#pragma once
// The main thread's longest wait on other threads (in a futex: a mutex, a semaphore, a wait
// condition), seen by a thread of its own that reads the main thread's current system call from
// /proc every few milliseconds. The event loop idles in poll, and a busy machine delays the
// thread without putting it there: a long futex wait is the main thread waiting for work that
// other threads have not done (a pool it needs held by other jobs).
// Made and started on the main thread.

#include <QFile>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tegu::test {

class MainThreadWaits {
public:
    MainThreadWaits() : m_path(QStringLiteral("/proc/self/task/%1/syscall").arg(::gettid())) {}
    ~MainThreadWaits() { stop(); }
    MainThreadWaits(const MainThreadWaits&) = delete;
    MainThreadWaits& operator=(const MainThreadWaits&) = delete;

    void start()
    {
        stop();
        m_longestMs = 0;
        m_stop = false;
        m_sampler = std::thread([this] { sample(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_sampler.joinable())
            m_sampler.join();
    }
    qint64 longestMs() const { return m_longestMs; }

private:
    void sample()
    {
        using Clock = std::chrono::steady_clock;
        const QByteArray futex = QByteArray::number(SYS_futex) + ' ';
        std::optional<Clock::time_point> since;
        QFile file(m_path);
        while (!m_stop) {
            bool waiting = false;
            if (file.open(QIODevice::ReadOnly)) {
                waiting = file.read(32).startsWith(futex);
                file.close();
            }
            const Clock::time_point now = Clock::now();
            if (!waiting) {
                since.reset();
            } else {
                if (!since)
                    since = now;
                const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
                m_longestMs = std::max(m_longestMs.load(), ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    QString m_path;
    std::thread m_sampler;
    std::atomic<bool> m_stop{true};
    std::atomic<qint64> m_longestMs{0};
};

} // namespace tegu::test
