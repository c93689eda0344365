// The similarity search: candidates, scoring, order, cut, the diagnostic line, and the
// search that leaves the main thread.

#include "common/test_main.h"
#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/app_state_test_support.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

using namespace tegu;

namespace {

// Id and content both come from n, so the same n gives the same memory identity wherever it is
// built: 7 gives an id ending in 000000000007 and content "m7". The digits in the content are what
// numbered() reads back.
Memory mem(int n, std::optional<QList<double>> vector, bool isGlobal = true)
{
    Memory m;
    m.id = QUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
    m.content = QStringLiteral("m%1").arg(n);
    m.isGlobal = isGlobal;
    m.embedding = std::move(vector);
    return m;
}

// Members are stored as ids derived from their numbers, so a library can name a memory that is in
// no list. The id depends on n alone, which lets lib(n, {}) serve just to obtain the id of a
// fuller library.
MemoryLibrary lib(int n, QList<int> members)
{
    MemoryLibrary l;
    l.id = QUuid(QStringLiteral("11111111-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
    l.name = QStringLiteral("lib%1").arg(n);
    for (int m : members)
        l.memoryIds.append(mem(m, std::nullopt).id);
    return l;
}

// The plain scan, written from the rule: running sums in index order, one candidate at a time.
QList<QPair<int, double>> reference(const QList<Memory>& memories, const QList<double>& q, double threshold, int max)
{
    QList<QPair<int, double>> kept;
    for (int i = 0; i < memories.size(); ++i) {
        const auto& e = memories[i].embedding;
        if (!e || q.isEmpty() || e->size() != q.size())
            continue;
        // The order of additions matters: floating-point sums change in the last bits when
        // regrouped, and the results are compared as pairs with exact equality.
        double dot = 0, qq = 0, ee = 0;
        for (int k = 0; k < q.size(); ++k) {
            dot += q[k] * (*e)[k];
            qq += q[k] * q[k];
            ee += (*e)[k] * (*e)[k];
        }
        const double nq = std::sqrt(qq), ne = std::sqrt(ee);
        // Written as a negated comparison so that NaN is skipped along with zero; a zero norm
        // would otherwise divide 0 by 0.
        if (!(nq > 0) || !(ne > 0))
            continue;
        const double s = dot / (nq * ne);
        if (s >= threshold)
            kept.append({i, s});
    }
    // Stable, so candidates with equal scores stay in list order, which the expected hits rely on.
    std::stable_sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.second > b.second; });
    // The clamp is needed because mid() takes a length of -1 as "to the end", which would turn a
    // negative maximum into no cut at all.
    return kept.mid(0, std::max(0, max));
}

// Maps [0, 1) onto [-1, 1), for example 0.25 to -0.5. With a fixed seed the draws repeat from run
// to run, so the order of calls on g decides which vector each memory gets.
QList<double> randomVector(QRandomGenerator& g, int dim)
{
    QList<double> v(dim);
    for (double& x : v)
        x = g.generateDouble() * 2 - 1;
    return v;
}

// The store's search, waited for: its hits as delivered on the main thread.
QList<MemoryHit> searched(MemoryStore& store, const QList<double>& query, const QSet<QUuid>& libraryIds,
                          double threshold, qint64 maximum)
{
    // The slot is shared with the callback, not a local captured by reference, because after a
    // timeout this function returns while the callback may still be held elsewhere.
    auto got = std::make_shared<std::optional<QList<MemoryHit>>>();
    store.searchMemoriesAsync(query, libraryIds, threshold, maximum, nullptr,
                              [got](QList<MemoryHit> hits) { *got = std::move(hits); });
    // Waiting runs the event loop, without which an answer delivered on the main thread could not
    // arrive. After 60 seconds it warns and the result falls back to an empty list.
    if (!QTest::qWaitFor([&] { return got->has_value(); }, 60000))
        qWarning() << "the search did not answer";
    return got->value_or(QList<MemoryHit>{});
}

} // namespace

