#include "platform/user_defaults_p.h"

#include "platform/log.h"

#include <QDateTime>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tegu {

using namespace user_defaults_detail;

namespace {
const QString kTag = QStringLiteral("[UserDefaults] ");

// A log of so many pages is written into the file after a save (the database's own default).
constexpr int kCheckpointFrames = 1000;

// Room left between the positions of neighbouring elements, so that an element inserted or
// moved between two others takes a free position without renumbering them.
constexpr qint64 kPositionGap = qint64(1) << 32;

using WriteProblem = UserDefaults::WriteProblem;

// Why a write failed, in the terms the window names: the result and the system's error (for a
// connection that could not be opened, `closedErrno`: it is gone).
WriteProblem problemOf(sqlite3* db, int rc, int closedErrno)
{
    const int primary = rc & 0xff;
    const int system = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ? (db ? sqlite3_system_errno(db) : closedErrno)
                                                                             : 0;
    if (primary == SQLITE_FULL || system == ENOSPC || system == EDQUOT)
        return WriteProblem::diskFull;
    if (meansBusy(rc))
        return WriteProblem::heldByAnother;
    if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN || system == EROFS
        || system == EACCES || system == EPERM)
        return WriteProblem::readOnly;
    return WriteProblem::failed;
}

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

using Element = UserDefaults::Element;

const QByteArray& pieceOf(const Element& e, qsizetype i)
{
    return i == 0 ? e.bytes : e.rest.at(i - 1);
}

// A place in an element's text: the piece it falls in and where in that piece.
struct PieceAt {
    qsizetype piece = 0;
    qsizetype offset = 0;
};

PieceAt pieceAt(const Element& e, qsizetype at)
{
    const qsizetype n = e.rest.size() + 1;
    qsizetype i = 0;
    while (i < n - 1 && at >= pieceOf(e, i).size()) {
        at -= pieceOf(e, i).size();
        ++i;
    }
    return {i, at};
}

// Whether `length` bytes of a's text from aFrom equal those of b's from bFrom, however each is cut
// into pieces. Pieces handed over again unchanged share their buffers and compare without
// reading them.
bool sameRange(const Element& a, qsizetype aFrom, const Element& b, qsizetype bFrom, qsizetype length)
{
    PieceAt pa = pieceAt(a, aFrom);
    PieceAt pb = pieceAt(b, bFrom);
    while (length > 0) {
        const QByteArray& x = pieceOf(a, pa.piece);
        const QByteArray& y = pieceOf(b, pb.piece);
        const qsizetype n = std::min({x.size() - pa.offset, y.size() - pb.offset, length});
        const char* p = x.constData() + pa.offset;
        const char* q = y.constData() + pb.offset;
        if (n > 0 && p != q && std::memcmp(p, q, size_t(n)) != 0)
            return false;
        length -= n;
        pa.offset += n;
        pb.offset += n;
        if (pa.offset == x.size()) {
            if (++pa.piece > a.rest.size())
                break;
            pa.offset = 0;
        }
        if (pb.offset == y.size()) {
            if (++pb.piece > b.rest.size())
                break;
            pb.offset = 0;
        }
    }
    return length == 0;
}

// Whether two elements' texts are equal, however each is cut into pieces.
bool sameText(const Element& a, const Element& b)
{
    return a.size() == b.size() && sameRange(a, 0, b, 0, a.size());
}

// The bytes of e's text from `from` to `to`: the piece itself when it is exactly that.
QByteArray sliceOf(const Element& e, qsizetype from, qsizetype to)
{
    PieceAt at = pieceAt(e, from);
    const QByteArray& first = pieceOf(e, at.piece);
    if (at.offset == 0 && first.size() == to - from)
        return first;
    QByteArray out;
    out.reserve(to - from);
    for (qsizetype i = at.piece, offset = at.offset; out.size() < to - from && i <= e.rest.size(); ++i, offset = 0) {
        const QByteArray& piece = pieceOf(e, i);
        out.append(piece.constData() + offset, std::min(piece.size() - offset, to - from - out.size()));
    }
    return out;
}

