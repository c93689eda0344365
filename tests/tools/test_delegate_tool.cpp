// Delegation to a sub-agent through a scripted action executor: which custom agent is
// chosen, the temporary action it runs, the answers of every outcome and the run attached
// to the conversation.

#include "executor_test_support.h"
#include "state/cache_manager.h"
#include "tools/executors/action_execution_interface.h"
#include "tools/executors/delegate_tool.h"

using namespace tegu;
using namespace tegu::test;

namespace {

// An absent subAgent leaves subAgentConfig unset, while false gives a config whose isSubAgent is
// false. The "Plain" and "Off" agents of init() cover these two cases. The contextCount of 3
// differs from the session's 4, so a test can tell which of the two reached the action.
Agent agent(const QString& title, const QString& prompt, std::optional<bool> subAgent,
            const QStringList& disabled = {})
{
    Agent a;
    a.title = title;
    a.prompt = prompt;
    if (subAgent) {
        SubAgentConfig c;
        c.isSubAgent = *subAgent;
        c.disabledTools = disabled;
        c.contextCount = 3;
        a.subAgentConfig = c;
    }
    return a;
}

// Gives the message a fresh id, so two results with the same role and text still differ when whole
// runs are compared.
ActionExecution::MessageResult result(Message::MessageRole role, const QString& content)
{
    ActionExecution::MessageResult r;
    r.id = QUuid::createUuid();
    r.role = role;
    r.content = content;
    return r;
}

// Answers each run as scripted and remembers what it was asked to run.
class ScriptedActionExecutor : public ActionExecutionInterface {
public:
    // The two error answers differ in timing: errorAtOnce completes inside executeAction, before
    // any run is built, and error completes from the posted callback. In failedStatus the run
    // still holds "the summary", so only its status can make the tool report a failure.
    enum class Answer { success, failedStatus, error, errorAtOnce, successWithoutAnswer };
    Answer answer = Answer::success;
    QList<Action> actions;
    QList<bool> temporary;
    // Whether the session already held the run when the tool's answer arrived is checked by
    // the test; this only records the run it handed back.
    std::optional<ActionExecution> handedBack;

    void executeAction(const Action& action, AppState&, bool isTemporary, Completion completion) override
    {
        // Recorded before the answer is chosen, so a run that cannot start still counts as one
        // that was asked for.
        actions.append(action);
        temporary.append(isTemporary);
        if (answer == Answer::errorAtOnce) {
            completion(Err<QString>{QStringLiteral("未找到配置的 AI 模型")});
            return;
        }
        ActionExecution run;
        run.id = QUuid::createUuid();
        run.actionId = action.id;
        run.startTime = QDateTime::currentDateTimeUtc();
        run.status = answer == Answer::failedStatus ? ActionExecution::ExecutionStatus::failed
                                                    : ActionExecution::ExecutionStatus::success;
        // The last assistant message has to win: a full run holds "first answer" and then "the
        // summary", and the tests expect the second. For successWithoutAnswer, index 1 is removed
        // and nothing is appended, which leaves two user messages and no answer at all, under a
        // status of success.
        run.messageResults = {result(Message::MessageRole::user, "task"),
                              result(Message::MessageRole::assistant, "first answer"),
                              result(Message::MessageRole::user, "summary please")};
        if (answer != Answer::successWithoutAnswer)
            run.messageResults.append(result(Message::MessageRole::assistant, "the summary"));
        else
            run.messageResults.removeAt(1);
        // Kept so that outcomes() can compare the run attached to the conversation with this one
        // as a whole. It is also set for the error answer, where the tool receives no run.
        handedBack = run;
        const bool fails = answer == Answer::error;
        // The callback captures copies of the completion and the run, because both are local to
        // this call and may be gone when it runs. The error text carries "secret detail" so that
        // outcomes() can check that the executor's own wording does not reach the tool's answer.
        postToMain([completion, run, fails] {
            if (fails)
                completion(Err<QString>{QStringLiteral("模型请求失败: secret detail")});
            else
                completion(run);
        });
    }
};

} // namespace

