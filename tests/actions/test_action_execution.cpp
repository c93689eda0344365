// The action executor against a strict OpenAI-compatible server on loopback: rounds, the
// tool-call loop and its depth, recorded and temporary failures, the progress order, the
// statistics of a run, interrupted records, and delegation from a chat through the dispatcher.

#include "actions/action_execution_service.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "model_client/ai_service.h"
#include "platform/dispatch.h"
#include "state/app_state_test_support.h"
#include "state/cache_manager.h"
#include "tools/dispatch/tool_dispatcher.h"
#include "tools/tool_test_support.h"
#include "tools/executors/action_execution_interface.h"
#include "tools/executors/delegate_tool.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;
using Turn = StrictChatServer::Turn;
using Role = Message::MessageRole;

namespace {

// One run's callbacks as they arrived.
struct RunRecorder {
    QList<ActionExecution::MessageResult> progress;
    // Empty until the completion has run; a run that fails holds the error text here.
    std::optional<Result<ActionExecution, QString>> outcome;
    int completions = 0;
    bool completedBeforeReturn = false;
    // Set by run() once executeAction is back. A completion that finds it still false came from
    // inside the call, which is how the tests tell immediate refusals from asynchronous results.
    bool returned = false;

    ActionExecutionService::Progress onProgress()
    {
        return [this](const ActionExecution::MessageResult& r) { progress.append(r); };
    }
    ActionExecutionInterface::Completion completion()
    {
        // This callback and the progress callback capture the recorder's address, so the recorder
        // must stay in place until the run is over; the tests keep it on the stack and wait.
        return [this](Result<ActionExecution, QString> r) {
            if (!returned)
                completedBeforeReturn = true;
            ++completions;
            outcome = std::move(r);
        };
    }
    // Spins the event loop until the completion arrives, and gives false after 30 seconds.
    bool wait() { return QTest::qWaitFor([this] { return completions > 0; }, 30000); }
    // Valid only once wait() has succeeded and outcome is ok.
    const ActionExecution& execution() const { return outcome->value(); }
};

// Flattens results to "role:content" strings, such as "user:q", so that one comparison checks
// order, roles and texts together.
QStringList shape(const QList<ActionExecution::MessageResult>& results)
{
    QStringList out;
    for (const auto& r : results)
        out.append(Message::rawValue(r.role) + QLatin1Char(':') + r.content);
    return out;
}

// Summarises a request's messages by role: an assistant message with one tool call reads
// "assistant[1]", and the answer to call c1 reads "tool#c1". This shows whether calls and answers
// pair up.
QStringList roles(const QJsonObject& body)
{
    QStringList out;
    for (const QJsonValue& v : body["messages"].toArray()) {
        const QJsonObject m = v.toObject();
        QString r = m["role"].toString();
        if (m.contains("tool_call_id"))
            r += "#" + m["tool_call_id"].toString();
        if (m.contains("tool_calls"))
            r += "[" + QString::number(m["tool_calls"].toArray().size()) + "]";
        out.append(r);
    }
    return out;
}

// Text of the newest message in a request. The messages array must not be empty.
QString lastContent(const QJsonObject& body)
{
    return body["messages"].toArray().last().toObject()["content"].toString();
}

} // namespace

// Runs the executor against a loopback server that records its requests and the protocol
// violations it sees. Qt Test calls init() and cleanup() around every test function and data row,
// so each starts with fresh state, server and service. A test scripts the server's turns, starts a
// run through run(), waits on its RunRecorder, then compares the outcome, the stored action, the
// statistics and the request bodies.
class TestActionExecution : public QObject, protected AppStateHarness {
    Q_OBJECT

    StrictChatServer* m_server = nullptr;
    std::unique_ptr<ActionExecutionService> m_service;
    AIModel m_model;
    // Numbers the ids handed out by nextCall(), reset for each test.
    int m_callNumber = 0;

    AppState& state() { return *m_state; }

