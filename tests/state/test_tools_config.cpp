/*
 * Checks the built-in tool table and the text helpers around it: lookup by tool id, placeholder
 * filling, and the display name and argument summary of a called function. A slot with a `_data`
 * partner runs once for each row of that table, and QFETCH reads the columns by name, so names and
 * types must agree in both. Two kinds of key are in play: tool ids go to the lookup, function
 * names to the display helpers. The class has no fields, so no test depends on another having run.
 */
#include "common/test_main.h"
#include "state/tools_config.h"

using namespace tegu;

class TestToolsConfig : public QObject {
    Q_OBJECT

private slots:
    void lookupFindsEachBuiltInTool_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hasSystemPrompt");
        QTest::addColumn<bool>("hasTemplates");
        // The two flags are compared for equality further down, so false demands an empty text
        // just as true demands a filled one.
        QTest::newRow("web-search") << "web-search" << "网络搜索" << false << false;
        QTest::newRow("web-content") << "web-content" << "网页内容获取" << false << false;
        QTest::newRow("web-screenshot") << "web-screenshot" << "网页截图" << false << true;
        QTest::newRow("system-notification") << "system-notification" << "系统消息提示" << false << false;
        QTest::newRow("cmd-execute") << "cmd-execute" << "命令执行" << false << false;
        QTest::newRow("skills") << "skills" << "Skills" << true << true;
        // This id is spelled with an underscore and equals its function name, unlike the
        // hyphenated ids, so the spelling alone does not tell an id from a function name.
        QTest::newRow("todo_write") << "todo_write" << "多步骤任务管理" << true << true;
        QTest::newRow("memory-update") << "memory-update" << "记忆更新" << false << true;
        QTest::newRow("delegate-to-subagent") << "delegate-to-subagent" << "任务委托" << true << true;
    }
    void lookupFindsEachBuiltInTool()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(bool, hasSystemPrompt);
        QFETCH(bool, hasTemplates);
        const auto info = ToolsConfig::toolInfo(id);
        // QVERIFY leaves the slot on failure, so the dereferences below run only when the lookup
        // found something.
        QVERIFY(info);
        QCOMPARE(info->id, id);
        QCOMPARE(info->name, name);
        QVERIFY(!info->description.isEmpty());
        QVERIFY(!info->cnDescription.isEmpty());
        QCOMPARE(!info->systemPrompt.isEmpty(), hasSystemPrompt);
        // One flag covers both templates: a tool has a success text and a failure text together,
        // or neither.
        QCOMPARE(!info->successPrompt.isEmpty(), hasTemplates);
        QCOMPARE(!info->failPrompt.isEmpty(), hasTemplates);
    }

    void lookupRefusesOtherTexts_data()
    {
        QTest::addColumn<QString>("id");
        // Ids match exactly: no mapping from function names, no case folding, no trimming. An
        // unknown id gives an empty result, not a default entry.
        QTest::newRow("function name") << "web_search";
        QTest::newRow("other function name") << "cmd_execute";
        QTest::newRow("case differs") << "Web-Search";
        QTest::newRow("blank around") << " skills";
        QTest::newRow("empty") << "";
        QTest::newRow("mcp tool") << "read_file";
    }
    void lookupRefusesOtherTexts()
    {
        QFETCH(QString, id);
        QVERIFY(!ToolsConfig::toolInfo(id));
    }

    void catalogueOrderAndCopies()
    {
        const QStringList expected = {"web-search", "web-content", "web-screenshot", "system-notification",
                                      "cmd-execute", "skills", "todo_write", "memory-update",
                                      "delegate-to-subagent"};
        // List equality compares position by position, so a new tool, a removed one or a changed
        // order fails here until the list above is updated.
        QCOMPARE(ToolsConfig::toolIds(), expected);
        // A copy: changing it leaves the catalogue as it was.
        auto copy = ToolsConfig::toolInfo("skills");
        copy->name = "changed";
        QCOMPARE(ToolsConfig::toolInfo("skills")->name, QString("Skills"));
    }

    void exactTexts()
    {
        // These texts are compared character for character, full-width punctuation included, so a
        // change of wording has to be made here as well.
        const auto search = *ToolsConfig::toolInfo("web-search");
        QCOMPARE(search.description,
                 QString("在网络上搜索信息。当需要查找最新信息、实时数据或用户问题需要网络资源时使用此工具。"));
        QCOMPARE(search.cnDescription, search.description);

        const auto screenshot = *ToolsConfig::toolInfo("web-screenshot");
        QCOMPARE(screenshot.successPrompt, QString("已成功调用本地截图工具，将 {{url}} 页面完成截图，并呈现给用户"));
        QCOMPARE(screenshot.failPrompt, QString("截图失败（URL: {{url}}），可能是超时或网页无法访问"));

        const auto cmd = *ToolsConfig::toolInfo("cmd-execute");
        QCOMPARE(cmd.description,
                 QString("执行命令和脚本（使用bash）。适用于执行系统命令、外部工具脚本、与系统目录文件交互、"
                         "获取用户本地环境等场景，命令会在会话缓存目录中执行。返回执行结果或错误信息。"));

        const auto skills = *ToolsConfig::toolInfo("skills");
        QCOMPARE(skills.cnDescription, QString("加载某个技能的完整描述"));
        // The lookup returns templates with their {{...}} marks still in place; filling them is a
        // separate step, tested in fillPlaceholders.
        QCOMPARE(skills.successPrompt,
                 QString("Here are the detailed instructions for the '{{skillName}}' skill (skill detail file at "
                         "{{path}}):\n\n{{content}}"));
        QCOMPARE(skills.failPrompt, QString("Error: Skill '{{skillName}}' not found."));
        // Only the start and the end of this long text are pinned; the middle can change without
        // failing the test.
        QVERIFY(skills.systemPrompt.startsWith("You have access to the following skills."));
        QVERIFY(skills.systemPrompt.endsWith("before responding to the user."));

        const auto memory = *ToolsConfig::toolInfo("memory-update");
        QCOMPARE(memory.successPrompt, QString("已将{{memory}}）记忆添加到记忆库中"));
        QCOMPARE(memory.failPrompt, QString("记忆更新失败"));
        QVERIFY(memory.description.startsWith("当识别到和用户的个人信息（年龄、性别、地址、家庭成员、宠物等）"));
        QVERIFY(memory.description.endsWith("避免冗长和无关内容。"));

        const auto delegate = *ToolsConfig::toolInfo("delegate-to-subagent");
        QCOMPARE(delegate.cnDescription, QString("将一个明确的、独立的子任务委托给指定的子代理（subAgent）执行"));
        QCOMPARE(delegate.systemPrompt,
                 QString("当你遇到你不擅长、耗时长、需要深度研究的子模块时，你可以（但不是必须）把独立子任务委托给专业 "
                         "subagent。可用子代理列表（严格从中选择，不要编造）：{{subagents}}\n委托时使用 "
                         "delegate_to_subagent工具，写清楚具体的任务描述。委托后请耐心等待子代理返回结果。"));
        QCOMPARE(delegate.successPrompt, QString("你的任务{{agentName}}子代理已完成，结果为：{{result}}"));
        QCOMPARE(delegate.failPrompt, QString("委托任务到{{agentName}}子代理失败：{{error}}"));
    }

    // Checks the layout of the long prompt, not its full wording: line count, indentation, order
    // of the sections, and the status words in the last section looked up.
    void todoSystemPromptShape()
    {
        const auto todo = *ToolsConfig::toolInfo("todo_write");
        QCOMPARE(todo.successPrompt, QString("successfully updated the todo list."));
        QCOMPARE(todo.failPrompt, QString("fail to update the todo list."));
        const QString prompt = todo.systemPrompt;
        // A trailing newline would make split() return one more, empty, element and upset the
        // count below.
        QVERIFY(!prompt.endsWith('\n'));
        const QStringList lines = prompt.split('\n');
        QCOMPARE(lines.size(), 48);
        for (const QString& line : lines)
            QVERIFY2(line.isEmpty() || line.startsWith("    "), qPrintable(line));
        // A single split line has to equal the whole description, so this also requires the
        // description to hold no line break.
        QCOMPARE(lines.first(), "    " + todo.description);
        QVERIFY(lines.at(1).isEmpty());
        // indexOf on a list matches whole lines and gives -1 when there is none. The chain of
        // comparisons below therefore checks presence as well as order, since -1 fails the first
        // test and every later one must be larger.
        const qsizetype when = lines.indexOf("    ### When to Use This Tool");
        const qsizetype whenNot = lines.indexOf("    ### When NOT to Use");
        const qsizetype states = lines.indexOf("    ### Task States and Management");
        QVERIFY(when > 1 && whenNot > when && states > whenNot);
        // The order check above has passed, so states is at least 4 and both indexes are valid.
        QVERIFY(lines.at(states - 1).isEmpty() && lines.at(states - 2).isEmpty());
        // The search starts at the length of all lines before the states heading, joined again
        // with newlines, so a status word that occurs only in an earlier section does not count.
        // For the lines "ab", "" and a heading, the joined part is 3 characters long and the
        // search begins at the newline just before the heading.
        for (const char* status : {"pending", "in_progress", "completed", "cancelled"})
            QVERIFY(prompt.indexOf(QString(status), lines.mid(0, states).join('\n').size()) > 0);
    }

    void fillPlaceholders_data()
    {
        QTest::addColumn<QString>("templ");
        // Keys and values alternate in one flat list, which the test turns into a map.
        QTest::addColumn<QStringList>("keyValues");
        QTest::addColumn<QString>("expected");
        const QString fail = "截图失败（URL: {{url}}），可能是超时或网页无法访问";
        QTest::newRow("one placeholder") << fail << QStringList{"url", "https://a.b/c?d=1"}
                                         << "截图失败（URL: https://a.b/c?d=1），可能是超时或网页无法访问";
        QTest::newRow("no values") << fail << QStringList{} << fail;
        QTest::newRow("twice") << "{{a}}-{{a}}" << QStringList{"a", "x"} << "x-x";
        QTest::newRow("unknown key stays") << "{{a}} {{b}}" << QStringList{"a", "1"} << "1 {{b}}";
        QTest::newRow("unused key") << "plain" << QStringList{"a", "1"} << "plain";
        QTest::newRow("case sensitive") << "{{Url}}" << QStringList{"url", "x"} << "{{Url}}";
        QTest::newRow("single braces untouched") << "{url} {{url}}" << QStringList{"url", "x"} << "{url} x";
        QTest::newRow("memory template") << "已将{{memory}}）记忆添加到记忆库中" << QStringList{"memory", "喜欢猫"}
                                         << "已将喜欢猫）记忆添加到记忆库中";
        // Inserted text is never searched again, whatever the order of the keys.
        const QString skill = "skill {{skillName}} at {{path}}:\n\n{{content}}";
        // Replacing key by key in map order (content, path, skillName) would fill the marks inside
        // the content too and give "see /p/SKILL.md and s".
        QTest::newRow("value holding a later key") << skill
            << QStringList{"skillName", "s", "path", "/p/SKILL.md", "content", "see {{path}} and {{skillName}}"}
            << "skill s at /p/SKILL.md:\n\nsee {{path}} and {{skillName}}";
        // Key by key, a would give "{{b}} {{b}}" and then b "{{a}} {{a}}"; a single pass over the
        // template gives the expected swap.
        QTest::newRow("value holding an earlier key") << "{{b}} {{a}}" << QStringList{"a", "{{b}}", "b", "{{a}}"}
                                                      << "{{a}} {{b}}";
        // Repeating the replacement until no mark is left would never end on this value.
        QTest::newRow("value holding its own key") << "{{a}}" << QStringList{"a", "[{{a}}]"} << "[{{a}}]";
        // The inner {{url}} is the match; the outer braces stay, and the {{x}} they now form is
        // not read as a new placeholder.
        QTest::newRow("braces before a placeholder") << "{{{{url}}}}" << QStringList{"url", "x"} << "{{x}}";
        QTest::newRow("unclosed") << "{{url" << QStringList{"url", "x"} << "{{url";
        // A key with an empty value is replaced by nothing, whereas an unknown key keeps its mark.
        QTest::newRow("empty value") << "<{{a}}>" << QStringList{"a", ""} << "<>";
    }
    void fillPlaceholders()
    {
        QFETCH(QString, templ);
        QFETCH(QStringList, keyValues);
        QFETCH(QString, expected);
        QMap<QString, QString> values;
        // Testing i + 1 keeps the value index in range; an empty list gives an empty map.
        for (qsizetype i = 0; i + 1 < keyValues.size(); i += 2)
            values.insert(keyValues.at(i), keyValues.at(i + 1));
        QCOMPARE(ToolsConfig::fillPlaceholders(templ, values), expected);
    }

    void displayNames_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("expected");
        QTest::newRow("web_search") << "web_search" << "网络搜索";
        QTest::newRow("fetch_web_content") << "fetch_web_content" << "网页内容获取";
        QTest::newRow("web_screenshot") << "web_screenshot" << "网页截图";
        QTest::newRow("show_notification") << "show_notification" << "系统消息提示";
        QTest::newRow("cmd_execute") << "cmd_execute" << "命令执行";
        QTest::newRow("load_skill") << "load_skill" << "load_skill";
        QTest::newRow("todo_write") << "todo_write" << "todo_write";
        QTest::newRow("memory_update") << "memory_update" << "记忆更新";
        QTest::newRow("delegate_to_subagent") << "delegate_to_subagent" << "任务委托";
        // Names without a display name come back unchanged, and that includes tool ids.
        QTest::newRow("tool id is no function name") << "web-search" << "web-search";
        QTest::newRow("mcp tool") << "read_file" << "read_file";
    }
    void displayNames()
    {
        QFETCH(QString, function);
        QFETCH(QString, expected);
        QCOMPARE(toolDisplayName(function), expected);
    }

    void argumentSummary_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("expected");
        QTest::newRow("search query") << R"({"query":"天气"})" << "web_search" << "天气";
        // When the expected key is missing or its value is not a string, the summary falls back to
        // the raw argument text.
        QTest::newRow("query not text") << R"({"query":42})" << "web_search" << R"({"query":42})";
        QTest::newRow("key missing") << R"({"q":"x"})" << "web_search" << R"({"q":"x"})";
        QTest::newRow("empty object") << "{}" << "web_search" << "{}";
        QTest::newRow("content url") << R"({"url":"https://a.b"})" << "fetch_web_content" << "https://a.b";
        QTest::newRow("screenshot url") << R"({"url":"https://c.d"})" << "web_screenshot" << "https://c.d";
        QTest::newRow("notification") << R"({"message":"hi"})" << "show_notification" << "hi";
        QTest::newRow("command") << R"({"command":"ls -la"})" << "cmd_execute" << "ls -la";
        QTest::newRow("command not json") << "ls -la" << "cmd_execute" << "ls -la";
        QTest::newRow("top level array") << R"(["a"])" << "cmd_execute" << R"(["a"])";
        QTest::newRow("skill") << R"({"skill_name":"pdf"})" << "load_skill" << "pdf";
        QTest::newRow("memory") << R"({"memory":"likes tea"})" << "memory_update" << "likes tea";
        QTest::newRow("delegate") << R"({"agentName":"Coder","task":"fix"})" << "delegate_to_subagent"
                                  << "Coder: fix";
        // Delegation has no such fallback: each missing or non-text field counts as empty, and the
        // separator stays.
        QTest::newRow("delegate empty") << "{}" << "delegate_to_subagent" << ": ";
        QTest::newRow("delegate non-text") << R"({"agentName":1,"task":"t"})" << "delegate_to_subagent" << ": t";
        QTest::newRow("todo unchanged") << R"({"todos":[]})" << "todo_write" << R"({"todos":[]})";
        QTest::newRow("other tool") << R"({"path":"/x"})" << "read_file" << R"({"path":"/x"})";
        // a summary of megabytes is kept as its start
        const QString big = QString(kMaxToolRecordText, QLatin1Char('a')) + "tail";
        // The text is four characters over the bound; it is cut at the bound and the dots are
        // added after it, so a cut summary can be three longer than kMaxToolRecordText.
        QTest::newRow("long query") << "{\"query\":\"" + big + "\"}" << "web_search"
                                    << QString(kMaxToolRecordText, QLatin1Char('a')) + "...";
        // The bound also holds for raw arguments that are passed through.
        QTest::newRow("long other arguments") << big << "read_file" << QString(kMaxToolRecordText, QLatin1Char('a')) + "...";
        // The bound is inclusive and measures the extracted value, not the JSON around it, which
        // is 12 characters longer here.
        QTest::newRow("longest whole") << "{\"query\":\"" + QString(kMaxToolRecordText, QLatin1Char('b')) + "\"}"
                                       << "web_search" << QString(kMaxToolRecordText, QLatin1Char('b'));
        // the cut keeps a character whole: a pair that straddles the bound is left out
        const QString pairs = "x" + QStringLiteral("😀").repeated(kMaxToolRecordText / 2);
        // The leading x shifts each two-unit emoji to an odd index. With a bound of 4 the text has
        // 5 units and the second pair sits at 3 and 4, so the cut keeps 3 units. This needs an
        // even bound: with an odd one the text would just fit and not be cut.
        QTest::newRow("cut before a pair") << pairs << "read_file" << pairs.left(kMaxToolRecordText - 1) + "...";
    }
    void argumentSummary()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, function);
        QFETCH(QString, expected);
        // Both parameters are QString, so swapping them would still compile: arguments first, then
        // function.
        QCOMPARE(toolArgumentSummary(arguments, function), expected);
    }
};

// The Q_OBJECT class is defined in this source file, so its moc output has to be included after
// the class.
TEGU_TEST_MAIN(TestToolsConfig)
#include "test_tools_config.moc"
