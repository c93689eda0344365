#pragma once
// The user defaults store: a typed key-value store in one SQLite file.
// Reads come from an in-memory copy and are safe from any thread. A write changes
// that copy at once; a writer thread persists it, and only for keys whose kind or bytes
// differ from what is on disk. Writes queued while the writer is busy are written
// together as one transaction, each key once with its newest value.
//
// A list whose elements carry ids can be stored one row per element (setElements): a save
// then writes only the elements whose bytes changed or that moved, and deletes the removed
// ones. Readers see the same JSON array text as for a list stored whole.

#include "platform/store_access.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tegu {

class UserDefaults {
public:
    enum class Kind { Data, Text, Bool, Int, Double, Date };

    // Process-wide store at $XDG_DATA_HOME/com.tegu/defaults.sqlite3, opened on first use.
    static UserDefaults& standard();
    // For lists stored by element: the largest element (bytes) each list, by key, loads. A
    // larger one is not read: it is set aside like an unreadable row (moved to the set_aside
    // table by the first write, with a log line). Lists not named have no bound.
    using ElementLimits = QHash<QString, qint64>;
    // The bounds the process-wide store opens with; takes effect only before its first use.
    static void setStandardElementLimits(ElementLimits limits);

    // What the open does when the file is not there: makes it, or opens nothing (isPersistent()
    // false), also not after setting an unreadable file aside.
    enum class Missing { create, fail };
    // A store in its own file (tests, benchmarks). Missing folders are created owner-only.
    explicit UserDefaults(const QString& filePath, ElementLimits limits = {}, Missing missing = Missing::create);
    ~UserDefaults(); // flushes
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // A typed read answers nullopt when the key is absent OR stored with another kind.
    bool contains(const QString& key) const;
    std::optional<Kind> kind(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<double> doubleValue(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;
    QStringList keys() const;

    // A value as it is stored: its kind and its bytes (a text as the bytes it was stored
    // with, also when they are not UTF-8), so that a value that cannot be used is kept aside
    // unchanged. A list stored by element gives its joined text.
    struct RawValue {
        Kind kind = Kind::Data;
        QByteArray bytes;
    };
    std::optional<RawValue> rawValue(const QString& key) const;

    // One element of a list: its id, unique within the list, and its JSON text.
    struct Element {
        QString id;
        QByteArray bytes;
        // The rest of the text, after bytes: a long element may be handed over in pieces, so
        // that a change near its end copies only the last piece. The writer joins them;
        // elements() gives every element joined.
        QList<QByteArray> rest = {};

        qsizetype size() const;
        QByteArray text() const; // bytes followed by rest
    };
    using Elements = QList<Element>;
    // The elements of a list stored by element; nullopt for any other key (data(key) still
    // gives a list stored whole). data(key) of a list stored by element is "[e1,e2,...]".
    std::optional<Elements> elements(const QString& key) const;

    void setData(const QString& key, const QByteArray& v);
    void setElements(const QString& key, const Elements& v);
    void setString(const QString& key, const QString& v);
    void setBool(const QString& key, bool v);
    void setInteger(const QString& key, qint64 v);
    void setDouble(const QString& key, double v);
    // Kept to the millisecond. An invalid date is not stored (the key keeps its value).
    void setDate(const QString& key, const QDateTime& v);
    void remove(const QString& key);

    struct Op;
    struct Lazy;

    // Several writes that become visible together at commit() and are persisted in
    // ONE transaction (a whole save of the state), never split. Later writes to a key win.
    class Batch {
    public:
        Batch(Batch&& other) noexcept;
        Batch& operator=(Batch&&) = delete;
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch(); // commits what is still pending

        void setData(const QString& key, const QByteArray& v);
        // Bytes produced later, off the caller's thread. producer must be thread-safe
        // (capture implicitly shared copies); it runs at most once, on the writer thread
        // or on the first reader of the key, whichever comes first, and not at all when
        // a newer write of the key replaces it first. It must not call flush() nor read
        // its own key.
        void setDataProducer(const QString& key, std::function<QByteArray()> producer);
        // A list stored one row per element. Unchanged elements are best passed as the
        // same QByteArray as before (then compared without reading them). A list whose
        // ids are empty or repeat is stored whole instead; readers see no difference.
        void setElements(const QString& key, const Elements& v);
        void setString(const QString& key, const QString& v);
        void setBool(const QString& key, bool v);
        void setInteger(const QString& key, qint64 v);
        void setDouble(const QString& key, double v);
        void setDate(const QString& key, const QDateTime& v);
        // A value as rawValue() gave it; bytes that do not fit the kind are not stored.
        void setRawValue(const QString& key, const RawValue& v);
        void remove(const QString& key);
        // Applies the pending writes; the batch may be filled and committed again.
        void commit();

    private:
        friend class UserDefaults;
        explicit Batch(UserDefaults* owner);
        UserDefaults* m_owner;
        std::vector<Op> m_ops;
    };
    Batch batch();

    // What a flush leaves of the work that gives space back (see reclaimSpace()).
    enum class Reclaim {
        whenIdle,   // done once nobody waits for a flush
        atNextStart // not in this run any more: the process is about to end
    };
    // Blocks until every write made so far is on disk or has failed and been logged (a file found
    // deleted is made again first; a write refused by a busy file is tried until in). It never
    // waits for the work that gives space back: it stops (what it did not finish waits), and
    // it is done as `reclaim` says. The close flushes so too, with atNextStart, and then sets
    // aside only the unreadable rows its writes replace.
    void flush(Reclaim reclaim = Reclaim::whenIdle);
    // Once the writes made so far are on disk and nobody waits for a flush, the writer empties
    // the log and, when free pages are a large share of the file, gives them back: in small
    // steps between writes, or, for a file made before that was possible, by rewriting it once
    // into a copy beside it. A write stops either at once. For a write that kept a copy of a
    // large value aside. The store does so by itself after setting rows aside, and at its start
    // when it finds that share free.
    void reclaimSpace();

    // Why the writes made so far are not all on disk. A write that fails is tried again by
    // itself until it is in (one refused by a busy file soon, others after a growing pause).
    enum class WriteProblem {
        none,
        diskFull,      // no room left where the file lies
        readOnly,      // the file or its folder cannot be written (permissions, a read-only mount)
        heldByAnother, // another program holds the file's write lock
        fileGone,      // the file or its folder was deleted or moved away while open
        folderTaken,   // that, and another process holds the folder now: not written there
        failed,        // another failure: detail says which
        // The log file (-wal) was deleted while it held commits not yet in the file, and they
        // cannot be written there yet (detail empty: no room; else the failure): until they are,
        // a crash or a quit loses them. Tried again at each look at the file.
        logAtRisk,
    };
    struct WriteStatus {
        WriteProblem problem = WriteProblem::none;
        QString detail; // the last failure as the database gave it
        // What is not on disk: "key" for a value, "key/id" for an element of a list stored by
        // element.
        QStringList unsaved;
        // What in the file system stops the writes, as a start says it (the file or folder, and
        // why: an immutable mark, a file where the folder was); its path is empty for none found.
        StoreAccessProblem access;
    };
    WriteStatus writeStatus() const;
    // Called on the writer thread each time writeStatus() changes (a write fails, fails for
    // another reason, or is in after failing); it must only post to its own thread. Empty for
    // none; once this returns, the listener it replaced is not running and is not called again.
    void setWriteStatusListener(std::function<void()> listener);
    // Like flush(), waiting at most `limit`: true when every write made so far is on disk.
    bool flushFor(std::chrono::milliseconds limit, Reclaim reclaim = Reclaim::whenIdle);
    // Whether every write made so far is on disk: none waits, is under way, or failed.
    bool allWritten() const;
    // The writes that failed are given up: they are not tried again, and neither a flush nor
    // the close waits for them. The values stay in memory for this run.
    void dropUnsaved();

    // Called on the writer before a file deleted or moved away (its folder too, maybe) is made
    // again, once its folder is there again: false (with the cause) keeps the file from being
    // made, as another process holds the folder now; the writes then wait, and it is asked
    // again at their next attempt. Asked once more when the file is made, whose answer then
    // only goes to the log. Empty: the file is always made again. Set before the writes that
    // may need it.
    using LostFileGuard = std::function<bool(QString* why)>;
    void setLostFileGuard(LostFileGuard guard);

    // Why the file could not be opened when isPersistent() is false, as the database said.
    QString openError() const;
    // Asks the writer to look whether the file is still where it was opened, without waiting: one
    // found deleted or moved away (its folder too, maybe) is made again with every value in it,
    // as a save that finds it so does.
    void lookForLostFile();
    // How often a look at the file found its log file (-wal) deleted or replaced while open, and
    // wrote what that log held into the file, going on with a log of its own: the commits before
    // are then on disk, and those after in a log the next start finds. The file is written only
    // with the room for all of it set apart first: without, it stays as it was and the status
    // says logAtRisk until a later look finds the room. The room a commit's pages need in the
    // file is set apart as it commits, so that a disk that fills later leaves it. A file that
    // cannot be opened again after that (its folder unwritable, a full disk) is a failed write
    // like any: said, the changes kept in memory and named, tried again at each save and look. A
    // change calls the write status listener.
    int logsMended() const;
    // A stored row found unreadable when the store opened: left out of memory, and moved to the
    // set_aside table by the first write.
    struct UnreadableRow {
        QString key;
        QString elementId; // empty for a value stored whole
        QString reason;
        // An element's last bytes as stored (at most kUnreadableTailBytes; empty when none could
        // be read), where a record's own fields may still be found.
        QByteArray tail = {};
    };
    static constexpr int kUnreadableTailBytes = 8192;
    QList<UnreadableRow> unreadableAtOpen() const;
    // A file found unreadable when the store opened was moved aside, with its companions, and
    // the store started empty: where it was put (empty when none was).
    QString setAsideAtOpen() const;

    // Diagnostics for tests and benchmarks (counted by the writer since opening).
    struct Stats {
        qint64 rowsWritten = 0;   // rows inserted, updated or deleted
        qint64 bytesWritten = 0;  // value bytes of the rows inserted or updated
        qint64 elementsWritten = 0; // element rows inserted or updated
        qint64 transactions = 0;  // committed transactions
        qint64 failedTransactions = 0;
        qint64 writerNanos = 0;   // time the writer spent on saves (diff, producers, SQL)
        qint64 rowsSetAside = 0;  // unreadable rows copied to the set_aside table
        qint64 rewrites = 0;      // times free pages were given back
    };
    Stats stats() const;
    // The file written to: the one opened, or the one beside it that keptForAnother() says.
    QString filePath() const;
    // A lost file found made again by another process before this store made it again (a start
    // that took the folder meanwhile) is that process's data: never written over, the values
    // go to a file beside it from then on. The file kept so; empty while none was found.
    QString keptForAnother() const;
    // False when the file could not be opened at all: values then live in memory only. Settled
    // when the store opened: the writer closing and opening the file again later (a rewrite that
    // gives space back) does not change it.
    bool isPersistent() const;
    // Test aid: called on the writer now and then while free pages are given back or unreadable
    // rows are set aside after a save (every store of the process), with whether it has been
    // asked to stop; empty for none. A rewrite calls it also while it has the file closed to put
    // its copy in place.
    static void setRewriteProbe(std::function<void(const std::atomic<bool>& stopAsked)> probe);
    // Test aid: called on the writer when a lost log is in the file, before the file is opened
    // again at its path (every store of the process), at each of these steps; empty for none.
    enum class LogMendStep {
        logInFile, // the connection still open
        // The connection closed, the file found still at its path and about to be opened there
        // (also at each later try after a failed one, and after a rewrite was put in place).
        opening,
    };
    static void setLogMendProbe(std::function<void(LogMendStep)> probe);

private:
    void apply(std::vector<Op> ops);

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tegu