class TestDelegateTool : public QObject, AppStateHarness {
    Q_OBJECT

    ScriptedActionExecutor m_executor;
    // Set anew by init(). It is the session delegate() uses when it is given none, and the one
    // lastMessage() reads.
    QUuid m_session;

    // Runs one delegation and returns its report. The arguments go through QJsonDocument, so any
    // name or task text is escaped correctly. Passing a session id replaces m_session, which is
    // how a test reaches the case of an unknown session.
    ToolCallReport delegate(const QString& agentName, const QString& task, ActionExecutionInterface* executor,
                            std::optional<QUuid> session = std::nullopt)
    {
        const QString arguments =
            QJsonDocument(QJsonObject{{"agentName", agentName}, {"task", task}}).toJson(QJsonDocument::Compact);
        return runExecutor([executor](const ToolCallContext& c) { executeDelegateTool(c, executor); },
                           toolCall("delegate_to_subagent", arguments), m_state.get(), session.value_or(m_session));
    }

    // Dereferences the session without a check, so it may only be called while m_session is in the
    // state. The last message is the empty assistant one from init(), where finished runs are
    // expected.
    const Message& lastMessage() const { return m_state->findSession(m_session)->messages.last(); }

private slots:
    void init()
    {
        startState();
        // Qt Test runs all test functions and data rows on the same object, so without this reset
        // the recorded actions and the chosen answer would carry over into the next one.
        m_executor = ScriptedActionExecutor();
        AIModel first;
        first.id = QUuid::createUuid();
        first.name = "first";
        AIModel second;
        second.id = QUuid::createUuid();
        second.name = "second";
        m_state->setModels({first, second});

        ChatSession session;
        session.id = m_session = QUuid::createUuid();
        // The second model is selected on purpose: had it been the first, taking the session's
        // model and falling back to the first model would give the same result.
        session.selectedModelId = second.id;
        // Two of these must not reach the sub-agent: "web-search" is disabled by the first Helper,
        // and "delegate-to-subagent" would let it delegate in turn. Only "cmd-execute" is left.
        session.selectedToolIds = {"web-search", "delegate-to-subagent", "cmd-execute"};
        session.selectedMemoryLibraryIds = {QUuid::createUuid()};
        // These three values differ from the defaults 10, 0.8 and 5 expected in
        // unknownSessionUsesDefaults(), so a test can see whether the session was really read.
        session.contextCount = 4;
        session.memorySimilarityThreshold = 0.5;
        session.maxMemoryCount = 9;
        session.messages = {Message(QUuid::createUuid(), Message::MessageRole::user, "please"),
                            Message(QUuid::createUuid(), Message::MessageRole::assistant, "")};
        m_state->setChatSessions({session});

        // The two agents titled "Helper" differ in prompt and in disabled tools, so the action
        // shows which of them was picked.
        CacheManager::shared().saveCustomAgents({agent("Plain", "plain prompt", std::nullopt),
                                                 agent("Off", "off prompt", false),
                                                 agent("Helper", "helper prompt", true, {"web-search"}),
                                                 agent("Helper", "second helper prompt", true)});
    }
    void cleanup() { closeState(); }

    void notASubAgent_data()
    {
        // The first two rows show that the title must match exactly, with no case folding and no
        // trimming. The next two name agents that exist but may not be delegated to, and they get
        // the same answer as an unknown name.
        QTest::addColumn<QString>("name");
        QTest::newRow("letter case") << "helper";
        QTest::newRow("trailing space") << "Helper ";
        QTest::newRow("agent without sub-agent settings") << "Plain";
        QTest::newRow("agent not marked as sub-agent") << "Off";
        QTest::newRow("no such agent") << "Nobody";
    }
    void notASubAgent()
    {
        QFETCH(QString, name);
        const ToolCallReport r = delegate(name, "do it", &m_executor);
        // The name is quoted back as it was received, so the row "Helper " expects the trailing
        // space inside the quotes.
        const QString text = "未找到名为 \"" + name + "\" 的子代理";
        QCOMPARE(contentOf(r), text);
        QCOMPARE(r.info.error, std::optional<QString>(text));
        QCOMPARE(r.info.query, name + ": do it");
        QVERIFY(!r.info.results);
        QVERIFY(m_executor.actions.isEmpty());
    }

