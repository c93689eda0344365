#include "platform/user_defaults_p.h"

#include "platform/log.h"

#include <QDateTime>

#include <algorithm>

namespace tegu {

using namespace user_defaults_detail;

namespace {
const QString kTag = QStringLiteral("[UserDefaults] ");

// An unreadable value larger than this is set aside in parts of this size, so that a write or
// the quit can stop the copy.
constexpr int kAsidePartBytes = 1 << 20;
} // namespace

// Copies an unreadable row to "set_aside" and deletes it from its table. inParts: a large value
// is copied a part at a time, stopping when asked.
bool UserDefaults::Impl::setAside(const Unreadable& row, const QByteArray& stamp, bool inParts)
{
    const QByteArray key = row.key.toUtf8();
    const QByteArray reason = row.reason.toUtf8();
    const QByteArray id = row.elementId ? row.elementId->toUtf8() : QByteArray();
    if (inParts) {
        Stmt find;
        const char* sql = row.elementId
            ? "SELECT rowid, typeof(value) = 'blob', length(value) FROM elements WHERE key = ?1 AND id = ?2"
            : "SELECT rowid, typeof(value) = 'blob', length(value) FROM defaults WHERE key = ?1";
        if (sqlite3_prepare_v2(db, sql, -1, &find.s, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(find.s, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        if (row.elementId)
            sqlite3_bind_text(find.s, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(find.s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return false;
        if (rc == SQLITE_ROW && sqlite3_column_int(find.s, 1) != 0 && sqlite3_column_int64(find.s, 2) > kAsidePartBytes)
            return copyAsideInParts(row, stamp, sqlite3_column_int64(find.s, 0), sqlite3_column_int64(find.s, 2));
    }
    if (!row.elementId) {
        sqlite3_bind_text(asideRow, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(asideRow, 2, reason.constData(), int(reason.size()), SQLITE_STATIC);
        sqlite3_bind_text(asideRow, 3, stamp.constData(), int(stamp.size()), SQLITE_STATIC);
        return step(asideRow) && execute({Change::Type::DeleteRow, row.key, {}, 0, 0, {}});
    }
    sqlite3_bind_text(asideElement, 1, key.constData(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(asideElement, 2, id.constData(), int(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(asideElement, 3, reason.constData(), int(reason.size()), SQLITE_STATIC);
    sqlite3_bind_text(asideElement, 4, stamp.constData(), int(stamp.size()), SQLITE_STATIC);
    return step(asideElement) && asideParts(key, id, reason, stamp)
        && execute({Change::Type::DeleteElement, row.key, *row.elementId, 0, 0, {}});
}

// The parts of an element's text after the first go along with its row, one row each, in order.
bool UserDefaults::Impl::asideParts(const QByteArray& key, const QByteArray& id, const QByteArray& reason,
                                    const QByteArray& stamp)
{
    Stmt insert;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
                           "SELECT key, id, NULL, NULL, value, ?3 || ' (part ' || part || ' of its text)', ?4 "
                           "FROM element_parts WHERE key = ?1 AND id = ?2 ORDER BY part",
                           -1, &insert.s, nullptr)
        != SQLITE_OK)
        return false;
    sqlite3_bind_text(insert.s, 1, key.constData(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert.s, 2, id.constData(), int(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert.s, 3, reason.constData(), int(reason.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert.s, 4, stamp.constData(), int(stamp.size()), SQLITE_STATIC);
    return sqlite3_step(insert.s) == SQLITE_DONE;
}

// The copy's row is made with zeros of the value's length, which are then overwritten part by
// part from the original.
bool UserDefaults::Impl::copyAsideInParts(const Unreadable& row, const QByteArray& stamp, qint64 from, qint64 length)
{
    const QByteArray key = row.key.toUtf8();
    const QByteArray reason = row.reason.toUtf8();
    const QByteArray id = row.elementId ? row.elementId->toUtf8() : QByteArray();
    {
        Stmt insert;
        const char* sql = row.elementId
            ? "INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
              "SELECT key, id, NULL, position, zeroblob(?5), ?3, ?4 FROM elements WHERE key = ?1 AND id = ?2"
            : "INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
              "SELECT key, NULL, kind, NULL, zeroblob(?5), ?3, ?4 FROM defaults WHERE key = ?1";
        if (sqlite3_prepare_v2(db, sql, -1, &insert.s, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(insert.s, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        if (row.elementId)
            sqlite3_bind_text(insert.s, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert.s, 3, reason.constData(), int(reason.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert.s, 4, stamp.constData(), int(stamp.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert.s, 5, length);
        if (sqlite3_step(insert.s) != SQLITE_DONE)
            return false;
    }
    const sqlite3_int64 copy = sqlite3_last_insert_rowid(db);
    sqlite3_blob* source = nullptr;
    sqlite3_blob* target = nullptr;
    bool ok = sqlite3_blob_open(db, "main", row.elementId ? "elements" : "defaults", "value", from, 0, &source) == SQLITE_OK
        && sqlite3_blob_open(db, "main", "set_aside", "value", copy, 1, &target) == SQLITE_OK;
    QByteArray part(kAsidePartBytes, Qt::Uninitialized);
    for (qint64 at = 0; ok && at < length; at += kAsidePartBytes) {
        if (rewriteProbe)
            rewriteProbe(stopReclaim);
        const int n = int(std::min<qint64>(kAsidePartBytes, length - at));
        ok = !stopReclaim && sqlite3_blob_read(source, part.data(), n, int(at)) == SQLITE_OK
            && sqlite3_blob_write(target, part.constData(), n, int(at)) == SQLITE_OK;
    }
    sqlite3_blob_close(source);
    sqlite3_blob_close(target);
    if (!ok)
        return false;
    return row.elementId ? asideParts(key, id, reason, stamp)
            && execute({Change::Type::DeleteElement, row.key, *row.elementId, 0, 0, {}})
                         : execute({Change::Type::DeleteRow, row.key, {}, 0, 0, {}});
}

// Rows that cannot be read and that no write replaced yet are set aside in a transaction of
// their own after a save, so that the save is not held by copying them. A write or the quit
// stops it (it is undone whole): it is tried again after the next write, or at the next start.
void UserDefaults::Impl::setAsideRest()
{
    if (!db || unreadable.empty())
        return;
    {
        std::lock_guard lock(qMutex);
        if (reclaimPutOff || !queue.empty())
            return;
        settingAside = true;
        reclaimInterruptible = true;
        stopReclaim = false;
    }
    rewriteProbe = installedRewriteProbe();
    const auto started = std::chrono::steady_clock::now();
    sqlite3_progress_handler(
        db, 100, [](void* self) { return static_cast<Impl*>(self)->stopReclaim ? 1 : 0; }, this);
    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
    bool ok = step(begin);
    for (const Unreadable& row : unreadable)
        ok = ok && setAside(row, stamp, true);
    ok = ok && !stopReclaim && step(commit);
    const QString error = ok ? QString() : sqliteText(db, sqlite3_errcode(db));
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    rewriteProbe = nullptr;
    bool stopped = false;
    {
        std::lock_guard lock(qMutex);
        stopped = stopReclaim;
        settingAside = false;
        reclaimInterruptible = false;
    }
    if (!ok) {
        if (!sqlite3_get_autocommit(db))
            step(rollback);
        if (!stopped)
            logLine(kTag + QStringLiteral("⚠️ setting %1 unreadable stored value(s) aside failed: %2")
                        .arg(unreadable.size())
                        .arg(error));
        return;
    }
    const qint64 rows = qint64(unreadable.size());
    logLine(kTag + QStringLiteral("⚠️ %1 unreadable stored value(s) kept in the set_aside table").arg(rows));
    unreadable.clear();
    unsynced = true;
    reclaimPending = true;
    const qint64 nanos
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    std::lock_guard lock(statsMutex);
    stats.rowsWritten += qint64(sqlite3_total_changes64(db) - changesBefore);
    stats.rowsSetAside += rows;
    stats.writerNanos += nanos;
    ++stats.transactions;
}

} // namespace tegu
