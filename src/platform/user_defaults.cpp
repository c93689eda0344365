/*
 * Answers typed reads from a map in memory and passes writes to a writer thread through a numbered
 * queue. A setter builds an Op in a Batch, commit() hands the ops to apply(), and apply() changes
 * the map and queues the same ops before it lets go of the map's lock. Readers share that lock and
 * do slow work, such as joining a list or running a producer, after releasing it. The queue, the
 * write status, the statistics and the path each have a mutex of their own. The constructor opens
 * the file before it starts the writer, and the destructor flushes and joins the writer before it
 * closes the database.
 */
#include "platform/user_defaults_p.h"

#include "platform/log.h"

#include <QDir>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <shared_mutex>

namespace tegu {

using namespace user_defaults_detail;

// Length of the whole text, pieces included, so that text() and joinElements() can reserve their
// buffer once.
qsizetype UserDefaults::Element::size() const
{
    qsizetype total = bytes.size();
    for (const QByteArray& piece : rest)
        total += piece.size();
    return total;
}

namespace {
// Appends straight into the caller's buffer, so an element in pieces needs no joined temporary on
// its way into a list.
void appendText(QByteArray& out, const UserDefaults::Element& e)
{
    out += e.bytes;
    for (const QByteArray& piece : e.rest)
        out += piece;
}
} // namespace

QByteArray UserDefaults::Element::text() const
{
    // Without further pieces the returned QByteArray shares its buffer with bytes, so nothing is
    // copied.
    if (rest.isEmpty())
        return bytes;
    QByteArray out;
    out.reserve(size());
    appendText(out, *this);
    return out;
}

// Builds the JSON array text without parsing the elements: each must already be valid JSON, as it
// is put in unchanged. No elements give "[]".
QByteArray user_defaults_detail::joinElements(const UserDefaults::Elements& elements)
{
    // Two brackets and one comma between neighbours: three elements need 2 + 2 = 4 bytes besides
    // their own. The max keeps an empty list at 2 instead of 1.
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

namespace {

const QString kTag = QStringLiteral("[UserDefaults] ");

// Scalars are stored as fixed-size little-endian bytes; dates as a double of seconds
// since 2001-01-01 00:00:00 UTC, the reference date of the stored JSON.
constexpr qint64 kReferenceMsecs = 978307200000LL;

// The fixed byte order makes equal numbers equal bytes on any machine: 1 becomes 01 followed by
// seven zero bytes.
QByteArray encodeInt(qint64 v)
{
    QByteArray b(8, Qt::Uninitialized);
    qToLittleEndian<qint64>(v, b.data());
    return b;
}

// Stores the bit pattern, not a decimal text, so the value reads back exactly, -0.0 and NaN
// included. 1.0 is stored as 00 00 00 00 00 00 F0 3F.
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
    // Any other length is no integer of this format; the check also keeps the read below inside
    // the buffer.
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

// A function-local static, so the bounds can be set before the process-wide store exists.
// standard() copies them into the store when it is built, which is why a later change has no
// effect on it.
UserDefaults::ElementLimits& standardElementLimits()
{
    static UserDefaults::ElementLimits limits;
    return limits;
}

// Fills only what the scalar kinds need; callers set text, lazy or the element list themselves
// afterwards.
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
    // Dates before 2001 become negative. 2001-01-01 00:00:01.500 UTC is 1500 ms after the
    // reference and is stored as 1.5.
    return encodeDouble(double(v.toMSecsSinceEpoch() - kReferenceMsecs) / 1000.0);
}

QByteArray encodeBool(bool v)
{
    return QByteArray(1, v ? char(1) : char(0));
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
    // Statics are destroyed in the reverse order of their construction, so whatever the warm-up
    // above built is still there when this store closes.
    static UserDefaults store(QDir(paths::dataRoot()).filePath(QStringLiteral("defaults.sqlite3")),
                              standardElementLimits());
    return store;
}

void UserDefaults::setStandardElementLimits(ElementLimits limits) { standardElementLimits() = std::move(limits); }

UserDefaults::UserDefaults(const QString& filePath, ElementLimits limits, Missing missing) : d(std::make_unique<Impl>())
{
    // Made absolute at once, so a later change of the working directory cannot point the store at
    // another file.
    d->path = QFileInfo(filePath).absoluteFilePath();
    d->limits = std::move(limits);
    d->createMissing = missing == Missing::create;
    d->open();
    // Started last: run() works on the path, limits and connection set up above, and the thread
    // must not see them half made.
    d->writer = std::thread([this] { d->run(); });
}

// Waits for the writes first, while the writer still runs to do them. No other thread may use the
// store any more at this point.
UserDefaults::~UserDefaults()
{
    flush(Reclaim::atNextStart);
    {
        // Set under the writer's lock, so that it cannot fall between the writer's check and its
        // wait, where the wake-up would be lost.
        std::lock_guard lock(d->qMutex);
        d->stopping = true;
    }
    d->qCond.notify_all();
    // The writer uses the connection, so it must have ended before the database is closed.
    d->writer.join();
    d->closeDatabase();
    if (d->reopenHold >= 0)
        ::close(d->reopenHold);
    if (d->besideLock >= 0)
        ::close(d->besideLock);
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

// Copies what it needs under the lock and finishes after it. The copied list or shared Lazy stays
// valid even when another thread replaces the key meanwhile; the caller then gets the value as it
// was at the lookup.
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
    // The queued op holds the same Lazy, so bytes produced here for a reader serve the save too.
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
        // Looked at through at(), which does not detach: a list with no element in pieces is
        // returned without copying it.
        if (out.at(i).rest.isEmpty())
            continue;
        // The non-const access detaches the list from the one in memory, which keeps its pieces as
        // they were handed over.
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
    // Relies on a Bool entry holding at least one byte, as encodeBool() gives it.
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
    // Rounded, not cut off, because most millisecond fractions have no exact double and cutting
    // could lose one millisecond. The result is in UTC, whatever time zone the stored date had.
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
        // A text entry has bytes only when they are not valid UTF-8 (see Batch::setRawValue());
        // otherwise its text is encoded anew.
        if (it->kind == Kind::Text)
            return RawValue{Kind::Text, it->bytes.isEmpty() ? it->text.toUtf8() : it->bytes};
        if (it->kind != Kind::Data || (!it->list && !it->lazy))
            return RawValue{it->kind, it->bytes};
    }
    // Joined or produced outside the lock, like data().
    const auto bytes = data(key);
    // The lock was released before data() took it again, so the key may have been removed or given
    // another kind in between.
    if (!bytes)
        return std::nullopt;
    return RawValue{Kind::Data, *bytes};
}

// Like the other single setters, a batch of one op: the destructor of b commits it at the end of
// the function.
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

// Makes a batch visible in one step: readers see either none or all of it, as the lock is held
// across the whole loop. Ops run in order, so with k set to 1 and then to 2 memory ends at 2, and
// both the old value and the 1 land in replaced.
void UserDefaults::apply(std::vector<Op> ops)
{
    if (ops.empty())
        return;
    // Old values are moved out and travel with the queue entry, so large buffers are not freed
    // while readers wait for the lock.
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
            // Copied, not moved, since the op itself goes to the queue. Qt's containers share
            // their buffers, and lazy is a shared pointer, so memory and writer use the same data
            // and the producer's result is shared.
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
        // The lock order is memMutex, then qMutex; code that holds qMutex must not ask for
        // memMutex, or the two could deadlock. The number taken from submitted is what
        // allWritten() compares with completed.
        d->queue.push_back({++d->submitted, std::move(ops), std::move(replaced), false, false});
        // A write never waits for space to be given back nor for rows set aside that it does not
        // replace: either goes on once it is in.
        d->stopReclaiming(true);
    }
    d->qCond.notify_one();
}

