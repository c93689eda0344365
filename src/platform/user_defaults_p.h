#pragma once
// The store's private side, shared by the files of its jobs: loading (user_defaults_load),
// planning and writing a save (user_defaults_save), setting unreadable rows aside
// (user_defaults_aside), the writer's loop and its retries (user_defaults_writer), giving
// room back in steps (user_defaults_reclaim) and the rewrite of an older file into a copy
// swapped in (user_defaults_conversion). Not for use outside src/platform.

#include "platform/user_defaults.h"

#include "platform/paths.h"
#include "platform/store_access.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QString>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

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

namespace user_defaults_detail {
// "[e1,e2,...]": the text of a list stored by element, as its readers see it.
QByteArray joinElements(const UserDefaults::Elements& elements);
} // namespace user_defaults_detail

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
            return user_defaults_detail::joinElements(elements);
        if (kind == Kind::Text && bytes.isEmpty())
            return text.toUtf8();
        return bytes; // for a text: the bytes it was read from, kept when they are not UTF-8
    }
};

namespace user_defaults_detail {

using Kind = UserDefaults::Kind;

// Kind codes on disk; fixed, independent of the enum's order.
inline int kindCode(Kind k)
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

inline std::optional<Kind> kindFromCode(qint64 code)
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

inline bool wellFormed(Kind kind, const QByteArray& b)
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

inline QString sqliteText(sqlite3* db, int rc)
{
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(msg)).arg(rc);
}