// An element handed over in pieces and longer than this is stored in parts of about this size,
// a piece at least this long in a part of its own (a model's megabytes of arguments), so that a
// save writes only the parts that changed: a message added writes the last part, not the
// megabytes before it.
constexpr qsizetype kPartBytes = 1 << 20;

// Where each part of e's text ends; empty when it is stored in one row.
QList<qsizetype> partEndsOf(const Element& e)
{
    if (e.rest.isEmpty() || e.size() <= kPartBytes)
        return {};
    QList<qsizetype> ends;
    qsizetype at = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= e.rest.size(); ++i) {
        const qsizetype size = pieceOf(e, i).size();
        if (size >= kPartBytes && at > start) {
            ends.append(at);
            start = at;
        }
        at += size;
        if (at - start >= kPartBytes) {
            ends.append(at);
            start = at;
        }
    }
    if (at > start)
        ends.append(at);
    if (ends.size() < 2)
        return {};
    return ends;
}

// Ids that can key one row each: present and not repeated.
bool usableIds(const UserDefaults::Elements& elements)
{
    QSet<QString> seen;
    seen.reserve(elements.size());
    for (const UserDefaults::Element& e : elements) {
        if (e.id.isEmpty())
            return false;
        seen.insert(e.id);
    }
    return seen.size() == elements.size();
}
} // namespace

