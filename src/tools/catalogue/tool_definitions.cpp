/*
 * Turns a set of tool ids into what a request says about the built-in tools: the JSON function
 * definitions and the system prompt sections. Both builders walk the table in builtInFunctions()
 * rather than the set, so their output keeps one stable order and ids outside the table drop out.
 * The same table serves the lookups between tool id and function name, which the dispatcher uses
 * to recognise a call. Texts come from ToolsConfig and sub-agents from the cache. The task summary
 * comes from a shared callback that must be set before a prompt is built, or the summary is left
 * out.
 */
#include "tools/catalogue/tool_definitions.h"

#include "state/cache_manager.h"
#include "state/tools_config.h"

#include <QJsonObject>

namespace tegu {

namespace {
// These two are tool ids, not function names: the delegation function is spelled
// "delegate_to_subagent", so comparing kDelegate with a functionName would not match.
const QString kDelegate = QStringLiteral("delegate-to-subagent");
const QString kTodo = QStringLiteral("todo_write");

// Returns a reference to one shared object, so the setter assigns through it and
// buildToolPromptSections reads the same slot. Being local to the function, it is built on first
// use and does not depend on the initialisation order of other globals. No lock guards it: setting
// and reading must not overlap on different threads.
std::function<QString(const QUuid&)>& todosSummarySource()
{
    static std::function<QString(const QUuid&)> source;
    return source;
}

QJsonObject param(const QString& type, const QString& description)
{
    return {{QStringLiteral("type"), type}, {QStringLiteral("description"), description}};
}

QJsonObject todoItemSchema()
{
    QJsonObject status = param(QStringLiteral("string"), QStringLiteral("The current status of the todo item"));
    // Added after param() so that the model sees the four accepted status texts as a closed list
    // and not only as prose.
    status.insert(QStringLiteral("enum"), QJsonArray{QStringLiteral("pending"), QStringLiteral("in_progress"),
                                                     QStringLiteral("completed"), QStringLiteral("cancelled")});
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"),
             QJsonObject{
                 {QStringLiteral("content"),
                  param(QStringLiteral("string"), QStringLiteral("The description/content of the todo item"))},
                 {QStringLiteral("status"), status},
                 {QStringLiteral("id"), param(QStringLiteral("string"), QStringLiteral("Unique identifier for the todo item"))},
             }},
            {QStringLiteral("required"), QJsonArray{QStringLiteral("content"), QStringLiteral("status"), QStringLiteral("id")}}};
}

