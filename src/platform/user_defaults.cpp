#include "platform/user_defaults.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QtEndian>

#include <sqlite3.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// One write of a batch: a value (bytes or producer) or a removal.
struct UserDefaults::Op {
    QString key;
    bool remove = false;
    Kind kind = Kind::Data;
    QByteArray bytes;           // every kind but Text
    QString text;               // Text: encoded by the writer, off the caller's thread
    std::shared_ptr<Lazy> lazy; // Data still to be produced

    QByteArray value() const
    {
        if (lazy)
            return lazy->get();
        return kind == Kind::Text ? text.toUtf8() : bytes;
    }
};

namespace {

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
        QByteArray bytes;      // encoded value of the kinds other than Text
        QString text;          // Text, decoded once
        std::shared_ptr<Lazy> lazy; // Data still to be produced
    };
    // What the writer knows is on disk.
    struct Persisted {
        Kind kind;
        QByteArray bytes;
    };

    QString path;
    mutable std::shared_mutex memMutex;
    QHash<QString, Entry> memory;

    // Writer side (owned by the writer thread after start).
    sqlite3* db = nullptr;
    sqlite3_stmt* upsert = nullptr;
    sqlite3_stmt* del = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    QHash<QString, Persisted> persisted;
    bool companionsChecked = false;
    std::vector<Op> retry; // writes of a failed transaction, tried again with the next job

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
    };
    std::deque<Job> queue;
    bool unsynced = false; // writer only: commits since the last durable point
    qint64 submitted = 0;
    qint64 completed = 0;
    bool stopping = false;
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
    void open();
    void moveAside();
    void run();
    void persist(std::vector<Op> ops);
    void sync();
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
        "CREATE TABLE IF NOT EXISTS defaults (key TEXT PRIMARY KEY NOT NULL, kind INTEGER NOT NULL, value BLOB)",
    };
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
        || !prepare("DELETE FROM defaults WHERE key = ?1", &del) || !prepare("BEGIN IMMEDIATE", &begin)
        || !prepare("COMMIT", &commit) || !prepare("ROLLBACK", &rollback)) {
        closeDatabase();
        return false;
    }
    makeCompanionsPrivate(path);
    return true;
}

void UserDefaults::Impl::closeDatabase()
{
    for (sqlite3_stmt** s : {&upsert, &del, &begin, &commit, &rollback}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

bool UserDefaults::Impl::loadAll(QString* error, int* rc)
{
    {
        // Also the first read of the file: a file that is no database fails here.
        Stmt exists;
        *rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'defaults'", -1,
                                 &exists.s, nullptr);
        if (*rc == SQLITE_OK)
            *rc = sqlite3_step(exists.s);
        if (*rc == SQLITE_DONE) { // a new file
            *rc = SQLITE_OK;
            return true;
        }
        if (*rc != SQLITE_ROW) {
            *error = QStringLiteral("read: ") + sqliteText(db, *rc);
            return false;
        }
    }
    Stmt select;
    *rc = sqlite3_prepare_v2(db, "SELECT key, kind, value FROM defaults", -1, &select.s, nullptr);
    if (*rc != SQLITE_OK) {
        *error = QStringLiteral("read: ") + sqliteText(db, *rc);
        return false;
    }
    QHash<QString, Persisted> rows;
    int skipped = 0;
    while ((*rc = sqlite3_step(select.s)) == SQLITE_ROW) {
        const auto* keyText = reinterpret_cast<const char*>(sqlite3_column_text(select.s, 0));
        const QString key = QString::fromUtf8(keyText, sqlite3_column_bytes(select.s, 0));
        const auto kind = kindFromCode(sqlite3_column_int64(select.s, 1));
        const void* blob = sqlite3_column_blob(select.s, 2);
        const QByteArray bytes(static_cast<const char*>(blob), blob ? sqlite3_column_bytes(select.s, 2) : 0);
        if (!kind || !wellFormed(*kind, bytes)) {
            ++skipped;
            continue;
        }
        rows.insert(key, Persisted{*kind, bytes});
    }
    if (*rc != SQLITE_DONE) {
        *error = QStringLiteral("read: ") + sqliteText(db, *rc);
        return false;
    }
    *rc = SQLITE_OK;
    if (skipped > 0)
        logLine(QStringLiteral("[UserDefaults] ⚠️ %1 stored value(s) of unknown form ignored").arg(skipped));
    persisted = rows;
    QHash<QString, Entry> mem;
    mem.reserve(rows.size());
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        Entry e;
        e.kind = it->kind;
        if (e.kind == Kind::Text)
            e.text = QString::fromUtf8(it->bytes);
        else
            e.bytes = it->bytes;
        mem.insert(it.key(), e);
    }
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
        logLine(QStringLiteral("[UserDefaults] ⚠️ unreadable store kept as %1").arg(target));
    else
        logLine(QStringLiteral("[UserDefaults] ❌ could not move the unreadable store aside: %1").arg(path));
}

