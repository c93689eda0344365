// Lists stored one row per element: what a save writes, what readers see, conversion from
// a list stored whole, and a writer killed at any moment.

#include "common/process_io.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "user_defaults_test_support.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

using namespace tegu;
using Elements = UserDefaults::Elements;

namespace {

const QString kList = QStringLiteral("list");

QByteArray joined(const Elements& elements)
{
    QByteArray out("[");
    for (qsizetype i = 0; i < elements.size(); ++i)
        out += (i > 0 ? "," : "") + elements.at(i).text();
    return out + "]";
}

// The bytes of element `id` in its version `version`; pad makes some span several pages.
QByteArray elementBytes(const QString& id, int version, int pad = 0)
{
    return QStringLiteral("{\"id\":\"%1\",\"v\":%2,\"pad\":\"%3\"}")
        .arg(id)
        .arg(version)
        .arg(QString(pad, QLatin1Char('p')))
        .toUtf8();
}

// "a b c* d": elements a, b, c, d in that order; a star marks an edited element. Each call
// makes new buffers, so unchanged elements are found equal by their bytes.
Elements listOf(const QString& spec)
{
    Elements out;
    for (const QString& word : spec.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const bool edited = word.endsWith(QLatin1Char('*'));
        const QString id = edited ? word.chopped(1) : word;
        out.append({id, elementBytes(id, edited ? 2 : 1)});
    }
    return out;
}

struct DiskElement {
    QString id;
    qint64 position;
    QByteArray bytes;
};

QList<DiskElement> diskElements(const QString& path, const QString& key)
{
    QList<DiskElement> rows;
    test::queryDisk(path, "SELECT key, id, position, value FROM elements ORDER BY key, position", [&](sqlite3_stmt* st) {
        if (test::columnText(st, 0) == key)
            rows.append({test::columnText(st, 1), sqlite3_column_int64(st, 2), test::columnBytes(st, 3)});
    });
    return rows;
}

QStringList idsOf(const Elements& elements)
{
    QStringList ids;
    for (const auto& e : elements)
        ids << e.id;
    return ids;
}

QString integrityOf(const QString& path)
{
    QStringList lines;
    test::queryDisk(path, "PRAGMA integrity_check", [&](sqlite3_stmt* st) { lines << test::columnText(st, 0); });
    return lines.join(QLatin1Char('\n'));
}

// Every write to the elements table, as "put:<id>" or "del:<id>", recorded by triggers
// that a second connection adds behind the store's back.
bool traceElementWrites(const QString& path)
{
    return test::execSql(path, "CREATE TABLE IF NOT EXISTS trace (what TEXT);"
                               "CREATE TRIGGER trace_insert AFTER INSERT ON elements "
                               "BEGIN INSERT INTO trace VALUES ('put:' || NEW.id); END;"
                               "CREATE TRIGGER trace_update AFTER UPDATE ON elements "
                               "BEGIN INSERT INTO trace VALUES ('put:' || NEW.id); END;"
                               "CREATE TRIGGER trace_delete AFTER DELETE ON elements "
                               "BEGIN INSERT INTO trace VALUES ('del:' || OLD.id); END;");
}

QStringList traced(const QString& path)
{
    QStringList what;
    test::queryDisk(path, "SELECT what FROM trace", [&](sqlite3_stmt* st) { what << test::columnText(st, 0); });
    what.sort();
    return what;
}

// A long element as a session's JSON is handed over: a short opening, a piece of megabytes (a
// model's arguments), 48 runs of 32 KB and a short closing. `edit` changes one of them:
// "none", "long" (a byte of the long piece), "run" (a byte of the 20th run), "end" (the closing),
// "dropRun" (the 20th run removed), "short" (the whole element one short piece).
UserDefaults::Element longElement(const QString& id, const QString& edit = QStringLiteral("none"))
{
    if (edit == QLatin1String("short"))
        return {id, QByteArray("{\"short\":true}")};
    UserDefaults::Element e{id, QByteArray("{\"messages\":[")};
    QByteArray longPiece(3 << 20, 'L');
    if (edit == QLatin1String("long"))
        longPiece[1000] = 'M';
    e.rest.append(longPiece);
    for (int i = 0; i < 48; ++i) {
        QByteArray run(32 * 1024, char('a' + i % 26));
        if (i == 20 && edit == QLatin1String("run"))
            run[5] = '!';
        if (i != 20 || edit != QLatin1String("dropRun"))
            e.rest.append(run);
    }
    e.rest.append(edit == QLatin1String("end") ? QByteArray("],\"title\":\"new\"}") : QByteArray("],\"title\":\"t\"}"));
    return e;
}

// The parts of element `id` after its first, by number.
QMap<qint64, QByteArray> diskParts(const QString& path, const QString& id)
{
    QMap<qint64, QByteArray> parts;
    test::queryDisk(path, "SELECT id, part, value FROM element_parts", [&](sqlite3_stmt* st) {
        if (test::columnText(st, 0) == id)
            parts.insert(sqlite3_column_int64(st, 1), test::columnBytes(st, 2));
    });
    return parts;
}

// Writes to element_parts too, as "part:<id>:<n>" and "delpart:<id>:<n>".
bool tracePartWrites(const QString& path)
{
    return traceElementWrites(path)
        && test::execSql(path, "CREATE TRIGGER trace_part_insert AFTER INSERT ON element_parts "
                               "BEGIN INSERT INTO trace VALUES ('part:' || NEW.id || ':' || NEW.part); END;"
                               "CREATE TRIGGER trace_part_update AFTER UPDATE ON element_parts "
                               "BEGIN INSERT INTO trace VALUES ('part:' || NEW.id || ':' || NEW.part); END;"
                               "CREATE TRIGGER trace_part_delete AFTER DELETE ON element_parts "
                               "BEGIN INSERT INTO trace VALUES ('delpart:' || OLD.id || ':' || OLD.part); END;");
}

// --- the history a saving child goes through ---------------------------------------------------

// A list changed by one operation per generation, the same in every process: inserts at the
// front and at the end, deletes, moves and edits, some elements tens of kilobytes long.
struct History {
    struct Item {
        QString id;
        int version;
    };
    QList<Item> items;
    qint64 generation = 0;

