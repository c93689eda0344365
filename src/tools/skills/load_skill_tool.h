#pragma once
// The executor of "load_skill": finds a switched-on skill by its exact name and answers with
// the whole text of its SKILL.md, read on a worker thread from a copy of the skill list taken
// when the call arrived.

#include "tools/dispatch/tool_executor.h"

namespace tegu {

void executeLoadSkillTool(const ToolCallContext& context);

} // namespace tegu