bool UserDefaults::Impl::step(sqlite3_stmt* s)
{
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void UserDefaults::Impl::plan(const Op& op, std::vector<Change>* changes,
                              QHash<QString, std::optional<Persisted>>* after) const
{
    using Type = Change::Type;
    const auto it = persisted.constFind(op.key);
    const Persisted* before = it != persisted.cend() ? &*it : nullptr;
    if (op.remove) {
        if (!before)
            return;
        changes->push_back({Type::DeleteRow, op.key, {}, 0, 0, {}});
        if (before->list)
            changes->push_back({Type::DeleteElements, op.key, {}, 0, 0, {}});
        after->insert(op.key, std::nullopt);
        return;
    }
    if (op.list && usableIds(op.elements)) {
        Persisted next;
        planElements(op.key, op.elements, before, changes, &next);
        after->insert(op.key, std::move(next));
        return;
    }
    const QByteArray bytes = op.value();
    if (before && !before->list && before->kind == op.kind && sameBytes(before->bytes, bytes))
        return;
    changes->push_back({Type::PutRow, op.key, {}, kindCode(op.kind), 0, bytes});
    if (before && before->list)
        changes->push_back({Type::DeleteElements, op.key, {}, 0, 0, {}});
    after->insert(op.key, Persisted{op.kind, bytes, false, {}});
}

// Elements that keep their relative order keep their positions (the longest run of them in
// increasing position); the others take free positions between their neighbours. Only when
// no such room is left are all positions given out again.
void UserDefaults::Impl::planElements(const QString& key, const Elements& now, const Persisted* before,
                                      std::vector<Change>* changes, Persisted* next) const
{
    using Type = Change::Type;
    const bool wasList = before && before->list;
    if (!wasList) {
        // First save as elements (also converting a list stored whole): the marker row
        // replaces the whole value in the same transaction that adds the elements.
        changes->push_back({Type::PutRow, key, {}, kElementListCode, 0, {}});
        changes->push_back({Type::DeleteElements, key, {}, 0, 0, {}});
    }
    const qsizetype n = now.size();
    std::vector<const Stored*> old(size_t(n), nullptr);
    if (wasList)
        for (qsizetype i = 0; i < n; ++i) {
            const auto found = before->elements.constFind(now.at(i).id);
            if (found != before->elements.cend())
                old[size_t(i)] = &*found;
        }

    // Longest strictly increasing run of old positions, in the new order.
    std::vector<bool> kept(size_t(n), false);
    {
        std::vector<qsizetype> tails;
        std::vector<qsizetype> prev(size_t(n), -1);
        for (qsizetype i = 0; i < n; ++i) {
            if (!old[size_t(i)])
                continue;
            const qint64 p = old[size_t(i)]->position;
            const auto at = std::lower_bound(tails.begin(), tails.end(), p,
                                             [&](qsizetype t, qint64 v) { return old[size_t(t)]->position < v; });
            prev[size_t(i)] = at == tails.begin() ? -1 : *(at - 1);
            if (at == tails.end())
                tails.push_back(i);
            else
                *at = i;
        }
        for (qsizetype i = tails.empty() ? -1 : tails.back(); i >= 0; i = prev[size_t(i)])
            kept[size_t(i)] = true;
    }

    std::vector<qint64> position(size_t(n), 0);
    bool room = true;
    for (qsizetype i = 0; i < n && room;) {
        if (kept[size_t(i)]) {
            position[size_t(i)] = old[size_t(i)]->position;
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < n && !kept[size_t(j)])
            ++j;
        const qsizetype k = j - i;
        const bool hasLow = i > 0;
        const bool hasHigh = j < n;
        const __int128 low = hasLow ? __int128(position[size_t(i - 1)]) : 0;
        const __int128 high = hasHigh ? __int128(old[size_t(j)]->position) : 0;
        __int128 first = 0;
        __int128 step = kPositionGap;
        if (hasLow && hasHigh) {
            step = (high - low) / (k + 1);
            first = low + step;
            room = step >= 1;
        } else if (hasLow) {
            first = low + kPositionGap;
        } else if (hasHigh) {
            first = high - __int128(k) * kPositionGap;
        }
        // Positions stay far from the ends of the range, so that sums never overflow.
        const __int128 limit = __int128(1) << 61;
        const __int128 last = first + step * (k - 1);
        room = room && first > -limit && last < limit;
        for (qsizetype m = 0; m < k && room; ++m)
            position[size_t(i + m)] = qint64(first + step * m);
        i = j;
    }
    if (!room)
        for (qsizetype i = 0; i < n; ++i)
            position[size_t(i)] = qint64(i) * kPositionGap;

    next->list = true;
    next->elements.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const Element& e = now.at(i);
        const Stored* was = old[size_t(i)];
        const qint64 at = position[size_t(i)];
        const bool moved = !was || was->position != at;
        // The caller's buffers are kept, also for equal bytes: the next save compares pointers.
        Stored stored{at, e, {}};
        if (was && sameText(was->element, e)) {
            // The same text keeps the parts it is stored in; a move rewrites the first.
            stored.partEnds = was->partEnds;
            if (moved)
                changes->push_back({Type::PutElement, key, e.id, 0, at,
                                    was->partEnds.isEmpty() ? e.text() : sliceOf(e, 0, was->partEnds.first())});
        } else {
            stored.partEnds = partEndsOf(e);
            planParts(key, e, stored.partEnds, at, moved ? nullptr : was, was, changes);
        }
        next->elements.insert(e.id, std::move(stored));
    }
    if (wasList)
        for (auto it = before->elements.cbegin(); it != before->elements.cend(); ++it)
            if (!next->elements.contains(it.key()))
                changes->push_back({Type::DeleteElement, key, it.key(), 0, 0, {}});
}

// The writes of an element whose text changed, stored in parts as `ends` says (in one row when
// empty): the parts that differ from what `was` stored there (all when it is null; the first
// always when the element moved, `unmoved` null), and the removal of parts it no longer has.
void UserDefaults::Impl::planParts(const QString& key, const Element& e, const QList<qsizetype>& ends, qint64 position,
                                   const Stored* unmoved, const Stored* was, std::vector<Change>* changes)
{
    using Type = Change::Type;
    const qsizetype oldParts = was ? std::max<qsizetype>(1, was->partEnds.size()) : 0;
    const auto oldRange = [&](qsizetype k) -> std::pair<qsizetype, qsizetype> {
        if (was->partEnds.isEmpty())
            return {0, was->element.size()};
        return {k == 0 ? 0 : was->partEnds.at(k - 1), was->partEnds.at(k)};
    };
    const qsizetype parts = std::max<qsizetype>(1, ends.size());
    for (qsizetype k = 0; k < parts; ++k) {
        const qsizetype from = k == 0 ? 0 : ends.at(k - 1);
        const qsizetype to = ends.isEmpty() ? e.size() : ends.at(k);
        bool same = false;
        if (k < oldParts && (k > 0 || unmoved)) {
            const auto [oldFrom, oldTo] = oldRange(k);
            same = oldTo - oldFrom == to - from && sameRange(was->element, oldFrom, e, from, to - from);
        }
        if (same)
            continue;
        if (k == 0)
            changes->push_back({Type::PutElement, key, e.id, 0, position, ends.isEmpty() ? e.text() : sliceOf(e, from, to)});
        else
            changes->push_back({Type::PutPart, key, e.id, 0, k, sliceOf(e, from, to)});
    }
    if (oldParts > parts)
        changes->push_back({Type::DeleteParts, key, e.id, 0, parts, {}});
}