// The errors that mean the file's content cannot be used (as opposed to a busy lock
// or a missing permission, where the file itself is fine and must stay in place).
inline bool meansBusy(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

inline bool meansUnreadable(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_SCHEMA
        || primary == SQLITE_ERROR || primary == SQLITE_FORMAT || primary == SQLITE_MISMATCH;
}

// Opens (creating when missing) a file with owner-only permissions, so that SQLite,
// which gives its -wal and -shm files the database file's mode, never widens them.
inline void ensurePrivateFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

inline void makeCompanionsPrivate(const QString& path)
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

// The number a pragma that reads one gives (-1 when it cannot be read).
inline qint64 pragmaNumber(sqlite3* db, const char* pragma)
{
    Stmt read;
    if (sqlite3_prepare_v2(db, pragma, -1, &read.s, nullptr) != SQLITE_OK || sqlite3_step(read.s) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(read.s, 0);
}

// Changes when another connection commits to the file (-1 when it cannot be read).
inline qint64 dataVersion(sqlite3* db)
{
    return pragmaNumber(db, "PRAGMA data_version");
}

// The probe that setRewriteProbe() installed (empty for none), for a rewrite or a setting aside
// that starts now.
std::function<void(const std::atomic<bool>&)> installedRewriteProbe();
// The probe that setLogMendProbe() installed (empty for none).
std::function<void(UserDefaults::LogMendStep)> installedLogMendProbe();

} // namespace user_defaults_detail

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
        // Stored in parts: where each part ends in the text (the first part is the element's row,
        // the others rows of element_parts numbered from 1). Empty: the text is the row's whole.
        QList<qsizetype> partEnds;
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
        QByteArray tail = {}; // see UnreadableRow
    };
    // One statement of a save.
    struct Change {
        // PutPart: part `position` of element `id`; DeleteParts: its parts from number `position` on.
        enum class Type { PutRow, DeleteRow, PutElement, DeleteElement, DeleteElements, PutPart, DeleteParts };
        Type type;
        QString key;
        QString id;
        int kindCode = 0;
        qint64 position = 0;
        QByteArray bytes;
    };

    // Written by the writer alone (a lost file made again beside another process's), read by
    // others under pathMutex.
    QString path;
    QString keptForAnother; // see UserDefaults::keptForAnother()
    // Locks the file beside another process's store while this process writes it, so that a start
    // never offers to take it meanwhile. Kept open until the store closes: closing it would drop
    // the database's own locks on that file.
    int besideLock = -1;
    mutable std::mutex pathMutex;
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
    sqlite3_stmt* putPart = nullptr;
    sqlite3_stmt* delParts = nullptr;     // of one element, from a part number on
    sqlite3_stmt* delListParts = nullptr; // of every element of a list
    sqlite3_stmt* asideRow = nullptr;
    sqlite3_stmt* asideElement = nullptr;
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* rollback = nullptr;
    QHash<QString, Persisted> persisted;
    std::vector<Unreadable> unreadable;
    bool companionsChecked = false;
    // The log file the connection writes, noted when it opened (device, inode): one deleted or
    // replaced while open holds the commits since the last checkpoint where no later start finds
    // them. Writer only.
    bool logNoted = false;
    dev_t logDevice = 0;
    ino_t logInode = 0;
    // The file itself as the connection opened it (device, inode): one found at the path
    // instead belongs to whoever put it there (a start that took the folder). Writer only.
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    int fileHold = -1; // the file opened again after a lost log, held until the connection closes
    // Writer only: the connection closed to write a lost log into the file, or to put a rewrite in
    // place, could not be opened again (its folder unwritable, a full disk): the writes fail and
    // wait as any failed write does, and the open is tried again at each attempt and each look.
    // The file to open is held meanwhile: another one found at the path is not opened, the file
    // is then lost as a deleted one is.
    bool reopenPending = false;
    int reopenHold = -1;
    QString reopenError; // why the last try failed, as the database gave it
    int reopenRc = SQLITE_OK;
    int openErrno = 0; // the system's error of the last open or setup that failed
    std::atomic<int> logsMended{0}; // see UserDefaults::logsMended()
    // Writer only: a lost log whose commits are not in the file yet, and why (empty: no room).
    bool logAtRisk = false;
    QString logRiskDetail;
    // What in the file system keeps it from being written there, when not a full disk (an
    // immutable file): named as a start names it.
    StoreAccessProblem logRiskAccess;
    int walFrames = 0; // writer only: frames in the log after the last commit
    std::vector<Op> retry; // writes of a failed transaction, tried again by themselves
    bool retryBusy = false; // they failed because another connection held the file: tried again soon
    int failedAttempts = 0; // failed attempts in a row: the pause before the next one grows
    std::chrono::steady_clock::time_point retryAt; // when the failed writes are tried again
    bool fileLost = false;  // the file was deleted or moved away: made again before the next attempt
    std::atomic<bool> lookForLoss{false}; // lookForLostFile() asked the writer to look at the file
    bool folderTaken = false; // and the guard said another process holds its folder now
    std::mutex guardMutex;
    LostFileGuard lostFileGuard;
    QString setAsideAt; // where an unreadable file was moved at the open
    QString openError;  // why the open failed
    bool opened = false; // the open made a connection; set before the writer starts
    bool createMissing = true; // the open makes a file that is not there (Missing::create)
    QList<UnreadableRow> unreadableAtOpen; // set before the writer starts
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
    bool reclaimGaveUp = false; // writer only: a reclaim failed or could not start in this run
    bool rewriting = false; // writer only: the reclaim under way rewrites the file into a copy
    // Writer only: a rewrite stopped by writes waits for this much idle time after the last
    // write before it starts again, longer each time it is stopped.
    std::chrono::milliseconds rewritePause{0};
    std::chrono::steady_clock::time_point lastWrite; // writer only: when the last save ended
    qint64 submitted = 0;
    qint64 completed = 0;
    bool stopping = false;
    int flushWaiters = 0;  // callers blocked in flush(); no reclaim starts while there are any
    bool failing = false;  // writes failed and wait to be tried again
    bool inSave = false;   // the writer runs a save, which dropUnsaved() may cut short
    std::atomic<bool> dropAsked{false}; // dropUnsaved(): the failed writes are given up
    bool reclaiming = false; // the writer runs a reclaim
    bool reclaimInterruptible = false; // its SQL may be cut short (not while it swaps files)
    bool settingAside = false; // the writer sets aside rows that no write replaced yet
    bool reclaimPutOff = false; // no reclaim starts any more in this run
    // Set by a flush or the close: the running reclaim stops at its next step (interrupted).
    std::atomic<bool> stopReclaim{false};
    std::thread writer;

    mutable std::mutex statsMutex;
    Stats stats;

    mutable std::mutex statusMutex;
    WriteStatus status;       // as published: the writes' own, or the log at risk
    WriteStatus writesStatus; // writer only: the writes' own
    std::mutex listenerMutex; // held while the listener runs
    std::function<void()> statusListener;

    bool openDatabase(QString* error, int* rc, bool create = true);
    bool prepareWriter(QString* error, int* rc);
    bool tryOpen(QString* error, int* rc)
    {
        if (openDatabase(error, rc, createMissing) && loadAll(error, rc) && prepareWriter(error, rc))
            return true;
        closeDatabase();
        return false;
    }
    // ours false: the connection is to a file another process put at the path, on which nothing
    // is run, not even a read (it would make a log beside it) or the room for a checkpoint.
    void closeDatabase(bool ours = true);
    // Opens again the file reopenHold holds, at its path, after the connection was closed to mend a
    // lost log or put a rewrite in place: false while it cannot be (why in reopenError), or when
    // another file stands there now (then fileLost).
    bool openAgain();
    bool loadAll(QString* error, int* rc);
    struct Loaded {
        qint64 position;
        Element element; // its parts joined
        QList<qsizetype> partEnds;
    };
    // What element_parts holds for one element, read without the values.
    struct PartsInfo {
        qint64 count = 0;
        qint64 bytes = 0;
        qint64 highest = 0; // the highest part number: count when none is missing
    };
    // By key, then id.
    using PartsOnDisk = QHash<QString, QHash<QString, PartsInfo>>;
    struct ElementRead {
        std::vector<std::pair<QString, Loaded>> rows;
        std::vector<Unreadable> bad;
        int rc = SQLITE_OK;
        QString error;
    };
    // Reads on `conn` only, and touches nothing of this object: runs beside the store's thread.
    static void readElements(sqlite3* conn, const QSet<QString>& lists, const ElementLimits& limits,
                             const PartsOnDisk& parts, qint64 from, qint64 to, ElementRead* out);
    static bool readPartsOnDisk(sqlite3* db, PartsOnDisk* out, int* rc);
    bool asideParts(const QByteArray& key, const QByteArray& id, const QByteArray& reason, const QByteArray& stamp);
    void open();
    // Where the file went; empty when it could not be moved.
    QString moveAside();
    void run();
    void plan(const Op& op, std::vector<Change>* changes, QHash<QString, std::optional<Persisted>>* after) const;
    void planElements(const QString& key, const Elements& now, const Persisted* before, std::vector<Change>* changes,
                      Persisted* next) const;
    static void planParts(const QString& key, const Element& e, const QList<qsizetype>& ends, qint64 position,
                          const Stored* unmoved, const Stored* was, std::vector<Change>* changes);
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
    // versionBefore: the file's data version when the copy began.
    ReclaimEnd swapIn(const QString& copy, qint64 versionBefore);
    // Whether the filesystem of the file has room for a copy of `bytes` and a margin.
    bool roomForCopy(qint64 bytes, qint64 freePages);
    bool syncCopy(const QString& copy);
    QString rewritePath() const { return path + QStringLiteral(".rewrite"); }
    void removeRewriteLeftovers() const;
    std::optional<qint64> lastRewriteFailure();
    void noteRewriteFailure();
    bool freeShareLarge();
    // After a save: whether room it freed is to be given back once the writer is idle.
    bool freedRoomToGiveBack();
    // Asks a running reclaim to stop, and the setting aside of rows too (qMutex held).
    void stopReclaiming(bool settingAsideToo = false);
    bool step(sqlite3_stmt* s);
    // Waits until the writes made so far are in (or, without a limit, have failed by other
    // than a busy file); false when the limit passed first.
    bool waitFlushed(Reclaim reclaim, std::optional<std::chrono::milliseconds> limit);
    // The writer's pause before trying failed writes again.
    std::chrono::milliseconds retryPause() const;
    // Whether the open file is no longer the one at path (deleted, or moved away).
    bool fileMoved();
    void noteFile();
    bool fileReplaced();
    void noteLog();
    // Whether the log file is no longer the one the connection writes (deleted, or replaced).
    bool logLost();
    // Writes what a lost log holds into the file, and opens the file again with a log of its own.
    bool mendLostLog();
    // Sets apart, at the file's end, the room its pages in the log need there: false when there
    // is none (or it cannot be known), and then no checkpoint may run, as one cut short by a full
    // disk would leave the file half written, which only the log mends.
    bool roomForCheckpoint();
    // A checkpoint of the given mode when the room is there; false when it did not run or failed.
    bool checkpoint(int mode, int* logFrames = nullptr, int* rc = nullptr);
    // Makes a lost file again, empty: every value in memory, to be written to it; false when
    // it cannot be made yet.
    bool reopenLost(std::vector<Op>* whole);
    void noteFailure(int rc, const QString& error, const std::vector<Change>& changes);
    // What is not on disk while the file is lost: every value in memory, as WriteStatus names it.
    QStringList everythingInMemory() const;
    void noteSaved();
    void setStatus(WriteStatus next);
    // Publishes the writes' status, or the log at risk when it is.
    void publishStatus();
    // Calls the status listener.
    void notifyStatus();
};

} // namespace tegu
