// The function definitions sent with a request and the prompt sections of the built-in tools.

#include "common/test_main.h"
#include "state/cache_manager.h"
#include "tools/catalogue/tool_definitions.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;

namespace {
const QStringList kAll = {"web-search", "web-content", "web-screenshot", "system-notification", "cmd-execute",
                          "skills", "todo_write", "memory-update", "delegate-to-subagent"};

// Builds an agent that counts as a sub-agent only through its subAgentConfig. A std::nullopt
// description and an empty one are kept apart, because the delegation section prints them
// differently.
Agent agent(const QString& title, std::optional<QString> description, bool isSubAgent)
{
    Agent a;
    a.title = title;
    a.prompt = QStringLiteral("prompt of ") + title;
    a.description = std::move(description);
    if (isSubAgent)
        a.subAgentConfig = SubAgentConfig{true, {}, 10};
    return a;
}

// An absent result and an empty array both give an empty list here, so a test that cares about the
// difference has to check has_value() itself.
QStringList names(const std::optional<QJsonArray>& definitions)
{
    QStringList out;
    for (const QJsonValue& d : definitions.value_or(QJsonArray{}))
        out.append(d[QStringLiteral("function")][QStringLiteral("name")].toString());
    return out;
}

// Finds a definition by its function name. When nothing matches, the result is an empty object
// whose nested lookups give empty values, so a lost definition shows up as a failed comparison and
// not as a crash.
QJsonObject definition(const std::optional<QJsonArray>& definitions, const QString& name)
{
    for (const QJsonValue& d : definitions.value_or(QJsonArray{})) {
        if (d[QStringLiteral("function")][QStringLiteral("name")].toString() == name)
            return d.toObject();
    }
    return {};
}
} // namespace

// Checks how tool ids become function definitions and prompt text. The delegation tool depends on
// the saved agents, so the tests share one piece of state, the custom agents file of CacheManager:
// setAgents() writes it, the functions under test read it back, and init() deletes it so that no
// agents leak from one test or data row into the next.
class TestToolDefinitions : public QObject {
    Q_OBJECT

    void setAgents(const QList<Agent>& agents) { CacheManager::shared().saveCustomAgents(agents); }

private slots:
    // Qt Test calls this before each test function and each data row. The file may not exist yet,
    // so the result of remove() is ignored.
    void init() { QFile::remove(*CacheManager::shared().customAgentsCacheFile()); }

    void functionNames()
    {
        QCOMPARE(functionNameOfTool(QStringLiteral("cmd-execute")), QStringLiteral("cmd_execute"));
        QCOMPARE(functionNameOfTool(QStringLiteral("todo_write")), QStringLiteral("todo_write"));
        // The two lookups are one-way: a function name given as an id, or an id given as a
        // function name, yields an empty string instead of being passed through.
        QCOMPARE(functionNameOfTool(QStringLiteral("cmd_execute")), QString());
        QCOMPARE(toolIdOfFunction(QStringLiteral("fetch_web_content")), QStringLiteral("web-content"));
        QCOMPARE(toolIdOfFunction(QStringLiteral("web-content")), QString());
        QCOMPARE(builtInFunctions().size(), 9);
    }

