/*
 * Tests the persistent key-value store from outside: typed values, batches, the background writer,
 * file modes, and recovery from files and rows that cannot be read. Apart from the test of the
 * standard store, the stores live in a fresh temporary directory made for each row. Results are
 * checked in the store's memory, in its statistics and in the file, which helpers read over a
 * connection of their own. Values reach the file on a writer thread, so a test flushes or destroys
 * the store before it reads the file. WriterGate holds that thread to decide which writes queue up
 * together.
 */
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"
#include "user_defaults_test_support.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace tegu;
using Kind = UserDefaults::Kind;
using test::execSql;
using test::readDisk;

// Lets Kind be used as a test data column and in QFETCH. It has to stand at global scope, ahead of
// the first such use.
Q_DECLARE_METATYPE(UserDefaults::Kind)

namespace {

// Gives only the permission bits, without the file type. A file that cannot be examined gives -1,
// which equals no mode, so a comparison with 0600 fails instead of passing by chance.
int modeOf(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

// The share of the file's pages that are free, as another connection reads it.
double freeShare(const QString& path)
{
    // Both counts stay zero if the queries deliver no row, and the result is then 0.0 instead of a
    // division by zero. The tests treat a share of 0.1 or more as room worth giving back.
    qint64 pages = 0;
    qint64 freePages = 0;
    test::queryDisk(path, "PRAGMA page_count", [&](sqlite3_stmt* st) { pages = sqlite3_column_int64(st, 0); });
    test::queryDisk(path, "PRAGMA freelist_count", [&](sqlite3_stmt* st) { freePages = sqlite3_column_int64(st, 0); });
    return pages > 0 ? double(freePages) / double(pages) : 0.0;
}

// Compares bits, not numbers: a NaN equals itself here and -0.0 differs from 0.0, while == gives
// the opposite answer in both cases.
bool sameDouble(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Chooses the typed setter for a value that came from a data table. There is no default branch, so
// a compiler that warns about unhandled enumerators points here when a kind is added.
void setValue(UserDefaults& s, const QString& key, Kind kind, const QVariant& v)
{
    switch (kind) {
    case Kind::Data: s.setData(key, v.toByteArray()); break;
    case Kind::Text: s.setString(key, v.toString()); break;
    case Kind::Bool: s.setBool(key, v.toBool()); break;
    case Kind::Int: s.setInteger(key, v.toLongLong()); break;
    case Kind::Double: s.setDouble(key, v.toDouble()); break;
    case Kind::Date: s.setDate(key, v.toDateTime()); break;
    }
}

// The typed read of the value's own kind equals v, and every other typed read is nullopt.
void checkValue(const UserDefaults& s, const QString& key, Kind kind, const QVariant& v)
{
    // A failed QCOMPARE returns from this helper only, not from the test that called it, so the
    // caller has to ask QTest::currentTestFailed() before it goes on.
    QCOMPARE(s.kind(key), std::optional<Kind>(kind));
    // Each of these six lines also checks absence: for an Int, integer() must have a value and the
    // other five must be empty.
    QCOMPARE(s.data(key).has_value(), kind == Kind::Data);
    QCOMPARE(s.string(key).has_value(), kind == Kind::Text);
    QCOMPARE(s.boolean(key).has_value(), kind == Kind::Bool);
    QCOMPARE(s.integer(key).has_value(), kind == Kind::Int);
    QCOMPARE(s.doubleValue(key).has_value(), kind == Kind::Double);
    QCOMPARE(s.date(key).has_value(), kind == Kind::Date);
    switch (kind) {
    case Kind::Data: QCOMPARE(*s.data(key), v.toByteArray()); break;
    case Kind::Text: QCOMPARE(*s.string(key), v.toString()); break;
    case Kind::Bool: QCOMPARE(*s.boolean(key), v.toBool()); break;
    case Kind::Int: QCOMPARE(*s.integer(key), v.toLongLong()); break;
    // Bit for bit, because the rows include NaN and negative zero.
    case Kind::Double: QVERIFY2(sameDouble(*s.doubleValue(key), v.toDouble()), "double differs bit for bit"); break;
    // Only the instant is compared; a date written in local time may come back in another time
    // zone form.
    case Kind::Date: QCOMPARE(s.date(key)->toMSecsSinceEpoch(), v.toDateTime().toMSecsSinceEpoch()); break;
    }
}

// One line per key, the same in every process that reads the same values.
QString describe(const UserDefaults& s, const QString& key)
{
    // The key must exist, as the optional is used unchecked. Callers take the key from keys() or
    // ask contains() first.
    const Kind kind = *s.kind(key);
    QString value;
    switch (kind) {
    // Base64 keeps tabs, line breaks and NUL bytes out of the line, which is split at line breaks
    // when it comes from a child process.
    case Kind::Data: value = QString::fromLatin1(s.data(key)->toBase64()); break;
    case Kind::Text: value = QString::fromLatin1(s.string(key)->toUtf8().toBase64()); break;
    case Kind::Bool: value = *s.boolean(key) ? QStringLiteral("true") : QStringLiteral("false"); break;
    case Kind::Int: value = QString::number(*s.integer(key)); break;
    // Seventeen significant digits are enough to tell any two different doubles apart.
    case Kind::Double: value = QString::number(*s.doubleValue(key), 'g', 17); break;
    case Kind::Date: value = QString::number(s.date(key)->toMSecsSinceEpoch()); break;
    }
    // Chained arg() calls fill the lowest marker left, so a key containing something like %2 would
    // be filled in by the next call. The keys described here contain none.
    return QStringLiteral("%1\t%2\t%3").arg(key).arg(int(kind)).arg(value);
}

// Returns bare file names, not paths; a caller that opens one has to join it with the directory
// again.
QStringList unreadableCopies(const QString& path)
{
    const QFileInfo info(path);
    return QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".unreadable-*")}, QDir::Files);
}

// Holds the writer inside a producer until released (or destroyed), so that the writes
// made meanwhile queue up behind it. The gate's own row is one transaction.
class WriterGate {
public:
    // Returns once the writer thread is inside the producer, or after 30 seconds without success.
    // A test has to check holding() before it relies on the writer being stopped.
    explicit WriterGate(UserDefaults& s)
    {
        auto b = s.batch();
        // The semaphores are captured as shared pointers instead of through this, so the producer
        // stays valid even if the store keeps it longer than the gate lives.
        b.setDataProducer(QStringLiteral("writerGate"), [started = m_started, open = m_open] {
            started->release();
            // Blocks the writer thread in the middle of its work. Commits from other threads are
            // still accepted and visible to reads, but they wait for their transaction.
            open->acquire();
            return QByteArray("gate");
        });
        b.commit();
        // Without this wait the writes that follow could be picked up together with the gate's own
        // row, and the transaction counts would vary from run to run.
        m_holding = m_started->tryAcquire(1, 30000);
    }
    // Lets the writer go also when a failed check leaves the scope early. A gate must end before
    // its store, whose destructor flushes and would otherwise wait for the held writer.
    ~WriterGate() { release(); }
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;
    bool holding() const { return m_holding; }
    void release()
    {
        // Makes a second call harmless, such as the destructor's after an explicit release. The
        // flag is not synchronised, so release() belongs to the thread that owns the gate.
        if (!m_released)
            m_open->release();
        m_released = true;
    }

private:
    std::shared_ptr<QSemaphore> m_started = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> m_open = std::make_shared<QSemaphore>();
    bool m_holding = false;
    bool m_released = false;
};

// What a child process of this test binary reads from the file: describe() lines, sorted by key.
QStringList readInChild(const QString& path)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variable turns reopenInNewProcess into a plain reader of the given file. Without it the
    // child would run the whole test and start a child of its own.
    env.insert(QStringLiteral("TEGU_STORE_CHILD"), path);
    child.setProcessEnvironment(env);
    // Naming the slot on the command line makes Qt Test run that one function only.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("reopenInNewProcess")});
    QStringList seen;
    // A timeout, a crash or a failing exit code gives one line that no describe() call produces,
    // so the caller's comparison fails with a readable reason.
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {QStringLiteral("child failed")};
    // Qt Test prints its own progress to the same output, so only marked lines count. mid(6) cuts
    // off the five letters and the tab.
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
        if (line.startsWith("CHILD\t"))
            seen << QString::fromUtf8(line.mid(6));
    return seen;
}

QStringList describeAll(const UserDefaults& s)
{
    QStringList keys = s.keys();
    // Sorted so that two stores can be compared line by line, whatever order keys() gives.
    keys.sort();
    QStringList lines;
    for (const QString& key : keys)
        lines << describe(s, key);
    return lines;
}

// One write of an ordering row: "remove" or "<kind>:<value>", where kind is data, lazy
// (a producer of the value), text, bool, int, double or date (milliseconds since 1970).
struct WriteSpec {
    // With remove set, the other fields mean nothing. With lazy set, kind stays Data, since a
    // producer returns bytes.
    bool remove = false;
    bool lazy = false;
    Kind kind = Kind::Data;
    QString value;
};

WriteSpec parseSpec(const QString& spec)
{
    WriteSpec w;
    if (spec == QLatin1String("remove")) {
        w.remove = true;
        return w;
    }
    // Splits at the first colon: "date:1700000000123" gives the kind "date" and the value
    // "1700000000123". Later colons would stay in the value.
    const qsizetype colon = spec.indexOf(QLatin1Char(':'));
    const QString kind = spec.left(colon);
    w.value = spec.mid(colon + 1);
    // The word "data" needs no branch, being the default, and a misspelt kind would silently
    // become data too.
    if (kind == QLatin1String("lazy"))
        w.lazy = true;
    else if (kind == QLatin1String("text"))
        w.kind = Kind::Text;
    else if (kind == QLatin1String("bool"))
        w.kind = Kind::Bool;
    else if (kind == QLatin1String("int"))
        w.kind = Kind::Int;
    else if (kind == QLatin1String("double"))
        w.kind = Kind::Double;
    else if (kind == QLatin1String("date"))
        w.kind = Kind::Date;
    return w;
}

