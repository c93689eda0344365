// The chat screen on the real conversation engine, as the application binds them: the input
// goes both ways, a streamed chunk redraws its own row alone, a send and a row's buttons
// reach the engine's operations on the current session.

#include "common/qt_warnings.h"
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"

#include "conversation/conversation_engine.h"
#include "views/chat/chat_screen.h"
#include "views/common/message_list_model.h"

#include <QSignalSpy>
#include <memory>

using namespace tegu;
using Role = Message::MessageRole;
using Confirmation = Message::ToolCallInfo::ConfirmationState;

// Builds a ChatViewState, a ConversationEngine and a ChatScreen around one AppState and checks
// that a change made on one side shows on the other. Each test prepares its sessions first and
// then calls bind(), which wires the three together. Actions enter through the screen's own
// methods, or through the view state's setters where the test plays the engine's part, and results
// are read from the screen, the session or signal spies. The screen finds its engine through a
// static factory, so a second bind() would redirect it, and the returned Bound has to outlive
// every use of the screen.
class TestChatEngineBinding : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    // A state with one current session, the engine on it and the screen bound to it the
    // way the application's factory does.
    struct Bound {
        // Declared first so that it is destroyed last: the engine is constructed with a reference
        // to this object, and members go in reverse order of declaration.
        std::unique_ptr<ChatViewState> view = std::make_unique<ChatViewState>();
        std::unique_ptr<ConversationEngine> engine;
        std::unique_ptr<ChatScreen> screen;
        // Takes the screen down while the engine and the view state still exist, then empties the
        // static factory. Without the second step the factory would keep a lambda holding a
        // pointer to an engine that is destroyed right after this body, and the next test would
        // start with it.
        ~Bound()
        {
            screen.reset();
            ChatScreen::setEngineFactory({});
        }
    };
    // Assembles the parts from the inside out: services, engine, static registrations, and the
    // screen last, so that the state and the factory are already in place when its constructor
    // runs. The sessions should be in the state before the call. builtInTools puts the dispatcher
    // of the real built-in tools into the services, which a test needs when it looks at the tool
    // definitions of a request.
    std::unique_ptr<Bound> bind(AppState& state, bool builtInTools = false)
    {
        auto b = std::make_unique<Bound>();
        ConversationServices services;
        if (builtInTools)
            services.tools = builtInToolDispatcher(state);
        // Comes after the optional dispatcher, so that a chosen one is already set when the gaps
        // are filled.
        services.fillMissing();
        b->engine = std::make_unique<ConversationEngine>(state, *b->view, std::move(services));
        ChatScreen::setAppState(&state);
        ConversationEngine* engine = b->engine.get();
        // The lambda hands out the existing engine instead of making one, so the test and the
        // screen work on the same object. The raw pointer stays good when the Bound is returned,
        // because the engine lives on the heap and only its owner moves.
        ChatScreen::setEngineFactory([engine] { return engine; });
        b->screen = std::make_unique<ChatScreen>();
        return b;
    }

    // Makes an assistant message with a single tool call that has stopped loading and waits for
    // the user's decision. The entry's id is written to entryId, which must not be null; the
    // message's own id and this one together address the card's buttons.
    static Message pending(const QString& tool, QUuid* entryId)
    {
        Message m = test::message(Role::assistant, QString());
        Message::ToolCallInfo call;
        call.id = QUuid::createUuid();
        call.toolName = tool;
        call.query = QStringLiteral("true");
        call.isLoading = false;
        call.confirmationState = Confirmation::pending;
        m.toolCalls = QList<Message::ToolCallInfo>{call};
        *entryId = call.id;
        return m;
    }

    // The screen's button methods take ids as text: upper case, without braces.
    static QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

