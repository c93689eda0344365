#pragma once
// Holds every thread of one of the application's background pools until released (or
// destroyed): work started there meanwhile waits in the pool's queue, so a test sees the state
// before it runs.

#include "platform/dispatch.h"

#include <QSemaphore>
#include <QThreadPool>
#include <memory>

namespace tegu::test {

class PoolGate {
public:
    explicit PoolGate(QThreadPool& pool = backgroundPool(BackgroundPool::compute))
        : m_count(pool.maxThreadCount())
    {
        for (int i = 0; i < m_count; ++i)
            pool.start([gate = m_gate] { gate->acquire(); });
    }
    ~PoolGate() { release(); }
    PoolGate(const PoolGate&) = delete;
    PoolGate& operator=(const PoolGate&) = delete;

    void release()
    {
        m_gate->release(m_count);
        m_count = 0;
    }

private:
    int m_count;
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
};

} // namespace tegu::test