    // Builds an action with one round per user text. Two texts give four messages, user and
    // assistant in turn, where the saved answers are bait: if one were replayed, the expected
    // request roles would no longer match.
    Action action(const QStringList& users, const QStringList& tools = {}, qint64 contextCount = 2)
    {
        Action a;
        a.id = QUuid::createUuid();
        a.name = QStringLiteral("每日摘要");
        for (const QString& u : users) {
            a.messages.append(message(Role::user, u));
            a.messages.append(message(Role::assistant, "saved answer to " + u)); // never replayed
        }
        a.selectedModelId = m_model.id;
        a.selectedToolIds = tools;
        a.contextCount = contextCount;
        a.createdAt = at(kCreatedAtMs);
        return a;
    }

    // Puts the action into the state and returns the caller's copy, not the stored element. Tests
    // read the stored one through storedAction().
    Action stored(const Action& a)
    {
        QList<Action> list = state().actions();
        list.append(a);
        state().setActions(list);
        return a;
    }

    // The pointer leads into the state's own list, so it holds only until that list is replaced;
    // look it up again after a run.
    const Action* storedAction(const QUuid& id)
    {
        for (const Action& a : state().actions())
            if (a.id == id)
                return &a;
        return nullptr;
    }

    void run(const Action& a, bool temporary, RunRecorder& recorder)
    {
        m_service->executeAction(a, state(), temporary, recorder.onProgress(), recorder.completion());
        recorder.returned = true;
    }

    // A fresh id per call keeps every tool answer attributable to one call, even over ten batches.
    Turn nextCall()
    {
        return Turn::toolCalls({{QStringLiteral("call_%1").arg(++m_callNumber), "web_search", "{}"}});
    }

private slots:
    void init()
    {
        startState();
        m_server = new StrictChatServer;
        QVERIFY(m_server->listen());
        m_model = model("strict-model");
        // The server has to be listening first, since the model is given its address here.
        m_model.address = m_server->url();
        m_model.token = "sk-test";
        state().setModels({m_model});
        state().setMaxCallDepth(10);
        m_service = std::make_unique<ActionExecutionService>();
        m_callNumber = 0;
    }
    void cleanup()
    {
        // The service goes first, while the server and the state its runs work with still exist.
        m_service.reset();
        delete m_server;
        m_server = nullptr;
        closeState();
    }

