#include "platform/user_defaults_p.h"

#include <sched.h>

namespace tegu {

using namespace user_defaults_detail;

namespace {
// A write refused because another connection holds the file is tried again after this pause
// (on top of the busy timeout each attempt waits).
constexpr std::chrono::milliseconds kBusyRetryPause{200};
} // namespace

void UserDefaults::Impl::stopReclaiming(bool settingAsideToo)
{
    if (!reclaiming && !(settingAside && settingAsideToo))
        return;
    stopReclaim = true;
    // Also ends a checkpoint under way; the writer's own steps look at stopReclaim.
    if (reclaimInterruptible && db) // db is not read while the writer swaps it
        sqlite3_interrupt(db);
}

// Everything queued when the writer gets to it is written as one transaction: when
// saves come faster than a large value can be written, only the newest one is. A reclaim
// runs when nothing is queued and nobody waits, and stops when a write comes.
void UserDefaults::Impl::run()
{
    {
        // Background work: woken by a save, the writer must not preempt the thread that
        // saved (it did, for ~0.1 ms, when both last ran on the same core). Same CPU share.
        sched_param param{};
        ::sched_setscheduler(0, SCHED_BATCH, &param);
    }
    // A rewrite that did not end (the process was killed, or it was put off at quit) left the
    // free pages: they are given back now.
    reclaimPending = db && freeShareLarge();
    for (;;) {
        std::deque<Job> jobs;
        bool retryNow = false;
        bool ending = false;
        {
            std::unique_lock lock(qMutex);
            const auto mayReclaim = [this] {
                return reclaimPending && flushWaiters == 0 && !reclaimPutOff && retry.empty();
            };
            const auto ready = [&] { return stopping || !queue.empty() || mayReclaim(); };
            if (retryBusy && !retry.empty())
                retryNow = !qCond.wait_for(lock, kBusyRetryPause, ready);
            else
                qCond.wait(lock, ready);
            if (queue.empty() && !retryNow) {
                if (stopping)
                    return; // drained
                reclaiming = true;
                reclaimInterruptible = true;
                stopReclaim = false;
            }
            while (!queue.empty()) {
                jobs.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            ending = reclaimPutOff;
        }
        if (jobs.empty() && !retryNow) {
            const ReclaimEnd end = reclaim();
            // Stopped: done once the writer is idle again. A failure is not tried again in this run.
            reclaimPending = end == ReclaimEnd::Stopped;
            std::lock_guard lock(qMutex);
            reclaiming = false;
            reclaimInterruptible = false;
            continue;
        }
        std::vector<Op> ops;
        bool wantSync = false;
        for (Job& job : jobs) {
            if (ops.empty())
                ops = std::move(job.ops);
            else
                ops.insert(ops.end(), std::make_move_iterator(job.ops.begin()),
                           std::make_move_iterator(job.ops.end()));
            job.ops.clear();
            job.replaced.clear(); // the values replaced in memory are freed here, on this thread
            wantSync = wantSync || job.sync;
            reclaimPending = reclaimPending || job.reclaim;
        }
        const qint64 done = jobs.empty() ? -1 : jobs.back().seq;
        jobs.clear();
        persist(std::move(ops), ending);
        // A write refused because another connection holds the file is never dropped: a flush
        // (the quit's too) waits until it is in.
        while (wantSync && retryBusy && !retry.empty()) {
            std::this_thread::sleep_for(kBusyRetryPause);
            persist({}, ending);
        }
        if (wantSync)
            sync();
        if (done < 0)
            continue;
        {
            std::lock_guard lock(qMutex);
            completed = done;
        }
        doneCond.notify_all();
    }
}

} // namespace tegu
