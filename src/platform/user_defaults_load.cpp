#include "platform/user_defaults_p.h"

#include "platform/huge_pages.h"
#include "platform/log.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <sys/file.h>
#include <limits>

namespace tegu {

using namespace user_defaults_detail;

namespace {
const QString kTag = QStringLiteral("[UserDefaults] ");

// At start-up a store is read in parts of at least this size at once, at most so many.
constexpr qint64 kReadPartBytes = 8 << 20;
constexpr int kMaxReadParts = 4;
constexpr std::chrono::milliseconds kBusyWaitStep{10};
constexpr int kBusyWaitSteps = 500;
} // namespace

bool UserDefaults::Impl::openDatabase(QString* error, int* rc, bool create)
{
    if (create)
        ensurePrivateFile(path);
    const QByteArray native = QFile::encodeName(path);
    *rc = sqlite3_open_v2(native.constData(), &db,
                          SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
    if (*rc != SQLITE_OK) {
        *error = QStringLiteral("open: ") + sqliteText(db, *rc);
        openErrno = db ? sqlite3_system_errno(db) : 0;
        closeDatabase();
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    // Another connection's lock is waited for up to 5 s an attempt, in short steps, so that
    // giving the writes up ends the wait at once.
    sqlite3_busy_handler(
        db,
        [](void* self, int count) {
            if (static_cast<Impl*>(self)->dropAsked || count >= kBusyWaitSteps)
                return 0;
            std::this_thread::sleep_for(kBusyWaitStep);
            return 1;
        },
        this);
    // The log is emptied by the writer itself (see persist()), only with the room set apart.
    sqlite3_wal_hook(
        db,
        [](void* self, sqlite3*, const char*, int frames) {
            static_cast<Impl*>(self)->walFrames = frames;
            return SQLITE_OK;
        },
        this);
    return true;
}

// Runs after loading, so that a file found unusable was not changed by us before it is set aside.
bool UserDefaults::Impl::prepareWriter(QString* error, int* rc)
{
    // Fixed statements only; keys and values are always bound parameters.
    const char* setup[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        // Some builds zero every freed page, which writes a rewritten value's old overflow
        // pages to the log and again at the checkpoint. FAST still zeroes deleted content on
        // pages written anyway; freed pages keep theirs until they are reused.
        "PRAGMA secure_delete=FAST",
        "CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB)",
        "CREATE TABLE IF NOT EXISTS elements (key TEXT NOT NULL, id TEXT NOT NULL, position INTEGER NOT NULL, "
        "value BLOB NOT NULL, PRIMARY KEY (key, id))",
        "CREATE TABLE IF NOT EXISTS set_aside (key TEXT, element_id TEXT, kind INTEGER, position INTEGER, "
        "value BLOB, reason TEXT NOT NULL, moved_at TEXT NOT NULL)",
        // The text of a long element after its first part (which its row in elements holds), so
        // that a save writes only the parts that changed.
        "CREATE TABLE IF NOT EXISTS element_parts (key TEXT NOT NULL, id TEXT NOT NULL, part INTEGER NOT NULL, "
        "value BLOB NOT NULL, PRIMARY KEY (key, id, part))",
    };
    // A new file gives free pages back in small steps between writes (see reclaim()); a file
    // made before is turned so by its first rewrite.
    if (freshFile && sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr) != SQLITE_OK)
        logLine(kTag + QStringLiteral("⚠️ a new store gives free room back only by a rewrite: %1")
                    .arg(sqliteText(db, sqlite3_errcode(db))));
    for (const char* sql : setup) {
        char* msg = nullptr;
        *rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
        if (*rc != SQLITE_OK) {
            *error = QStringLiteral("setup: %1 (%2)").arg(QString::fromUtf8(msg ? msg : sqlite3_errstr(*rc))).arg(*rc);
            sqlite3_free(msg);
            openErrno = sqlite3_system_errno(db);
            closeDatabase();
            return false;
        }
    }
    auto prepare = [&](const char* sql, sqlite3_stmt** out) {
        *rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
        if (*rc != SQLITE_OK)
            *error = QStringLiteral("prepare: ") + sqliteText(db, *rc);
        return *rc == SQLITE_OK;
    };
    // An existing table must have the layout the statements expect.
    if (!prepare("INSERT INTO defaults (key, kind, value) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, value = excluded.value",
                 &upsert)
        || !prepare("DELETE FROM defaults WHERE key = ?1", &del)
        || !prepare("INSERT INTO elements (key, id, position, value) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(key, id) DO UPDATE SET position = excluded.position, value = excluded.value",
                    &putElement)
        || !prepare("DELETE FROM elements WHERE key = ?1 AND id = ?2", &delElement)
        || !prepare("DELETE FROM elements WHERE key = ?1", &delElements)
        || !prepare("INSERT INTO element_parts (key, id, part, value) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(key, id, part) DO UPDATE SET value = excluded.value",
                    &putPart)
        || !prepare("DELETE FROM element_parts WHERE key = ?1 AND id = ?2 AND part >= ?3", &delParts)
        || !prepare("DELETE FROM element_parts WHERE key = ?1", &delListParts)
        || !prepare("INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
                    "SELECT key, NULL, kind, NULL, value, ?2, ?3 FROM defaults WHERE key = ?1",
                    &asideRow)
        || !prepare("INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
                    "SELECT key, id, NULL, position, value, ?3, ?4 FROM elements WHERE key = ?1 AND id = ?2",
                    &asideElement)
        || !prepare("BEGIN IMMEDIATE", &begin) || !prepare("COMMIT", &commit) || !prepare("ROLLBACK", &rollback)) {
        openErrno = sqlite3_system_errno(db);
        closeDatabase();
        return false;
    }
    // Asked to set room apart at the file's end, the database then does it (a chunk of one page).
    int chunk = int(pragmaNumber(db, "PRAGMA page_size"));
    if (chunk > 0)
        sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
    makeCompanionsPrivate(path);
    noteFile();
    noteLog();
    // For the pages of a log a crash left, too.
    roomForCheckpoint();
    return true;
}

bool UserDefaults::Impl::roomForCheckpoint()
{
    if (!db)
        return false;
    const qint64 pages = pragmaNumber(db, "PRAGMA page_count");
    const qint64 pageSize = pragmaNumber(db, "PRAGMA page_size");
    if (pages < 0 || pageSize <= 0)
        return false;
    // The file grows to that size, a checkpoint then only writes into room it already has (the
    // database reads only the pages its header counts).
    sqlite3_int64 bytes = pages * pageSize;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_SIZE_HINT, &bytes) == SQLITE_OK;
}

bool UserDefaults::Impl::checkpoint(int mode, int* logFrames, int* rc)
{
    if (!roomForCheckpoint()) {
        if (rc)
            *rc = SQLITE_FULL;
        return false;
    }
    const int result = sqlite3_wal_checkpoint_v2(db, nullptr, mode, logFrames, nullptr);
    if (rc)
        *rc = result;
    return result == SQLITE_OK;
}

// While the connection is open its file cannot be freed, so no other file at the path has its
// device and inode.
void UserDefaults::Impl::noteFile()
{
    struct stat st {};
    const bool there = ::stat(QFile::encodeName(path).constData(), &st) == 0 && !fileMoved();
    fileDevice = there ? st.st_dev : 0;
    fileInode = there ? st.st_ino : 0;
}

bool UserDefaults::Impl::fileReplaced()
{
    if (!db)
        return false;
    struct stat st {};
    return fileMoved() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || st.st_dev != fileDevice
        || st.st_ino != fileInode;
}

void UserDefaults::Impl::noteLog()
{
    struct stat st {};
    logNoted = ::stat(QFile::encodeName(path + QStringLiteral("-wal")).constData(), &st) == 0;
    logDevice = st.st_dev;
    logInode = st.st_ino;
}

bool UserDefaults::Impl::logLost()
{
    if (!db || !logNoted)
        return false;
    struct stat st {};
    // The connection keeps its log until it closes: one missing was deleted by someone else.
    if (::stat(QFile::encodeName(path + QStringLiteral("-wal")).constData(), &st) != 0)
        return errno == ENOENT;
    return st.st_dev != logDevice || st.st_ino != logInode;
}

bool UserDefaults::Impl::mendLostLog()
{
    const QString log = path + QStringLiteral("-wal");
    if (!logAtRisk)
        logLine(kTag + QStringLiteral("⚠️ the log %1 was deleted or replaced while open: what it holds is written into the "
                                      "file now").arg(log));
    // From the log still open into the file, synced; closing before that would lose it. Only with
    // the room for it set apart: cut short by a full disk, the file would be half written, and the
    // one whole copy would end with this process.
    int rc = SQLITE_OK;
    if (!checkpoint(SQLITE_CHECKPOINT_TRUNCATE, nullptr, &rc)) {
        const bool noRoom = rc == SQLITE_FULL;
        const QString detail = noRoom ? QString() : sqliteText(db, rc);
        // Not for want of room when the disk has some and the file or its folder refuses the
        // write (an immutable mark): that is named, as a start names it.
        StoreAccessProblem access;
        if (!storeRoomProblem(QFileInfo(path).absolutePath()))
            if (auto found = storeAccessProblem(path))
                access = std::move(*found);
        const bool changed = !logAtRisk || detail != logRiskDetail || access.path != logRiskAccess.path
            || access.cause != logRiskAccess.cause;
        if (changed)
            logLine(kTag + QStringLiteral("❌ could not write the lost log into %1: %2; the file is left as it was, and "
                                          "tried again at the next look")
                        .arg(path, !access.path.isEmpty() ? QStringLiteral("%1: %2").arg(access.path, access.cause)
                                   : noRoom              ? QStringLiteral("no room for it")
                                                         : detail));
        logAtRisk = true;
        logRiskDetail = detail;
        logRiskAccess = std::move(access);
        if (changed)
            publishStatus();
        return true;
    }
    if (const auto probe = installedLogMendProbe())
        probe(UserDefaults::LogMendStep::logInFile);
    // Opened again only where it still is: a folder deleted and taken meanwhile holds another
    // process's file at the path, never written by this one. Held across the reopen, the file
    // cannot be freed and its inode given to a new one.
    const QByteArray native = QFile::encodeName(path);
    const int hold = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    struct stat held {};
    struct stat now {};
    const bool ours = hold >= 0 && ::fstat(hold, &held) == 0 && held.st_dev == fileDevice && held.st_ino == fileInode
        && ::stat(native.constData(), &now) == 0 && now.st_dev == fileDevice && now.st_ino == fileInode && !fileMoved();
    const bool wasAtRisk = std::exchange(logAtRisk, false);
    logRiskDetail.clear();
    logRiskAccess = {};
    if (!ours) {
        // A new connection would open whatever is at the path now: the file is made again as a
        // lost one is, where the folder is still this process's, and every value goes into it.
        if (hold >= 0)
            ::close(hold);
        logLine(kTag + QStringLiteral("⚠️ %1 was deleted or replaced too: not opened again there").arg(path));
        fileLost = true;
        return false;
    }
    // A new connection makes a log of its own where a later start finds it (the close removes
    // whatever stands at that name).
    closeDatabase();
    reopenHold = hold;
    reopenPending = true;
    const bool reopened = openAgain();
    if (fileLost)
        return false;
    // What the lost log held is in the file either way.
    ++logsMended;
    if (!reopened) {
        // A failed write: the changes from now on wait in memory, said, and tried again.
        logLine(kTag + QStringLiteral("❌ cannot open %1 again after its log was lost: %2; the changes wait in memory and "
                                      "it is tried again at each save and each look")
                    .arg(path, reopenError));
        noteFailure(reopenRc, reopenError, {});
        return true;
    }
    logLine(kTag + QStringLiteral("✓ every change so far is in %1; later ones go to a new log").arg(path));
    if (wasAtRisk)
        publishStatus(); // calls the listener
    else
        notifyStatus();
    return true;
}

bool UserDefaults::Impl::openAgain()
{
    const QByteArray native = QFile::encodeName(path);
    struct stat held {};
    struct stat now {};
    const auto there = [&] {
        return reopenHold >= 0 && ::fstat(reopenHold, &held) == 0 && ::stat(native.constData(), &now) == 0
            && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
    };
    const auto lost = [&] {
        if (reopenHold >= 0)
            ::close(reopenHold);
        reopenHold = -1;
        reopenPending = false;
        fileLost = true;
        logLine(kTag + QStringLiteral("⚠️ %1 was deleted or replaced while closed: not opened again there").arg(path));
        return false;
    };
    if (!there())
        return lost();
    if (const auto probe = installedLogMendProbe())
        probe(UserDefaults::LogMendStep::opening);
    reopenError.clear();
    reopenRc = SQLITE_OK;
    openErrno = 0;
    if (!openDatabase(&reopenError, &reopenRc, false))
        return false;
    // Swapped between the look and the open: left without a statement run on it.
    if (!there() || fileMoved()) {
        closeDatabase(false);
        return lost();
    }
    if (!prepareWriter(&reopenError, &reopenRc))
        return false;
    // Closed only with the connection: closing it first would drop the connection's locks.
    fileHold = std::exchange(reopenHold, -1);
    reopenPending = false;
    companionsChecked = false;
    unsynced = false;
    return true;
}

void UserDefaults::Impl::closeDatabase(bool ours)
{
    logNoted = false;
    for (sqlite3_stmt** s : {&upsert, &del, &putElement, &delElement, &delElements, &putPart, &delParts, &delListParts,
                             &asideRow, &asideElement, &begin, &commit, &rollback}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db) {
        // Without the room, the close leaves the log to the next start rather than half write
        // the file (a lost log's commits go then, the file stays whole).
        if (!ours || !roomForCheckpoint())
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close_v2(db);
        db = nullptr;
    }
    // Only now: a descriptor of the file closed while it was open would drop the connection's locks.
    if (fileHold >= 0) {
        ::close(fileHold);
        fileHold = -1;
    }
}

// The rows of the elements table with from < rowid <= to, in storage order (an ORDER BY would
// copy every value into a sorter; they are sorted once all are read), each with its parts joined.
void UserDefaults::Impl::readElements(sqlite3* conn, const QSet<QString>& lists, const ElementLimits& limits,
                                      const PartsOnDisk& parts, qint64 from, qint64 to, ElementRead* out)
{
    // An element over its list's bound is not read: only its length is (length() of a column
    // does not load the value), and the value column gives NULL.
    QByteArray limitOf = "-1";
    if (!limits.isEmpty()) {
        limitOf = "CASE key";
        for (int n = 0; n < limits.size(); ++n)
            limitOf += " WHEN ?" + QByteArray::number(3 + 2 * n) + " THEN ?" + QByteArray::number(4 + 2 * n);
        limitOf += " ELSE -1 END";
    }
    const QByteArray sql = "SELECT key, id, position, length(value), CASE WHEN (" + limitOf
        + ") >= 0 AND length(value) > (" + limitOf + ") THEN NULL ELSE value END "
          "FROM elements WHERE rowid > ?1 AND rowid <= ?2";
    Stmt select;
    out->rc = sqlite3_prepare_v2(conn, sql.constData(), int(sql.size()), &select.s, nullptr);
    if (out->rc != SQLITE_OK) {
        out->error = sqliteText(conn, out->rc);
        return;
    }
    sqlite3_bind_int64(select.s, 1, from);
    sqlite3_bind_int64(select.s, 2, to);
    std::vector<QByteArray> keys; // bound without copies: kept until the statement ends
    keys.reserve(size_t(limits.size()));
    int n = 0;
    for (auto it = limits.cbegin(); it != limits.cend(); ++it, ++n) {
        keys.push_back(it.key().toUtf8());
        sqlite3_bind_text(select.s, 3 + 2 * n, keys.back().constData(), int(keys.back().size()), SQLITE_STATIC);
        sqlite3_bind_int64(select.s, 4 + 2 * n, it.value());
    }
    Stmt partsOf;
    if (!parts.isEmpty()) {
        out->rc = sqlite3_prepare_v2(conn, "SELECT part, value FROM element_parts WHERE key = ?1 AND id = ?2 ORDER BY part",
                                     -1, &partsOf.s, nullptr);
        if (out->rc != SQLITE_OK) {
            out->error = sqliteText(conn, out->rc);
            return;
        }
    }
    // The last bytes of an element left out: of its last part, or of its row.
    Stmt tailOfParts;
    Stmt tailOfRow;
    const auto tailOf = [&](const QString& key, const QString& id, bool inParts) {
        Stmt& read = inParts ? tailOfParts : tailOfRow;
        if (!read.s
            && sqlite3_prepare_v2(conn,
                                  inParts ? "SELECT substr(value, ?3) FROM element_parts WHERE key = ?1 AND id = ?2 "
                                            "ORDER BY part DESC LIMIT 1"
                                          : "SELECT substr(value, ?3) FROM elements WHERE key = ?1 AND id = ?2",
                                  -1, &read.s, nullptr)
                != SQLITE_OK)
            return QByteArray();
        const QByteArray k = key.toUtf8();
        const QByteArray i = id.toUtf8();
        sqlite3_bind_text(read.s, 1, k.constData(), int(k.size()), SQLITE_STATIC);
        sqlite3_bind_text(read.s, 2, i.constData(), int(i.size()), SQLITE_STATIC);
        sqlite3_bind_int(read.s, 3, -UserDefaults::kUnreadableTailBytes);
        QByteArray tail;
        if (sqlite3_step(read.s) == SQLITE_ROW) {
            const void* blob = sqlite3_column_blob(read.s, 0);
            tail = QByteArray(static_cast<const char*>(blob), blob ? sqlite3_column_bytes(read.s, 0) : 0);
        }
        sqlite3_reset(read.s);
        return tail;
    };
    while ((out->rc = sqlite3_step(select.s)) == SQLITE_ROW) {
        QString key = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select.s, 0)),
                                        sqlite3_column_bytes(select.s, 0));
        QString id = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select.s, 1)),
                                       sqlite3_column_bytes(select.s, 1));
        if (!lists.contains(key)) {
            out->bad.push_back({key, id, QStringLiteral("element of no stored list")});
            continue;
        }
        if (sqlite3_column_type(select.s, 2) != SQLITE_INTEGER) {
            out->bad.push_back({key, id, QStringLiteral("element without a position")});
            continue;
        }
        const auto partsOfList = parts.constFind(key);
        const PartsInfo* more = nullptr;
        if (partsOfList != parts.cend()) {
            const auto found = partsOfList->constFind(id);
            more = found != partsOfList->cend() ? &*found : nullptr;
        }
        const qint64 length = sqlite3_column_int64(select.s, 3) + (more ? more->bytes : 0);
        if (sqlite3_column_type(select.s, 4) == SQLITE_NULL || (limits.contains(key) && length > limits.value(key))) {
            out->bad.push_back({key, id, QStringLiteral("element of %1 bytes, over the %2 bytes an element of this list holds")
                                             .arg(length)
                                             .arg(limits.value(key)),
                                tailOf(key, id, more != nullptr)});
            continue;
        }
        if (more && more->highest != more->count) {
            out->bad.push_back({key, id, QStringLiteral("element with %1 of its %2 parts after the first")
                                             .arg(more->count)
                                             .arg(more->highest),
                                tailOf(key, id, true)});
            continue;
        }
        const void* blob = sqlite3_column_blob(select.s, 4);
        const qsizetype first = blob ? sqlite3_column_bytes(select.s, 4) : 0;
        Loaded loaded{sqlite3_column_int64(select.s, 2), Element{std::move(id), {}}, {}};
        if (!more) {
            loaded.element.bytes = QByteArray(static_cast<const char*>(blob), first);
            out->rows.emplace_back(std::move(key), std::move(loaded));
            continue;
        }
        // Joined into one buffer as it is read: readers get the text whole, and the next save
        // compares each part with its place in it.
        QByteArray& text = loaded.element.bytes;
        text.reserve(qsizetype(length));
        text.append(static_cast<const char*>(blob), first);
        loaded.partEnds.append(text.size());
        const QByteArray keyBytes = key.toUtf8();
        const QByteArray idBytes = loaded.element.id.toUtf8();
        sqlite3_bind_text(partsOf.s, 1, keyBytes.constData(), int(keyBytes.size()), SQLITE_STATIC);
        sqlite3_bind_text(partsOf.s, 2, idBytes.constData(), int(idBytes.size()), SQLITE_STATIC);
        int rc = SQLITE_ROW;
        qint64 expected = 1;
        bool whole = true;
        while ((rc = sqlite3_step(partsOf.s)) == SQLITE_ROW) {
            // Read beside a save of another process, the parts may have changed since they were counted.
            whole = whole && sqlite3_column_int64(partsOf.s, 0) == expected++ && text.size() < length;
            const void* part = sqlite3_column_blob(partsOf.s, 1);
            text.append(static_cast<const char*>(part), part ? sqlite3_column_bytes(partsOf.s, 1) : 0);
            loaded.partEnds.append(text.size());
        }
        sqlite3_reset(partsOf.s);
        if (rc != SQLITE_DONE) {
            out->rc = rc;
            out->error = sqliteText(conn, rc);
            return;
        }
        if (!whole || text.size() != length) {
            out->bad.push_back({key, loaded.element.id, QStringLiteral("element whose parts changed while read"),
                                tailOf(key, loaded.element.id, true)});
            continue;
        }
        out->rows.emplace_back(std::move(key), std::move(loaded));
    }
    if (out->rc != SQLITE_DONE)
        out->error = sqliteText(conn, out->rc);
}

