/*
 * Both waits turn the calling thread's event loop between tests of their condition, so events for
 * that thread are handled meanwhile; one gives up at a fixed deadline, the other once its count
 * has stood still.
 */
#include "common/wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>

namespace tegu::test {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

Progressed waitWhileProgressing(const std::function<bool()>& done, const std::function<qint64()>& progress,
                                int stillMs)
{
    constexpr qint64 kTurnCountsAtMostMs = 1000;
    Progressed out;
    QElapsedTimer clock;
    clock.start();
    qint64 last = progress();
    qint64 turnStart = 0;
    while (!(out.done = done()) && out.stillMs < stillMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents leaves objects marked with deleteLater waiting, so their deletion is sent
        // explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
        const qint64 now = clock.elapsed();
        const qint64 turn = now - turnStart;
        turnStart = now;
        out.longestTurnMs = std::max(out.longestTurnMs, turn);
        const qint64 moved = progress();
        if (moved != last) {
            last = moved;
            out.stillMs = 0;
        } else {
            // A turn of 30 ms adds 30, one held up for 2000 ms adds only 1000.
            out.stillMs += std::min(turn, kTurnCountsAtMostMs);
        }
    }
    out.elapsedMs = clock.elapsed();
    return out;
}

} // namespace tegu::test