    void noCustomAgentsFile()
    {
        // init() saves the agents again before each test, so removing the file does not affect the
        // others.
        QFile::remove(*CacheManager::shared().customAgentsCacheFile());
        const ToolCallReport r = delegate("Helper", "x", &m_executor);
        QCOMPARE(contentOf(r), QString("未找到名为 \"Helper\" 的子代理"));
    }

    void temporaryActionFromTheSession()
    {
        const ToolCallReport r = delegate("Helper", "写一首诗", &m_executor);
        QCOMPARE(m_executor.actions.size(), 1);
        QCOMPARE(m_executor.temporary, QList<bool>{true});
        const Action& a = m_executor.actions.first();
        const ChatSession& s = *m_state->findSession(m_session);
        QCOMPARE(a.name, QString("临时任务委托 - Helper"));
        QCOMPARE(a.systemPrompt, QString("helper prompt")); // the first of two with that title
        QCOMPARE(a.selectedModelId, s.selectedModelId);
        // The session's three tools, less the agent's disabled "web-search" and the delegation
        // tool itself. The second Helper disables nothing, so choosing it would have left
        // "web-search" in this list.
        QCOMPARE(a.selectedToolIds, QStringList{"cmd-execute"});
        QCOMPARE(a.selectedMemoryLibraryIds, s.selectedMemoryLibraryIds);
        QCOMPARE(a.contextCount, 4);
        QCOMPARE(a.memorySimilarityThreshold, 0.5);
        QCOMPARE(a.maxMemoryCount, 9);
        QVERIFY(!a.isScheduled && !a.scheduleTime && a.triggers.isEmpty() && a.executions.isEmpty());
        // Both messages come from the user: first the task, then a request for a summary. The
        // sub-agent therefore answers twice, and its second answer is the one returned to the
        // caller.
        QCOMPARE(a.messages.size(), 2);
        QCOMPARE(a.messages.at(0).content, QString("写一首诗"));
        QCOMPARE(a.messages.at(1).content, delegation::kSummaryRequest);
        for (const Message& m : a.messages) {
            QCOMPARE(m.role, Message::MessageRole::user);
            QVERIFY(!m.isLoading);
        }
        QVERIFY(!a.id.isNull());
        QVERIFY(!m_state->actions().contains(a)); // never stored
        QVERIFY(r.message);
    }

    void sessionWithoutModelTakesTheFirst()
    {
        // Only the model is cleared. The session still exists, so this covers the fallback to the
        // first model apart from the case of an unknown session.
        m_state->modifySession(m_session, AppState::SessionChange::fields,
                               [](ChatSession& s) { s.selectedModelId.reset(); });
        delegate("Helper", "x", &m_executor);
        QCOMPARE(m_executor.actions.first().selectedModelId, std::optional<QUuid>(m_state->models().first().id));
    }

    void unknownSessionUsesDefaults()
    {
        // A random id matches no session, so the action is built from defaults, and the run that
        // succeeds has no message to be attached to.
        delegate("Helper", "x", &m_executor, QUuid::createUuid());
        const Action& a = m_executor.actions.first();
        QVERIFY(a.selectedToolIds.isEmpty());
        QVERIFY(a.selectedMemoryLibraryIds.isEmpty());
        QCOMPARE(a.contextCount, 10);
        QCOMPARE(a.memorySimilarityThreshold, 0.8);
        QCOMPARE(a.maxMemoryCount, 5);
        QCOMPARE(a.selectedModelId, std::optional<QUuid>(m_state->models().first().id));
        // The state holds a single session, so looking at its last message is enough to show that
        // the run was not attached to the wrong conversation.
        QVERIFY(!lastMessage().actions); // nothing attached anywhere
    }

