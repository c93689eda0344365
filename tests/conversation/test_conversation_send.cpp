// The send road with fakes: what a send adds and asks, how the answer streams into its
// placeholder by id, completion, errors, stop, and replies of several sessions at once.

#include "common/test_main.h"
#include "conversation/engine_fixture.h"
#include "platform/log.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

class TestConversationSend : public QObject, EngineFixture {
    Q_OBJECT

private slots:
    void streamsIntoPlaceholderAndCompletes()
    {
        start();
        send(QStringLiteral("  你好\n"));
        QCOMPARE(screen->inputText(), QString());
        QCOMPARE(current().messages.size(), 2);
        const Message& user = current().messages.first();
        QCOMPARE(user.role, Message::MessageRole::user);
        QCOMPARE(user.content, QStringLiteral("你好"));
        const QUuid placeholder = lastMessage().id;
        QVERIFY(lastMessage().isLoading);
        QCOMPARE(lastMessage().modelId, std::optional<QUuid>(chatModel.id));
        QCOMPARE(current().toolDepth, std::optional<qint64>(1));

        QCOMPARE(fakes.model->requests.size(), 1);
        const SentRequest& request = fakes.model->last();
        QCOMPARE(request.messages.size(), 1); // the placeholder is never part of the request
        QCOMPARE(request.messages.first().content, QStringLiteral("你好"));
        QCOMPARE(request.temperature, 0.7);
        QCOMPARE(request.systemPrompt, std::nullopt);
        QCOMPARE(screen->streamingMessageId(), std::optional<QUuid>(placeholder));
        QCOMPARE(engine->sendButtonSymbol(), QStringLiteral("stop.fill"));

        fakes.model->chunk(0, QStringLiteral("Hel"));
        fakes.model->chunk(0, QStringLiteral("想一想"), StreamPiece::Kind::Reasoning);
        fakes.model->chunk(0, QStringLiteral("lo"));
        QCOMPARE(lastMessage().content, QStringLiteral("Hello"));
        QCOMPARE(lastMessage().reasoningContent, std::optional<QString>(QStringLiteral("想一想")));
        QVERIFY(lastMessage().firstResponseTime.has_value());
        QCOMPARE(screen->streamingContent(), QStringLiteral("Hello"));

        fakes.model->answer(0, textReply(QStringLiteral("Hello")));
        QCOMPARE(lastMessage().id, placeholder);
        QCOMPARE(lastMessage().content, QStringLiteral("Hello"));
        QVERIFY(!lastMessage().isLoading);
        QCOMPARE(lastMessage().inputTokens, std::optional<qint64>(11));
        QCOMPARE(lastMessage().status, std::optional<qint64>(200));
        QCOMPARE(lastMessage().usedMemories, std::nullopt);
        QCOMPARE(exchanges().size(), 1);
        QCOMPARE(exchanges().first().modelName, QStringLiteral("gpt-test"));
        QCOMPARE(exchanges().first().outputTokens, std::optional<qint64>(7));
        QCOMPARE(exchanges().first().memoryCount, std::nullopt);

        // The finished reply stays on screen a tenth of a second.
        QVERIFY(screen->isStreaming());
        fakes.clock->advance(99);
        QVERIFY(screen->isStreaming());
        fakes.clock->advance(1);
        QVERIFY(!screen->isStreaming());
        QCOMPARE(screen->streamingContent(), QString());
        QCOMPARE(engine->activeReplyCount(), 0);
    }

    // Only a piece's kind sends it to the reasoning or marks an error; answer text that looks
    // like either stays answer text.
    void pieceKindsDecideWhereTextGoes()
    {
        start();
        send(QStringLiteral("问"));
        const QString reasoningLike = QChar(0x02) + QStringLiteral("REASONING:不是思考");
        const QString errorLike = QStringLiteral("\n\n错误: 不是错误");
        fakes.model->chunk(0, reasoningLike);
        fakes.model->chunk(0, errorLike);
        fakes.model->chunk(0, QStringLiteral("限流"), StreamPiece::Kind::Error);
        const QString shown = reasoningLike + errorLike + QStringLiteral("\n\n错误: 限流");
        QCOMPARE(lastMessage().content, shown);
        QCOMPARE(lastMessage().reasoningContent, std::nullopt);
        QCOMPARE(screen->streamingContent(), shown);
    }