// What element_parts holds, by element, without reading the values (length() of a blob does not
// load it).
bool UserDefaults::Impl::readPartsOnDisk(sqlite3* db, PartsOnDisk* out, int* rc)
{
    Stmt select;
    *rc = sqlite3_prepare_v2(db, "SELECT key, id, count(*), sum(length(value)), max(part) FROM element_parts "
                                 "GROUP BY key, id", -1, &select.s, nullptr);
    if (*rc != SQLITE_OK)
        return false;
    while ((*rc = sqlite3_step(select.s)) == SQLITE_ROW) {
        const QString key = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select.s, 0)),
                                              sqlite3_column_bytes(select.s, 0));
        const QString id = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select.s, 1)),
                                             sqlite3_column_bytes(select.s, 1));
        (*out)[key].insert(id, {sqlite3_column_int64(select.s, 2), sqlite3_column_int64(select.s, 3),
                                sqlite3_column_int64(select.s, 4)});
    }
    if (*rc != SQLITE_DONE)
        return false;
    *rc = SQLITE_OK;
    return true;
}

bool UserDefaults::Impl::loadAll(QString* error, int* rc)
{
    auto failed = [&] {
        *error = QStringLiteral("read: ") + sqliteText(db, *rc);
        return false;
    };
    bool hasDefaults = false;
    bool hasElements = false;
    bool hasParts = false;
    {
        // Also the first read of the file: a file that is no database fails here.
        Stmt tables;
        freshFile = true;
        *rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &tables.s, nullptr);
        if (*rc != SQLITE_OK)
            return failed();
        while ((*rc = sqlite3_step(tables.s)) == SQLITE_ROW) {
            const QByteArray name(reinterpret_cast<const char*>(sqlite3_column_text(tables.s, 0)));
            hasDefaults = hasDefaults || name == "defaults";
            hasElements = hasElements || name == "elements";
            hasParts = hasParts || name == "element_parts";
            freshFile = false;
        }
        if (*rc != SQLITE_DONE)
            return failed();
        *rc = SQLITE_OK;
    }
    QHash<QString, Persisted> rows;
    QSet<QString> lists;
    std::vector<Unreadable> bad;
    if (hasDefaults) {
        Stmt select;
        *rc = sqlite3_prepare_v2(db, "SELECT key, kind, value FROM defaults", -1, &select.s, nullptr);
        if (*rc != SQLITE_OK)
            return failed();
        while ((*rc = sqlite3_step(select.s)) == SQLITE_ROW) {
            const auto* keyText = reinterpret_cast<const char*>(sqlite3_column_text(select.s, 0));
            const QString key = QString::fromUtf8(keyText, sqlite3_column_bytes(select.s, 0));
            const qint64 code = sqlite3_column_int64(select.s, 1);
            const bool integerCode = sqlite3_column_type(select.s, 1) == SQLITE_INTEGER;
            if (integerCode && code == kElementListCode) {
                lists.insert(key);
                continue;
            }
            const std::optional<Kind> kind = kindFromCode(integerCode ? code : -1);
            const void* blob = sqlite3_column_blob(select.s, 2);
            const QByteArray bytes(static_cast<const char*>(blob), blob ? sqlite3_column_bytes(select.s, 2) : 0);
            if (!kind) {
                bad.push_back({key, std::nullopt, QStringLiteral("unknown kind %1").arg(code)});
                continue;
            }
            if (!wellFormed(*kind, bytes)) {
                bad.push_back({key, std::nullopt, QStringLiteral("%1 bytes do not fit kind %2").arg(bytes.size()).arg(code)});
                continue;
            }
            rows.insert(key, Persisted{*kind, bytes, false, {}});
        }
        if (*rc != SQLITE_DONE)
            return failed();
    }
    // Held until the memory copy is built: see where the elements' size is known.
    std::optional<HugePageHeapReserve> heap;
    QHash<QString, std::vector<Loaded>> listRows;
    for (const QString& key : std::as_const(lists))
        listRows[key];
    PartsOnDisk textParts;
    if (hasParts && !readPartsOnDisk(db, &textParts, rc))
        return failed();
    if (hasElements) {
        // A long history is read in parts at once, each past the first on a connection of its
        // own: copying every stored byte out of the file, into memory never touched before,
        // is most of the wait for the first window. A short one is read in one go.
        qint64 lastRow = 0;
        int parts = 1;
        {
            Stmt size;
            if (sqlite3_prepare_v2(db, "SELECT max(rowid), (SELECT page_count * page_size FROM pragma_page_count, "
                                       "pragma_page_size) FROM elements", -1, &size.s, nullptr) == SQLITE_OK
                && sqlite3_step(size.s) == SQLITE_ROW) {
                lastRow = sqlite3_column_int64(size.s, 0);
                const qint64 bytes = sqlite3_column_int64(size.s, 1);
                const int cores = std::clamp(int(std::thread::hardware_concurrency()), 1, kMaxReadParts);
                parts = int(std::clamp<qint64>(bytes / kReadPartBytes, 1, cores));
                // Every stored byte lands in new memory, with its keys (twice the size as text)
                // and the entries around it: about a quarter more than the file.
                heap.emplace(bytes + bytes / 4);
            }
        }
        std::vector<sqlite3*> others;
        for (int i = 1; i < parts; ++i) {
            sqlite3* other = nullptr;
            if (sqlite3_open_v2(QFile::encodeName(path).constData(), &other, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                nullptr) != SQLITE_OK) {
                sqlite3_close(other);
                break;
            }
            sqlite3_busy_timeout(other, 5000);
            others.push_back(other);
        }
        // The parts are read in separate transactions: another process's commit between them
        // (its version of the file changes) sends the read back to one transaction.
        const qint64 versionBefore = dataVersion(db);
        std::vector<ElementRead> reads(others.size() + 1);
        const auto forgetParts = [&textParts](const QString& key, const QString& id) {
            const auto list = textParts.find(key);
            if (list != textParts.end() && list->remove(id) && list->isEmpty())
                textParts.erase(list);
        };
        const qint64 step = lastRow / qint64(reads.size()) + 1;
        const auto bound = [&](size_t i) {
            return i == 0 ? std::numeric_limits<qint64>::min()
                 : i == reads.size() ? std::numeric_limits<qint64>::max() : qint64(i) * step;
        };
        {
            std::vector<std::thread> threads;
            for (size_t i = 1; i < reads.size(); ++i)
                threads.emplace_back(
                    [&, i] { readElements(others[i - 1], lists, limits, textParts, bound(i), bound(i + 1), &reads[i]); });
            readElements(db, lists, limits, textParts, bound(0), bound(1), &reads[0]);
            for (std::thread& t : threads)
                t.join();
        }
        for (sqlite3* other : others)
            sqlite3_close(other);
        if (!others.empty() && dataVersion(db) != versionBefore) {
            reads.assign(1, ElementRead{});
            textParts.clear();
            if (hasParts && !readPartsOnDisk(db, &textParts, rc))
                return failed();
            readElements(db, lists, limits, textParts, std::numeric_limits<qint64>::min(),
                         std::numeric_limits<qint64>::max(), &reads[0]);
        }
        for (ElementRead& read : reads) {
            if (read.rc != SQLITE_DONE && read.rc != SQLITE_OK) {
                *rc = read.rc;
                *error = QStringLiteral("read: ") + read.error;
                return false;
            }
            for (auto& [key, loaded] : read.rows) {
                forgetParts(key, loaded.element.id);
                listRows[key].push_back(std::move(loaded));
            }
            for (const Unreadable& row : read.bad)
                forgetParts(row.key, *row.elementId);
            bad.insert(bad.end(), read.bad.begin(), read.bad.end());
        }
    }
    // Parts whose element has no row (left by a build that did not know them) are set aside too.
    for (auto list = textParts.cbegin(); list != textParts.cend(); ++list)
        for (auto it = list->cbegin(); it != list->cend(); ++it)
            bad.push_back({list.key(), it.key(), QStringLiteral("parts of no stored element")});
    *rc = SQLITE_OK;

    QHash<QString, Entry> mem;
    mem.reserve(rows.size() + listRows.size());
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        Entry e;
        e.kind = it->kind;
        if (e.kind == Kind::Text) {
            e.text = QString::fromUtf8(it->bytes);
            if (!QUtf8StringView(it->bytes).isValidUtf8())
                e.bytes = it->bytes;
        } else {
            e.bytes = it->bytes;
        }
        mem.insert(it.key(), e);
    }
    for (auto it = listRows.begin(); it != listRows.end(); ++it) {
        std::vector<Loaded>& loaded = it.value();
        std::sort(loaded.begin(), loaded.end(), [](const Loaded& a, const Loaded& b) {
            return a.position != b.position ? a.position < b.position : a.element.id < b.element.id;
        });
        Persisted p;
        p.list = true;
        p.elements.reserve(qsizetype(loaded.size()));
        Entry e;
        e.list = true;
        e.elements.reserve(qsizetype(loaded.size()));
        for (Loaded& l : loaded) {
            p.elements.insert(l.element.id, Stored{l.position, l.element, std::move(l.partEnds)});
            e.elements.append(std::move(l.element));
        }
        rows.insert(it.key(), std::move(p));
        mem.insert(it.key(), std::move(e));
    }
    for (const Unreadable& row : bad)
        logLine(kTag + QStringLiteral("⚠️ stored value \"%1\"%2 cannot be read (%3); it is set aside before "
                               "the key is written again")
                    .arg(row.key, row.elementId ? QStringLiteral(" element ") + *row.elementId : QString(), row.reason));
    persisted = std::move(rows);
    unreadable = std::move(bad);
    std::unique_lock lock(memMutex);
    memory = std::move(mem);
    return true;
}

