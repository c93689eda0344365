#include "platform/user_defaults_p.h"

#include "platform/log.h"

namespace tegu {

using namespace user_defaults_detail;

namespace {
const QString kTag = QStringLiteral("[UserDefaults] ");

// Free pages are given back by rewriting the file once they are at least 1/n of it; fewer are
// left for later writes to reuse rather than rewrite a large file for them.
constexpr qint64 kReclaimShare = 10;
// Free pages given back per step of an incrementally vacuumed file: a write waits at most one step.
constexpr int kReclaimStepPages = 256;

std::mutex g_probeMutex;
std::function<void(const std::atomic<bool>&)> g_rewriteProbe;
std::function<void(UserDefaults::LogMendStep)> g_logMendProbe;
} // namespace

void UserDefaults::setLogMendProbe(std::function<void(LogMendStep)> probe)
{
    std::lock_guard lock(g_probeMutex);
    g_logMendProbe = std::move(probe);
}

std::function<void(UserDefaults::LogMendStep)> user_defaults_detail::installedLogMendProbe()
{
    std::lock_guard lock(g_probeMutex);
    return g_logMendProbe;
}

void UserDefaults::setRewriteProbe(std::function<void(const std::atomic<bool>& stopAsked)> probe)
{
    std::lock_guard lock(g_probeMutex);
    g_rewriteProbe = std::move(probe);
}

std::function<void(const std::atomic<bool>&)> user_defaults_detail::installedRewriteProbe()
{
    std::lock_guard lock(g_probeMutex);
    return g_rewriteProbe;
}

bool UserDefaults::Impl::freeShareLarge()
{
    const qint64 pages = pragmaNumber(db, "PRAGMA page_count");
    const qint64 freePages = pragmaNumber(db, "PRAGMA freelist_count");
    return freePages > 0 && pages > 0 && freePages * kReclaimShare >= pages;
}

// Room freed by this run's saves (sessions deleted) is given back too, once the writer is idle,
// when it is a large share of the file and at least a step of it. Not again in a run where
// giving back failed or could not start.
bool UserDefaults::Impl::freedRoomToGiveBack()
{
    return !reclaimGaveUp && freeShareLarge() && pragmaNumber(db, "PRAGMA freelist_count") >= kReclaimStepPages;
}

// Setting a value aside copies it within the file: the original's pages are left free, and
// the log keeps the copy's size until the last connection closes. The log is emptied; the free
// pages are given back when they are a large share of the file. Both run here on the writer,
// never on a thread that waits for a window, and stop as soon as a write or a flush comes: what
// was not done waits until the writer is idle again.
UserDefaults::Impl::ReclaimEnd UserDefaults::Impl::reclaim()
{
    if (!db)
        return ReclaimEnd::Done;
    const auto emptyLog = [this] {
        int rc = SQLITE_OK;
        checkpoint(SQLITE_CHECKPOINT_TRUNCATE, nullptr, &rc);
        unsynced = unsynced && rc != SQLITE_OK;
        return rc;
    };
    int rc = emptyLog();
    if (rc != SQLITE_OK) {
        if ((rc & 0xff) == SQLITE_INTERRUPT || stopReclaim)
            return ReclaimEnd::Stopped;
        logLine(kTag + QStringLiteral("⚠️ emptying the log failed: %1").arg(sqliteText(db, rc)));
        return ReclaimEnd::Failed;
    }
    const qint64 freePages = pragmaNumber(db, "PRAGMA freelist_count");
    const qint64 pageSize = pragmaNumber(db, "PRAGMA page_size");
    const bool worthIt = freeShareLarge();
    const bool incremental = pragmaNumber(db, "PRAGMA auto_vacuum") == 2;
    if (stopReclaim)
        return ReclaimEnd::Stopped; // the reads above may have been cut short
    if (!worthIt)
        return ReclaimEnd::Done;
    rewriteProbe = installedRewriteProbe();
    const auto watch = [this](sqlite3* conn, bool on) {
        if (!on) {
            sqlite3_progress_handler(conn, 0, nullptr, nullptr);
            return;
        }
        sqlite3_progress_handler(
            conn, 100,
            [](void* self) {
                Impl* d = static_cast<Impl*>(self);
                if (d->rewriteProbe)
                    d->rewriteProbe(d->stopReclaim);
                return d->stopReclaim ? 1 : 0;
            },
            this);
    };
    watch(db, true);
    rewriting = !incremental;
    const ReclaimEnd end = incremental ? giveBackInSteps() : rewriteIncremental(freePages);
    if (db)
        watch(db, false); // a rewrite swapped the connection
    rewriteProbe = nullptr;
    if (end == ReclaimEnd::Stopped)
        logLine(kTag + QStringLiteral("giving back %1 free pages is put off: a write came first").arg(freePages));
    if (end != ReclaimEnd::Done)
        return end;
    {
        std::lock_guard lock(statsMutex);
        ++stats.rewrites;
    }
    if (db)
        emptyLog(); // left to the close when a write came meanwhile
    logLine(kTag + QStringLiteral("✓ gave back %1 KB of free space").arg(freePages * pageSize / 1024));
    return ReclaimEnd::Done;
}

// An incrementally vacuumed file gives its free pages back a few at a time, each step its own
// short transaction: no copy of the file, and a write waits for one step at most.
UserDefaults::Impl::ReclaimEnd UserDefaults::Impl::giveBackInSteps()
{
    for (;;) {
        if (rewriteProbe)
            rewriteProbe(stopReclaim);
        if (stopReclaim)
            return ReclaimEnd::Stopped;
        const qint64 left = pragmaNumber(db, "PRAGMA freelist_count");
        if (stopReclaim)
            return ReclaimEnd::Stopped;
        if (left <= 0)
            return ReclaimEnd::Done;
        const QByteArray sql = "PRAGMA incremental_vacuum(" + QByteArray::number(kReclaimStepPages) + ")";
        const int rc = sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            if ((rc & 0xff) == SQLITE_INTERRUPT || stopReclaim)
                return ReclaimEnd::Stopped;
            logLine(kTag + QStringLiteral("⚠️ giving back %1 free pages failed: %2").arg(left).arg(sqliteText(db, rc)));
            return ReclaimEnd::Failed;
        }
    }
}

} // namespace tegu
