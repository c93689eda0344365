// Tool-call rounds with fakes: two-round runs, the order of answers, approvals and
// rejections, the background path, the depth limit, and the pairing of every call with
// exactly one answer in the next request.

#include "common/test_main.h"
#include "common/wait.h"
#include "conversation/engine_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

namespace {

// Drives the conversation engine through scripted turns: a test sends user text, answers a model
// request by its index, finishes tool calls by theirs, then checks both the stored messages and
// what the next request carries. The two indexes count through the whole test, and an approved
// call is dispatched again under a new index instead of reusing its first one. Small helpers
// flatten message lists into strings, so order and pairing can be compared at once. Engine work
// may pass through the event loop, so tests wait for a condition, or settle before checking that
// nothing more happened. The pairing test alone needs no session and calls the pairing function
// directly.
APIResponse::ToolCall call(const QString& id, const QString& name, const QString& arguments = QStringLiteral("{}"))
{
    return {id, name, arguments};
}

// role:tool_call_id for tool messages, role alone for the rest.
QStringList shape(const QList<Message>& messages)
{
    // A user message, an assistant asking for a and b, and the answer to a come out as "user",
    // "assistant[a,b]", "tool:a", so a wrong order or a missing answer shows up as a plain string
    // difference.
    QStringList out;
    for (const Message& m : messages) {
        QString s = Message::rawValue(m.role);
        // A tool message without an id prints as "tool:-", which fails the comparison instead of
        // reading an empty optional.
        if (m.role == Message::MessageRole::tool)
            s += QLatin1Char(':') + m.tool_call_id.value_or(QStringLiteral("-"));
        // A list that is present but empty still prints "[]", so it is told apart from a message
        // that has no list at all.
        if (m.originToolCalls) {
            QStringList ids;
            for (const auto& c : *m.originToolCalls)
                ids.append(c.id);
            s += QLatin1Char('[') + ids.join(QLatin1Char(',')) + QLatin1Char(']');
        }
        out.append(s);
    }
    return out;
}

// Keeps the order of the given list. Stored messages and request messages can order the same
// answers differently, so it matters which of the two a test passes in.
QStringList toolContents(const QList<Message>& messages)
{
    QStringList out;
    for (const Message& m : messages)
        if (m.role == Message::MessageRole::tool)
            out.append(m.content);
    return out;
}

// Two passes, so that an event queued while the first pass runs is delivered as well. It waits for
// no condition, which suits checks that something did not happen; where a request is expected,
// waitUntil is used.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

// Lets the pairing table carry a message list as a column value. The macro has to stand outside
// any namespace, hence the full type name.
Q_DECLARE_METATYPE(QList<tegu::Message>)

class TestConversationTools : public QObject, EngineFixture {
    Q_OBJECT

    // The assistant message that asked for tools (the last one that carries calls).
    const Message& askingMessage()
    {
        // Searching from the end finds the newest round when a run has several. The result refers
        // to an element of the list and is no copy, so fetch it again after the session changes.
        const QList<Message>& all = current().messages;
        for (qsizetype i = all.size() - 1; i >= 0; --i)
            if (all.at(i).originToolCalls)
                return all.at(i);
        // With no asking message the last one is returned, which requires a list that is not
        // empty.
        return all.last();
    }
    // Reads the stored session, not a request, and returns copies, so the result stays usable
    // while the session goes on changing.
    QList<Message> toolMessages()
    {
        QList<Message> out;
        for (const Message& m : current().messages)
            if (m.role == Message::MessageRole::tool)
                out.append(m);
        return out;
    }
    // Translates the model's call id into the id of its card entry, through the "messageid" value
    // kept in the entry's infos. The engine's handlers take the entry id, while tool messages are
    // paired by the call id. Without a match the result is empty.
    QString entryIdOf(const QString& callId)
    {
        for (const auto& e : askingMessage().toolCalls.value_or(QList<Message::ToolCallInfo>()))
            if (e.infos && e.infos->value(QStringLiteral("messageid")) == callId)
                return e.id.toString(QUuid::WithoutBraces).toUpper();
        return {};
    }
    QString askingIdText() { return askingMessage().id.toString(QUuid::WithoutBraces).toUpper(); }
    // A send whose answer asks for one command ("k1") that waits for the user's approval.
    void commandAwaitingApproval(const QString& arguments)
    {
        send(QStringLiteral("运行"));
        // Both the request and the tool call are addressed by index 0, so this helper works only
        // as the first exchange of a test.
        fakes.model->answer(0, toolReply({call("k1", "cmd_execute", arguments)}));
        fakes.tools->askApproval(0);
        settle();
    }

private slots:
    // Follows one question to its final text over three requests. Requests 0 and 1 are answered
    // with calls and request 2 with text; tool call 0 belongs to the first round, 1 and 2 to the
    // second.
    void twoRoundRun()
    {
        start();
        send(QStringLiteral("查一查"));
        fakes.model->answer(0, toolReply({call("call_1", "web_search", R"({"query":"天气"})")}));
        // While its tools run, the asking message shows a status text and counts as loading. Both
        // are taken back once the round is complete, as checked further down.
        QCOMPARE(lastMessage().content, QStringLiteral("正在调用工具..."));
        QVERIFY(lastMessage().isLoading);
        QVERIFY(screen->isStreaming()); // the round runs: stop stays offered
        // The entry is filled from the call itself: the query is read out of the JSON arguments,
        // and the call id is kept so that a later result or decision can be matched to this entry.
        const auto entries = lastMessage().toolCalls.value();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().toolName, toolDisplayName(QStringLiteral("web_search")));
        QCOMPARE(entries.first().query, QStringLiteral("天气"));
        QCOMPARE(entries.first().infos->value("messageid"), QStringLiteral("call_1"));
        QCOMPARE(fakes.tools->calls.size(), 1);
        // A first dispatch goes out unconfirmed; the flag is set only on the rerun that follows
        // the user's approval.
        QVERIFY(!fakes.tools->calls.first().confirmed);

