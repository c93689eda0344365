/*
 * Stores one fact as an embedded memory in a chain of asynchronous steps: the text becomes a
 * vector, the vector is checked for the library, similar memories are searched, the new memory is
 * saved, and at most one old one is then deleted. Each step starts the next from its callback and
 * passes on a copy of the context, through which the call is finally answered. Between steps the
 * store is held by QPointer, since it may be destroyed while an answer is pending. A failed
 * embedding or a refused vector ends the chain before any memory is stored.
 */
#include "tools/executors/memory_update_tool.h"

#include "memory/memory_store.h"
#include "model_client/ai_service.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "state/tools_config.h"
#include "tools/executors/executor_support.h"

#include <QDateTime>
#include <QPointer>
#include <QSet>

namespace tegu {

namespace {

const QString kTag = QStringLiteral("[ToolUtils] ");
const QString kToolName = QStringLiteral("记忆更新");

// Goes by the name alone: of several libraries with that name the first in the list is taken.
std::optional<QUuid> automaticLibraryId(const AppState& state)
{
    for (const MemoryLibrary& library : state.memoryLibraries()) {
        if (library.name == memory_update::kLibraryName)
            return library.id;
    }
    return std::nullopt;
}

// The default serves in two cases: the tool's row holds no threshold, or there is no such row.
double replaceThreshold(const AppState& state)
{
    for (const Tool& tool : state.tools()) {
        if (tool.id == QLatin1String("memory-update"))
            return tool.replaceSimilarity.value_or(memory_update::kDefaultReplaceSimilarity);
    }
    return memory_update::kDefaultReplaceSimilarity;
}

// Appends the new memory with its vector and its library membership, and saves.
Memory storeMemory(AppState& state, const QString& content, const QList<double>& vector,
                   std::optional<QUuid> libraryId, const EmbeddingModel& model)
{
    Memory memory;
    memory.id = QUuid::createUuid();
    memory.content = content;
    memory.isGlobal = false;
    memory.libraryId = libraryId;
    memory.embedding = vector;
    // Kept with the vector because vectors made by different models cannot be compared with each
    // other.
    memory.embeddingModelId = model.id;
    memory.createdAt = memory.updatedAt = QDateTime::currentDateTimeUtc();

    // Works on a copy and hands the whole list back; changing the copy alone would leave the state
    // as it was.
    QList<Memory> memories = state.memories();
    memories.append(memory);
    state.setMemories(std::move(memories));
    if (libraryId) {
        QList<MemoryLibrary> libraries = state.memoryLibraries();
        for (MemoryLibrary& library : libraries) {
            if (library.id == *libraryId) {
                library.memoryIds.append(memory.id);
                // The list is moved away while the loop is still running over it, so the break
                // that follows is needed: another round would go on over a list already given up.
                state.setMemoryLibraries(std::move(libraries));
                break;
            }
        }
    }
    // Saved once, after both lists are set, so the memory and its library membership go out
    // together.
    state.saveData();
    return memory;
}

// Replaces the closest member of the automatic library at or above the threshold, or adds.
void storeOrReplace(const ToolCallContext& context, MemoryStore& memories, std::optional<QUuid> libraryId,
                    double threshold, const QString& text, const QList<double>& vector, const EmbeddingModel& model,
                    Message::ToolCallInfo record)
{
    // Only members of the automatic library may be replaced; the search also offers global
    // memories, so every hit at or above the threshold is looked at, best first.
    QSet<QUuid> members;
    if (libraryId) {
        for (const MemoryLibrary& library : context.state->memoryLibraries()) {
            if (library.id == *libraryId) {
                members = QSet<QUuid>(library.memoryIds.cbegin(), library.memoryIds.cend());
                break;
            }
        }
    }
    QSet<QUuid> librarySet;
    if (libraryId)
        librarySet.insert(*libraryId);
    // The limit is the number of stored memories, so no hit is cut off. With a limit of 1 and a
    // global memory as the closest, a library member just behind it would go unseen. It is at
    // least 1 even when nothing is stored yet.
    const qint64 everyHit = qMax<qint64>(1, context.state->memories().size());
    QPointer<MemoryStore> store(&memories);
    memories.searchMemoriesAsync(
        vector, librarySet, threshold, everyHit, &memories,
        [context, store, members, libraryId, text, vector, model, record](QList<MemoryHit> hits) mutable {
            // At most one memory is replaced. With a threshold of 0.9 and hits at 0.97 (global)
            // and 0.93 (member), the first is passed over and the second is taken.
            std::optional<MemoryHit> replaced;
            for (const MemoryHit& hit : hits) {
                if (members.contains(hit.memory.id)) {
                    replaced = hit;
                    break;
                }
            }
            // The new memory first: should anything fail after this, the fact is still kept.
            storeMemory(*context.state, text, vector, libraryId, model);
            if (replaced && store)
                store->deleteMemory(replaced->memory.id);

            const auto info = ToolsConfig::toolInfo(QStringLiteral("memory-update"));
            const QString content =
                ToolsConfig::fillPlaceholders(info ? info->successPrompt : QString(), {{QStringLiteral("memory"), text}});
            if (replaced) {
                record.results = QList<Message::SearchResult>{
                    resultItem(QStringLiteral("记忆已替换"),
                               QStringLiteral("已替换相似记忆（相似度：%1）").arg(replaced->similarity, 0, 'f', 2))};
            } else {
                record.results = QList<Message::SearchResult>{
                    resultItem(QStringLiteral("记忆已添加"), QStringLiteral("内容已添加到自动记忆库"))};
            }
            // The record was made before the check and the search, so its duration is taken again
            // to include them.
            record.duration = context.reporter.elapsedSeconds();
            reportToolResult(context, content, std::move(record), false);
        });
}

void handleMemoryUpdate(const ToolCallContext& context, MemoryStore& memories, const EmbeddingResult& result,
                        std::optional<QUuid> libraryId, double threshold, const QString& text,
                        const EmbeddingModel& model)
{
    Message::ToolCallInfo record = toolResultRecord(context, kToolName, text);
    if (!result.isOk()) {
        reportToolResult(context, QStringLiteral("生成嵌入向量失败：") + result.error().localizedDescription(),
                         std::move(record), true);
        return;
    }
    // A vector the next start could not load, or of another length than the library's, is
    // refused before anything is searched, stored or replaced.
    Memory planned;
    // This memory exists only to be checked; storeMemory builds the one that is kept, with an id
    // of its own.
    planned.id = QUuid::createUuid();
    planned.content = text;
    planned.libraryId = libraryId;
    planned.embeddingModelId = model.id;
    planned.createdAt = planned.updatedAt = QDateTime::currentDateTimeUtc();
    QSet<QUuid> libraries;
    if (libraryId)
        libraries.insert(*libraryId);
    QPointer<MemoryStore> store(&memories);
    // The callback gets its own copy of the vector, because result is only a reference here and
    // may be gone when the check answers.
    memories.checkEmbedding(
        planned, libraries, result.value(), model,
        [context, store, libraryId, threshold, text, vector = result.value(), model,
         record = std::move(record)](std::optional<QString> refusal) mutable {
            if (refusal) {
                logLine(kTag + QStringLiteral("记忆未保存: ") + *refusal);
                reportToolResult(context, *refusal, std::move(record), true);
            } else if (!store) {
                context.reporter.reportFailure(QStringLiteral("记忆服务不可用"));
            } else {
                storeOrReplace(context, *store, libraryId, threshold, text, vector, model, std::move(record));
            }
        });
}

} // namespace

void executeMemoryUpdateTool(const ToolCallContext& context)
{
    executeMemoryUpdateTool(context, MemoryStore::shared(), AIService::shared());
}

void executeMemoryUpdateTool(const ToolCallContext& context, MemoryStore& memories, AIService& ai)
{
    const QJsonObject arguments = toolArguments(context);
    const auto text = requireTextArgument(context, arguments, QStringLiteral("memory"));
    if (!text)
        return;
    AppState& state = *context.state;

    std::optional<QUuid> libraryId = automaticLibraryId(state);
    // After creating the library it is looked up again for its id. Should it still not be found,
    // the id stays empty: the memory is then stored without a library and replaces nothing.
    if (!libraryId) {
        memories.addMemoryLibrary(memory_update::kLibraryName);
        libraryId = automaticLibraryId(state);
    }

    if (!state.embeddingModel()) {
        reportToolResult(context, QStringLiteral("未配置嵌入模型，无法使用记忆更新工具"),
                         toolResultRecord(context, kToolName, *text), true);
        return;
    }
    // Model and threshold are fixed here, so a change of settings while the request runs cannot
    // mix one model's vector with another model's id.
    const EmbeddingModel model = *state.embeddingModel();
    const double threshold = replaceThreshold(state);
    QPointer<MemoryStore> store(&memories);
    auto handle = [context, store, libraryId, threshold, text = *text, model](EmbeddingResult result) {
        if (!store) {
            context.reporter.reportFailure(QStringLiteral("记忆服务不可用"));
            return;
        }
        handleMemoryUpdate(context, *store, result, libraryId, threshold, text, model);
    };
    if (model.type == EmbeddingModel::ModelType::custom)
        ai.generateCustomEmbedding(*text, model, std::move(handle));
    else
        ai.generateEmbedding(*text, model, std::move(handle));
}

} // namespace tegu