QString UserDefaults::Impl::moveAside()
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".unreadable-%1-%2").arg(stamp).arg(n);
    // The companions go along: a -wal of the old file must never be applied to a new one.
    bool ok = QFile::rename(path, target);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QString companion = path + QLatin1String(suffix);
        if (QFileInfo::exists(companion))
            ok = QFile::rename(companion, target + QLatin1String(suffix)) && ok;
    }
    if (ok) {
        logLine(kTag + QStringLiteral("⚠️ unreadable store kept as %1").arg(target));
        return target;
    }
    logLine(kTag + QStringLiteral("❌ could not move the unreadable store aside: %1").arg(path));
    return {};
}

// The file was deleted or moved away while open (its folder too, maybe): it is made again where
// it was, and everything in memory goes into it. Nothing is read from a file found there now.
bool UserDefaults::Impl::reopenLost(std::vector<Op>* whole)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder) && !paths::ensurePrivateDir(folder))
        return false;
    {
        // Not beside another process that holds the folder now.
        std::lock_guard lock(guardMutex);
        QString why;
        const bool refused = lostFileGuard && !lostFileGuard(&why);
        // A file where the folder was is no process's folder: said as what it is.
        folderTaken = refused && QFileInfo(folder).isDir();
        if (refused) {
            logLine(kTag + QStringLiteral("❌ %1 is not made again: %2").arg(path, why));
            return false;
        }
    }
    closeDatabase();
    // A store found there now was made by another process (a start that took the folder
    // meanwhile, which may have ended since): its data, never written over. This process's values
    // go to a file beside it from then on, and the window says where.
    if (QFileInfo::exists(path)) {
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString beside = path + QStringLiteral(".saved-beside-") + stamp;
        for (int n = 2; QFileInfo::exists(beside); ++n)
            beside = path + QStringLiteral(".saved-beside-%1-%2").arg(stamp).arg(n);
        logLine(kTag + QStringLiteral("⚠️ %1 was made by another process: kept as it is; this process's values go to %2")
                    .arg(path, beside));
        std::lock_guard lock(pathMutex);
        if (keptForAnother.isEmpty())
            keptForAnother = path;
        path = beside;
    }
    freshFile = !QFileInfo::exists(path);
    QString error;
    int rc = SQLITE_OK;
    if (!openDatabase(&error, &rc) || !prepareWriter(&error, &rc)) {
        closeDatabase();
        // One made by this attempt holds nothing: a later one does not take it for another's.
        if (freshFile)
            for (const char* suffix : {"", "-wal", "-shm", "-journal"})
                QFile::remove(path + QLatin1String(suffix));
        return false;
    }
    if (!keptForAnother.isEmpty() && besideLock < 0) {
        besideLock = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (besideLock >= 0 && ::flock(besideLock, LOCK_EX | LOCK_NB) != 0)
            logLine(kTag + QStringLiteral("⚠️ cannot lock %1: %2").arg(path, qt_error_string(errno)));
    }
    {
        // Asked again now that the file is there: the folder's locks then cover it too.
        std::lock_guard lock(guardMutex);
        QString why;
        if (lostFileGuard && !lostFileGuard(&why))
            logLine(kTag + QStringLiteral("⚠️ %1 made again, but: %2").arg(path, why));
    }
    notifyStatus(); // the file written to may have changed
    logLine(kTag + QStringLiteral("⚠️ %1 was made again: every value is written to it").arg(path));
    fileLost = false;
    companionsChecked = false;
    unsynced = false;
    persisted.clear();
    unreadable.clear();
    std::shared_lock lock(memMutex);
    whole->reserve(size_t(memory.size()));
    for (auto it = memory.cbegin(); it != memory.cend(); ++it) {
        Op op;
        op.key = it.key();
        op.kind = it->kind;
        op.bytes = it->bytes;
        op.text = it->text;
        op.lazy = it->lazy;
        op.list = it->list;
        op.elements = it->elements;
        whole->push_back(std::move(op));
    }
    return true;
}