private slots:
    void initTestCase() { tegu::test::failOnQtWarnings(); }

    void theInputGoesBothWays()
    {
        AppState& s = stateWithSessions({test::session("a")}, true);
        auto b = bind(s);
        // First direction, from editor to view state; the setInputText call further down is the
        // way back.
        b->screen->input()->setText(QStringLiteral("typed"));
        QCOMPARE(b->view->inputText(), QStringLiteral("typed"));
        QVERIFY(b->screen->canSend());
        // the engine empties the input after a send: the editor follows
        b->view->setInputText(QString());
        QCOMPARE(b->screen->input()->text(), QString());
        QVERIFY(!b->screen->canSend());
    }

    void aChunkRedrawsOnlyItsRow()
    {
        Message loading = test::message(Role::assistant, QString());
        loading.isLoading = true;
        AppState& s = stateWithSessions({test::session("a", {test::message(Role::user, "q"), loading})}, true);
        auto b = bind(s);
        MessageListController* list = b->screen->messageList();
        QSignalSpy screenChanged(b->screen.get(), &ChatScreen::engineChanged);
        QSignalSpy rowsChanged(list, &QAbstractItemModel::dataChanged);

        // Starting a stream changes the screen as a whole, so engineChanged is expected here,
        // unlike for the chunk below.
        b->view->setStreaming(loading.id, QString());
        QVERIFY(b->screen->streaming());
        QVERIFY(screenChanged.count() > 0);

        // The start of the stream has already been recorded by the spies; clearing them makes the
        // exact counts below belong to the chunk alone.
        screenChanged.clear();
        rowsChanged.clear();
        b->view->setStreamingContent(QStringLiteral("partial"));
        QCOMPARE(screenChanged.count(), 0); // the rest of the screen stays as it is
        // the rows are the newest first: the answer is row 0
        QCOMPARE(rowsChanged.count(), 1);
        QCOMPARE(rowsChanged.first().at(0).toModelIndex().row(), 0);
        QCOMPARE(rowsChanged.first().at(1).toModelIndex().row(), 0);
        QCOMPARE(list->data(list->index(0), MessageListController::StreamingContentRole).toString(),
                 QStringLiteral("partial"));
        // Row 1 is the user's question, which is not being streamed, so it has no streaming
        // content at all rather than an empty string.
        QVERIFY(!list->data(list->index(1), MessageListController::StreamingContentRole).isValid());

        b->view->setStreaming(std::nullopt, QString());
        QVERIFY(!b->screen->streaming());
        QVERIFY(screenChanged.count() > 0);
    }

    void returnSendsThroughTheEngine()
    {
        // no model chosen: the engine's own answer is the hint to pick one
        AppState& s = stateWithSessions({test::session("a")}, true);
        auto b = bind(s);
        b->screen->input()->setText(QStringLiteral("hello"));
        QVERIFY(b->screen->input()->returnPressed(false)); // Return, no Shift
        // Waits with the event loop running, since the answer may arrive after returnPressed has
        // come back. The two messages are the user's text and the engine's hint.
        QTRY_COMPARE(s.currentSession()->messages.size(), 2);
        const QList<Message> messages = s.currentSession()->messages;
        QCOMPARE(messages.first().content, QStringLiteral("hello"));
        QCOMPARE(messages.last().content, ConversationEngine::kNoModelHint);
        QCOMPARE(b->screen->input()->text(), QString());
    }

    void theSendButtonFollowsTheEngine()
    {
        AIModel picturesModel = test::model(QStringLiteral("vision"));
        picturesModel.supports = {QStringLiteral("text"), QStringLiteral("image")};
        ChatSession session = test::session("a", {test::message(Role::user, "q")});
        // The model is chosen before the session enters the state, and the model list is set
        // before bind(), so the screen starts with an image-capable model.
        session.selectedModelId = picturesModel.id;
        AppState& s = stateWithSessions({session}, true);
        s.setModels({picturesModel});
        auto b = bind(s);
        QSignalSpy changed(b->screen.get(), &ChatScreen::engineChanged);
        QVERIFY(!b->screen->sendButtonEnabled());
        QCOMPARE(b->screen->sendButtonSymbol(), QStringLiteral("paperplane.fill"));
        // an image alone can go with Return but does not enable the button
        QImage picture(4, 4, QImage::Format_RGB32);
        // A QImage made from a size has uninitialised pixels, so it is filled before use.
        picture.fill(Qt::blue);
        b->view->addAttachedImage(picture);
        QVERIFY(b->screen->canSend());
        QVERIFY(!b->screen->sendButtonEnabled());
        b->screen->input()->setText(QStringLiteral("look"));
        QVERIFY(b->screen->sendButtonEnabled());
        // a reply streams: the button stops it
        changed.clear();
        // The id belongs to no message in the session: the button depends on a stream being under
        // way, not on its row. The text is still in the input, so the symbol is what tells stop
        // from send here.
        b->view->setStreaming(QUuid::createUuid(), QString());
        QVERIFY(changed.count() > 0);
        QVERIFY(b->screen->sendButtonEnabled());
        QCOMPARE(b->screen->sendButtonSymbol(), QStringLiteral("stop.fill"));
    }

    void aSendOverTheTokenLimitAlertsOnTheScreen()
    {
        // The session has no model, yet the expected result is the alert and not the hint to pick
        // one: the limit is checked before the model.
        AppState& s = stateWithSessions({test::session("a", {test::message(Role::assistant, QString(40, QLatin1Char('x')))})},
                                        true);
        s.setSessionTokenLimit(5);
        auto b = bind(s);
        QSignalSpy alerted(b->screen.get(), &ChatScreen::alertChanged);
        QVERIFY(!b->screen->alertVisible());
        b->screen->input()->setText(QStringLiteral("abcd"));
        QVERIFY(b->screen->input()->returnPressed(false));
        QVERIFY(alerted.count() > 0);
        QVERIFY(b->screen->alertVisible());
        QCOMPARE(b->screen->alertTitle(), ConversationEngine::kTokenLimitTitle);
        // The figures are the count and the limit. 11 agrees with four characters to a token: 40
        // stored characters give 10 and the typed "abcd" gives 1, which is over the limit of 5.
        QCOMPARE(b->screen->alertText(), ConversationEngine::tokenLimitText(11, 5));
        // nothing was sent; the input stays for the user to shorten
        QCOMPARE(s.currentSession()->messages.size(), 1);
        QCOMPARE(b->screen->input()->text(), QStringLiteral("abcd"));
        b->screen->dismissAlert();
        QVERIFY(!b->screen->alertVisible());
        QCOMPARE(b->screen->alertText(), QString());
    }

    // Three rows expect the chat model to be taken over; only a conversation that already has
    // messages stays without one.
    void aModelAddedInTheSettingsIsTheChatsModel_data()
    {
        QTest::addColumn<bool>("modelBeforeScreen"); // stored already when the screen appears (a restart)
        QTest::addColumn<bool>("begun");             // the conversation has messages
        QTest::addColumn<bool>("agentFirst");        // a local agent stands first in the list
        QTest::addColumn<bool>("adopted");
        QTest::newRow("added while the chat shows") << false << false << false << true;
        QTest::newRow("there at the start") << true << false << false << true;
        QTest::newRow("an agent is never taken") << false << false << true << true;
        QTest::newRow("a conversation under way keeps none") << false << true << false << false;
    }
    void aModelAddedInTheSettingsIsTheChatsModel()
    {
        QFETCH(bool, modelBeforeScreen);
        QFETCH(bool, begun);
        QFETCH(bool, agentFirst);
        QFETCH(bool, adopted);
        const QList<Message> messages = begun ? QList<Message>{test::message(Role::user, "q")} : QList<Message>{};
        AppState& s = stateWithSessions({test::session("a", messages)}, true);
        AIModel agent = test::model(QStringLiteral("acp-local"));
        const AIModel chat = test::model(QStringLiteral("chat"));
        // With the agent in front, taking simply the first entry would choose the wrong model; the
        // comparison with chat.id below catches that.
        const QList<AIModel> models = agentFirst ? QList<AIModel>{agent, chat} : QList<AIModel>{chat};
        // Exactly one of the two setModels calls runs: before bind() the screen finds the models
        // on appearing, after it the screen has to react to the change.
        if (modelBeforeScreen)
            s.setModels(models);
        auto b = bind(s);
        if (!modelBeforeScreen)
            s.setModels(models);
        const std::optional<QUuid> chosen = s.findSession(*s.currentSessionId())->selectedModelId;
        QCOMPARE(chosen, adopted ? std::optional<QUuid>(chat.id) : std::nullopt);
        // once chosen, taking it away in the toolbar holds
        if (adopted) {
            // The session is still empty and the model still in the list, the same conditions
            // under which it was adopted, so this shows that the user's removal is not undone at
            // once.
            b->screen->toolbar()->clearModel();
            QVERIFY(!s.findSession(*s.currentSessionId())->selectedModelId);
        }
    }

    // The tools button counts what the request offers, and the picker ticks the same: a
    // notification without permission and a delegation without sub-agents are offered by none.
    void theToolCountIsWhatTheRequestOffers()
    {
        auto session = test::session("a");
        const QStringList ids{"web-search", "cmd-execute", "todo_write", "system-notification", "delegate-to-subagent"};
        session.selectedToolIds = ids;
        AppState& s = stateWithSessions({session}, true);
        AIModel chat = test::model(QStringLiteral("chat"));
        chat.tool_call = true;
        s.setModels({chat});
        // The model is created after the session was put into the state, so the choice is made on
        // the stored session; changing the local copy would no longer reach it.
        s.modifySession(session.id, AppState::SessionChange::fields, [&](ChatSession& c) { c.selectedModelId = chat.id; });
        QList<Tool> tools;
        for (const QString& id : ids)
            tools.append(test::tool(id, true, true));
        s.setTools(tools);
        auto b = bind(s, true);

        // Asks the engine directly for the definitions of all five picked ids, as the reference
        // for the toolbar and the picker. Three remain, so the pill must show 3 and not 5.
        const ToolDefinitions offered = b->engine->buildTools(QSet<QString>(ids.begin(), ids.end()));
        QVERIFY(offered);
        QStringList names;
        for (const QJsonObject& d : *offered)
            names.append(d.value("function").toObject().value("name").toString());
        // The ids went in as a QSet, which has no fixed order; sorting makes the comparison
        // independent of it.
        names.sort();
        QCOMPARE(names, (QStringList{"cmd_execute", "todo_write", "web_search"}));
        QCOMPARE(b->screen->toolbar()->toolsPillText(), QStringLiteral("工具(3)"));
        QStringList ticked;
        for (const QVariant& g : b->screen->toolPicker()->groups())
            for (const QVariant& t : g.toMap().value("tools").toList())
                if (t.toMap().value("selected").toBool())
                    ticked.append(t.toMap().value("id").toString());
        ticked.sort();
        // The same three tools as above, but by id: the picker says "cmd-execute" where the
        // request says "cmd_execute".
        QCOMPARE(ticked, (QStringList{"cmd-execute", "todo_write", "web-search"}));
    }

    void theCommandsBarFollowsTheRunningCommands()
    {
        AppState& s = stateWithSessions({test::session("a")}, true);
        auto b = bind(s);
        QSignalSpy changed(b->screen.get(), &ChatScreen::runningCommandsChanged);
        QVERIFY(!b->screen->hasRunningCommands());
        QVERIFY(!b->engine->portCheckTimerActive());

        // a command starts: the bar's refresh runs; its ports become rows with addresses
        b->view->setRunningCommandIds({4242});
        QVERIFY(b->screen->hasRunningCommands());
        QVERIFY(b->engine->portCheckTimerActive());
        // Process 7 is not among the running ids, so its port 9000 must not become a row; 4242
        // contributes one row for each of its two ports.
        b->view->setProcessPorts({{4242, {8000, 8001}}, {7, {9000}}});
        const QVariantList rows = b->screen->portRows();
        QCOMPARE(rows.size(), 2); // the ports of a process no longer running are left out
        QCOMPARE(rows.first().toMap().value(QStringLiteral("url")).toString(), QStringLiteral("http://127.0.0.1:8000/"));
        QCOMPARE(rows.last().toMap().value(QStringLiteral("processId")).toLongLong(), 4242);
        // One notification for the running ids and one for the ports.
        QCOMPARE(changed.count(), 2);

        // the last command ends: no rows, no refresh
        b->view->setRunningCommandIds({});
        QVERIFY(!b->screen->hasRunningCommands());
        QVERIFY(!b->engine->portCheckTimerActive());
        // The rows disappear although the test never clears the ports, because no running command
        // is left to own them.
        QVERIFY(b->screen->portRows().isEmpty());
    }

    // Each row names a card's tool, the button pressed on it and the two effects to expect. Only
    // "always allow" also changes the session; the others settle just the one card.
    void rowButtonsReachTheEngine_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("state"); // the card's confirmation state afterwards
        QTest::addColumn<bool>("authorised"); // the session runs commands without asking
        QTest::newRow("reject") << "命令执行" << "reject" << int(Confirmation::rejected) << false;
        QTest::newRow("always allow") << "命令执行" << "always" << int(Confirmation::approved) << true;
        QTest::newRow("screenshot kept") << "网页截图" << "screenshot reject" << int(Confirmation::rejected) << false;
        QTest::newRow("screenshot sent") << "网页截图" << "screenshot approve" << int(Confirmation::approved) << false;
    }

    // Presses one button on a stored pending card and reads the outcome from the session. The
    // final else serves both screenshot rows: "screenshot approve" ends in "approve" and passes
    // true, "screenshot reject" passes false.
    void rowButtonsReachTheEngine()
    {
        QFETCH(QString, tool);
        QFETCH(QString, button);
        QFETCH(int, state);
        QFETCH(bool, authorised);
        QUuid entryId;
        const Message asking = pending(tool, &entryId);
        AppState& s = stateWithSessions({test::session("a", {test::message(Role::user, "q"), asking})}, true);
        auto b = bind(s);
        if (button == QLatin1String("reject"))
            b->screen->confirmTool(idText(asking.id), idText(entryId), false);
        else if (button == QLatin1String("always"))
            b->screen->alwaysApproveTool(idText(asking.id), idText(entryId));
        else
            b->screen->confirmScreenshot(idText(asking.id), idText(entryId), button.endsWith(QLatin1String("approve")));
        // Looked up after the button call, because the state holds its own copy of the message and
        // the local one stays pending. Index 1 is the asking message, behind the question. There
        // is no waiting: the decision has to be recorded by the time the call returns.
        const ChatSession* session = s.findSession(*s.currentSessionId());
        const Message& card = session->messages.at(1);
        QVERIFY(card.toolCalls && !card.toolCalls->isEmpty());
        QCOMPARE(int(*card.toolCalls->first().confirmationState), state);
        // The card carries the tool's display name, while the session's permission is kept under
        // the tool id, so "always" has to get from one to the other.
        QCOMPARE(session->authorizedToolTypes.contains(QStringLiteral("cmd-execute")), authorised);
    }
};

TEGU_TEST_GUI_MAIN(TestChatEngineBinding)
#include "test_chat_engine_binding.moc"
