/*
 * Tests the chat toolbar, its tool picker and the session status menu without drawing anything:
 * state is built in an AppState, the methods a click would reach are called, and the resulting
 * texts, flags and rows are compared. The widgets get their surroundings through callbacks. For
 * the toolbar these write to the current session, while for the picker and the menu they read and
 * write plain local variables, so a test can change the input behind the widget and call it again.
 * The status menu is tested in two halves, from hand-made facts to lines and from real state to
 * facts.
 */
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "views/chat/chat_toolbar.h"
#include "views/chat/session_status_menu.h"
#include "views/chat/tool_picker.h"

using namespace tegu;
using Role = Message::MessageRole;
// Qt Test stores table cells as QVariant, so the type is registered for the addColumn and QFETCH
// calls below. The macro has to stand at global scope, hence the qualified name.
Q_DECLARE_METATYPE(tegu::SessionStatusMenu::Facts)

class TestChatToolbar : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    // The selection operations as the screen does them: on the current session, then save.
    ChatToolbar::Operations operations(AppState& s, QSet<QString> available)
    {
        // The callbacks hold s by reference, so the state must outlive the toolbar. They also
        // dereference currentSessionId() unchecked, so a current session is a precondition; the
        // test without a session builds its own operations instead.
        ChatToolbar::Operations ops;
        ops.selectModel = [&s](std::optional<QUuid> id) {
            s.modifySession(*s.currentSessionId(), AppState::SessionChange::fields,
                            [&](ChatSession& x) { x.selectedModelId = id; });
        };
        ops.setMemoryLibraries = [&s](const QList<QUuid>& ids) {
            s.modifySession(*s.currentSessionId(), AppState::SessionChange::fields,
                            [&](ChatSession& x) { x.selectedMemoryLibraryIds = ids; });
        };
        ops.toggleMemoryLibrary = [&s](const QUuid& id) {
            s.modifySession(*s.currentSessionId(), AppState::SessionChange::fields, [&](ChatSession& x) {
                // removeOne reports whether the id was there. If not, it is appended, so two calls
                // in a row bring back the same set of ids.
                if (!x.selectedMemoryLibraryIds.removeOne(id))
                    x.selectedMemoryLibraryIds << id;
            });
        };
        // The set is copied into the lambda, so what is available stays fixed for the life of the
        // toolbar.
        ops.availableTools = [available] { return available; };
        return ops;
    }

    // Flattens the menu into one string per line, "-" for a divider and otherwise symbol, space,
    // text, so that a whole menu, order included, can be compared at once.
    static QStringList texts(const QList<SessionStatusMenu::Item>& items)
    {
        QStringList out;
        for (const auto& i : items)
            out << (i.divider ? QStringLiteral("-") : i.symbol + " " + i.text);
        return out;
    }

