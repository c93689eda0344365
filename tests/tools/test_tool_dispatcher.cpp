// The chat and action dispatchers: what runs, what waits for approval, and that every call
// ends with exactly one report.

#include "platform/log.h"
#include "protocols/http_mcp_fixture.h"
#include "state/tools_config.h"
#include "tool_test_support.h"

using namespace tegu;
using namespace tegu::test;
using ToolUtils::ScopedExecutorOverride;

namespace {
// Offered by default in run(). It holds tool ids, not function names, and no MCP tool id, so an
// MCP tool counts as offered only when a test adds its id.
const QStringList kAllBuiltIn = {
    QStringLiteral("web-search"), QStringLiteral("web-content"), QStringLiteral("web-screenshot"),
    QStringLiteral("system-notification"), QStringLiteral("cmd-execute"), QStringLiteral("skills"),
    QStringLiteral("todo_write"), QStringLiteral("memory-update"), QStringLiteral("delegate-to-subagent")};

// An executor that records what it was given and answers with a fixed text.
struct FakeExecutor {
    // Each context received, in order of arrival. Tests read it to prove that an executor ran, or
    // that it was never reached.
    QList<ToolCallContext> calls;
    ToolExecutor executor()
    {
        // The lambda keeps a pointer to this object, so the FakeExecutor must outlive the override
        // that holds it. The tests declare the fake first, which makes it the later one to be
        // destroyed.
        return [this](const ToolCallContext& context) {
            calls.append(context);
            Message::ToolCallInfo info = makeFinalToolCallInfo(context.call, context.reporter.elapsedSeconds());
            // Call id and tool name are left blank on purpose of the test: reports are expected to
            // arrive with both filled in, for example "call_1" and "web_search".
            context.reporter.report(ToolMessage{{}, {}, QStringLiteral("fake answer")}, info);
        };
    }
};

// The row of the skills tool, whose requireConfirmation flag decides whether load_skill has to ask
// first.
Tool skillsRow(bool requireConfirmation)
{
    Tool t;
    t.id = QStringLiteral("skills");
    t.name = QStringLiteral("Skills");
    t.isEnabled = true;
    t.requireConfirmation = requireConfirmation;
    return t;
}

// A service with a single tool. The tool's id is made from the service id and the tool name, so
// s.id must be set before makeId() runs. Since the service id is random, the tool id differs on
// each call and has to be read from the returned service.
MCPService mcpService(bool connected, const QString& toolName)
{
    MCPService s;
    s.id = QUuid::createUuid();
    s.name = QStringLiteral("svc");
    s.url = QStringLiteral("http://127.0.0.1:9/mcp");
    s.isConnected = connected;
    MCPTool t;
    t.serviceId = s.id;
    t.name = toolName;
    t.id = MCPTool::makeId(s.id, toolName);
    s.tools = {t};
    return s;
}
} // namespace

// Drives the dispatchers with one session in a fresh application state. A test sets up tools,
// services or permissions in that state, usually puts a fake in place of the real executor, starts
// a call through run() and waits for the recorder to receive its report. The checks then compare
// the report with what the fake saw, so that both the outcome and the path to it are covered.
class TestToolDispatcher : public QObject, private AppStateHarness {
    Q_OBJECT

    ChatSession m_session;

    AppState& state() { return *m_state; }

    // Starts a chat call without waiting for it; callers follow with waitForOne(). By default
    // every built-in tool is offered and nothing is approved, so cmd_execute stops at the approval
    // step unless a test says otherwise.
    void run(const APIResponse::ToolCall& call, ReportRecorder& recorder, const QStringList& offered = kAllBuiltIn,
             bool approved = false)
    {
        ToolUtils::executeToolCall(call, state(), m_session.id, offered, approved, recorder.completion(),
                                   recorder.progressCallback());
        // Set after executeToolCall() has returned, so a report made while that call was still on
        // the stack finds it unset.
        recorder.started = true;
    }

private slots:
    void init()
    {
        // Runs before each data row too, so permissions given to the session in one row do not
        // carry over to the next.
        m_session = session(QStringLiteral("s"));
        stateWithSessions({m_session}, true);
    }
    void cleanup() { closeState(); }