        fakes.tools->finish(0, QStringLiteral("晴"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        QCOMPARE(askingMessage().content, QString());
        QVERIFY(!askingMessage().isLoading);
        // The session by now also holds an empty placeholder for the coming answer. The request
        // leaves it out and ends with the tool's answer.
        QCOMPARE(shape(fakes.model->last().messages),
                 (QStringList{"user", "assistant[call_1]", "tool:call_1"}));
        QCOMPARE(toolContents(fakes.model->last().messages), QStringList{"晴"});
        // user 0, placeholder +1, tool message +1, next placeholder +1
        QCOMPARE(current().toolDepth, std::optional<qint64>(3));

        // Second round: two calls, then the final answer.
        fakes.model->answer(1, toolReply({call("call_2", "web_search"), call("call_3", "fetch_web_content")}));
        // Tool indexes run on from the first round, which used 0, so call_2 is 1 and call_3 is 2.
        fakes.tools->finish(1, QStringLiteral("二"));
        fakes.tools->finish(2, QStringLiteral("三"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 3; }));
        QCOMPARE(shape(fakes.model->last().messages),
                 (QStringList{"user", "assistant[call_1]", "tool:call_1", "assistant[call_2,call_3]", "tool:call_2",
                              "tool:call_3"}));
        // From 3, two tool messages and the next placeholder add three more.
        QCOMPARE(current().toolDepth, std::optional<qint64>(6));
        fakes.model->chunk(2, QStringLiteral("完成"));
        // The closing reply carries no text of its own, and the text already streamed has to
        // survive it.
        fakes.model->answer(2, textReply(QString()));
        QCOMPARE(lastMessage().content, QStringLiteral("完成"));

        // One record per exchange (three answers) and one per tool call (three calls).
        QStringList perCall;
        // Both kinds of record share one list, and a set toolCallCount marks those of single
        // calls. Comparing the collected names after the loop also catches the case where no such
        // record was found.
        for (const StatisticsRecord& r : exchanges()) {
            if (r.toolCallCount) {
                QCOMPARE(*r.toolCallCount, 1);
                QCOMPARE(r.toolCallsByName->size(), 1);
                QCOMPARE(r.toolCallsByName->first(), 1);
                perCall.append(r.toolCallsByName->firstKey());
                QCOMPARE(r.modelId, std::optional<QUuid>(chatModel.id));
                QCOMPARE(r.modelName, std::optional<QString>(QStringLiteral("gpt-test")));
                QCOMPARE(r.inputTokens, std::nullopt);
                QCOMPARE(r.outputTokens, std::nullopt);
                QCOMPARE(r.memoryCount, std::nullopt);
            }
        }
        QCOMPARE(perCall, (QStringList{toolDisplayName("web_search"), toolDisplayName("web_search"),
                                       toolDisplayName("fetch_web_content")}));
        QCOMPARE(exchanges().size(), 6); // 3 answers + 3 calls
        // A round that has sent its results has to leave the engine's table, otherwise finished
        // rounds would pile up there.
        QCOMPARE(engine->openRoundCount(), 0);
    }

