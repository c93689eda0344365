#pragma once
// Name look-ups of the web pages: on a small pool of their own with a deadline, so that
// names a page asks for (a flood of names that never answer, say) delay neither the model
// client's look-ups, which go through Qt's own, nor the window.

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>

class QObject;

namespace tegu::web_lookup {

// Threads of the pool, and how long one look-up may take before it counts as failed.
constexpr int kLookupThreads = 4;
constexpr int kLookupDeadlineMs = 10000;

struct Answer {
    bool answered = false; // false: no answer before the deadline
    QList<QHostAddress> addresses;
};

// Looks `host` up; `done` runs once on `context`'s thread (any thread with an event loop),
// never before this returns, and not at all when `context` went first.
void lookUp(const QString& host, QObject* context, std::function<void(Answer)> done);

// Test aid: while alive, names are looked up with `resolve` (run on the pool, may block).
class ScopedResolver {
public:
    using Resolve = std::function<QList<QHostAddress>(const QString& host)>;
    explicit ScopedResolver(Resolve resolve);
    ~ScopedResolver();
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;
};

} // namespace tegu::web_lookup
