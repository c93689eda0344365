#include "memory/memory_search.h"

#include "platform/text.h"

#include <algorithm>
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

} // namespace

qint64 MemorySearchSnapshot::cost() const
{
    return qint64(candidates.size()) * query.size();
}

void MemoryIndex::refresh(const QList<Memory>& memories)
{
    // Reuse the norm of every vector seen before: same data, same norm.
    QHash<const double*, double> known;
    known.reserve(qsizetype(m_entries.size()));
    for (const Entry& e : m_entries)
        if (!e.vector.isEmpty())
            known.insert(e.vector.constData(), e.norm);

    std::vector<Entry> entries;
    entries.reserve(size_t(memories.size()));
    for (const Memory& m : memories) {
        Entry e;
        if (m.embedding && !m.embedding->isEmpty()) {
            e.vector = *m.embedding;
            const auto it = known.constFind(e.vector.constData());
            e.norm = it != known.constEnd() ? *it : vectorNorm(e.vector);
        }
        entries.push_back(std::move(e));
    }
    m_entries = std::move(entries);
    m_valid = true;
}

MemorySearchSnapshot MemoryIndex::snapshot(const QList<Memory>& memories, const QList<MemoryLibrary>& libraries,
                                           const QList<double>& query, const QSet<QUuid>& libraryIds,
                                           double threshold, qint64 maximum)
{
    if (!m_valid || m_entries.size() != size_t(memories.size()))
        refresh(memories);

    MemorySearchSnapshot s;
    s.memories = memories;
    s.query = query;
    s.threshold = threshold;
    s.maximum = qsizetype(std::max<qint64>(0, maximum));

    // Candidate ids: the global memories, then every member of each named library.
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
    if (query.isEmpty() || ids.isEmpty())
        return s;

    for (qsizetype i = 0; i < memories.size(); ++i) {
        const Entry& e = m_entries[size_t(i)];
        if (e.vector.size() != query.size() || !ids.contains(memories[i].id))
            continue;
        s.candidates.push_back({i, e.vector, e.norm});
    }
    return s;
}

QList<MemoryHit> scoreMemories(const MemorySearchSnapshot& s)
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

    if (nq > 0) {
        const auto keep = [&](const MemorySearchSnapshot::Candidate& c, double dot) {
            if (!(c.norm > 0))
                return;
            const double similarity = dot / (nq * c.norm);
            if (similarity >= s.threshold) // never true for NaN
                kept.push_back({c.position, similarity});
        };
        // Each dot product is a plain running sum in index order; eight candidates run side
        // by side so that their independent sums overlap.
        constexpr size_t kLanes = 8;
        const auto& cs = s.candidates;
        size_t k = 0;
        for (; k + kLanes <= cs.size(); k += kLanes) {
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

QString memorySearchLogLine(qsizetype found, double threshold, qsizetype maximum)
{
    return QStringLiteral("[Memory Search] Found %1 relevant memories (threshold: %2, max: %3)")
        .arg(found)
        .arg(text::formatDoubleDescription(threshold))
        .arg(maximum);
}

} // namespace tegu