// Adds one parsed write to the batch; nothing is visible in the store until that batch commits.
// runs is used only for a lazy write and counts how often its producer is called.
void writeSpec(UserDefaults::Batch& b, const QString& key, const WriteSpec& w, std::shared_ptr<std::atomic<int>> runs)
{
    if (w.remove)
        return b.remove(key);
    if (w.lazy) {
        // Copied into the producer because it runs later, possibly on the writer thread, when the
        // spec may be gone.
        const QByteArray bytes = w.value.toUtf8();
        return b.setDataProducer(key, [runs, bytes] {
            ++*runs;
            return bytes;
        });
    }
    switch (w.kind) {
    case Kind::Data: b.setData(key, w.value.toUtf8()); break;
    case Kind::Text: b.setString(key, w.value); break;
    case Kind::Bool: b.setBool(key, w.value == QLatin1String("1")); break;
    case Kind::Int: b.setInteger(key, w.value.toLongLong()); break;
    case Kind::Double: b.setDouble(key, w.value.toDouble()); break;
    // Built in UTC from milliseconds, so the expected line does not depend on the machine's time
    // zone.
    case Kind::Date: b.setDate(key, QDateTime::fromMSecsSinceEpoch(w.value.toLongLong(), Qt::UTC)); break;
    }
}

// The describe() line of a key after the write w ("" when removed).
QString describeSpec(const QString& key, const WriteSpec& w)
{
    // Has to build the same text as describe(), since the two are compared as strings. For
    // "int:12" under the name key, both give key, 3 and 12 separated by tabs.
    if (w.remove)
        return {};
    QString value;
    switch (w.kind) {
    case Kind::Data:
    // Data and text share a form here, the Base64 of their UTF-8 bytes; the kind number in the
    // line still tells them apart.
    case Kind::Text: value = QString::fromLatin1(w.value.toUtf8().toBase64()); break;
    case Kind::Bool: value = w.value == QLatin1String("1") ? QStringLiteral("true") : QStringLiteral("false"); break;
    case Kind::Int:
    // The spec already holds the decimal number that describe() prints for these two kinds.
    case Kind::Date: value = w.value; break;
    case Kind::Double: value = QString::number(w.value.toDouble(), 'g', 17); break;
    }
    return QStringLiteral("%1\t%2\t%3").arg(key).arg(int(w.kind)).arg(value);
}

// An absent key gives an empty string, the same as describeSpec() gives for a removal.
QString describeIfPresent(const UserDefaults& s, const QString& key)
{
    return s.contains(key) ? describe(s, key) : QString();
}

// Notes the thread that destroys it.
struct DestroyedOn {
    // Guards the id below, which is written on whichever thread destroys the tracker and read on
    // the test's thread. An empty id means that nothing has been destroyed yet.
    std::mutex mutex;
    std::optional<std::thread::id> thread;
};
// Cannot be copied, so one tracker records one destruction. The test holds it through a shared
// pointer inside a producer: copies of the producer share it, and the last one to go leaves its
// thread's id.
struct ThreadTracker {
    explicit ThreadTracker(std::shared_ptr<DestroyedOn> r) : record(std::move(r)) {}
    ThreadTracker(const ThreadTracker&) = delete;
    ThreadTracker& operator=(const ThreadTracker&) = delete;
    std::shared_ptr<DestroyedOn> record;
    ~ThreadTracker()
    {
        std::lock_guard lock(record->mutex);
        record->thread = std::this_thread::get_id();
    }
};

} // namespace

class TestUserDefaults : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Only the path is set up; the file does not exist until a test or a store makes it.
    QString m_path;