// Parameters of each function: properties and the required names, in order.
QJsonObject parametersOf(const QString& functionName)
{
    // A name that matches no branch leaves both of these empty and still yields a valid object
    // schema without parameters. A function added to the table therefore needs its own branch
    // here, or the model is told that it takes no arguments.
    QJsonObject properties;
    QJsonArray required;
    const QString string = QStringLiteral("string");
    const QString integer = QStringLiteral("integer");
    if (functionName == QLatin1String("web_search")) {
        properties.insert(QStringLiteral("query"), param(string, QStringLiteral("搜索关键词或查询语句")));
        required = {QStringLiteral("query")};
    } else if (functionName == QLatin1String("fetch_web_content")) {
        properties.insert(QStringLiteral("url"), param(string, QStringLiteral("要获取内容的网页URL地址")));
        required = {QStringLiteral("url")};
    } else if (functionName == QLatin1String("web_screenshot")) {
        properties.insert(QStringLiteral("url"), param(string, QStringLiteral("要截图的网页URL地址")));
        // The size and scroll parameters stay out of the required list, so the model may omit
        // them. Their defaults appear only in the description text; the schema itself sets none.
        properties.insert(QStringLiteral("width"), param(integer, QStringLiteral("截图宽度，默认1024像素")));
        properties.insert(QStringLiteral("height"), param(integer, QStringLiteral("截图高度，默认768像素")));
        properties.insert(QStringLiteral("scroll_distance"),
                          param(integer, QStringLiteral("页面内部滚动距离，默认0（从页面顶部截图）")));
        required = {QStringLiteral("url")};
    } else if (functionName == QLatin1String("show_notification")) {
        properties.insert(QStringLiteral("message"), param(string, QStringLiteral("要显示的通知消息内容")));
        required = {QStringLiteral("message")};
    } else if (functionName == QLatin1String("cmd_execute")) {
        properties.insert(QStringLiteral("command"), param(string, QStringLiteral("要执行的命令（支持bash语法）")));
        properties.insert(QStringLiteral("dir"),
                          param(string, QStringLiteral("命令执行时的工作目录，不传此参数则默认使用当前会话目录地址，"
                                                       "如果传此参数则必须是绝对路径地址")));
        required = {QStringLiteral("command")};
    } else if (functionName == QLatin1String("load_skill")) {
        properties.insert(QStringLiteral("skill_name"), param(string, QStringLiteral("The exact name of the skill to load")));
        required = {QStringLiteral("skill_name")};
    } else if (functionName == QLatin1String("todo_write")) {
        properties.insert(
            QStringLiteral("merge"),
            param(QStringLiteral("boolean"),
                  QStringLiteral("Whether to merge the todos with the existing todos. If true, the todos will be merged "
                                 "into the existing todos based on the id field. You can leave unchanged properties "
                                 "undefined. If false, the new todos will replace the existing todos.")));
        QJsonObject todos = param(QStringLiteral("array"), QStringLiteral("Array of todo items to write to the workspace"));
        todos.insert(QStringLiteral("items"), todoItemSchema());
        properties.insert(QStringLiteral("todos"), todos);
        required = {QStringLiteral("merge"), QStringLiteral("todos")};
    } else if (functionName == QLatin1String("memory_update")) {
        properties.insert(QStringLiteral("memory"), param(string, QStringLiteral("要添加到记忆中的内容")));
        required = {QStringLiteral("memory")};
    } else if (functionName == QLatin1String("delegate_to_subagent")) {
        properties.insert(QStringLiteral("agentName"), param(string, QStringLiteral("代理名称")));
        properties.insert(QStringLiteral("task"),
                          param(string, QStringLiteral("给子代理完成、清晰、一段式指令，像直接对它下命令一样，使用第二人称“你”")));
        required = {QStringLiteral("agentName"), QStringLiteral("task")};
    }
    return {{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("properties"), properties},
            {QStringLiteral("required"), required}};
}

// One line per agent. An agent titled "Writer" with no description gives "- Writer: 无描述"; a
// description that is set but empty stays empty.
QString subAgentList(const QList<Agent>& subAgents)
{
    if (subAgents.isEmpty())
        return QStringLiteral("暂无可用子代理");
    QStringList lines;
    for (const Agent& a : subAgents)
        lines.append(QStringLiteral("- ") + a.title + QStringLiteral(": ") + a.description.value_or(QStringLiteral("无描述")));
    return lines.join(QLatin1Char('\n'));
}
} // namespace

// The order of this table is the order in which the model sees definitions and prompt sections, so
// moving a row changes the request text. The list is built once and lives until the program ends,
// so the returned reference stays valid.
const QList<BuiltInFunction>& builtInFunctions()
{
    static const QList<BuiltInFunction> functions = {
        {QStringLiteral("web-search"), QStringLiteral("web_search")},
        {QStringLiteral("web-content"), QStringLiteral("fetch_web_content")},
        {QStringLiteral("web-screenshot"), QStringLiteral("web_screenshot")},
        {QStringLiteral("system-notification"), QStringLiteral("show_notification")},
        {QStringLiteral("cmd-execute"), QStringLiteral("cmd_execute")},
        {QStringLiteral("skills"), QStringLiteral("load_skill")},
        {QStringLiteral("todo_write"), QStringLiteral("todo_write")},
        {QStringLiteral("memory-update"), QStringLiteral("memory_update")},
        {QStringLiteral("delegate-to-subagent"), QStringLiteral("delegate_to_subagent")},
    };
    return functions;
}

