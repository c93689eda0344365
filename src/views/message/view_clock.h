#pragma once
// Wall time and repeating timers of the message views, injectable so that elapsed times,
// confirmations and process checks are tested with a fake clock.

#include <QtGlobal>

class QObject;
#include <functional>
#include <memory>

namespace tegu {

class ViewTimer {
public:
    virtual ~ViewTimer() = default; // destroying a timer cancels it
};

class ViewClock {
public:
    virtual ~ViewClock() = default;
    // Seconds since 1970-01-01 UTC.
    virtual double nowSeconds() const = 0;
    // fn runs on the main thread at once (when immediate) and then every intervalMs, until
    // the timer is destroyed.
    virtual std::unique_ptr<ViewTimer> startRepeating(int intervalMs, bool immediate, std::function<void()> fn) = 0;
    // fn runs once on the main thread after ms unless context is gone.
    virtual void after(int ms, QObject* context, std::function<void()> fn) = 0;

    // The system clock and QTimer on the main thread.
    static ViewClock* system();
};

} // namespace tegu