void UserDefaults::Impl::open()
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder) && !paths::ensurePrivateDir(folder)) {
        logLine(QStringLiteral("[UserDefaults] ❌ cannot create the folder %1; values are kept in memory only")
                    .arg(folder));
        return;
    }
    QString error;
    int rc = SQLITE_OK;
    if (tryOpen(&error, &rc))
        return;
    logLine(QStringLiteral("[UserDefaults] ❌ cannot read %1: %2").arg(path, error));
    if (!meansUnreadable(rc) || !QFileInfo(path).isFile()) {
        logLine(QStringLiteral("[UserDefaults] ❌ values are kept in memory only"));
        return;
    }
    moveAside();
    if (tryOpen(&error, &rc)) {
        logLine(QStringLiteral("[UserDefaults] ✓ started an empty store at %1").arg(path));
        return;
    }
    logLine(QStringLiteral("[UserDefaults] ❌ cannot create %1: %2; values are kept in memory only").arg(path, error));
}

bool UserDefaults::Impl::step(sqlite3_stmt* s)
{
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void UserDefaults::Impl::persist(std::vector<Op> ops)
{
    if (!db)
        return; // memory only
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

    struct Change {
        QString key;
        bool remove;
        Kind kind;
        QByteArray bytes;
    };
    std::vector<Change> changes;
    for (const Op& op : ops) {
        const auto it = persisted.constFind(op.key);
        if (op.remove) {
            if (it != persisted.cend())
                changes.push_back({op.key, true, Kind::Data, {}});
            continue;
        }
        const QByteArray bytes = op.value();
        if (it != persisted.cend() && it->kind == op.kind && it->bytes == bytes)
            continue;
        changes.push_back({op.key, false, op.kind, bytes});
    }
    if (changes.empty())
        return;

    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    bool ok = step(begin);
    for (const Change& c : changes) {
        if (!ok)
            break;
        const QByteArray key = c.key.toUtf8();
        if (c.remove) {
            sqlite3_bind_text(del, 1, key.constData(), int(key.size()), SQLITE_STATIC);
            ok = step(del);
        } else {
            sqlite3_bind_text(upsert, 1, key.constData(), int(key.size()), SQLITE_STATIC);
            sqlite3_bind_int(upsert, 2, kindCode(c.kind));
            // Never bind a null pointer: an empty value is an empty blob, not NULL.
            sqlite3_bind_blob64(upsert, 3, c.bytes.isEmpty() ? "" : c.bytes.constData(), sqlite3_uint64(c.bytes.size()),
                                SQLITE_STATIC);
            ok = step(upsert);
        }
    }
    QString error;
    if (ok) {
        ok = step(commit);
        if (!ok)
            error = sqliteText(db, sqlite3_errcode(db));
    } else {
        error = sqliteText(db, sqlite3_errcode(db));
    }
    if (!ok) {
        if (!sqlite3_get_autocommit(db))
            step(rollback);
        logLine(QStringLiteral("[UserDefaults] ❌ saving %1 value(s) failed: %2").arg(changes.size()).arg(error));
        // Try the same keys again with the next write.
        for (const Change& c : changes) {
            Op op;
            op.key = c.key;
            op.remove = c.remove;
            op.kind = c.kind;
            if (c.kind == Kind::Text)
                op.text = QString::fromUtf8(c.bytes);
            else
                op.bytes = c.bytes;
            retry.push_back(std::move(op));
        }
        std::lock_guard lock(statsMutex);
        ++stats.failedTransactions;
        return;
    }
    for (Change& c : changes) {
        if (c.remove)
            persisted.remove(c.key);
        else
            persisted.insert(c.key, Persisted{c.kind, std::move(c.bytes)});
    }
    unsynced = true;
    if (!companionsChecked) { // created by the first write, with the database file's mode
        makeCompanionsPrivate(path);
        companionsChecked = true;
    }
    const sqlite3_int64 rows = sqlite3_total_changes64(db) - changesBefore;
    std::lock_guard lock(statsMutex);
    stats.rowsWritten += qint64(rows);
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
        logLine(QStringLiteral("[UserDefaults] ⚠️ checkpoint failed: %1").arg(sqliteText(db, rc)));
    unsynced = false;
}

// Everything queued when the writer gets to it is written as one transaction: when
// saves come faster than a large value can be written, only the newest one is.
void UserDefaults::Impl::run()
{
    {
        // Background work: woken by a save, the writer must not preempt the thread that
        // saved (it did, for ~0.1 ms, when both last ran on the same core). Same CPU share.
        sched_param param{};
        ::sched_setscheduler(0, SCHED_BATCH, &param);
    }
    for (;;) {
        std::deque<Job> jobs;
        {
            std::unique_lock lock(qMutex);
            qCond.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return; // stopping and drained
            while (!queue.empty()) {
                jobs.push_back(std::move(queue.front()));
                queue.pop_front();
            }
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
        }
        const qint64 done = jobs.back().seq;
        jobs.clear();
        persist(std::move(ops));
        if (wantSync)
            sync();
        {
            std::lock_guard lock(qMutex);
            completed = done;
        }
        doneCond.notify_all();
    }
}

UserDefaults& UserDefaults::standard()
{
    // Touch the log's own statics first, so that they outlive the store at exit
    // (its destructor may still have a failure to report).
    static const bool logReady = [] {
        LogCapture warmUp;
        return true;
    }();
    Q_UNUSED(logReady);
    static UserDefaults store(QDir(paths::dataRoot()).filePath(QStringLiteral("defaults.sqlite3")));
    return store;
}

UserDefaults::UserDefaults(const QString& filePath) : d(std::make_unique<Impl>())
{
    d->path = QFileInfo(filePath).absoluteFilePath();
    d->open();
    d->writer = std::thread([this] { d->run(); });
}

UserDefaults::~UserDefaults()
{
    flush();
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
    {
        std::shared_lock lock(d->memMutex);
        const auto it = d->memory.constFind(key);
        if (it == d->memory.cend() || it->kind != Kind::Data)
            return std::nullopt;
        if (!it->lazy)
            return it->bytes;
        lazy = it->lazy;
    }
    // Produced outside the lock: a slow producer must not block other readers or writers.
    return lazy->get();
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
            if (it != d->memory.end()) {
                replaced.push_back(std::move(*it));
                *it = std::move(e);
            } else {
                d->memory.insert(op.key, std::move(e));
            }
        }
        // Queued in the order the memory changed, also when several threads write.
        std::lock_guard qLock(d->qMutex);
        d->queue.push_back({++d->submitted, std::move(ops), std::move(replaced), false});
    }
    d->qCond.notify_one();
}

void UserDefaults::flush()
{
    std::unique_lock lock(d->qMutex);
    const qint64 target = ++d->submitted;
    d->queue.push_back({target, {}, {}, true});
    d->qCond.notify_one();
    d->doneCond.wait(lock, [&] { return d->completed >= target; });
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
        logLine(QStringLiteral("[UserDefaults] ⚠️ invalid date not stored for key %1").arg(key));
        return;
    }
    m_ops.push_back(makeOp(key, Kind::Date, *bytes));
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
