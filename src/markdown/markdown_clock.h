#pragma once
// Time source and one-shot timers of the renderer and the code block view, injectable so
// that the parse schedule and the copy feedback are tested without waiting.

#include <QtGlobal>
#include <functional>
#include <memory>

namespace tegu {

class MarkdownTimer {
public:
    virtual ~MarkdownTimer() = default; // destroying a timer cancels it
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class MarkdownClock {
public:
    virtual ~MarkdownClock() = default;
    virtual qint64 nowMs() const = 0; // monotonic milliseconds
    // fn runs once on the main thread after ms, unless the timer was invalidated or destroyed.
    virtual std::unique_ptr<MarkdownTimer> startTimer(qint64 ms, std::function<void()> fn) = 0;

    // The steady clock and QTimer on the main thread's event loop.
    static MarkdownClock* system();
};

} // namespace tegu