    void finalTextChoice_data()
    {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("replyContent");
        QTest::addColumn<QString>("content");
        QTest::addColumn<std::optional<QString>>("notice");
        QTest::newRow("streamed text wins") << QStringList{"A", "B"} << "full" << "AB" << std::optional<QString>();
        QTest::newRow("only the reply's text") << QStringList{} << "full" << "full" << std::optional<QString>();
        QTest::newRow("spaces count as text") << QStringList{"  "} << "full" << "  " << std::optional<QString>();
        QTest::newRow("nothing at all") << QStringList{} << "" << ""
                                        << std::optional<QString>(QStringLiteral("无内容响应（204）"));
    }
    void finalTextChoice()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QString, replyContent);
        start();
        send(QStringLiteral("问"));
        for (const QString& c : chunks)
            fakes.model->chunk(0, c);
        fakes.model->answer(0, textReply(replyContent, 204));
        QTEST(lastMessage().content, "content");
        QTEST(lastMessage().displayMsg, "notice");
        QVERIFY(!lastMessage().isLoading);
        QCOMPARE(exchanges().size(), 1);
    }

    // The screen's streamed text is a copy of its own, which takes what each piece adds: it
    // shares no buffer with the message, so that a piece appended to either copies nothing the
    // other holds.
    void streamedTextIsHeldApart()
    {
        start();
        send(QStringLiteral("问"));
        const QString piece = QStringLiteral("长答案 long answer\n").repeated(1000);
        for (int i = 1; i <= 3; ++i) {
            fakes.model->chunk(0, piece);
            QCOMPARE(lastMessage().content, piece.repeated(i));
            QCOMPARE(screen->streamingContent(), lastMessage().content);
            QVERIFY(!screen->streamingContent().isSharedWith(lastMessage().content));
        }
        fakes.model->answer(0, textReply(QStringLiteral("ignored")));
        QCOMPARE(lastMessage().content, piece.repeated(3));
        QVERIFY(!lastMessage().isLoading);
    }

    // An answer past a million characters: the screen shows all of it, and a piece appended to
    // the message or to the screen's text grows it in place (a new buffer only now and then, as
    // its room runs out), where a text shared by both would be copied whole at every piece.
    void longAnswerGrowsWithoutWholeCopies()
    {
        start();
        send(QStringLiteral("问"));
        const QString piece = QStringLiteral("长答案 long answer\n").repeated(1000); // 17k characters
        const qsizetype kPieces = 1'000'000 / piece.size() + 100;
        int newBuffers = 0;
        int newScreenBuffers = 0;
        for (qsizetype i = 1; i <= kPieces; ++i) {
            const QChar* before = lastMessage().content.constData();
            const QChar* screenBefore = screen->streamingContent().constData();
            fakes.model->chunk(0, piece);
            if (i == 1)
                continue;
            newBuffers += lastMessage().content.constData() != before;
            newScreenBuffers += screen->streamingContent().constData() != screenBefore;
        }
        QVERIFY2(newBuffers * 10 < kPieces, qPrintable(QStringLiteral("%1 of %2 pieces").arg(newBuffers).arg(kPieces)));
        QVERIFY2(newScreenBuffers * 10 < kPieces,
                 qPrintable(QStringLiteral("%1 of %2 pieces").arg(newScreenBuffers).arg(kPieces)));
        QCOMPARE(screen->streamingContent().size(), piece.size() * kPieces);
        QVERIFY(screen->streamingContent() == piece.repeated(kPieces));
        fakes.model->answer(0, textReply(QStringLiteral("ignored")));
        QCOMPARE(lastMessage().content, piece.repeated(kPieces));
        QVERIFY(!lastMessage().isLoading);
    }

    void errorBecomesMessageText_data()
    {
        QTest::addColumn<ModelError>("error");
        QTest::addColumn<QString>("description");
        QTest::newRow("timeout") << ModelError::timedOut() << "请求超时。";
        QTest::newRow("host not found") << ModelError::transport(3, QStringLiteral("Host x not found"))
                                        << "找不到服务器：x";
        QTest::newRow("refused") << ModelError::transport(1, QStringLiteral("Connection refused"))
                                 << "无法连接到服务器（连接被拒绝）";
        QTest::newRow("TLS") << ModelError::transport(6, QStringLiteral("SSL handshake failed"))
                             << "安全连接（TLS）失败";
        QTest::newRow("unknown content error") << ModelError::transport(299, QStringLiteral("odd"))
                                               << "服务器拒绝了请求";
    }
    void errorBecomesMessageText()
    {
        QFETCH(ModelError, error);
        QFETCH(QString, description);
        start();
        send(QStringLiteral("问"));
        fakes.model->chunk(0, QStringLiteral("想"), StreamPiece::Kind::Reasoning); // no answer text yet
        fakes.model->fail(0, error);
        QCOMPARE(current().messages.size(), 2);
        QCOMPARE(lastMessage().content, QStringLiteral("发生错误: ") + description + QStringLiteral("\n\n请检查模型配置是否正确。"));
        QVERIFY(!lastMessage().isLoading);
        QVERIFY(!screen->isStreaming());
        QCOMPARE(exchanges().size(), 0);

        // After some of the answer's text, the text stays and the error is a notice under it.
        send(QStringLiteral("再问"));
        fakes.model->chunk(1, QStringLiteral("半句"));
        fakes.model->fail(1, error);
        QCOMPARE(current().messages.size(), 5);
        QCOMPARE(current().messages[3].content, QStringLiteral("半句"));
        QVERIFY(!current().messages[3].isLoading);
        QCOMPARE(lastMessage().content, QString());
        QCOMPARE(lastMessage().displayMsg, std::optional<QString>(QStringLiteral("回答不完整：") + description));
        QVERIFY(!screen->isStreaming());
        QCOMPARE(exchanges().size(), 0);
    }

    void stopKeepsTextAndIgnoresLateDeliveries()
    {
        start();
        send(QStringLiteral("问"));
        const QUuid placeholder = lastMessage().id;
        fakes.model->chunk(0, QStringLiteral("部分"));
        engine->sendOrStop();
        QVERIFY(fakes.model->requests[0].call->cancelled);
        QVERIFY(!screen->isStreaming());
        QCOMPARE(engine->sendButtonSymbol(), QStringLiteral("paperplane.fill"));
        // The text stays, with the notice under it that the answer was cut short.
        const auto checkKept = [&] {
            const QList<Message> messages = current().messages;
            QCOMPARE(messages.size(), 3);
            QCOMPARE(messages[1].id, placeholder);
            QCOMPARE(messages[1].content, QStringLiteral("部分"));
            QVERIFY(!messages[1].isLoading);
            QVERIFY(!messages[1].displayMsg);
            QCOMPARE(messages[2].content, QString());
            QCOMPARE(messages[2].displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
            QVERIFY(!messages[2].isLoading);
        };
        checkKept();
        if (QTest::currentTestFailed())
            return;

        // What was already on its way changes nothing.
        fakes.model->chunk(0, QStringLiteral("迟到"));
        fakes.model->fail(0, ModelError::cancelled());
        checkKept();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(screen->streamingContent(), QString());
        QCOMPARE(exchanges().size(), 0);
    }

    void writesFollowThePlaceholderNotTheLastMessage()
    {
        start();
        send(QStringLiteral("问"));
        const QUuid placeholder = lastMessage().id;
        fakes.model->chunk(0, QStringLiteral("一"));
        // Something else lands in the session while the answer streams.
        app().addMessageToSession(sessionId, Message::MessageRole::system, QStringLiteral("旁注"));
        fakes.model->chunk(0, QStringLiteral("二"));
        fakes.model->answer(0, textReply(QString()));
        const Message* reply = messageById(sessionId, placeholder);
        QVERIFY(reply);
        QCOMPARE(reply->content, QStringLiteral("一二"));
        QVERIFY(!reply->isLoading);
        QCOMPARE(lastMessage().content, QStringLiteral("旁注"));
    }

    void parallelRepliesKeepTheirOwnText()
    {
        start(1);
        app().setParallelChatEnabled(true);
        const QUuid a = sessionId;
        const QUuid b = app().chatSessionAt(1).id;
        send(QStringLiteral("A 问"));
        fakes.model->chunk(0, QStringLiteral("a1"));
        app().setCurrentSessionId(b);
        QVERIFY(!fakes.model->requests[0].call->cancelled);
        QVERIFY(!screen->isStreaming()); // nothing streams in B yet
        sessionId = b;
        send(QStringLiteral("B 问"));
        fakes.model->chunk(1, QStringLiteral("b1"));
        fakes.model->chunk(0, QStringLiteral("a2"));
        QCOMPARE(screen->streamingContent(), QStringLiteral("b1"));
        // Completions in the opposite order of the requests.
        fakes.model->answer(1, textReply(QString()));
        fakes.model->chunk(0, QStringLiteral("a3"));
        fakes.model->answer(0, textReply(QString()));
        QCOMPARE(sessionById(a).messages.last().content, QStringLiteral("a1a2a3"));
        QCOMPARE(sessionById(b).messages.last().content, QStringLiteral("b1"));
        QVERIFY(!sessionById(a).messages.last().isLoading);
        // Back in A while its reply is finishing: the screen shows A's reply.
        app().setCurrentSessionId(a);
        QCOMPARE(screen->streamingContent(), QStringLiteral("a1a2a3"));
        fakes.clock->advance(100);
        QVERIFY(!screen->isStreaming());
        QCOMPARE(engine->activeReplyCount(), 0);
    }

    void sessionChangeWithoutParallelChatsStopsTheReply()
    {
        start(1);
        const QUuid a = sessionId;
        send(QStringLiteral("A 问"));
        fakes.model->chunk(0, QStringLiteral("半"));
        app().setCurrentSessionId(app().chatSessionAt(1).id);
        QVERIFY(fakes.model->requests[0].call->cancelled);
        fakes.model->fail(0, ModelError::cancelled());
        // The text stays, cut short as at a Stop.
        const QList<Message> messages = sessionById(a).messages;
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages[1].content, QStringLiteral("半"));
        QVERIFY(!messages[1].isLoading);
        QCOMPARE(messages[2].displayMsg, std::optional(ConversationEngine::kInterruptedNotice));
        QCOMPARE(engine->activeReplyCount(), 0);
    }

    // Leaving the session before the model said anything: the cancelled request's error stands
    // in the answer, and the next request of the session does not carry it back.
    void sessionChangeBeforeAnyTextEndsWithTheError()
    {
        start(1);
        const QUuid a = sessionId;
        const QUuid b = app().chatSessionAt(1).id;
        send(QStringLiteral("A 问"));
        app().setCurrentSessionId(b);
        QVERIFY(fakes.model->requests[0].call->cancelled);
        fakes.model->fail(0, ModelError::cancelled());
        const QList<Message> messages = sessionById(a).messages;
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[1].role, Message::MessageRole::assistant);
        QCOMPARE(messages[1].content, ConversationEngine::kErrorPrefix + ModelError::cancelled().localizedDescription()
                                          + ConversationEngine::kErrorSuffix);
        QVERIFY(!messages[1].isLoading);
        QVERIFY(!messages[1].displayMsg);
        QCOMPARE(engine->activeReplyCount(), 0);

        app().setCurrentSessionId(a);
        send(QStringLiteral("A 再问"));
        QStringList sent;
        for (const Message& m : fakes.model->last().messages)
            sent.append(Message::rawValue(m.role) + QLatin1Char(':') + m.content);
        QCOMPARE(sent, (QStringList{"user:A 问", "user:A 再问"}));
    }
};

TEGU_TEST_MAIN(TestConversationSend)
#include "test_conversation_send.moc"
