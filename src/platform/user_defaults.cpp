#include "platform/user_defaults.h"

#include "platform/huge_pages.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sched.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tegu {

// Bytes that a producer makes on first use; the producer runs at most once.
struct UserDefaults::Lazy {
    explicit Lazy(std::function<QByteArray()> fn) : producer(std::move(fn)) {}
    QByteArray get()
    {
        std::call_once(once, [this] {
            if (producer)
                bytes = producer();
            producer = nullptr; // drop captured copies as soon as they served
        });
        return bytes;
    }
    std::once_flag once;
    std::function<QByteArray()> producer;
    QByteArray bytes;
};

qsizetype UserDefaults::Element::size() const
{
    qsizetype total = bytes.size();
    for (const QByteArray& piece : rest)
        total += piece.size();
    return total;
}

namespace {
void appendText(QByteArray& out, const UserDefaults::Element& e)
{
    out += e.bytes;
    for (const QByteArray& piece : e.rest)
        out += piece;
}
} // namespace

QByteArray UserDefaults::Element::text() const
{
    if (rest.isEmpty())
        return bytes;
    QByteArray out;
    out.reserve(size());
    appendText(out, *this);
    return out;
}

namespace {
// "[e1,e2,...]": the text of a list stored by element, as its readers see it.
QByteArray joinElements(const UserDefaults::Elements& elements)
{
    qsizetype total = 2 + std::max<qsizetype>(0, elements.size() - 1);
    for (const UserDefaults::Element& e : elements)
        total += e.size();
    QByteArray out;
    out.reserve(total);
    out += '[';
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ',';
        appendText(out, elements.at(i));
    }
    out += ']';
    return out;
}
} // namespace

// One write of a batch: a value (bytes, producer or elements) or a removal.
struct UserDefaults::Op {
    QString key;
    bool remove = false;
    Kind kind = Kind::Data;
    QByteArray bytes;           // every kind but Text
    QString text;               // Text: encoded by the writer, off the caller's thread
    std::shared_ptr<Lazy> lazy; // Data still to be produced
    bool list = false;          // Data stored one row per element
    Elements elements;

    QByteArray value() const
    {
        if (lazy)
            return lazy->get();
        if (list)
            return joinElements(elements);
        if (kind == Kind::Text && bytes.isEmpty())
            return text.toUtf8();
        return bytes; // for a text: the bytes it was read from, kept when they are not UTF-8
    }
};

