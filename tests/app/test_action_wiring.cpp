// The application's own wiring of the action executor: runs left running by an earlier
// process are failed when the application object is made, and the delegation tool of a chat
// reaches the one executor, whose rounds go to a strict server on loopback.

#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "tools/tool_test_support.h"

#include "actions/action_execution_service.h"
#include "actions/action_scheduler_service.h"
#include "app/tegu_app.h"
#include "state/cache_manager.h"
#include "tools/executors/action_execution_interface.h"

#include <QJsonArray>

using namespace tegu;
using namespace tegu::test;
using Turn = StrictChatServer::Turn;

// The harness provides the state that the test opens with startState() and must give back with
// closeState() at the end.
class TestActionWiring : public QObject, AppStateHarness {
    Q_OBJECT

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    // One scenario in a fixed order: the stored state is filled before the application object
    // exists, then that object is made, used for a delegated call and a scheduled run, and
    // destroyed, with checks after each step.
    void executorIsWiredAndInterruptedRunsFail()
    {
        StrictChatServer server;
        QVERIFY(server.listen());
        AIModel m = model("strict");
        m.address = server.url();
        AppState& state = startState();
        state.setModels({m});

        Action action;
        action.id = QUuid::createUuid();
        action.name = "a";
        action.createdAt = at(kCreatedAtMs);
        // No end time is set here, so the one checked after the application is made has to come
        // from later code.
        ActionExecution running;
        running.id = QUuid::createUuid();
        running.actionId = action.id;
        running.startTime = at(kCreatedAtMs);
        action.executions = {running};
        state.setActions({action});

        Agent helper;
        helper.title = "助手";
        helper.prompt = "sub prompt";
        SubAgentConfig config;
        config.isSubAgent = true;
        helper.subAgentConfig = config;
        // The helper is found through the cache, not the session, so it must be saved before the
        // tool call, whose agentName has to equal its title.
        CacheManager::shared().saveCustomAgents({helper});
        ChatSession s = session("chat", {message(Message::MessageRole::user, "go")});
        s.selectedModelId = m.id;
        // The session lists the tool's id, written with hyphens; the call further down uses the
        // function name, written with underscores.
        s.selectedToolIds = {"delegate-to-subagent"};
        state.setChatSessions({s});

        {
            // The inner block bounds the application's life: its destructor runs before the
            // closing checks and while the state and server still exist.
            TeguApp app(state);
            QCOMPARE(state.actions().first().executions.first().status, ActionExecution::ExecutionStatus::failed);
            QVERIFY(state.actions().first().executions.first().endTime);
            QCOMPARE(ActionServices::executor, static_cast<ActionExecutionInterface*>(&ActionExecutionService::shared()));

            // Replies are queued in the order the rounds ask for them. The delegated task takes
            // two requests, and the tool's message must contain the text of the second.
            server.enqueue(Turn::text("found it"));
            server.enqueue(Turn::text("summary text"));
            ReportRecorder recorder;
            ToolUtils::executeToolCall({"d1", "delegate_to_subagent", "{\"agentName\":\"助手\",\"task\":\"look\"}"}, state,
                                       s.id, {"delegate-to-subagent"}, false, recorder.completion());
            recorder.started = true;
            QVERIFY(recorder.waitForOne(30000));
            QVERIFY(recorder.only().message->content.contains("summary text"));
            QCOMPARE(server.requestCount(), 2);
            QVERIFY(server.violations().isEmpty());

            // the start-up's scheduler step: a trigger of every minute runs the action at once
            QList<Action> actions = state.actions();
            ActionTrigger every;
            // isEnabled keeps its default, which has to let the trigger fire for the run below to
            // appear.
            every.id = QUuid::createUuid();
            every.cronExpression = "* * * * *";
            actions.first().triggers = {every};
            actions.first().selectedModelId = m.id;
            actions.first().messages = {message(Message::MessageRole::user, "scheduled")};
            // The list edited above is a copy, so the trigger, model and message take effect only
            // through this call.
            state.setActions(actions);
            // Queued before the scheduler starts, because the run may send its request at once.
            server.enqueue(Turn::text("scheduled answer"));
            QVERIFY(app.startUpServices().startActionScheduler);
            app.startUpServices().startActionScheduler(state);
            QVERIFY(ActionSchedulerService::shared().isStarted());
            // Two executions are the interrupted one and the new one. The 15 seconds are shorter
            // than a minute, so the scheduler has to check the current minute on starting. The new
            // run is expected at the front of the list.
            QTRY_COMPARE_WITH_TIMEOUT(state.actions().first().executions.size(), 2, 15000);
            QTRY_COMPARE_WITH_TIMEOUT(state.actions().first().executions.first().status,
                                      ActionExecution::ExecutionStatus::success, 30000);
            QCOMPARE(state.actions().first().executions.first().messageResults.last().content, "scheduled answer");
        }
        // The scheduler and the executor are shared objects that outlive the application, so its
        // destruction must stop the one and clear the pointer to the other.
        QVERIFY(!ActionSchedulerService::shared().isStarted());
        QCOMPARE(ActionServices::executor, nullptr);
        closeState();
    }
};

TEGU_TEST_GUI_MAIN(TestActionWiring)
#include "test_action_wiring.moc"
