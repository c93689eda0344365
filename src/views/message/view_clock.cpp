/*
 * Implements the process-wide clock: wall time in fractional seconds, one-shot calls through
 * postAfter, and repeating calls driven by a QTimer that stops when its wrapper is destroyed.
 */
#include "views/message/view_clock.h"

#include "platform/dispatch.h"

#include <QDateTime>
#include <QTimer>

namespace tegu {

namespace {
class QtRepeatingTimer : public ViewTimer {
public:
    QtRepeatingTimer(int intervalMs, std::function<void()> fn)
    {
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(fn));
        m_timer.start();
    }

private:
    QTimer m_timer;
};

class SystemClock : public ViewClock {
public:
    double nowSeconds() const override { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }
    std::unique_ptr<ViewTimer> startRepeating(int intervalMs, bool immediate, std::function<void()> fn) override
    {
        // fn is copied, not moved, because the immediate call below still needs it; that call runs
        // before the caller holds the returned timer.
        auto timer = std::make_unique<QtRepeatingTimer>(intervalMs, fn);
        if (immediate)
            fn();
        return timer;
    }
    void after(int ms, QObject* context, std::function<void()> fn) override { postAfter(ms, context, std::move(fn)); }
};
} // namespace

ViewClock* ViewClock::system()
{
    static SystemClock clock;
    return &clock;
}

} // namespace tegu