namespace {

const QString kTag = QStringLiteral("[UserDefaults] ");

using Kind = UserDefaults::Kind;

// Kind codes on disk; fixed, independent of the enum's order.
int kindCode(Kind k)
{
    switch (k) {
    case Kind::Data: return 0;
    case Kind::Text: return 1;
    case Kind::Bool: return 2;
    case Kind::Int: return 3;
    case Kind::Double: return 4;
    case Kind::Date: return 5;
    }
    return 0;
}

std::optional<Kind> kindFromCode(qint64 code)
{
    switch (code) {
    case 0: return Kind::Data;
    case 1: return Kind::Text;
    case 2: return Kind::Bool;
    case 3: return Kind::Int;
    case 4: return Kind::Double;
    case 5: return Kind::Date;
    default: return std::nullopt;
    }
}

// The row in "defaults" that marks a list stored by element; its elements are in "elements".
constexpr int kElementListCode = 6;
// Room left between the positions of neighbouring elements, so that an element inserted or
// moved between two others takes a free position without renumbering them.
constexpr qint64 kPositionGap = qint64(1) << 32;
// At start-up a store is read in parts of at least this size at once, at most so many.
constexpr qint64 kReadPartBytes = 8 << 20;
constexpr int kMaxReadParts = 4;
// Free pages are given back by rewriting the file once they are at least 1/n of it; fewer are
// left for later writes to reuse rather than rewrite a large file for them.
constexpr qint64 kReclaimShare = 10;
// Free pages given back per step of an incrementally vacuumed file: a write waits at most one step.
constexpr int kReclaimStepPages = 256;
// A rewrite that failed (no room for its copy) is not tried again before this much time passed.
constexpr qint64 kRewriteRetrySecs = 7 * 24 * 3600;
// A write refused because another connection holds the file is tried again after this pause
// (on top of the busy timeout each attempt waits).
constexpr std::chrono::milliseconds kBusyRetryPause{200};
// A finished rewrite is made durable in parts of this size, so that a write coming meanwhile
// does not wait for all of it.
constexpr off_t kSyncPartBytes = 16 << 20;
// An unreadable value larger than this is set aside in parts of this size, so that a write or
// the quit can stop the copy.
constexpr int kAsidePartBytes = 1 << 20;

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

// Whether two elements' texts are equal, however each is cut into pieces. Pieces handed over
// again unchanged share their buffers and compare without reading them.
bool sameText(const UserDefaults::Element& a, const UserDefaults::Element& b)
{
    auto samePiece = [](const QByteArray& x, const QByteArray& y) {
        return x.constData() == y.constData() && x.size() == y.size();
    };
    if (a.rest.size() == b.rest.size() && samePiece(a.bytes, b.bytes)
        && std::equal(a.rest.cbegin(), a.rest.cend(), b.rest.cbegin(), samePiece))
        return true;
    if (a.rest.isEmpty() && b.rest.isEmpty())
        return a.bytes == b.bytes;
    if (a.size() != b.size())
        return false;
    // Walk both sequences of pieces side by side.
    auto pieceOf = [](const UserDefaults::Element& e, qsizetype i) -> const QByteArray& {
        return i == 0 ? e.bytes : e.rest.at(i - 1);
    };
    const qsizetype na = a.rest.size() + 1;
    const qsizetype nb = b.rest.size() + 1;
    qsizetype ia = 0, ib = 0, oa = 0, ob = 0;
    while (ia < na && ib < nb) {
        const QByteArray& pa = pieceOf(a, ia);
        const QByteArray& pb = pieceOf(b, ib);
        const qsizetype n = std::min(pa.size() - oa, pb.size() - ob);
        if (n > 0 && std::memcmp(pa.constData() + oa, pb.constData() + ob, size_t(n)) != 0)
            return false;
        oa += n;
        ob += n;
        if (oa == pa.size()) {
            ++ia;
            oa = 0;
        }
        if (ob == pb.size()) {
            ++ib;
            ob = 0;
        }
    }
    return true;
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

// Scalars are stored as fixed-size little-endian bytes; dates as a double of seconds
// since 2001-01-01 00:00:00 UTC, the reference date of the stored JSON.
constexpr qint64 kReferenceMsecs = 978307200000LL;

QByteArray encodeInt(qint64 v)
{
    QByteArray b(8, Qt::Uninitialized);
    qToLittleEndian<qint64>(v, b.data());
    return b;
}

QByteArray encodeDouble(double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    QByteArray b(8, Qt::Uninitialized);
    qToLittleEndian<quint64>(bits, b.data());
    return b;
}

std::optional<qint64> decodeInt(const QByteArray& b)
{
    if (b.size() != 8)
        return std::nullopt;
    return qFromLittleEndian<qint64>(b.constData());
}

std::optional<double> decodeDouble(const QByteArray& b)
{
    if (b.size() != 8)
        return std::nullopt;
    const quint64 bits = qFromLittleEndian<quint64>(b.constData());
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool wellFormed(Kind kind, const QByteArray& b)
{
    switch (kind) {
    case Kind::Data:
    case Kind::Text: return true;
    case Kind::Bool: return b.size() == 1 && (b[0] == 0 || b[0] == 1);
    case Kind::Int:
    case Kind::Double:
    case Kind::Date: return b.size() == 8;
    }
    return false;
}

QString sqliteText(sqlite3* db, int rc)
{
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(msg)).arg(rc);
}

// The errors that mean the file's content cannot be used (as opposed to a busy lock
// or a missing permission, where the file itself is fine and must stay in place).
bool meansBusy(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool meansUnreadable(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_SCHEMA
        || primary == SQLITE_ERROR || primary == SQLITE_FORMAT || primary == SQLITE_MISMATCH;
}

// Opens (creating when missing) a file with owner-only permissions, so that SQLite,
// which gives its -wal and -shm files the database file's mode, never widens them.
void ensurePrivateFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

void makeCompanionsPrivate(const QString& path)
{
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QString companion = path + QLatin1String(suffix);
        if (QFileInfo::exists(companion))
            paths::makeFilePrivate(companion);
    }
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

} // namespace

struct UserDefaults::Impl {
    // In-memory copy, read from any thread.
    struct Entry {
        Kind kind = Kind::Data;
        QByteArray bytes;      // encoded value of the kinds other than Text; for a Text, the
                               // bytes it was read from when they are not UTF-8
        QString text;          // Text, decoded once
        std::shared_ptr<Lazy> lazy; // Data still to be produced
        bool list = false;     // Data kept as its elements; the bytes are never joined here
        Elements elements;
    };
    // What the writer knows is on disk. The bytes share their buffers with the memory copy.
    struct Stored {
        qint64 position = 0;
        Element element; // its id is the key it is found by
    };
    struct Persisted {
        Kind kind = Kind::Data;
        QByteArray bytes;
        bool list = false;
        QHash<QString, Stored> elements;
    };
    // A row that could not be read: copied to "set_aside" by the first transaction, before
    // any write can replace it.
    struct Unreadable {
        QString key;
        std::optional<QString> elementId;
        QString reason;
    };
    // One statement of a save.
    struct Change {
        enum class Type { PutRow, DeleteRow, PutElement, DeleteElement, DeleteElements };
        Type type;
        QString key;
        QString id;
        int kindCode = 0;
        qint64 position = 0;
        QByteArray bytes;
    };

    QString path;
    ElementLimits limits;
    mutable std::shared_mutex memMutex;
    QHash<QString, Entry> memory;

    // Writer side (owned by the writer thread after start).
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_stmt* putElement = nullptr;
    sqlite3_stmt* delElement = nullptr;
    sqlite3_stmt* delElements = nullptr;
    sqlite3_stmt* asideRow = nullptr;
    sqlite3_stmt* asideElement = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    QHash<QString, Persisted> persisted;
    std::vector<Unreadable> unreadable;
    bool companionsChecked = false;
    std::vector<Op> retry; // writes of a failed transaction, tried again with the next job
    bool retryBusy = false; // they failed because another connection held the file: tried again soon
    bool freshFile = false; // the file held no table when opened
    std::function<void(const std::atomic<bool>&)> rewriteProbe; // writer only, during a rewrite

    // Job queue.
    std::mutex qMutex;
    std::condition_variable qCond;
    std::condition_variable doneCond;
    struct Job {
        qint64 seq;
        std::vector<Op> ops;
        // Values this write replaced in memory: destroyed by the writer, so that freeing
        // a large one never stalls the thread that saved.
        std::vector<Entry> replaced;
        bool sync; // make everything committed so far durable
        bool reclaim; // then give back the log and the free pages
    };
    std::deque<Job> queue;
    bool unsynced = false; // writer only: commits since the last durable point
    bool reclaimPending = false; // writer only: a reclaim waits for the writer to be idle
    qint64 submitted = 0;
    qint64 completed = 0;
    bool stopping = false;
    int flushWaiters = 0;  // callers blocked in flush(); no reclaim starts while there are any
    bool reclaiming = false; // the writer runs a reclaim
    bool reclaimInterruptible = false; // its SQL may be cut short (not while it swaps files)
    bool settingAside = false; // the writer sets aside rows that no write replaced yet
    bool reclaimPutOff = false; // no reclaim starts any more in this run
    // Set by a flush or the close: the running reclaim stops at its next step (interrupted).
    std::atomic<bool> stopReclaim{false};
    std::thread writer;

    mutable std::mutex statsMutex;
    Stats stats;

    bool openDatabase(QString* error, int* rc);
    bool prepareWriter(QString* error, int* rc);
    bool tryOpen(QString* error, int* rc)
    {
        if (openDatabase(error, rc) && loadAll(error, rc) && prepareWriter(error, rc))
            return true;
        closeDatabase();
        return false;
    }
    void closeDatabase();
    bool loadAll(QString* error, int* rc);
    struct Loaded {
        qint64 position;
        Element element;
    };
    struct ElementRead {
        std::vector<std::pair<QString, Loaded>> rows;
        std::vector<Unreadable> bad;
        int rc = SQLITE_OK;
        QString error;
    };
    // Reads on `conn` only, and touches nothing of this object: runs beside the store's thread.
    static void readElements(sqlite3* conn, const QSet<QString>& lists, const ElementLimits& limits, qint64 from,
                             qint64 to, ElementRead* out);
    void open();
    void moveAside();
    void run();
    void plan(const Op& op, std::vector<Change>* changes, QHash<QString, std::optional<Persisted>>* after) const;
    void planElements(const QString& key, const Elements& now, const Persisted* before, std::vector<Change>* changes,
                      Persisted* next) const;
    bool execute(const Change& c);
    bool setAside(const Unreadable& row, const QByteArray& stamp, bool inParts = false);
    bool copyAsideInParts(const Unreadable& row, const QByteArray& stamp, qint64 from, qint64 length);
    void setAsideRest();
    // ending: the process is about to end, and only the rows this write replaces are set aside.
    void persist(std::vector<Op> ops, bool ending = false);
    void sync();
    enum class ReclaimEnd { Done, Stopped, Failed, Skipped };
    ReclaimEnd reclaim();
    ReclaimEnd giveBackInSteps();
    ReclaimEnd rewriteIncremental(qint64 freePages);
    ReclaimEnd swapIn(const QString& copy);
    bool syncCopy(const QString& copy);
    QString rewritePath() const { return path + QStringLiteral(".rewrite"); }
    void removeRewriteLeftovers() const;
    std::optional<qint64> lastRewriteFailure();
    void noteRewriteFailure();
    bool freeShareLarge();
    // Asks a running reclaim to stop, and the setting aside of rows too (qMutex held).
    void stopReclaiming(bool settingAsideToo = false);
    bool step(sqlite3_stmt* s);
};

bool UserDefaults::Impl::openDatabase(QString* error, int* rc)
{
    ensurePrivateFile(path);
    const QByteArray native = QFile::encodeName(path);
    *rc = sqlite3_open_v2(native.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr);
    if (*rc != SQLITE_OK) {
        *error = QStringLiteral("open: ") + sqliteText(db, *rc);
        closeDatabase();
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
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
        || !prepare("INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
                    "SELECT key, NULL, kind, NULL, value, ?2, ?3 FROM defaults WHERE key = ?1",
                    &asideRow)
        || !prepare("INSERT INTO set_aside (key, element_id, kind, position, value, reason, moved_at) "
                    "SELECT key, id, NULL, position, value, ?3, ?4 FROM elements WHERE key = ?1 AND id = ?2",
                    &asideElement)
        || !prepare("BEGIN IMMEDIATE", &begin) || !prepare("COMMIT", &commit) || !prepare("ROLLBACK", &rollback)) {
        closeDatabase();
        return false;
    }
    makeCompanionsPrivate(path);
    return true;
}

void UserDefaults::Impl::closeDatabase()
{
    for (sqlite3_stmt** s : {&upsert, &del, &putElement, &delElement, &delElements, &asideRow, &asideElement, &begin,
                             &commit, &rollback}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

// The number a pragma that reads one gives (-1 when it cannot be read).
static qint64 pragmaNumber(sqlite3* db, const char* pragma)
{
    Stmt read;
    if (sqlite3_prepare_v2(db, pragma, -1, &read.s, nullptr) != SQLITE_OK || sqlite3_step(read.s) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(read.s, 0);
}

// Changes when another connection commits to the file (-1 when it cannot be read).
static qint64 dataVersion(sqlite3* db)
{
    return pragmaNumber(db, "PRAGMA data_version");
}

// The rows of the elements table with from < rowid <= to, in storage order (an ORDER BY would
// copy every value into a sorter; they are sorted once all are read).
void UserDefaults::Impl::readElements(sqlite3* conn, const QSet<QString>& lists, const ElementLimits& limits,
                                      qint64 from, qint64 to, ElementRead* out)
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
        if (sqlite3_column_type(select.s, 4) == SQLITE_NULL) {
            out->bad.push_back({key, id, QStringLiteral("element of %1 bytes, over the %2 bytes an element of this list holds")
                                             .arg(sqlite3_column_int64(select.s, 3))
                                             .arg(limits.value(key))});
            continue;
        }
        const void* blob = sqlite3_column_blob(select.s, 4);
        out->rows.emplace_back(std::move(key),
                               Loaded{sqlite3_column_int64(select.s, 2),
                                      Element{std::move(id), QByteArray(static_cast<const char*>(blob),
                                                                        blob ? sqlite3_column_bytes(select.s, 4) : 0)}});
    }
    if (out->rc != SQLITE_DONE)
        out->error = sqliteText(conn, out->rc);
}

bool UserDefaults::Impl::loadAll(QString* error, int* rc)
{
    auto failed = [&] {
        *error = QStringLiteral("read: ") + sqliteText(db, *rc);
        return false;
    };
    bool hasDefaults = false;
    bool hasElements = false;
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
        const qint64 step = lastRow / qint64(reads.size()) + 1;
        const auto bound = [&](size_t i) {
            return i == 0 ? std::numeric_limits<qint64>::min()
                 : i == reads.size() ? std::numeric_limits<qint64>::max() : qint64(i) * step;
        };
        {
            std::vector<std::thread> threads;
            for (size_t i = 1; i < reads.size(); ++i)
                threads.emplace_back(
                    [&, i] { readElements(others[i - 1], lists, limits, bound(i), bound(i + 1), &reads[i]); });
            readElements(db, lists, limits, bound(0), bound(1), &reads[0]);
            for (std::thread& t : threads)
                t.join();
        }
        for (sqlite3* other : others)
            sqlite3_close(other);
        if (!others.empty() && dataVersion(db) != versionBefore) {
            reads.assign(1, ElementRead{});
            readElements(db, lists, limits, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(),
                         &reads[0]);
        }
        for (ElementRead& read : reads) {
            if (read.rc != SQLITE_DONE && read.rc != SQLITE_OK) {
                *rc = read.rc;
                *error = QStringLiteral("read: ") + read.error;
                return false;
            }
            for (auto& [key, loaded] : read.rows)
                listRows[key].push_back(std::move(loaded));
            bad.insert(bad.end(), read.bad.begin(), read.bad.end());
        }
    }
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
            p.elements.insert(l.element.id, Stored{l.position, l.element});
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

void UserDefaults::Impl::moveAside()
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
    if (ok)
        logLine(kTag + QStringLiteral("⚠️ unreadable store kept as %1").arg(target));
    else
        logLine(kTag + QStringLiteral("❌ could not move the unreadable store aside: %1").arg(path));
}

void UserDefaults::Impl::open()
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder) && !paths::ensurePrivateDir(folder)) {
        logLine(kTag + QStringLiteral("❌ cannot create the folder %1; values are kept in memory only")
                    .arg(folder));
        return;
    }
    // A copy left by a rewrite that did not end (the process was killed) is of no use.
    removeRewriteLeftovers();
    QString error;
    int rc = SQLITE_OK;
    if (tryOpen(&error, &rc))
        return;
    logLine(kTag + QStringLiteral("❌ cannot read %1: %2").arg(path, error));
    if (!meansUnreadable(rc) || !QFileInfo(path).isFile()) {
        logLine(kTag + QStringLiteral("❌ values are kept in memory only"));
        return;
    }
    moveAside();
    if (tryOpen(&error, &rc)) {
        logLine(kTag + QStringLiteral("✓ started an empty store at %1").arg(path));
        return;
    }
    logLine(kTag + QStringLiteral("❌ cannot create %1: %2; values are kept in memory only").arg(path, error));
}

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
        if (!was || was->position != position[size_t(i)] || !sameText(was->element, e))
            changes->push_back({Type::PutElement, key, e.id, 0, position[size_t(i)], e.text()});
        // The caller's buffers are kept, also for equal bytes: the next save compares pointers.
        next->elements.insert(e.id, Stored{position[size_t(i)], e});
    }
    if (wasList)
        for (auto it = before->elements.cbegin(); it != before->elements.cend(); ++it)
            if (!next->elements.contains(it.key()))
                changes->push_back({Type::DeleteElement, key, it.key(), 0, 0, {}});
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
        sqlite3_bind_text(putElement, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(putElement, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(putElement, 3, c.position);
        sqlite3_bind_blob64(putElement, 4, bytes, sqlite3_uint64(c.bytes.size()), SQLITE_STATIC);
        return step(putElement);
    case Type::DeleteElement:
        sqlite3_bind_text(delElement, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_text(delElement, 2, id.constData(), int(id.size()), SQLITE_STATIC);
        return step(delElement);
    case Type::DeleteElements:
        sqlite3_bind_text(delElements, 1, key.constData(), int(key.size()), SQLITE_STATIC);
        return step(delElements);
    }
    return false;
}

namespace {
std::mutex g_probeMutex;
std::function<void(const std::atomic<bool>&)> g_rewriteProbe;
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
    return step(asideElement) && execute({Change::Type::DeleteElement, row.key, *row.elementId, 0, 0, {}});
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
    return row.elementId ? execute({Change::Type::DeleteElement, row.key, *row.elementId, 0, 0, {}})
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
    {
        std::lock_guard lock(g_probeMutex);
        rewriteProbe = g_rewriteProbe;
    }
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

void UserDefaults::Impl::persist(std::vector<Op> ops, bool ending)
{
    if (!db)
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
                    || ((c.type == Change::Type::PutElement || c.type == Change::Type::DeleteElement)
                        && c.id == *row.elementId);
            });
        };
        const auto kept = std::stable_partition(unreadable.begin(), unreadable.end(),
                                                [&](const Unreadable& row) { return !replaced(row); });
        aside.assign(std::make_move_iterator(kept), std::make_move_iterator(unreadable.end()));
        unreadable.erase(kept, unreadable.end());
    }
    const auto setAsideTheRest = qScopeGuard([&] {
        if (!ending && retry.empty())
            setAsideRest();
    });
    if (changes.empty() && aside.empty())
        return;

    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    bool ok = step(begin);
    const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8();
    for (const Unreadable& row : aside)
        ok = ok && setAside(row, stamp);
    qint64 bytesWritten = 0;
    qint64 elementsWritten = 0;
    for (const Change& c : changes) {
        if (!ok)
            break;
        ok = execute(c);
        if (c.type == Change::Type::PutRow || c.type == Change::Type::PutElement)
            bytesWritten += c.bytes.size();
        if (c.type == Change::Type::PutElement)
            ++elementsWritten;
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
        logLine(kTag + QStringLiteral("❌ saving %1 value(s) failed: %2").arg(after.size()).arg(error));
        // Try the same writes again with the next job; what did not change is skipped then.
        // A file held by another connection is tried again without waiting for one.
        retry = std::move(ops);
        retryBusy = meansBusy(failure);
        unreadable.insert(unreadable.begin(), std::make_move_iterator(aside.begin()),
                          std::make_move_iterator(aside.end()));
        std::lock_guard lock(statsMutex);
        ++stats.failedTransactions;
        stats.writerNanos += nanos;
        return;
    }
    for (auto it = after.begin(); it != after.end(); ++it) {
        if (it->has_value())
            persisted.insert(it.key(), std::move(**it));
        else
            persisted.remove(it.key());
    }
    retryBusy = false;
    const qint64 setAsideRows = qint64(aside.size());
    if (setAsideRows > 0)
        logLine(kTag + QStringLiteral("⚠️ %1 unreadable stored value(s) kept in the set_aside table")
                    .arg(setAsideRows));
    unsynced = true;
    reclaimPending = reclaimPending || setAsideRows > 0;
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

