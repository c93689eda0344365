#pragma once
// Waiting for something that arrives through the event loop.

#include <QtGlobal>
#include <functional>

namespace tegu::test {

// Runs the event loop until `condition` holds or `timeoutMs` passes; whether it holds.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// How a wait judged by progress ended.
struct Progressed {
    bool done = false;
    qint64 elapsedMs = 0;     // on the clock
    qint64 stillMs = 0;       // the standstill counted at the end
    qint64 longestTurnMs = 0; // the longest the event loop was away from the wait at once
    explicit operator bool() const { return done; }
};

// Runs the event loop until `done` holds, for as long as `progress` keeps changing: gives up
// once it has stood still for `stillMs`. A peer that goes on sending is waited for as long as
// it sends. The standstill is counted by the turns of the loop that ran, each worth at most a
// second, so that a machine that stops for a while (a paused virtual machine, a starved core)
// is not taken for the peer's silence; a peer that stops sending runs it out.
Progressed waitWhileProgressing(const std::function<bool()>& done, const std::function<qint64()>& progress,
                                int stillMs);

} // namespace tegu::test