    // Round 1 calls a tool; round 2 sees it with contextCount 2 as the assistant's calls and
    // the answers under their ids, which the strict server accepts.
    void twoRoundsCarryToolCallsWithTheirIds()
    {
        // Replaces the real search for the length of this test, so the result text is fixed and no
        // network is used.
        ToolUtils::ScopedExecutorOverride search("web_search", [](const ToolCallContext& c) {
            c.reporter.report(ToolMessage{{}, {}, "搜索结果"}, makeFinalToolCallInfo(c.call, 0.1));
        });
        // The action selects the tool as "web-search", while the model calls it as "web_search".
        const Action a = stored(action({"第一问", "第二问"}, {"web-search"}));
        // Three turns serve two rounds: round 1 takes the tool call and "answer one", round 2
        // takes "answer two".
        m_server->enqueue(Turn::toolCalls({{"c1", "web_search", "{\"query\":\"tegu\"}"}}, "let me look"));
        m_server->enqueue(Turn::text("answer one", 10, 4));
        m_server->enqueue(Turn::text("answer two", 20, 5));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(!r.completedBeforeReturn);
        QVERIFY(r.wait());
        QVERIFY2(m_server->violations().isEmpty(), qPrintable(m_server->violations().join('\n')));
        QVERIFY(r.outcome->isOk());
        // The text "let me look" that came with the tool call is missing on purpose: the turn that
        // asks for tools adds no assistant result.
        const QStringList expected{"user:第一问", "tool:搜索结果", "assistant:answer one", "user:第二问",
                                   "assistant:answer two"};
        QCOMPARE(shape(r.execution().messageResults), expected);
        QCOMPARE(r.execution().status, ActionExecution::ExecutionStatus::success);
        QCOMPARE(m_server->requestCount(), 3);
        QCOMPARE(roles(m_server->bodies().at(1)), (QStringList{"user", "assistant[1]", "tool#c1"}));
        // Round 2 carries round 1's call, its answer and the reply ahead of the new question;
        // dropping either half of the call pair would be a violation.
        QCOMPARE(roles(m_server->bodies().at(2)), (QStringList{"user", "assistant[1]", "tool#c1", "assistant", "user"}));
        QCOMPARE(m_server->bodies().at(0)["temperature"].toDouble(), 0.7);
        QCOMPARE(m_server->bodies().at(0)["tools"].toArray().size(), 1);
        // the final answer after tools carries the batch's records
        const auto& afterTools = r.execution().messageResults.at(2);
        QVERIFY(afterTools.toolCalls);
        QCOMPARE(afterTools.toolCalls->size(), 1);
        QCOMPARE(afterTools.inputTokens, std::optional<qint64>(10));

        // progress saw every result in order, and the stored record the same
        QTRY_COMPARE(shape(r.progress), expected);
        const Action* kept = storedAction(a.id);
        QCOMPARE(kept->executions.size(), 1);
        QCOMPARE(kept->executions.first().status, ActionExecution::ExecutionStatus::success);
        QCOMPARE(shape(kept->executions.first().messageResults), expected);
        QVERIFY(kept->executions.first().endTime);

        // one statistics record for the run: tokens once, the tool counted by name
        QCOMPARE(state().statisticsRecords().size(), 1);
        const StatisticsRecord& s = state().statisticsRecords().first();
        QCOMPARE(s.type, StatisticsRecord::RecordType::actionExecuted);
        // The sums of both rounds: 10 + 20 in and 4 + 5 out. Counting round 1's tokens again with
        // its tool result would give 40 and 13.
        QCOMPARE(s.inputTokens, std::optional<qint64>(30));
        QCOMPARE(s.outputTokens, std::optional<qint64>(9));
        QCOMPARE(s.toolCallCount, std::optional<qint64>(1));
        QCOMPARE(s.toolCallsByName->value(afterTools.toolCalls->first().toolName), 1);
        QVERIFY(!s.memoryCount);
        QCOMPARE(s.modelId, std::optional<QUuid>(m_model.id));
    }

    // The actions screen hands over the stored element itself; recording the run's start
    // replaces the stored list under it, and the run still replays that action's turns
    // (a sanitizer build caught the read of the freed list).
    void runOfTheStoredElementItself()
    {
        const Action a = stored(action({"第一问", "第二问"}));
        state().saveData(); // the stored copy shares the list until the next save replaces it
        m_server->enqueue(Turn::text("answer one", 1, 1));
        m_server->enqueue(Turn::text("answer two", 1, 1));
        RunRecorder r;
        // Passes a reference into the stored list, not the local copy, since that reference is
        // what the test is about.
        run(*storedAction(a.id), false, r);
        QVERIFY(r.wait());
        QVERIFY(r.outcome->isOk());
        QCOMPARE(shape(r.execution().messageResults),
                 (QStringList{"user:第一问", "assistant:answer one", "user:第二问", "assistant:answer two"}));
    }

    // The action's tools go with its rounds only to a model whose tool calls are on; a call
    // the model makes anyway is not run, as nothing was offered.
    void toolsOnlyForAModelThatTakesThem_data()
    {
        QTest::addColumn<bool>("toolCall");
        QTest::newRow("tool calls on") << true;
        QTest::newRow("tool calls off") << false;
    }
    void toolsOnlyForAModelThatTakesThem()
    {
        QFETCH(bool, toolCall);
        int searches = 0;
        ToolUtils::ScopedExecutorOverride search("web_search", [&searches](const ToolCallContext& c) {
            ++searches;
            c.reporter.report(ToolMessage{{}, {}, "搜索结果"}, makeFinalToolCallInfo(c.call, 0.1));
        });
        // The setting is changed in the state as well, because the action names its model only by
        // id.
        m_model.tool_call = toolCall;
        state().setModels({m_model});
        const Action a = stored(action({"第一问", "第二问"}, {"web-search", "memory-update"}));
        m_server->enqueue(Turn::toolCalls({{"c1", "web_search", "{\"query\":\"tegu\"}"}}));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY(r.outcome->isOk());
        // Both rows make three requests, two for round 1 and one for round 2, so it takes the
        // "tools" key and the search counter to tell them apart.
        QCOMPARE(m_server->requestCount(), 3);
        for (const QJsonObject& body : m_server->bodies())
            QCOMPARE(body.contains("tools"), toolCall);
        QCOMPARE(searches, toolCall ? 1 : 0);
        QVERIFY(m_server->violations().isEmpty());
    }