// Commits use synchronous=NORMAL: atomic and safe when the process dies, but the last
// ones may be lost with the power. A checkpoint syncs the log and the file.
void UserDefaults::Impl::sync()
{
    if (!db || !unsynced)
        return;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        logLine(kTag + QStringLiteral("⚠️ checkpoint failed: %1").arg(sqliteText(db, rc)));
    unsynced = false;
}

void UserDefaults::setRewriteProbe(std::function<void(const std::atomic<bool>& stopAsked)> probe)
{
    std::lock_guard lock(g_probeMutex);
    g_rewriteProbe = std::move(probe);
}

bool UserDefaults::Impl::freeShareLarge()
{
    const qint64 pages = pragmaNumber(db, "PRAGMA page_count");
    const qint64 freePages = pragmaNumber(db, "PRAGMA freelist_count");
    return freePages > 0 && pages > 0 && freePages * kReclaimShare >= pages;
}

void UserDefaults::Impl::stopReclaiming(bool settingAsideToo)
{
    if (!reclaiming && !(settingAside && settingAsideToo))
        return;
    stopReclaim = true;
    // Also ends a checkpoint under way; the writer's own steps look at stopReclaim.
    if (reclaimInterruptible && db) // db is not read while the writer swaps it
        sqlite3_interrupt(db);
}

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
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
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
    {
        std::lock_guard lock(g_probeMutex);
        rewriteProbe = g_rewriteProbe;
    }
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
    const QString copy = rewritePath();
    removeRewriteLeftovers();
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
    return swapIn(copy);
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
UserDefaults::Impl::ReclaimEnd UserDefaults::Impl::swapIn(const QString& copy)
{
    {
        std::lock_guard lock(qMutex);
        reclaimInterruptible = false; // the few steps left are short; cut, they would waste the copy
    }
    int logFrames = -1;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, nullptr);
    if (rc != SQLITE_OK || logFrames != 0) {
        removeRewriteLeftovers();
        if ((rc & 0xff) == SQLITE_INTERRUPT)
            return ReclaimEnd::Stopped;
        logLine(kTag + QStringLiteral("⚠️ the rewritten store is not put in place: its log could not be emptied (%1)")
                    .arg(sqliteText(db, rc)));
        return ReclaimEnd::Failed;
    }
    closeDatabase();
    // Our connection was the last one when closing removed the log and its index; another one
    // (another process) would go on with the old file.
    const bool alone = !QFileInfo::exists(path + QStringLiteral("-wal")) && !QFileInfo::exists(path + QStringLiteral("-shm"));
    bool swapped = false;
    if (alone && ::rename(QFile::encodeName(copy).constData(), QFile::encodeName(path).constData()) == 0) {
        swapped = true;
        const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    removeRewriteLeftovers();
    QString error;
    if (!openDatabase(&error, &rc) || !prepareWriter(&error, &rc)) {
        closeDatabase();
        logLine(kTag + QStringLiteral("❌ cannot open %1 again after its rewrite: %2; values are kept in memory only")
                    .arg(path, error));
        return ReclaimEnd::Failed;
    }
    companionsChecked = false;
    unsynced = false;
    if (!swapped) {
        logLine(kTag + QStringLiteral("⚠️ the rewritten store is not put in place: another connection holds it"));
        return ReclaimEnd::Failed;
    }
    sqlite3_exec(db, "DROP TABLE IF EXISTS rewrite_failures", nullptr, nullptr, nullptr);
    return ReclaimEnd::Done;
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

namespace {
UserDefaults::ElementLimits& standardElementLimits()
{
    static UserDefaults::ElementLimits limits;
    return limits;
}
} // namespace

UserDefaults& UserDefaults::standard()
{
    // Touch the log's own statics first, so that they outlive the store at exit
    // (its destructor may still have a failure to report).
    static const bool logReady = [] {
        LogCapture warmUp;
        return true;
    }();
    Q_UNUSED(logReady);
    static UserDefaults store(QDir(paths::dataRoot()).filePath(QStringLiteral("defaults.sqlite3")),
                              standardElementLimits());
    return store;
}

void UserDefaults::setStandardElementLimits(ElementLimits limits) { standardElementLimits() = std::move(limits); }

UserDefaults::UserDefaults(const QString& filePath, ElementLimits limits) : d(std::make_unique<Impl>())
{
    d->path = QFileInfo(filePath).absoluteFilePath();
    d->limits = std::move(limits);
    d->open();
    d->writer = std::thread([this] { d->run(); });
}

UserDefaults::~UserDefaults()
{
    flush(Reclaim::atNextStart);
    {
        std::lock_guard lock(d->qMutex);
        d->stopping = true;
    }
    d->qCond.notify_all();
    d->writer.join();
    d->closeDatabase();
}

bool UserDefaults::contains(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    return d->memory.contains(key);
}

std::optional<UserDefaults::Kind> UserDefaults::kind(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    const auto it = d->memory.constFind(key);
    if (it == d->memory.cend())
        return std::nullopt;
    return it->kind;
}

std::optional<QByteArray> UserDefaults::data(const QString& key) const
{
    std::shared_ptr<Lazy> lazy;
    Elements elements;
    {
        std::shared_lock lock(d->memMutex);
        const auto it = d->memory.constFind(key);
        if (it == d->memory.cend() || it->kind != Kind::Data)
            return std::nullopt;
        if (it->list)
            elements = it->elements;
        else if (!it->lazy)
            return it->bytes;
        else
            lazy = it->lazy;
    }
    // Produced or joined outside the lock: a slow reader must not block other readers or writers.
    if (!lazy)
        return joinElements(elements);
    return lazy->get();
}

std::optional<UserDefaults::Elements> UserDefaults::elements(const QString& key) const
{
    Elements out;
    {
        std::shared_lock lock(d->memMutex);
        const auto it = d->memory.constFind(key);
        if (it == d->memory.cend() || !it->list)
            return std::nullopt;
        out = it->elements;
    }
    // Joined outside the lock, like data().
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i).rest.isEmpty())
            continue;
        Element& e = out[i];
        e.bytes = e.text();
        e.rest.clear();
    }
    return out;
}

