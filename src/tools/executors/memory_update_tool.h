#pragma once
// The executor of "memory_update": keeps one short fact about the user in the library
// "自动记忆" (created when missing). A stored memory of that library that says nearly the
// same thing (cosine similarity at or above the tool's replace threshold) is replaced: the
// new memory is stored, with the vector already made for the search, before the old one is
// deleted, so a failure in between never loses the fact.

#include "tools/dispatch/tool_executor.h"

namespace tegu {

class AIService;
class MemoryStore;

// On MemoryStore::shared() and AIService::shared().
void executeMemoryUpdateTool(const ToolCallContext& context);
// On the given memory store (bound to context.state) and model client.
void executeMemoryUpdateTool(const ToolCallContext& context, MemoryStore& memories, AIService& ai);

namespace memory_update {
inline const QString kLibraryName = QStringLiteral("自动记忆");
constexpr double kDefaultReplaceSimilarity = 0.9;
} // namespace memory_update

} // namespace tegu