private Q_SLOTS:
    void init()
    {
        // Runs before every data row, so no row finds a file left by an earlier one.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("defaults.sqlite3"));
    }
    // Deletes the directory with all it holds. The stores are local to the test slots and are
    // already closed by then.
    void cleanup() { m_dir.reset(); }

    void roundTrip_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QVariant>("value");
        // The explicit length keeps the leading NUL and what follows it; without it the array
        // would end at once and be empty.
        QTest::newRow("data binary") << Kind::Data << QVariant(QByteArray("\0\x01\xff\"'", 5));
        // Empty but present: the key has to read back as a value of no bytes, not as a missing
        // one.
        QTest::newRow("data empty") << Kind::Data << QVariant(QByteArray(""));
        QTest::newRow("data json") << Kind::Data << QVariant(QByteArray("[{\"id\":\"A\",\"title\":\"新的聊天\"}]"));
        QTest::newRow("text unicode") << Kind::Text
                                      << QVariant(QString::fromUtf16(u"常规模式 \U0001F468\u200D\U0001F469 \u2018q\u2019"));
        QTest::newRow("text empty") << Kind::Text << QVariant(QString(""));
        // This row and the next make sure that the kind is stored and not guessed from how the
        // text looks.
        QTest::newRow("text looking like a number") << Kind::Text << QVariant(QStringLiteral("12"));
        QTest::newRow("text looking like a bool") << Kind::Text << QVariant(QStringLiteral("true"));
        QTest::newRow("bool true") << Kind::Bool << QVariant(true);
        QTest::newRow("bool false") << Kind::Bool << QVariant(false);
        QTest::newRow("int max") << Kind::Int << QVariant(std::numeric_limits<qint64>::max());
        QTest::newRow("int min") << Kind::Int << QVariant(std::numeric_limits<qint64>::min());
        QTest::newRow("int zero") << Kind::Int << QVariant(qint64(0));
        QTest::newRow("double half") << Kind::Double << QVariant(0.5);
        QTest::newRow("double negative zero") << Kind::Double << QVariant(-0.0);
        QTest::newRow("double huge") << Kind::Double << QVariant(1e308);
        // The smallest positive double, which is lost wherever denormals are flushed to zero.
        QTest::newRow("double denormal") << Kind::Double << QVariant(5e-324);
        QTest::newRow("double nan") << Kind::Double << QVariant(std::numeric_limits<double>::quiet_NaN());
        QTest::newRow("date with milliseconds")
            << Kind::Date << QVariant(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123), Qt::UTC));
        // Lies before 1970, so its count of milliseconds is negative, and the odd millisecond
        // shows any rounding.
        QTest::newRow("date before reference")
            << Kind::Date << QVariant(QDateTime(QDate(1969, 7, 20), QTime(20, 17, 40, 1), Qt::UTC));
        QTest::newRow("date local time") << Kind::Date
                                         << QVariant(QDateTime(QDate(2031, 1, 2), QTime(3, 4, 5, 999), Qt::LocalTime));
    }
    // Each kind reads back as itself, only through its own typed read, before and after reopening.
    void roundTrip()
    {
        QFETCH(Kind, kind);
        QFETCH(QVariant, value);
        const QString key = QStringLiteral("key");
        {
            UserDefaults s(m_path);
            setValue(s, key, kind, value);
            checkValue(s, key, kind, value); // from memory, before anything is on disk
            // The checks ran in a helper whose failure does not end this function, so the test has
            // to stop itself here.
            if (QTest::currentTestFailed())
                return;
        } // the destructor flushes
        UserDefaults reopened(m_path);
        // Also shows that storing one value leaves no further keys behind in the store.
        QCOMPARE(reopened.keys(), QStringList{key});
        checkValue(reopened, key, kind, value);
    }

    void kindChangesAndRemoval()
    {
        UserDefaults s(m_path);
        s.setInteger(QStringLiteral("maxCallDepth"), 12);
        s.setString(QStringLiteral("maxCallDepth"), QStringLiteral("12"));
        // The last write decides the kind. The integer read gives nothing, although the text "12"
        // could be parsed as a number.
        QCOMPARE(s.integer(QStringLiteral("maxCallDepth")), std::nullopt);
        QCOMPARE(s.string(QStringLiteral("maxCallDepth")), std::optional<QString>(QStringLiteral("12")));
        s.setBool(QStringLiteral("gone"), true);
        s.remove(QStringLiteral("gone"));
        QVERIFY(!s.contains(QStringLiteral("gone")));
        QCOMPARE(s.kind(QStringLiteral("gone")), std::nullopt);
        QCOMPARE(s.boolean(QStringLiteral("absent")), std::nullopt);
        s.flush();
        const auto disk = readDisk(m_path);
        // The removed key left no row behind; only the key that was set twice remains.
        QCOMPARE(disk.keys(), QStringList{QStringLiteral("maxCallDepth")});
        // The kind column holds 1 for text, and the value is the plain UTF-8 bytes.
        QCOMPARE(disk.value(QStringLiteral("maxCallDepth")).kind, 1);
        QCOMPARE(disk.value(QStringLiteral("maxCallDepth")).value, QByteArray("12"));
    }

    void rawValueCopies_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("bytes");
        // Not valid UTF-8 and with a NUL inside, so a copy made by way of QString would change it.
        QTest::newRow("text that is no UTF-8") << 1 << QByteArray("\xff\x00\xc3", 3);
        QTest::newRow("text") << 1 << QByteArray("常规模式");
        QTest::newRow("date beyond any date") << 5 << QByteArray::fromHex("9c7500883ce4377e"); // 1e300
        QTest::newRow("data") << 0 << QByteArray("\x01\x02", 2);
        QTest::newRow("integer") << 3 << QByteArray::fromHex("0700000000000000");
    }
    // A stored value, also one no typed read gives as stored, is copied to another key as it is.
    void rawValueCopies()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, bytes);
        {
            UserDefaults s(m_path);
            s.setBool(QStringLiteral("made"), true); // creates the tables
        }
        // Inserted with plain SQL while no store is open: the typed setters could not produce such
        // values, and the next store reads the row when it opens. The bytes go in as a blob
        // literal, so none of them needs escaping.
        const QByteArray sql = "INSERT INTO defaults (key, kind, value) VALUES ('stored', " + QByteArray::number(kind)
            + ", X'" + bytes.toHex() + "')";
        QVERIFY(execSql(m_path, sql.constData()));
        {
            UserDefaults s(m_path);
            const auto raw = s.rawValue(QStringLiteral("stored"));
            QVERIFY(raw);
            // The kind travels with the bytes, so the copy does not have to know what the value
            // means.
            QCOMPARE(int(raw->kind), kind);
            QCOMPARE(raw->bytes, bytes);
            // A missing key gives an empty result instead of an empty value.
            QVERIFY(!s.rawValue(QStringLiteral("absent")));
            auto b = s.batch();
            b.setRawValue(QStringLiteral("copy"), *raw);
            b.commit();
            // Seen in memory right after the commit; the file is checked once the store is closed.
            QCOMPARE(s.rawValue(QStringLiteral("copy"))->bytes, bytes);
        }
        const auto disk = readDisk(m_path);
        QCOMPARE(disk.value(QStringLiteral("copy")).kind, kind);
        QCOMPARE(disk.value(QStringLiteral("copy")).value, bytes);
    }

    void invalidDateNotStored()
    {
        UserDefaults s(m_path);
        const QDateTime when(QDate(2025, 5, 1), QTime(8, 0), Qt::UTC);
        s.setDate(QStringLiteral("lastUpdateCheckDate"), when);
        // Starts after the valid date has been saved, so a warning found in it comes from the
        // invalid one.
        LogCapture log;
        s.setDate(QStringLiteral("lastUpdateCheckDate"), QDateTime());
        // The invalid date neither replaces nor removes what was stored.
        QCOMPARE(s.date(QStringLiteral("lastUpdateCheckDate")), std::optional<QDateTime>(when));
        QVERIFY(log.contains(QStringLiteral("[UserDefaults] ⚠️")));
    }

    void onlyChangedValuesAreWritten()
    {
        {
            UserDefaults s(m_path);
            s.setString(QStringLiteral("a"), QStringLiteral("1"));
            s.setInteger(QStringLiteral("b"), 2);
            // One mebibyte, which makes a needless rewrite of an unchanged value costly.
            s.setData(QStringLiteral("c"), QByteArray(1 << 20, 'x'));
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 3);
            // One to three: writes queued while the writer was busy share a transaction.
            const qint64 transactions = s.stats().transactions;
            QVERIFY(transactions >= 1 && transactions <= 3);

            // Same kind and bytes: nothing reaches the file.
            s.setString(QStringLiteral("a"), QStringLiteral("1"));
            s.setInteger(QStringLiteral("b"), 2);
            s.setData(QStringLiteral("c"), QByteArray(1 << 20, 'x'));
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 3);
            QCOMPARE(s.stats().transactions, transactions);

            // Same bytes under another kind is a change.
            s.setData(QStringLiteral("a"), QByteArray("1"));
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 4);
            QCOMPARE(readDisk(m_path).value(QStringLiteral("a")).kind, 0);

            // Removing an absent key writes nothing; removing a stored one deletes its row.
            s.remove(QStringLiteral("nothing"));
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 4);
            // A deletion counts as a written row, which takes the count from four to five.
            s.remove(QStringLiteral("b"));
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 5);
            QVERIFY(!readDisk(m_path).contains(QStringLiteral("b")));
            // The same value as before the removal is a change again, because the row is gone: the
            // comparison is with what is stored now, not with what once was.
            s.setInteger(QStringLiteral("b"), 2);
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 6);
        }
        // A reopened store knows what is on disk: rewriting it writes nothing.
        UserDefaults s(m_path);
        // These are the values the first store left: "a" ended as data, not as text, so it is
        // rewritten as data here.
        s.setData(QStringLiteral("a"), QByteArray("1"));
        s.setInteger(QStringLiteral("b"), 2);
        s.flush();
        // The counters belong to the store object and start at zero, so any row written would show
        // at once.
        QCOMPARE(s.stats().rowsWritten, 0);
        QCOMPARE(s.stats().transactions, 0);
    }

    void batchIsOneTransaction()
    {
        UserDefaults s(m_path);
        // A whole save: 45 keys of every kind, one of them (changed >= 0) with a new value.
        auto save = [&](int changed, int generation) {
            // The batch commits when it goes out of scope at the end of the lambda.
            auto b = s.batch();
            for (int i = 0; i < 45; ++i) {
                const QString key = QStringLiteral("key%1").arg(i);
                // Only the key numbered changed gets the generation; the others use 0. With
                // changed = -1 no key matches, so the whole save is always the same.
                const int v = i == changed ? generation : 0;
                switch (i % 5) {
                case 0: b.setData(key, QByteArray(1000, char('a' + v % 26))); break;
                case 1: b.setString(key, QStringLiteral("text %1").arg(v)); break;
                case 2: b.setInteger(key, v); break;
                case 3: b.setDouble(key, v + 0.5); break;
                case 4: b.setBool(key, v % 2 == 1); break;
                }
            }
        };
        save(-1, 0);
        s.flush();
        QCOMPARE(s.stats().transactions, 1);
        QCOMPARE(s.stats().rowsWritten, 45);
        // Saving the same 45 values again must not even start a transaction, so both counters
        // stay.
        save(-1, 0);
        s.flush();
        QCOMPARE(s.stats().transactions, 1);
        QCOMPARE(s.stats().rowsWritten, 45);
        // Key 7 has remainder 2 and is an integer that goes from 0 to 1. The other 44 are
        // unchanged, so one row is added to the 45.
        save(7, 1);
        s.flush();
        QCOMPARE(s.stats().transactions, 2);
        QCOMPARE(s.stats().rowsWritten, 46);
        QCOMPARE(readDisk(m_path).size(), 45);

        // The last write of a key in a batch wins; it is one row.
        {
            auto b = s.batch();
            b.setInteger(QStringLiteral("twice"), 1);
            b.setInteger(QStringLiteral("twice"), 2);
            b.setBool(QStringLiteral("removedAgain"), true);
            b.remove(QStringLiteral("removedAgain"));
        }
        s.flush();
        QCOMPARE(s.integer(QStringLiteral("twice")), std::optional<qint64>(2));
        QVERIFY(!s.contains(QStringLiteral("removedAgain")));
        // One row more for "twice". The other key was set and removed within the batch and had
        // never been stored, so it adds nothing.
        QCOMPARE(s.stats().rowsWritten, 47);
        QCOMPARE(s.stats().transactions, 3);
    }

    void batchBecomesVisibleAtCommit()
    {
        UserDefaults s(m_path);
        auto b = s.batch();
        b.setString(QStringLiteral("theme"), QString::fromUtf16(u"暗色"));
        // Pending writes are invisible even to the thread that made them.
        QVERIFY(!s.contains(QStringLiteral("theme")));
        b.commit();
        QCOMPARE(s.string(QStringLiteral("theme")), std::optional<QString>(QString::fromUtf16(u"暗色")));
        s.flush(); // else the second commit may join the first one's transaction
        QCOMPARE(s.stats().transactions, 1);
        // A committed batch can be filled again; the new write stays pending until the next
        // commit.
        b.setString(QStringLiteral("language"), QStringLiteral("English"));
        QVERIFY(!s.contains(QStringLiteral("language")));
        {
            // The pending write moves along with the batch, and the new owner commits it when it
            // ends.
            auto moved = std::move(b);
        } // the destructor commits what is pending
        QVERIFY(s.contains(QStringLiteral("language")));
        s.flush();
        QCOMPARE(s.stats().transactions, 2);
    }

    void producerRunsOnce()
    {
        std::atomic<int> calls{0};
        // Large enough, at 200,002 bytes, for a torn or partial value to be noticed.
        const QByteArray joined = QByteArray("[") + QByteArray(200000, '1') + QByteArray("]");
        {
            UserDefaults s(m_path);
            {
                auto b = s.batch();
                b.setDataProducer(QStringLiteral("chatSessions"), [&calls, joined] {
                    ++calls;
                    QThread::msleep(20); // long enough for readers to race the writer
                    return joined;
                });
            }
            // The kind is known from the commit on, whether or not the producer has run yet.
            QCOMPARE(s.kind(QStringLiteral("chatSessions")), std::optional<Kind>(Kind::Data));
            std::atomic<int> wrong{0};
            std::vector<std::thread> readers;
            for (int i = 0; i < 8; ++i)
                readers.emplace_back([&] {
                    // A missing value also counts as wrong, because an empty optional never equals
                    // the bytes.
                    if (s.data(QStringLiteral("chatSessions")) != joined)
                        ++wrong;
                });
            for (auto& t : readers)
                t.join();
            s.flush();
            QCOMPARE(wrong.load(), 0);
            // Eight readers and the writer all needed the bytes, yet one call served them: whoever
            // comes second has to use the result of the first.
            QCOMPARE(calls.load(), 1);
            QCOMPARE(s.stats().rowsWritten, 1);

            // Produced bytes equal to the stored ones write nothing.
            {
                // The producer has to run here, since its bytes can be compared only once they are
                // made. The result is equal, so the row count stays at one.
                auto b = s.batch();
                b.setDataProducer(QStringLiteral("chatSessions"), [joined] { return joined; });
            }
            s.flush();
            QCOMPARE(s.stats().rowsWritten, 1);
        }
        UserDefaults reopened(m_path);
        QCOMPARE(reopened.data(QStringLiteral("chatSessions")), std::optional<QByteArray>(joined));
    }

    // Saves made while the writer is busy are written together: each key once, with its
    // newest value, and producers replaced before the writer got to them never run.
    void queuedSavesCoalesced()
    {
        constexpr int kSaves = 20;
        // The letter depends on i, so the payloads of the twenty saves all differ and a stale one
        // cannot pass for the newest.
        auto payload = [](int i) { return QByteArray("[") + QByteArray(100000, char('a' + i % 26)) + QByteArray("]"); };
        std::vector<std::shared_ptr<std::atomic<int>>> runs;
        for (int i = 0; i <= kSaves; ++i)
            runs.push_back(std::make_shared<std::atomic<int>>(0));

        UserDefaults s(m_path);
        // Gives the readers an n from the start and puts "gone" on disk, so that its final removal
        // has a real row to delete.
        s.setInteger(QStringLiteral("n"), 0);
        s.setString(QStringLiteral("gone"), QStringLiteral("present"));
        s.flush();
        // The checks below use differences from here, which leaves out the two setup writes.
        const UserDefaults::Stats before = s.stats();

        std::atomic<bool> stop{false};
        std::atomic<int> errors{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                // The saves only ever raise n, so a reader that sees it fall or go missing has
                // seen an older state after a newer one.
                qint64 last = 0;
                while (!stop.load()) {
                    const auto n = s.integer(QStringLiteral("n"));
                    if (!n || *n < last)
                        ++errors;
                    else
                        last = *n;
                    // Missing until the first save. Each save fills the blob with a single byte
                    // value, so a mixture would mean that two saves were read as one value.
                    if (const auto blob = s.data(QStringLiteral("blob"))) {
                        if (blob->size() != 4096 || blob->count(blob->at(0)) != blob->size())
                            ++errors;
                    }
                }
            });
        {
            WriterGate gate(s);
            // If the writer were not held, it would write some saves on their own and the counts
            // below would not hold.
            QVERIFY(gate.holding());
            for (int i = 1; i <= kSaves; ++i) {
                auto b = s.batch();
                b.setInteger(QStringLiteral("n"), i);
                b.setData(QStringLiteral("blob"), QByteArray(4096, char(i)));
                // Each producer has its own counter and its own copy of the bytes, which tells
                // afterwards exactly which of them ran.
                b.setDataProducer(QStringLiteral("chatSessions"), [run = runs[size_t(i)], bytes = payload(i)] {
                    ++*run;
                    return bytes;
                });
                // Removed and set again in turn, ending removed.
                if (i % 2 == 1)
                    b.setString(QStringLiteral("gone"), QString::number(i));
                else
                    b.remove(QStringLiteral("gone"));
                b.commit();
                // Reads give the newest value at once.
                QCOMPARE(s.integer(QStringLiteral("n")), std::optional<qint64>(i));
                QCOMPARE(s.data(QStringLiteral("blob")), std::optional<QByteArray>(QByteArray(4096, char(i))));
                QCOMPARE(s.string(QStringLiteral("gone")),
                         i % 2 == 1 ? std::optional<QString>(QString::number(i)) : std::nullopt);
                // Asks for the kind, not the data: reading the data would run the producer and
                // spoil the count of runs.
                QCOMPARE(s.kind(QStringLiteral("chatSessions")), std::optional<Kind>(Kind::Data));
            }
            gate.release();
            // Waits for both transactions, the gate's and the merged one.
            s.flush();
        }
        stop = true;
        for (auto& t : readers)
            t.join();
        QCOMPARE(errors.load(), 0);

        const UserDefaults::Stats after = s.stats();
        // The gate's transaction, then one for all twenty saves.
        QCOMPARE(after.transactions - before.transactions, 2);
        // The gate's row; n, blob and chatSessions once each; "gone" deleted once.
        QCOMPARE(after.rowsWritten - before.rowsWritten, 1 + 4);
        // Saves 1 to 19 were replaced while queued, so building their payloads would have been
        // wasted work.
        for (int i = 1; i < kSaves; ++i)
            QVERIFY2(runs[size_t(i)]->load() == 0, qPrintable(QStringLiteral("replaced producer %1 ran").arg(i)));
        QCOMPARE(runs[kSaves]->load(), 1);
        QCOMPARE(s.data(QStringLiteral("chatSessions")), std::optional<QByteArray>(payload(kSaves)));
        // The read just above did not call the producer again: the bytes it made for the file
        // serve readers too.
        QCOMPARE(runs[kSaves]->load(), 1);

        const auto disk = readDisk(m_path);
        // "gone" is missing, and the gate's own key is part of the file.
        QCOMPARE(disk.keys(), (QStringList{QStringLiteral("blob"), QStringLiteral("chatSessions"), QStringLiteral("n"),
                                           QStringLiteral("writerGate")}));
        QCOMPARE(disk.value(QStringLiteral("chatSessions")).value, payload(kSaves));
        // Integers are stored as eight bytes, the lowest first: 20 is hexadecimal 14, followed by
        // seven zeros.
        QCOMPARE(disk.value(QStringLiteral("n")).value, QByteArray("\x14\0\0\0\0\0\0\0", 8));
        QCOMPARE(disk.value(QStringLiteral("blob")).value, QByteArray(4096, char(kSaves)));
        // A new process reading the file sees exactly what this one holds in memory.
        QCOMPARE(readInChild(m_path), describeAll(s));
    }

    // A reader that made a producer's bytes keeps them after a newer write replaced it;
    // the writer still writes only the newest value.
    void readerKeepsReplacedProducedValue()
    {
        auto run1 = std::make_shared<std::atomic<int>>(0);
        auto run2 = std::make_shared<std::atomic<int>>(0);
        UserDefaults s(m_path);
        std::optional<QByteArray> seen;
        {
            // With the writer held, only the reader below can run the first producer, which makes
            // the counts exact.
            WriterGate gate(s);
            QVERIFY(gate.holding());
            {
                auto b = s.batch();
                b.setDataProducer(QStringLiteral("k"), [run1] {
                    ++*run1;
                    return QByteArray("first");
                });
            }
            // Runs the first producer on this thread. The second batch comes afterwards, so this
            // result must not change with it.
            seen = s.data(QStringLiteral("k"));
            {
                auto b = s.batch();
                b.setDataProducer(QStringLiteral("k"), [run2] {
                    ++*run2;
                    return QByteArray("second");
                });
            }
        }
        // The gate ended with the block above, so the writer is free again and this flush can
        // finish.
        s.flush();
        QCOMPARE(seen, std::optional<QByteArray>(QByteArray("first")));
        QCOMPARE(run1->load(), 1); // by the reader only
        QCOMPARE(run2->load(), 1); // by the writer
        QCOMPARE(s.data(QStringLiteral("k")), std::optional<QByteArray>(QByteArray("second")));
        QCOMPARE(readDisk(m_path).value(QStringLiteral("k")).value, QByteArray("second"));
    }

    // The gate makes all writes of a row end up in one merged transaction. What counts is the last
    // write compared with what is on disk, not the steps between.
    void orderingOfQueuedWrites_data()
    {
        QTest::addColumn<QString>("initial"); // on disk before, "" for none
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<int>("rows");        // rows the merged transaction writes for the key

        // Nothing was stored and nothing is left, so there is no row to delete.
        QTest::newRow("set then remove, absent before") << "" << QStringList{"int:1", "remove"} << 0;
        QTest::newRow("set then remove, stored before") << "int:1" << QStringList{"int:2", "remove"} << 1;
        QTest::newRow("remove then set") << "int:1" << QStringList{"remove", "int:2"} << 1;
        // The removal and the set cancel out: the final value equals the stored one, so the file
        // is not touched.
        QTest::newRow("remove then the stored value again") << "int:1" << QStringList{"remove", "int:1"} << 0;
        QTest::newRow("set, remove, set") << "" << QStringList{"text:a", "remove", "text:b"} << 1;
        QTest::newRow("remove, set, remove") << "text:a" << QStringList{"remove", "text:b", "remove"} << 1;
        QTest::newRow("back to the stored value") << "int:1" << QStringList{"int:2", "int:3", "int:1"} << 0;
        // The same characters under another kind are a change and have to be written.
        QTest::newRow("int becomes text") << "int:12" << QStringList{"text:12"} << 1;
        // Ends with the very bytes that are on disk, but as text where the file has data, so the
        // row is written.
        QTest::newRow("same bytes, data becomes text") << "data:x" << QStringList{"text:y", "text:x", "data:z", "text:x"}
                                                       << 1;
        QTest::newRow("text, bool, date") << "" << QStringList{"text:x", "bool:1", "date:1700000000123"} << 1;
        QTest::newRow("double then removed then bool") << "double:0.5" << QStringList{"double:1.5", "remove", "bool:0"}
                                                       << 1;
        QTest::newRow("producer replaced by bytes") << "" << QStringList{"lazy:p", "data:d"} << 1;
        QTest::newRow("bytes replaced by producer") << "data:d" << QStringList{"data:e", "lazy:p"} << 1;
        QTest::newRow("producers replaced by a removal") << "data:d" << QStringList{"lazy:p", "lazy:q", "remove"} << 1;
        QTest::newRow("producer replaced by text") << "" << QStringList{"lazy:p", "text:p"} << 1;
        // The last producer has to run to find out that its bytes equal the stored ones; the row
        // is then skipped. The first one never runs.
        QTest::newRow("producer of the stored bytes") << "data:d" << QStringList{"lazy:x", "lazy:d"} << 0;
    }
    // Writes of one key queued while the writer is busy, each in its own commit, end as the last one.
    void orderingOfQueuedWrites()
    {
        QFETCH(QString, initial);
        QFETCH(QStringList, writes);
        QFETCH(int, rows);
        const QString key = QStringLiteral("key");
        std::vector<std::shared_ptr<std::atomic<int>>> runs;
        const WriteSpec last = parseSpec(writes.last());
        {
            UserDefaults s(m_path);
            if (!initial.isEmpty()) {
                auto b = s.batch();
                // The counter is thrown away, since how often the initial value's producer runs
                // does not matter. The batch commits at the closing brace.
                writeSpec(b, key, parseSpec(initial), std::make_shared<std::atomic<int>>(0));
            }
            s.flush();
            const UserDefaults::Stats before = s.stats();
            {
                WriterGate gate(s);
                QVERIFY(gate.holding());
                for (const QString& spec : writes) {
                    const WriteSpec w = parseSpec(spec);
                    runs.push_back(std::make_shared<std::atomic<int>>(0));
                    {
                        // The inner block makes each write a commit of its own, the case this test
                        // is about.
                        auto b = s.batch();
                        writeSpec(b, key, w, runs.back());
                    }
                    if (!w.lazy) // reading a producer's key would run it
                        QCOMPARE(describeIfPresent(s, key), describeSpec(key, w));
                }
            }
            s.flush();
            const UserDefaults::Stats after = s.stats();
            // The gate's row always takes one transaction. The merged writes add a second only if
            // a row is left to write, so a row count of 0 expects one.
            QCOMPARE(after.transactions - before.transactions, rows > 0 ? 2 : 1);
            QCOMPARE(after.rowsWritten - before.rowsWritten, 1 + rows);
            // Covers all writes but the last; those without a producer pass trivially with a count
            // of zero.
            for (size_t i = 0; i + 1 < runs.size(); ++i)
                QVERIFY2(runs[i]->load() == 0, "a replaced producer ran");
            if (last.lazy)
                QCOMPARE(runs.back()->load(), 1);
            // The writer has finished with the key, so reading a producer's value does not disturb
            // the counts checked above.
            QCOMPARE(describeIfPresent(s, key), describeSpec(key, last));

            const auto disk = readDisk(m_path);
            QCOMPARE(disk.contains(key), !last.remove);
            if (!last.remove) {
                QCOMPARE(disk.value(key).kind, int(last.kind));
                // Only these two kinds are stored as the plain bytes of the spec. The others are
                // compared through describe() after reopening.
                if (last.kind == Kind::Data || last.kind == Kind::Text)
                    QCOMPARE(disk.value(key).value, last.value.toUtf8());
            }
        }
        UserDefaults reopened(m_path);
        QCOMPARE(describeIfPresent(reopened, key), describeSpec(key, last));
    }

    void replacedValuesFreedByWriter_data()
    {
        QTest::addColumn<bool>("persistent");
        // Chooses how the producer is dropped: by removing its key or by storing newer bytes over
        // it.
        QTest::addColumn<bool>("byRemoval");
        QTest::newRow("replaced, on disk") << true << false;
        QTest::newRow("removed, on disk") << true << true;
        QTest::newRow("replaced, memory only") << false << false;
        QTest::newRow("removed, memory only") << false << true;
    }
    // A replaced value is let go on the writer thread, never on the thread that saved.
    void replacedValuesFreedByWriter()
    {
        QFETCH(bool, persistent);
        QFETCH(bool, byRemoval);
        if (!persistent)
            QVERIFY(QDir().mkpath(m_path)); // a folder where the file should be
        // Receives the messages about the path that cannot be opened, which the memory-only rows
        // cause on purpose.
        LogCapture log;
        UserDefaults s(m_path);
        QCOMPARE(s.isPersistent(), persistent);
        auto record = std::make_shared<DestroyedOn>();
        {
            // Only a store with a file gets a gate, which keeps the producer queued and unrun
            // until it is replaced. The memory-only rows flush instead.
            std::optional<WriterGate> gate;
            if (persistent) {
                gate.emplace(s);
                QVERIFY(gate->holding());
            }
            {
                auto b = s.batch();
                // The tracker lives inside the producer, so it is destroyed when the store lets go
                // of the last copy of it.
                b.setDataProducer(QStringLiteral("chatSessions"),
                                  [tracker = std::make_shared<ThreadTracker>(record)] {
                                      return QByteArray("unused");
                                  });
            }
            if (!persistent)
                s.flush(); // the writer is done with the write; memory alone holds the producer
            if (byRemoval)
                s.remove(QStringLiteral("chatSessions"));
            else
                s.setData(QStringLiteral("chatSessions"), QByteArray("newer"));
        }
        // Waits until the writer has caught up; before that the tracker may still be alive and the
        // record empty.
        s.flush();
        std::lock_guard lock(record->mutex);
        QVERIFY(record->thread.has_value());
        // Releasing a large value can take time, and the saving thread must not pay for it.
        QVERIFY(*record->thread != std::this_thread::get_id());
    }

    void readersOnOtherThreads()
    {
        UserDefaults s(m_path);
        // Written on a worker thread, read at once on this one (no flush needed for reads).
        std::thread([&] { s.setString(QStringLiteral("fromWorker"), QStringLiteral("yes")); }).join();
        QCOMPARE(s.string(QStringLiteral("fromWorker")), std::optional<QString>(QStringLiteral("yes")));

        constexpr int kWrites = 2000;
        s.setInteger(QStringLiteral("n"), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> errors{0};
        std::atomic<qint64> reads{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                // Each reader keeps its own highest value, so the check is per thread and needs no
                // agreement between the readers.
                qint64 last = 0;
                while (!stop.load()) {
                    const auto n = s.integer(QStringLiteral("n"));
                    if (!n || *n < last)
                        ++errors;
                    else
                        last = *n;
                    // A value is never seen half-written.
                    if (const auto blob = s.data(QStringLiteral("blob"))) {
                        if (blob->size() != 4096 || blob->count(blob->at(0)) != blob->size())
                            ++errors;
                    }
                    if (const auto text = s.string(QStringLiteral("text"))) {
                        // The text is always a whole decimal number, so a failed conversion means
                        // that the reader got something no one wrote.
                        bool ok = false;
                        text->toInt(&ok);
                        if (!ok)
                            ++errors;
                    }
                    ++reads;
                }
            });
        for (int i = 1; i <= kWrites; ++i) {
            auto b = s.batch();
            b.setInteger(QStringLiteral("n"), i);
            // The fill byte wraps around after 255, so it tells only whether one blob is uniform,
            // not which save it came from.
            b.setData(QStringLiteral("blob"), QByteArray(4096, char(i % 256)));
            b.setString(QStringLiteral("text"), QString::number(i));
            b.commit();
            // Four flushes in 2000 saves let reads run while the file is being written, besides
            // the times when writes merely queue.
            if (i % 500 == 0)
                s.flush();
        }
        // A thread that starts after the last commit has to see its value at once, without a
        // flush.
        std::thread([&] {
            if (s.integer(QStringLiteral("n")) != kWrites)
                ++errors;
        }).join();
        stop = true;
        for (auto& t : readers)
            t.join();
        QCOMPARE(errors.load(), 0);
        // Without a single completed read, the zero errors above would prove nothing.
        QVERIFY(reads.load() > 0);
        s.flush();
        const auto disk = readDisk(m_path);
        QCOMPARE(disk.value(QStringLiteral("text")).value, QByteArray::number(kWrites));
    }

    // Played twice: by this process (writes, flushes, keeps the store open) and by a
    // child process of the same binary that opens the file afresh and prints what it reads.
    void reopenInNewProcess()
    {
        // Set only in the child, which takes this branch and returns before it writes anything. A
        // normal run finds it empty and goes on below.
        const QByteArray childPath = qgetenv("TEGU_STORE_CHILD");
        if (!childPath.isEmpty()) {
            // The store is const, so the child can use only its reading methods.
            const UserDefaults s(QString::fromLocal8Bit(childPath));
            QStringList keys = s.keys();
            keys.sort();
            for (const QString& key : keys)
                std::printf("CHILD\t%s\n", describe(s, key).toUtf8().constData());
            // Pushes the lines out of the C library's buffer, so that none is lost or mixed into
            // Qt Test's own output.
            std::fflush(stdout);
            return;
        }

        UserDefaults s(m_path);
        s.setData(QStringLiteral("models"), QByteArray("[{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"}]"));
        s.setData(QStringLiteral("big"), QByteArray(1 << 20, 'z'));
        s.setString(QStringLiteral("uiMode"), QString::fromUtf16(u"常规模式"));
        s.setBool(QStringLiteral("autoRetryEnabled"), false);
        s.setInteger(QStringLiteral("autoRetryCount"), 3);
        s.setDouble(QStringLiteral("cnSpeechRate"), 0.55);
        s.setDate(QStringLiteral("lastUpdateCheckDate"), QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC));
        {
            auto b = s.batch();
            b.setDataProducer(QStringLiteral("chatSessions"), [] { return QByteArray("[]"); });
            b.setString(QStringLiteral("theme"), QString::fromUtf16(u"暗色"));
            // This key was set outside the batch just before, so the child must not find it.
            b.remove(QStringLiteral("autoRetryCount"));
        }
        // Set and removed at once, it must not show up in the file either.
        s.setString(QStringLiteral("temporary"), QStringLiteral("x"));
        s.remove(QStringLiteral("temporary"));
        // The store stays open after this, so the child reads a file that another process is still
        // using.
        s.flush();

        QStringList expected;
        QStringList keys = s.keys();
        keys.sort();
        for (const QString& key : keys)
            expected << describe(s, key);
        // Ten keys were set and two of them removed again. A fixed count also keeps an empty list
        // from matching an empty child output.
        QCOMPARE(expected.size(), 8);

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TEGU_STORE_CHILD"), m_path);
        child.setProcessEnvironment(env);
        // Runs this same slot in the child, which finds the variable set above and prints instead
        // of testing.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("reopenInNewProcess")});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QStringList seen;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
            if (line.startsWith("CHILD\t"))
                seen << QString::fromUtf8(line.mid(6));
        QCOMPARE(seen, expected);
    }

    void standardStoreIsOwnerOnly()
    {
        // The mask belongs to the whole process. It is put back before the first check, so a
        // failed check that returns early cannot leave it at 0.
        const mode_t oldMask = ::umask(0); // no help from the umask: the store sets modes itself
        UserDefaults& s = UserDefaults::standard();
        s.setString(QStringLiteral("probe"), QStringLiteral("v"));
        s.flush();
        ::umask(oldMask);
        // Built from the environment of the test run, not from a path of the user's own.
        const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/com.tegu");
        QCOMPARE(s.filePath(), folder + QStringLiteral("/defaults.sqlite3"));
        QVERIFY(s.isPersistent());
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(modeOf(s.filePath()), 0600);
        // The log and its shared index exist only while the store is open, so their modes are
        // checked here, without closing it. They hold the same values as the main file and need
        // the same protection.
        QVERIFY(QFileInfo::exists(s.filePath() + QStringLiteral("-wal")));
        QCOMPARE(modeOf(s.filePath() + QStringLiteral("-wal")), 0600);
        QCOMPARE(modeOf(s.filePath() + QStringLiteral("-shm")), 0600);
        // Every call gives the same object, so all callers share one memory and one writer.
        QCOMPARE(&UserDefaults::standard(), &s);
    }

    void ownFileIsOwnerOnly()
    {
        const mode_t oldMask = ::umask(0);
        // The folder that holds a new file is created owner-only; an existing file too open is tightened.
        const QString nested = m_dir->filePath(QStringLiteral("a/b/defaults.sqlite3"));
        {
            UserDefaults s(nested);
            s.setBool(QStringLiteral("x"), true);
        }
        // An empty file, which SQLite accepts as a new database, so only its permissions are out
        // of order.
        QFile loose(m_path);
        QVERIFY(loose.open(QIODevice::WriteOnly));
        loose.close();
        QVERIFY(loose.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                     | QFileDevice::ReadOther));
        {
            UserDefaults s(m_path);
            s.setBool(QStringLiteral("x"), true);
            s.flush();
            // Checked while the store is open, since SQLite normally removes this file when the
            // last connection closes.
            QCOMPARE(modeOf(m_path + QStringLiteral("-wal")), 0600);
        }
        ::umask(oldMask);
        QCOMPARE(modeOf(m_dir->filePath(QStringLiteral("a/b"))), 0700);
        QCOMPARE(modeOf(nested), 0600);
        QCOMPARE(modeOf(m_path), 0600);
    }

    void unreadableFileMovedAside_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("foreign table layout") << "foreign";
        QTest::newRow("damaged pages") << "damaged";
    }
    void unreadableFileMovedAside()
    {
        QFETCH(QString, how);
        // Each branch leaves at m_path a file that exists but cannot be used as a store.
        if (how == QLatin1String("garbage")) {
            QFile f(m_path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("this is not a database\n").repeated(400));
        } else if (how == QLatin1String("foreign")) {
            // A sound SQLite database whose table has the right name but other columns, so the
            // failure appears only when the layout is checked.
            QVERIFY(execSql(m_path, "CREATE TABLE defaults (a, b); INSERT INTO defaults VALUES (1, 2)"));
        } else {
            {
                UserDefaults s(m_path);
                auto b = s.batch();
                // About 900 KB in 300 rows, enough to fill many pages. The store closes at the end
                // of the block, so the values are in the main file before it is damaged.
                for (int i = 0; i < 300; ++i)
                    b.setData(QStringLiteral("k%1").arg(i), QByteArray(3000, char('a' + i % 26)));
            }
            // Overwrite the pages after the first with noise, keeping the header intact.
            QFile f(m_path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 64 * 1024);
            QByteArray noise(f.size() - 4096, '\0');
            // Made from a formula, so every run damages the file in the same way; the values run
            // from 0 to 250.
            for (qsizetype i = 0; i < noise.size(); ++i)
                noise[i] = char((i * 7919) % 251);
            f.seek(4096);
            f.write(noise);
        }
        QFile original(m_path);
        QVERIFY(original.open(QIODevice::ReadOnly));
        // Taken before the store sees the file, to be compared with the copy it sets aside.
        const QByteArray originalBytes = original.readAll();
        original.close();

        {
            LogCapture log;
            UserDefaults s(m_path);
            QVERIFY(log.contains(QStringLiteral("[UserDefaults] ❌")));
            // A new file has taken the place of the old one, so later saves are kept again.
            QVERIFY(s.isPersistent());
            QVERIFY(s.keys().isEmpty());
            s.setString(QStringLiteral("fresh"), QStringLiteral("start"));
        }
        // The user's data is kept, byte for byte, beside the new store.
        const QStringList copies = unreadableCopies(m_path);
        // Exactly one copy, so opening and saving did not set the file aside a second time.
        QCOMPARE(copies.size(), 1);
        QFile kept(m_dir->filePath(copies.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), originalBytes);
        UserDefaults reopened(m_path);
        QCOMPARE(reopened.keys(), QStringList{QStringLiteral("fresh")});
    }

    // Opened with Missing::fail (the trial open of a file put in the store's place), no file is
    // made: not for a path where none is (nor its folder), nor after an unreadable one is set aside.
    void aFileNotThereIsNotMadeWhenAskedNotTo_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("no file") << "none";
        QTest::newRow("no folder") << "no folder";
        QTest::newRow("not a database") << "garbage";
    }
    void aFileNotThereIsNotMadeWhenAskedNotTo()
    {
        QFETCH(QString, how);
        // For this row the parent folder is missing too, which the checks at the end look at
        // separately.
        const QString path = how == QLatin1String("no folder") ? m_dir->filePath(QStringLiteral("gone/defaults.sqlite3")) : m_path;
        if (how == QLatin1String("garbage")) {
            QFile f(m_path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("this is not a database\n").repeated(400));
        }
        {
            LogCapture log;
            // No element limits are given here, only the wish that a missing file counts as a
            // failure.
            UserDefaults s(path, {}, UserDefaults::Missing::fail);
            QVERIFY(!s.isPersistent());
            // Something is set aside only in the garbage row; where there was no file, the result
            // has to be empty.
            QCOMPARE(s.setAsideAtOpen().isEmpty(), how != QLatin1String("garbage"));
        }
        // Holds for the garbage row as well: its file was moved away and no new one was put in its
        // place.
        QVERIFY(!QFileInfo::exists(path));
        // Reads as a condition: in the "no folder" row the folder must still be missing, and in
        // the other rows this check always passes.
        QVERIFY(!QFileInfo::exists(QFileInfo(path).absolutePath()) || how != QLatin1String("no folder"));
        QCOMPARE(unreadableCopies(m_path).size(), how == QLatin1String("garbage") ? 1 : 0);
    }

    // A row the store cannot read is copied to set_aside, as it was, before its key is written.
    void unreadableRowsSetAside_data()
    {
        QTest::addColumn<QString>("insert");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("elementId"); // empty: a row of defaults
        // quote() shows the type along with the value: a number appears as 7, a text as 'data' in
        // quotes.
        QTest::addColumn<QString>("keptKind");  // SQL quote() of the copied kind, or of the position
        QTest::addColumn<QByteArray>("keptValue");
        QTest::newRow("unknown kind holding a list")
            << "INSERT INTO defaults VALUES ('chatSessions', 7, CAST('[{\"id\":1}]' AS BLOB))" << "chatSessions" << ""
            << "7" << QByteArray("[{\"id\":1}]");
        // One byte is too short for two: the kind is known, but the value does not have the length
        // it needs.
        QTest::newRow("bool of two bytes") << "INSERT INTO defaults VALUES ('flag', 2, x'0505')" << "flag" << ""
                                           << "2" << QByteArray("\5\5");
        QTest::newRow("int of two bytes") << "INSERT INTO defaults VALUES ('count', 3, x'0102')" << "count" << ""
                                          << "3" << QByteArray("\1\2");
        QTest::newRow("kind as text") << "INSERT INTO defaults VALUES ('k', 'data', x'01')" << "k" << ""
                                      << "'data'" << QByteArray("\1");
        // There is an element but no row in defaults that makes "memories" a list.
        QTest::newRow("element of no list") << "INSERT INTO elements VALUES ('memories', 'A', 5, x'7b7d')"
                                            << "memories" << "A" << "5" << QByteArray("{}");
        // Here the list exists, and the fault is the position, a text where a number belongs.
        QTest::newRow("element without a position")
            << "INSERT INTO defaults VALUES ('memories', 6, x''); "
               "INSERT INTO elements VALUES ('memories', 'A', 'first', x'7b7d')"
            << "memories" << "A" << "'first'" << QByteArray("{}");
    }
    void unreadableRowsSetAside()
    {
        QFETCH(QString, insert);
        QFETCH(QString, key);
        QFETCH(QString, elementId);
        QFETCH(QString, keptKind);
        QFETCH(QByteArray, keptValue);
        {
            UserDefaults s(m_path);
            // Makes the tables and a sound row, which must survive whatever happens to the bad
            // one.
            s.setInteger(QStringLiteral("good"), 5);
        }
        // Done while no store is open, so the next one meets the row at its start.
        QVERIFY(execSql(m_path, insert.toUtf8().constData()));
        struct Kept {
            QString key, elementId, kind;
            QByteArray value;
        };
        // Reads the whole table afresh at each call: once after the save and once more at the end,
        // to see that nothing was added. A row of defaults has no element id, and the query turns
        // that NULL into an empty string.
        auto setAside = [&] {
            QList<Kept> rows;
            test::queryDisk(m_path,
                            "SELECT key, ifnull(element_id, ''), CASE WHEN element_id IS NULL THEN quote(kind) "
                            "ELSE quote(position) END, value, reason FROM set_aside",
                            [&](sqlite3_stmt* st) {
                                rows.append({test::columnText(st, 0), test::columnText(st, 1),
                                             test::columnText(st, 2), test::columnBytes(st, 3)});
                            });
            return rows;
        };
        {
            LogCapture log;
            UserDefaults s(m_path);
            QVERIFY(log.contains(QStringLiteral("[UserDefaults] ⚠️")));
            QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(5));
            // Depending on the row, the key is missing altogether or reads as a list without its
            // bad element; the unreadable bytes never come through.
            QVERIFY(!s.data(key) || *s.data(key) == "[]");
            // The first save that writes the key replaces the unreadable row.
            if (elementId.isEmpty())
                s.setString(key, QStringLiteral("new"));
            else
                s.setElements(key, {{elementId, QByteArray("{\"new\":1}")}});
            s.flush();
        }
        const QList<Kept> kept = setAside();
        // One unreadable row gives one copy, although the save also wrote the same key anew.
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].key, key);
        QCOMPARE(kept[0].elementId, elementId);
        // Kept with its type, so a kind stored as text is not turned into a number on the way.
        QCOMPARE(kept[0].kind, keptKind);
        QCOMPARE(kept[0].value, keptValue);

        LogCapture log;
        UserDefaults s(m_path);
        // The save replaced the bad row, so the next start has nothing to complain about.
        QVERIFY2(!log.contains(QStringLiteral("cannot be read")), "the row is read again at the next start");
        QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(5));
        if (elementId.isEmpty())
            QCOMPARE(s.string(key), std::optional<QString>(QStringLiteral("new")));
        else
            QCOMPARE(s.data(key), std::optional<QByteArray>("[{\"new\":1}]"));
        s.flush();
        // Opening and flushing once more does not copy the row again.
        QCOMPARE(setAside().size(), 1);
    }

    // An element larger than its list's bound is not loaded (nor read): the first write sets it
    // aside as it was stored, with a log line; the rest of its list and the other lists load.
    void oversizedElementSetAside()
    {
        // A JSON string of 307,202 bytes: over the 65,536 allowed for "records" below, but well
        // under the 1,048,576 allowed for "sessions".
        const QByteArray big = '"' + QByteArray(300 * 1024, 'x') + '"';
        const UserDefaults::Elements small{{QStringLiteral("a"), QByteArray("{\"n\":1}")}, {QStringLiteral("c"), QByteArray("{\"n\":3}")}};
        {
            UserDefaults s(m_path);
            // The large element stands between the two small ones, which shows that its absence
            // neither cuts the list short nor changes the order. This store has no limits, so it
            // accepts the element.
            s.setElements(QStringLiteral("records"), {small[0], {QStringLiteral("big"), big}, small[1]});
            s.setElements(QStringLiteral("sessions"), {{QStringLiteral("s"), big}});
            s.setInteger(QStringLiteral("good"), 5);
        }
        const UserDefaults::ElementLimits limits{{QStringLiteral("records"), 64 * 1024},
                                                 {QStringLiteral("sessions"), 1024 * 1024}};
        {
            LogCapture log;
            UserDefaults s(m_path, limits);
            QVERIFY2(log.contains(QStringLiteral("\"records\" element big cannot be read")), qPrintable(log.lines().join('\n')));
            // The elements are joined into a JSON array in their order, with no gap or null where
            // the large one was.
            QCOMPARE(s.data(QStringLiteral("records")), std::optional<QByteArray>("[{\"n\":1},{\"n\":3}]"));
            // The very same bytes load in the list with the higher bound, so the limit is applied
            // per list.
            QCOMPARE(s.data(QStringLiteral("sessions")), std::optional<QByteArray>('[' + big + ']'));
            QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(5));
            // Writes just what the store already shows. The write is still needed, as it is what
            // moves the large element out of the list's rows.
            s.setElements(QStringLiteral("records"), small);
            s.flush();
            QCOMPARE(s.stats().rowsSetAside, 1);
        }
        QList<QPair<QString, QByteArray>> kept;
        test::queryDisk(m_path, "SELECT key || '/' || element_id, value FROM set_aside", [&](sqlite3_stmt* st) {
            kept.append({test::columnText(st, 0), test::columnBytes(st, 1)});
        });
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].first, QStringLiteral("records/big"));
        QCOMPARE(kept[0].second, big);

        LogCapture log;
        // Opened with the same limits, so the silence means the element is gone from the list, not
        // that the limit was lifted.
        UserDefaults s(m_path, limits);
        QVERIFY(!log.contains(QStringLiteral("cannot be read")));
        QCOMPARE(s.data(QStringLiteral("records")), std::optional<QByteArray>("[{\"n\":1},{\"n\":3}]"));
    }

    // A large value set aside is copied within the file. Once written, the original's pages
    // and the log that carried the copy are given back: the store, still open, takes about the
    // room it took before, and the copy is kept.
    void setAsideGivesBackTheRoom_data()
    {
        // The value is 4 MiB of zeros made by SQLite itself, far more than the rest of the store.
        QTest::addColumn<QByteArray>("insert"); // SQL adding the large value to a closed store
        QTest::addColumn<QString>("kept");      // its key in set_aside, "/" and its element id
        QTest::newRow("element over its list's bound")
            << QByteArray("INSERT INTO elements VALUES ('records', 'big', 2, zeroblob(4194304))") << "records/big";
        QTest::newRow("row of an unknown kind")
            << QByteArray("INSERT INTO defaults VALUES ('odd', 9, zeroblob(4194304))") << "odd/";
    }
    void setAsideGivesBackTheRoom()
    {
        QFETCH(QByteArray, insert);
        QFETCH(QString, kept);
        {
            UserDefaults s(m_path);
            s.setElements(QStringLiteral("records"), {{QStringLiteral("a"), QByteArray("{\"n\":1}")}});
            s.setInteger(QStringLiteral("good"), 5);
        }
        QVERIFY(execSql(m_path, insert.constData()));
        const qint64 before = test::storeBytes(m_path);
        // The shift binds tighter than the comparison: more than 4 MiB, which proves that the
        // large value is in the file.
        QVERIFY(before > 4 << 20);
        {
            UserDefaults s(m_path, {{QStringLiteral("records"), 64 * 1024}});
            // Saving an unrelated key is enough to have the bad row set aside.
            s.setInteger(QStringLiteral("good"), 6);
            s.flush();
            QCOMPARE(s.stats().rowsSetAside, 1);
            // Given back by the writer once nobody waits for it.
            QTRY_VERIFY2_WITH_TIMEOUT(test::storeBytes(m_path) <= before + before / 10,
                                      qPrintable(QStringLiteral("%1 bytes before, %2 after")
                                                     .arg(before)
                                                     .arg(test::storeBytes(m_path))),
                                      10000);
            // One rewrite does the job; having given back the room, the store does not start over.
            QCOMPARE(s.stats().rewrites, 1);
        }
        QList<QPair<QString, QByteArray>> rows;
        test::queryDisk(m_path, "SELECT key || '/' || ifnull(element_id, ''), value FROM set_aside", [&](sqlite3_stmt* st) {
            rows.append({test::columnText(st, 0), test::columnBytes(st, 1)});
        });
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].first, kept);
        // All 4 MiB are still there, so the room was won from the original's pages and the log,
        // not from the copy.
        QCOMPARE(rows[0].second, QByteArray(4 << 20, '\0'));
        UserDefaults s(m_path);
        QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(6));
        QCOMPARE(s.data(QStringLiteral("records")), std::optional<QByteArray>("[{\"n\":1}]"));
    }

    // Free pages left by the last run are given back at the next start, by the writer: a quit
    // right after a set-aside leaves the rewrite to that start instead of waiting for it, and a
    // rewrite killed half-way leaves the file as it was. Nothing is lost either way.
    void freePagesLeftAreReclaimedAtTheNextStart_data()
    {
        QTest::addColumn<bool>("quitAfterSetAside"); // else: a large row deleted, its pages left free
        QTest::newRow("quit right after a set-aside") << true;
        QTest::newRow("rewrite killed half-way") << false;
    }
    void freePagesLeftAreReclaimedAtTheNextStart()
    {
        QFETCH(bool, quitAfterSetAside);
        {
            UserDefaults s(m_path);
            s.setElements(QStringLiteral("records"), {{QStringLiteral("a"), QByteArray("{\"n\":1}")}});
            s.setInteger(QStringLiteral("good"), 5);
        }
        // Added behind the store's back, so that the next store to open finds an element over its
        // limit.
        QVERIFY(execSql(m_path, "INSERT INTO elements VALUES ('records', 'big', 2, zeroblob(4194304))"));
        if (quitAfterSetAside) {
            UserDefaults s(m_path, {{QStringLiteral("records"), 64 * 1024}});
            s.setInteger(QStringLiteral("good"), 6);
            // Written whole, the list replaces its unreadable element: the quit sets it aside.
            s.setData(QStringLiteral("records"), QByteArray("[{\"n\":1}]"));
            // The values are written, but the file is not rewritten now, so a quit does not have
            // to wait for it.
            s.flush(UserDefaults::Reclaim::atNextStart); // the quit's
            QCOMPARE(s.stats().rowsSetAside, 1);
            // The pages of the old element stay free in the file for the moment, which the share
            // of free pages below confirms.
            QCOMPARE(s.stats().rewrites, 0);
            QVERIFY2(freeShare(m_path) >= 0.1, qPrintable(QString::number(freeShare(m_path))));
        } else {
            // Deleting a row leaves its pages in the file as free ones, the state a broken-off
            // rewrite would leave. The update makes "good" the 6 that the checks below expect in
            // both rows.
            QVERIFY(execSql(m_path, "DELETE FROM elements WHERE id = 'big'; UPDATE defaults SET value = x'0600000000000000' "
                                    "WHERE key = 'good'"));
        }
        // Checked once more after the store has closed, since closing must not have given the
        // pages back.
        QVERIFY2(freeShare(m_path) >= 0.1, qPrintable(QString::number(freeShare(m_path))));

        UserDefaults s(m_path);
        // Opening the store is enough to start the rewrite; no value is written here. It runs on
        // the writer thread, so the test polls for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 10000);
        QVERIFY2(freeShare(m_path) < 0.1, qPrintable(QString::number(freeShare(m_path))));
        QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(6));
        QCOMPARE(s.data(QStringLiteral("records")), std::optional<QByteArray>("[{\"n\":1}]"));
        QList<QByteArray> kept;
        test::queryDisk(m_path, "SELECT value FROM set_aside", [&](sqlite3_stmt* st) { kept.append(test::columnBytes(st, 0)); });
        // Only the first row set anything aside. Its copy has to come through the rewrite whole,
        // while the second has nothing to keep.
        QCOMPARE(kept, quitAfterSetAside ? QList<QByteArray>{QByteArray(4 << 20, '\0')} : QList<QByteArray>{});
    }

    // A rewrite under way (here the one at the start, on the writer) stops for a flush, which
    // then waits for the writes only; the rewrite is done again once nobody waits.
    void flushStopsARewriteUnderWay()
    {
        {
            UserDefaults s(m_path);
            s.setInteger(QStringLiteral("good"), 5);
        }
        // Rows enough for the rewrite to take many steps, and the free pages of a large one deleted.
        QVERIFY(execSql(m_path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                "INSERT INTO defaults SELECT 'row' || i, 0, x'00' FROM n; "
                                "INSERT INTO defaults VALUES ('big', 0, zeroblob(4194304)); DELETE FROM defaults WHERE key = 'big'"));
        // Makes sure there is a reason to rewrite; otherwise the wait for the probe below would
        // fail for the wrong cause.
        QVERIFY(freeShare(m_path) >= 0.1);
        QSemaphore running;
        std::atomic<bool> sawStop{false};
        // Written once by the probe before it releases the semaphore and read here after acquiring
        // it, so it needs no lock of its own.
        std::thread::id rewriter;
        UserDefaults::setRewriteProbe([&](const std::atomic<bool>& stopAsked) {
            // A default id means that this is the first call, so the test is told only once that
            // the rewrite has begun.
            if (rewriter == std::thread::id()) {
                rewriter = std::this_thread::get_id();
                running.release();
            }
            // Held until the flush asks (at most 10 s).
            for (int i = 0; i < 10000 && !stopAsked; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Stays true once set, even if a later call finds no request.
            sawStop = sawStop || stopAsked;
        });
        // The probe uses this function's local variables, so it has to be cleared on every way
        // out, also when a failed check returns early.
        auto clearProbe = qScopeGuard([] { UserDefaults::setRewriteProbe({}); });

        LogCapture log;
        UserDefaults s(m_path);
        // Passes only when the rewrite is under way and held by the probe, so the flush below
        // really has something to interrupt.
        QVERIFY2(running.tryAcquire(1, 5000), "no rewrite at the start");
        QVERIFY(rewriter != std::this_thread::get_id());
        QCOMPARE(s.integer(QStringLiteral("good")), std::optional<qint64>(5)); // read meanwhile
        UserDefaults::setRewriteProbe({}); // the next rewrite runs unheld
        // Gives the flush a write of its own to wait for.
        s.setInteger(QStringLiteral("later"), 7);
        s.flush();
        // The flush asked the running rewrite to stop instead of waiting for its end.
        QVERIFY(sawStop);
        QVERIFY2(log.contains(QStringLiteral("free pages is put off")), qPrintable(log.lines().join('\n')));
        // The write was not lost with the abandoned rewrite: it is in the file when flush()
        // returns.
        QCOMPARE(test::readDisk(m_path).value(QStringLiteral("later")).value, QByteArray("\7\0\0\0\0\0\0\0", 8));

        // No further save is made; the store takes up the postponed rewrite by itself.
        QTRY_COMPARE_WITH_TIMEOUT(s.stats().rewrites, 1, 10000);
        QVERIFY2(freeShare(m_path) < 0.1, qPrintable(QString::number(freeShare(m_path))));
        QCOMPARE(s.integer(QStringLiteral("later")), std::optional<qint64>(7));
        // A value from before both attempts, read from the file to show that the interrupted
        // rewrite did no harm.
        QCOMPARE(test::readDisk(m_path).value(QStringLiteral("good")).value, QByteArray("\5\0\0\0\0\0\0\0", 8));
    }

    void unopenablePathKeepsValuesInMemory()
    {
        QVERIFY(QDir().mkpath(m_path)); // a folder where the file should be
        LogCapture log;
        {
            UserDefaults s(m_path);
            QVERIFY(log.contains(QStringLiteral("[UserDefaults] ❌")));
            QVERIFY(!s.isPersistent());
            s.setInteger(QStringLiteral("k"), 1);
            // Reads and writes go on as usual, but the value lasts only as long as this object.
            QCOMPARE(s.integer(QStringLiteral("k")), std::optional<qint64>(1));
            // Has to return although there is no file to write to.
            s.flush();
        }
        // The folder is left where it is and not set aside, since it is no damaged store.
        QVERIFY(QFileInfo(m_path).isDir());
        QVERIFY(unreadableCopies(m_path).isEmpty());
    }

    void failedSaveIsAtomicAndRetried()
    {
        UserDefaults s(m_path);
        s.setInteger(QStringLiteral("before"), 1);
        s.flush();
        // Another connection makes every insert of "boom" fail.
        QVERIFY(execSql(m_path, "CREATE TRIGGER refuse BEFORE INSERT ON defaults WHEN NEW.key = 'boom' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        {
            LogCapture log;
            {
                auto b = s.batch();
                // Sound in itself, but in one batch with the row that is refused, so it must not
                // reach the file alone.
                b.setInteger(QStringLiteral("a"), 2);
                b.setString(QStringLiteral("boom"), QStringLiteral("x"));
                // Changes a stored value, which tests that an update is undone with the rest, not
                // only inserts.
                b.setInteger(QStringLiteral("before"), 3);
            }
            // Returns although the transaction failed: flush() does not promise that the values
            // are on disk.
            s.flush();
            QVERIFY(log.contains(QStringLiteral("[UserDefaults] ❌")));
        }
        // At least one, because the store may have tried more than once.
        QVERIFY(s.stats().failedTransactions >= 1);
        auto disk = readDisk(m_path);
        QCOMPARE(disk.keys(), QStringList{QStringLiteral("before")}); // nothing of the failed batch
        QCOMPARE(disk.value(QStringLiteral("before")).value, QByteArray("\1\0\0\0\0\0\0\0", 8));
        // Memory keeps the new values, so the program goes on with them while the file still holds
        // the old state.
        QCOMPARE(s.integer(QStringLiteral("a")), std::optional<qint64>(2));

        // Once writing works again, the next flush persists what failed.
        QVERIFY(execSql(m_path, "DROP TRIGGER refuse"));
        // No value is set again: the store remembers what it still owes the file.
        s.flush();
        disk = readDisk(m_path);
        QCOMPARE(disk.keys(), (QStringList{QStringLiteral("a"), QStringLiteral("before"), QStringLiteral("boom")}));
        QCOMPARE(disk.value(QStringLiteral("before")).value, QByteArray("\3\0\0\0\0\0\0\0", 8));
        // After the recovery an ordinary save works as before and adds the fourth row.
        s.setBool(QStringLiteral("c"), true);
        s.flush();
        QCOMPARE(readDisk(m_path).size(), 4);
    }

    void sqlLookingKeysAndValues_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("drop table") << "'; DROP TABLE x; --" << "'; DROP TABLE defaults; --";
        QTest::newRow("quotes") << "a\"b'c" << "\")'; DELETE FROM defaults; --";
        // Looks like SQL parameter markers and a printf format, which must be taken as plain
        // characters.
        QTest::newRow("placeholders") << "?1 ?2 :key @v $x %s" << "?3";
        // The explicit length of three keeps the NUL and the letter after it. A store that treated
        // text as ending at the NUL would shorten both.
        QTest::newRow("nul inside") << QString::fromUtf16(u"a\0b", 3) << QString::fromUtf16(u"x\0y", 3);
        // An empty string is a key like any other and must not be taken for a missing one.
        QTest::newRow("empty key") << QString("") << "empty";
    }
    void sqlLookingKeysAndValues()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        {
            UserDefaults s(m_path);
            s.setString(QStringLiteral("other"), QStringLiteral("kept"));
            s.setString(key, value);
            // Sends each odd string through both places, as a key and as a value.
            s.setData(value, key.toUtf8()); // the value as a key, the key as data
        }
        UserDefaults s(m_path);
        QCOMPARE(s.string(key), std::optional<QString>(value));
        QCOMPARE(s.data(value), std::optional<QByteArray>(key.toUtf8()));
        // An untouched row shows that no text was run as a statement against the table.
        QCOMPARE(s.string(QStringLiteral("other")), std::optional<QString>(QStringLiteral("kept")));
        QCOMPARE(s.keys().size(), 3);
        const auto disk = readDisk(m_path);
        // Counted in the file as well: three rows, so none of the keys was cut short and merged
        // with another.
        QCOMPARE(disk.size(), 3);
        QVERIFY(disk.contains(key));
    }
};

// Child runs of this binary enter through the same main, so whatever it sets up applies to them
// too.
TEGU_TEST_MAIN(TestUserDefaults)
#include "test_user_defaults.moc"
