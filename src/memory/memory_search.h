#pragma once
// Similarity search over the memories' embedding vectors. The vectors stay where the
// records hold them (implicitly shared, never copied); their norms are computed once per
// vector and kept until the vector changes.

#include "state/memory_records.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>
#include <vector>

namespace tegu {

struct MemoryHit {
    Memory memory;
    double similarity = 0;
};

// What one search reads, taken on the main thread; scoring it is safe on any thread.
struct MemorySearchSnapshot {
    struct Candidate {
        qsizetype position; // in `memories`
        QList<double> vector;
        double norm; // square root of the running sum of squares, in index order
    };
    QList<Memory> memories; // the list as it stood (a shared copy)
    std::vector<Candidate> candidates;
    QList<double> query;
    double threshold = 0;
    qsizetype maximum = 0;

    // Multiply-adds the scoring costs; large snapshots are scored off the main thread.
    qint64 cost() const;
};

class MemoryIndex {
public:
    // Marks the memories as changed; the next snapshot re-reads them.
    void invalidate() { m_valid = false; }

    // Candidates are the global memories and the members of the named libraries, each once,
    // in the order of `memories`, and only those with a vector of the query's length.
    // A negative maximum is taken as 0.
    MemorySearchSnapshot snapshot(const QList<Memory>& memories, const QList<MemoryLibrary>& libraries,
                                  const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold,
                                  qint64 maximum);

private:
    struct Entry {
        QList<double> vector;
        double norm = 0;
    };
    void refresh(const QList<Memory>& memories);

    bool m_valid = false;
    std::vector<Entry> m_entries; // aligned with the memories list it was refreshed from
};

// Cosine similarity of each candidate, the hits at or above the threshold, best first
// (equal scores keep the list's order), at most the maximum.
QList<MemoryHit> scoreMemories(const MemorySearchSnapshot& snapshot);

// "[Memory Search] Found 2 relevant memories (threshold: 0.3, max: 5)"
QString memorySearchLogLine(qsizetype found, double threshold, qsizetype maximum);

} // namespace tegu