void UserDefaults::flush(Reclaim reclaim)
{
    // No limit: the same wait as flushFor(), without a deadline.
    d->waitFlushed(reclaim, std::nullopt);
}

bool UserDefaults::flushFor(std::chrono::milliseconds limit, Reclaim reclaim)
{
    return d->waitFlushed(reclaim, limit);
}

bool UserDefaults::allWritten() const
{
    std::lock_guard lock(d->qMutex);
    // Both parts are needed: a failing write may leave data off the disk even when the numbers
    // agree.
    return d->completed >= d->submitted && !d->failing;
}

void UserDefaults::dropUnsaved()
{
    {
        std::lock_guard lock(d->qMutex);
        // Only a request: the writer gives the failed writes up itself, and this call does not
        // wait for that.
        d->dropAsked = true;
        // A save waiting for a busy file is cut short.
        if (d->inSave && d->db)
            sqlite3_interrupt(d->db);
    }
    d->qCond.notify_all();
}

UserDefaults::WriteStatus UserDefaults::writeStatus() const
{
    std::lock_guard lock(d->statusMutex);
    return d->status;
}

void UserDefaults::setWriteStatusListener(std::function<void()> listener)
{
    std::lock_guard lock(d->listenerMutex);
    d->statusListener = std::move(listener);
}

