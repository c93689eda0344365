/*
 * Answers one skill request in two stages: the calling thread reads the name and copies the skill
 * list, then a background worker finds the skill, loads its text and reports the result. An
 * unknown skill, an unreadable file and a refused file share one failure branch, where the refusal
 * text decides which message the model gets.
 */
#include "tools/skills/load_skill_tool.h"

#include "platform/dispatch.h"
#include "state/app_state.h"
#include "state/tools_config.h"
#include "tools/executors/executor_support.h"
#include "tools/skills/skill_operations.h"

namespace tegu {

void executeLoadSkillTool(const ToolCallContext& context)
{
    const QJsonObject arguments = toolArguments(context);
    const auto name = requireTextArgument(context, arguments, QStringLiteral("skill_name"));
    if (!name)
        return;
    // A switched-off skill is not offered: only the switched-on ones can be found.
    QList<SkillDirectory> directories = context.state->skillDirectories();
    // Only the local copy is filtered; the state's own list keeps its switched-off skills.
    for (SkillDirectory& directory : directories)
        directory.skills.removeIf([](const Skill& skill) { return !skill.isEnabled; });

    // Captured by value, because the worker may still run after this call and its locals are gone.
    runInBackground(BackgroundPool::files, [context, directories, name = *name] {
        const auto info = ToolsConfig::toolInfo(QStringLiteral("skills"));
        const auto skill = skills::findSkill(directories, name);
        QString refusal;
        const auto content = skill ? skills::loadSkillContent(directories, *skill, &refusal) : std::nullopt;
        Message::ToolCallInfo record = toolResultRecord(context, QStringLiteral("load_skill"), name);
        if (!content) {
            record.results = QList<Message::SearchResult>{};
            // An empty refusal means not found or not readable.
            const QString text = refusal.isEmpty()
                ? ToolsConfig::fillPlaceholders(info ? info->failPrompt : QString(), {{QStringLiteral("skillName"), name}})
                : QStringLiteral("Error: Skill '%1' was not loaded: %2.").arg(name, refusal);
            reportToolResult(context, text, std::move(record), true);
            return;
        }
        record.results = QList<Message::SearchResult>{resultItem(name, QStringLiteral("技能内容已加载"))};
        // Content exists only when a skill was found, so skill can be dereferenced here.
        reportToolResult(context,
                         ToolsConfig::fillPlaceholders(info ? info->successPrompt : QString(),
                                                       {{QStringLiteral("skillName"), name},
                                                        {QStringLiteral("path"), skill->path},
                                                        {QStringLiteral("content"), *content}}),
                         std::move(record), false);
    });
}

} // namespace tegu