private slots:
    void pillsFollowTheSession()
    {
        AIModel gpt = test::model("gpt");
        gpt.tool_call = false;
        AIModel agent = test::model("acp-AB");
        agent.address = "coder";
        auto session = test::session("s");
        // Three ids are selected but "gone" is not among the available a, b and c, so the pill
        // below counts 2.
        session.selectedToolIds = {"a", "b", "gone"};
        AppState& s = stateWithSessions({session}, true);
        s.setModels({gpt, agent});
        // The list repeats one id twelve times. The row text further down still says 12, so
        // entries are counted, not distinct ids.
        MemoryLibrary lib{QUuid::createUuid(), "notes", QList<QUuid>(12, QUuid::createUuid())};
        s.setMemoryLibraries({lib});
        ChatToolbar bar(s, operations(s, {"a", "b", "c"}));
        QCOMPARE(bar.modelPillText(), QStringLiteral("模型"));
        QCOMPARE(bar.toolsPillText(), QStringLiteral("工具(2)"));
        // No model is chosen yet, which leaves the tools pill half transparent. It is expected at
        // 1.0 once the agent is selected.
        QCOMPARE(bar.toolsPillOpacity(), 0.5);
        QCOMPARE(bar.memoryPillText(), QStringLiteral("记忆"));
        QVERIFY(bar.memoryMenuShown());

        // a model that cannot call tools: the alert, no picker
        bar.chooseModel(gpt.id.toString());
        QCOMPARE(bar.modelPillText(), QStringLiteral("gpt"));
        bar.clickToolsPill();
        QVERIFY(bar.property("showToolUnsupportedAlert").toBool());
        QVERIFY(!bar.property("showToolsPicker").toBool());

        // an agent outside debug: alert, nothing changes, the popover closes under the alert
        bar.toggleModelPicker();
        // The picker is toggled first so that its closing can be observed. The refused choice must
        // leave gpt on the pill.
        bar.chooseModel(agent.id.toString());
        QVERIFY(bar.property("showAgentModelAlert").toBool());
        QVERIFY(!bar.property("showModelPicker").toBool());
        QCOMPARE(bar.modelPillText(), QStringLiteral("gpt"));
        s.setContentRenderMode(ContentRenderMode::debug);
        // The same call now succeeds, because the render mode is read at the time of the choice.
        // The pill shows the agent's address, "coder", rather than the model name "acp-AB".
        bar.chooseModel(agent.id.toString());
        QVERIFY(!bar.property("showModelPicker").toBool());
        QCOMPARE(bar.modelPillText(), QStringLiteral("ACP: coder"));
        QCOMPARE(bar.toolsPillOpacity(), 1.0);
        bar.clickToolsPill();
        QVERIFY(bar.property("showToolsPicker").toBool());

        // memory rows: counts, check marks, two clicks restore, clearing closes
        bar.toggleMemoryPicker();
        // The id is taken from the row as a string and handed back unchanged, the same round trip
        // a click on that row makes.
        const QString libId = bar.memoryRows().first().toMap().value("id").toString();
        QCOMPARE(bar.memoryRows().first().toMap().value("text").toString(), QStringLiteral("notes（12）"));
        bar.toggleMemoryLibrary(libId);
        QVERIFY(bar.memoryRows().first().toMap().value("checked").toBool());
        // This number counts selected libraries, here 1, while the 12 in the row text counts the
        // entries inside one library.
        QCOMPARE(bar.memoryPillText(), QStringLiteral("记忆（1）"));
        bar.toggleMemoryLibrary(libId);
        QVERIFY(!bar.memoryRows().first().toMap().value("checked").toBool());
        // The third toggle selects the library again, so that clearing has something to remove.
        bar.toggleMemoryLibrary(libId);
        bar.clearMemoryLibraries();
        QCOMPARE(bar.memoryPillText(), QStringLiteral("记忆"));
        QVERIFY(!bar.property("showMemoryPicker").toBool());

        // a session that uses no memories hides the menu
        s.updateSessionSettings(session.id, "s", "", 3, std::nullopt, 0);
        // The toolbar was built before the settings changed, so the answer must come from the
        // session's present state; it was true at the start of this test.
        QVERIFY(!bar.memoryMenuShown());
    }

    void withoutASessionNothingChanges()
    {
        AppState& s = startState();
        s.setChatSessions({});
        int calls = 0;
        // Only selectModel is filled in. The calls below have to work with the other operations
        // unset.
        ChatToolbar::Operations ops;
        ops.selectModel = [&](std::optional<QUuid>) { ++calls; };
        ChatToolbar bar(s, ops);
        QCOMPARE(bar.modelPillText(), QStringLiteral("模型"));
        QCOMPARE(bar.toolsPillText(), QStringLiteral("工具(0)"));
        QVERIFY(!bar.memoryMenuShown());
        bar.toggleModelPicker();
        bar.clearModel();
        QVERIFY(!bar.property("showModelPicker").toBool());
        QCOMPARE(calls, 1); // handed on; the operation itself ignores it without a session
    }

    void toolPickerGroupsAndWarning()
    {
        AppState& s = startState();
        // Zeta comes before alpha both in the service list and in the tool list, so the expected
        // order can come from neither; it follows the names, after the built-in group.
        MCPService zeta, alpha;
        zeta.id = QUuid::createUuid();
        zeta.name = "zeta";
        alpha.id = QUuid::createUuid();
        alpha.name = "alpha";
        s.setMCPServices({zeta, alpha});
        Tool z1 = test::tool("z1", true, false), a1 = test::tool("a1", false, false), a2 = test::tool("a2", true, false);
        z1.source = Tool::ToolSource::mcp(zeta.id);
        a1.source = a2.source = Tool::ToolSource::mcp(alpha.id);
        s.setTools({test::tool("web", true, true), z1, a1, a2});
        QStringList selected{"a1", "web"};
        QSet<QString> available{"web", "z1", "a1", "a2"};
        // The picker keeps no selection of its own here: it reads the current list through the
        // first callback and hands a complete new list to the last. The captured locals must
        // outlive it.
        ToolPicker picker(s, [&] { return selected; }, [&] { return available; },
                          [&](const QStringList& next) { selected = next; });
        const QVariantList groups = picker.groups();
        QStringList sources;
        for (const QVariant& g : groups)
            sources << g.toMap().value("source").toString();
        QCOMPARE(sources, (QStringList{"内置工具", "alpha", "zeta"}));
        QVERIFY(groups.at(0).toMap().value("allSelected").toBool());
        // Alpha holds a1 and a2, and only a1 is selected.
        QVERIFY(!groups.at(1).toMap().value("allSelected").toBool());
        // a partly selected group adds its missing tools; a full one clears just itself
        picker.toggleGroup(1);
        // The index counts in groups() order, so 1 is alpha. The missing a2 goes to the end and
        // the existing order is kept.
        QCOMPARE(selected, (QStringList{"a1", "web", "a2"}));
        picker.toggleGroup(1);
        QCOMPARE(selected, (QStringList{"web"}));
        picker.toggleTool("z1");
        QCOMPARE(selected, (QStringList{"web", "z1"}));
        picker.toggleTool("web");
        QCOMPARE(selected, (QStringList{"z1"}));
        QVERIFY(!picker.showWarning());
        // One selected tool gives no warning, and 1 + 20 = 21 do. The ids go into both lists so
        // that they are selected and available; the exact threshold is not pinned down here.
        for (int i = 0; i < 20; ++i) {
            selected << QStringLiteral("extra%1").arg(i);
            available << QStringLiteral("extra%1").arg(i);
        }
        QVERIFY(picker.showWarning());
    }

    // The popover's one list: each group's row, then its tools, keyed apart; a tick changes
    // the tool's row, not the list's order.
    void toolPickerRowsFollowTheGroups()
    {
        AppState& s = startState();
        MCPService service;
        service.id = QUuid::createUuid();
        service.name = "svc";
        s.setMCPServices({service});
        Tool m1 = test::tool("m1", true, false), m2 = test::tool("m2", true, false);
        m1.source = m2.source = Tool::ToolSource::mcp(service.id);
        s.setTools({test::tool("web", true, true), m1, m2});
        QStringList selected{"web"};
        const QSet<QString> available{"web", "m1", "m2"};
        ToolPicker picker(s, [&] { return selected; }, [&] { return available; },
                          [&](const QStringList& next) { selected = next; });
        // Calls rows() afresh for each column, so it sees the latest selection. A field that a row
        // lacks reads as an empty string, which tells "absent" from a boolean "false".
        const auto column = [&](const char* field) {
            QStringList out;
            for (const QVariant& row : picker.rows())
                out << row.toMap().value(field).toString();
            return out;
        };
        QCOMPARE(column("kind"), (QStringList{"group", "tool", "group", "tool", "tool"}));
        // The prefixes keep the two kinds of key apart: groups are keyed by position, tools by id.
        QCOMPARE(column("key"), (QStringList{"group:0", "tool:web", "group:1", "tool:m1", "tool:m2"}));
        QCOMPARE(column("source"), (QStringList{"内置工具", "", "svc", "", ""}));
        // Just the topmost group row is marked first; tool rows do not carry the field.
        QCOMPARE(column("first"), (QStringList{"true", "", "false", "", ""}));
        QCOMPARE(column("allSelected"), (QStringList{"true", "", "false", "", ""}));
        QCOMPARE(column("selected"), (QStringList{"", "true", "", "false", "false"}));
        picker.toggleTool("m2");
        QCOMPARE(column("key"), (QStringList{"group:0", "tool:web", "group:1", "tool:m1", "tool:m2"}));
        QCOMPARE(column("selected"), (QStringList{"", "true", "", "false", "true"}));
    }

    // A tool that cannot be offered now is shown so, with the reason; it is never ticked,
    // toggling it does nothing, and a group's select-all leaves it out.
    void toolPickerShowsWhatIsOffered()
    {
        AppState& s = startState();
        s.setTools({test::tool("web-search", true, true), test::tool("system-notification", true, true),
                    test::tool("delegate-to-subagent", true, true), test::tool("cmd-execute", true, true)});
        // Two of the three selected tools are missing from the available set below, so the stored
        // selection and the shown ticks differ on purpose.
        QStringList selected{"web-search", "system-notification", "delegate-to-subagent"};
        const QSet<QString> available{"web-search", "cmd-execute"};
        ToolPicker picker(s, [&] { return selected; }, [&] { return available; },
                          [&](const QStringList& next) { selected = next; });
        // Indexed by id so that the checks do not depend on the order of tools within the group.
        QMap<QString, QVariantMap> rows;
        for (const QVariant& t : picker.groups().first().toMap().value("tools").toList())
            rows.insert(t.toMap().value("id").toString(), t.toMap());
        QVERIFY(rows.value("web-search").value("selected").toBool());
        QVERIFY(rows.value("web-search").value("available").toBool());
        for (const char* id : {"system-notification", "delegate-to-subagent"}) {
            QVERIFY2(!rows.value(id).value("selected").toBool(), id);
            QVERIFY2(!rows.value(id).value("available").toBool(), id);
        }
        QCOMPARE(rows.value("system-notification").value("reason").toString(), QStringLiteral("未获得系统通知权限"));
        QCOMPARE(rows.value("delegate-to-subagent").value("reason").toString(), QStringLiteral("没有可用的子代理"));
        // Three ids are stored, but only web-search is both selected and available.
        QCOMPARE(picker.selectedAvailableCount(), 1);
        picker.toggleTool("system-notification");
        // The stored choice survives: toggling an unavailable tool neither adds nor removes it.
        QCOMPARE(selected, (QStringList{"web-search", "system-notification", "delegate-to-subagent"}));
        // select-all ticks the offerable rest
        QVERIFY(!picker.groups().first().toMap().value("allSelected").toBool());
        picker.toggleGroup(0);
        // Only cmd-execute was offerable and missing, so it alone is appended, and the two
        // unavailable ids stay in the list. The group then counts as fully selected, because just
        // the offerable tools are judged.
        QCOMPARE(selected, (QStringList{"web-search", "system-notification", "delegate-to-subagent", "cmd-execute"}));
        QVERIFY(picker.groups().first().toMap().value("allSelected").toBool());
        QCOMPARE(picker.selectedAvailableCount(), 2);
    }

    // Qt Test pairs this with statusMenuLines by the _data suffix and runs that test once per row.
    void statusMenuLines_data()
    {
        QTest::addColumn<SessionStatusMenu::Facts>("facts");
        QTest::addColumn<QStringList>("lines");
        // Without a limit the token line says 无限制. Folder, latency and agent lines are left out,
        // and no divider stands between the depth line and the clear line.
        SessionStatusMenu::Facts none;
        none.maxDepth = 20;
        QTest::newRow("no session") << none
                                    << QStringList{"brain Token：0/无限制", "-", "wrench.and.screwdriver.fill 调用深度：0/20",
                                                   "arrow.clockwise.square 清空会话消息"};
        SessionStatusMenu::Facts full;
        full.hasSessionId = true;
        // Only the last six characters of the folder name are shown, so 1234-ABCDEF1234 becomes
        // EF1234.
        full.directory = "/cache/com.tegu/1234-ABCDEF1234";
        full.tokens = 120;
        full.limit = 8000;
        full.depth = 3;
        full.maxDepth = 20;
        // Shortest and longest differ, so the line gives the range with the average in brackets.
        full.shortest = 800;
        full.longest = 1200;
        full.average = 1000;
        full.agentStatus = "初始化完成 (v1)";
        QTest::newRow("everything")
            << full
            << QStringList{"folder 会话目录：...EF1234", "-", "brain Token：120/8000", "-",
                           "wrench.and.screwdriver.fill 调用深度：3/20", "-", "speedometer 延时：800~1200ms(1000ms)", "-",
                           "checkmark.circle 初始化完成 (v1)", "-", "arrow.clockwise.square 清空会话消息"};
        // Starts from the full facts. Dropping the directory removes both its line and the divider
        // after it, and three equal latencies shrink to the single value 900ms.
        SessionStatusMenu::Facts starting = full;
        starting.directory.reset();
        starting.shortest = starting.longest = starting.average = 900;
        starting.agentStatus = "ACP 初始化中...";
        QTest::newRow("agent starting, one latency")
            << starting
            << QStringList{"brain Token：120/8000", "-", "wrench.and.screwdriver.fill 调用深度：3/20", "-",
                           "speedometer 延时：900ms", "-", "hourglass ACP 初始化中...", "-",
                           "arrow.clockwise.square 清空会话消息"};
        // An agent's own error text is shown up to a bound.
        SessionStatusMenu::Facts failed = starting;
        // The bound applies to prefix and error together: the prefix takes 7 characters, so 293 of
        // the 5000 x's remain before the ellipsis. A failed start shows the same hourglass as a
        // running one.
        failed.agentStatus = QStringLiteral("初始化失败: ") + QString(5000, 'x');
        QTest::newRow("agent failed with a long error")
            << failed
            << QStringList{"brain Token：120/8000", "-", "wrench.and.screwdriver.fill 调用深度：3/20", "-",
                           "speedometer 延时：900ms", "-",
                           "hourglass " + (QStringLiteral("初始化失败: ") + QString(5000, 'x')).left(300) + QStringLiteral("…"), "-",
                           "arrow.clockwise.square 清空会话消息"};
    }
    void statusMenuLines()
    {
        // The fetched names must match the column names given in the data function.
        QFETCH(SessionStatusMenu::Facts, facts);
        QFETCH(QStringList, lines);
        QCOMPARE(texts(SessionStatusMenu::itemsFor(facts)), lines);
    }

    void statusMenuReadsTheState()
    {
        auto session = test::session("s", {test::message(Role::user, "q", test::kCreatedAtMs)});
        Message answer = test::message(Role::assistant, "a", test::kCreatedAtMs);
        // Latency runs from the message's creation to its first response, here 850 ms. With a
        // single answer, shortest, longest and average coincide.
        answer.firstResponseTime = test::at(test::kCreatedAtMs + 850);
        answer.inputTokens = 10;
        answer.outputTokens = 5;
        session.messages << answer;
        session.toolDepth = 2;
        AIModel m = test::model("m");
        m.contextLength = 32000;
        session.selectedModelId = m.id;
        AppState& s = stateWithSessions({session}, true);
        s.setModels({m});
        // With the configured limit at 0, the limit shown comes from the selected model's context
        // length, 32000.
        s.setSessionTokenLimit(0);
        std::optional<QString> status;
        bool streaming = false;
        // Both callbacks capture by reference, so flipping streaming below takes effect at the
        // next call without rebuilding the menu.
        SessionStatusMenu menu(s, [&] { return status; }, [&] { return streaming; });
        const auto f = menu.facts();
        // Input and output tokens are added: 10 + 5.
        QCOMPARE(f.tokens, 15);
        QCOMPARE(f.limit, 32000);
        QCOMPARE(f.depth, 2);
        QCOMPARE(SessionStatusMenu::latencyText(f.shortest, f.longest, f.average), QStringLiteral("延时：850ms"));
        // The optional is tested before it is dereferenced. The folder name ends in the session id
        // in upper case, without braces.
        QVERIFY(f.directory && f.directory->endsWith(session.id.toString(QUuid::WithoutBraces).toUpper()));
        // not under a streaming reply
        streaming = true;
        // While a reply is streaming this must do nothing, so the count stays at 15.
        menu.clearMessages();
        QCOMPARE(menu.facts().tokens, 15);
        streaming = false;
        menu.clearMessages();
        const auto cleared = menu.facts();
        QCOMPARE(cleared.tokens, 0);
        // Clearing resets the tool depth along with the messages, and with no answer left to
        // measure the latency text falls back to a dash.
        QCOMPARE(cleared.depth, 0);
        QCOMPARE(SessionStatusMenu::latencyText(cleared.shortest, cleared.longest, cleared.average),
                 QStringLiteral("延时：-"));
    }

    void folderTextCountsCharacters_data()
    {
        QTest::addColumn<QString>("dir");
        QTest::addColumn<QString>("text");
        QTest::newRow("seven") << "/x/abcdefg" << "会话目录：...bcdefg";
        // A trailing slash does not hide the folder name, and a name shorter than six characters
        // is shown whole, still after the dots.
        QTest::newRow("four") << "/x/abcd/" << "会话目录：...abcd";
        // The thumb with its skin tone is two code points and four UTF-16 units but counts as one
        // character, so the last six are the emoji and bcdef. Counting units would cut through the
        // emoji.
        QTest::newRow("emoji") << "/x/a👍🏽bcdef" << "会话目录：...👍🏽bcdef";
    }
    void folderTextCountsCharacters()
    {
        QFETCH(QString, dir);
        QFETCH(QString, text);
        QCOMPARE(SessionStatusMenu::directoryText(dir), text);
    }
};

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included after it; without that the meta-object would be undefined at link time.
TEGU_TEST_MAIN(TestChatToolbar)
#include "test_chat_toolbar.moc"
