// The group-chat check and both reply modes as state machines, with a model on a strict
// loopback server: members' runs go through the real action executor, the arbitration call
// through the model client. What each path leaves in the session (replies, placeholders,
// the depth and its notice), how often the chain's completion runs, and the member flags.

#include "actions/action_execution_service.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "common/test_main.h"
#include "group_chat/group_chat_service.h"
#include "platform/log.h"
#include "state/app_state_test_support.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>
#include <memory>

using namespace tegu;
using namespace tegu::test;
using Turn = StrictChatServer::Turn;
using Role = Message::MessageRole;

namespace {

// The default persona 角色 is more than filler: the chaining test recognises the first 小明 by finding
// exactly this persona in the prompt.
ChatMember member(const QString& name, const QString& prompt = QStringLiteral("角色"))
{
    return chatMember(name, prompt);
}

// Both kinds of prompt travel as the last message of a request. The messages array must not be
// empty, since last() needs an element.
QString prompt(const QJsonObject& body)
{
    return body["messages"].toArray().last().toObject()["content"].toString();
}

// Who the request asks: the member's name for a self-judgement prompt, "*" for the arbitration.
QString askedMember(const QJsonObject& body)
{
    const QString p = prompt(body);
    // This phrase occurs in the arbitration prompt only, so it decides the kind before any name is
    // looked for.
    if (p.contains(QStringLiteral("请判断接下来回复")))
        return QStringLiteral("*");
    // The marker 你的角色名称是 is 7 characters long, so from points at the first character of the name.
    // For 小明 the next marker starts 2 characters later and mid() takes exactly those 2.
    const qsizetype from = p.indexOf(QStringLiteral("你的角色名称是")) + 7;
    return p.mid(from, p.indexOf(QStringLiteral("，你的身份描述为")) - from);
}

// Holds member runs until the test lets them go to the real executor (or answers them itself).
class GateExecutor : public ActionExecutionInterface {
public:
    // Keeps a reference to the real executor without owning it; that executor must still exist
    // when releaseAll runs.
    explicit GateExecutor(ActionExecutionInterface& next) : m_next(next) {}
    // Everything needed to start the run later. The action is copied and the completion moved in,
    // but the state is only pointed to, so it has to outlive the hold.
    struct Held {
        Action action;
        AppState* state;
        Completion completion;
    };
    QList<Held> held;
    // Returns without calling the completion, so the service goes on treating the member as busy.
    // This gives a test a stable moment in the middle of a round.
    void executeAction(const Action& action, AppState& state, bool isTemporary, Completion completion) override
    {
        // On failure QVERIFY returns from this function, so a run that is not temporary is
        // recorded as a failure and is not held.
        QVERIFY(isTemporary);
        held.append({action, &state, std::move(completion)});
    }
    void releaseAll()
    {
        // The list is emptied before anything is started. A run requested while these are being
        // passed on is then held as a new entry and does not alter the list being walked.
        const QList<Held> list = std::exchange(held, {});
        for (const Held& h : list)
            m_next.executeAction(h.action, *h.state, true, h.completion);
    }

private:
    ActionExecutionInterface& m_next;
};

// Refuses every run as the executor does when it cannot start one.
class RefusingExecutor : public ActionExecutionInterface {
public:
    // Calls back before returning, so the service gets the refusal inside its own call to
    // executeAction. The text 模型已停用 reappears in the expected log line and in the expected
    // placeholder.
    void executeAction(const Action&, AppState&, bool, Completion completion) override
    {
        completion(Result<ActionExecution, QString>::err(QStringLiteral("模型已停用")));
    }
};

// Counts completions instead of noting that one came, which lets a test show that the chain ended
// once and not twice. Only the latest member list is kept.
struct ChainRecorder {
    int calls = 0;
    QList<ChatMember> received;
    // The callback points at this recorder, so the recorder must stay in place and alive until the
    // chain can no longer call it.
    GroupChatService::Completion completion()
    {
        return [this](QList<ChatMember> members) {
            ++calls;
            received = std::move(members);
        };
    }
    // Runs the event loop until the first completion or 30 seconds. It says nothing about later
    // ones; tests compare calls again afterwards for that.
    bool wait() { return QTest::qWaitFor([this] { return calls > 0; }, 30000); }
};

} // namespace