std::optional<QString> UserDefaults::string(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    const auto it = d->memory.constFind(key);
    if (it == d->memory.cend() || it->kind != Kind::Text)
        return std::nullopt;
    return it->text;
}

std::optional<bool> UserDefaults::boolean(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    const auto it = d->memory.constFind(key);
    if (it == d->memory.cend() || it->kind != Kind::Bool)
        return std::nullopt;
    return it->bytes.at(0) != 0;
}

std::optional<qint64> UserDefaults::integer(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    const auto it = d->memory.constFind(key);
    if (it == d->memory.cend() || it->kind != Kind::Int)
        return std::nullopt;
    return decodeInt(it->bytes);
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    const auto it = d->memory.constFind(key);
    if (it == d->memory.cend() || it->kind != Kind::Double)
        return std::nullopt;
    return decodeDouble(it->bytes);
}

std::optional<QDateTime> UserDefaults::date(const QString& key) const
{
    std::shared_lock lock(d->memMutex);
    const auto it = d->memory.constFind(key);
    if (it == d->memory.cend() || it->kind != Kind::Date)
        return std::nullopt;
    const auto seconds = decodeDouble(it->bytes);
    // Beyond about 285,000 years the milliseconds would overflow.
    if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 9e12)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(kReferenceMsecs + std::llround(*seconds * 1000.0), Qt::UTC);
}