void UserDefaults::reclaimSpace()
{
    {
        std::lock_guard lock(d->qMutex);
        // An entry without ops that still takes a number, so the request keeps its place behind
        // earlier writes, and allWritten() answers false until completed has reached it.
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
    std::lock_guard lock(d->pathMutex);
    return d->path;
}

QString UserDefaults::keptForAnother() const
{
    std::lock_guard lock(d->pathMutex);
    return d->keptForAnother;
}

bool UserDefaults::isPersistent() const
{
    // Not the writer's connection: a rewrite closes it for a moment, on another thread.
    return d->opened;
}

void UserDefaults::lookForLostFile()
{
    {
        // Under the writer's lock: set between its look at the queue and its wait, it would be missed.
        std::lock_guard lock(d->qMutex);
        d->lookForLoss = true;
    }
    d->qCond.notify_one();
}

int UserDefaults::logsMended() const
{
    return d->logsMended;
}

QList<UserDefaults::UnreadableRow> UserDefaults::unreadableAtOpen() const
{
    return d->unreadableAtOpen;
}

void UserDefaults::setLostFileGuard(LostFileGuard guard)
{
    std::lock_guard lock(d->guardMutex);
    d->lostFileGuard = std::move(guard);
}

QString UserDefaults::openError() const
{
    return d->openError;
}

QString UserDefaults::setAsideAtOpen() const
{
    return d->setAsideAt;
}

// Batch

UserDefaults::Batch::Batch(UserDefaults* owner) : m_owner(owner) {}

UserDefaults::Batch::Batch(Batch&& other) noexcept
    : m_owner(other.m_owner), m_ops(std::move(other.m_ops))
{
    // Leaves the source nothing to commit in its destructor, so the ops are applied once, by the
    // new batch.
    other.m_ops.clear();
}

UserDefaults::Batch::~Batch()
{
    // The batch holds a plain pointer to its store, so the store must outlive it.
    commit();
}

void UserDefaults::Batch::setData(const QString& key, const QByteArray& v)
{
    m_ops.push_back(makeOp(key, Kind::Data, v));
}

// The op carries no bytes, only the Lazy; data() and rawValue() recognise such a value by that
// pointer.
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
    // Only this op is left out; the other writes of the batch are still committed.
    if (!bytes) {
        logLine(kTag + QStringLiteral("⚠️ invalid date not stored for key %1").arg(key));
        return;
    }
    m_ops.push_back(makeOp(key, Kind::Date, *bytes));
}

void UserDefaults::Batch::setRawValue(const QString& key, const RawValue& v)
{
    // Checked here because the typed readers take an entry's bytes by its kind: an Int, for
    // instance, needs exactly 8.
    if (!wellFormed(v.kind, v.bytes)) {
        logLine(kTag + QStringLiteral("⚠️ %1 bytes do not fit kind %2; not stored for key %3")
                    .arg(v.bytes.size()).arg(kindCode(v.kind)).arg(key));
        return;
    }
    if (v.kind != Kind::Text) {
        m_ops.push_back(makeOp(key, v.kind, v.bytes));
        return;
    }
    // Valid UTF-8 is held as text alone. For the bytes 61 FF the text becomes "a" and a
    // replacement character, which could not be turned back, so the bytes are kept beside it and
    // rawValue() returns 61 FF.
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
    // Emptied before the ops are applied, so a second commit() or the destructor does not apply
    // them again.
    ops.swap(m_ops);
    m_owner->apply(std::move(ops));
}

} // namespace tegu
