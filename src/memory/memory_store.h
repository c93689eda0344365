#pragma once
// MemoryStore: the operations that keep memories and memory libraries in the state, with
// an embedding vector made for every memory by the configured embedding model, and the
// search for the memories closest to a query vector.

#include "memory/memory_search.h"
#include "model_client/api_response.h"
#include "state/memory_records.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

namespace tegu {

class AIService;
class AppState;
struct EmbeddingModel;

class MemoryStore : public QObject {
    Q_OBJECT
public:
    // The process-wide store on AppState::shared() and AIService::shared().
    static MemoryStore& shared();
    MemoryStore(AppState& state, AIService& ai, QObject* parent = nullptr);

    // Without an embedding model nothing happens. Otherwise the memory is stored when the
    // embedding answer arrives: with its vector, or with the error's text and no vector. A
    // text too long for a stored memory is refused at once: the reason is returned and
    // nothing is asked or stored.
    std::optional<QString> addMemory(const QString& content, bool isGlobal, std::optional<QUuid> libraryId);
    // Replaces the stored memory of the same id: at once without an embedding model, else
    // when the new vector's answer arrives (the old vector stays when that fails). A text too
    // long for a stored memory is refused at once, as by addMemory.
    std::optional<QString> updateMemory(const Memory& memory);
    void deleteMemory(const QUuid& id);
    // The new library is in the state when this returns.
    void addMemoryLibrary(const QString& name);
    void deleteMemoryLibrary(const QUuid& id);
    void setLibraryDefaultEnabled(const QUuid& id, bool enabled);

    // Why `vector` cannot be stored as the embedding of `memory` (its text as it will be
    // stored), or nothing: the record would pass the bound a start loads.
    static std::optional<QString> sizeRefusal(const Memory& memory, const QList<double>& vector);
    // Why `memory` cannot be stored even without a vector: its text alone passes that bound.
    static std::optional<QString> textRefusal(const Memory& memory);
    // Why `vector` can never find its memory, or nothing: it is empty, or its length is zero
    // or too large for a number (every number zero, or as large as 1e308), as the search
    // measures it.
    static std::optional<QString> vectorRefusal(const QList<double>& vector);

    // Checks `vector`, the answer of `model` for `memory` (after vectorRefusal and
    // sizeRefusal), against the vectors it is searched
    // beside: the other members of `libraryIds` (and the other global memories when it is
    // global). When none has its length, the model is asked once more, for a text of those
    // vectors: an answer of the new length means the model changed and the old vectors are
    // the stale ones; another means this answer is the odd one. `done` gets the reason to
    // refuse, or nothing; it runs before this returns when no request is needed, and always
    // runs once, also when the store is gone by then.
    using EmbeddingCheck = std::function<void(std::optional<QString> refusal)>;
    void checkEmbedding(const Memory& memory, const QSet<QUuid>& libraryIds, const QList<double>& vector,
                        const EmbeddingModel& model, EmbeddingCheck done);

    // The hits at or above the threshold, best first, at most `maximum`, found off the main
    // thread (see MemorySearcher). `done` runs on the main thread after this returns, unless
    // `context` is gone by then.
    void searchMemoriesAsync(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold,
                             qint64 maximum, QObject* context, std::function<void(QList<MemoryHit>)> done);

    // Embeddings asked for and not answered yet, and how many were asked for since the
    // store was last idle: the progress of a run of additions and edits.
    int pendingEmbeddings() const { return m_pending; }
    int embeddingBatchSize() const { return m_batch; }

signals:
    void embeddingProgressChanged();

private:
    void requestEmbedding(const QString& content, const EmbeddingModel& model, EmbeddingCompletion completion);
    // A new memory of this text, made now, before its vector.
    static Memory newMemory(const QString& content, bool isGlobal, std::optional<QUuid> libraryId,
                            const QUuid& embeddingModelId);
    void handleNewMemoryEmbedding(const EmbeddingResult& result, const QString& content, bool isGlobal,
                                  std::optional<QUuid> libraryId, const EmbeddingModel& model);
    void handleUpdatedMemoryEmbedding(const EmbeddingResult& result, Memory copy, const EmbeddingModel& model);
    void storeNewMemory(Memory m);
    void storeUpdatedMemory(Memory copy);
    void sendEmbeddingRequest(const QString& content, const EmbeddingModel& model, EmbeddingCompletion completion);

    QPointer<AppState> m_state;
    AIService& m_ai;
    MemorySearcher* m_searcher;
    int m_pending = 0;
    int m_batch = 0;
    // Per model (its type, address and name): the length of its last answer to a check's
    // second request, and the checks waiting for a request under way, which they share.
    QHash<QString, qsizetype> m_checkedLengths;
    QHash<QString, std::shared_ptr<QList<std::function<void(std::optional<qsizetype>)>>>> m_lengthRequests;
};

} // namespace tegu