QStringList UserDefaults::keys() const
{
    std::shared_lock lock(d->memMutex);
    return d->memory.keys();
}

std::optional<UserDefaults::RawValue> UserDefaults::rawValue(const QString& key) const
{
    {
        std::shared_lock lock(d->memMutex);
        const auto it = d->memory.constFind(key);
        if (it == d->memory.cend())
            return std::nullopt;
        if (it->kind == Kind::Text)
            return RawValue{Kind::Text, it->bytes.isEmpty() ? it->text.toUtf8() : it->bytes};
        if (it->kind != Kind::Data || (!it->list && !it->lazy))
            return RawValue{it->kind, it->bytes};
    }
    // Joined or produced outside the lock, like data().
    const auto bytes = data(key);
    if (!bytes)
        return std::nullopt;
    return RawValue{Kind::Data, *bytes};
}

namespace {
UserDefaults::Op makeOp(const QString& key, UserDefaults::Kind kind, QByteArray bytes)
{
    UserDefaults::Op op;
    op.key = key;
    op.kind = kind;
    op.bytes = std::move(bytes);
    return op;
}

std::optional<QByteArray> encodeDate(const QDateTime& v)
{
    if (!v.isValid())
        return std::nullopt;
    return encodeDouble(double(v.toMSecsSinceEpoch() - kReferenceMsecs) / 1000.0);
}

QByteArray encodeBool(bool v)
{
    return QByteArray(1, v ? char(1) : char(0));
}
} // namespace

