/*
 * Provides the fixed texts of the built-in tools and turns the raw JSON arguments of a tool call
 * into short text for records. The catalogue is built once on first use; toolIds and toolInfo read
 * from it, and fillPlaceholders puts values into its prompt templates. On the argument side, the
 * summary, the problem check and the reading ahead share reading(), which keeps the last few long
 * texts already parsed, behind a mutex. The two sides use different keys: the catalogue goes by
 * tool id ("web-search"), the display names and query members by function name ("web_search"). A
 * new tool therefore needs entries in both.
 */
#include "state/tools_config.h"

#include <QHash>
#include <QMutex>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace tegu {

namespace ToolsConfig {

namespace {

QString todoSystemPrompt()
{
    // One array element is one line of the prompt. Neighbouring literals without a comma between
    // them are joined by the compiler, which is how long lines are wrapped here, so a forgotten
    // comma silently merges two prompt lines.
    static const char* const lines[] = {
        "    Use this tool to create and manage a structured task list for your current coding session. This helps "
        "track progress, organize complex tasks, and demonstrate thoroughness.",
        "",
        "    Note: apart from the moment you first create the list, do not tell the user that you are updating it; "
        "simply update it.",
        "",
        "    ### When to Use This Tool",
        "",
        "    Use it proactively in these situations:",
        "    1. Complex tasks that need three or more distinct steps",
        "    2. Non-trivial tasks that call for careful planning",
        "    3. The user explicitly asks for a task list",
        "    4. The user gives several tasks at once (numbered or separated by commas)",
        "    5. After new instructions arrive - capture them as items, using merge=false to add new ones",
        "    6. After finishing tasks - mark them completed with merge=true and add any follow-up items",
        "    7. When starting a task - mark it in_progress, ideally only one at a time",
        "",
        "    ### When NOT to Use",
        "",
        "    Skip the list for:",
        "    1. A single, straightforward task",
        "    2. Trivial tasks where a list brings no organisational benefit",
        "    3. Tasks that take fewer than three trivial steps",
        "    4. Requests that are purely conversational or informational",
        "    5. Items must not name operational actions done only in service of a higher-level task",
        "",
        "",
        "    ### Task States and Management",
        "",
        "    1. **Task states:**",
        "       - pending: not yet started",
        "       - in_progress: currently being worked on",
        "       - completed: finished successfully",
        "       - cancelled: no longer needed",
        "",
        "    2. **Task management:**",
        "       - Update each status in real time",
        "       - Mark an item completed immediately after finishing it",
        "       - Keep only one item in_progress at a time",
        "       - Finish the current items before starting new ones",
        "",
        "    3. **Task breakdown:**",
        "       - Write specific, actionable items",
        "       - Break complex tasks into manageable steps",
        "       - Give items clear, descriptive names",
        "",
        "    4. **Parallel writes:**",
        "       - Create the first item as in_progress",
        "       - Start the work with tool calls in the same batch of tool calls as the list write",
        "       - Batch list updates together with other tool calls",
    };
    QStringList out;
    for (const char* line : lines)
        out.append(QString::fromUtf8(line));
    // The newline goes only between the lines, so the prompt does not end with one.
    return out.join(QLatin1Char('\n'));
}

// The order of the blocks is the order toolIds returns. Ids are compared exactly and also serve as
// Tool::id in stored records, so changing one cuts the link to tools already saved. Names inside
// {{ }} in the prompts must match the keys of the map given to fillPlaceholders, since an unknown
// one stays in the text as it is written.
QList<ToolInfo> buildCatalogue()
{
    QList<ToolInfo> tools;

    {
        ToolInfo t;
        t.id = QStringLiteral("web-search");
        t.name = QStringLiteral("网络搜索");
        t.description = QStringLiteral("在网络上搜索信息。当需要查找最新信息、实时数据或用户问题需要网络资源时使用此工具。");
        // Has to follow the line that sets description, as it copies it. Tools described to the
        // model in English set a separate Chinese text here instead.
        t.cnDescription = t.description;
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("web-content");
        t.name = QStringLiteral("网页内容获取");
        t.description = QStringLiteral("获取指定URL的网页文本内容。适用于需要读取具体网页内容的场景。返回网页的文本内容。");
        t.cnDescription = t.description;
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("web-screenshot");
        t.name = QStringLiteral("网页截图");
        t.description = QStringLiteral("截取指定URL的网页截图。适用于需要查看网页视觉效果的场景。返回网页的截图图片。");
        t.cnDescription = t.description;
        t.successPrompt = QStringLiteral("已成功调用本地截图工具，将 {{url}} 页面完成截图，并呈现给用户");
        t.failPrompt = QStringLiteral("截图失败（URL: {{url}}），可能是超时或网页无法访问");
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("system-notification");
        t.name = QStringLiteral("系统消息提示");
        t.description = QStringLiteral("在系统右上角显示通知、提示消息。适用于需要提醒用户信息的场景。");
        t.cnDescription = t.description;
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("cmd-execute");
        t.name = QStringLiteral("命令执行");
        t.description = QStringLiteral(
            "执行命令和脚本（使用bash）。适用于执行系统命令、外部工具脚本、与系统目录文件交互、获取用户本地环境等场景，"
            "命令会在会话缓存目录中执行。返回执行结果或错误信息。");
        t.cnDescription = t.description;
        tools.append(t);
    }
    {
        ToolInfo t;
        // The id is "skills", but the function the model calls is load_skill, the name used in the
        // prompt below and in the function tables further down.
        t.id = QStringLiteral("skills");
        t.name = QStringLiteral("Skills");
        t.description = QStringLiteral(
            "Load the complete description of a specific skill. Use this when the user's request semantically or "
            "keyword-wise matches a skill description.");
        t.cnDescription = QStringLiteral("加载某个技能的完整描述");
        // Unlike the subagent prompt, this text has no placeholder for its list, so filling the
        // template does not add the skills to it.
        t.systemPrompt = QStringLiteral(
            "You have access to the following skills. Each skill has a name and a brief description. When a user's "
            "request semantically or keyword-wise matches a skill's description, consider using that skill to complete "
            "the task more effectively. Do not mention skills unless relevant. You need to find several relevant skills "
            "from the supported skill list to better complete the user's question, and use the load_skill tool to load "
            "the complete descriptions of these skills before responding to the user.");
        // {{content}} can itself contain double braces. fillPlaceholders does not look into
        // inserted values, so such text reaches the model unchanged.
        t.successPrompt = QStringLiteral(
            "Here are the detailed instructions for the '{{skillName}}' skill (skill detail file at {{path}}):\n\n"
            "{{content}}");
        t.failPrompt = QStringLiteral("Error: Skill '{{skillName}}' not found.");
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("todo_write");
        t.name = QStringLiteral("多步骤任务管理");
        t.description = QStringLiteral(
            "Use this tool to create and manage a structured task list for your current coding session. This helps "
            "track progress, organize complex tasks, and demonstrate thoroughness.");
        t.cnDescription = QStringLiteral(
            "使用此工具创建和管理当前编码会话的结构化任务列表。这有助于跟踪进度、组织复杂任务并展现工作细致周全。");
        t.systemPrompt = todoSystemPrompt();
        t.successPrompt = QStringLiteral("successfully updated the todo list.");
        t.failPrompt = QStringLiteral("fail to update the todo list.");
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("memory-update");
        t.name = QStringLiteral("记忆更新");
        t.description = QStringLiteral(
            "当识别到和用户的个人信息（年龄、性别、地址、家庭成员、宠物等）、喜好爱好（饮食习惯、娱乐偏好、运动习惯、"
            "购物品牌偏好等）、兴趣专长（专业技能、工作领域、收藏爱好、旅行偏好、文化兴趣等）相关内容时，"
            "或者是用户明确告知说要添加到记忆中时，则调用此工具更新记忆。更新的记忆需要尽量简洁、具体、有用，"
            "避免冗长和无关内容。");
        t.cnDescription = t.description;
        t.successPrompt = QStringLiteral("已将{{memory}}）记忆添加到记忆库中");
        t.failPrompt = QStringLiteral("记忆更新失败");
        tools.append(t);
    }
    {
        ToolInfo t;
        t.id = QStringLiteral("delegate-to-subagent");
        t.name = QStringLiteral("任务委托");
        t.description = QStringLiteral(
            "Delegate a specific, independent subtask to a designated subAgent, using the following rules: Use this "
            "when the task exceeds your core expertise or requires highly specialized domain knowledge, in-depth "
            "analysis, or independent exploration; the task should be achievable independently without intervention; "
            "the subtask should be sufficiently specific and have clearly defined boundaries; prioritize the most "
            "suitable subAgent and avoid frequently creating temporary new agents. If there is overlap between the "
            "subAgent and the tool's functionality, prioritize using the subAgent.");
        t.cnDescription = QStringLiteral("将一个明确的、独立的子任务委托给指定的子代理（subAgent）执行");
        // {{subagents}} must be filled before the prompt is used, because the model is told to
        // choose strictly from that list.
        t.systemPrompt = QStringLiteral(
            "当你遇到你不擅长、耗时长、需要深度研究的子模块时，你可以（但不是必须）把独立子任务委托给专业 subagent。"
            "可用子代理列表（严格从中选择，不要编造）：{{subagents}}\n"
            "委托时使用 delegate_to_subagent工具，写清楚具体的任务描述。委托后请耐心等待子代理返回结果。");
        t.successPrompt = QStringLiteral("你的任务{{agentName}}子代理已完成，结果为：{{result}}");
        t.failPrompt = QStringLiteral("委托任务到{{agentName}}子代理失败：{{error}}");
        tools.append(t);
    }
    return tools;
}

const QList<ToolInfo>& catalogue()
{
    // The language guards the first initialisation even when several threads arrive together. The
    // list is never changed afterwards, so it can be read without a lock.
    static const QList<ToolInfo> tools = buildCatalogue();
    return tools;
}

} // namespace

const QStringList& toolIds()
{
    static const QStringList ids = [] {
        QStringList out;
        for (const ToolInfo& t : catalogue())
            out.append(t.id);
        return out;
    }();
    return ids;
}

// Returns a copy, or nothing when no id is equal. A function name is not an id: "web_search" finds
// nothing, while "web-search" does.
std::optional<ToolInfo> toolInfo(const QString& toolId)
{
    for (const ToolInfo& t : catalogue()) {
        if (t.id == toolId)
            return t;
    }
    return std::nullopt;
}

QString fillPlaceholders(const QString& templateText, const QMap<QString, QString>& values)
{
    // One pass from left to right over the template only: a value that itself holds
    // "{{key}}" (a loaded file, a page address) is inserted as it stands.
    QString out;
    out.reserve(templateText.size());
    // Marks the first template character not yet copied to the output. It moves forward in each
    // round, past a filled placeholder or by at least one character, so the loop ends.
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = templateText.indexOf(QLatin1String("{{"), from);
        if (open < 0)
            break;
        // An opening without a closing pair ends the search; the rest, braces included, is copied
        // after the loop.
        const qsizetype close = templateText.indexOf(QLatin1String("}}"), open + 2);
        if (close < 0)
            break;
        // The key is everything between the braces, untrimmed, so "{{ url }}" does not match the
        // key "url".
        const QStringView key = QStringView(templateText).mid(open + 2, close - open - 2);
        const auto it = values.constFind(key.toString());
        if (it == values.cend()) {
            // Not a known key: keep "{{" and look again from the next character, so that
            // "{{{{url}}" still fills its inner placeholder.
            out += QStringView(templateText).mid(from, open + 1 - from);
            // For "{{{{url}}" the first key is "{{url", so one brace is copied and the search
            // restarts at 1. There the key is "{url", another brace is copied, and at 2 the key is
            // "url". The result is "{{" followed by the value.
            from = open + 1;
            continue;
        }
        out += QStringView(templateText).mid(from, open - from);
        out += it.value();
        from = close + 2;
    }
    // Copies what follows the last placeholder, or the whole template if nothing was filled.
    out += QStringView(templateText).mid(from);
    return out;
}

} // namespace ToolsConfig