    void startingRecord()
    {
        const auto call = toolCall(QStringLiteral("web_search"), QStringLiteral(R"({"query":"天气"})"), "c9");
        const Message::ToolCallInfo info = ToolUtils::makeToolCallInfo(call);
        QVERIFY(!info.id.isNull());
        // The record shows the display name of the tool, not the function name web_search.
        QCOMPARE(info.toolName, QStringLiteral("网络搜索"));
        // Taken out of the JSON arguments, while args below keeps the argument text whole.
        QCOMPARE(info.query, QStringLiteral("天气"));
        QCOMPARE(info.args, call.arguments);
        QVERIFY(info.isLoading);
        // The id of the call, "c9", is stored under the key messageid.
        QCOMPARE(info.infos, (QMap<QString, QString>{{QStringLiteral("messageid"), QStringLiteral("c9")}}));
        // These optional fields stay unset at the start; they belong to the result, the approval
        // step or a running process.
        QVERIFY(!info.duration && !info.error && !info.results && !info.confirmationState && !info.processId);
    }

    // Names that must not run: unknown ones, built-in tools not offered with the request, MCP
    // tools not offered or of a service that is not connected.
    void unknownOrNotOffered_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<bool>("connected");
        const QStringList none;
        QTest::newRow("no such tool") << "no_such_tool" << kAllBuiltIn << true;
        QTest::newRow("built-in not offered") << "web_search" << QStringList{QStringLiteral("web-content")} << true;
        // Being offered is checked before approval: the command is refused outright and nobody is
        // asked.
        QTest::newRow("command not offered") << "cmd_execute" << none << true;
        QTest::newRow("tool id instead of function name") << "web-search" << kAllBuiltIn << true;
        // The service is connected here, so the only reason to refuse is that the tool's id is not
        // in the offered list.
        QTest::newRow("mcp tool not offered") << "echo" << kAllBuiltIn << true;
        QTest::newRow("mcp tool of a disconnected service") << "echo" << QStringList{QStringLiteral("MCP")} << false;
    }
    void unknownOrNotOffered()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, offered);
        QFETCH(bool, connected);
        MCPService service = mcpService(connected, QStringLiteral("echo"));
        state().setMCPServices({service});
        // "MCP" is a marker in the data table. The real tool id depends on the random service id
        // created above, so it can be put in only now.
        if (offered == QStringList{QStringLiteral("MCP")})
            offered = {service.tools.first().id};

        FakeExecutor fake;
        // Overrides the very name that must be refused. Had the dispatcher looked for an executor
        // first, the fake would have recorded a call.
        ScopedExecutorOverride o(name, fake.executor());
        LogCapture log;
        ReportRecorder r;
        run(toolCall(name, QStringLiteral("{}")), r, offered);
        QVERIFY(r.waitForOne());
        QVERIFY(fake.calls.isEmpty());
        const QString text = QLatin1Char('"') + name + QStringLiteral("\" 工具不存在");
        QCOMPARE(r.only().message, (ToolMessage{QStringLiteral("call_1"), name, text}));
        // The same text goes to the model as the message and to the record as its error.
        QCOMPARE(r.only().info.error, text);
        QCOMPARE(r.only().info.toolName, name);
        // With no known tool to pick an argument for, the raw argument text serves as the query
        // and args stays unset.
        QCOMPARE(r.only().info.query, QStringLiteral("{}"));
        QVERIFY(!r.only().info.isLoading);
        QVERIFY(!r.only().info.args);
        QVERIFY(log.contains(QStringLiteral("Warning: Unknown tool call name: ") + name));
    }

    void unreadableArguments_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("not json") << "web_search" << "{\"query\": ";
        // Valid JSON, but arguments have to be an object, so an array or a bare string is turned
        // down like broken text.
        QTest::newRow("array") << "web_search" << "[1, 2]";
        QTest::newRow("text") << "todo_write" << "\"query\"";
        // Unreadable arguments are answered before anybody is asked to approve them.
        QTest::newRow("command") << "cmd_execute" << "ls -la";
    }
    void unreadableArguments()
    {
        QFETCH(QString, name);
        QFETCH(QString, arguments);
        FakeExecutor fake;
        ScopedExecutorOverride o(name, fake.executor());
        LogCapture log;
        ReportRecorder r;
        run(toolCall(name, arguments), r);
        QVERIFY(r.waitForOne());
        QVERIFY(fake.calls.isEmpty());
        QVERIFY(r.only().message);
        QVERIFY(r.only().message->content.startsWith(QStringLiteral("参数无法解析: ")));
        // Some reason has to follow the prefix; its wording is left open.
        QVERIFY(r.only().message->content.size() > QStringLiteral("参数无法解析: ").size());
        QCOMPARE(r.only().info.error, r.only().message->content);
        QVERIFY(!r.only().info.isLoading);
        // Matters for the "command" row: run() passes no approval, so a dispatcher that asked
        // before parsing would set this state.
        QVERIFY(!r.only().info.confirmationState);
        // Diagnostics name the tool and the call, never the arguments.
        QVERIFY(log.contains(name));
        // Fails as soon as a log line quotes the argument text as received.
        QVERIFY(!log.contains(arguments));
    }

    // Each offered built-in name reaches its own executor with the call unchanged.
    void builtInNamesReachTheirExecutor_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("toolId");
        // cmd_execute is not in this table, because without approval it would stop and ask instead
        // of reaching its executor.
        QTest::newRow("web_search") << "web_search" << "web-search";
        QTest::newRow("fetch_web_content") << "fetch_web_content" << "web-content";
        QTest::newRow("web_screenshot") << "web_screenshot" << "web-screenshot";
        QTest::newRow("show_notification") << "show_notification" << "system-notification";
        QTest::newRow("load_skill") << "load_skill" << "skills";
        QTest::newRow("todo_write") << "todo_write" << "todo_write";
        QTest::newRow("memory_update") << "memory_update" << "memory-update";
        QTest::newRow("delegate_to_subagent") << "delegate_to_subagent" << "delegate-to-subagent";
    }
    void builtInNamesReachTheirExecutor()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolId);
        FakeExecutor fake;
        ScopedExecutorOverride o(name, fake.executor());
        ReportRecorder r;
        // The name comes wrapped in white space, such as " web_search\n". It is trimmed for the
        // lookup, for functionName and for the reported message, but the call handed to the
        // executor keeps it as sent.
        const auto call = toolCall(QStringLiteral(" ") + name + QStringLiteral("\n"), QStringLiteral("{}"));
        // Offers just the one matching id, so a wrong link between function name and tool id would
        // end in a refusal.
        run(call, r, {toolId});
        QVERIFY(r.waitForOne());
        QCOMPARE(fake.calls.size(), 1);
        QCOMPARE(fake.calls.first().call, call);
        QCOMPARE(fake.calls.first().functionName, name);
        QCOMPARE(fake.calls.first().sessionId, m_session.id);
        QCOMPARE(fake.calls.first().state, &state());
        QCOMPARE(r.only().message, (ToolMessage{QStringLiteral("call_1"), name, QStringLiteral("fake answer")}));
    }

    // Without an override each built-in name reaches the real executor wired at start-up: its
    // own check of the arguments answers, naming the argument it lacks (the task list, which
    // takes an empty list, answers with its own success text).
    void builtInNamesReachTheRealExecutors_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("toolId");
        // The argument that the error text must name when "{}" is sent; empty for the task list,
        // which accepts that input.
        QTest::addColumn<QString>("argument");
        QTest::newRow("web_search") << "web_search" << "web-search" << "query";
        QTest::newRow("fetch_web_content") << "fetch_web_content" << "web-content" << "url";
        QTest::newRow("web_screenshot") << "web_screenshot" << "web-screenshot" << "url";
        QTest::newRow("show_notification") << "show_notification" << "system-notification" << "message";
        QTest::newRow("load_skill") << "load_skill" << "skills" << "skill_name";
        QTest::newRow("todo_write") << "todo_write" << "todo_write" << "";
        QTest::newRow("memory_update") << "memory_update" << "memory-update" << "memory";
        QTest::newRow("delegate_to_subagent") << "delegate_to_subagent" << "delegate-to-subagent" << "agentName";
    }
    void builtInNamesReachTheRealExecutors()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolId);
        QFETCH(QString, argument);
        ReportRecorder r;
        // Approved up front, so that load_skill gets to its argument check whatever its
        // confirmation setting is.
        run(toolCall(name, QStringLiteral("{}")), r, {toolId}, true);
        QVERIFY(r.waitForOne());
        QVERIFY(r.only().message);
        QVERIFY(!r.only().info.isLoading);
        if (argument.isEmpty()) {
            // The expected text is read from the tool configuration, so rewording it there does
            // not break this test.
            const auto info = ToolsConfig::toolInfo(toolId);
            QVERIFY(info);
            QCOMPARE(r.only().message->content, info->successPrompt);
            return;
        }
        // For web_search the full text is: 参数无法解析: 缺少文本参数 "query". The prefix is the same as for
        // arguments that cannot be parsed at all.
        QCOMPARE(r.only().message->content, QStringLiteral("参数无法解析: 缺少文本参数 \"%1\"").arg(argument));
        QCOMPARE(r.only().info.error, r.only().message->content);
    }

    void commandWaitsForApproval_data()
    {
        QTest::addColumn<bool>("actionPath");
        QTest::newRow("chat") << false;
        QTest::newRow("action") << true;
    }
    void commandWaitsForApproval()
    {
        QFETCH(bool, actionPath);
        FakeExecutor fake;
        ScopedExecutorOverride o(QStringLiteral("cmd_execute"), fake.executor());
        ReportRecorder r;
        const auto call = toolCall(QStringLiteral("cmd_execute"), QStringLiteral(R"({"command":"ls"})"));
        // The action dispatcher takes no approved flag and gets an id that belongs to no session
        // here. It must still stop at the same question as the chat path.
        if (actionPath)
            ToolUtils::executeActionToolCall(call, state(), QUuid::createUuid(), kAllBuiltIn, r.completion());
        else
            ToolUtils::executeToolCall(call, state(), m_session.id, kAllBuiltIn, false, r.completion());
        r.started = true;
        QVERIFY(r.waitForOne());
        // The question itself is the one report of this run; the executor must not have started by
        // then.
        QVERIFY(fake.calls.isEmpty());
        QVERIFY(r.only().isAwaitingConfirmation());
        QCOMPARE(r.only().info.confirmationMessage, QStringLiteral("是否允许执行命令？"));
        // Waiting for approval is not an end state, so the record still counts as loading.
        QVERIFY(r.only().info.isLoading);
        QCOMPARE(r.only().info.query, QStringLiteral("ls"));
        QCOMPARE(r.only().info.infos->value(QStringLiteral("messageid")), QStringLiteral("call_1"));
    }

    // cmd_execute and load_skill run when approved now or allowed for good in the session;
    // load_skill asks only while the skills row requires it.
    void confirmationGates_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("requireConfirmation");
        QTest::addColumn<bool>("approved");
        QTest::addColumn<QString>("authorized");
        QTest::addColumn<bool>("runs");
        QTest::newRow("command approved") << "cmd_execute" << false << true << "" << true;
        QTest::newRow("command allowed in session") << "cmd_execute" << false << false << "cmd-execute" << true;
        // A permission covers one tool: allowing skills does not let commands through, and the
        // last row checks the reverse.
        QTest::newRow("command, skills allowed") << "cmd_execute" << false << false << "skills" << false;
        QTest::newRow("skill, no confirmation") << "load_skill" << false << false << "" << true;
        QTest::newRow("skill, confirmation") << "load_skill" << true << false << "" << false;
        QTest::newRow("skill, confirmation, approved") << "load_skill" << true << true << "" << true;
        QTest::newRow("skill, confirmation, allowed") << "load_skill" << true << false << "skills" << true;
        QTest::newRow("skill, confirmation, cmd allowed") << "load_skill" << true << false << "cmd-execute" << false;
    }
    void confirmationGates()
    {
        QFETCH(QString, name);
        QFETCH(bool, requireConfirmation);
        QFETCH(bool, approved);
        QFETCH(QString, authorized);
        QFETCH(bool, runs);
        // Replaces the tool list with this single row, so no other tool's settings can influence
        // the result.
        state().setTools({skillsRow(requireConfirmation)});
        // Permissions are stored on the session as tool ids, "cmd-execute" or "skills", while the
        // call carries the function name.
        if (!authorized.isEmpty())
            state().modifySession(m_session.id, AppState::SessionChange::fields,
                                  [&](ChatSession& s) { s.authorizedToolTypes = {authorized}; });
        FakeExecutor fake;
        ScopedExecutorOverride o(name, fake.executor());
        ReportRecorder r;
        // One argument text serves both tools: each finds the key it needs.
        run(toolCall(name, QStringLiteral(R"({"command":"ls","skill_name":"x"})")), r, kAllBuiltIn, approved);
        QVERIFY(r.waitForOne());
        QCOMPARE(fake.calls.size(), runs ? 1 : 0);
        // Either the executor runs or the user is asked, never both and never neither.
        QCOMPARE(r.only().isAwaitingConfirmation(), !runs);
        if (!runs)
            QCOMPARE(r.only().info.confirmationMessage,
                     name == QLatin1String("cmd_execute") ? QStringLiteral("是否允许执行命令？")
                                                          : QStringLiteral("是否允许加载技能？"));
    }

    void authorisation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<bool>("ownSession");
        QTest::addColumn<bool>("expected");
        QTest::newRow("command") << "cmd_execute" << QStringList{"cmd-execute"} << true << true;
        QTest::newRow("skill") << "load_skill" << QStringList{"skills"} << true << true;
        QTest::newRow("other session") << "cmd_execute" << QStringList{"cmd-execute"} << false << false;
        // Only tools that ask for approval can be authorised. web_search does not, so listing its
        // id still gives false.
        QTest::newRow("other tool") << "web_search" << QStringList{"web-search"} << true << false;
        // The first parameter is a function name; a tool id is not recognised, even when the
        // session allows that very id.
        QTest::newRow("tool id as name") << "cmd-execute" << QStringList{"cmd-execute"} << true << false;
    }
    void authorisation()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, allowed);
        QFETCH(bool, ownSession);
        QFETCH(bool, expected);
        state().modifySession(m_session.id, AppState::SessionChange::fields,
                              [&](ChatSession& s) { s.authorizedToolTypes = allowed; });
        // A random id stands for a session the state does not know, which must count as not
        // allowed.
        QCOMPARE(ToolUtils::isToolAuthorized(name, state(), ownSession ? m_session.id : QUuid::createUuid()),
                 expected);
    }

    // An executor that lets go of its call without answering still ends it once; one that
    // answers twice is heard once.
    void executorsThatMisbehave()
    {
        {
            // This executor returns without keeping the context, so its reporter is dropped
            // unanswered and the fallback text is reported in its place.
            ScopedExecutorOverride o(QStringLiteral("web_search"), [](const ToolCallContext&) {});
            ReportRecorder r;
            run(toolCall(QStringLiteral("web_search"), QStringLiteral(R"({"query":"q"})")), r);
            QVERIFY(r.waitForOne());
            QCOMPARE(r.only().message->content, ToolReporter::kNoResultText);
            QCOMPARE(r.only().info.error, ToolReporter::kNoResultText);
            // The fallback report still describes the original call, including its query.
            QCOMPARE(r.only().info.query, QStringLiteral("q"));
        }
        {
            ScopedExecutorOverride o(QStringLiteral("web_search"), [](const ToolCallContext& c) {
                c.reporter.reportFailure(QStringLiteral("first"));
                // The reporter is copied into the background task, so the second answer comes
                // later and from another thread.
                runInBackground([reporter = c.reporter]() { reporter.reportFailure(QStringLiteral("second")); });
            });
            ReportRecorder r;
            run(toolCall(QStringLiteral("web_search"), QStringLiteral("{}")), r);
            QVERIFY(r.waitForOne());
            // Gives the second answer time to arrive. Without the pause the count below could be
            // checked too early and pass for the wrong reason.
            QTest::qWait(100);
            QCOMPARE(r.reports.size(), 1);
            QCOMPARE(r.only().message->content, QStringLiteral("first"));
        }
    }

    // A report from a background thread still reaches the caller on the main thread.
    void reportFromAnotherThread()
    {
        ScopedExecutorOverride o(QStringLiteral("todo_write"), [](const ToolCallContext& c) {
            // Captures the context by value, because the reference may be gone once the executor
            // returns. The copy also keeps the reporter alive, so the call does not end early with
            // the no-result text.
            runInBackground([c]() {
                Message::ToolCallInfo info = makeFinalToolCallInfo(c.call, c.reporter.elapsedSeconds());
                c.reporter.report(ToolMessage{{}, {}, QStringLiteral("ok")}, info);
            });
        });
        ReportRecorder r;
        run(toolCall(QStringLiteral("todo_write"), QStringLiteral("{}")), r);
        QVERIFY(r.waitForOne());
        QCOMPARE(r.only().message->content, QStringLiteral("ok"));
        // The executor left the name blank in its message, so this value was filled in on the way
        // back.
        QCOMPARE(r.only().message->name, QStringLiteral("todo_write"));
    }

    // A built-in name wins over an MCP tool of the same name.
    void builtInNameWinsOverMCP()
    {
        MCPService service = mcpService(true, QStringLiteral("web_search"));
        state().setMCPServices({service});
        FakeExecutor fake;
        ScopedExecutorOverride o(QStringLiteral("web_search"), fake.executor());
        ReportRecorder r;
        // Both ids are offered and the service is connected, so either tool could run and only
        // precedence decides.
        run(toolCall(QStringLiteral("web_search"), QStringLiteral("{}")), r,
            {QStringLiteral("web-search"), service.tools.first().id});
        QVERIFY(r.waitForOne());
        QCOMPARE(fake.calls.size(), 1);
    }

    // MCP tools run through the MCP executor against an MCP server over HTTP streaming.
    void mcpToolThroughTheExecutor_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("success");
        QTest::newRow("success") << R"({"m":"hi"})" << "echo:hi" << true;
        // Empty text is not valid JSON, yet for an MCP tool it is accepted as a call without
        // arguments: the server echoes an empty value.
        QTest::newRow("no arguments at all") << "" << "echo:" << true;
        // Only the prefix is compared for this row, since the reason after it comes from the
        // failed call.
        QTest::newRow("server error") << R"({"fail":"boom"})" << "MCP 工具调用失败: " << false;
    }
    void mcpToolThroughTheExecutor()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, content);
        QFETCH(bool, success);
        HttpMcpFixture server;
        MCPService service = mcpService(true, QStringLiteral("echo"));
        // The helper's address is replaced with that of the local server, which has to exist
        // before its URL can be read.
        service.url = server.url().toString();
        service.sessionId = QStringLiteral("S1");
        state().setMCPServices({service});
        ReportRecorder r;
        run(toolCall(QStringLiteral("echo"), arguments), r, {service.tools.first().id});
        QVERIFY(r.waitForOne());
        QVERIFY(r.only().message);
        QCOMPARE(r.only().message->toolCallId, QStringLiteral("call_1"));
        QCOMPARE(r.only().message->name, QStringLiteral("echo"));
        // Success leaves the error unset and adds a result entry; failure puts the message text
        // into the error as well.
        if (success) {
            QCOMPARE(r.only().message->content, content);
            QVERIFY(!r.only().info.error);
            QCOMPARE(r.only().info.results->first().description, QStringLiteral("MCP 工具调用成功"));
        } else {
            QVERIFY(r.only().message->content.startsWith(content));
            QCOMPARE(r.only().info.error, r.only().message->content);
        }
        // For MCP tools the query is the raw argument text, in the failing case too.
        QCOMPARE(r.only().info.query, arguments);
        QVERIFY(!r.only().info.isLoading);
        // One request per call: a server error must not lead to a second attempt.
        QCOMPARE(server.byMethod(QStringLiteral("tools/call")).size(), 1);
    }

    void toolMessageShape()
    {
        const ToolMessage m{QStringLiteral("id1"), QStringLiteral("web_search"), QStringLiteral("text")};
        // The role is not a member passed in above; toMap() adds "tool" itself.
        QCOMPARE(m.toMap(), (QVariantMap{{"tool_call_id", "id1"}, {"role", "tool"}, {"name", "web_search"},
                                         {"content", "text"}}));
        // The JSON form has to carry the same number of keys, so a field added to one form alone
        // is noticed.
        QCOMPARE(m.toJson().keys().size(), 4);
    }
};

TEGU_TEST_MAIN(TestToolDispatcher)
#include "test_tool_dispatcher.moc"
