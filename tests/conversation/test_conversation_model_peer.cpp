// The engine with the real model client against a loopback endpoint that holds requests to
// the pairing rule of chat completions: every tool call of an assistant message is answered
// by exactly one tool message right after it, and no tool message names an unknown call;
// anything else is answered with status 400. Also how the ends of streams shape the answer,
// and that text taken in before a Stop or the quit stays in it.

#include "common/loopback_server.h"
#include "common/pool_gate.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "conversation/engine_fixture.h"
#include "model_client/ai_service.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tegu;
using namespace tegu::test;

namespace {

// Why the messages break the rule; empty when they keep it.
QString pairingFault(const QJsonArray& messages)
{
    QSet<QString> open; // calls of the last assistant message not answered yet
    bool inAnswers = false;
    for (const QJsonValue& v : messages) {
        const QJsonObject m = v.toObject();
        const QString role = m["role"].toString();
        if (role == "tool") {
            const QString id = m["tool_call_id"].toString();
            if (!inAnswers || !open.remove(id))
                return "tool message for unknown tool_call_id " + id;
            continue;
        }
        if (!open.isEmpty())
            return "tool_calls without answers: " + QStringList(open.values()).join(',');
        inAnswers = false;
        if (role == "assistant" && m.contains("tool_calls")) {
            for (const QJsonValue& c : m["tool_calls"].toArray())
                open.insert(c.toObject()["id"].toString());
            inAnswers = true;
        }
    }
    if (!open.isEmpty())
        return "tool_calls without answers: " + QStringList(open.values()).join(',');
    return {};
}

} // namespace

class TestConversationModelPeer : public QObject, EngineFixture {
    Q_OBJECT

    std::unique_ptr<LoopbackServer> m_server;
    std::unique_ptr<AIService> m_ai;
    QStringList m_faults;

    // The engine on the real model client; the model is the loopback endpoint.
    void startWithPeer()
    {
        start();
        m_server = std::make_unique<LoopbackServer>();
        QVERIFY(m_server->listen());
        m_ai = std::make_unique<AIService>();
        useModelClient(*m_ai, m_server->url());
        m_faults.clear();
        m_server->answerWith([this](const RecordedRequest& r) {
            const QString fault = pairingFault(r.json()["messages"].toArray());
            if (!fault.isEmpty()) {
                m_faults.append(fault);
                return ScriptedReply::json(QJsonObject{{"error", QJsonObject{{"message", fault}}}}, 400);
            }
            return next(r);
        });
    }

    // The model's side of the conversation, by the number of the request.
    ScriptedReply next(const RecordedRequest&)
    {
        switch (m_server->requestCount()) {
        case 1:
            return ScriptedReply::sse(QList<QJsonObject>{
                ScriptedReply::chunk(QJsonObject{{"content", "我看看。"}}),
                ScriptedReply::toolCallChunk(0, "call_search", "web_search", R"({"query":"天气"})"),
                ScriptedReply::toolCallChunk(1, "call_cmd", "cmd_execute", R"({"command":"date"})")});
        default:
            return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{"content", "都好了"}}),
                                                         ScriptedReply::usageChunk(30, 4)});
        }
    }

    // How a reply ends at the user's word: a Stop, the quit, or another session opened
    // (without parallel chats).
    void endReplyBy(const QString& how, const QUuid& otherSession)
    {
        if (how == QLatin1String("stop"))
            engine->stopGeneration();
        else if (how == QLatin1String("quit"))
            engine->interruptAll();
        else
            app().setCurrentSessionId(otherSession);
    }