void UserDefaults::setData(const QString& key, const QByteArray& v)
{
    auto b = batch();
    b.setData(key, v);
}

void UserDefaults::setElements(const QString& key, const Elements& v)
{
    auto b = batch();
    b.setElements(key, v);
}

void UserDefaults::setString(const QString& key, const QString& v)
{
    auto b = batch();
    b.setString(key, v);
}

void UserDefaults::setBool(const QString& key, bool v)
{
    auto b = batch();
    b.setBool(key, v);
}

void UserDefaults::setInteger(const QString& key, qint64 v)
{
    auto b = batch();
    b.setInteger(key, v);
}

void UserDefaults::setDouble(const QString& key, double v)
{
    auto b = batch();
    b.setDouble(key, v);
}

void UserDefaults::setDate(const QString& key, const QDateTime& v)
{
    auto b = batch();
    b.setDate(key, v);
}

void UserDefaults::remove(const QString& key)
{
    auto b = batch();
    b.remove(key);
}

UserDefaults::Batch UserDefaults::batch()
{
    return Batch(this);
}

void UserDefaults::apply(std::vector<Op> ops)
{
    if (ops.empty())
        return;
    std::vector<Impl::Entry> replaced;
    {
        std::unique_lock lock(d->memMutex);
        for (const Op& op : ops) {
            const auto it = d->memory.find(op.key);
            if (op.remove) {
                if (it != d->memory.end()) {
                    replaced.push_back(std::move(*it));
                    d->memory.erase(it);
                }
                continue;
            }
            Impl::Entry e;
            e.kind = op.kind;
            e.bytes = op.bytes;
            e.text = op.text;
            e.lazy = op.lazy;
            e.list = op.list;
            e.elements = op.elements;
            if (it != d->memory.end()) {
                replaced.push_back(std::move(*it));
                *it = std::move(e);
            } else {
                d->memory.insert(op.key, std::move(e));
            }
        }
        // Queued in the order the memory changed, also when several threads write.
        std::lock_guard qLock(d->qMutex);
        d->queue.push_back({++d->submitted, std::move(ops), std::move(replaced), false, false});
        // A write never waits for space to be given back nor for rows set aside that it does not
        // replace: either goes on once it is in.
        d->stopReclaiming(true);
    }
    d->qCond.notify_one();
}