// Qt Test runs init and cleanup around each slot and each data row, so every case starts with a
// new state, server, executor and service. A case adds a session, starts the chain with
// checkGroupChatReplies, waits on a recorder, and reads the outcome back from the state, the
// server's recorded requests and the log. QObject has to be the first base class, as moc requires.
class TestGroupChatService : public QObject, protected AppStateHarness {
    Q_OBJECT
    std::unique_ptr<StrictChatServer> m_server;
    std::unique_ptr<ActionExecutionService> m_executor;
    // Works with a plain pointer to an executor, so it is declared after m_executor and, as
    // members are destroyed in reverse order, goes first.
    std::unique_ptr<GroupChatService> m_service;
    // A copy of the model given to the state. Changing a field here has no effect until setModels
    // is called again.
    AIModel m_model;

    AppState& state() { return *m_state; }

    // Builds a new service, so the old one's session entries and busy flags are gone. Call it
    // before starting a chain. The executor stays owned by the caller.
    void useExecutor(ActionExecutionInterface* executor)
    {
        GroupChatService::Dependencies deps;
        deps.executor = executor;
        // Shortens the pause before the next round to 20 ms. The fixed waits of 100 ms in the
        // tests below are chosen against this value: an unwanted further round would start well
        // within them.
        deps.recheckDelayMs = 20;
        m_service = std::make_unique<GroupChatService>(state(), deps);
    }

    // A group session with one user message, the model selected and the given depth.
    ChatSession addSession(const QList<ChatMember>& members, std::optional<qint64> depth = std::nullopt,
                           bool withModel = true)
    {
        // The returned session is a snapshot taken at creation. Its id stays useful, but messages
        // and depth must be read through current(), as the chain changes the state's copy.
        ChatSession s = session(QStringLiteral("群聊"), {message(Role::user, QStringLiteral("大家好"))});
        s.isGroupChat = true;
        s.members = members;
        s.toolDepth = depth;
        // Leaving the model out gives a session without any selected model, which the tests for
        // missing models need.
        if (withModel)
            s.selectedModelId = m_model.id;
        QList<ChatSession> list = state().chatSessions();
        list.prepend(s);
        state().setChatSessions(list);
        return s;
    }

    // The id must belong to a session in the state, because the lookup result is dereferenced
    // directly.
    const ChatSession& current(const QUuid& id) { return *state().findSession(id); }

    // A name marks a message as a member's reply or placeholder; the opening user message has none
    // and is left out. The copies returned let a test compare a placeholder with what later stands
    // in its place.
    QList<Message> named(const QUuid& id)
    {
        QList<Message> out;
        for (const Message& m : current(id).messages)
            if (m.name)
                out.append(m);
        return out;
    }

    // Counts the requests received so far, so it is a moving number while runs are active. Pass
    // "*" for the arbitration calls.
    int requestsFor(const QString& who)
    {
        int n = 0;
        for (const QJsonObject& b : m_server->bodies())
            n += askedMember(b) == who;
        return n;
    }

private slots:
    void init()
    {
        startState();
        m_server = std::make_unique<StrictChatServer>();
        QVERIFY(m_server->listen());
        m_model = model(QStringLiteral("group-model"));
        m_model.address = m_server->url();
        m_model.token = QStringLiteral("sk-test");
        state().setModels({m_model});
        // High enough that the chains below end for the reason under test; cases about the limit
        // set a lower one themselves.
        state().setMaxCallDepth(10);
        m_executor = std::make_unique<ActionExecutionService>();
        useExecutor(m_executor.get());
    }
    void cleanup()
    {
        // The order matters. Dropping the service first stops new rounds, then the runs still
        // active are waited for, because they use the executor, the server and the state that are
        // taken down next.
        m_service.reset();
        QTRY_COMPARE_WITH_TIMEOUT(m_executor->runningCount(), 0, 30000);
        m_executor.reset();
        m_server.reset();
        closeState();
    }