    static quint32 mix(quint64 x)
    {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return quint32(x);
    }
    static int padOf(const Item& item) { return int(mix(qHash(item.id) * 31 + quint64(item.version)) % 40000); }

    void advance()
    {
        ++generation;
        const quint64 g = quint64(generation);
        auto pick = [&](int salt) { return items.isEmpty() ? 0 : qsizetype(mix(g * 7 + quint64(salt)) % quint64(items.size())); };
        const QString fresh = QStringLiteral("E%1").arg(generation);
        switch (g % 6) {
        case 0: items.prepend({fresh, 1}); break;
        case 1: if (items.size() > 4) items.removeAt(items.size() / 2); break;
        case 2: if (!items.isEmpty()) items.move(pick(1), pick(2)); break;
        case 3: if (!items.isEmpty()) items[pick(3)].version = int(generation); break;
        case 4: items.append({fresh, 1}); break;
        default:
            if (!items.isEmpty())
                items[pick(4)].version = int(generation);
            if (items.size() > 2)
                items.removeAt(pick(5));
            items.insert(pick(6), {fresh, 1});
            break;
        }
        while (items.size() > 40)
            items.removeAt(pick(7));
    }

    Elements elements() const
    {
        Elements out;
        for (const Item& item : items)
            out.append({item.id, elementBytes(item.id, item.version, padOf(item))});
        return out;
    }

    static History at(qint64 generation)
    {
        History h;
        while (h.generation < generation)
            h.advance();
        return h;
    }
};

const char* kChildVariable = "TEGU_ELEMENTS_SAVING_CHILD";

// The child's loop: every save writes the next generation of the list with its number, in
// one batch; one save in seven writes the list whole, and the next one converts it back.
[[noreturn]] void saveForever(const QString& path)
{
    UserDefaults s(path);
    History history = History::at(s.integer(QStringLiteral("generation")).value_or(0));
    std::printf("ready %lld\n", qlonglong(history.generation));
    std::fflush(stdout);
    for (;;) {
        history.advance();
        {
            auto b = s.batch();
            if (history.generation % 7 == 0)
                b.setData(kList, joined(history.elements()));
            else
                b.setElements(kList, history.elements());
            b.setInteger(QStringLiteral("generation"), history.generation);
        }
        if (history.generation % 3 == 0) {
            s.flush();
            std::printf("flushed %lld\n", qlonglong(history.generation));
            std::fflush(stdout);
        }
    }
}

} // namespace