QString toolDisplayName(const QString& functionName)
{
    static const QMap<QString, QString> names = {
        {QStringLiteral("web_search"), QStringLiteral("网络搜索")},
        {QStringLiteral("fetch_web_content"), QStringLiteral("网页内容获取")},
        {QStringLiteral("web_screenshot"), QStringLiteral("网页截图")},
        {QStringLiteral("show_notification"), QStringLiteral("系统消息提示")},
        {QStringLiteral("cmd_execute"), QStringLiteral("命令执行")},
        {QStringLiteral("load_skill"), QStringLiteral("load_skill")},
        {QStringLiteral("todo_write"), QStringLiteral("todo_write")},
        {QStringLiteral("memory_update"), QStringLiteral("记忆更新")},
        {QStringLiteral("delegate_to_subagent"), QStringLiteral("任务委托")},
    };
    // A name not in the table, such as one from an MCP service, is shown as it came.
    return names.value(functionName, functionName);
}

namespace {
// The members a query is taken from, by function.
const QMap<QString, QString>& queryKeys()
{
    static const QMap<QString, QString> keys = {
        {QStringLiteral("web_search"), QStringLiteral("query")},
        {QStringLiteral("fetch_web_content"), QStringLiteral("url")},
        {QStringLiteral("web_screenshot"), QStringLiteral("url")},
        {QStringLiteral("show_notification"), QStringLiteral("message")},
        {QStringLiteral("cmd_execute"), QStringLiteral("command")},
        {QStringLiteral("load_skill"), QStringLiteral("skill_name")},
        {QStringLiteral("memory_update"), QStringLiteral("memory")},
    };
    return keys;
}

// What one reading of a call's arguments gives, whatever the function: why they cannot be
// read, and the start of each text member a query may come from (long enough to be cut the
// same way as the whole).
struct ArgumentReading {
    // When set, the other fields keep their defaults and say nothing about the arguments.
    std::optional<QString> problem;
    bool emptyObject = false;
    // Holds only members that are present and are strings. A number or null is left out, which the
    // summary treats like a missing member.
    QHash<QString, QString> texts;
};

ArgumentReading readArguments(const QString& arguments)
{
    ArgumentReading out;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(arguments.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) {
        out.problem = error.errorString();
        return out;
    }
    // Valid JSON of another kind, such as [1,2], is a problem too, because arguments are looked up
    // by member name.
    if (!doc.isObject()) {
        out.problem = QStringLiteral("不是 JSON 对象");
        return out;
    }
    const QJsonObject obj = doc.object();
    out.emptyObject = obj.isEmpty();
    // The members of all functions are collected, not just those of the called one. That is why a
    // held reading needs no function name and can answer for any caller.
    QStringList keys = queryKeys().values();
    keys << QStringLiteral("agentName") << QStringLiteral("task");
    for (const QString& key : std::as_const(keys)) {
        const QJsonValue v = obj.value(key);
        // One unit more than the limit is kept so that boundedToolRecordText still sees a text
        // that is too long. Cut to exactly the limit, it would pass as complete and lose its
        // "...".
        if (v.isString())
            out.texts.insert(key, v.toString().left(kMaxToolRecordText + 1));
    }
    return out;
}

// Arguments of megabytes are read once: the engine, the dispatcher and the executor's records
// each ask for their query and whether they can be read, on the main thread. A held copy
// shares the text, so an equal address means the same text.
ArgumentReading reading(const QString& arguments)
{
    // Short texts are parsed at each call and never enter the list, so they take no lock and push
    // out no long text.
    if (arguments.size() < kLongToolArgumentsChars)
        return readArguments(arguments);
    struct Entry {
        // Holding the string keeps its buffer alive, so the address cannot be reused for another
        // text while the entry exists. A caller that changes its own copy detaches to a new buffer
        // and leaves this one as it was.
        QString arguments;
        ArgumentReading reading;
    };
    static QMutex mutex;
    static QList<Entry> entries; // the last few, newest last
    {
        QMutexLocker lock(&mutex);
        // Only address and size are compared, so a lookup costs the same for any length. An equal
        // text in a different buffer is not recognised and is parsed again.
        for (const Entry& e : std::as_const(entries))
            if (e.arguments.constData() == arguments.constData() && e.arguments.size() == arguments.size())
                return e.reading;
    }
    // Parsing runs outside the lock, so a long text does not hold up other threads. Two threads
    // that miss at the same time both parse and both append, which costs a place in the list but
    // gives the same answer.
    ArgumentReading read = readArguments(arguments);
    QMutexLocker lock(&mutex);
    entries.append({arguments, read});
    // At most four texts stay, which bounds the memory they hold. The oldest entry goes first,
    // even if it was used a moment ago, since a hit does not move it.
    if (entries.size() > 4)
        entries.removeFirst();
    return read;
}
} // namespace

