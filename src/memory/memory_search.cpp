/*
 * Finds the memories closest to a query vector and hands them back asynchronously. A request waits
 * in a queue until the running one is delivered; its job then takes shared copies of the lists,
 * builds a snapshot of candidates, scores them on a background pool and posts the hits to the main
 * thread. There, change counters tell whether the lists moved on meanwhile, in which case the hits
 * are filtered against the current lists before delivery. The norm index is shared without a lock,
 * which holds only because one job runs at a time.
 */
#include "memory/memory_search.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace tegu {

namespace {

// Running sum of squares in index order, then its square root.
double vectorNorm(const QList<double>& v)
{
    double ee = 0;
    for (double x : v)
        ee += x * x;
    return std::sqrt(ee);
}

// Loops over memories ask whether to stop this often.
constexpr size_t kStopCheckEvery = 1024;

// The ids a search offers: the global memories, then every member of each named library.
QSet<QUuid> offeredIds(const QList<Memory>& memories, const QList<MemoryLibrary>& libraries,
                       const QSet<QUuid>& libraryIds)
{
    // A set, because a memory may be global and also belong to several libraries. An id in
    // libraryIds that matches no library adds nothing.
    QSet<QUuid> ids;
    for (const Memory& m : memories)
        if (m.isGlobal)
            ids.insert(m.id);
    for (const QUuid& libraryId : libraryIds) {
        const auto lib = std::find_if(libraries.cbegin(), libraries.cend(),
                                      [&](const MemoryLibrary& l) { return l.id == libraryId; });
        if (lib != libraries.cend())
            for (const QUuid& id : lib->memoryIds)
                ids.insert(id);
    }
    return ids;
}

} // namespace

// Builds the new entries aside and swaps them in only at the end, so a stop halfway leaves entries
// and source list matching each other. Returns false only when stopped.
bool MemoryIndex::refresh(const QList<Memory>& memories, const SearchStopped& stopped)
{
    // Reuse the norm of every vector seen before: same data, same norm.
    QHash<const double*, double> known;
    // The data address identifies a vector. That works because m_entries still holds the old
    // vectors: their buffers cannot be freed and reused, and an edit to a shared list moves it to
    // a new buffer.
    known.reserve(qsizetype(m_entries.size()));
    for (const Entry& e : m_entries)
        if (!e.vector.isEmpty())
            known.insert(e.vector.constData(), e.norm);

    std::vector<Entry> entries;
    entries.reserve(size_t(memories.size()));
    for (const Memory& m : memories) {
        if (entries.size() % kStopCheckEvery == 0 && stopped && stopped())
            return false;
        Entry e;
        if (m.embedding && !m.embedding->isEmpty()) {
            e.vector = *m.embedding;
            const auto it = known.constFind(e.vector.constData());
            e.norm = it != known.constEnd() ? *it : vectorNorm(e.vector);
        }
        // A memory without an embedding gets an empty entry too, because snapshot() looks entries
        // up by the memory's position.
        entries.push_back(std::move(e));
    }
    m_entries = std::move(entries);
    m_source = memories;
    m_read = true;
    return true;
}

MemorySearchSnapshot MemoryIndex::snapshot(const QList<Memory>& memories, const QList<MemoryLibrary>& libraries,
                                           const QList<double>& query, const QSet<QUuid>& libraryIds,
                                           double threshold, qint64 maximum, const SearchStopped& stopped)
{
    MemorySearchSnapshot s;
    s.memories = memories;
    s.query = query;
    s.threshold = threshold;
    s.maximum = qsizetype(std::max<qint64>(0, maximum));

    // Comparing address and size avoids reading every memory again when nothing changed; m_source
    // keeps that address from being reused.
    const bool sameList = m_read && memories.constData() == m_source.constData() && memories.size() == m_source.size();
    // A stopped refresh leaves the index on the previous list, so its entries must not be paired
    // with this one; the snapshot goes back without candidates.
    if (!sameList && !refresh(memories, stopped))
        return s;

    const QSet<QUuid> ids = offeredIds(memories, libraries, libraryIds);
    if (query.isEmpty() || ids.isEmpty())
        return s;

    for (qsizetype i = 0; i < memories.size(); ++i) {
        const Entry& e = m_entries[size_t(i)];
        // The length check also protects scoring, which reads as many values from each candidate
        // as the query has.
        if (e.vector.size() != query.size() || !ids.contains(memories[i].id))
            continue;
        s.candidates.push_back({i, e.vector, e.norm});
    }
    return s;
}