class TestUserDefaultsElements : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_path = m_dir->filePath(QStringLiteral("defaults.sqlite3"));
    }
    void cleanup() { m_dir.reset(); }

    void diffWritesWhatChanged_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("puts");
        QTest::addColumn<QString>("mustPut");
        QTest::addColumn<QString>("deletes");
        QTest::newRow("insert at the front") << "a b c d e" << "x a b c d e" << 1 << "x" << "";
        QTest::newRow("append") << "a b c d e" << "a b c d e f" << 1 << "f" << "";
        QTest::newRow("delete in the middle") << "a b c d e" << "a b d e" << 0 << "" << "c";
        QTest::newRow("move the last to the front") << "a b c d e" << "e a b c d" << 1 << "e" << "";
        QTest::newRow("move into the middle") << "a b c d e" << "a d b c e" << 1 << "d" << "";
        QTest::newRow("swap neighbours") << "a b c d e" << "a c b d e" << 1 << "" << "";
        QTest::newRow("edit one") << "a b c d e" << "a b c* d e" << 1 << "c" << "";
        QTest::newRow("equal bytes in new buffers") << "a b c d e" << "a b c d e" << 0 << "" << "";
        QTest::newRow("reverse") << "a b c d e" << "e d c b a" << 4 << "" << "";
        QTest::newRow("insert, edit and delete at once") << "a b c d e" << "x a c* e" << 2 << "x c" << "b d";
        QTest::newRow("replace every element") << "a b c" << "x y" << 2 << "x y" << "a b c";
        QTest::newRow("clear") << "a b c" << "" << 0 << "" << "a b c";
        QTest::newRow("from empty") << "" << "a b" << 2 << "a b" << "";
    }
    void diffWritesWhatChanged()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, puts);
        QFETCH(QString, mustPut);
        QFETCH(QString, deletes);
        UserDefaults s(m_path);
        s.setElements(kList, listOf(before));
        s.setInteger(QStringLiteral("other"), 1);
        s.flush();
        QVERIFY(traceElementWrites(m_path));
        const auto statsBefore = s.stats();

        const Elements next = listOf(after);
        s.setElements(kList, next);
        QCOMPARE(*s.data(kList), joined(next));
        s.flush();

        const QStringList writes = traced(m_path);
        QStringList expectedDeletes;
        for (const QString& id : deletes.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            expectedDeletes << QStringLiteral("del:") + id;
        QCOMPARE(writes.filter(QStringLiteral("del:")), expectedDeletes);
        const QStringList put = writes.filter(QStringLiteral("put:"));
        QCOMPARE(put.size(), puts);
        for (const QString& id : mustPut.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            QVERIFY2(put.contains(QStringLiteral("put:") + id), qPrintable(writes.join(QLatin1Char(' '))));
        QCOMPARE(s.stats().elementsWritten - statsBefore.elementsWritten, qint64(puts));
        // Nothing else was written: no whole value, no other key.
        qint64 putBytes = 0;
        for (const auto& e : next)
            if (put.contains(QStringLiteral("put:") + e.id))
                putBytes += e.bytes.size();
        QCOMPARE(s.stats().bytesWritten - statsBefore.bytesWritten, putBytes);

        // On disk, in position order, the list as saved; a fresh store reads the same bytes.
        const QList<DiskElement> disk = diskElements(m_path, kList);
        QCOMPARE(disk.size(), next.size());
        for (qsizetype i = 0; i < disk.size(); ++i) {
            QCOMPARE(disk[i].id, next[i].id);
            QCOMPARE(disk[i].bytes, next[i].bytes);
        }
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(joined(next)));
        QCOMPARE(idsOf(*fresh.elements(kList)), idsOf(next));
        QCOMPARE(fresh.integer(QStringLiteral("other")), std::optional<qint64>(1));
    }

    // An element handed over in pieces: readers and the disk see the pieces joined, and a save
    // writes it only when its text changed, however the pieces are cut.
    void elementsInPieces_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("puts");
        const QStringList cut{"{\"m\":[\"one\"", ",\"two\"", ",\"three\"", "]}"};
        QTest::newRow("same text, same cut") << cut << cut << 0;
        QTest::newRow("same text, cut elsewhere")
            << cut << QStringList{"{\"m\":[", "\"one\",\"two\",\"th", "ree\"]}"} << 0;
        QTest::newRow("same text, one piece") << cut << QStringList{cut.join(QString())} << 0;
        QTest::newRow("whole before, pieces after") << QStringList{cut.join(QString())} << cut << 0;
        QTest::newRow("last piece changed") << cut << QStringList{cut[0], cut[1], cut[2], "],\"x\":1}"} << 1;
        QTest::newRow("a middle piece changed, same length")
            << cut << QStringList{cut[0], ",\"TWO\"", cut[2], cut[3]} << 1;
        QTest::newRow("piece appended") << cut << QStringList{cut[0], cut[1], cut[2], ",\"four\"", cut[3]} << 1;
        QTest::newRow("empty pieces") << cut << QStringList{cut[0], "", cut[1], cut[2], "", cut[3]} << 0;
    }
    void elementsInPieces()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, puts);
        auto element = [](const QStringList& pieces) {
            UserDefaults::Element e{QStringLiteral("a"), pieces.first().toUtf8()};
            for (qsizetype i = 1; i < pieces.size(); ++i)
                e.rest.append(pieces[i].toUtf8());
            return e;
        };
        const UserDefaults::Element other{QStringLiteral("b"), elementBytes(QStringLiteral("b"), 1)};
        UserDefaults s(m_path);
        s.setElements(kList, {element(before), other});
        s.flush();
        const auto statsBefore = s.stats();

        s.setElements(kList, {element(after), other});
        const QByteArray text = after.join(QString()).toUtf8();
        const QByteArray expected = "[" + text + "," + other.bytes + "]";
        QCOMPARE(*s.data(kList), expected);
        const auto read = s.elements(kList);
        QVERIFY(read);
        QCOMPARE(read->at(0).bytes, text);
        QVERIFY(read->at(0).rest.isEmpty());
        s.flush();
        QCOMPARE(s.stats().elementsWritten - statsBefore.elementsWritten, qint64(puts));
        QCOMPARE(s.stats().bytesWritten - statsBefore.bytesWritten, puts > 0 ? qint64(text.size()) : 0);

        const QList<DiskElement> disk = diskElements(m_path, kList);
        QCOMPARE(disk.size(), 2);
        QCOMPARE(disk[0].bytes, text);
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(expected));
    }

    // A long element handed over in pieces is stored in parts: a save writes the parts that
    // changed, not the megabytes around them, in this run and after a restart (where the text
    // comes back whole and is handed over again in new pieces). Readers and a fresh store see
    // the text joined.
    void longElementsInParts_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("moved"); // to the end of the list, behind two short elements
        QTest::addColumn<QStringList>("writes");
        QTest::addColumn<qint64>("mostBytes");
        // parts: 0 the opening, 1 the long piece, 2 the first 32 runs, 3 the rest and the closing
        const QStringList none;
        QTest::newRow("same text") << "none" << false << false << none << qint64(0);
        QTest::newRow("same text after a restart") << "none" << true << false << none << qint64(0);
        QTest::newRow("closing changed") << "end" << false << false << QStringList{"part:a:3"} << qint64(600 << 10);
        QTest::newRow("closing changed after a restart")
            << "end" << true << false << QStringList{"part:a:3"} << qint64(600 << 10);
        QTest::newRow("a run changed") << "run" << false << false << QStringList{"part:a:2"} << qint64(1100 << 10);
        QTest::newRow("a run removed") << "dropRun" << true << false << QStringList{"part:a:2", "part:a:3"}
                                       << qint64(1600 << 10);
        QTest::newRow("the long piece changed") << "long" << true << false << QStringList{"part:a:1"} << qint64(3200 << 10);
        QTest::newRow("moved") << "none" << false << true << QStringList{"put:a"} << qint64(1 << 10);
        QTest::newRow("moved after a restart") << "none" << true << true << QStringList{"put:a"} << qint64(1 << 10);
        QTest::newRow("short now") << "short" << false << false
                                   << QStringList{"delpart:a:1", "delpart:a:2", "delpart:a:3", "put:a"}
                                   << qint64(1 << 10);
    }
    void longElementsInParts()
    {
        QFETCH(QString, edit);
        QFETCH(bool, restart);
        QFETCH(bool, moved);
        QFETCH(QStringList, writes);
        QFETCH(qint64, mostBytes);
        const UserDefaults::Element b{QStringLiteral("b"), elementBytes(QStringLiteral("b"), 1)};
        const UserDefaults::Element c{QStringLiteral("c"), elementBytes(QStringLiteral("c"), 1)};
        const UserDefaults::Element first = longElement(QStringLiteral("a"));
        auto s = std::make_unique<UserDefaults>(m_path);
        s->setElements(kList, {first, b, c});
        s->flush();
        QCOMPARE(diskParts(m_path, QStringLiteral("a")).size(), 3);
        QCOMPARE(diskElements(m_path, kList).first().bytes.size() + diskParts(m_path, QStringLiteral("a"))[1].size()
                     + diskParts(m_path, QStringLiteral("a"))[2].size() + diskParts(m_path, QStringLiteral("a"))[3].size(),
                 first.size());
        if (restart) {
            s.reset();
            s = std::make_unique<UserDefaults>(m_path);
            QCOMPARE(s->elements(kList)->first().bytes, first.text());
        }
        QVERIFY(tracePartWrites(m_path));
        const auto statsBefore = s->stats();

        const UserDefaults::Element edited = longElement(QStringLiteral("a"), edit);
        const Elements next = moved ? Elements{b, c, edited} : Elements{edited, b, c};
        s->setElements(kList, next);
        s->flush();
        QStringList expected = writes;
        expected.sort();
        QCOMPARE(traced(m_path), expected);
        const qint64 written = s->stats().bytesWritten - statsBefore.bytesWritten;
        QVERIFY2(written <= mostBytes, qPrintable(QString::number(written)));
        QCOMPARE(s->stats().elementsWritten - statsBefore.elementsWritten, qint64(writes.isEmpty() ? 0 : 1));

        const QByteArray text = "[" + (moved ? b.bytes + "," + c.bytes + "," + edited.text()
                                             : edited.text() + "," + b.bytes + "," + c.bytes) + "]";
        QCOMPARE(*s->data(kList), text);
        s.reset();
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(text));
        QCOMPARE(integrityOf(m_path), QStringLiteral("ok"));
    }

    // Removing a long element, or its whole list, removes its parts.
    void removedWithItsParts_data()
    {
        QTest::addColumn<bool>("wholeList");
        QTest::newRow("the element") << false;
        QTest::newRow("the list") << true;
    }
    void removedWithItsParts()
    {
        QFETCH(bool, wholeList);
        UserDefaults s(m_path);
        s.setElements(kList, {longElement(QStringLiteral("a")), longElement(QStringLiteral("c"))});
        s.flush();
        QCOMPARE(diskParts(m_path, QStringLiteral("a")).size(), 3);
        if (wholeList)
            s.remove(kList);
        else
            s.setElements(kList, {longElement(QStringLiteral("c"))});
        s.flush();
        QVERIFY(diskParts(m_path, QStringLiteral("a")).isEmpty());
        QCOMPARE(diskParts(m_path, QStringLiteral("c")).size(), wholeList ? 0 : 3);
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList).has_value(), !wholeList);
    }

    // A long element that cannot be loaded (over its list's bound, a part missing) and parts of
    // no element are set aside with every part by the first write, nothing read into memory.
    void unreadablePartsSetAside_data()
    {
        QTest::addColumn<QByteArray>("damage");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("asideRows");
        QTest::newRow("over the bound") << QByteArray() << qint64(2 << 20) << "over the 2097152 bytes" << 4;
        QTest::newRow("a part missing") << QByteArray("DELETE FROM element_parts WHERE id = 'a' AND part = 2") << qint64(0)
                                        << "with 2 of its 3 parts" << 3;
        QTest::newRow("parts of no element") << QByteArray("DELETE FROM elements WHERE id = 'a'") << qint64(0)
                                             << "parts of no stored element" << 3;
    }
    void unreadablePartsSetAside()
    {
        QFETCH(QByteArray, damage);
        QFETCH(qint64, limit);
        QFETCH(QString, reason);
        QFETCH(int, asideRows);
        const UserDefaults::Element other{QStringLiteral("b"), elementBytes(QStringLiteral("b"), 1)};
        {
            UserDefaults s(m_path);
            s.setElements(kList, {longElement(QStringLiteral("a")), other});
        }
        if (!damage.isEmpty())
            QVERIFY(test::execSql(m_path, damage.constData()));
        UserDefaults::ElementLimits limits;
        if (limit > 0)
            limits.insert(kList, limit);
        LogCapture log;
        UserDefaults s(m_path, limits);
        QCOMPARE(s.data(kList), std::optional<QByteArray>("[" + other.bytes + "]"));
        QVERIFY2(log.contains(reason), qPrintable(log.lines().join(QLatin1Char('\n'))));
        s.setElements(kList, {other, {QStringLiteral("c"), elementBytes(QStringLiteral("c"), 1)}});
        s.flush();
        QByteArray asideText;
        int rows = 0;
        test::queryDisk(m_path, "SELECT value FROM set_aside WHERE element_id = 'a' ORDER BY rowid", [&](sqlite3_stmt* st) {
            asideText += test::columnBytes(st, 0);
            ++rows;
        });
        QCOMPARE(rows, asideRows);
        if (damage.isEmpty())
            QCOMPARE(asideText, longElement(QStringLiteral("a")).text());
        QVERIFY(diskParts(m_path, QStringLiteral("a")).isEmpty());
        QCOMPARE(integrityOf(m_path), QStringLiteral("ok"));
    }

    // Random inserts and moves, many into the same gap, until positions must be given out
    // again: the order on disk follows every save, and most saves write one element.
    void manyMovesKeepTheOrder()
    {
        UserDefaults s(m_path);
        Elements list = listOf(QStringLiteral("a b c d e f g h"));
        s.setElements(kList, list);
        s.flush();
        QRandomGenerator rng(20261212);
        for (int step = 0; step < 300; ++step) {
            const qint64 writtenBefore = s.stats().elementsWritten;
            switch (step % 3) {
            case 0: // always between the first two: halves the same gap every time
                list.insert(1, {QStringLiteral("n%1").arg(step), elementBytes(QStringLiteral("n"), step)});
                break;
            case 1: list.move(rng.bounded(int(list.size())), rng.bounded(int(list.size()))); break;
            default: list.prepend({QStringLiteral("f%1").arg(step), elementBytes(QStringLiteral("f"), step)}); break;
            }
            s.setElements(kList, list);
            s.flush();
            const qint64 written = s.stats().elementsWritten - writtenBefore;
            QVERIFY2(written <= 1 || written == list.size(), qPrintable(QStringLiteral("step %1 wrote %2").arg(step).arg(written)));
            const QList<DiskElement> disk = diskElements(m_path, kList);
            QStringList diskIds;
            for (const auto& d : disk)
                diskIds << d.id;
            QCOMPARE(diskIds, idsOf(list));
        }
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(joined(list)));
    }

    // A long history is read in parts at once on connections of their own: every element
    // comes back once, in its list and its place, whichever part its row fell in, a long
    // element with the parts of its text joined, and a row that cannot be read is still found
    // (here in the last part).
    void aLargeStoreIsReadWhole()
    {
        Elements sessions;
        Elements memories;
        {
            UserDefaults s(m_path);
            // rows of the two lists alternate in the table, and moves put positions out of row order
            for (int i = 0; i < 48; ++i) {
                sessions.append(i % 12 == 5 ? longElement(QStringLiteral("s%1").arg(i))
                                            : UserDefaults::Element{QStringLiteral("s%1").arg(i),
                                                                    elementBytes(QStringLiteral("s%1").arg(i), 1, 700 * 1024)});
                memories.append({QStringLiteral("m%1").arg(i), elementBytes(QStringLiteral("m%1").arg(i), 1)});
                if (i % 5 == 4) {
                    sessions.move(i, 0);
                    memories.move(0, i);
                }
                auto b = s.batch();
                b.setElements(kList, sessions);
                b.setElements(QStringLiteral("memories"), memories);
            }
            s.flush();
        }
        QVERIFY(QFileInfo(m_path).size() > 32 * 1024 * 1024);
        QVERIFY(test::execSql(m_path, "INSERT INTO elements VALUES ('nolist', 'x', 1, x'7b7d')"));
        LogCapture log;
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(joined(sessions)));
        QCOMPARE(fresh.data(QStringLiteral("memories")), std::optional<QByteArray>(joined(memories)));
        QVERIFY(log.contains(QStringLiteral("\"nolist\" element x cannot be read")));
    }

    // Rewriting an element writes its new pages to the log and the checkpoint copies them;
    // its old overflow pages are not zeroed through both as well (which nearly doubled what
    // every save handed the disk). Counted as the bytes of this process's write calls.
    void rewriteWritesAboutTheNewValue()
    {
        constexpr qsizetype kValueBytes = 64 * 1024;
        constexpr int kRewrites = 10;
        UserDefaults s(m_path);
        Elements list;
        for (int i = 0; i < 20; ++i)
            list.append({QStringLiteral("e%1").arg(i), QByteArray(kValueBytes, 'a')});
        s.setElements(kList, list);
        s.flush();
        const qint64 before = test::processWrittenBytes();
        QVERIFY(before >= 0);
        for (int round = 1; round <= kRewrites; ++round) {
            // A message more: a value of the same size would be overwritten in place.
            list[(round * 7) % list.size()].bytes = QByteArray(kValueBytes + 1024, char('a' + round));
            s.setElements(kList, list);
            s.flush(); // with a checkpoint
        }
        const qint64 perSave = (test::processWrittenBytes() - before) / kRewrites;
        QVERIFY2(perSave > 2 * kValueBytes, qPrintable(QString::number(perSave)));
        QVERIFY2(perSave < 2 * kValueBytes + 64 * 1024, qPrintable(QString::number(perSave)));
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(joined(list)));
    }

    // A store written whole (as every store was) is converted at the first save of the list,
    // and reads give the same bytes before, during and after.
    void wholeValueConvertedToElements()
    {
        const QByteArray original("[{\"id\":\"A\",\"n\":1},{\"id\":\"B\",\"n\":[1,{\"x\":\"]\"}]},{\"id\":\"C\"}]");
        const Elements split{{"A", "{\"id\":\"A\",\"n\":1}"}, {"B", "{\"id\":\"B\",\"n\":[1,{\"x\":\"]\"}]}"}, {"C", "{\"id\":\"C\"}"}};
        QCOMPARE(joined(split), original);
        {
            UserDefaults s(m_path);
            s.setData(kList, original);
        }
        {
            UserDefaults s(m_path);
            QCOMPARE(s.data(kList), std::optional<QByteArray>(original));
            QVERIFY(!s.elements(kList));
            s.setElements(kList, split);
            QCOMPARE(s.data(kList), std::optional<QByteArray>(original));
            QCOMPARE(s.kind(kList), std::optional<UserDefaults::Kind>(UserDefaults::Kind::Data));
        }
        const auto rows = test::readDisk(m_path);
        QCOMPARE(rows.value(kList).kind, 6);
        QCOMPARE(rows.value(kList).value, QByteArray());
        QCOMPARE(diskElements(m_path, kList).size(), 3);
        {
            UserDefaults s(m_path);
            QCOMPARE(s.data(kList), std::optional<QByteArray>(original));
            QCOMPARE(idsOf(*s.elements(kList)), (QStringList{"A", "B", "C"}));
            // Written whole again (an import): the element rows go in the same save.
            s.setData(kList, QByteArray("[]"));
        }
        QCOMPARE(test::readDisk(m_path).value(kList).kind, 0);
        QVERIFY(diskElements(m_path, kList).isEmpty());
    }

    // Ids that cannot key one row each: the list is stored whole, and reads do not change.
    void unusableIdsStoredWhole_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("repeated id") << QStringList{"A", "B", "A"};
        QTest::newRow("empty id") << QStringList{"A", ""};
    }
    void unusableIdsStoredWhole()
    {
        QFETCH(QStringList, ids);
        Elements list;
        for (const QString& id : ids)
            list.append({id, elementBytes(id, list.size())});
        {
            UserDefaults s(m_path);
            s.setElements(kList, listOf(QStringLiteral("x y")));
            s.flush();
            s.setElements(kList, list);
            QCOMPARE(s.data(kList), std::optional<QByteArray>(joined(list)));
        }
        QCOMPARE(test::readDisk(m_path).value(kList).kind, 0);
        QVERIFY(diskElements(m_path, kList).isEmpty());
        UserDefaults s(m_path);
        QCOMPARE(s.data(kList), std::optional<QByteArray>(joined(list)));
    }

    // A failed conversion leaves the whole value in place and is done by the next save.
    void failedConversionKeepsTheWholeValue()
    {
        const Elements list = listOf(QStringLiteral("a b c"));
        UserDefaults s(m_path);
        s.setData(kList, joined(list));
        s.flush();
        QVERIFY(test::execSql(m_path, "CREATE TRIGGER refuse BEFORE INSERT ON elements WHEN NEW.id = 'c' "
                                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        {
            LogCapture log;
            s.setElements(kList, list);
            s.flush();
            QVERIFY(log.contains(QStringLiteral("[UserDefaults] ❌")));
        }
        QCOMPARE(test::readDisk(m_path).value(kList).kind, 0);
        QCOMPARE(test::readDisk(m_path).value(kList).value, joined(list));
        QVERIFY(diskElements(m_path, kList).isEmpty());
        QVERIFY(test::execSql(m_path, "DROP TRIGGER refuse"));
        s.flush();
        QCOMPARE(test::readDisk(m_path).value(kList).kind, 6);
        QCOMPARE(diskElements(m_path, kList).size(), 3);
    }

    // Readers on other threads see one saved list or another, never a mix, also while the
    // writer is busy writing large elements.
    void readersDuringSaves()
    {
        QList<Elements> versions;
        QSet<QByteArray> allowed;
        for (const QString& spec : {QStringLiteral("a b c d"), QStringLiteral("d a b c*"), QStringLiteral("x d a"),
                                    QStringLiteral("")}) {
            Elements v = listOf(spec);
            for (auto& e : v)
                e.bytes += QByteArray(200000, ' '); // whitespace after the object: still one element
            versions.append(v);
            allowed.insert(joined(v));
        }
        UserDefaults s(m_path);
        s.setElements(kList, versions[0]);
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> bad{0};
        auto reader = [&] {
            while (!stop) {
                const auto data = s.data(kList);
                const auto elements = s.elements(kList);
                if (!data || !allowed.contains(*data) || !elements || !allowed.contains(joined(*elements)))
                    ++bad;
                ++reads;
            }
        };
        std::thread r1(reader);
        std::thread r2(reader);
        for (int i = 1; i <= 60; ++i) {
            s.setElements(kList, versions[i % versions.size()]);
            // Some reads after each save, while the writer works on it.
            const int target = reads + 4;
            for (QDeadlineTimer deadline(10000); reads < target && !deadline.hasExpired();)
                QThread::yieldCurrentThread();
            if (i % 10 == 0)
                s.flush();
        }
        s.flush();
        stop = true;
        r1.join();
        r2.join();
        QCOMPARE(bad.load(), 0);
        QVERIFY(reads >= 4 * 60);
        QVERIFY(s.stats().elementsWritten > 0);
        UserDefaults fresh(m_path);
        QCOMPARE(fresh.data(kList), std::optional<QByteArray>(joined(versions[60 % versions.size()])));
    }

    // A child saves in a loop and is killed at random moments; every time, a fresh load gives
    // one completed save (at least the last one the child saw flushed), and the file is intact.
    void killedWhileSaving()
    {
        if (qEnvironmentVariableIsSet(kChildVariable))
            saveForever(qEnvironmentVariable(kChildVariable));

        QRandomGenerator rng(4242);
        qint64 lastGeneration = 0;
        int progressed = 0;
        constexpr int kKills = 32;
        for (int kill = 0; kill < kKills; ++kill) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(kChildVariable), m_path);
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("killedWhileSaving")});
            QVERIFY(child.waitForStarted(30000));
            QByteArray out;
            while (!out.contains("ready") && child.state() == QProcess::Running) {
                child.waitForReadyRead(1000);
                out += child.readAllStandardOutput();
            }
            QVERIFY2(out.contains("ready"), out.constData());
            // Kill after a first save is through, so a slow machine still kills mid-run, not at start.
            while (!out.contains("flushed ") && child.state() == QProcess::Running) {
                child.waitForReadyRead(1000);
                out += child.readAllStandardOutput();
            }
            QVERIFY2(out.contains("flushed "), out.constData());
            QThread::msleep(rng.bounded(10, 250));
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(30000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            out += child.readAllStandardOutput();
            qint64 flushed = 0;
            for (const QByteArray& line : out.split('\n'))
                if (line.startsWith("flushed "))
                    flushed = line.mid(8).toLongLong();

            QCOMPARE(integrityOf(m_path), QStringLiteral("ok"));
            UserDefaults s(m_path);
            const qint64 generation = s.integer(QStringLiteral("generation")).value_or(0);
            QVERIFY2(generation >= flushed && generation >= lastGeneration,
                     qPrintable(QStringLiteral("loaded %1, flushed %2, before %3").arg(generation).arg(flushed).arg(lastGeneration)));
            const Elements expected = History::at(generation).elements();
            QVERIFY2(s.data(kList).value_or(QByteArray("[]")) == joined(expected),
                     qPrintable(QStringLiteral("generation %1").arg(generation)));
            if (const auto elements = s.elements(kList))
                QCOMPARE(idsOf(*elements), idsOf(expected));
            int setAside = 0;
            test::queryDisk(m_path, "SELECT count(*) FROM set_aside", [&](sqlite3_stmt* st) { setAside = sqlite3_column_int(st, 0); });
            QCOMPARE(setAside, 0);
            progressed += generation > lastGeneration ? 1 : 0;
            lastGeneration = generation;
        }
        // Most runs got some saves done before the kill: the loop tested what it claims.
        QVERIFY2(progressed > kKills / 2, qPrintable(QString::number(progressed)));
    }
};

TEGU_TEST_MAIN(TestUserDefaultsElements)
#include "test_user_defaults_elements.moc"
