#pragma once
// Time and delayed work for the services that wait or stamp: the real clock posts to the
// event loop; ManualClock is the one tests advance by hand, so nothing waits for real time.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>

namespace tegu {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // fn runs once on the main thread after ms, unless context is destroyed first.
    virtual void after(int ms, QObject* context, std::function<void()> fn) = 0;
};

// The wall clock and the main thread's event loop; one for the process.
std::shared_ptr<Clock> systemClock();

// A clock that stands still until advanced; delayed work runs inside advance().
class ManualClock final : public Clock {
public:
    // The time at elapsed 0.
    QDateTime nowValue = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    qint64 elapsed = 0; // milliseconds advanced so far
    // Delayed work runs this fraction of its delay early, as the event loop's coarse timers
    // may (up to 0.05); 0 runs it on time.
    double earlyFraction = 0;

    QDateTime now() const override { return nowValue.addMSecs(elapsed); }
    void after(int ms, QObject* context, std::function<void()> fn) override;
    // Runs every task due within ms, in time order (tasks of one instant in the order they
    // were added, a task added meanwhile included when due), then stands at the end.
    void advance(qint64 ms);
    // Tasks not run yet, their context gone or not.
    int pendingCount() const { return int(m_tasks.size()); }

private:
    struct Task {
        QPointer<QObject> context;
        std::function<void()> fn;
    };
    std::multimap<qint64, Task> m_tasks; // by due time
};

} // namespace tegu