QString boundedToolRecordText(const QString& text)
{
    if (text.size() <= kMaxToolRecordText)
        return text;
    qsizetype end = kMaxToolRecordText;
    // The text is longer than the limit here, so index end exists. If the first dropped unit is a
    // low surrogate, its other half would be the last one kept, so the cut moves back by one. The
    // dots come on top: the result can be three units longer than the limit, unlike in
    // MCPService::boundedError.
    if (text.at(end).isLowSurrogate())
        --end;
    return text.left(end) + QStringLiteral("...");
}

QString toolArgumentSummary(const QString& arguments, const QString& functionName)
{
    const ArgumentReading read = reading(arguments);
    // Text that cannot be parsed is shown as it came, only shortened, so the record still tells
    // what was sent.
    if (read.problem)
        return boundedToolRecordText(arguments);
    // There is no fallback to the raw text here: a member that is missing or not a string leaves
    // its side empty, so {"task":"x"} gives ": x".
    if (functionName == QLatin1String("delegate_to_subagent"))
        return boundedToolRecordText(read.texts.value(QStringLiteral("agentName")) + QStringLiteral(": ")
                                     + read.texts.value(QStringLiteral("task")));
    const auto key = queryKeys().constFind(functionName);
    // The raw arguments are shown when no query can be named: for a function without an entry, for
    // {} and for a missing or non-string member. For web_search, {"query":"qt"} gives qt, while
    // {"q":"qt"} is shown whole.
    if (key == queryKeys().cend() || read.emptyObject || !read.texts.contains(*key))
        return boundedToolRecordText(arguments);
    return boundedToolRecordText(read.texts.value(*key));
}

// Parses a long text early so that later calls find the reading in the list. This helps only if
// they pass a copy that still shares the same buffer. Short texts are skipped, as reading() would
// not keep them.
void readToolArgumentsAhead(const QString& arguments)
{
    if (arguments.size() >= kLongToolArgumentsChars)
        reading(arguments);
}

std::optional<QString> toolArgumentsProblem(const QString& arguments)
{
    // Blank text is not valid JSON, so it must be accepted before parsing; a call without
    // arguments would otherwise be reported as unreadable.
    if (arguments.trimmed().isEmpty())
        return std::nullopt;
    return reading(arguments).problem;
}

} // namespace tegu
