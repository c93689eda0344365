// The memory libraries' search behind the engine's MemorySearch.

#include "conversation/conversation_services.h"
#include "memory/memory_store.h"

namespace tegu {

namespace {

// Keeps no state of its own: each search goes to the shared store, and only the shape of the
// result is changed.
class StoreMemorySearch final : public MemorySearch {
public:
    void search(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold, qint64 maximum,
                QObject* context, std::function<void(QList<ScoredMemory>)> done) override
    {
        // The context goes to the store unchanged, so it is the store that drops the answer when
        // context is gone.
        MemoryStore::shared().searchMemoriesAsync(query, libraryIds, threshold, maximum, context,
                                                  [done = std::move(done)](QList<MemoryHit> hits) {
                                                      QList<ScoredMemory> scored;
                                                      scored.reserve(hits.size());
                                                      // The store's order is kept, and a search without
                                                      // hits still calls done, with an empty list.
                                                      for (const MemoryHit& h : hits)
                                                          scored.append({h.memory, h.similarity});
                                                      done(scored);
                                                  });
    }
};

} // namespace

std::shared_ptr<MemorySearch> storeMemorySearch()
{
    return std::make_shared<StoreMemorySearch>();
}

} // namespace tegu
