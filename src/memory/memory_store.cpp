/*
 * Adds, edits and deletes memories and memory libraries in AppState, and asks the embedding model
 * for a vector when a memory is added or edited. The text passes textRefusal and requestEmbedding,
 * then a handle step that runs checkEmbedding, and last a store step that reads the lists afresh,
 * changes them and saves. The state can change during either wait, so the callbacks carry copies,
 * test the store and m_state first, and look an edited memory up again by id. Requests that
 * confirm a model's vector length are shared through m_lengthRequests, and their answers are kept
 * in m_checkedLengths.
 */
#include "memory/memory_store.h"

#include "model_client/ai_service.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QDateTime>
#include <cmath>

namespace tegu {

namespace {

const QString kEmbeddingTag = QStringLiteral("[Embedding] ");

// What makes the vectors: a model edited in place keeps its id but may change their length.
QString modelKey(const EmbeddingModel& model)
{
    // The line breaks keep the parts apart: without them address "ab" with model "c" would share a
    // key with address "a" and model "bc".
    return EmbeddingModel::rawValue(model.type) + QLatin1Char('\n') + model.address + QLatin1Char('\n') + model.model;
}

QString lengthRefusal(qsizetype length, qsizetype libraryLength)
{
    return QStringLiteral("嵌入向量维度（%1）与记忆库中已有向量的维度（%2）不一致，记忆未保存")
        .arg(length)
        .arg(libraryLength);
}

} // namespace

// The estimate is an upper bound, so a vector near the limit may be refused although its encoded
// form would just fit. A vector of 3072 numbers counts as 3072 * 25 = 76800 bytes, plus 32 for its
// key and the JSON of the rest of the record.
std::optional<QString> MemoryStore::sizeRefusal(const Memory& memory, const QList<double>& vector)
{
    // Estimated without encoding the vector: a number takes at most 24 characters and a comma.
    constexpr qint64 kMaxNumberBytes = 25;
    constexpr qint64 kKeyBytes = 32;
    // An edited memory still carries its old vector, which would otherwise be counted on top of
    // the new one.
    Memory bare = memory;
    bare.embedding.reset();
    const qint64 estimate = json::compactJSON(bare.toJson()).size() + kKeyBytes + vector.size() * kMaxNumberBytes;
    if (estimate <= Memory::kMaxStoredBytes)
        return std::nullopt;
    // Shifting right by 20 divides by 1048576, so the limit is shown in whole megabytes, rounded
    // down.
    return QStringLiteral("嵌入向量过大（%1 维），记忆未保存：一条记忆最多可保存 %2 MB")
        .arg(vector.size())
        .arg(Memory::kMaxStoredBytes >> 20);
}

// Measures the encoded record rather than the content alone, so JSON escapes and the other fields
// count too. It runs before a vector is asked for, because a failed request still leads to the
// text being stored.
std::optional<QString> MemoryStore::textRefusal(const Memory& memory)
{
    Memory bare = memory;
    bare.embedding.reset();
    const qint64 bytes = json::compactJSON(bare.toJson()).size();
    if (bytes <= Memory::kMaxStoredBytes)
        return std::nullopt;
    return QStringLiteral("记忆文本过长（%1），记忆未保存：一条记忆最多可保存 %2 MB")
        .arg(text::formatFileSize(bytes))
        .arg(Memory::kMaxStoredBytes >> 20);
}

std::optional<QString> MemoryStore::vectorRefusal(const QList<double>& vector)
{
    if (vector.isEmpty())
        return QStringLiteral("嵌入向量为空，这条记忆无法被检索，记忆未保存");
    // The length as the search takes it: its running sum of squares.
    double squares = 0;
    // One NaN or infinity spoils the whole sum, and so does a finite number such as 1e200, whose
    // square overflows. Numbers as small as 1e-200 square to zero and end in the refusal for an
    // all-zero vector. The finite test comes first because a NaN would also fail the test for a
    // positive sum and get the wrong reason.
    for (double x : vector)
        squares += x * x;
    if (!std::isfinite(squares))
        return QStringLiteral("嵌入向量的数值过大，这条记忆无法被检索，记忆未保存");
    if (!(squares > 0))
        return QStringLiteral("嵌入向量全为零，这条记忆无法被检索，记忆未保存");
    return std::nullopt;
}

// Goes from the cheapest test to the dearest: the vector alone, a peer of the same length, the
// full membership, the remembered length, and last a request. Take a new vector of 1024 numbers
// beside old ones of 1536: the model is asked to embed the text of an old one, and an answer of
// 1024 accepts the new vector while 1536 refuses it.
void MemoryStore::checkEmbedding(const Memory& memory, const QSet<QUuid>& libraryIds, const QList<double>& vector,
                                 const EmbeddingModel& model, EmbeddingCheck done)
{
    if (auto refusal = vectorRefusal(vector)) {
        done(std::move(refusal));
        return;
    }
    if (auto refusal = sizeRefusal(memory, vector)) {
        done(std::move(refusal));
        return;
    }
    if (!m_state) {
        done(std::nullopt);
        return;
    }
    // Membership is the first library of each id, as the search takes it.
    const QList<MemoryLibrary> libraries = m_state->memoryLibraries();
    // These pointers reach into the local list above, as `other` below does into `memories`. They
    // end with this call, so a callback that runs later must not capture them.
    QList<const MemoryLibrary*> named;
    for (const QUuid& libraryId : libraryIds) {
        const auto lib = std::find_if(libraries.cbegin(), libraries.cend(),
                                      [&](const MemoryLibrary& l) { return l.id == libraryId; });
        if (lib != libraries.cend())
            named.append(&*lib);
    }
    const QList<Memory> memories = m_state->memories();
    // The memory's own stored vector is left out: in an edit it is about to be replaced and says
    // nothing about its peers.
    const auto usable = [&](const Memory& m) { return m.id != memory.id && m.embedding && !m.embedding->isEmpty(); };

    // A peer of the same length settles it. Most are found without gathering a library's
    // members: a memory made for a library names it.
    for (const Memory& m : memories) {
        if (!usable(m) || m.embedding->size() != vector.size())
            continue;
        // Naming a library is not enough, since the library must also list the id; the memory may
        // have been taken out of it.
        if ((memory.isGlobal && m.isGlobal)
            || (m.libraryId && libraryIds.contains(*m.libraryId)
                && std::any_of(named.cbegin(), named.cend(),
                               [&](const MemoryLibrary* lib) { return lib->memoryIds.contains(m.id); }))) {
            done(std::nullopt);
            return;
        }
    }
    // So does having no peer with a vector. A library whose vectors already differ (made
    // before a change of model) takes any of their lengths.
    QSet<QUuid> peers;
    for (const MemoryLibrary* lib : named)
        peers.unite(QSet<QUuid>(lib->memoryIds.cbegin(), lib->memoryIds.cend()));
    const Memory* other = nullptr;
    for (const Memory& m : memories) {
        if (!usable(m) || (!(memory.isGlobal && m.isGlobal) && !peers.contains(m.id)))
            continue;
        if (m.embedding->size() == vector.size()) {
            done(std::nullopt);
            return;
        }
        // The first peer of another length supplies the text for the second request and the length
        // quoted in a refusal.
        if (!other)
            other = &m;
    }
    const QString key = modelKey(model);
    // The default -1 cannot equal a length, as empty vectors were refused above. A remembered
    // length can only accept: when it differs from the new one, the model is asked again.
    if (!other || m_checkedLengths.value(key, -1) == vector.size()) {
        done(std::nullopt);
        return;
    }

    const qsizetype length = vector.size();
    const qsizetype libraryLength = other->embedding->size();
    // Only plain numbers are captured, since the vector and its peer may be gone when the answer
    // comes. A failed request gives an empty optional, which equals no length, so the vector is
    // refused.
    auto decide = [done = std::move(done), length, libraryLength](std::optional<qsizetype> answered) {
        if (answered == length)
            done(std::nullopt);
        else
            done(lengthRefusal(length, libraryLength));
    };
    if (const auto waiting = m_lengthRequests.value(key)) {
        waiting->append(std::move(decide));
        return;
    }
    const auto waiters = std::make_shared<QList<std::function<void(std::optional<qsizetype>)>>>();
    waiters->append(std::move(decide));
    // Entered before the request goes out, because a request that cannot be built answers before
    // the send returns. Entered afterwards, the key would stay in the map and later checks would
    // wait on a request that is already over.
    m_lengthRequests.insert(key, waiters);
    logLine(kEmbeddingTag + QStringLiteral("向量维度 %1 与记忆库的 %2 不同，再次请求以确认模型的维度")
                                .arg(length)
                                .arg(libraryLength));
    QPointer<MemoryStore> self(this);
    // Sent without requestEmbedding, so this extra question does not show in the progress counts.
    // The callback owns the list of waiters and can answer them even when the store is gone.
    sendEmbeddingRequest(other->content, model, [self, key, waiters](EmbeddingResult result) {
        const std::optional<qsizetype> answered =
            result.isOk() ? std::optional<qsizetype>(result.value().size()) : std::nullopt;
        if (self) {
            if (answered)
                self->m_checkedLengths.insert(key, *answered);
            // Removed before the waiters run, so a check that one of them starts makes its own
            // request instead of growing the list being walked.
            self->m_lengthRequests.remove(key);
        }
        for (const auto& waiter : *waiters)
            waiter(answered);
    });
}

MemoryStore& MemoryStore::shared()
{
    static MemoryStore* instance = new MemoryStore(AppState::shared(), AIService::shared());
    return *instance;
}

// The service is held by reference and must outlive the store. The state is held by a QPointer,
// which turns null when the state is destroyed; that is why the methods test it.
MemoryStore::MemoryStore(AppState& state, AIService& ai, QObject* parent)
    : QObject(parent), m_state(&state), m_ai(ai), m_searcher(new MemorySearcher(&state, this))
{
}

// Counts a request from here until its answer. Three additions in a row give 3 pending of a batch
// of 3, two answers later 1 of 3, and the last answer sets both to 0. The count falls and the
// signal goes out before the completion runs, so listeners hear of an answer before its memory is
// stored.
void MemoryStore::requestEmbedding(const QString& content, const EmbeddingModel& model,
                                   EmbeddingCompletion completion)
{
    ++m_pending;
    ++m_batch;
    emit embeddingProgressChanged();
    QPointer<MemoryStore> self(this);
    EmbeddingCompletion counted = [self, completion = std::move(completion)](EmbeddingResult result) {
        if (self) {
            --self->m_pending;
            if (self->m_pending == 0)
                self->m_batch = 0;
            emit self->embeddingProgressChanged();
        }
        completion(std::move(result));
    };
    sendEmbeddingRequest(content, model, std::move(counted));
}

// The completion can run before this returns, when the request cannot be built. The handle is
// dropped, so nothing here cancels a request under way.
void MemoryStore::sendEmbeddingRequest(const QString& content, const EmbeddingModel& model,
                                       EmbeddingCompletion completion)
{
    if (model.type == EmbeddingModel::ModelType::custom)
        m_ai.generateCustomEmbedding(content, model, std::move(completion));
    else
        m_ai.generateEmbedding(content, model, std::move(completion));
}

Memory MemoryStore::newMemory(const QString& content, bool isGlobal, std::optional<QUuid> libraryId,
                              const QUuid& embeddingModelId)
{
    Memory m;
    m.id = QUuid::createUuid();
    m.content = content;
    m.isGlobal = isGlobal;
    m.libraryId = libraryId;
    m.embeddingModelId = embeddingModelId;
    m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
    return m;
}

// An empty return means only that the text was not refused. The memory itself is made and stored
// in the callback, if the store and the state still exist then.
std::optional<QString> MemoryStore::addMemory(const QString& content, bool isGlobal, std::optional<QUuid> libraryId)
{
    if (!m_state || !m_state->embeddingModel())
        return std::nullopt;
    const EmbeddingModel model = *m_state->embeddingModel();
    // Made only to be measured: the stored memory is made anew when the answer arrives, with
    // another id and later times.
    const Memory planned = newMemory(content, isGlobal, libraryId, model.id);
    // Stored, even without its vector, it would pass what a start loads.
    if (auto refusal = textRefusal(planned)) {
        logLine(kEmbeddingTag + QStringLiteral("记忆未保存: ") + *refusal);
        return refusal;
    }
    logLine(kEmbeddingTag + QStringLiteral("开始生成向量，文本长度: ") + QString::number(text::graphemeCount(content)));
    QPointer<MemoryStore> self(this);
    requestEmbedding(content, model, [self, content, isGlobal, libraryId, model](EmbeddingResult result) {
        if (self && self->m_state)
            self->handleNewMemoryEmbedding(result, content, isGlobal, libraryId, model);
    });
    return std::nullopt;
}

// A failed request or a refused vector costs only the vector: the memory is stored all the same,
// with the reason in embeddingError. The caller has already tested m_state.
void MemoryStore::handleNewMemoryEmbedding(const EmbeddingResult& result, const QString& content, bool isGlobal,
                                           std::optional<QUuid> libraryId, const EmbeddingModel& model)
{
    Memory m = newMemory(content, isGlobal, libraryId, model.id);
    if (!result.isOk()) {
        const QString error = result.error().localizedDescription();
        logLine(kEmbeddingTag + QStringLiteral("生成向量失败: ") + escapedForLog(error));
        m.embeddingError = error;
        storeNewMemory(std::move(m));
        return;
    }
    QSet<QUuid> libraries;
    if (libraryId)
        libraries.insert(*libraryId);
    QPointer<MemoryStore> self(this);
    // The check may end much later, after a second request, so the callback owns the memory and
    // the vector. It can move them out because it runs once.
    checkEmbedding(m, libraries, result.value(),
                   model, [self, m, vector = result.value()](std::optional<QString> refusal) mutable {
                       if (!self || !self->m_state)
                           return;
                       if (refusal) {
                           // The text is kept without the vector, with the reason shown where the memory is.
                           logLine(kEmbeddingTag + QStringLiteral("向量未保存: ") + *refusal);
                           m.embeddingError = std::move(refusal);
                       } else {
                           logLine(kEmbeddingTag + QStringLiteral("成功生成向量，维度: ")
                                   + QString::number(vector.size()));
                           m.embedding = std::move(vector);
                       }
                       self->storeNewMemory(std::move(m));
                   });
}

// Needs a live m_state. The memory goes in before its id is added to a library, and one save at
// the end covers both changes.
void MemoryStore::storeNewMemory(Memory m)
{
    QList<Memory> memories = m_state->memories();
    memories.append(m);
    m_state->setMemories(std::move(memories));

    // Membership: the first library of that id; a library deleted meanwhile gets nothing.
    if (m.libraryId) {
        QList<MemoryLibrary> libraries = m_state->memoryLibraries();
        for (MemoryLibrary& lib : libraries) {
            if (lib.id == *m.libraryId) {
                lib.memoryIds.append(m.id);
                m_state->setMemoryLibraries(std::move(libraries));
                // The list has just been moved away, so the loop must not take another step over
                // it.
                break;
            }
        }
    }
    m_state->saveData();
}

// An unknown id changes nothing and returns no reason. The given record replaces the stored one as
// a whole, so the caller must pass the fields it wants kept.
std::optional<QString> MemoryStore::updateMemory(const Memory& memory)
{
    if (!m_state)
        return std::nullopt;
    QList<Memory> memories = m_state->memories();
    const auto it = std::find_if(memories.begin(), memories.end(), [&](const Memory& m) { return m.id == memory.id; });
    if (it == memories.end())
        return std::nullopt;
    // The stored memory stays as it was.
    if (auto refusal = textRefusal(memory)) {
        logLine(kEmbeddingTag + QStringLiteral("记忆未保存: ") + *refusal);
        return refusal;
    }
    // With no model the record is stored exactly as given, including its updatedAt and the vector
    // it carries.
    if (!m_state->embeddingModel()) {
        *it = memory;
        m_state->setMemories(std::move(memories));
        m_state->saveData();
        return std::nullopt;
    }
    const EmbeddingModel model = *m_state->embeddingModel();
    Memory copy = memory;
    copy.updatedAt = QDateTime::currentDateTimeUtc();
    QPointer<MemoryStore> self(this);
    requestEmbedding(memory.content, model, [self, copy, model](EmbeddingResult result) {
        if (self && self->m_state)
            self->handleUpdatedMemoryEmbedding(result, copy, model);
    });
    return std::nullopt;
}

// Looks for the id before anything else, so a memory deleted meanwhile causes no second request to
// the model. On a failed answer the copy keeps the vector it came with and only gains the error
// text.
void MemoryStore::handleUpdatedMemoryEmbedding(const EmbeddingResult& result, Memory copy, const EmbeddingModel& model)
{
    const QList<Memory> memories = m_state->memories();
    if (std::none_of(memories.cbegin(), memories.cend(), [&](const Memory& m) { return m.id == copy.id; }))
        return; // deleted while its vector was made
    if (!result.isOk()) {
        const QString error = result.error().localizedDescription();
        logLine(kEmbeddingTag + QStringLiteral("更新向量失败: ") + escapedForLog(error));
        copy.embeddingError = error;
        storeUpdatedMemory(std::move(copy));
        return;
    }
    // Taken from the libraries' own lists, since a memory can be a member of more libraries than
    // the one it names.
    QSet<QUuid> libraries;
    for (const MemoryLibrary& lib : m_state->memoryLibraries())
        if (lib.memoryIds.contains(copy.id))
            libraries.insert(lib.id);
    // The check sees the record as it would be stored with the new vector, while `copy` keeps the
    // old model id for the case of a refusal.
    Memory stored = copy;
    stored.embeddingModelId = model.id;
    QPointer<MemoryStore> self(this);
    checkEmbedding(stored, libraries, result.value(), model,
                   [self, copy, model, vector = result.value()](std::optional<QString> refusal) mutable {
                       if (!self || !self->m_state)
                           return;
                       // A refused vector is a failed one: the vector of the text before the edit stays.
                       if (refusal) {
                           logLine(kEmbeddingTag + QStringLiteral("向量未保存: ") + *refusal);
                           copy.embeddingError = std::move(refusal);
                       } else {
                           // Vector, model id and error change together, so the record does not
                           // name one model while holding the vector of another.
                           copy.embedding = std::move(vector);
                           copy.embeddingModelId = model.id;
                           copy.embeddingError.reset();
                       }
                       self->storeUpdatedMemory(std::move(copy));
                   });
}

// Overwrites the record at its place in the list. Its id stays the same, so the libraries need no
// change.
void MemoryStore::storeUpdatedMemory(Memory copy)
{
    QList<Memory> memories = m_state->memories();
    const auto it = std::find_if(memories.begin(), memories.end(), [&](const Memory& m) { return m.id == copy.id; });
    if (it == memories.end())
        return; // deleted while its vector was checked
    *it = std::move(copy);
    m_state->setMemories(std::move(memories));
    m_state->saveData();
}

void MemoryStore::deleteMemory(const QUuid& id)
{
    if (!m_state)
        return;
    QList<Memory> memories = m_state->memories();
    if (memories.removeIf([&](const Memory& m) { return m.id == id; }) > 0)
        m_state->setMemories(std::move(memories));
    QList<MemoryLibrary> libraries = m_state->memoryLibraries();
    bool changed = false;
    // The removal runs for each library, even after one has changed; writing it behind a
    // short-circuiting || would skip the rest.
    for (MemoryLibrary& lib : libraries)
        changed |= lib.memoryIds.removeAll(id) > 0;
    if (changed)
        m_state->setMemoryLibraries(std::move(libraries));
    m_state->saveData();
}

// The name is not checked, so empty and repeated names are accepted and libraries are told apart
// by id.
void MemoryStore::addMemoryLibrary(const QString& name)
{
    if (!m_state)
        return;
    MemoryLibrary lib;
    lib.id = QUuid::createUuid();
    lib.name = name;
    QList<MemoryLibrary> libraries = m_state->memoryLibraries();
    libraries.append(lib);
    m_state->setMemoryLibraries(std::move(libraries));
    m_state->saveData();
}

// The memories of the library stay in the state, and those made for it go on naming its id. The
// selection is cleared when it pointed here, so it does not name a library that is gone.
void MemoryStore::deleteMemoryLibrary(const QUuid& id)
{
    if (!m_state)
        return;
    QList<MemoryLibrary> libraries = m_state->memoryLibraries();
    if (libraries.removeIf([&](const MemoryLibrary& l) { return l.id == id; }) > 0)
        m_state->setMemoryLibraries(std::move(libraries));
    if (m_state->selectedMemoryLibraryId() == id)
        m_state->setSelectedMemoryLibraryId(std::nullopt);
    m_state->saveData();
}

// An unknown id changes nothing and saves nothing.
void MemoryStore::setLibraryDefaultEnabled(const QUuid& id, bool enabled)
{
    if (!m_state)
        return;
    QList<MemoryLibrary> libraries = m_state->memoryLibraries();
    for (MemoryLibrary& lib : libraries) {
        if (lib.id == id) {
            lib.isDefaultEnabled = enabled;
            m_state->setMemoryLibraries(std::move(libraries));
            m_state->saveData();
            return;
        }
    }
}

void MemoryStore::searchMemoriesAsync(const QList<double>& query, const QSet<QUuid>& libraryIds, double threshold,
                                      qint64 maximum, QObject* context, std::function<void(QList<MemoryHit>)> done)
{
    m_searcher->search(query, libraryIds, threshold, maximum, context, std::move(done));
}

} // namespace tegu
