// The memory libraries' search as the action rounds use it (the store's hit type and the
// context helpers' one share a name, so they meet only here).

#include "actions/action_execution_service.h"
#include "memory/memory_store.h"

namespace tegu {

void ActionExecutionService::searchMemories(const QList<double>& query, const QSet<QUuid>& libraryIds,
                                            double threshold, qint64 maximum, QObject* context,
                                            std::function<void(QList<std::pair<Memory, double>>)> done)
{
    MemoryStore::shared().searchMemoriesAsync(query, libraryIds, threshold, maximum, context,
                                              [done = std::move(done)](QList<MemoryHit> hits) {
                                                  QList<std::pair<Memory, double>> scored;
                                                  scored.reserve(hits.size());
                                                  for (const MemoryHit& h : hits)
                                                      scored.append({h.memory, h.similarity});
                                                  done(scored);
                                              });
}

} // namespace tegu
