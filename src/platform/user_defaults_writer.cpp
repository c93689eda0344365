#include "platform/user_defaults_p.h"

#include "platform/log.h"

#include <algorithm>
#include <sched.h>

namespace tegu {

using namespace user_defaults_detail;

namespace {
const QString kTag = QStringLiteral("[UserDefaults] ");

// A write refused because another connection holds the file is tried again after this pause
// (on top of the busy timeout each attempt waits).
constexpr std::chrono::milliseconds kBusyRetryPause{200};
// Other failed writes (a full disk, a read-only file) are tried again after this pause, doubled
// after each failure so many times.
constexpr std::chrono::milliseconds kFailedRetryPause{500};
constexpr int kFailedRetryDoublings = 3;
// The idle time a rewrite stopped by a write waits for before it starts again, doubled at each
// stop up to the longest.
constexpr std::chrono::milliseconds kFirstRewritePause{1000};
constexpr std::chrono::milliseconds kLongestRewritePause{120000};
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

bool UserDefaults::Impl::waitFlushed(Reclaim reclaim, std::optional<std::chrono::milliseconds> limit)
{
    std::unique_lock lock(qMutex);
    const qint64 target = ++submitted;
    queue.push_back({target, {}, {}, true, false});
    ++flushWaiters;
    reclaimPutOff = reclaimPutOff || reclaim == Reclaim::atNextStart;
    stopReclaiming(reclaim == Reclaim::atNextStart);
    qCond.notify_one();
    bool in = true;
    if (limit)
        in = doneCond.wait_for(lock, *limit, [&] { return completed >= target && !failing; });
    else
        doneCond.wait(lock, [&] { return completed >= target; });
    // The last one leaves a reclaim that is due free to start.
    if (--flushWaiters == 0) {
        lock.unlock();
        qCond.notify_one();
    }
    return in;
}

std::chrono::milliseconds UserDefaults::Impl::retryPause() const
{
    if (retryBusy)
        return kBusyRetryPause;
    return kFailedRetryPause * (1 << std::clamp(failedAttempts - 1, 0, kFailedRetryDoublings));
}

void UserDefaults::Impl::setStatus(WriteStatus next)
{
    writesStatus = std::move(next);
    publishStatus();
}

// A lost log not in the file yet is said before the writes' own problem: it puts at risk what
// they did save.
void UserDefaults::Impl::publishStatus()
{
    WriteStatus next = writesStatus;
    if (logAtRisk) {
        next.problem = WriteProblem::logAtRisk;
        next.detail = logRiskDetail;
        next.access = logRiskAccess;
    }
    {
        std::lock_guard lock(statusMutex);
        if (next.problem == status.problem && next.detail == status.detail && next.unsaved == status.unsaved
            && next.access.path == status.access.path && next.access.cause == status.access.cause)
            return;
        status = std::move(next);
        std::lock_guard qLock(qMutex);
        // A write that fails with nothing in memory left unsaved (the file closed and not opened
        // again, and nothing changed since) holds no quit; a lost log not in the file does.
        failing = status.problem != WriteProblem::none
            && (!status.unsaved.isEmpty() || status.problem == WriteProblem::logAtRisk);
    }
    doneCond.notify_all();
    notifyStatus();
}

void UserDefaults::Impl::notifyStatus()
{
    std::lock_guard lock(listenerMutex);
    if (statusListener)
        statusListener();
}

// Everything queued when the writer gets to it is written as one transaction: when
// saves come faster than a large value can be written, only the newest one is. A reclaim
// runs when nothing is queued and nobody waits, and stops when a write comes. Writes that
// failed are tried again by themselves until they are in or given up.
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
    const auto attempt = [this](std::vector<Op> ops, bool ending) {
        std::vector<Op> whole;
        // A file closed to be opened again and not opened yet is tried first; a failure is noted
        // by the save. Out of the save, where giving up reads the connection.
        if (reopenPending)
            openAgain();
        if (fileLost && reopenLost(&whole))
            ops.insert(ops.end(), std::make_move_iterator(whole.begin()), std::make_move_iterator(whole.end()));
        {
            std::lock_guard lock(qMutex);
            inSave = true;
        }
        persist(std::move(ops), ending);
        lastWrite = std::chrono::steady_clock::now();
        std::lock_guard lock(qMutex);
        inSave = false;
    };
    const auto save = [this, &attempt](std::vector<Op> ops, bool ending) {
        const bool lostBefore = fileLost;
        attempt(std::move(ops), ending);
        // A file this save found gone is made again at once, its folder's lock taken again
        // first, not after a failed write's pause: a save that is done has left the folder this
        // process's again, so no start from then on opens beside it.
        if (fileLost && !lostBefore && !dropAsked)
            attempt({}, ending);
    };
    for (;;) {
        std::deque<Job> jobs;
        bool retryNow = false;
        bool ending = false;
        bool drop = false;
        bool idle = false;
        bool look = false;
        {
            std::unique_lock lock(qMutex);
            const auto reclaimAt = lastWrite + rewritePause;
            // A lost file with nothing to write is made again too, every value in memory then being
            // what is not on disk.
            const bool retrying = !retry.empty() || ((fileLost || reopenPending) && failedAttempts > 0);
            const auto mayReclaim = [&] {
                return reclaimPending && flushWaiters == 0 && !reclaimPutOff && !retrying
                    && std::chrono::steady_clock::now() >= reclaimAt;
            };
            const auto ready = [&] {
                return stopping || !queue.empty() || dropAsked || lookForLoss || mayReclaim();
            };
            // The retry keeps its own time: a save or a look at the file that wakes the writer
            // meanwhile neither puts it off nor stands in for it.
            if (retrying) {
                qCond.wait_until(lock, retryAt, ready);
                retryNow = std::chrono::steady_clock::now() >= retryAt;
            }
            else if (reclaimPending && rewritePause.count() > 0)
                qCond.wait_until(lock, reclaimAt, ready);
            else
                qCond.wait(lock, ready);
            drop = dropAsked.exchange(false);
            if (drop) {
                retry.clear();
                retryNow = false;
            }
            look = lookForLoss.exchange(false);
            if (queue.empty() && !retryNow && !look) {
                if (stopping)
                    return; // drained
                idle = !mayReclaim();
                if (!idle) {
                    reclaiming = true;
                    reclaimInterruptible = true;
                    stopReclaim = false;
                }
            }
            while (!queue.empty()) {
                jobs.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            ending = reclaimPutOff;
        }
        if (drop && failedAttempts > 0) {
            logLine(kTag + QStringLiteral("⚠️ the values that could not be saved are given up"));
            failedAttempts = 0;
            retryBusy = false;
            setStatus({});
        }
        if (idle)
            continue;
        // A log deleted or replaced holds commits no later start would find: written into the
        // file at once, before a kill can lose them.
        // The file itself first: a log gone with its whole folder (deleted, maybe taken by another
        // process) is not mended into whatever file is at the path now.
        bool lostNow = false;
        if (look && !fileLost && !fileReplaced() && logLost())
            lostNow = !mendLostLog();
        // Asked to look at the file alone: a save (with nothing to write) follows only when it is
        // gone, and makes it again with every value. One already known lost is tried again above;
        // one closed and not opened again is tried again now.
        if (look && jobs.empty() && !retryNow) {
            if (!lostNow && !reopenPending && (fileLost || !fileReplaced()))
                continue;
            retryNow = true;
        }
        if (jobs.empty() && !retryNow) {
            const ReclaimEnd end = reclaim();
            // Stopped: done once the writer is idle again. A failure is not tried again in this run.
            reclaimPending = end == ReclaimEnd::Stopped;
            reclaimGaveUp = reclaimGaveUp || end == ReclaimEnd::Failed || end == ReclaimEnd::Skipped;
            // A rewrite stopped again and again (a user chatting) would copy the file after every
            // save: it waits for a longer pause each time instead.
            if (end == ReclaimEnd::Stopped && rewriting)
                rewritePause = std::clamp(rewritePause * 2, kFirstRewritePause, kLongestRewritePause);
            else if (end == ReclaimEnd::Done)
                rewritePause = std::chrono::milliseconds(0);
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
        qint64 done = jobs.empty() ? -1 : jobs.back().seq;
        jobs.clear();
        save(std::move(ops), ending);
        // A write refused because another connection holds the file is not dropped: a flush
        // waits until it is in, unless it is given up. Writes queued meanwhile go with it.
        while (wantSync && retryBusy && !retry.empty() && !dropAsked) {
            std::this_thread::sleep_for(kBusyRetryPause);
            std::vector<Op> more;
            {
                std::lock_guard lock(qMutex);
                for (Job& job : queue) {
                    more.insert(more.end(), std::make_move_iterator(job.ops.begin()),
                                std::make_move_iterator(job.ops.end()));
                    reclaimPending = reclaimPending || job.reclaim;
                    done = job.seq;
                }
                jobs.swap(queue); // their replaced values are freed here, outside the lock
            }
            jobs.clear();
            save(std::move(more), ending);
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