    void statisticsCountEveryToolOnceWithTheTokensOnce()
    {
        ToolUtils::ScopedExecutorOverride search("web_search", [](const ToolCallContext& c) {
            c.reporter.report(ToolMessage{{}, {}, "r"}, makeFinalToolCallInfo(c.call, 0.1));
        });
        ToolUtils::ScopedExecutorOverride page("fetch_web_content", [](const ToolCallContext& c) {
            c.reporter.report(ToolMessage{{}, {}, "page"}, makeFinalToolCallInfo(c.call, 0.1));
        });
        const Action a = stored(action({"q"}, {"web-search", "web-content"}));
        // One batch with three calls under two names. The run must count three calls, two names
        // and the 7 input tokens once, not once per call.
        m_server->enqueue(Turn::toolCalls({{"a", "web_search", "{\"query\":\"1\"}"},
                                           {"b", "web_search", "{\"query\":\"2\"}"},
                                           {"c", "fetch_web_content", "{\"url\":\"http://127.0.0.1/\"}"}}));
        m_server->enqueue(Turn::text("done", 7, 3));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY(r.outcome->isOk());
        QCOMPARE(state().statisticsRecords().size(), 1);
        const StatisticsRecord& s = state().statisticsRecords().first();
        QCOMPARE(s.toolCallCount, std::optional<qint64>(3));
        QCOMPARE(s.toolCallsByName->size(), 2);
        QCOMPARE(s.inputTokens, std::optional<qint64>(7));
        qint64 sum = 0;
        for (qint64 n : *s.toolCallsByName)
            sum += n;
        // The counts per name must add up to the total, here 2 + 1.
        QCOMPARE(sum, 3);
    }

    // A command needs an approval nobody can give: the call is answered under its id.
    void commandCallIsAnsweredAsNeedingApproval()
    {
        const Action a = stored(action({"列出文件"}, {"cmd-execute"}));
        m_server->enqueue(Turn::toolCalls({{"cmd1", "cmd_execute", "{\"command\":\"ls\"}"}}));
        m_server->enqueue(Turn::text("无法运行命令"));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY2(m_server->violations().isEmpty(), qPrintable(m_server->violations().join('\n')));
        QVERIFY(r.outcome->isOk());
        QCOMPARE(roles(m_server->bodies().at(1)), (QStringList{"user", "assistant[1]", "tool#cmd1"}));
        // The model itself is told that approval is needed, as the answer to its call, and the run
        // goes on to a normal final reply.
        QCOMPARE(lastContent(m_server->bodies().at(1)), ActionExecutionService::kNeedsApproval);
        QCOMPARE(shape(r.execution().messageResults),
                 (QStringList{"user:列出文件", "tool:" + ActionExecutionService::kNeedsApproval, "assistant:无法运行命令"}));
    }

    // A tool that reports twice: the second report is ignored, so the request stays valid.
    void secondReportOfACallIsIgnored()
    {
        ActionExecutionService::Dependencies deps;
        // Swaps out the whole tool run, so the test controls how often a call reports. Posting
        // makes the answers arrive after the function has returned, as a real tool's would.
        deps.runToolCall = [](const APIResponse::ToolCall& call, AppState&, const QUuid&, const QStringList&,
                              ToolCallCompletion completion) {
            postToMain([call, completion] {
                completion({ToolMessage{call.id, call.name, "first"}, Message::ToolCallInfo()});
                completion({ToolMessage{call.id, call.name, "second"}, Message::ToolCallInfo()});
            });
        };
        m_service = std::make_unique<ActionExecutionService>(deps);
        const Action a = stored(action({"q"}, {"web-search"}));
        m_server->enqueue(Turn::toolCalls({{"x1", "web_search", "{}"}, {"x2", "web_search", "{}"}}));
        m_server->enqueue(Turn::text("ok"));
        RunRecorder r;
        run(a, true, r);
        QVERIFY(r.wait());
        QVERIFY2(m_server->violations().isEmpty(), qPrintable(m_server->violations().join('\n')));
        // Two calls with two reports each make four, yet the request holds one answer per id.
        QCOMPARE(roles(m_server->bodies().at(1)), (QStringList{"user", "assistant[2]", "tool#x1", "tool#x2"}));
        QCOMPARE(shape(r.execution().messageResults), (QStringList{"user:q", "tool:first", "tool:first", "assistant:ok"}));
    }