void UserDefaults::flush(Reclaim reclaim)
{
    std::unique_lock lock(d->qMutex);
    const qint64 target = ++d->submitted;
    d->queue.push_back({target, {}, {}, true, false});
    ++d->flushWaiters;
    d->reclaimPutOff = d->reclaimPutOff || reclaim == Reclaim::atNextStart;
    d->stopReclaiming(reclaim == Reclaim::atNextStart);
    d->qCond.notify_one();
    d->doneCond.wait(lock, [&] { return d->completed >= target; });
    // The last one leaves a reclaim that is due free to start.
    if (--d->flushWaiters == 0) {
        lock.unlock();
        d->qCond.notify_one();
    }
}

void UserDefaults::reclaimSpace()
{
    {
        std::lock_guard lock(d->qMutex);
        d->queue.push_back({++d->submitted, {}, {}, false, true});
    }
    d->qCond.notify_one();
}

UserDefaults::Stats UserDefaults::stats() const
{
    std::lock_guard lock(d->statsMutex);
    return d->stats;
}

QString UserDefaults::filePath() const
{
    return d->path;
}

bool UserDefaults::isPersistent() const
{
    return d->db != nullptr;
}

// Batch

UserDefaults::Batch::Batch(UserDefaults* owner) : m_owner(owner) {}