QList<MemoryHit> scoreMemories(const MemorySearchSnapshot& s, const SearchStopped& stopped)
{
    struct Scored {
        qsizetype position;
        double similarity;
    };
    std::vector<Scored> kept;
    const qsizetype n = s.query.size();
    const double* q = s.query.constData();
    double qq = 0;
    for (qsizetype i = 0; i < n; ++i)
        qq += q[i] * q[i];
    const double nq = std::sqrt(qq);

    // A zero query has no direction to compare, and dividing by its norm would be meaningless, so
    // it yields no hits.
    if (nq > 0) {
        const auto keep = [&](const MemorySearchSnapshot::Candidate& c, double dot) {
            // Written as a negation so that a NaN norm is rejected along with zero.
            if (!(c.norm > 0))
                return;
            // Query {3, 4} and vector {4, 3} give a dot product of 24 and norms of 5 and 5, so 24
            // / 25 = 0.96, which passes a threshold of 0.9.
            const double similarity = dot / (nq * c.norm);
            if (similarity >= s.threshold) // never true for NaN
                kept.push_back({c.position, similarity});
        };
        // Each dot product is a plain running sum in index order; eight candidates run side
        // by side so that their independent sums overlap.
        constexpr size_t kLanes = 8;
        const auto& cs = s.candidates;
        size_t k = 0;
        // With 20 candidates this handles 0 to 15 in two rounds and leaves 16 to 19 to the loop
        // below. k moves in steps of 8, which divides 1024, so the stop check is met at 0, 1024,
        // 2048 and so on.
        for (; k + kLanes <= cs.size(); k += kLanes) {
            if (k % kStopCheckEvery == 0 && stopped && stopped())
                return {};
            const double* e[kLanes];
            double d[kLanes];
            for (size_t j = 0; j < kLanes; ++j) {
                e[j] = cs[k + j].vector.constData();
                d[j] = 0;
            }
            for (qsizetype i = 0; i < n; ++i) {
                const double qi = q[i];
                for (size_t j = 0; j < kLanes; ++j)
                    d[j] += qi * e[j][i];
            }
            for (size_t j = 0; j < kLanes; ++j)
                keep(cs[k + j], d[j]);
        }
        for (; k < cs.size(); ++k) {
            const double* e = cs[k].vector.constData();
            double d = 0;
            for (qsizetype i = 0; i < n; ++i)
                d += q[i] * e[i];
            keep(cs[k], d);
        }
    }

    // Sorting has to come before the cut, or the maximum would keep the first hits in list order
    // instead of the best.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Scored& a, const Scored& b) { return a.similarity > b.similarity; });
    if (qsizetype(kept.size()) > s.maximum)
        kept.resize(size_t(s.maximum));

    QList<MemoryHit> hits;
    hits.reserve(qsizetype(kept.size()));
    for (const Scored& k : kept)
        hits.append({s.memories[k.position], k.similarity});
    return hits;
}