void UserDefaults::Impl::open()
{
    if (!createMissing && !QFileInfo(path).isFile()) {
        openError = QStringLiteral("%1 is not there").arg(path);
        logLine(kTag + QStringLiteral("❌ not opened: ") + openError);
        return;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder) && !paths::ensurePrivateDir(folder)) {
        logLine(kTag + QStringLiteral("❌ cannot create the folder %1; values are kept in memory only")
                    .arg(folder));
        openError = QStringLiteral("cannot create the folder %1").arg(folder);
        return;
    }
    // A copy left by a rewrite that did not end (the process was killed) is of no use.
    removeRewriteLeftovers();
    QString error;
    int rc = SQLITE_OK;
    const auto openedNow = [this] {
        opened = true;
        for (const Unreadable& row : unreadable)
            unreadableAtOpen.append({row.key, row.elementId.value_or(QString()), row.reason, row.tail});
    };
    if (tryOpen(&error, &rc)) {
        openedNow();
        return;
    }
    logLine(kTag + QStringLiteral("❌ cannot read %1: %2").arg(path, error));
    openError = error;
    if (!meansUnreadable(rc) || !QFileInfo(path).isFile()) {
        logLine(kTag + QStringLiteral("❌ values are kept in memory only"));
        return;
    }
    setAsideAt = moveAside();
    if (!createMissing)
        return;
    if (tryOpen(&error, &rc)) {
        logLine(kTag + QStringLiteral("✓ started an empty store at %1").arg(path));
        openError.clear();
        openedNow();
        return;
    }
    openError = error;
    logLine(kTag + QStringLiteral("❌ cannot create %1: %2; values are kept in memory only").arg(path, error));
}

} // namespace tegu
