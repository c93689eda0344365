#include "memory/memory_store.h"

#include "model_client/ai_service.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/app_state.h"

#include <QDateTime>

namespace tegu {

namespace {
const QString kEmbeddingTag = QStringLiteral("[Embedding] ");
}

MemoryStore& MemoryStore::shared()
{
    static MemoryStore* instance = new MemoryStore(AppState::shared(), AIService::shared());
    return *instance;
}

MemoryStore::MemoryStore(AppState& state, AIService& ai, QObject* parent)
    : QObject(parent), m_state(&state), m_ai(ai), m_searcher(new MemorySearcher(&state, this))
{
}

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
    if (model.type == EmbeddingModel::ModelType::custom)
        m_ai.generateCustomEmbedding(content, model, std::move(counted));
    else
        m_ai.generateEmbedding(content, model, std::move(counted));
}

void MemoryStore::addMemory(const QString& content, bool isGlobal, std::optional<QUuid> libraryId)
{
    if (!m_state || !m_state->embeddingModel())
        return;
    const EmbeddingModel model = *m_state->embeddingModel();
    logLine(kEmbeddingTag + QStringLiteral("开始生成向量，文本长度: ") + QString::number(text::graphemeCount(content)));
    QPointer<MemoryStore> self(this);
    requestEmbedding(content, model, [self, content, isGlobal, libraryId, model](EmbeddingResult result) {
        if (self && self->m_state)
            self->handleNewMemoryEmbedding(result, content, isGlobal, libraryId, model);
    });
}

void MemoryStore::handleNewMemoryEmbedding(const EmbeddingResult& result, const QString& content, bool isGlobal,
                                           std::optional<QUuid> libraryId, const EmbeddingModel& model)
{
    Memory m;
    m.id = QUuid::createUuid();
    m.content = content;
    m.isGlobal = isGlobal;
    m.libraryId = libraryId;
    m.embeddingModelId = model.id;
    m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
    if (result.isOk()) {
        logLine(kEmbeddingTag + QStringLiteral("成功生成向量，维度: ") + QString::number(result.value().size()));
        m.embedding = result.value();
    } else {
        const QString error = result.error().localizedDescription();
        logLine(kEmbeddingTag + QStringLiteral("生成向量失败: ") + escapedForLog(error));
        m.embeddingError = error;
    }

    QList<Memory> memories = m_state->memories();
    memories.append(m);
    m_state->setMemories(std::move(memories));

    // Membership: the first library of that id; a library deleted meanwhile gets nothing.
    if (libraryId) {
        QList<MemoryLibrary> libraries = m_state->memoryLibraries();
        for (MemoryLibrary& lib : libraries) {
            if (lib.id == *libraryId) {
                lib.memoryIds.append(m.id);
                m_state->setMemoryLibraries(std::move(libraries));
                break;
            }
        }
    }
    m_state->saveData();
}

void MemoryStore::updateMemory(const Memory& memory)
{
    if (!m_state)
        return;
    QList<Memory> memories = m_state->memories();
    const auto it = std::find_if(memories.begin(), memories.end(), [&](const Memory& m) { return m.id == memory.id; });
    if (it == memories.end())
        return;
    if (!m_state->embeddingModel()) {
        *it = memory;
        m_state->setMemories(std::move(memories));
        m_state->saveData();
        return;
    }
    const EmbeddingModel model = *m_state->embeddingModel();
    Memory copy = memory;
    copy.updatedAt = QDateTime::currentDateTimeUtc();
    QPointer<MemoryStore> self(this);
    requestEmbedding(memory.content, model, [self, copy, model](EmbeddingResult result) {
        if (self && self->m_state)
            self->handleUpdatedMemoryEmbedding(result, copy, model);
    });
}

void MemoryStore::handleUpdatedMemoryEmbedding(const EmbeddingResult& result, Memory copy, const EmbeddingModel& model)
{
    QList<Memory> memories = m_state->memories();
    const auto it = std::find_if(memories.begin(), memories.end(), [&](const Memory& m) { return m.id == copy.id; });
    if (it == memories.end())
        return; // deleted while its vector was made
    if (result.isOk()) {
        copy.embedding = result.value();
        copy.embeddingModelId = model.id;
        copy.embeddingError.reset();
    } else {
        const QString error = result.error().localizedDescription();
        logLine(kEmbeddingTag + QStringLiteral("更新向量失败: ") + escapedForLog(error));
        copy.embeddingError = error;
    }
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
    for (MemoryLibrary& lib : libraries)
        changed |= lib.memoryIds.removeAll(id) > 0;
    if (changed)
        m_state->setMemoryLibraries(std::move(libraries));
    m_state->saveData();
}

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