    void earlyExits_data()
    {
        QTest::addColumn<QStringList>("memberNames");
        QTest::addColumn<int>("sessionKind"); // 0 normal, 1 unknown id, 2 no messages
        QTest::addColumn<std::optional<qint64>>("depth");
        QTest::addColumn<qint64>("maxDepth");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("notice");
        const std::optional<qint64> absent;

        // The session id is unknown here as well, yet the line about members is expected: the
        // empty list is checked before the session is looked up.
        QTest::newRow("no members") << QStringList{} << 1 << absent << qint64(10)
                                    << "[GroupChatService] No chat members to check" << false;
        // The user is not someone the service can ask, so a list holding only users leaves nobody
        // available and ends with the same line as a list of busy members.
        QTest::newRow("only the user member")
            << QStringList{"用户", "用户"} << 0 << absent << qint64(10)
            << "[GroupChatService] All members are currently calling, skipping check" << false;
        QTest::newRow("unknown session") << QStringList{"小明"} << 1 << absent << qint64(10)
                                         << "[GroupChatService] Session not found for id: " << false;
        QTest::newRow("no messages") << QStringList{"小明"} << 2 << absent << qint64(10)
                                     << "[GroupChatService] No messages to check" << false;
        // The limit is inclusive: at depth 3 with limit 3 no further round starts.
        QTest::newRow("depth equal to the limit") << QStringList{"小明"} << 0 << std::optional<qint64>(3) << qint64(3)
                                                  << "[GroupChatService] Call depth limit reached: 3 >= 3" << true;
        // An absent depth counts as 0, so limit 0 stops even the first round (0 >= 0).
        QTest::newRow("absent depth at limit 0") << QStringList{"小明"} << 0 << absent << qint64(0)
                                                 << "[GroupChatService] Call depth limit reached: 0 >= 0" << true;
    }
    void earlyExits()
    {
        QFETCH(QStringList, memberNames);
        QFETCH(int, sessionKind);
        QFETCH(std::optional<qint64>, depth);
        QFETCH(qint64, maxDepth);
        QFETCH(QString, line);
        QFETCH(bool, notice);
        QList<ChatMember> members;
        for (const QString& n : memberNames)
            members.append(member(n));
        state().setMaxCallDepth(maxDepth);
        ChatSession s = addSession(members, depth);
        // addSession puts in an opening message, so the case without messages has to clear it
        // afterwards.
        if (sessionKind == 2)
            state().modifySession(s.id, AppState::SessionChange::whole, [](ChatSession& x) { x.messages.clear(); });
        // For kind 1 the check gets an id the state does not have, while the session s still
        // exists and can be checked for being left alone.
        const QUuid id = sessionKind == 1 ? QUuid::createUuid() : s.id;
        const qsizetype before = current(s.id).messages.size();

        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, id, members, chain.completion());
        // Called at once, before the notice is in the session.
        QCOMPARE(chain.calls, 1);
        QVERIFY(chain.received.isEmpty());
        // The notice is added later through the event loop, so at this point the message count
        // must still be the old one, even in the rows that expect a notice.
        QCOMPARE(current(s.id).messages.size(), before);
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        if (notice) {
            QTRY_COMPARE(current(s.id).messages.size(), before + 1);
            const Message& n = current(s.id).messages.last();
            QCOMPARE(n.role, Role::user);
            // The notice text is in displayMsg and the content is empty. Messages with empty
            // content give no transcript line, so the notice does not show up in a later prompt.
            QCOMPARE(n.content, QString());
            QCOMPARE(n.displayMsg, std::optional<QString>(GroupChatService::depthLimitNotice(maxDepth)));
            QVERIFY(n.displayMsg->startsWith(QStringLiteral("抱歉，当前会话已达到最大调用深度（%1），").arg(maxDepth)));
            // Stopping at the limit does not touch the depth; an absent depth is still absent and
            // not turned into 0.
            QCOMPARE(current(s.id).toolDepth, depth);
        } else {
            // Lets queued work run first. Without it an unchanged count would only show that a
            // notice had not arrived yet.
            QTest::qWait(0);
            QCoreApplication::processEvents();
            QCOMPARE(current(s.id).messages.size(), before);
        }
        QCOMPARE(m_server->requestCount(), 0);
        QCOMPARE(chain.calls, 1);
    }

    // Self-judgement: 小明 speaks in the first round only, 小红 always answers null, the user
    // member is never asked; a second member named 小明 is asked on its own, each round, and
    // stays silent; the chain ends on the silent second round.
    void autoRoundsChainUntilNobodyReplies()
    {
        // Shared with the server's handler, which stays installed until cleanup, after this
        // function has returned. A plain local captured by reference could be gone by then.
        auto firstAsked = std::make_shared<int>(0); // the first 小明's requests
        m_server->answerWith([firstAsked](const QJsonObject& body, int) {
            const QString who = askedMember(body);
            // The opening curly quote is part of the match, so “另一个角色” of the second 小明 does not
            // fit. The counter comes last in the condition and therefore rises only for the first
            // 小明, whose first request gets the one real answer.
            if (who == QStringLiteral("小明") && prompt(body).contains(QStringLiteral("你的身份描述为：“角色”"))
                && ++*firstAsked == 1)
                return Turn::text(QStringLiteral("  大家好，我是小明\n"), 30, 7);
            // Uses two spellings of silence, bare NULL and quoted null, so that both pass through
            // the service and not only through the reader of answers.
            return Turn::text(who == QStringLiteral("小红") ? QStringLiteral("NULL") : QStringLiteral("\"null\""), 5, 1);
        });
        const QList<ChatMember> members{member("用户"), member("小明"), member("小红"), member("小明", "另一个角色")};
        const ChatSession s = addSession(members);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QCOMPARE(chain.calls, 1);
        QVERIFY(chain.received.isEmpty()); // the last round's list
        QCOMPARE(*firstAsked, 2);
        // Two rounds with two members of this name make 4 requests: sharing a name does not merge
        // them. 小红 is asked once per round, which gives 2.
        QCOMPARE(requestsFor("小明"), 4);
        QCOMPARE(requestsFor("小红"), 2);
        QCOMPARE(requestsFor("用户"), 0);
        QVERIFY(m_server->violations().isEmpty());
        // Member runs use the executor's own temperature; the 0.7 given to the check is not what
        // reaches the server here.
        QCOMPARE(m_server->bodies().first()["temperature"].toDouble(), ActionExecutionService::kTemperature);

        const QList<Message> replies = named(s.id);
        QCOMPARE(replies.size(), 1);
        // The model answered with leading blanks and a line feed; the stored message is the
        // trimmed text.
        QCOMPARE(replies[0].content, QStringLiteral("大家好，我是小明"));
        QCOMPARE(replies[0].name, std::optional<QString>("小明"));
        QCOMPARE(replies[0].role, Role::assistant);
        QCOMPARE(replies[0].inputTokens, std::optional<qint64>(30));
        QCOMPARE(replies[0].outputTokens, std::optional<qint64>(7));
        // Counted per reply and not per round or request: an absent depth became 1 with the only
        // reply, and the silent second round added nothing.
        QCOMPARE(current(s.id).toolDepth, std::optional<qint64>(1));
        QVERIFY(log.contains("[GroupChatService] Auto reply check completed. 0 members replied."));
        // The second round's prompt shows the reply under the member's name.
        QVERIFY(prompt(m_server->bodies().last()).contains(QStringLiteral("小明说：\" 大家好，我是小明 \"")));
        // Once the chain is over no member may stay marked as busy, or later checks would skip
        // that member.
        for (const ChatMember& m : members)
            QVERIFY(!m_service->isCalling(s.id, m.id));
        // Nothing of the conversation reaches the log.
        for (const QString& l : log.lines().filter(QStringLiteral("[GroupChatService]")))
            QVERIFY2(!l.contains(QStringLiteral("大家好")), qPrintable(l));
    }

    // Limit 3 at depth 2, both members reply: the depth goes to 4 and the chain stops with both.
    void autoRoundStopsAtTheLimitWithItsReplies()
    {
        m_server->answerWith([](const QJsonObject& body, int) { return Turn::text(askedMember(body) + "说话"); });
        state().setMaxCallDepth(3);
        const QList<ChatMember> members{member("甲"), member("乙")};
        // Depth 2 is below limit 3, so the round starts for both members. Each reply adds one,
        // giving 4, one above the limit: in this mode the limit is compared before a round and
        // after it, not between two replies of the same round.
        const ChatSession s = addSession(members, 2);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QCOMPARE(chain.calls, 1);
        // Only the number of members is compared; the order in which they are handed over is left
        // open.
        QCOMPARE(memberNames(chain.received).size(), 2);
        QCOMPARE(current(s.id).toolDepth, std::optional<qint64>(4));
        QCOMPARE(named(s.id).size(), 2);
        QVERIFY(log.contains("[GroupChatService] Call depth limit reached, stopping further checks"));
        // Two requests are one round, so no member was asked again after the limit was reached.
        QCOMPARE(m_server->requestCount(), 2);
    }

    // A failed model call comes back without results; a refused run as an error: both silent.
    void autoFailuresStaySilent()
    {
        // The server answers with an HTTP error, so the run itself starts and then comes back
        // empty. The second half of the test covers a run that does not start at all.
        m_server->answerWith([](const QJsonObject&, int) { return Turn::error(500); });
        const QList<ChatMember> members{member("甲")};
        const ChatSession s = addSession(members);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QVERIFY(log.contains("[GroupChatService] 甲 did not provide valid response"));

        RefusingExecutor refusing;
        useExecutor(&refusing);
        // A second recorder keeps the two chains apart, so its count of 1 cannot be owed to the
        // first.
        ChainRecorder second;
        m_service->checkGroupChatReplies(0.7, s.id, members, second.completion());
        QVERIFY(second.wait());
        QVERIFY(log.contains("[GroupChatService] Failed to execute auto reply check for 甲: 模型已停用"));
        QCOMPARE(second.calls, 1);
        QVERIFY(named(s.id).isEmpty());
        // Neither kind of failure counts as a reply, so the depth was not even created.
        QCOMPARE(current(s.id).toolDepth, std::nullopt);
        QVERIFY(!m_service->isCalling(s.id, members[0].id));
    }

    // The session is cleared (its entry dropped) while a member works: the late result leaves
    // no flag entry behind and the chain still completes once.
    void clearedSessionMidRound()
    {
        GateExecutor gate(*m_executor);
        useExecutor(&gate);
        m_server->answerWith([](const QJsonObject&, int) { return Turn::text("回答"); });
        state().setMaxCallDepth(1); // the reply reaches the limit: no re-check makes a new entry
        const QList<ChatMember> members{member("甲")};
        const ChatSession s = addSession(members);
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        // No event loop has run yet, so the member's run is requested before checkGroupChatReplies
        // returns.
        QCOMPARE(gate.held.size(), 1);
        QVERIFY(m_service->isCalling(s.id, members[0].id));
        // Clearing takes two steps: the messages go from the state, then the service is told to
        // forget its entry. The session itself remains, so the late reply still has a place to go.
        state().modifySession(s.id, AppState::SessionChange::whole, [](ChatSession& x) { x.messages.clear(); });
        m_service->removeSession(s.id);
        gate.releaseAll();
        QVERIFY(chain.wait());
        // Gives a second completion or a newly made entry time to appear before both are ruled
        // out.
        QTest::qWait(100);
        QCOMPARE(chain.calls, 1);
        QCOMPARE(memberNames(chain.received), QStringList{"甲"});
        QVERIFY(!m_service->hasSessionEntry(s.id));
        QCOMPARE(current(s.id).messages.size(), 1); // the reply, in the cleared session
    }

    // Limit 4 at depth 2, three named: two placeholders, the third stops at its own depth check,
    // and the completion gets all three at once. One answers null (its placeholder goes), the
    // other fills its placeholder.
    void arbitrationDepthArithmetic()
    {
        state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        state().setMaxCallDepth(4);
        // The arbiter's answer is out of member order and has 甲 twice. The completion is still
        // expected to receive 甲, 乙, 丙, each once and in list order.
        m_server->answerWith([](const QJsonObject& body, int) {
            const QString who = askedMember(body);
            if (who == "*")
                return Turn::text("[\"丙\", \"甲\", \"乙\", \"甲\"]");
            return Turn::text(who == "甲" ? QStringLiteral("我来回答") : QStringLiteral("null"), 11, 4);
        });
        const QList<ChatMember> members{member("甲"), member("乙"), member("丙")};
        // Each placeholder raises the depth when it is made: 甲 takes it from 2 to 3, 乙 from 3 to
        // 4, and 丙 then meets 4 >= 4 and gets neither placeholder nor run.
        const ChatSession s = addSession(members, 2);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.3, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QCOMPARE(memberNames(chain.received), (QStringList{"甲", "乙", "丙"}));
        QCOMPARE(current(s.id).toolDepth, std::optional<qint64>(4));
        QList<Message> placeholders = named(s.id);
        QCOMPARE(placeholders.size(), 2);
        QCOMPARE(placeholders[0].name, std::optional<QString>("甲"));
        QCOMPARE(placeholders[1].name, std::optional<QString>("乙"));
        // Still loading although the completion has run: in arbitration mode the chain reports who
        // was named and does not wait for the answers.
        QVERIFY(placeholders[0].isLoading);
        QCOMPARE(log.lines().filter("[GroupChatService] Call depth limit reached for 丙: 4 >= 4").size(), 1);
        QVERIFY(log.contains("[GroupChatService] Call depth limit reached, stopping further checks"));
        // The first request is the arbitration call. It carries the temperature passed to the
        // check, unlike the members' runs.
        QCOMPARE(m_server->bodies().first()["temperature"].toDouble(), 0.3);

        // Both runs have to finish: 乙 answers null and loses the placeholder, while 甲 turns from
        // loading into a finished message.
        QTRY_VERIFY_WITH_TIMEOUT(named(s.id).size() == 1 && !named(s.id)[0].isLoading, 30000);
        const Message reply = named(s.id)[0];
        QCOMPARE(reply.content, QStringLiteral("我来回答"));
        QCOMPARE(reply.inputTokens, std::optional<qint64>(11));
        // The same id shows that the placeholder was filled in place and not replaced by a new
        // message.
        QCOMPARE(reply.id, placeholders[0].id);
        QCOMPARE(current(s.id).toolDepth, std::optional<qint64>(4)); // the removed one is not given back
        QCOMPARE(requestsFor("甲"), 1);
        QCOMPARE(requestsFor("丙"), 0);
        QTRY_VERIFY(!m_service->isCalling(s.id, members[0].id) && !m_service->isCalling(s.id, members[1].id));
        QCOMPARE(chain.calls, 1);
    }

    // A quit while two named members reply: both placeholders are stored with the notice under
    // their names, nothing loading; their answers, arriving afterwards, change nothing, and a
    // check after it starts no round.
    void interruptLeavesRepliesInterruptedUnderTheirNames()
    {
        state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        m_server->answerWith([](const QJsonObject& body, int) {
            return Turn::text(askedMember(body) == "*" ? QStringLiteral("[\"甲\", \"乙\"]") : QStringLiteral("我来回答"));
        });
        GateExecutor gate(*m_executor);
        useExecutor(&gate);
        const QList<ChatMember> members{member("用户"), member("甲"), member("乙")};
        const ChatSession s = addSession(members);
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.5, s.id, members, chain.completion());
        QVERIFY(chain.wait()); // the re-check finds both busy
        // Both runs must be held before the interruption, otherwise it would act on members that
        // are not working yet.
        QTRY_COMPARE(gate.held.size(), 2);
        QCOMPARE(named(s.id).size(), 2);

        const QString notice = QStringLiteral("回答已中断");
        m_service->interruptAll(notice);
        // Gives the names only if every reply is finished, empty and carries the notice. A single
        // one that differs yields an empty list, so one comparison checks the state of the
        // messages, the names and their order.
        const auto interrupted = [&] {
            const QList<Message> replies = named(s.id);
            QStringList names;
            for (const Message& m : replies) {
                if (m.isLoading || !m.content.isEmpty() || m.displayMsg != notice)
                    return QStringList{};
                names.append(*m.name);
            }
            return names;
        };
        // Compared directly after interruptAll, without running the event loop: the placeholders
        // must be settled by the time the call returns, as a quitting program may not process
        // further events.
        QCOMPARE(interrupted(), (QStringList{"甲", "乙"}));
        // The opening message and the two placeholders; the interruption adds no message of its
        // own.
        QCOMPARE(current(s.id).messages.size(), 3);

        gate.releaseAll();
        // The late answers must really be requested and finished before the next comparison.
        // Without these waits unchanged messages would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(requestsFor("甲") + requestsFor("乙"), 2, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_executor->runningCount(), 0, 30000);
        QTest::qWait(100);
        QCOMPARE(interrupted(), (QStringList{"甲", "乙"}));
        QCOMPARE(current(s.id).messages.size(), 3);

        ChainRecorder after;
        m_service->checkGroupChatReplies(0.5, s.id, members, after.completion());
        QVERIFY(after.wait());
        QVERIFY(after.received.isEmpty());
        QTest::qWait(100);
        // Still the one arbitration call from before the interruption. The later check completes
        // with an empty list and does not ask the model.
        QCOMPARE(requestsFor("*"), 1);
        QCOMPARE(gate.held.size(), 0);
    }

    // A member's run offers the session's tools only to a model whose tool calls are on, in
    // both reply modes (the arbitration call itself never offers any).
    void memberRunsOfferToolsOnlyToAModelThatTakesThem_data()
    {
        QTest::addColumn<bool>("arbitration");
        QTest::addColumn<bool>("toolCall");
        QTest::newRow("self-judgement, tool calls on") << false << true;
        QTest::newRow("self-judgement, tool calls off") << false << false;
        QTest::newRow("arbitration, tool calls on") << true << true;
        QTest::newRow("arbitration, tool calls off") << true << false;
    }
    void memberRunsOfferToolsOnlyToAModelThatTakesThem()
    {
        QFETCH(bool, arbitration);
        QFETCH(bool, toolCall);
        m_model.tool_call = toolCall;
        // The state holds its own copy of the model, so the changed tool setting has to be handed
        // over again.
        state().setModels({m_model});
        if (arbitration)
            state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        // the arbiter names 甲 once, then nobody
        m_server->answerWith([this](const QJsonObject& body, int) {
            if (askedMember(body) != "*")
                return Turn::text(QStringLiteral("null"));
            // The request being answered is already counted, so 1 means the first arbitration. 甲
            // answers null and is free again, and the empty list given to later arbitrations keeps
            // the chain from naming 甲 without end.
            return Turn::text(requestsFor("*") == 1 ? QStringLiteral("[\"甲\"]") : QStringLiteral("[]"));
        });
        const QList<ChatMember> members{member("甲")};
        const ChatSession s = addSession(members);
        state().modifySession(s.id, AppState::SessionChange::fields,
                              [](ChatSession& x) { x.selectedToolIds = {"web-search", "memory-update"}; });
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor("甲") == 1, 30000);
        // Waits for running work to end so that the list of requests is complete before it is
        // walked.
        QTRY_COMPARE_WITH_TIMEOUT(m_executor->runningCount(), 0, 30000);
        for (const QJsonObject& body : m_server->bodies()) {
            const bool member = askedMember(body) == "甲";
            // The key itself must be absent when tools are not offered; an empty array would fail
            // here. Arbitration requests must lack it even if the model takes tool calls.
            QCOMPARE(body.contains("tools"), member && toolCall);
            if (body.contains("tools"))
                QVERIFY(!body["tools"].toArray().isEmpty());
        }
        QVERIFY(m_server->violations().isEmpty());
    }

    void arbitrationEndsTheChain_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("line");
        // Shows the strict reader at work in the service: an array that would be usable without
        // its fence ends the chain instead of being repaired.
        QTest::newRow("fenced array") << "```json\n[\"甲\"]\n```" << "[GroupChatService] Failed to parse AI response";
        QTest::newRow("nobody known") << "[\"甲甲\"]" << "[GroupChatService] Identified 0 members to reply";
        QTest::newRow("empty list") << "[]" << "[GroupChatService] Available members to reply: []";
        // The name does match a member of the session, so this ends at a later step than an
        // unknown name: the user is taken out when the available members are picked.
        QTest::newRow("the user member") << "[\"用户\"]" << "[GroupChatService] Available members to reply: []";
        // The names are the model's words: a line feed in one cannot start a forged line.
        QTest::newRow("a name with a line feed") << "[\"甲\\n[GroupChatService] 乙\"]"
                                                 << "[GroupChatService] Members to reply: [\"甲\\n[GroupChatService] 乙\"]";
    }
    void arbitrationEndsTheChain()
    {
        QFETCH(QString, answer);
        QFETCH(QString, line);
        // The doubled backslash in the table reaches the server as a JSON escape, so parsing
        // yields a name with a real line feed. The expected log line has it escaped again.
        m_server->answerWith([answer](const QJsonObject&, int) { return Turn::text(answer); });
        const QList<ChatMember> members{member("用户"), member("甲")};
        const ChatSession s = addSession(members);
        state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        // Five times the re-check delay, so a second completion or another request would have
        // shown up by now.
        QTest::qWait(100);
        QCOMPARE(chain.calls, 1);
        QVERIFY(chain.received.isEmpty());
        // Only the arbiter was asked. Together with the unchanged message count and the absent
        // depth this shows that no placeholder was made and taken back.
        QCOMPARE(m_server->requestCount(), 1);
        QCOMPARE(current(s.id).messages.size(), 1);
        QCOMPARE(current(s.id).toolDepth, std::nullopt);
        QVERIFY(!m_service->isCalling(s.id, members[0].id));
    }

    // The re-check half a second later finds the only member still busy and ends the chain.
    void arbitrationRecheckWhileEveryoneIsBusy()
    {
        GateExecutor gate(*m_executor);
        useExecutor(&gate);
        m_server->answerWith([](const QJsonObject& body, int) {
            return askedMember(body) == "*" ? Turn::text("[\"甲\"]") : Turn::text("稍后回答");
        });
        const QList<ChatMember> members{member("甲")};
        const ChatSession s = addSession(members);
        state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        // The chain completes while the only run is still held, so the completion cannot depend on
        // the reply arriving.
        QVERIFY(chain.wait());
        QVERIFY(log.contains("[GroupChatService] All members are currently calling, skipping check"));
        QVERIFY(chain.received.isEmpty());
        // Still the one run from the first round: a busy member is not started a second time.
        QCOMPARE(gate.held.size(), 1);
        QVERIFY(named(s.id).at(0).isLoading);
        gate.releaseAll();
        QTRY_VERIFY_WITH_TIMEOUT(!named(s.id).at(0).isLoading, 30000);
        QCOMPARE(named(s.id).at(0).content, QStringLiteral("稍后回答"));
        // The late reply fills its placeholder but does not start or report another chain.
        QCOMPARE(chain.calls, 1);
        QTRY_VERIFY(!m_service->isCalling(s.id, members[0].id));
    }

    // A placeholder whose run fails stays in the session with a text saying so, in contrast to a
    // null answer, which removes it. The token column tells a run that took place and used nothing
    // (0) from one that did not start (absent).
    void placeholderOutcomes_data()
    {
        QTest::addColumn<int>("kind"); // 0 refused run, 1 failed model call, 2 no session model
        QTest::addColumn<QString>("content");
        QTest::addColumn<std::optional<qint64>>("inputTokens");
        QTest::newRow("refused") << 0 << QStringLiteral("回复失败: 模型已停用") << std::optional<qint64>();
        QTest::newRow("model call failed") << 1 << QStringLiteral("撤回了一条消息") << std::optional<qint64>(0);
        QTest::newRow("no session model") << 2 << QStringLiteral("无法获取模型信息") << std::optional<qint64>();
    }
    void placeholderOutcomes()
    {
        QFETCH(int, kind);
        QFETCH(QString, content);
        QFETCH(std::optional<qint64>, inputTokens);
        RefusingExecutor refusing;
        if (kind == 0)
            useExecutor(&refusing);
        m_server->answerWith([](const QJsonObject& body, int) {
            return askedMember(body) == "*" ? Turn::text("[\"甲\"]") : Turn::error(500);
        });
        state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        // Arbitration gets a model of its own so that it still works in kind 2, where the session
        // has none. The chain can then get as far as the member's run, which is where the missing
        // model is meant to show.
        state().setArbitrationModelMode(AppState::ArbitrationModelMode::custom);
        state().setCustomArbitrationModelId(m_model.id);
        // With limit 1 the single placeholder already reaches the limit, so the chain ends there
        // with 甲 and no re-check asks the arbiter again.
        state().setMaxCallDepth(1);
        const QList<ChatMember> members{member("甲")};
        const ChatSession s = addSession(members, std::nullopt, kind != 2);
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        QVERIFY(chain.wait());
        QCOMPARE(memberNames(chain.received), QStringList{"甲"});
        QTRY_VERIFY_WITH_TIMEOUT(!named(s.id).isEmpty() && !named(s.id)[0].isLoading, 30000);
        QCOMPARE(named(s.id)[0].content, content);
        QCOMPARE(named(s.id)[0].inputTokens, inputTokens);
        // The depth rose with the placeholder and stays at 1 in all three kinds, although no real
        // reply came.
        QCOMPARE(current(s.id).toolDepth, std::optional<qint64>(1));
        QTRY_VERIFY(!m_service->isCalling(s.id, members[0].id));
        QCOMPARE(chain.calls, 1);
    }

    void arbitrationWithoutModel_data()
    {
        QTest::addColumn<int>("mode"); // 0 session without a model, 1 custom absent, 2 custom deleted
        QTest::newRow("session") << 0;
        QTest::newRow("custom absent") << 1;
        QTest::newRow("custom deleted") << 2;
    }
    void arbitrationWithoutModel()
    {
        QFETCH(int, mode);
        state().setGroupChatReplyMode(AppState::GroupChatReplyMode::arbitration);
        state().setArbitrationModelMode(mode ? AppState::ArbitrationModelMode::custom : AppState::ArbitrationModelMode::session);
        // A random id that matches no model in the state plays the part of a deleted one.
        if (mode == 2)
            state().setCustomArbitrationModelId(QUuid::createUuid());
        const QList<ChatMember> members{member("甲")};
        // Only mode 0 lacks a session model. In modes 1 and 2 the session has a usable one, and
        // the expected stop shows that custom mode does not fall back to it.
        const ChatSession s = addSession(members, std::nullopt, mode != 0);
        LogCapture log;
        ChainRecorder chain;
        m_service->checkGroupChatReplies(0.7, s.id, members, chain.completion());
        // Checked without waiting: a missing model is noticed before any request, so the
        // completion runs inside the call.
        QCOMPARE(chain.calls, 1);
        QVERIFY(chain.received.isEmpty());
        QVERIFY(log.contains("[GroupChatService] No arbitration model available"));
        QCOMPARE(m_server->requestCount(), 0);
    }
};

// As the class with Q_OBJECT is declared in this .cpp file, its generated code has to be included
// after it.
TEGU_TEST_MAIN(TestGroupChatService)
#include "test_group_chat_service.moc"