bool UserDefaults::Impl::execute(const Change& c)
{
    using Type = Change::Type;
    const QByteArray key = c.key.toUtf8();
    const QByteArray id = c.id.toUtf8();
    // Never bind a null pointer: an empty value is an empty blob, not NULL.
    const char* bytes = c.bytes.isEmpty() ? "" : c.bytes.constData();
    switch (c.type) {
    case Type::PutRow:
        sqlite3_bind_text(upsert, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_int(upsert, 2, c.kindCode);
        sqlite3_bind_blob64(upsert, 3, bytes, sqlite3_uint64(c.bytes.size()), SQLITE_STATIC);
        return step(upsert);
    case Type::DeleteRow:
        sqlite3_bind_text(del, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        return step(del);
    case Type::PutElement:
    case Type::PutPart: {
        // The same columns: the element's position, or the part's number.
        sqlite3_stmt* put = c.type == Type::PutElement ? putElement : putPart;
        sqlite3_bind_text(put, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(put, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put, 3, c.position);
        sqlite3_bind_blob64(put, 4, bytes, sqlite3_uint64(c.bytes.size()), SQLITE_STATIC);
        return step(put);
    }
    case Type::DeleteElement:
        sqlite3_bind_text(delElement, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(delElement, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        return step(delElement) && execute({Type::DeleteParts, c.key, c.id, 0, 0, {}});
    case Type::DeleteElements:
        sqlite3_bind_text(delElements, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(delListParts, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        return step(delElements) && step(delListParts);
    case Type::DeleteParts:
        sqlite3_bind_text(delParts, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(delParts, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(delParts, 3, c.position);
        return step(delParts);
    }
    return false;
}

void UserDefaults::Impl::persist(std::vector<Op> ops, bool ending)
{
    if (!db && !fileLost && !reopenPending)
        return; // memory only
    const auto started = std::chrono::steady_clock::now();
    if (!retry.empty()) {
        ops.insert(ops.begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
        retry.clear();
    }
    // The last write of each key wins; keep the keys' first-seen order. Writes replaced
    // before being written are dropped here, their producers never run.
    QHash<QString, qsizetype> last;
    for (qsizetype i = 0; i < qsizetype(ops.size()); ++i)
        last.insert(ops[size_t(i)].key, i);
    {
        std::vector<Op> winners;
        winners.reserve(size_t(last.size()));
        for (qsizetype i = 0; i < qsizetype(ops.size()); ++i)
            if (last.value(ops[size_t(i)].key) == i)
                winners.push_back(std::move(ops[size_t(i)]));
        ops = std::move(winners);
    }

    std::vector<Change> changes;
    QHash<QString, std::optional<Persisted>> after;
    for (const Op& op : ops)
        plan(op, &changes, &after);
    // Rows that cannot be read are set aside before anything replaces them, in the same
    // transaction; the others after it (not when the process is about to end: a large one must
    // not hold the quit, and one left in place is found again at the next start).
    std::vector<Unreadable> aside;
    {
        const auto replaced = [&](const Unreadable& row) {
            return std::any_of(changes.cbegin(), changes.cend(), [&](const Change& c) {
                if (c.key != row.key)
                    return false;
                if (!row.elementId)
                    return c.type == Change::Type::PutRow || c.type == Change::Type::DeleteRow;
                return c.type == Change::Type::DeleteElements
                    || ((c.type == Change::Type::PutElement || c.type == Change::Type::DeleteElement
                         || c.type == Change::Type::PutPart || c.type == Change::Type::DeleteParts)
                        && c.id == *row.elementId);
            });
        };
        const auto kept = std::stable_partition(unreadable.begin(), unreadable.end(),
                                                [&](const Unreadable& row) { return !replaced(row); });
        aside.assign(std::make_move_iterator(kept), std::make_move_iterator(unreadable.end()));
        unreadable.erase(kept, unreadable.end());
    }
    const auto setAsideTheRest = qScopeGuard([&] {
        if (!ending && retry.empty() && !fileLost)
            setAsideRest();
    });
    // Written to a file deleted or moved away, the values would be out of sight: they wait
    // until it is made again. Looked at also when nothing changed (a flush, the quit's): the
    // file made again then holds every value, not nothing.
    fileLost = fileLost || fileReplaced();
    // The file closed and not opened again: nothing lands until it is, not even nothing changed.
    if (reopenPending && !fileLost) {
        retry = std::move(ops);
        retryBusy = false;
        unreadable.insert(unreadable.begin(), std::make_move_iterator(aside.begin()),
                          std::make_move_iterator(aside.end()));
        noteFailure(reopenRc, reopenError, changes);
        return;
    }
    if (changes.empty() && aside.empty() && !fileLost) {
        noteSaved();
        return;
    }
    if (fileLost) {
        retry = std::move(ops);
        retryBusy = false;
        unreadable.insert(unreadable.begin(), std::make_move_iterator(aside.begin()),
                          std::make_move_iterator(aside.end()));
        noteFailure(SQLITE_OK, QStringLiteral("the file %1 was deleted or moved away").arg(path), changes);
        return;
    }

    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    bool ok = step(begin);
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
    for (const Unreadable& row : aside)
        ok = ok && setAside(row, stamp);
    qint64 bytesWritten = 0;
    qint64 elementsWritten = 0;
    const Change* lastPut = nullptr;
    for (const Change& c : changes) {
        if (!ok)
            break;
        ok = execute(c);
        const bool put = c.type == Change::Type::PutElement || c.type == Change::Type::PutPart;
        if (put || c.type == Change::Type::PutRow)
            bytesWritten += c.bytes.size();
        // An element counts once, however many of its parts were written.
        if (put && !(lastPut && lastPut->key == c.key && lastPut->id == c.id))
            ++elementsWritten;
        if (put)
            lastPut = &c;
    }
    QString error;
    int failure = SQLITE_OK;
    if (ok)
        ok = step(commit);
    if (!ok) {
        failure = sqlite3_errcode(db);
        error = sqliteText(db, failure);
    }
    const qint64 nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    if (!ok) {
        if (!sqlite3_get_autocommit(db))
            step(rollback);
        // Tried again by the writer until it is in; what did not change meanwhile is skipped then.
        retry = std::move(ops);
        retryBusy = meansBusy(failure);
        unreadable.insert(unreadable.begin(), std::make_move_iterator(aside.begin()),
                          std::make_move_iterator(aside.end()));
        {
            std::lock_guard lock(statsMutex);
            ++stats.failedTransactions;
            stats.writerNanos += nanos;
        }
        noteFailure(failure, error, changes);
        return;
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (it->has_value())
            persisted.insert(it.key(), std::move(**it));
        else
            persisted.remove(it.key());
    }
    retryBusy = false;
    noteSaved();
    // The room this commit's pages need in the file is set apart now, while there is some: a disk
    // that fills later still lets the log be written into the file.
    if (walFrames >= kCheckpointFrames)
        checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    else
        roomForCheckpoint();
    const qint64 setAsideRows = qint64(aside.size());
    if (setAsideRows > 0)
        logLine(kTag + QStringLiteral("⚠️ %1 unreadable stored value(s) kept in the set_aside table")
                    .arg(setAsideRows));
    unsynced = true;
    reclaimPending = reclaimPending || setAsideRows > 0 || freedRoomToGiveBack();
    if (!companionsChecked) { // created by the first write, with the database file's mode
        makeCompanionsPrivate(path);
        companionsChecked = true;
    }
    const sqlite3_int64 rows = sqlite3_total_changes64(db) - changesBefore;
    std::lock_guard lock(statsMutex);
    stats.rowsWritten += qint64(rows);
    stats.bytesWritten += bytesWritten;
    stats.elementsWritten += elementsWritten;
    stats.rowsSetAside += setAsideRows;
    stats.writerNanos += nanos;
    ++stats.transactions;
}

bool UserDefaults::Impl::fileMoved()
{
    int moved = 0;
    return db && sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

// Said once when writes start failing and when the reason changes, not at every attempt.
void UserDefaults::Impl::noteFailure(int rc, const QString& error, const std::vector<Change>& changes)
{
    WriteStatus next;
    next.problem = folderTaken ? WriteProblem::folderTaken
        : fileLost             ? WriteProblem::fileGone
                               : problemOf(db, rc, reopenPending ? openErrno : 0);
    next.detail = error;
    // The database's words name neither the file nor the cause (an immutable log is "disk I/O
    // error"), nor does a lost file whose folder became a file: looked for as a start does.
    const QFileInfo folder(QFileInfo(path).absolutePath());
    if (next.problem == WriteProblem::readOnly || next.problem == WriteProblem::failed
        || (next.problem == WriteProblem::fileGone && folder.exists() && !folder.isDir()))
        if (auto access = storeAccessProblem(path))
            next.access = std::move(*access);
    QSet<QString> seen;
    for (const Change& c : changes) {
        const bool element = c.type == Change::Type::PutElement || c.type == Change::Type::DeleteElement
            || c.type == Change::Type::PutPart || c.type == Change::Type::DeleteParts;
        const QString name = element ? c.key + QLatin1Char('/') + c.id : c.key;
        if (!seen.contains(name)) {
            seen.insert(name);
            next.unsaved << name;
        }
    }
    // Nothing of the store is on disk while its file is gone, not only what this save changed.
    if (fileLost)
        for (const QString& name : everythingInMemory())
            if (!seen.contains(name)) {
                seen.insert(name);
                next.unsaved << name;
            }
    const WriteProblem before = writesStatus.problem;
    const bool first = failedAttempts++ == 0;
    retryAt = std::chrono::steady_clock::now() + retryPause();
    if (first || next.problem != before)
        logLine(kTag + QStringLiteral("❌ saving %1 value(s) failed: %2; tried again until it is in")
                    .arg(next.unsaved.size())
                    .arg(error));
    setStatus(std::move(next));
}

QStringList UserDefaults::Impl::everythingInMemory() const
{
    QStringList names;
    std::shared_lock lock(memMutex);
    for (auto it = memory.cbegin(); it != memory.cend(); ++it) {
        if (!it->list) {
            names << it.key();
            continue;
        }
        for (const Element& e : it->elements)
            names << it.key() + QLatin1Char('/') + e.id;
    }
    return names;
}

void UserDefaults::Impl::noteSaved()
{
    if (failedAttempts == 0)
        return;
    failedAttempts = 0;
    logLine(kTag + QStringLiteral("✓ the values that could not be saved are in now"));
    setStatus({});
}

// Commits use synchronous=NORMAL: atomic and safe when the process dies, but the last
// ones may be lost with the power. A checkpoint syncs the log and the file.
void UserDefaults::Impl::sync()
{
    if (!db || !unsynced)
        return;
    int rc = SQLITE_OK;
    checkpoint(SQLITE_CHECKPOINT_PASSIVE, nullptr, &rc);
    // Cut short when failed writes were given up, or without room: left to a later one.
    const bool interrupted = (rc & 0xff) == SQLITE_INTERRUPT || rc == SQLITE_FULL;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && !interrupted)
        logLine(kTag + QStringLiteral("⚠️ checkpoint failed: %1").arg(sqliteText(db, rc)));
    unsynced = interrupted;
}

} // namespace tegu
