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

// Threads one asker may hold at once, threads of the pool, look-ups one asker may have
// waiting, and how long one look-up may take before it counts as failed. Askers take turns
// for free threads, so that one asker's names (that never answer, say) hold back nobody
// else's; one asker's further look-ups beyond its bound fail at once.
constexpr int kLookupThreads = 4;
constexpr int kPoolThreads = 3 * kLookupThreads;
constexpr int kMaxWaitingPerAsker = 64;
constexpr int kLookupDeadlineMs = 10000;

struct Answer {
    bool answered = false; // false: no answer before the deadline
    QList<QHostAddress> addresses;
};

// Looks `host` up for `asker` (`context` itself when empty); `done` runs once on `context`'s
// thread (any thread with an event loop), never before this returns, and not at all when
// `context` went first: a look-up not started by then is not made.
// `maxWaiting` bounds the asker's waiting look-ups below kMaxWaitingPerAsker.
void lookUp(const QString& host, QObject* context, std::function<void(Answer)> done, const QString& asker = {},
            int maxWaiting = kMaxWaitingPerAsker);
// Whether a look-up of `host` for an asker of its own (a page's own check, not the proxy) found
// addresses in time in the last minute: a name the engine's pages use, not one only a worker
// invented.
bool answeredLately(const QString& host);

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
