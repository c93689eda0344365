#include "platform/user_defaults_p.h"

#include "platform/log.h"

#include <QDateTime>

#include <algorithm>
#include <sys/statvfs.h>

namespace tegu {

using namespace user_defaults_detail;

namespace {
const QString kTag = QStringLiteral("[UserDefaults] ");

// A rewrite that failed (no room for its copy) is not tried again before this much time passed.
constexpr qint64 kRewriteRetrySecs = 7 * 24 * 3600;
// A finished rewrite is made durable in parts of this size, so that a write coming meanwhile
// does not wait for all of it.
constexpr off_t kSyncPartBytes = 16 << 20;
// Room left free beside a copy at least (a tenth of the copy when that is more).
constexpr qint64 kCopyMarginBytes = qint64(64) << 20;
} // namespace

void UserDefaults::Impl::removeRewriteLeftovers() const
{
    for (const QString& file : {rewritePath(), rewritePath() + QStringLiteral("-journal")})
        if (QFileInfo::exists(file))
            QFile::remove(file);
}

std::optional<qint64> UserDefaults::Impl::lastRewriteFailure()
{
    Stmt read;
    if (sqlite3_prepare_v2(db, "SELECT max(failed_at) FROM rewrite_failures", -1, &read.s, nullptr) != SQLITE_OK
        || sqlite3_step(read.s) != SQLITE_ROW || sqlite3_column_type(read.s, 0) != SQLITE_INTEGER)
        return std::nullopt; // none recorded
    return sqlite3_column_int64(read.s, 0);
}

void UserDefaults::Impl::noteRewriteFailure()
{
    // Noted also when a write or the quit comes meanwhile: nothing may cut it short.
    {
        std::lock_guard lock(qMutex);
        reclaimInterruptible = false;
    }
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    const QByteArray sql = "CREATE TABLE IF NOT EXISTS rewrite_failures (failed_at INTEGER NOT NULL); "
                           "INSERT INTO rewrite_failures VALUES ("
        + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + ")";
    if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        logLine(kTag + QStringLiteral("⚠️ the failed rewrite could not be noted: %1")
                    .arg(sqliteText(db, sqlite3_errcode(db))));
}

// A file made before it could be vacuumed in steps is rewritten once into a copy beside it (not
// in the temporary folder, often a small one), which turns it so, and the copy then replaces the
// file. A write that comes before the copy is in place goes first, and the copy is dropped: it
// is made again once the writer is idle. One that fails is not tried again for a while.
UserDefaults::Impl::ReclaimEnd UserDefaults::Impl::rewriteIncremental(qint64 freePages)
{
    if (const auto failedAt = lastRewriteFailure();
        failedAt && QDateTime::currentSecsSinceEpoch() - *failedAt < kRewriteRetrySecs) {
        logLine(kTag + QStringLiteral("giving back %1 free pages waits: the rewrite failed at %2")
                    .arg(freePages)
                    .arg(QDateTime::fromSecsSinceEpoch(*failedAt).toString(Qt::ISODate)));
        return ReclaimEnd::Skipped;
    }
    const qint64 pages = pragmaNumber(db, "PRAGMA page_count");
    const qint64 pageSize = pragmaNumber(db, "PRAGMA page_size");
    if (!roomForCopy((pages - freePages) * pageSize, freePages))
        return ReclaimEnd::Skipped;
    const QString copy = rewritePath();
    removeRewriteLeftovers();
    // Another program's commit after this is not in the copy: then the copy is not used.
    const qint64 versionBefore = dataVersion(db);
    ensurePrivateFile(copy); // empty: VACUUM INTO fills it, owner-only like the store
    // Taken by the copy that VACUUM INTO writes; the file itself does not change.
    int rc = sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
        Stmt vacuum;
        const QByteArray target = QFile::encodeName(copy);
        rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &vacuum.s, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(vacuum.s, 1, target.constData(), int(target.size()), SQLITE_STATIC);
            rc = sqlite3_step(vacuum.s);
            rc = rc == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
        }
    }
    if (rc != SQLITE_OK) {
        removeRewriteLeftovers();
        if ((rc & 0xff) == SQLITE_INTERRUPT || stopReclaim)
            return ReclaimEnd::Stopped;
        if (meansBusy(rc)) { // another connection writes: tried at the next start
            logLine(kTag + QStringLiteral("⚠️ giving back %1 free pages failed: %2").arg(freePages).arg(sqliteText(db, rc)));
            return ReclaimEnd::Failed;
        }
        const QString error = sqliteText(db, rc);
        noteRewriteFailure();
        logLine(kTag + QStringLiteral("⚠️ giving back %1 free pages failed: %2; not tried again for a week")
                    .arg(freePages)
                    .arg(error));
        return ReclaimEnd::Failed;
    }
    if (!syncCopy(copy)) {
        removeRewriteLeftovers();
        if (stopReclaim)
            return ReclaimEnd::Stopped;
        noteRewriteFailure();
        logLine(kTag + QStringLiteral("⚠️ giving back %1 free pages failed: the copy could not be written out")
                    .arg(freePages));
        return ReclaimEnd::Failed;
    }
    return swapIn(copy, versionBefore);
}

