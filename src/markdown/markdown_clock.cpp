/*
 * Backs the clock interface with Qt: time comes from one process-wide QElapsedTimer, and each
 * started timer wraps a single-shot QTimer that is stopped and released with the returned handle.
 */
#include "markdown/markdown_clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <limits>

namespace tegu {

namespace {

class QtTimer final : public MarkdownTimer {
public:
    QtTimer(qint64 ms, std::function<void()> fn) : m_timer(new QTimer)
    {
        m_timer->setSingleShot(true);
        // m_fired is set before fn runs because fn may destroy this QtTimer; the lambda touches no
        // member afterwards.
        QObject::connect(m_timer, &QTimer::timeout, m_timer, [this, fn = std::move(fn)] {
            m_fired = true;
            fn();
        });
        // QTimer takes an int, so the delay is clamped: -5 starts as 0.
        m_timer->start(int(qBound<qint64>(0, ms, qint64(std::numeric_limits<int>::max()))));
    }
    ~QtTimer() override
    {
        // May run inside the timer's own timeout: the QTimer goes later, disconnected.
        m_timer->stop();
        QObject::disconnect(m_timer, nullptr, nullptr, nullptr);
        m_timer->deleteLater();
    }
    void invalidate() override { m_timer->stop(); }
    bool isValid() const override { return m_timer->isActive() && !m_fired; }

private:
    QTimer* m_timer;
    bool m_fired = false;
};

class SystemClock final : public MarkdownClock {
public:
    SystemClock() { m_elapsed.start(); }
    qint64 nowMs() const override { return m_elapsed.elapsed(); }
    std::unique_ptr<MarkdownTimer> startTimer(qint64 ms, std::function<void()> fn) override
    {
        return std::make_unique<QtTimer>(ms, std::move(fn));
    }

private:
    QElapsedTimer m_elapsed;
};

} // namespace

MarkdownClock* MarkdownClock::system()
{
    // Built on the first call, so nowMs() counts from then.
    static SystemClock clock;
    return &clock;
}

} // namespace tegu