QString functionNameOfTool(const QString& toolId)
{
    for (const BuiltInFunction& f : builtInFunctions()) {
        if (f.toolId == toolId)
            return f.functionName;
    }
    return {};
}

// The dispatcher takes an empty result to mean "not built in" and then looks among the MCP tools.
// The comparison is exact, so callers trim the name first.
QString toolIdOfFunction(const QString& functionName)
{
    for (const BuiltInFunction& f : builtInFunctions()) {
        if (f.functionName == functionName)
            return f.toolId;
    }
    return {};
}

QList<Agent> loadSubAgents()
{
    QList<Agent> out;
    // value_or() returns the list by value, which keeps it alive for the whole loop although the
    // optional it came from is already gone.
    for (const Agent& a : CacheManager::shared().loadCustomAgents().value_or(QList<Agent>{})) {
        if (a.isSubAgent())
            out.append(a);
    }
    return out;
}

std::optional<QJsonArray> buildToolDefinitions(const QSet<QString>& toolIds)
{
    if (toolIds.isEmpty())
        return std::nullopt;
    // The agents are loaded only when delegation is in the set, because the left operand is tested
    // first.
    const bool haveSubAgents = toolIds.contains(kDelegate) && !loadSubAgents().isEmpty();
    QJsonArray definitions;
    for (const BuiltInFunction& f : builtInFunctions()) {
        if (!toolIds.contains(f.toolId) || (f.toolId == kDelegate && !haveSubAgents))
            continue;
        const auto info = ToolsConfig::toolInfo(f.toolId);
        // A tool without a catalogue record still gets a definition, with an empty description;
        // the prompt builder below skips such a tool instead.
        definitions.append(QJsonObject{
            {QStringLiteral("type"), QStringLiteral("function")},
            {QStringLiteral("function"),
             QJsonObject{{QStringLiteral("name"), f.functionName},
                         {QStringLiteral("description"), info ? info->description : QString()},
                         {QStringLiteral("parameters"), parametersOf(f.functionName)}}},
        });
    }
    // Reached with a set that is not empty but yields nothing, such as only "delegate-to-subagent"
    // while there are no sub-agents, or only MCP tool ids.
    if (definitions.isEmpty())
        return std::nullopt;
    return definitions;
}

QString buildToolPromptSections(const QSet<QString>& toolIds, const QUuid& sessionId)
{
    if (toolIds.isEmpty())
        return {};
    // Loaded once before the loop, since the list both decides whether the delegation section
    // appears and fills it.
    const QList<Agent> subAgents = toolIds.contains(kDelegate) ? loadSubAgents() : QList<Agent>{};
    QStringList sections;
    for (const BuiltInFunction& f : builtInFunctions()) {
        if (!toolIds.contains(f.toolId) || (f.toolId == kDelegate && subAgents.isEmpty()))
            continue;
        const auto info = ToolsConfig::toolInfo(f.toolId);
        // Skipping here also skips the task summary further down, so the summary appears only when
        // the task tool has a system prompt of its own.
        if (!info || info->systemPrompt.isEmpty())
            continue;
        QString section = QStringLiteral("### ") + info->name + QStringLiteral(" tool details\n") + info->systemPrompt;
        if (f.toolId == kDelegate)
            section = ToolsConfig::fillPlaceholders(section, {{QStringLiteral("subagents"), subAgentList(subAgents)}});
        sections.append(section);
        // The source is tested first because calling an empty std::function throws. The summary is
        // added as a separate entry, so the final join puts a blank line before it.
        if (f.toolId == kTodo && todosSummarySource()) {
            const QString summary = todosSummarySource()(sessionId);
            if (!summary.isEmpty())
                sections.append(summary);
        }
    }
    return sections.join(QStringLiteral("\n\n"));
}

// Replaces the earlier source; passing an empty function turns the summary off again.
void setTodosSummarySource(std::function<QString(const QUuid&)> source)
{
    todosSummarySource() = std::move(source);
}

} // namespace tegu
