#pragma once
// Similarity search over the memories' embedding vectors. The vectors stay where the
// records hold them (implicitly shared, never copied); their norms are computed once per
// vector and kept until the vector changes.

#include "state/memory_records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace tegu {

class AppState;

// Asked now and then by long loops: true ends the work early, its result unused.
using SearchStopped = std::function<bool()>;

struct MemoryHit {
    Memory memory;
    double similarity = 0;
};

// What one search reads; built and scored on any thread, from lists shared with the state.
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
};

// The norms of the vectors of the list last searched. Not thread-safe: one search at a time.
class MemoryIndex {
public:
    // Candidates are the global memories and the members of the named libraries, each once,
    // in the order of `memories`, and only those with a vector of the query's length.
    // A negative maximum is taken as 0. A list other than the last one searched is read
    // again (norms of vectors seen before are kept); stopped early, the index stays as it was.
    MemorySearchSnapshot snapshot(const QList<Memory>& memories, const QList<MemoryLibrary>& libraries,
                                  const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold,
                                  qint64 maximum, const SearchStopped& stopped = {});

private:
    struct Entry {
        QList<double> vector;
        double norm = 0;
    };
    bool refresh(const QList<Memory>& memories, const SearchStopped& stopped);

    // The list the entries were read from: held, so that its data cannot be reused by another
    // list while its address stands for it (a changed list always has other data).
    QList<Memory> m_source;
    bool m_read = false;
    std::vector<Entry> m_entries; // aligned with m_source
};

// Cosine similarity of each candidate, the hits at or above the threshold, best first
// (equal scores keep the list's order), at most the maximum.
QList<MemoryHit> scoreMemories(const MemorySearchSnapshot& snapshot, const SearchStopped& stopped = {});

// The hits whose memory the lists still hold unchanged and the search would still offer (a
// global memory, or a member of one of the named libraries), in their order.
QList<MemoryHit> hitsStillHeld(const QList<MemoryHit>& hits, const QList<Memory>& memories,
                               const QList<MemoryLibrary>& libraries, const QSet<QUuid>& libraryIds);

// Searches one at a time, in the order asked, on the compute pool: the main thread only hands
// over the state's lists (shared copies) and takes the hits back. Hits are checked against
// changes the memories or libraries saw meanwhile: a memory deleted or edited during its
// search is not handed out.
class MemorySearcher : public QObject {
    Q_OBJECT
public:
    explicit MemorySearcher(AppState* state, QObject* parent = nullptr);
    // A search under way stops at its next check and delivers nothing; nothing waits for it.
    ~MemorySearcher() override;

    // `done` runs once on the main thread after this returns, unless `context` (when given) is
    // gone by then; a search whose context went before it started is dropped.
    void search(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold, qint64 maximum,
                QObject* context, std::function<void(QList<MemoryHit>)> done);

private:
    struct Request;
    struct Shared;
    void startNext();
    // Runs `job` on the compute pool with the lists as they stand now, then `landed` with its
    // hits on the main thread.
    void runJob(const std::shared_ptr<Request>& request,
                std::function<QList<MemoryHit>(Shared&, const QList<Memory>&, const QList<MemoryLibrary>&)> job);
    void landed(QList<MemoryHit> hits, quint64 memoriesSeen, quint64 librariesSeen, int checks);
    void deliver(QList<MemoryHit> hits);

    QPointer<AppState> m_state;
    std::shared_ptr<Shared> m_shared; // the index and the stop flag, also held by the running job
    std::deque<std::shared_ptr<Request>> m_queue;
    std::shared_ptr<Request> m_current; // the search whose job runs
    bool m_running = false;
    int m_checks = 0; // of the current search's hits, after changes
    // Counts of the changes of each list, to tell whether the hits may be out of date.
    quint64 m_memoriesChanges = 0;
    quint64 m_librariesChanges = 0;
};

// "[Memory Search] Found 2 relevant memories (threshold: 0.3, max: 5)"
QString memorySearchLogLine(qsizetype found, double threshold, qsizetype maximum);

} // namespace tegu