    void toolDepthStartsAgainWithTheUsersMessage()
    {
        start();
        send(QStringLiteral("查"));
        fakes.model->answer(0, toolReply({call("c1", "web_search")}));
        fakes.tools->finish(0, QStringLiteral("r"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        fakes.model->answer(1, textReply(QStringLiteral("好")));
        // The final text fills the placeholder that was already counted, so the depth stays where
        // the round left it.
        QCOMPARE(current().toolDepth, std::optional<qint64>(3));
        // The user's message sets it to 0 and does not count; its placeholder does.
        send(QStringLiteral("再来"));
        QCOMPARE(current().toolDepth, std::optional<qint64>(1));
    }

    // One model answer becomes two stored messages here: the streamed text closes the message it
    // arrived in, and the calls go into a new assistant message after it.
    void textBeforeToolCallsIsAReplyOfItsOwn()
    {
        start();
        send(QStringLiteral("做事"));
        // Saved now, because after the answer the last message is the one that carries the calls.
        const QUuid first = lastMessage().id;
        fakes.model->chunk(0, QStringLiteral("我先查一下。"));
        APIResponse reply = toolReply({call("c1", "web_search")});
        reply.reasoningContent = QStringLiteral("思路");
        fakes.model->answer(0, reply);
        const Message* done = messageById(sessionId, first);
        QCOMPARE(done->content, QStringLiteral("我先查一下。"));
        QVERIFY(!done->isLoading);
        QCOMPARE(done->originToolCalls, std::nullopt);
        QVERIFY(lastMessage().id != first);
        QCOMPARE(lastMessage().originToolCalls->size(), 1);
        // The reasoning goes with the calls and not with the text that was streamed before them.
        QCOMPARE(lastMessage().reasoningContent, std::optional<QString>(QStringLiteral("思路")));
        // The screen has to follow the new message, since the first one is already finished.
        QCOMPARE(screen->streamingMessageId(), std::optional<QUuid>(lastMessage().id));
        // Two messages, but still one answer and so one record; the call has not finished and has
        // added none yet.
        QCOMPARE(exchanges().size(), 1);
        // The first placeholder counts 1 and the extra message for the calls makes it 2.
        QCOMPARE(current().toolDepth, std::optional<qint64>(2));
    }

    // Three orders are compared. The calls are a, b, c and they finish as c, a, b: the card
    // entries keep the order of the calls, the stored tool messages keep the finishing order, and
    // the request is sorted back to the order of the calls.
    void answersFollowTheirFinishingOrderAndEntriesTheirCalls()
    {
        start();
        send(QStringLiteral("三件事"));
        fakes.model->answer(0, toolReply({call("a", "web_search"), call("b", "web_search"), call("c", "web_search")}));
        fakes.tools->finish(2, QStringLiteral("C"));
        fakes.tools->finish(0, QStringLiteral("A"));
        // Gives a request sent too early the chance to show itself before the count is checked.
        settle();
        QCOMPARE(fakes.model->requests.size(), 1); // b has not answered
        fakes.tools->finish(1, QStringLiteral("B"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        QStringList entryCalls;
        for (const auto& e : *askingMessage().toolCalls) {
            entryCalls.append(e.infos->value("messageid"));
            QVERIFY(!e.isLoading);
        }
        QCOMPARE(entryCalls, (QStringList{"a", "b", "c"}));
        QCOMPARE(toolContents(current().messages), (QStringList{"C", "A", "B"}));
        // The request pairs them in the order of the calls.
        QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[a,b,c]", "tool:a", "tool:b", "tool:c"}));
    }

    // One call finishes while its sibling waits for the user. The finished result is held in the
    // round, and both go to the model together once the approved command has run.
    void approvalSendsSiblingResultsTogether()
    {
        start();
        send(QStringLiteral("运行"));
        const QString args = R"({"command":"ls","workingDirectory":"/tmp"})";
        fakes.model->answer(0, toolReply({call("s1", "web_search"), call("k1", "cmd_execute", args)}));
        fakes.tools->finish(0, QStringLiteral("搜到了"));
        fakes.tools->askApproval(1);
        settle();
        // The round is paused, not over: the status text turns into the question and loading ends,
        // so the screen is free for the user's decision.
        QCOMPARE(askingMessage().content, QStringLiteral("工具调用需要您的确认"));
        QVERIFY(!askingMessage().isLoading);
        // The sibling's result is not stored as a message yet; writing it now would leave the
        // asking message only half answered.
        QVERIFY(toolMessages().isEmpty());
        QVERIFY(!screen->isStreaming());
        // The call that waits for approval already has its record at this point, although the
        // command has not run.
        QCOMPARE(exchanges().size(), 3); // the answer that asked + 2 calls
        QCOMPARE(engine->openRoundCount(), 1);

        engine->handleToolConfirmation(QString(), askingIdText(), entryIdOf("k1"), true);
        // Approval dispatches the command anew. s1 was call 0 and the unconfirmed k1 call 1, so
        // the rerun is call 2 and is finished under that index below.
        QCOMPARE(fakes.tools->calls.size(), 3);
        const DispatchedCall& rerun = fakes.tools->calls.last();
        QVERIFY(rerun.confirmed);
        // The same id must come back, because the answer in the next request is paired with the
        // model's call through it.
        QCOMPARE(rerun.call.id, QStringLiteral("k1")); // the model's own id
        QCOMPARE(rerun.call.name, QStringLiteral("cmd_execute"));
        QCOMPARE(rerun.call.arguments, args);
        fakes.tools->finish(2, QStringLiteral("a.txt"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[s1,k1]", "tool:s1", "tool:k1"}));
        QCOMPARE(toolContents(fakes.model->last().messages), (QStringList{"搜到了", "a.txt"}));
        QCOMPARE(askingMessage().content, QString());
        QCOMPARE(engine->openRoundCount(), 0);
    }

    void commandQuestionNamesItsFolder_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("question");
        QTest::newRow("folder the model names") << R"({"command":"ls","dir":"/srv/app"})"
                                                << "是否允许执行命令？\n工作目录：/srv/app";
        QTest::newRow("the session's folder") << R"({"command":"ls"})" << "是否允许执行命令？\n工作目录：/home/u/session";
        // "$T" a temporary folder holding real/app and a link to real
        QTest::newRow("through a link") << R"({"command":"ls","dir":"$T/link/app"})" << "是否允许执行命令？\n工作目录：$T/real/app";
    }
    // The folder in the question is the one with links resolved, so the user approves the real
    // place and not an alias for it. Nothing creates /srv/app, and the question names it as given.
    void commandQuestionNamesItsFolder()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, question);
        // Resolving links works on the file system, so real folders and a real link are needed;
        // the temporary folder is removed when the test function ends.
        QTemporaryDir temp;
        QVERIFY(QDir().mkpath(temp.path() + QStringLiteral("/real/app")));
        QVERIFY(QFile::link(temp.path() + QStringLiteral("/real"), temp.path() + QStringLiteral("/link")));
        // The temporary path may itself lead through a link. Using its resolved form on both sides
        // keeps that from changing the expected text.
        const QString root = QFileInfo(temp.path()).canonicalFilePath();
        start();
        // Has to be set before the card is made, as the question is composed then.
        fakes.media->directory = QStringLiteral("/home/u/session");
        // Rows without "$T" pass through the replacement unchanged.
        commandAwaitingApproval(arguments.replace(QStringLiteral("$T"), root));
        QCOMPARE(askingMessage().toolCalls->first().confirmationMessage.value_or(QString()),
                 question.replace(QStringLiteral("$T"), root));
    }

    // A rejection completes the round without a new request. The held sibling result is stored
    // together with the refusal, and the model learns of both only when the user writes again.
    void rejectionAnswersTheCallWithoutAskingAgain()
    {
        start();
        send(QStringLiteral("运行"));
        fakes.model->answer(0, toolReply({call("s1", "web_search"), call("k1", "cmd_execute", R"({"command":"rm -rf x"})")}));
        fakes.tools->finish(0, QStringLiteral("搜到了"));
        fakes.tools->askApproval(1);
        settle();
        engine->handleToolConfirmation(QString(), askingIdText(), entryIdOf("k1"), false);
        QCOMPARE(fakes.tools->calls.size(), 2); // nothing runs
        QCOMPARE(fakes.model->requests.size(), 1);
        QCOMPARE(toolContents(current().messages), (QStringList{"搜到了", "用户拒绝了该工具调用"}));
        QCOMPARE(askingMessage().toolCalls->at(1).confirmationState,
                 std::optional(Message::ToolCallInfo::ConfirmationState::rejected));
        // The question stays on a rejected card, whereas an approved round clears it when its
        // results are sent.
        QCOMPARE(askingMessage().content, QStringLiteral("工具调用需要您的确认"));

        send(QStringLiteral("换个办法"));
        QCOMPARE(shape(fakes.model->last().messages),
                 (QStringList{"user", "assistant[s1,k1]", "tool:s1", "tool:k1", "user"}));
    }

    // Unlike the rejection above, no decision is made at all. The request still may not contain an
    // open call, so it gets the same refusal text as its answer.
    void unansweredCallIsAnsweredInTheNextRequest()
    {
        start();
        commandAwaitingApproval(R"({"command":"ls"})");
        // The user moves on without answering the card.
        send(QStringLiteral("算了"));
        QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[k1]", "tool:k1", "user"}));
        QCOMPARE(toolContents(fakes.model->last().messages), QStringList{"用户拒绝了该工具调用"});
    }

    // Sending a running command to the background settles its round at once with a fixed answer,
    // so the chain goes on while the process keeps running.
    void backgroundCommandAnswersAtOnce()
    {
        start();
        send(QStringLiteral("起服务"));
        fakes.model->answer(0, toolReply({call("k1", "cmd_execute", R"({"command":"npm run dev"})")}));
        // A progress report updates the card before the call has ended; here it brings the process
        // id.
        Message::ToolCallInfo runningRecord = FakeToolDispatcher::record(fakes.tools->calls[0].call);
        runningRecord.isLoading = true;
        runningRecord.processId = 4242;
        fakes.tools->calls[0].progress(runningRecord);
        settle();
        QCOMPARE(askingMessage().toolCalls->first().processId, std::optional<qint64>(4242));

        engine->handleBackgroundExecution(entryIdOf("k1"), QStringLiteral("k1"));
        QCOMPARE(fakes.tools->backgrounded, QStringList{"k1"});
        // No wait is needed: the next request is already out when the handler returns.
        QCOMPARE(fakes.model->requests.size(), 2);
        QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[k1]", "tool:k1"}));
        QCOMPARE(toolContents(fakes.model->last().messages), QStringList{"命令已在后台执行，无需等待命令执行结果"});

        // The command ends later: its card shows the result, the model is not asked again.
        fakes.model->answer(1, textReply(QStringLiteral("服务已启动")));
        // Index 0 is still the same call, whose completion arrives after its round has been
        // settled.
        fakes.tools->finish(0, QStringLiteral("exit 0"));
        settle();
        QCOMPARE(fakes.model->requests.size(), 2);
        // k1 was answered when it went to the background. A second tool message for it would break
        // the rule of one answer for each call.
        QCOMPARE(toolMessages().size(), 1);
        QCOMPARE(askingMessage().toolCalls->first().isLoading, false);
        // The process has ended, so the card must not go on naming its id.
        QCOMPARE(askingMessage().toolCalls->first().processId, std::nullopt);
    }

    // The same, with an executor that lets go of the call once told to stop waiting: the
    // engine's own table of rounds is then all that holds the round it settles.
    void backgroundCommandWithNothingElseHoldingTheRound()
    {
        start();
        send(QStringLiteral("起服务"));
        fakes.model->answer(0, toolReply({call("k1", "cmd_execute", R"({"command":"npm run dev"})")}));
        settle();
        // Destroys the callbacks the fake has kept, along with whatever share of the round they
        // held, before the round is settled.
        fakes.tools->calls.clear();
        engine->handleBackgroundExecution(entryIdOf("k1"), QStringLiteral("k1"));
        QCOMPARE(fakes.tools->backgrounded, QStringList{"k1"});
        QCOMPARE(fakes.model->requests.size(), 2);
        QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[k1]", "tool:k1"}));
    }

    // The first placeholder brings the depth to 1 and its tool result to 2. A limit of 2 is then
    // used up, so one request is all; a limit of 3 leaves room for a second round, which ends at
    // 4. With 0 even the first placeholder has no room.
    void depthLimitStopsTheChain_data()
    {
        QTest::addColumn<int>("maxDepth");
        QTest::addColumn<int>("requests");
        QTest::newRow("0: no request at all") << 0 << 0;
        QTest::newRow("2: one round, then the notice") << 2 << 1;
        QTest::newRow("3: two rounds") << 3 << 2;
    }
    void depthLimitStopsTheChain()
    {
        QFETCH(int, maxDepth);
        QFETCH(int, requests);
        start();
        app().setMaxCallDepth(maxDepth);
        send(QStringLiteral("一直调用"));
        // The request count is read again on each pass, since finishing a round can add one. The
        // bound of 5 makes an engine that ignores the limit fail the comparison below instead of
        // looping without end.
        for (int i = 0; i < fakes.model->requests.size() && i < 5; ++i) {
            fakes.model->answer(i, toolReply({call(QStringLiteral("c%1").arg(i), "web_search")}));
            fakes.tools->finish(i, QStringLiteral("r"));
            settle();
        }
        QCOMPARE(fakes.model->requests.size(), requests);
        // The notice stands in the user's role with empty content, and its text is only in
        // displayMsg, the part meant for the screen.
        const Message& notice = lastMessage();
        QCOMPARE(notice.role, Message::MessageRole::user);
        QCOMPARE(notice.content, QString());
        QCOMPARE(notice.displayMsg, std::optional<QString>(QStringLiteral(
                                        "抱歉，当前会话已达到最大调用深度（%1），为避免 Token 浪费，如需继续工作，需要您回复“继续”。")
                                                                .arg(maxDepth)));
        // The chain stops between two rounds, so neither the asking message nor a placeholder for
        // the refused request may be left loading.
        for (const Message& m : current().messages)
            QVERIFY(!m.isLoading);
        QVERIFY(!screen->isStreaming());
        QCOMPARE(engine->openRoundCount(), 0);
    }

    // Stopping ends the streaming on screen but does not drop the round. With no new user message
    // in between, the tool's result is still stored and the next request goes out.
    void stopDuringRoundStillAnswersTheCalls()
    {
        start();
        send(QStringLiteral("查"));
        fakes.model->answer(0, toolReply({call("c1", "web_search")}));
        engine->stopGeneration();
        QVERIFY(!screen->isStreaming());
        fakes.tools->finish(0, QStringLiteral("结果"));
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[c1]", "tool:c1"}));
    }

    // Stopped, then the user goes on: the late answer of the round's call is not written
    // after the new turn, and it neither starts a request nor stops the new reply.
    void roundLeftBehindByANewMessageSendsNothing()
    {
        start();
        send(QStringLiteral("查"));
        fakes.model->answer(0, toolReply({call("c1", "web_search")}));
        engine->stopGeneration();
        send(QStringLiteral("算了，说点别的"));
        // The new message has its own request, index 1, although the call from request 0 is still
        // open.
        QCOMPARE(fakes.model->requests.size(), 2);
        // Some text has to be there before the late result arrives, so that an overwritten or
        // ended reply would be noticed.
        fakes.model->chunk(1, QStringLiteral("好的"));
        fakes.tools->finish(0, QStringLiteral("迟到的结果"));
        settle();
        QCOMPARE(fakes.model->requests.size(), 2);
        // Stored now, the result would stand after the new turn and away from the message that
        // asked for it.
        QVERIFY(toolMessages().isEmpty());
        QVERIFY(lastMessage().isLoading);
        QCOMPARE(lastMessage().content, QStringLiteral("好的"));
        QVERIFY(screen->isStreaming());
        QCOMPARE(engine->openRoundCount(), 0);
        // The card still shows how the call ended.
        QVERIFY(!askingMessage().toolCalls->first().isLoading);
    }

    // At quit: each running call's record ends stopped, the asking answer says it was
    // interrupted, the late reports (the killed command's) change nothing and nothing is sent.
    // A call still waiting for the user's approval keeps waiting.
    void quitDuringRoundStoresItInterrupted()
    {
        // The round holds both kinds of open call at the moment of quitting: c1 is running and k1
        // waits for approval. The two have to end up in different states.
        start();
        send(QStringLiteral("查"));
        fakes.model->answer(0, toolReply({call("c1", "web_search"), call("k1", "cmd_execute")}));
        fakes.tools->askApproval(1);
        settle();
        engine->interruptAll();
        // The late report brings a result as well as a fresh record, so a round that still
        // listened would betray itself by a new tool message or by a changed entry.
        fakes.tools->calls[0].completion({ToolResultEntry{{"tool_call_id", QStringLiteral("c1")},
                                                          {"content", QStringLiteral("工具没有返回结果")}}},
                                         {FakeToolDispatcher::record(fakes.tools->calls[0].call)});
        settle();
        QCOMPARE(fakes.model->requests.size(), 1);
        QVERIFY(toolMessages().isEmpty());
        QCOMPARE(engine->openRoundCount(), 0);
        QVERIFY(!screen->isStreaming());
        const Message& asking = askingMessage();
        QVERIFY(!asking.isLoading);
        const Message::ToolCallInfo& stopped = asking.toolCalls->at(0);
        QVERIFY(!stopped.isLoading);
        QCOMPARE(stopped.infos->value(QStringLiteral("status")), QStringLiteral("stopped"));
        // Being stopped is recorded as a status and not as an error of the tool.
        QCOMPARE(stopped.error, std::optional<QString>());
        // The decision is still the user's to make, so quitting must not turn it into a rejection
        // or a stopped call.
        QCOMPARE(asking.toolCalls->at(1).confirmationState,
                 std::optional(Message::ToolCallInfo::ConfirmationState::pending));
    }

    // At quit during an answer: what arrived stays, and the answer says it was interrupted:
    // in place of an answer with no text, in a message under one with part of its text.
    void quitDuringAnswerStoresItInterrupted_data()
    {
        QTest::addColumn<QString>("arrived");
        QTest::newRow("nothing arrived") << QString();
        QTest::newRow("part arrived") << QStringLiteral("一半的回答");
    }
    // The engine has no tool round here, only an answer being streamed, so interruptAll has to
    // deal with open replies as well as with rounds.
    void quitDuringAnswerStoresItInterrupted()
    {
        QFETCH(QString, arrived);
        start();
        send(QStringLiteral("问"));
        if (!arrived.isEmpty())
            fakes.model->chunk(0, arrived);
        settle();
        engine->interruptAll();
        settle();
        const QList<Message>& messages = current().messages;
        // The question and the answer make 2; with partial text the separate notice is the third.
        QCOMPARE(messages.size(), arrived.isEmpty() ? 2 : 3);
        const Message& answer = messages.at(1);
        QVERIFY(!answer.isLoading);
        QCOMPARE(answer.content, arrived);
        if (arrived.isEmpty()) {
            QCOMPARE(answer.displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
        } else {
            QCOMPARE(answer.displayMsg, std::optional<QString>());
            QVERIFY(messages.at(2).content.isEmpty() && !messages.at(2).isLoading);
            QCOMPARE(messages.at(2).displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
        }
        QVERIFY(!screen->isStreaming());
    }

    // Answers and calls an earlier run left loading, as the next start finds them. Part of an
    // answer keeps its text, with the notice as a message of its own under it.
    void leftLoadingEndsInterrupted_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("asksTools");
        QTest::addColumn<QString>("content_after");
        // An optional, because a message without any notice has to be told apart from one whose
        // notice is empty.
        QTest::addColumn<std::optional<QString>>("notice");
        QTest::addColumn<bool>("noticeBelow");
        QTest::newRow("empty placeholder") << QString() << false << QString()
                                           << std::optional(ConversationEngine::kInterruptedNotice) << false;
        // The text is kept and the message itself gets no notice, which is why the last column
        // expects one more message below it.
        QTest::newRow("text streamed") << QStringLiteral("一半") << false << QStringLiteral("一半")
                                       << std::optional<QString>() << true;
        // The status text is the application's wording and not part of an answer. It is cleared,
        // and the message then takes the notice in itself like an empty placeholder.
        QTest::newRow("calling tools") << ConversationEngine::kCallingTools << true << QString()
                                       << std::optional(ConversationEngine::kInterruptedNotice) << false;
    }
    void leftLoadingEndsInterrupted()
    {
        QFETCH(QString, content);
        QFETCH(bool, asksTools);
        QFETCH(QString, content_after);
        QFETCH(std::optional<QString>, notice);
        QFETCH(bool, noticeBelow);
        start();
        Message loading = message(Message::MessageRole::assistant, content);
        loading.isLoading = true;
        Message::ToolCallInfo waiting = FakeToolDispatcher::record(call("k1", "cmd_execute"), true);
        if (asksTools) {
            Message::ToolCallInfo running = FakeToolDispatcher::record(call("c1", "web_search"));
            running.isLoading = true;
            loading.toolCalls = QList<Message::ToolCallInfo>{running, waiting};
            loading.originToolCalls = QList<Message::OriginToolCall>{{"c1", "web_search", "{}"}, {"k1", "cmd_execute", "{}"}};
        }
        // The messages are put into the session directly, so the engine knows of no round or
        // request behind them, as after a restart.
        modifyCurrent([&](ChatSession& s) { s.messages = {message(Message::MessageRole::user, QStringLiteral("问")), loading}; });
        ConversationEngine::markInterruptedMessages(app());
        QCOMPARE(current().messages.size(), noticeBelow ? 3 : 2);
        const Message& after = current().messages.at(1);
        if (noticeBelow) {
            const Message& below = current().messages.at(2);
            QCOMPARE(below.role, Message::MessageRole::assistant);
            QVERIFY(below.content.isEmpty() && !below.isLoading);
            QCOMPARE(below.displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
        }
        QVERIFY(!after.isLoading);
        // Text from the model comes back as it was; the status text of the tools row comes back
        // empty.
        QCOMPARE(after.content, content_after);
        QCOMPARE(after.displayMsg, notice);
        if (asksTools) {
            QVERIFY(!after.toolCalls->at(0).isLoading);
            QCOMPARE(after.toolCalls->at(0).infos->value(QStringLiteral("status")), QStringLiteral("stopped"));
            // The whole entry is compared, so a call waiting for approval must come through
            // without a change in any field.
            QCOMPARE(after.toolCalls->at(1), waiting);
        }
        // The notice is the application's own: the next request does not carry it.
        send(QStringLiteral("再来"));
        QStringList sent;
        for (const Message& m : fakes.model->last().messages)
            sent.append(Message::rawValue(m.role) + QLatin1Char(':') + m.content);
        // An empty assistant message would appear here as "assistant:". In the tools row that is
        // legitimate, because the asking message has no text but carries calls, so the row is
        // exempt.
        QVERIFY2(!sent.contains(QStringLiteral("assistant:")) || asksTools, qPrintable(sent.join(QLatin1Char('|'))));
    }

    void callWithoutResultStillGetsAnAnswer()
    {
        start();
        send(QStringLiteral("查"));
        fakes.model->answer(0, toolReply({call("c1", "web_search")}));
        Message::ToolCallInfo failed = FakeToolDispatcher::record(fakes.tools->calls[0].call);
        failed.error = QStringLiteral("网络不可用");
        // The tool reports no result, only a record with an error. The call still needs an answer,
        // and the error text is used for it.
        fakes.tools->calls[0].completion({}, {failed});
        QVERIFY(waitUntil([&] { return fakes.model->requests.size() == 2; }));
        QCOMPARE(toolContents(fakes.model->last().messages), QStringList{"网络不可用"});
        QCOMPARE(askingMessage().toolCalls->first().error, std::optional<QString>(QStringLiteral("网络不可用")));
    }

    // The first columns describe the stored entry and the model's call; "name" and "arguments" are
    // what the rerun must be given. Entries hold display names, which have to be turned back into
    // the names the dispatcher knows.
    void confirmedArgumentsRebuiltWhenEntryHasNone_data()
    {
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("entryArguments"); // "" : the entry has none
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("modelArguments"); // of the model's call in the message; "" : none
        QTest::newRow("skill") << "load_skill" << "pdf" << "" << "load_skill" << R"({"skill_name":"pdf"})" << "";
        // The quotes must be escaped when the query is put back into JSON: the query echo "hi"
        // becomes the value "echo \"hi\"".
        QTest::newRow("command with quotes") << "命令执行" << "echo \"hi\"" << "" << "cmd_execute"
                                             << "{\"command\":\"echo \\\"hi\\\"\"}" << "";
        // A web tool that asked before reaching a local address runs again with its own arguments.
        const QString page = QStringLiteral("{\"url\":\"http://127.0.0.1:8080/\"}");
        QTest::newRow("page text") << "网页内容获取" << "127.0.0.1" << page << "fetch_web_content" << page << "";
        QTest::newRow("screenshot") << "网页截图" << "127.0.0.1" << page << "web_screenshot" << page << "";
        QTest::newRow("search") << "网络搜索" << "q" << R"({"query":"q"})" << "web_search" << R"({"query":"q"})" << "";
        // Arguments too long for the record are taken whole from the model's call.
        const QString script = QStringLiteral("{\"command\":\"echo %1\"}").arg(QString(40'000, QLatin1Char('x')));
        // The query holds just a shortened text here. Rebuilding from it would run "echo xxx..."
        // in place of the real command, so the model's own arguments come first.
        QTest::newRow("command too long for its record") << "命令执行" << "echo xxx..." << "" << "cmd_execute" << script
                                                         << script;
    }
    void confirmedArgumentsRebuiltWhenEntryHasNone()
    {
        QFETCH(QString, toolName);
        QFETCH(QString, query);
        QFETCH(QString, entryArguments);
        QFETCH(QString, modelArguments);
        start();
        // A card as it is found in a stored session, with no round behind it. Approval has to
        // rebuild the call from the message alone.
        Message asking(QUuid::createUuid(), Message::MessageRole::assistant, QStringLiteral("工具调用需要您的确认"));
        if (!modelArguments.isEmpty())
            asking.originToolCalls = QList<Message::OriginToolCall>{{QStringLiteral("m1"), QStringLiteral("cmd_execute"), modelArguments}};
        Message::ToolCallInfo entry;
        entry.id = QUuid::createUuid();
        entry.toolName = toolName;
        entry.query = query;
        if (!entryArguments.isEmpty())
            entry.args = entryArguments;
        entry.confirmationState = Message::ToolCallInfo::ConfirmationState::pending;
        // Ties the entry to the model's call m1: it is where the dispatched id comes from, and the
        // key for looking up the model's arguments.
        entry.infos = QMap<QString, QString>{{QStringLiteral("messageid"), QStringLiteral("m1")}};
        asking.toolCalls = QList<Message::ToolCallInfo>{entry};
        // Appending makes the card the last message, which an approval needs in order to run
        // anything.
        modifyCurrent([&](ChatSession& s) { s.messages.append(asking); });
        engine->handleToolConfirmation(QString(), asking.id.toString(), entry.id.toString(), true);
        QCOMPARE(fakes.tools->calls.size(), 1);
        // QTEST compares with the column of the given name in the current row, so these expected
        // values need no fetching above.
        QTEST(fakes.tools->calls.first().call.name, "name");
        QTEST(fakes.tools->calls.first().call.arguments, "arguments");
        QCOMPARE(fakes.tools->calls.first().call.id, QStringLiteral("m1"));
        QVERIFY(fakes.tools->calls.first().confirmed);
        QCOMPARE(lastMessage().toolCalls->first().confirmationState,
                 std::optional(Message::ToolCallInfo::ConfirmationState::approved));
    }

    void alwaysApproveAuthorisesTheSession()
    {
        start();
        commandAwaitingApproval(R"({"command":"ls"})");
        engine->alwaysApproveTool(QString(), askingIdText(), entryIdOf("k1"));
        // The session stores the tool type with a hyphen, while the call's name is written with an
        // underscore.
        QVERIFY(current().authorizedToolTypes.contains(QStringLiteral("cmd-execute")));
        // The waiting command is approved along with the setting: dispatch 0 asked, and dispatch 1
        // is its confirmed rerun.
        QCOMPARE(fakes.tools->calls.size(), 2);
        QVERIFY(fakes.tools->calls.last().confirmed);
    }

    void screenshotDecisionAnswersTheWaitingCall_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::addColumn<int>("requests");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<int>("imagesSent");
        QTest::newRow("approved: the screenshot goes back with its sibling")
            << true << 2 << QStringList{"搜到了", "截图已保存"} << 1;
        QTest::newRow("rejected: the call is answered, the model not asked")
            << false << 1 << QStringList{"搜到了", "用户拒绝了该工具调用"} << 0;
    }
    // A screenshot differs from a command: it exists already when the user is asked. The decision
    // releases or withholds the result handed over with the question, and nothing is dispatched
    // again.
    void screenshotDecisionAnswersTheWaitingCall()
    {
        QFETCH(bool, approved);
        QFETCH(int, requests);
        QFETCH(QStringList, answers);
        QFETCH(int, imagesSent);
        start();
        send(QStringLiteral("看看页面"));
        fakes.model->answer(0, toolReply({call("s1", "web_search"), call("p1", "web_screenshot", R"({"url":"a.cn"})")}));
        // The screenshot asks before its sibling has finished. The sibling's answer is
        // nevertheless stored first, since this one gets its answer only from the decision.
        fakes.tools->askScreenshotApproval(1, QStringLiteral("截图已保存"), QStringLiteral("data:image/png;base64,AAAA"));
        fakes.tools->finish(0, QStringLiteral("搜到了"));
        settle();
        QCOMPARE(askingMessage().content, QStringLiteral("工具调用需要您的确认"));
        // The finished sibling waits in the round, because the screenshot has no answer yet.
        QCOMPARE(fakes.model->requests.size(), 1);
        const QString entryId = entryIdOf("p1");
        QCOMPARE(engine->pendingScreenshotConfirmations(), QList<QUuid>{QUuid(entryId)});

        engine->handleScreenshotConfirmation(QString(), askingIdText(), entryId, approved);
        QVERIFY(engine->pendingScreenshotConfirmations().isEmpty());
        const Message::ToolCallInfo& entry = askingMessage().toolCalls->at(1);
        QCOMPARE(entry.confirmationState, std::optional(approved ? Message::ToolCallInfo::ConfirmationState::approved
                                                                 : Message::ToolCallInfo::ConfirmationState::rejected));
        QVERIFY(!entry.isLoading); // the decision leaves the loading state as it was
        // On approval the request may come through the event loop, so the comparison is retried
        // for a while; after a rejection the count already fits.
        QTRY_COMPARE(fakes.model->requests.size(), requests);
        QCOMPARE(toolContents(current().messages), answers);
        int images = 0;
        // The image may be stored only with the user's consent, so a rejected card has to leave
        // none in any tool message.
        for (const Message& m : toolMessages())
            images += int(m.images.value_or(QStringList()).size());
        QCOMPARE(images, imagesSent);
        if (approved) {
            QCOMPARE(shape(fakes.model->last().messages), (QStringList{"user", "assistant[s1,p1]", "tool:s1", "tool:p1"}));
            QCOMPARE(askingMessage().content, QString());
        }
        QCOMPARE(engine->openRoundCount(), 0);
        // A second answer on the decided card finds nothing waiting.
        engine->handleScreenshotConfirmation(QString(), askingIdText(), entryId, !approved);
        // The second answer was the opposite of the first, so a repeated decision that took effect
        // would show in the request count or in the stored answers.
        QCOMPARE(fakes.model->requests.size(), requests);
        QCOMPARE(toolContents(current().messages), answers);
    }

    void screenshotContinuationIsCalledOnceForItsEntry_data()
    {
        QTest::addColumn<bool>("sameEntry");
        QTest::addColumn<bool>("approved");
        QTest::addColumn<QList<bool>>("calls");
        QTest::addColumn<bool>("stillWaiting");
        QTest::newRow("approved") << true << true << QList<bool>{true} << false;
        QTest::newRow("rejected") << true << false << QList<bool>{false} << false;
        QTest::newRow("another entry's answer") << false << true << QList<bool>{} << true;
    }
    // Registers a continuation by hand to check it apart from any round: it runs once, with the
    // decision, and only for the entry it was registered for.
    void screenshotContinuationIsCalledOnceForItsEntry()
    {
        QFETCH(bool, sameEntry);
        QFETCH(bool, approved);
        start();
        // A stored card with two screenshot calls and no round behind them.
        Message asking(QUuid::createUuid(), Message::MessageRole::assistant, QStringLiteral("工具调用需要您的确认"));
        QList<Message::ToolCallInfo> entries;
        for (int i = 0; i < 2; ++i) {
            Message::ToolCallInfo e;
            e.id = QUuid::createUuid();
            e.toolName = QStringLiteral("网页截图");
            e.screenshotPath = QStringLiteral("/tmp/%1.png").arg(i);
            // Set beforehand, so the later check can show that a decision leaves the loading state
            // alone.
            e.isLoading = true;
            e.confirmationState = Message::ToolCallInfo::ConfirmationState::pending;
            entries.append(e);
        }
        asking.toolCalls = entries;
        modifyCurrent([&](ChatSession& s) { s.messages.append(asking); });
        // The list records how often the continuation ran as well as with which value: {true}
        // means one call that approved.
        QList<bool> answersSeen;
        const QUuid waiting = entries.at(0).id;
        engine->registerScreenshotConfirmation(waiting, [&](bool a) { answersSeen.append(a); });

        const QUuid answered = sameEntry ? waiting : entries.at(1).id;
        // The same decision is sent twice on purpose. The first takes the continuation out, so the
        // second has nothing left to call.
        engine->handleScreenshotConfirmation(QString(), asking.id.toString(), answered.toString(), approved);
        engine->handleScreenshotConfirmation(QString(), asking.id.toString(), answered.toString(), approved);
        QTEST(answersSeen, "calls");
        QTEST(engine->pendingScreenshotConfirmations().contains(waiting), "stillWaiting");
        const auto& stored = *lastMessage().toolCalls;
        // The position of the entry that was answered; 1 minus it is the other one, which has to
        // stay pending.
        const int decided = sameEntry ? 0 : 1;
        QCOMPARE(stored.at(decided).confirmationState,
                 std::optional(approved ? Message::ToolCallInfo::ConfirmationState::approved
                                        : Message::ToolCallInfo::ConfirmationState::rejected));
        QVERIFY(stored.at(decided).isLoading);
        QCOMPARE(stored.at(1 - decided).confirmationState,
                 std::optional(Message::ToolCallInfo::ConfirmationState::pending));
        // Without a round the decision only marks the card: no tool runs and the model is not
        // asked.
        QVERIFY(fakes.tools->calls.isEmpty());
        QVERIFY(fakes.model->requests.isEmpty());
    }

    void screenshotDecisionWithALostLookupChangesNothing_data()
    {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown session") << QUuid::createUuid().toString() << QString();
        QTest::newRow("unknown message") << QString() << QUuid::createUuid().toString();
        QTest::newRow("malformed message id") << QString() << QStringLiteral("not-an-id");
    }
    // The decision must find the session, the message and the entry before it does anything. Each
    // row breaks one lookup and leaves the others right.
    void screenshotDecisionWithALostLookupChangesNothing()
    {
        QFETCH(QString, session);
        QFETCH(QString, message);
        start();
        send(QStringLiteral("截图"));
        fakes.model->answer(0, toolReply({call("p1", "web_screenshot")}));
        fakes.tools->askScreenshotApproval(0, QStringLiteral("截图已保存"), QStringLiteral("data:image/png;base64,AAAA"));
        settle();
        const QString entryId = entryIdOf("p1");
        // A row without a message id gets the real one, so only the session lookup fails there.
        engine->handleScreenshotConfirmation(session, message.isEmpty() ? askingIdText() : message, entryId, true);
        // The continuation has to stay registered, so that a decision with the right ids can still
        // be taken later.
        QCOMPARE(engine->pendingScreenshotConfirmations().size(), 1);
        QCOMPARE(askingMessage().toolCalls->first().confirmationState,
                 std::optional(Message::ToolCallInfo::ConfirmationState::pending));
        QCOMPARE(fakes.model->requests.size(), 1);
        QCOMPARE(engine->openRoundCount(), 1);
    }

    void approvalOutsideTheLastMessageRunsNothing()
    {
        start();
        commandAwaitingApproval(R"({"command":"ls"})");
        const QString asking = askingIdText();
        const QString entry = entryIdOf("k1");
        // The message is added directly instead of being sent, so no request goes out and the card
        // is only moved away from the end.
        modifyCurrent([&](ChatSession& s) {
            s.messages.append(Message(QUuid::createUuid(), Message::MessageRole::user, QStringLiteral("另一件事")));
        });
        engine->handleToolConfirmation(QString(), asking, entry, true);
        // The one dispatch is the original that asked. The approval is written on the card, but
        // the command is not run in the middle of an older turn.
        QCOMPARE(fakes.tools->calls.size(), 1);
        const Message* m = messageById(sessionId, QUuid(asking));
        QCOMPARE(m->toolCalls->first().confirmationState, std::optional(Message::ToolCallInfo::ConfirmationState::approved));
        QVERIFY(m->toolCalls->first().isLoading);
    }

    // The rules for the messages of a request: answers follow directly after the message that
    // asked, in the order of its calls, with exactly one for each call and none for a call that
    // nobody made.
    void pairing_data()
    {
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QStringList>("expected");
        const auto user = [] { return Message(QUuid::createUuid(), Message::MessageRole::user, "u"); };
        const auto asking = [](QStringList ids) {
            Message m(QUuid::createUuid(), Message::MessageRole::assistant, "");
            QList<Message::OriginToolCall> calls;
            for (const QString& id : ids)
                calls.append({id, "web_search", "{}"});
            m.originToolCalls = calls;
            return m;
        };
        const auto tool = [](QString id) {
            Message m(QUuid::createUuid(), Message::MessageRole::tool, "r-" + id);
            m.tool_call_id = id;
            return m;
        };
        QTest::newRow("complete") << QList<Message>{user(), asking({"a"}), tool("a")}
                                  << QStringList{"user", "assistant[a]", "tool:a"};
        // x comes before any call and z has no call to belong to, so both are left out, while the
        // answer to a stays.
        QTest::newRow("orphan answer dropped") << QList<Message>{tool("x"), user(), asking({"a"}), tool("a"), tool("z")}
                                               << QStringList{"user", "assistant[a]", "tool:a"};
        // The added answer to a goes before the existing one to b, since the order of the calls
        // decides and not the order of arrival.
        QTest::newRow("missing answer added") << QList<Message>{user(), asking({"a", "b"}), tool("b"), user()}
                                              << QStringList{"user", "assistant[a,b]", "tool:a", "tool:b", "user"};
        QTest::newRow("duplicate answer dropped") << QList<Message>{user(), asking({"a"}), tool("a"), tool("a")}
                                                  << QStringList{"user", "assistant[a]", "tool:a"};
        // The answer is moved up to its call, and the user's message follows after it.
        QTest::newRow("late answer after the user moved on")
            << QList<Message>{user(), asking({"a"}), user(), tool("a")}
            << QStringList{"user", "assistant[a]", "tool:a", "user"};
    }
    void pairing()
    {
        QFETCH(QList<Message>, messages);
        // The function works on a plain list without engine or session. Only roles and ids are
        // compared, so the wording of an added answer is not checked here.
        QTEST(shape(ToolRound::pairToolMessages(messages)), "expected");
    }
};

// The moc include after this line is needed because the Q_OBJECT class is defined in a source
// file; its meta-object code has to be compiled together with it.
TEGU_TEST_MAIN(TestConversationTools)
#include "test_conversation_tools.moc"