    // The number of requests equals the limit, with 0 treated as 1. At limit 10 the reminder ends
    // requests 7, 8 and 9 counted from 0, which are the last three; the small limits finish before
    // any reminder is due.
    void depthLimit_data()
    {
        QTest::addColumn<qint64>("maxDepth");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QList<int>>("remindedRequests"); // 0-based requests ending with the reminder
        QTest::addColumn<qint64>("noticeDepth");
        QTest::newRow("10") << qint64(10) << 10 << QList<int>{7, 8, 9} << qint64(10);
        QTest::newRow("3") << qint64(3) << 3 << QList<int>{} << qint64(3);
        QTest::newRow("1") << qint64(1) << 1 << QList<int>{} << qint64(1);
        QTest::newRow("0") << qint64(0) << 1 << QList<int>{} << qint64(1);
    }
    void depthLimit()
    {
        QFETCH(qint64, maxDepth);
        QFETCH(int, requests);
        QFETCH(QList<int>, remindedRequests);
        QFETCH(qint64, noticeDepth);
        ToolUtils::ScopedExecutorOverride search("web_search", [](const ToolCallContext& c) {
            c.reporter.report(ToolMessage{{}, {}, "more"}, makeFinalToolCallInfo(c.call, 0));
        });
        state().setMaxCallDepth(maxDepth);
        // The model asks for a tool in every turn, so nothing but the depth limit can end the run.
        m_server->answerWith([this](const QJsonObject&, int) { return nextCall(); });
        const Action a = stored(action({"一直查"}, {"web-search"}));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY2(m_server->violations().isEmpty(), qPrintable(m_server->violations().join('\n')));
        QVERIFY(r.outcome->isOk());
        QCOMPARE(m_server->requestCount(), requests);
        QList<int> reminded;
        for (int i = 0; i < m_server->requestCount(); ++i)
            if (lastContent(m_server->bodies().at(i)) == ToolRound::repetitionReminder())
                reminded.append(i);
        QCOMPARE(reminded, remindedRequests);
        const auto& results = r.execution().messageResults;
        // The notice closes the run in the user role, in place of the assistant answer that never
        // came.
        QCOMPARE(results.last().role, Role::user);
        QCOMPARE(results.last().content, ActionExecutionService::stopNotice(noticeDepth));
        // At limit 10 this is 1 + 10 + 1 = 12: even the batch of the last permitted request is run
        // and recorded.
        QCOMPARE(results.size(), 1 + int(noticeDepth) + 1); // user, one tool result per batch, notice
        // a round stopped at the limit keeps no tool-call records, so none are counted
        QVERIFY(!state().statisticsRecords().first().toolCallCount);
    }