private slots:
    void peerRefusesUnpairedMessages()
    {
        startWithPeer();
        // The rule as the peer applies it: a request that breaks it is refused.
        Message asking(QUuid::createUuid(), Message::MessageRole::assistant, QString());
        asking.originToolCalls = QList<Message::OriginToolCall>{{"c1", "web_search", "{}"}};
        Message user(QUuid::createUuid(), Message::MessageRole::user, QStringLiteral("你好"));
        std::optional<ModelResult> result;
        m_ai->sendRequest({user, asking, user}, std::nullopt, chatModel, 0.7, std::nullopt, std::nullopt, nullptr,
                          [&](ModelResult r) { result = std::move(r); });
        QVERIFY(waitUntil([&] { return result.has_value(); }));
        QVERIFY(result->isErr());
        QCOMPARE(m_faults, QStringList{"tool_calls without answers: c1"});
    }

    void approvedRoundReachesTheFinalAnswer()
    {
        startWithPeer();
        send(QStringLiteral("天气如何，现在几点"));
        QVERIFY(waitUntil([&] { return fakes.tools->calls.size() == 2; }));
        QCOMPARE(fakes.tools->calls[0].call.id, QStringLiteral("call_search"));
        QCOMPARE(fakes.tools->calls[1].call.name, QStringLiteral("cmd_execute"));
        fakes.tools->askApproval(1);
        fakes.tools->finish(0, QStringLiteral("晴"));
        QVERIFY(waitUntil([&] { return lastMessage().content == QStringLiteral("工具调用需要您的确认"); }));
        QCOMPARE(m_server->requestCount(), 1);

        QString entryId;
        for (const auto& e : *lastMessage().toolCalls)
            if (e.infos->value("messageid") == "call_cmd")
                entryId = e.id.toString();
        engine->handleToolConfirmation(QString(), lastMessage().id.toString(), entryId, true);
        QCOMPARE(fakes.tools->calls.size(), 3);
        fakes.tools->finish(2, QStringLiteral("12:00"));
        QVERIFY(waitUntil([&] { return !lastMessage().isLoading && lastMessage().content == QStringLiteral("都好了"); }));
        QCOMPARE(m_faults, QStringList());
        QCOMPARE(m_server->requestCount(), 2);

        // The second request answered both calls, under the model's ids, in the order asked.
        const QJsonArray sent = m_server->lastRequest().json()["messages"].toArray();
        QStringList roles;
        for (const QJsonValue& v : sent)
            roles.append(v.toObject()["role"].toString() + ":" + v.toObject()["tool_call_id"].toString());
        QCOMPARE(roles, (QStringList{"user:", "assistant:", "assistant:", "tool:call_search", "tool:call_cmd"}));
        QCOMPARE(sent[3].toObject()["content"].toString(), QStringLiteral("晴"));
        QCOMPARE(sent[4].toObject()["content"].toString(), QStringLiteral("12:00"));
        QCOMPARE(current().messages.at(1).content, QStringLiteral("我看看。"));
        QCOMPARE(lastMessage().inputTokens, std::optional<qint64>(30));
    }

    void rejectedCallThenANewMessage()
    {
        startWithPeer();
        send(QStringLiteral("天气如何，现在几点"));
        QVERIFY(waitUntil([&] { return fakes.tools->calls.size() == 2; }));
        fakes.tools->finish(0, QStringLiteral("晴"));
        fakes.tools->askApproval(1);
        QVERIFY(waitUntil([&] { return lastMessage().content == QStringLiteral("工具调用需要您的确认"); }));
        QString entryId;
        const QUuid askingId = lastMessage().id;
        for (const auto& e : *lastMessage().toolCalls)
            if (e.infos->value("messageid") == "call_cmd")
                entryId = e.id.toString();
        engine->handleToolConfirmation(QString(), askingId.toString(), entryId, false);
        send(QStringLiteral("不用看时间了"));
        QVERIFY(waitUntil([&] { return !lastMessage().isLoading && lastMessage().content == QStringLiteral("都好了"); }));
        QCOMPARE(m_faults, QStringList());
        const QJsonArray sent = m_server->lastRequest().json()["messages"].toArray();
        QCOMPARE(sent[4].toObject()["content"].toString(), QStringLiteral("用户拒绝了该工具调用"));
    }

    // The end of the transfer is the end of the answer only after a whole event, and only when
    // the server said the answer ends ("[DONE]" or a finish reason). A cut one keeps its text,
    // gets a notice under it that the model never reads, and is no exchange.
    void streamEndsShapeTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("notice"); // empty: a whole answer
        const QByteArray answered = "data: {\"choices\":[{\"delta\":{\"content\":\"Hello from mock, \"}}]}\n\n"
                                    "data: {\"choices\":[{\"delta\":{\"content\":\"answer \"}}]}\n\n";
        const QString insideEvent = QStringLiteral("回答不完整：响应数据流在一条数据中途断开");
        QTest::newRow("mid-JSON") << answered + "data: {\"choices\":[{\"delta\":{\"content\":\"fin" << insideEvent;
        QTest::newRow("mid-line") << answered + "data" << insideEvent;
        QTest::newRow("whole event, neither [DONE] nor a finish reason")
            << answered << QStringLiteral("回答不完整：响应数据流在回答结束前断开");
        QTest::newRow("whole event, a finish reason without [DONE]")
            << answered + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n" << QString();
        QTest::newRow("whole event, [DONE]") << answered + "data: [DONE]\n\n" << QString();
    }
    void streamEndsShapeTheAnswer()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, notice);
        const bool cut = !notice.isEmpty();
        start();
        LoopbackServer server;
        QVERIFY(server.listen());
        AIService ai;
        useModelClient(ai, server.url());
        server.enqueue(ScriptedReply::sseRaw(stream));
        send(QStringLiteral("你好"));
        QVERIFY(waitUntil([&] { return engine->activeReplyCount() == 0; }));

        const QList<Message>& messages = current().messages;
        QCOMPARE(messages.size(), cut ? 3 : 2);
        QCOMPARE(messages[1].content, QStringLiteral("Hello from mock, answer "));
        QVERIFY(!messages[1].isLoading);
        QCOMPARE(messages[1].displayMsg, std::nullopt);
        QCOMPARE(exchanges().size(), cut ? 0 : 1);
        if (cut) {
            QCOMPARE(messages[2].content, QString());
            QCOMPARE(messages[2].displayMsg, std::optional<QString>(notice));
        }

        // The next request carries the text that arrived, never the notice.
        server.enqueue(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{"content", "好"}})}));
        send(QStringLiteral("继续"));
        QVERIFY(waitUntil([&] { return engine->activeReplyCount() == 0; }));
        QStringList sent;
        for (const QJsonValue& v : server.lastRequest().json()["messages"].toArray())
            sent.append(v.toObject()["role"].toString() + ":" + v.toObject()["content"].toString());
        QCOMPARE(sent, (QStringList{"user:你好", "assistant:Hello from mock, answer ", "user:继续"}));
    }

    // Text the client has taken in stays in the answer at a Stop and at the quit, also text
    // that still waits for its turn to be shown (the window is given pieces a few times a
    // second): the stream's first piece is shown at once, the next ones arrive right after it
    // and wait, and the Stop or the quit comes while they do.
    void textThatArrivedStaysAtTheEnd_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("stop") << false;
        QTest::newRow("quit") << true;
    }
    void textThatArrivedStaysAtTheEnd()
    {
        QFETCH(bool, quit);
        const auto event = [](const QJsonObject& object) {
            return sseFrame(QJsonDocument(object).toJson(QJsonDocument::Compact));
        };
        const auto token = [&](int n) {
            return event(ScriptedReply::chunk(QJsonObject{{"content", QStringLiteral("t%1 ").arg(n)}}));
        };
        QString whole;
        for (int n = 1; n <= 10; ++n)
            whole += QStringLiteral("t%1 ").arg(n);
        // The later pieces must be taken in before their delivery is due, which a loaded
        // machine may miss: such a try proves nothing and is made again.
        bool tried = false;
        for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
            start();
            LoopbackServer server;
            QVERIFY(server.listen());
            QPointer<LoopbackExchange> exchange;
            server.handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
                ex->startStream();
                ex->write(token(1));
                exchange = ex;
            };
            AIService ai;
            useModelClient(ai, server.url());
            send(QStringLiteral("数到十"));
            const QUuid answerId = lastMessage().id;
            const auto answer = [&] { return *messageById(sessionId, answerId); };
            QVERIFY(waitUntil([&] { return answer().content == QStringLiteral("t1 "); }));
            QVERIFY(exchange);

            LogCapture log;
            QByteArray rest;
            for (int n = 2; n <= 10; ++n)
                rest += token(n);
            rest += event(ScriptedReply::usageChunk(5, 10)); // its parse is logged
            exchange->write(rest);
            QElapsedTimer waited;
            waited.start();
            while (!log.contains(QStringLiteral("Usage - Input: 5, Output: 10")) && waited.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QVERIFY(log.contains(QStringLiteral("Usage - Input: 5, Output: 10")));
            if (answer().content != QStringLiteral("t1 "))
                continue; // already shown: nothing waited
            tried = true;
            if (quit)
                engine->interruptAll();
            else
                engine->stopGeneration();

            QCOMPARE(answer().content, whole);
            QVERIFY(!answer().isLoading);
            QCOMPARE(lastMessage().displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
            QCOMPARE(engine->activeReplyCount(), 0);
            // Nothing more comes in once it has ended.
            QTest::qWait(200);
            QCOMPARE(answer().content, whole);
            QCOMPARE(current().messages.size(), 3);
        }
        QVERIFY2(tried, "the pieces never waited for their delivery");
    }

    // The whole stream has been read while its parse is held back (a busy machine, a fast
    // model): at a Stop, the quit or a change of session, every byte read comes into the
    // answer. An answer whose end was among them is complete (no notice, its tokens, an
    // exchange counted); one cut before its end keeps its text with the notice under it.
    void bytesReadBeforeTheEndStayInTheAnswer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answerEnds");
        for (const char* how : {"stop", "quit", "leave"})
            for (const bool ends : {true, false})
                QTest::addRow("%s, %s", how, ends ? "answer ended" : "cut before its end")
                    << QString::fromLatin1(how) << ends;
    }
    void bytesReadBeforeTheEndStayInTheAnswer()
    {
        QFETCH(QString, how);
        QFETCH(bool, answerEnds);
        start(1);
        const QUuid other = app().chatSessionAt(1).id;
        QString whole;
        QByteArray body;
        for (int i = 0; body.size() < 2'000'000; ++i) {
            const QString piece = QStringLiteral("蜥蜴 %1 ").arg(i);
            whole += piece;
            body += sseFrame(QJsonDocument(ScriptedReply::chunk(QJsonObject{{"content", piece}})).toJson(QJsonDocument::Compact));
        }
        if (answerEnds)
            body += sseFrame(QJsonDocument(ScriptedReply::usageChunk(7, 9)).toJson(QJsonDocument::Compact)) + sseFrame("[DONE]");
        LoopbackServer server;
        QVERIFY(server.listen());
        server.handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
            ex->startStream();
            ex->write(body);
            ex->close();
        };
        AIService ai;
        useModelClient(ai, server.url());
        PoolGate parsing(ai.streamWorkers());
        LogCapture log;
        send(QStringLiteral("说吧"));
        const QUuid answerId = lastMessage().id;
        const auto answer = [&] { return *messageById(sessionId, answerId); };
        QVERIFY(waitUntil([&] { return log.contains(QStringLiteral("Transfer ended, %1 bytes read").arg(body.size())); },
                          30000));
        QVERIFY(answer().content.size() < whole.size()); // most of it waits for the parse
        const qsizetype exchangesBefore = exchanges().size();

        endReplyBy(how, other);
        QCOMPARE(answer().content.size(), whole.size());
        QVERIFY(answer().content == whole);
        QVERIFY(!answer().isLoading);
        QVERIFY(!answer().displayMsg);
        const QList<Message> messages = sessionById(sessionId).messages;
        if (answerEnds) {
            QCOMPARE(messages.size(), 2);
            QCOMPARE(answer().outputTokens, std::optional<qint64>(9));
            QCOMPARE(exchanges().size(), exchangesBefore + 1);
        } else {
            QCOMPARE(messages.size(), 3);
            QCOMPARE(messages.last().displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
            QCOMPARE(exchanges().size(), exchangesBefore);
        }
        QCOMPARE(engine->activeReplyCount(), 0);
        // The parse let go afterwards changes nothing.
        parsing.release();
        QTest::qWait(300);
        QCOMPARE(sessionById(sessionId).messages.size(), messages.size());
        QVERIFY(answer().content == whole);
        QVERIFY(!answer().isLoading);
    }

    // A streamed answer grows by appends into buffers with room for more; ended whole, cut or
    // stopped, the stored message keeps its whole text and reasoning and no room beyond them
    // (an answer of 60 MB would else hold tens of MB more for as long as it is open).
    void endedAnswerKeepsNoRoomToGrow_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("answer ended") << QStringLiteral("done");
        QTest::newRow("stream cut") << QStringLiteral("cut");
        QTest::newRow("stop") << QStringLiteral("stop");
    }
    void endedAnswerKeepsNoRoomToGrow()
    {
        QFETCH(QString, how);
        start();
        const auto event = [](const QJsonObject& delta) {
            return sseFrame(QJsonDocument(ScriptedReply::chunk(delta)).toJson(QJsonDocument::Compact));
        };
        // sent in parts a while apart, so that the text is taken in by many appends
        QString reasoning;
        QString whole;
        QList<QByteArray> parts;
        for (int part = 0; part < 24; ++part) {
            QByteArray bytes;
            for (int i = 0; i < 400; ++i) {
                const QString piece = part < 4 ? QStringLiteral("想 %1 ").arg(i) : QStringLiteral("蜥蜴 %1 ").arg(i);
                (part < 4 ? reasoning : whole) += piece;
                bytes += event(QJsonObject{{part < 4 ? "reasoning_content" : "content", piece}});
            }
            parts.append(bytes);
        }
        LoopbackServer server;
        QVERIFY(server.listen());
        QPointer<LoopbackExchange> exchange;
        server.handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
            ex->startStream();
            exchange = ex;
        };
        QTimer sending;
        QObject::connect(&sending, &QTimer::timeout, [&] {
            if (!exchange)
                return;
            if (!parts.isEmpty()) {
                exchange->write(parts.takeFirst());
                return;
            }
            sending.stop();
            if (how == QLatin1String("done"))
                exchange->write(sseFrame("[DONE]"));
            if (how != QLatin1String("stop"))
                exchange->close();
        });
        sending.start(60);
        AIService ai;
        useModelClient(ai, server.url());
        send(QStringLiteral("说吧"));
        const QUuid answerId = lastMessage().id;
        const auto answer = [&] { return *messageById(sessionId, answerId); };
        if (how == QLatin1String("stop")) {
            QVERIFY(waitUntil([&] { return answer().content.size() == whole.size(); }, 30000));
            endReplyBy(how, QUuid());
        }
        QVERIFY(waitUntil([&] { return engine->activeReplyCount() == 0; }, 30000));
        // the stopped stream's connection ends while its client is still there
        if (exchange)
            exchange->close();
        QVERIFY(waitUntil([&] { return ai.streamCount() == 0; }));

        const Message ended = answer();
        QVERIFY(!ended.isLoading);
        QVERIFY(ended.content == whole);
        QCOMPARE(ended.reasoningContent.value_or(QString()), reasoning);
        QVERIFY2(ended.content.capacity() - ended.content.size() <= 4096,
                 qPrintable(QStringLiteral("%1 characters held for %2").arg(ended.content.capacity()).arg(whole.size())));
        QVERIFY2(ended.reasoningContent->capacity() - ended.reasoningContent->size() <= 4096,
                 qPrintable(QStringLiteral("%1 characters held for %2")
                                .arg(ended.reasoningContent->capacity())
                                .arg(reasoning.size())));
    }

    // The model gave its finish reason and the whole answer is shown, but the "[DONE]" that
    // closes the stream has not come: the answer is complete whatever ends the reply.
    void answerWithItsFinishReasonIsComplete_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stop") << QStringLiteral("stop");
        QTest::newRow("quit") << QStringLiteral("quit");
        QTest::newRow("another session") << QStringLiteral("leave");
    }
    void answerWithItsFinishReasonIsComplete()
    {
        QFETCH(QString, how);
        start(1);
        const QUuid other = app().chatSessionAt(1).id;
        const QString text = QStringLiteral("完整的回答。");
        const QJsonObject finish{
            {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject{}}, {"finish_reason", "stop"}}}}};
        LoopbackServer server;
        QVERIFY(server.listen());
        server.handler = [&](const RecordedRequest&, LoopbackExchange* ex) {
            ex->startStream();
            ex->write(sseFrame(QJsonDocument(ScriptedReply::chunk(QJsonObject{{"content", text}})).toJson(QJsonDocument::Compact))
                      + sseFrame(QJsonDocument(finish).toJson(QJsonDocument::Compact)));
        };
        AIService ai;
        useModelClient(ai, server.url());
        send(QStringLiteral("说吧"));
        const QUuid answerId = lastMessage().id;
        const auto answer = [&] { return *messageById(sessionId, answerId); };
        QVERIFY(waitUntil([&] { return answer().content == text; }));
        QVERIFY(answer().isLoading);

        endReplyBy(how, other);
        QCOMPARE(answer().content, text);
        QVERIFY(!answer().isLoading);
        QVERIFY(!answer().displayMsg);
        QCOMPARE(sessionById(sessionId).messages.size(), 2);
        QCOMPARE(exchanges().size(), 1);
        QCOMPARE(engine->activeReplyCount(), 0);
        QTest::qWait(200);
        QCOMPARE(sessionById(sessionId).messages.size(), 2);
    }
};

TEGU_TEST_MAIN(TestConversationModelPeer)
#include "test_conversation_model_peer.moc"