    // Which definitions a set of ids gives, in catalogue order, with and without sub-agents.
    void definitionsOfSets_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<bool>("subAgent");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("empty") << QStringList{} << true << QStringList{};
        QTest::newRow("mcp only") << QStringList{"6F1C_echo"} << true << QStringList{};
        // Starts from the full set, so this row fixes the catalogue order that the smaller rows
        // rely on.
        QTest::newRow("all, one sub-agent") << kAll << true
                                            << QStringList{"web_search", "fetch_web_content", "web_screenshot",
                                                           "show_notification", "cmd_execute", "load_skill",
                                                           "todo_write", "memory_update", "delegate_to_subagent"};
        // Two agents are saved in this row too, but neither is a sub-agent, so the tool has nobody
        // to delegate to and is left out.
        QTest::newRow("delegation without sub-agents") << QStringList{"delegate-to-subagent"} << false << QStringList{};
        QTest::newRow("order of the catalogue, not of the set")
            << QStringList{"memory-update", "web-search", "cmd-execute"} << false
            << QStringList{"web_search", "cmd_execute", "memory_update"};
    }
    void definitionsOfSets()
    {
        QFETCH(QStringList, ids);
        QFETCH(bool, subAgent);
        QFETCH(QStringList, expected);
        // The plain agent is saved in every row, so a mere non-empty agent list cannot be what
        // switches delegation on.
        setAgents({agent(QStringLiteral("plain"), std::nullopt, false), agent(QStringLiteral("sub"), std::nullopt, subAgent)});
        const auto defs = buildToolDefinitions(QSet<QString>(ids.cbegin(), ids.cend()));
        // When no definition results, the function returns no value rather than an empty array.
        // For "mcp only" the set holds one id, yet has_value() must be false.
        QCOMPARE(defs.has_value(), !expected.isEmpty());
        QCOMPARE(names(defs), expected);
    }

    void definitionShape()
    {
        const auto defs = buildToolDefinitions({QStringLiteral("web-screenshot"), QStringLiteral("cmd-execute"),
                                                QStringLiteral("todo_write")});
        const QJsonObject shot = definition(defs, QStringLiteral("web_screenshot"));
        // QJsonObject::keys() is sorted, so the expected lists here are alphabetical and say
        // nothing about the order in the catalogue.
        QCOMPARE(shot.keys(), (QStringList{"function", "type"}));
        QCOMPARE(shot[QStringLiteral("type")].toString(), QStringLiteral("function"));
        const QJsonObject fn = shot[QStringLiteral("function")].toObject();
        QCOMPARE(fn.keys(), (QStringList{"description", "name", "parameters"}));
        QCOMPARE(fn[QStringLiteral("description")].toString(),
                 QStringLiteral("截取指定URL的网页截图。适用于需要查看网页视觉效果的场景。返回网页的截图图片。"));
        const QJsonObject params = fn[QStringLiteral("parameters")].toObject();
        QCOMPARE(params[QStringLiteral("type")].toString(), QStringLiteral("object"));
        QCOMPARE(params[QStringLiteral("required")].toArray(), QJsonArray{QStringLiteral("url")});
        QCOMPARE(params[QStringLiteral("properties")].toObject().keys(),
                 (QStringList{"height", "scroll_distance", "url", "width"}));
        // Compares the whole object, so an extra key in the width schema would fail as well as a
        // changed text.
        QCOMPARE(params[QStringLiteral("properties")][QStringLiteral("width")].toObject(),
                 (QJsonObject{{"type", "integer"}, {"description", "截图宽度，默认1024像素"}}));

        const QJsonObject cmd = definition(defs, QStringLiteral("cmd_execute"))[QStringLiteral("function")].toObject();
        QCOMPARE(cmd[QStringLiteral("parameters")][QStringLiteral("required")].toArray(), QJsonArray{QStringLiteral("command")});
        QCOMPARE(cmd[QStringLiteral("parameters")][QStringLiteral("properties")][QStringLiteral("dir")][QStringLiteral("type")]
                     .toString(),
                 QStringLiteral("string"));

        const QJsonObject todo = definition(defs, QStringLiteral("todo_write"))[QStringLiteral("function")].toObject();
        QCOMPARE(todo[QStringLiteral("parameters")][QStringLiteral("required")].toArray(),
                 (QJsonArray{QStringLiteral("merge"), QStringLiteral("todos")}));
        const QJsonObject items =
            todo[QStringLiteral("parameters")][QStringLiteral("properties")][QStringLiteral("todos")][QStringLiteral("items")]
                .toObject();
        QCOMPARE(items[QStringLiteral("required")].toArray(),
                 (QJsonArray{QStringLiteral("content"), QStringLiteral("status"), QStringLiteral("id")}));
        QCOMPARE(items[QStringLiteral("properties")][QStringLiteral("status")][QStringLiteral("enum")].toArray(),
                 (QJsonArray{"pending", "in_progress", "completed", "cancelled"}));
    }

    void subAgentsAreReadAfresh()
    {
        // init() has just deleted the file, and a file that does not exist reads as no sub-agents.
        QVERIFY(loadSubAgents().isEmpty());
        // Of these three, "b" is dropped for having no sub-agent configuration, while "c" stays
        // despite its empty description. The saved order is kept.
        setAgents({agent(QStringLiteral("a"), QStringLiteral("d"), true), agent(QStringLiteral("b"), std::nullopt, false),
                   agent(QStringLiteral("c"), QString(), true)});
        const QList<Agent> subs = loadSubAgents();
        QCOMPARE(subs.size(), 2);
        QCOMPARE(subs[0].title, QStringLiteral("a"));
        QCOMPARE(subs[1].title, QStringLiteral("c"));
        // Overwrites the file without going through saveCustomAgents(). The empty result below
        // proves two things: the list is read from the file on each call, and unreadable content
        // counts as no sub-agents.
        QFile f(*CacheManager::shared().customAgentsCacheFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not json");
        f.close();
        QVERIFY(loadSubAgents().isEmpty());
    }

    // Sections follow catalogue order whatever the set's order; only three tools have one.
    void promptSections_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<int>("subAgents");
        QTest::addColumn<QStringList>("headings");
        QTest::newRow("empty") << QStringList{} << 1 << QStringList{};
        QTest::newRow("web search has none") << QStringList{"web-search"} << 1 << QStringList{};
        QTest::newRow("mcp ids ignored") << QStringList{"6F1C_echo"} << 1 << QStringList{};
        // The ids are given in the reverse of the expected order, so output that followed the
        // input would fail.
        QTest::newRow("all three") << QStringList{"delegate-to-subagent", "todo_write", "skills"} << 1
                                   << QStringList{"### Skills tool details", "### 多步骤任务管理 tool details",
                                                  "### 任务委托 tool details"};
        QTest::newRow("delegation without sub-agents") << QStringList{"delegate-to-subagent", "skills"} << 0
                                                       << QStringList{"### Skills tool details"};
    }
    void promptSections()
    {
        QFETCH(QStringList, ids);
        QFETCH(int, subAgents);
        QFETCH(QStringList, headings);
        QList<Agent> agents;
        for (int i = 0; i < subAgents; ++i)
            agents.append(agent(QStringLiteral("sub%1").arg(i), QStringLiteral("d"), true));
        setAgents(agents);
        const QString text = buildToolPromptSections(QSet<QString>(ids.cbegin(), ids.cend()), QUuid::createUuid());
        QStringList found;
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            // Matches both ends of the line, so that other headings inside a section's body are
            // not counted as sections.
            if (line.startsWith(QStringLiteral("### ")) && line.endsWith(QStringLiteral(" tool details")))
                found.append(line);
        }
        QCOMPARE(found, headings);
        QCOMPARE(text.isEmpty(), headings.isEmpty());
        // The text opens directly with the first heading, without blank lines in front.
        if (!headings.isEmpty())
            QVERIFY(text.startsWith(headings.first() + QLatin1Char('\n')));
    }

    void subAgentListInTheDelegationSection()
    {
        // Covers three kinds of description: a real text, none at all, and an empty one.
        setAgents({agent(QStringLiteral("研究员"), QStringLiteral("查资料"), true), agent(QStringLiteral("plain"), std::nullopt, false),
                   agent(QStringLiteral("写手"), std::nullopt, true), agent(QStringLiteral("空"), QString(), true)});
        const QString text = buildToolPromptSections({QStringLiteral("delegate-to-subagent")}, QUuid::createUuid());
        QVERIFY(text.startsWith(QStringLiteral("### 任务委托 tool details\n当你遇到")));
        // A sub-agent without a description gets the text 无描述, but an empty description is printed
        // as it is, leaving "- 空: " with its trailing space.
        QVERIFY(text.contains(QStringLiteral("（严格从中选择，不要编造）：- 研究员: 查资料\n- 写手: 无描述\n- 空: \n委托时使用")));
        QVERIFY(!text.contains(QStringLiteral("{{subagents}}")));
        QVERIFY(!text.contains(QStringLiteral("plain")));
    }

    // The session's task list follows the task-list section as a section of its own.
    void taskListSummary()
    {
        const QUuid withList = QUuid::createUuid();
        // The summary source is global to the process. This one answers for a single session and
        // gives an empty string for others, which must add nothing to the prompt.
        setTodosSummarySource([withList](const QUuid& id) { return id == withList ? QStringLiteral("当前任务: 1/2") : QString(); });
        const QSet<QString> ids{QStringLiteral("todo_write"), QStringLiteral("skills")};
        const QString without = buildToolPromptSections(ids, QUuid::createUuid());
        const QString with = buildToolPromptSections(ids, withList);
        // Reset before the checks, because a failing QVERIFY returns from the function at once and
        // would leave the source in place for later tests.
        setTodosSummarySource({});
        QVERIFY(!without.contains(QStringLiteral("当前任务")));
        // section() cuts out what precedes the task-list heading, here the skills section, which
        // must be the same in both texts.
        QVERIFY(with.startsWith(without.section(QStringLiteral("\n\n### 多步骤任务管理"), 0, 0)));
        QVERIFY(with.endsWith(QStringLiteral("\n\n当前任务: 1/2")));
        // With these two ids the task-list section comes last, so the summary is a pure suffix,
        // set off by one blank line.
        QCOMPARE(with, without + QStringLiteral("\n\n当前任务: 1/2"));
    }
};

// The class with Q_OBJECT lives in a .cpp file, so the moc output has to be included below it.
TEGU_TEST_MAIN(TestToolDefinitions)
#include "test_tool_definitions.moc"