using Hits = QList<QPair<int, double>>; // (memory number, similarity)
// QTest carries column values in QVariant, so these types must be known to the meta-type system.
// Hits has an alias because the comma in QPair<int, double> would split the macro's argument.
Q_DECLARE_METATYPE(QList<Memory>)
Q_DECLARE_METATYPE(QList<MemoryLibrary>)
Q_DECLARE_METATYPE(Hits)

class TestMemorySearch : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    AIService m_ai;

    // Drops the leading "m" and parses the rest, so "m12" becomes 12. Order is kept, so a
    // comparison checks ranking as well as membership and scores.
    QList<QPair<int, double>> numbered(const QList<MemoryHit>& hits)
    {
        QList<QPair<int, double>> out;
        for (const MemoryHit& h : hits)
            out.append({h.memory.content.mid(1).toInt(), h.similarity});
        return out;
    }

private slots:
    void search_data()
    {
        QTest::addColumn<QList<Memory>>("memories");
        QTest::addColumn<QList<MemoryLibrary>>("libraries");
        QTest::addColumn<QList<double>>("query");
        QTest::addColumn<QList<int>>("libraryIds"); // library numbers
        QTest::addColumn<double>("threshold");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<Hits>("expected");

        // Against the query {3, 0} these score 6/(3*2) = 1, -3/(3*1) = -1 and 0/(3*5) = 0, small
        // whole numbers that give exact results.
        const QList<Memory> axes{mem(0, QList<double>{2, 0}), mem(1, QList<double>{-1, 0}), mem(2, QList<double>{0, 5})};
        QTest::newRow("parallel is exactly 1 at threshold 1")
            << axes << QList<MemoryLibrary>{} << QList<double>{3, 0} << QList<int>{} << 1.0 << 5 << Hits{{0, 1.0}};
        // The expected order 0, 2, 1 differs from list order, so this row also checks the sort.
        QTest::newRow("opposite is -1, a hit only at -1")
            << axes << QList<MemoryLibrary>{} << QList<double>{3, 0} << QList<int>{} << -1.0 << 5
            << Hits{{0, 1.0}, {2, 0.0}, {1, -1.0}};
        QTest::newRow("just above -1 drops the opposite")
            << axes << QList<MemoryLibrary>{} << QList<double>{3, 0} << QList<int>{} << -0.999 << 5
            << Hits{{0, 1.0}, {2, 0.0}};
        // A cosine cannot go below -1, so a threshold of -2 lets every score through and only the
        // empty query can explain an empty result.
        QTest::newRow("empty query") << axes << QList<MemoryLibrary>{} << QList<double>{} << QList<int>{} << -2.0 << 5
                                     << Hits{};
        QTest::newRow("zero query") << axes << QList<MemoryLibrary>{} << QList<double>{0, 0} << QList<int>{} << -2.0
                                    << 5 << Hits{};
        // The threshold of -5 rules out a low score as the reason memory 0 is absent: its zero
        // norm has to exclude it.
        QTest::newRow("zero vector never matches")
            << QList<Memory>{mem(0, QList<double>{0, 0}), mem(1, QList<double>{4, 0})} << QList<MemoryLibrary>{}
            << QList<double>{1, 0} << QList<int>{} << -5.0 << 5 << Hits{{1, 1.0}};
        QTest::newRow("other length skipped, missing vector skipped")
            << QList<Memory>{mem(0, QList<double>{1, 0, 0}), mem(1, std::nullopt), mem(2, QList<double>{}),
                             mem(3, QList<double>{1, 0})}
            << QList<MemoryLibrary>{} << QList<double>{1, 0} << QList<int>{} << 0.0 << 5 << Hits{{3, 1.0}};
        QTest::newRow("maximum 0") << axes << QList<MemoryLibrary>{} << QList<double>{3, 0} << QList<int>{} << -1.0
                                   << 0 << Hits{};
        QTest::newRow("negative maximum is 0") << axes << QList<MemoryLibrary>{} << QList<double>{3, 0}
                                               << QList<int>{} << -1.0 << -3 << Hits{};
        // Taking the first two in list order would give 0 and 1; the expected 0 and 2 show that
        // sorting comes before the cut.
        QTest::newRow("cut keeps the best")
            << axes << QList<MemoryLibrary>{} << QList<double>{3, 0} << QList<int>{} << -1.0 << 2
            << Hits{{0, 1.0}, {2, 0.0}};
        // The numbers run 4, 2, 3 so that ordering ties by id or number would fail; each score is
        // exactly 1, for example 10/(5*2).
        QTest::newRow("equal scores keep list order")
            << QList<Memory>{mem(4, QList<double>{1, 0}), mem(2, QList<double>{2, 0}), mem(3, QList<double>{3, 0})}
            << QList<MemoryLibrary>{} << QList<double>{5, 0} << QList<int>{} << 0.5 << 5
            << Hits{{4, 1.0}, {2, 1.0}, {3, 1.0}};

        // Library membership: 0 global, 1 and 2 only in libraries, 3 in no named library.
        const QList<Memory> members{mem(0, QList<double>{1, 0}, true), mem(1, QList<double>{1, 0}, false),
                                    mem(2, QList<double>{1, 0}, false), mem(3, QList<double>{1, 0}, false)};
        // Memory 1 sits in two libraries, global memory 0 is also a member of one, and 9 matches
        // no memory, so duplicates and dangling member ids are both covered.
        const QList<MemoryLibrary> libs{lib(1, {0, 1}), lib(2, {1, 2, 9}), lib(3, {3})};
        QTest::newRow("global and members of named libraries, each once")
            << members << libs << QList<double>{1, 0} << QList<int>{1, 2} << 0.0 << 10
            << Hits{{0, 1.0}, {1, 1.0}, {2, 1.0}};
        QTest::newRow("no library named: globals only")
            << members << libs << QList<double>{1, 0} << QList<int>{} << 0.0 << 10 << Hits{{0, 1.0}};
        QTest::newRow("a library id naming nothing is ignored")
            << members << libs << QList<double>{1, 0} << QList<int>{7} << 0.0 << 10 << Hits{{0, 1.0}};
    }

    void search()
    {
        QFETCH(QList<Memory>, memories);
        QFETCH(QList<MemoryLibrary>, libraries);
        QFETCH(QList<double>, query);
        QFETCH(QList<int>, libraryIds);
        QFETCH(double, threshold);
        QFETCH(int, maximum);
        QFETCH(Hits, expected);

        AppState& state = startState();
        state.setMemories(memories);
        state.setMemoryLibraries(libraries);
        MemoryStore store(state, m_ai);
        QSet<QUuid> ids;
        // Rebuilding the library from its number gives the same id as the one in the state; number
        // 7 gives an id no library has.
        for (int n : libraryIds)
            ids.insert(lib(n, {}).id);
        QCOMPARE(numbered(searched(store, query, ids, threshold, maximum)), expected);
    }

    // A threshold equal to the computed similarity is a hit, and the scan agrees bit for bit
    // with the plain one-candidate-at-a-time rule (blocks of candidates and the rest).
    void matchesThePlainScan()
    {
        QRandomGenerator g(42);
        // Small, uneven counts, together with 17 dimensions, leave a remainder for common block
        // sizes: 5 is one block of four and one left over.
        for (int count : {1, 3, 4, 5, 9, 37}) {
            QList<Memory> memories;
            for (int i = 0; i < count; ++i)
                memories.append(mem(i, randomVector(g, 17)));
            // Two memories with the same vector tie, so the order of equal scores is checked on
            // computed values too. With a count of 1 this assigns the vector to itself.
            memories[count / 2].embedding = memories[0].embedding; // one shared vector
            const QList<double> q = randomVector(g, 17);
            // Threshold -2 and maximum 1000 keep every candidate, so the list has count entries
            // and its middle element exists.
            const auto all = reference(memories, q, -2, 1000);
            AppState& state = startState();
            state.setMemories(memories);
            MemoryStore store(state, m_ai);
            QCOMPARE(numbered(searched(store, q, {}, -2, 1000)),
                     ([&] {
                         // The index from the plain scan doubles as the memory number, because the
                         // memories were created in order from 0.
                         Hits h;
                         for (auto& [i, s] : all)
                             h.append({i, s});
                         return h;
                     }()));
            // The median similarity as threshold: it is kept, exactly.
            const double t = all[all.size() / 2].second;
            const auto cut = searched(store, q, {}, t, 1000);
            // Counted rather than taken as half the size plus one, since scores equal to t may
            // follow the middle. With 9 candidates, t is at index 4, giving 5 hits, or 6 if index
            // 5 ties.
            const auto atOrAbove = std::count_if(all.begin(), all.end(), [&](auto& h) { return h.second >= t; });
            QCOMPARE(cut.size(), qsizetype(atOrAbove));
            // Besides showing that the median survived, this guards the indexing below: a failed
            // check leaves the test before cut is read at that position.
            QVERIFY(cut.size() > all.size() / 2);
            QCOMPARE(cut.last().similarity, all[atOrAbove - 1].second);
            QCOMPARE(cut[all.size() / 2].similarity, t);
        }
    }

    // A vector replaced in the state is searched with its new norm, not the one computed before.
    void changedVectorIsReread()
    {
        AppState& state = startState();
        state.setMemories({mem(0, QList<double>{1, 0}), mem(1, QList<double>{0, 1})});
        MemoryStore store(state, m_ai);
        QCOMPARE(numbered(searched(store, {1, 0}, {}, 0.5, 5)), (Hits{{0, 1.0}}));
        QList<Memory> changed = state.memories();
        changed[0].embedding = QList<double>{0, 3};
        // The new vector has norm 4 and scores 4/(1*4) = 1. Dividing by the earlier norm of 1
        // would give 4 instead.
        changed[1].embedding = QList<double>{4, 0};
        state.setMemories(changed);
        QCOMPARE(numbered(searched(store, {1, 0}, {}, 0.5, 5)), (Hits{{1, 1.0}}));
        // Memory 1 moves to position 0, where a vector of norm 3 stood. A norm remembered by
        // position would give 4/3 here.
        state.setMemories({changed[1]});
        QCOMPARE(numbered(searched(store, {1, 0}, {}, 0.5, 5)), (Hits{{1, 1.0}}));
    }

    void logLine_data()
    {
        QTest::addColumn<double>("threshold");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<QString>("line");
        QTest::newRow("0.3") << 0.3 << 5 << "[Memory Search] Found 2 relevant memories (threshold: 0.3, max: 5)";
        QTest::newRow("whole") << 1.0 << 1 << "[Memory Search] Found 1 relevant memories (threshold: 1.0, max: 1)";
        QTest::newRow("tiny") << 0.00001 << 5 << "[Memory Search] Found 2 relevant memories (threshold: 1e-05, max: 5)";
        // The line reports the maximum after clamping, -2 as 0, and counts the hits left after the
        // cut, though two memories pass the threshold.
        QTest::newRow("negative max") << -0.5 << -2 << "[Memory Search] Found 0 relevant memories (threshold: -0.5, max: 0)";
    }

    void logLine()
    {
        QFETCH(double, threshold);
        QFETCH(int, maximum);
        QFETCH(QString, line);
        AppState& state = startState();
        // Against {1, 0} the scores are 1, about 0.9999995 and -1, so threshold 1.0 finds one
        // memory while 0.3 and 0.00001 find two.
        state.setMemories({mem(0, QList<double>{1, 0}), mem(1, QList<double>{1, 0.001}), mem(2, QList<double>{-1, 0})});
        MemoryStore store(state, m_ai);
        // The capture has to exist before the search starts, or the line would be logged without
        // being recorded.
        LogCapture log;
        searched(store, {1, 0}, {}, threshold, maximum);
        QVERIFY2(log.lines().contains(line), qPrintable(log.lines().join('\n')));
    }

    // A search is scored off the main thread and answers on it after the call returned, with
    // the hits of the plain scan; a context gone by then gets nothing.
    void asyncSearch()
    {
        QRandomGenerator g(7);
        QList<Memory> memories;
        for (int i = 0; i < 2000; ++i)
            memories.append(mem(i, randomVector(g, 768)));
        AppState& state = startState();
        state.setMemories(memories);
        MemoryStore store(state, m_ai);
        const QList<double> q = randomVector(g, 768);
        Hits expected;
        for (auto& [i, similarity] : reference(memories, q, 0.05, 20))
            expected.append({i, similarity});
        // Without this, two empty lists would compare equal and the test would prove nothing.
        QVERIFY(!expected.isEmpty());

        QObject context;
        bool returned = false, early = false, onMain = false;
        std::optional<QList<MemoryHit>> got;
        // A callback run inside the call would see returned still false and set early. The locals
        // it captures by reference must outlive its delivery.
        store.searchMemoriesAsync(q, {}, 0.05, 20, &context, [&](QList<MemoryHit> hits) {
            early = !returned;
            onMain = isMainThread();
            got = std::move(hits);
        });
        returned = true;
        QTRY_VERIFY(got.has_value());
        QVERIFY(!early && onMain);
        QCOMPARE(numbered(*got), expected);

        // Small searches answer after the return too.
        returned = false;
        got.reset();
        // The query has one dimension and the stored vectors 768, so nothing can match. The
        // optional distinguishes an empty answer from no answer.
        store.searchMemoriesAsync({1}, {}, 0, 1, &context, [&](QList<MemoryHit> hits) {
            early = !returned;
            got = std::move(hits);
        });
        returned = true;
        QTRY_VERIFY(got.has_value());
        QVERIFY(!early);

        bool called = false;
        {
            // The context dies at the end of this block, before the event loop runs again, so the
            // answer finds its receiver gone.
            QObject gone;
            store.searchMemoriesAsync(q, {}, 0.05, 20, &gone, [&](QList<MemoryHit>) { called = true; });
        }
        // Runs the event loop long enough for a stray answer to show itself; checking at once
        // would pass without testing anything.
        QTest::qWait(300);
        QVERIFY(!called);
    }

    // What the user does while a search runs: a hit whose memory was deleted, edited or left its
    // library meanwhile is not handed out; the others are, in their order.
    void changesDuringASearch_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("deleted") << "delete";
        QTest::newRow("edited") << "edit";
        QTest::newRow("left its library") << "leave";
        QTest::newRow("library deleted") << "drop library";
        QTest::newRow("another memory added") << "add";
    }
    void changesDuringASearch()
    {
        QFETCH(QString, change);
        QRandomGenerator g(11);
        const QList<double> q = randomVector(g, 256);
        // 20,000 memories of the library: numbers 0 and 1 are the two closest to the query
        QList<Memory> memories;
        // Not global, so library membership is the one thing that makes these candidates.
        // Otherwise leaving or deleting the library would change nothing.
        for (int i = 0; i < 20000; ++i)
            memories.append(mem(i, randomVector(g, 256), false));
        memories[0].embedding = q;
        QList<double> near = q;
        // Moving one of 256 coordinates by 0.5 keeps the cosine close to 1 but below that of
        // memory 0, which equals the query. Unrelated random vectors score near 0, well under the
        // 0.5 threshold.
        near[0] += 0.5;
        memories[1].embedding = near;
        QList<int> members;
        for (int i = 0; i < memories.size(); ++i)
            members.append(i);
        AppState& state = startState();
        state.setMemories(memories);
        state.setMemoryLibraries({lib(1, members)});
        MemoryStore store(state, m_ai);
        const QSet<QUuid> ids{lib(1, {}).id};
        // An undisturbed search gives the baseline, from which the expected hits after each change
        // are derived.
        const Hits before = numbered(searched(store, q, ids, 0.5, 5));
        QCOMPARE(before.size(), 2);
        QCOMPARE(before.first().first, 0);

        std::optional<QList<MemoryHit>> got;
        store.searchMemoriesAsync(q, ids, 0.5, 5, nullptr, [&](QList<MemoryHit> hits) { got = std::move(hits); });
        // the change lands before the search can answer: on this turn of the main loop
        QList<Memory> changed = state.memories();
        QList<MemoryLibrary> libraries = state.memoryLibraries();
        if (change == QLatin1String("delete")) {
            changed.removeFirst();
        } else if (change == QLatin1String("edit")) {
            changed[0].content = QStringLiteral("edited");
        } else if (change == QLatin1String("leave")) {
            // Members were added in number order, so the first one removed is memory 0, the best
            // hit.
            libraries[0].memoryIds.removeFirst();
        } else if (change == QLatin1String("drop library")) {
            libraries.clear();
        } else {
            changed.append(mem(99999, QList<double>(256, 1.0)));
        }
        state.setMemories(changed);
        state.setMemoryLibraries(libraries);
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 30000);
        const Hits hits = numbered(*got);
        // Dropping the library takes away both hits and adding a memory takes away none. The other
        // changes concern memory 0 alone, so memory 1 remains with its score.
        if (change == QLatin1String("drop library"))
            QCOMPARE(hits, Hits{});
        else if (change == QLatin1String("add"))
            QCOMPARE(hits, before);
        else
            QCOMPARE(hits, before.mid(1));
    }

    // Two searches in a row answer in the order asked, each with its own hits; a store that goes
    // while a search runs neither waits for it nor answers.
    void searchesInARowAndTheStoreGoing()
    {
        QRandomGenerator g(5);
        QList<Memory> memories;
        for (int i = 0; i < 20000; ++i)
            memories.append(mem(i, randomVector(g, 512)));
        AppState& state = startState();
        state.setMemories(memories);
        auto store = std::make_unique<MemoryStore>(state, m_ai);
        // Copies, because memories is cleared later while first is still used as a query. Each
        // vector matches itself with a score of about 1, so a threshold of 0.99 singles out its
        // own memory.
        const QList<double> first = *memories[3].embedding, second = *memories[7].embedding;
        QList<int> order;
        store->searchMemoriesAsync(first, {}, 0.99, 1, nullptr, [&](QList<MemoryHit> hits) {
            // value(0) gives a default pair when there are no hits, so a missing hit is recorded
            // as 0 and fails the comparison rather than reading past the end.
            order.append(numbered(hits).value(0).first);
        });
        store->searchMemoriesAsync(second, {}, 0.99, 1, nullptr, [&](QList<MemoryHit> hits) {
            order.append(numbered(hits).value(0).first);
        });
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 30000);
        QCOMPARE(order, (QList<int>{3, 7}));

        // the store goes with its search under way: its destructor returns at once
        memories.clear();
        // A larger set than before gives the search enough work to be still running when the store
        // is destroyed.
        for (int i = 0; i < 50000; ++i)
            memories.append(mem(i, randomVector(g, 512)));
        state.setMemories(memories);
        bool called = false;
        store->searchMemoriesAsync(first, {}, 0.99, 1, nullptr, [&](QList<MemoryHit>) { called = true; });
        QElapsedTimer gone;
        // Started after the search was requested, so only the destructor is timed. Waiting for the
        // scan would show up here.
        gone.start();
        store.reset();
        QVERIFY2(gone.elapsed() < 100, qPrintable(QString::number(gone.elapsed())));
        QTest::qWait(2000);
        QVERIFY(!called);
    }
};

// The .moc include has to follow the class: a Q_OBJECT class defined in a .cpp file needs moc's
// output compiled in the same file.
TEGU_TEST_MAIN(TestMemorySearch)
#include "test_memory_search.moc"