UserDefaults::Batch::Batch(Batch&& other) noexcept
    : m_owner(other.m_owner), m_ops(std::move(other.m_ops))
{
    other.m_ops.clear();
}

UserDefaults::Batch::~Batch()
{
    commit();
}

void UserDefaults::Batch::setData(const QString& key, const QByteArray& v)
{
    m_ops.push_back(makeOp(key, Kind::Data, v));
}

void UserDefaults::Batch::setDataProducer(const QString& key, std::function<QByteArray()> producer)
{
    Op op = makeOp(key, Kind::Data, {});
    op.lazy = std::make_shared<Lazy>(std::move(producer));
    m_ops.push_back(std::move(op));
}

void UserDefaults::Batch::setElements(const QString& key, const Elements& v)
{
    Op op = makeOp(key, Kind::Data, {});
    op.list = true;
    op.elements = v;
    m_ops.push_back(std::move(op));
}

void UserDefaults::Batch::setString(const QString& key, const QString& v)
{
    Op op = makeOp(key, Kind::Text, {});
    op.text = v;
    m_ops.push_back(std::move(op));
}

void UserDefaults::Batch::setBool(const QString& key, bool v)
{
    m_ops.push_back(makeOp(key, Kind::Bool, encodeBool(v)));
}

void UserDefaults::Batch::setInteger(const QString& key, qint64 v)
{
    m_ops.push_back(makeOp(key, Kind::Int, encodeInt(v)));
}

void UserDefaults::Batch::setDouble(const QString& key, double v)
{
    m_ops.push_back(makeOp(key, Kind::Double, encodeDouble(v)));
}

void UserDefaults::Batch::setDate(const QString& key, const QDateTime& v)
{
    const auto bytes = encodeDate(v);
    if (!bytes) {
        logLine(kTag + QStringLiteral("⚠️ invalid date not stored for key %1").arg(key));
        return;
    }
    m_ops.push_back(makeOp(key, Kind::Date, *bytes));
}

void UserDefaults::Batch::setRawValue(const QString& key, const RawValue& v)
{
    if (!wellFormed(v.kind, v.bytes)) {
        logLine(kTag + QStringLiteral("⚠️ %1 bytes do not fit kind %2; not stored for key %3")
                    .arg(v.bytes.size()).arg(kindCode(v.kind)).arg(key));
        return;
    }
    if (v.kind != Kind::Text) {
        m_ops.push_back(makeOp(key, v.kind, v.bytes));
        return;
    }
    Op op = makeOp(key, Kind::Text, QUtf8StringView(v.bytes).isValidUtf8() ? QByteArray() : v.bytes);
    op.text = QString::fromUtf8(v.bytes);
    m_ops.push_back(std::move(op));
}

void UserDefaults::Batch::remove(const QString& key)
{
    Op op;
    op.key = key;
    op.remove = true;
    m_ops.push_back(std::move(op));
}

void UserDefaults::Batch::commit()
{
    if (m_ops.empty())
        return;
    std::vector<Op> ops;
    ops.swap(m_ops);
    m_owner->apply(std::move(ops));
}

} // namespace tegu