QList<MemoryHit> hitsStillHeld(const QList<MemoryHit>& hits, const QList<Memory>& memories,
                               const QList<MemoryLibrary>& libraries, const QSet<QUuid>& libraryIds)
{
    // Seeded with the ids of the hits, so the pass over all memories records only those. A null
    // pointer means not found yet; if an id occurs twice, the first record counts. The pointers
    // refer into `memories` and are used only within this call.
    QHash<QUuid, const Memory*> current;
    for (const MemoryHit& h : hits)
        current.insert(h.memory.id, nullptr);
    for (const Memory& m : memories) {
        const auto it = current.find(m.id);
        if (it != current.end() && !*it)
            *it = &m;
    }
    QSet<QUuid> members;
    for (const MemoryLibrary& lib : libraries)
        if (libraryIds.contains(lib.id))
            for (const QUuid& id : lib.memoryIds)
                if (current.contains(id))
                    members.insert(id);

    QList<MemoryHit> kept;
    for (const MemoryHit& h : hits) {
        const Memory* now = current.value(h.memory.id);
        // Three things can drop a hit: its memory is gone, its record differs in any compared
        // field, or it is no longer global nor in a named library.
        if (now && *now == h.memory && (now->isGlobal || members.contains(now->id)))
            kept.append(h);
    }
    return kept;
}

// --- searches off the main thread ---------------------------------------------------------------

namespace {
// Times the hits of a search are checked again off the main thread when the lists keep
// changing under them; the last check then runs on the main thread, with the lists at hand.
constexpr int kBackgroundChecks = 2;
} // namespace

struct MemorySearcher::Request {
    QList<double> query;
    QSet<QUuid> libraryIds;
    double threshold = 0;
    qsizetype maximum = 0;
    QPointer<QObject> context;
    bool guarded = false;
    std::function<void(QList<MemoryHit>)> done;

    // A null context alone is ambiguous, as it may never have been given; `guarded` tells that
    // case from one that was destroyed.
    bool gone() const { return guarded && !context; }
};

// Owned jointly by the searcher and its running job, so the job can go on using the index and read
// the flag after the searcher is destroyed. The flag is atomic because it is set on one thread and
// read on another.
struct MemorySearcher::Shared {
    MemoryIndex index; // used by the one job running
    std::atomic<bool> closed{false};

    bool stopped() const { return closed.load() || backgroundWorkStopping(); }
};

MemorySearcher::MemorySearcher(AppState* state, QObject* parent)
    : QObject(parent), m_state(state), m_shared(std::make_shared<Shared>())
{
    if (state) {
        connect(state, &AppState::memoriesChanged, this, [this] { ++m_memoriesChanges; });
        connect(state, &AppState::memoryLibrariesChanged, this, [this] { ++m_librariesChanges; });
    }
}

MemorySearcher::~MemorySearcher()
{
    m_shared->closed = true;
}

void MemorySearcher::search(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold,
                            qint64 maximum, QObject* context, std::function<void(QList<MemoryHit>)> done)
{
    auto request = std::make_shared<Request>();
    request->query = query;
    request->libraryIds = libraryIds;
    request->threshold = threshold;
    // Bounded here as well as in snapshot(), so that a maximum of -3 also appears as 0 in the log
    // line.
    request->maximum = qsizetype(std::max<qint64>(0, maximum));
    request->context = context;
    request->guarded = context != nullptr;
    request->done = std::move(done);
    m_queue.push_back(std::move(request));
    startNext();
}

void MemorySearcher::startNext()
{
    // Loops only to skip requests whose context is gone: the first live one sets m_running through
    // runJob() and ends it. Calling this while a job runs does nothing.
    while (!m_running && !m_queue.empty()) {
        const std::shared_ptr<Request> request = std::move(m_queue.front());
        m_queue.pop_front();
        if (request->gone())
            continue;
        const QList<double> query = request->query;
        const QSet<QUuid> ids = request->libraryIds;
        const double threshold = request->threshold;
        const qsizetype maximum = request->maximum;
        runJob(request, [query, ids, threshold, maximum](Shared& shared, const QList<Memory>& memories, const QList<MemoryLibrary>& libraries) {
            const SearchStopped stopped = [&shared] { return shared.stopped(); };
            return scoreMemories(shared.index.snapshot(memories, libraries, query, ids, threshold, maximum, stopped),
                                 stopped);
        });
    }
}

