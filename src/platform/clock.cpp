/*
 * Supplies the process-wide clock over the main event loop, and a manual one that keeps delayed
 * work in a map sorted by due time.
 */
#include "platform/clock.h"

#include "platform/dispatch.h"

namespace tegu {

namespace {

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    void after(int ms, QObject* context, std::function<void()> fn) override { postAfter(ms, context, std::move(fn)); }
};

} // namespace

std::shared_ptr<Clock> systemClock()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

void ManualClock::after(int ms, QObject* context, std::function<void()> fn)
{
    const qint64 delay = qMax(ms, 0);
    // With earlyFraction 0.05, a delay of 1000 falls due after 950.
    const qint64 due = elapsed + delay - qint64(double(delay) * earlyFraction);
    m_tasks.emplace(due, Task{context, std::move(fn)});
}

void ManualClock::advance(qint64 ms)
{
    const qint64 end = elapsed + ms;
    while (!m_tasks.empty() && m_tasks.begin()->first <= end) {
        auto first = m_tasks.begin();
        elapsed = first->first;
        // Taken out of the map before it runs, because fn may add tasks through after().
        Task task = std::move(first->second);
        m_tasks.erase(first);
        if (task.context)
            task.fn();
    }
    elapsed = end;
}

} // namespace tegu