    // The second of three rounds fails: the stored record is failed and empty, the caller
    // gets the error, progress has round 1's results and round 2's user message.
    void recordedRunFailingInALaterRound()
    {
        // Answers by content instead of from a queue, so the failing round gets the error however
        // many times it is requested.
        m_server->answerWith([](const QJsonObject& body, int) {
            return lastContent(body) == "fails" ? Turn::error(400) : Turn::text("fine");
        });
        const Action a = stored(action({"one", "fails", "three"}));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY(!r.outcome->isOk());
        QVERIFY(!r.outcome->error().isEmpty());
        // Progress keeps what happened before the failure, while the stored record below is
        // emptied; the two differ on purpose.
        QTRY_COMPARE(shape(r.progress), (QStringList{"user:one", "assistant:fine", "user:fails"}));
        const ActionExecution& kept = storedAction(a.id)->executions.first();
        QCOMPARE(kept.status, ActionExecution::ExecutionStatus::failed);
        QVERIFY(kept.messageResults.isEmpty());
        QVERIFY(kept.endTime && kept.duration);
        QVERIFY(state().statisticsRecords().isEmpty());
        QVERIFY(!m_server->bodies().isEmpty());
        // A failed round ends the run, so the third question must not reach the server in any
        // request.
        for (const QJsonObject& b : m_server->bodies())
            QVERIFY(lastContent(b) != "three");
    }

    void temporaryRunFailingIsAFailedRecordAndLeavesNoTrace()
    {
        m_server->answerWith([](const QJsonObject&, int) { return Turn::error(400); });
        const Action a = stored(action({"one"}));
        const QList<Action> before = state().actions();
        RunRecorder r;
        run(a, true, r);
        QVERIFY(r.wait());
        // Unlike a recorded run, a temporary one reports the failure as an ok outcome whose
        // execution has the failed status.
        QVERIFY(r.outcome->isOk());
        QCOMPARE(r.execution().status, ActionExecution::ExecutionStatus::failed);
        QVERIFY(r.execution().messageResults.isEmpty());
        // Compared as a whole, so an execution added to the stored action would show up too.
        QCOMPARE(state().actions(), before);
        QVERIFY(state().statisticsRecords().isEmpty());
    }

    // Each row breaks one precondition, a model id that is not in the state or an action that was
    // not stored, and expects the matching error.
    void refusalsArriveBeforeTheCallReturns_data()
    {
        QTest::addColumn<bool>("modelKnown");
        QTest::addColumn<bool>("actionStored");
        QTest::addColumn<QString>("error");
        QTest::newRow("model deleted") << false << true << ActionExecutionService::kModelNotFound;
        QTest::newRow("action gone") << true << false << ActionExecutionService::kActionNotFound;
    }
    void refusalsArriveBeforeTheCallReturns()
    {
        QFETCH(bool, modelKnown);
        QFETCH(bool, actionStored);
        QFETCH(QString, error);
        Action a = action({"q"});
        if (!modelKnown)
            a.selectedModelId = QUuid::createUuid();
        if (actionStored)
            stored(a);
        RunRecorder r;
        run(a, false, r);
        // No waiting here: the refusal has to arrive while executeAction is still running.
        QVERIFY(r.completedBeforeReturn);
        QCOMPARE(r.outcome->error(), error);
        // A refused run leaves no record behind on the stored action.
        if (actionStored)
            QVERIFY(storedAction(a.id)->executions.isEmpty());
        QCOMPARE(m_server->requestCount(), 0);
    }

    void actionWithoutUserMessagesCompletesAtOnceWithZeroTokens()
    {
        // With no user texts there are no rounds, so the run succeeds without a model reply.
        Action a = action({});
        stored(a);
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY(r.outcome->isOk());
        QVERIFY(r.execution().messageResults.isEmpty());
        QCOMPARE(state().statisticsRecords().size(), 1);
        // Zero tokens are recorded as a present 0, whereas the tool count below stays absent.
        QCOMPARE(state().statisticsRecords().first().inputTokens, std::optional<qint64>(0));
        QVERIFY(!state().statisticsRecords().first().toolCallCount);
    }

    // A model that never answers ends the run at the model call's total deadline.
    void modelCallHasATotalDeadline()
    {
        AIService ai;
        AIService::Timing timing = ai.timing();
        // The idle limit is set far above the total of 1.5 seconds and above the recorder's
        // 30-second wait, so a run that ends in time was ended by the total deadline.
        timing.requestTotalMs = 1500;
        timing.requestIdleMs = 60000;
        ai.setTiming(timing);
        ActionExecutionService::Dependencies deps;
        deps.ai = &ai;
        m_service = std::make_unique<ActionExecutionService>(deps);
        Turn stall = Turn::text("never");
        stall.stall = true;
        m_server->answerWith([stall](const QJsonObject&, int) { return stall; });
        const Action a = stored(action({"q"}));
        RunRecorder r;
        run(a, false, r);
        QVERIFY(r.wait());
        QVERIFY(!r.outcome->isOk());
        QCOMPARE(storedAction(a.id)->executions.first().status, ActionExecution::ExecutionStatus::failed);
    }