void MemorySearcher::runJob(
    const std::shared_ptr<Request>& request,
    std::function<QList<MemoryHit>(Shared&, const QList<Memory>&, const QList<MemoryLibrary>&)> job)
{
    m_running = true;
    m_current = request;
    // Shared copies: the job reads the lists as they stand now, whatever the state does next,
    // and lets them go on its own thread.
    QList<Memory> memories = m_state ? m_state->memories() : QList<Memory>{};
    QList<MemoryLibrary> libraries = m_state ? m_state->memoryLibraries() : QList<MemoryLibrary>{};
    // Read together with the lists, with no return to the event loop between, so the counts
    // describe exactly the copies the job gets.
    const quint64 memoriesSeen = m_memoriesChanges;
    const quint64 librariesSeen = m_librariesChanges;
    const int checks = m_checks;
    QPointer<MemorySearcher> self(this);
    runInBackground(BackgroundPool::compute, [self, shared = m_shared, job = std::move(job),
                                              memories = std::move(memories), libraries = std::move(libraries),
                                              memoriesSeen, librariesSeen, checks]() mutable {
        if (shared->stopped())
            return;
        QList<MemoryHit> hits = job(*shared, memories, libraries);
        // An interrupted search returns an empty list that looks like no match, so it is dropped
        // here instead of being delivered.
        if (shared->stopped())
            return;
        postToMain([self, hits = std::move(hits), memoriesSeen, librariesSeen, checks]() mutable {
            // The searcher may be destroyed before this callback runs; the pointer is tested and
            // used only here, not in the background part.
            if (self)
                self->landed(std::move(hits), memoriesSeen, librariesSeen, checks);
        });
    });
}

void MemorySearcher::landed(QList<MemoryHit> hits, quint64 memoriesSeen, quint64 librariesSeen, int checks)
{
    const std::shared_ptr<Request> request = m_current;
    const bool unchanged = memoriesSeen == m_memoriesChanges && librariesSeen == m_librariesChanges;
    // Empty hits need no check, since a check can only remove hits. Memories added during the
    // search are not looked for.
    if (unchanged || hits.isEmpty() || !m_state || request->gone()) {
        deliver(std::move(hits));
        return;
    }
    // If the lists change every time, the search lands with checks = 0 and 1, each starting
    // another background check, and then with 2, which is settled here. This bounds how long a
    // busy state can delay a result.
    if (checks >= kBackgroundChecks) {
        deliver(hitsStillHeld(hits, m_state->memories(), m_state->memoryLibraries(), request->libraryIds));
        return;
    }
    // The memories changed while the job ran: its hits are checked against the lists as they
    // stand now, off the main thread too.
    m_checks = checks + 1;
    const QSet<QUuid> ids = request->libraryIds;
    // m_running stays true throughout, so queued searches wait until this one has been delivered.
    runJob(request, [hits = std::move(hits), ids](Shared&, const QList<Memory>& memories,
                                                  const QList<MemoryLibrary>& libraries) {
        return hitsStillHeld(hits, memories, libraries, ids);
    });
}

void MemorySearcher::deliver(QList<MemoryHit> hits)
{
    // The request is taken out and the state reset before startNext(), which may put the next
    // request in m_current at once.
    const std::shared_ptr<Request> request = std::move(m_current);
    m_current.reset();
    m_running = false;
    m_checks = 0;
    startNext();
    if (!request || request->gone())
        return;
    logLine(memorySearchLogLine(hits.size(), request->threshold, request->maximum));
    // Runs last, with no member touched afterwards, so the callback may start another search or
    // destroy the searcher.
    request->done(std::move(hits));
}

QString memorySearchLogLine(qsizetype found, double threshold, qsizetype maximum)
{
    return QStringLiteral("[Memory Search] Found %1 relevant memories (threshold: %2, max: %3)")
        .arg(found)
        .arg(text::formatDoubleDescription(threshold))
        .arg(maximum);
}

} // namespace tegu