    void outcomes_data()
    {
        // The answer travels as an int because a QTest column needs a type known to the meta-type
        // system; outcomes() casts it back to the enum.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("attached");
        using A = ScriptedActionExecutor::Answer;
        QTest::newRow("success") << int(A::success) << "the summary" << true;
        // A run that came back is attached even when it failed or held no answer. The two error
        // rows have no run to attach, and the user sees a different text for them.
        QTest::newRow("run failed") << int(A::failedStatus) << "子代理执行失败" << true;
        QTest::newRow("success without any answer") << int(A::successWithoutAnswer) << "子代理执行失败" << true;
        QTest::newRow("executor error") << int(A::error) << "子代理失败" << false;
        QTest::newRow("cannot start") << int(A::errorAtOnce) << "子代理失败" << false;
    }
    void outcomes()
    {
        QFETCH(int, answer);
        QFETCH(QString, content);
        QFETCH(bool, attached);
        m_executor.answer = ScriptedActionExecutor::Answer(answer);
        const ToolCallReport r = delegate("Helper", "x", &m_executor);
        QCOMPARE(contentOf(r), content);
        QCOMPARE(r.message->name, QString("delegate_to_subagent"));
        QCOMPARE(r.info.toolName, QString("任务委托"));
        QCOMPARE(r.info.query, QString("Helper: x"));
        QVERIFY(!contentOf(r).contains("secret detail"));
        if (content == "the summary") {
            QVERIFY(!r.info.error);
            QCOMPARE(r.info.results->size(), 1);
            QCOMPARE(r.info.results->first().title, QString("任务委托成功"));
            QCOMPARE(r.info.results->first().description, QString("已委托给 Helper 子代理执行"));
        } else {
            QCOMPARE(r.info.error, std::optional<QString>(content));
            QVERIFY(!r.info.results);
        }
        // Attached to the last message by the time the answer arrives.
        if (attached) {
            QCOMPARE(lastMessage().actions->size(), 1);
            // Compares whole runs, so the attached one must keep the executor's id, status and
            // messages unchanged.
            QCOMPARE(lastMessage().actions->first(), *m_executor.handedBack);
        } else {
            QVERIFY(!lastMessage().actions);
        }
    }

    void secondRunIsAppended()
    {
        // Both delegations target the same last message, so the second must extend the list of
        // runs there and not replace it.
        delegate("Helper", "x", &m_executor);
        delegate("Helper", "y", &m_executor);
        QCOMPARE(lastMessage().actions->size(), 2);
    }

    void withoutActionExecutor()
    {
        // A precondition of this test: the tool is called below without an executor argument, and
        // a global one set elsewhere would be used in its place and change the answer.
        QVERIFY(!ActionServices::executor);
        const ToolCallReport r = runExecutor([](const ToolCallContext& c) { executeDelegateTool(c); },
                                             toolCall("delegate_to_subagent", R"({"agentName":"Helper","task":"x"})"),
                                             m_state.get(), m_session);
        QCOMPARE(contentOf(r), QString("子代理失败"));
    }

    void missingArguments_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("key");
        // The second row has the key but with an array as its value. It is reported just like a
        // missing key, since only a string counts as a text argument.
        QTest::newRow("no agent") << R"({"task":"x"})" << "agentName";
        QTest::newRow("task not a text") << R"({"agentName":"Helper","task":["x"]})" << "task";
    }
    void missingArguments()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, key);
        const ToolCallReport r =
            runExecutor([this](const ToolCallContext& c) { executeDelegateTool(c, &m_executor); },
                        toolCall("delegate_to_subagent", arguments), m_state.get(), m_session);
        QCOMPARE(contentOf(r), QString("参数无法解析: 缺少文本参数 \"%1\"").arg(key));
        // The arguments are checked before anything is run, so a bad call leaves no trace in the
        // executor.
        QVERIFY(m_executor.actions.isEmpty());
    }
};

TEGU_TEST_MAIN(TestDelegateTool)
#include "test_delegate_tool.moc"