    void interruptedRunsAreMarkedFailed()
    {
        Action a = action({"q"});
        // Status, end time and duration are left at their defaults, which is how a run cut short
        // looks in the state.
        ActionExecution running;
        running.id = QUuid::createUuid();
        running.actionId = a.id;
        running.startTime = at(kCreatedAtMs);
        ActionExecution done = running;
        done.id = QUuid::createUuid();
        done.status = ActionExecution::ExecutionStatus::success;
        done.endTime = at(kCreatedAtMs + 1000);
        done.duration = 1;
        a.executions = {running, done};
        stored(a);
        const QDateTime now = at(kCreatedAtMs + 60000);
        // The return value is the number of records changed: one of two, since the finished run
        // does not count.
        QCOMPARE(ActionExecutionService::failInterruptedRuns(state(), now), 1);
        const Action* kept = storedAction(a.id);
        QCOMPARE(kept->executions.at(0).status, ActionExecution::ExecutionStatus::failed);
        QCOMPARE(kept->executions.at(0).endTime, std::optional<QDateTime>(now));
        // From the start to now are 60000 ms, stored as 60 seconds.
        QCOMPARE(kept->executions.at(0).duration, std::optional<double>(60));
        QCOMPARE(kept->executions.at(1), done);
        // A second pass finds nothing left to mark, so repeating it is harmless.
        QCOMPARE(ActionExecutionService::failInterruptedRuns(state(), now), 0);
    }

    // A chat's model delegates a task: the dispatcher runs the sub-agent through the real
    // executor, whose two rounds (task, summary) reach the strict server.
    void delegationFromAChatRunsThroughTheExecutor()
    {
        Agent helper;
        helper.title = "研究员";
        helper.prompt = "你是研究员";
        SubAgentConfig config;
        config.isSubAgent = true;
        config.contextCount = 3;
        helper.subAgentConfig = config;
        CacheManager::shared().saveCustomAgents({helper});
        ChatSession s = session("chat", {message(Role::user, "请委托")});
        s.selectedModelId = m_model.id;
        s.selectedToolIds = {"delegate-to-subagent"};
        state().setChatSessions({s});
        // The delegate tool reaches the executor through this global pointer, so the test sets it
        // by hand.
        ActionServices::executor = m_service.get();
        m_server->enqueue(Turn::text("researched"));
        m_server->enqueue(Turn::text("the summary"));
        ReportRecorder recorder;
        ToolUtils::executeToolCall({"d1", "delegate_to_subagent", "{\"agentName\":\"研究员\",\"task\":\"查资料\"}"}, state(),
                                   s.id, {"delegate-to-subagent"}, false, recorder.completion());
        recorder.started = true;
        const bool one = recorder.waitForOne(30000);
        // Cleared before the first check, because a failing QVERIFY leaves the function at once
        // and the pointer would then outlive the service that cleanup() destroys.
        ActionServices::executor = nullptr;
        QVERIFY(one);
        QVERIFY2(m_server->violations().isEmpty(), qPrintable(m_server->violations().join('\n')));
        QCOMPARE(m_server->requestCount(), 2);
        // The helper's prompt leads the first request, which shows that the sub-agent ran under
        // its own instructions.
        QCOMPARE(m_server->bodies().at(0)["messages"].toArray().first().toObject()["content"].toString(), "你是研究员");
        QVERIFY(recorder.only().message->content.contains("the summary"));
        // Delegation leaves neither a stored action nor a statistics record, as with a temporary
        // run.
        QVERIFY(state().actions().isEmpty());
        QVERIFY(state().statisticsRecords().isEmpty());
    }
};

TEGU_TEST_MAIN(TestActionExecution)
#include "test_action_execution.moc"