// The copy is about as large as the used part of the file. It is begun only with room for it
// and a margin beside it: filling the filesystem would fail every program writing there.
bool UserDefaults::Impl::roomForCopy(qint64 bytes, qint64 freePages)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &fs) != 0)
        return true; // unknown: the copy fails cleanly if it does not fit
    const qint64 room = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    const qint64 needed = bytes + std::max(kCopyMarginBytes, bytes / 10);
    if (room >= needed)
        return true;
    logLine(kTag + QStringLiteral("giving back %1 free pages waits: its copy needs %2 MB with its margin, %3 MB are free")
                .arg(freePages)
                .arg(needed >> 20)
                .arg(room >> 20));
    return false;
}

// Made durable in parts, stopping when a write or a flush comes.
bool UserDefaults::Impl::syncCopy(const QString& copy)
{
    const int fd = ::open(QFile::encodeName(copy).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    for (off_t at = 0; ok && at < st.st_size && !stopReclaim; at += kSyncPartBytes)
        ok = ::sync_file_range(fd, at, kSyncPartBytes,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
            == 0;
    ok = ok && !stopReclaim && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The copy holds everything committed: no write ran since it was made (they run on this thread).
// The log is emptied into the file, the connection closed, and the copy renamed over the file,
// an atomic step: a process killed before it keeps the file, after it the copy.
UserDefaults::Impl::ReclaimEnd UserDefaults::Impl::swapIn(const QString& copy, qint64 versionBefore)
{
    {
        std::lock_guard lock(qMutex);
        reclaimInterruptible = false; // the few steps left are short; cut, they would waste the copy
    }
    int logFrames = -1;
    int rc = SQLITE_OK;
    checkpoint(SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &rc);
    if (rc != SQLITE_OK || logFrames != 0) {
        removeRewriteLeftovers();
        if ((rc & 0xff) == SQLITE_INTERRUPT)
            return ReclaimEnd::Stopped;
        logLine(kTag + QStringLiteral("⚠️ the rewritten store is not put in place: its log could not be emptied (%1)")
                    .arg(sqliteText(db, rc)));
        return ReclaimEnd::Failed;
    }
    // Another program committed since the copy began (it may have closed since): the copy
    // lacks that write. It is dropped, and made again once the writer is idle long enough.
    if (dataVersion(db) != versionBefore) {
        removeRewriteLeftovers();
        logLine(kTag + QStringLiteral("the rewritten store is dropped: another program wrote to it meanwhile"));
        return ReclaimEnd::Stopped;
    }
    struct stat before {};
    const bool known = ::stat(QFile::encodeName(path).constData(), &before) == 0;
    closeDatabase();
    if (rewriteProbe)
        rewriteProbe(stopReclaim);
    // Our connection was the last one when closing removed the log and its index; another one
    // (another process) would go on with the old file.
    const bool alone = !QFileInfo::exists(path + QStringLiteral("-wal")) && !QFileInfo::exists(path + QStringLiteral("-shm"));
    // Nor did one write between that look and the close.
    struct stat after {};
    const bool unchanged = known && ::stat(QFile::encodeName(path).constData(), &after) == 0
        && after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec
        && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && after.st_ino == before.st_ino;
    bool swapped = false;
    if (alone && unchanged && ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0) {
        swapped = true;
        const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    removeRewriteLeftovers();
    // The file now at the path, held until it is opened again: a failure to open it is a failed
    // write, said, the changes kept and tried again, and one deleted or replaced meanwhile is lost.
    reopenHold = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    reopenPending = true;
    if (!openAgain()) {
        if (fileLost) {
            noteFailure(SQLITE_OK, QStringLiteral("the file %1 was deleted or moved away").arg(path), {});
            return ReclaimEnd::Failed;
        }
        logLine(kTag + QStringLiteral("❌ cannot open %1 again after its rewrite: %2; the changes wait in memory and it is "
                                      "tried again at each save and each look")
                    .arg(path, reopenError));
        noteFailure(reopenRc, reopenError, {});
        return ReclaimEnd::Failed;
    }
    if (!swapped && alone && !unchanged) {
        logLine(kTag + QStringLiteral("the rewritten store is dropped: another program wrote to it meanwhile"));
        return ReclaimEnd::Stopped;
    }
    if (!swapped) {
        logLine(kTag + QStringLiteral("⚠️ the rewritten store is not put in place: another connection holds it"));
        return ReclaimEnd::Failed;
    }
    sqlite3_exec(db, "DROP TABLE IF EXISTS rewrite_failures", nullptr, nullptr, nullptr);
    return ReclaimEnd::Done;
}

} // namespace tegu
