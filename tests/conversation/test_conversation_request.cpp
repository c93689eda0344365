// What a send checks before it asks the model, and what the request it makes holds: the
// token budget, a session without a model, images, group chats, memories and the reminder,
// the system prompt with tool sections and skills, and the tool list.

#include "common/test_main.h"
#include "conversation/engine_fixture.h"
#include "tools/skills/skill_operations.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

// EngineFixture, inherited privately, supplies the engine, the fakes, the screen and chatModel. A
// test calls start(), arranges models, tools and stored messages, then sends and reads back three
// places: the requests the fake model received, the messages of the current session, and what the
// screen shows. QObject stays the first base because moc requires it.
class TestConversationRequest : public QObject, EngineFixture {
    Q_OBJECT

    void addHistory(const QList<std::pair<Message::MessageRole, QString>>& items)
    {
        // All items go in with one change of the session, in list order. Each gets a fresh id, so
        // tests that use this helper compare content and position rather than ids.
        modifyCurrent([&](ChatSession& s) {
            for (const auto& [role, content] : items)
                s.messages.append(Message(QUuid::createUuid(), role, content));
        });
    }
    // Memories are on, and each embedding waits until the test answers it.
    void useHeldEmbeddings()
    {
        // The tests call this after start() and before send(). An embedding model has to be set,
        // otherwise the send has no reason to wait for an embedding.
        EmbeddingModel embedding;
        embedding.id = QUuid::createUuid();
        embedding.name = QStringLiteral("emb");
        app().setEmbeddingModel(embedding);
        // Without a prepared answer the fake keeps the callback in heldEmbeddings; a test ends the
        // wait by taking it out and calling it with a result.
        fakes.model->embeddingAnswer.reset();
    }

private slots:
    // The limit in force is the smaller of the session limit and the model's context length. A
    // session limit of 0 or a missing context length sets no bound, so the first row sends 100000
    // characters.
    void tokenBudget_data()
    {
        QTest::addColumn<qint64>("sessionLimit");
        QTest::addColumn<std::optional<qint64>>("contextLength");
        QTest::addColumn<int>("historyChars"); // one stored message of this many characters
        QTest::addColumn<int>("historyImages");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("alert");
        // The input "abcd" adds 4 characters; the estimate is characters / 4.
        QTest::newRow("no limit at all") << qint64(0) << std::optional<qint64>() << 100000 << 0 << true << "";
        // 3996 + 4 = 4000 characters give 1000 tokens. Reaching the limit is allowed; only going
        // over it stops the send.
        QTest::newRow("exactly the limit") << qint64(1000) << std::optional<qint64>(8000) << 3996 << 0 << true << "";
        // 4000 + 4 = 4004 characters give 1001 tokens, one over the smaller of 1000 and 8000. The
        // alert must name both the estimate and the limit that applied.
        QTest::newRow("one over the smaller limit")
            << qint64(1000) << std::optional<qint64>(8000) << 4000 << 0 << false
            << "当前会话消息总Token数约为 1001，已超过有效上限 1000。\n\n有效上限为模型上下文限制和会话Token上限中的较小值。\n\n"
               "您可以：\n• 删除一些历史消息\n• 在聊天设置中调整Token上限\n• 设置为0表示不限制";
        // An image counts as 4000 characters, not tokens: 10 + 4 + 2 × 4000 = 8014, and 8014 / 4
        // rounds down to 2003.
        QTest::newRow("images count 4000 each")
            << qint64(2000) << std::optional<qint64>() << 10 << 2 << false
            << "当前会话消息总Token数约为 2003，已超过有效上限 2000。\n\n有效上限为模型上下文限制和会话Token上限中的较小值。\n\n"
               "您可以：\n• 删除一些历史消息\n• 在聊天设置中调整Token上限\n• 设置为0表示不限制";
        // A session limit of 0 must not win as the smaller number. The model's 2 applies instead,
        // and (8 + 4) / 4 = 3 exceeds it.
        QTest::newRow("model limit alone") << qint64(0) << std::optional<qint64>(2) << 8 << 0 << false
                                           << "当前会话消息总Token数约为 3，已超过有效上限 2。\n\n有效上限为模型上下文限制和会话Token上限中的较小值。"
                                              "\n\n您可以：\n• 删除一些历史消息\n• 在聊天设置中调整Token上限\n• 设置为0表示不限制";
    }
    void tokenBudget()
    {
        QFETCH(qint64, sessionLimit);
        QFETCH(std::optional<qint64>, contextLength);
        QFETCH(int, historyChars);
        QFETCH(int, historyImages);
        QFETCH(bool, sent);
        QFETCH(QString, alert);
        start();
        // setModels() receives a copy of chatModel, so a change to the fixture's model reaches the
        // application only when it is handed over again.
        chatModel.contextLength = contextLength;
        app().setModels({chatModel});
        app().setSessionTokenLimit(sessionLimit);
        modifyCurrent([&](ChatSession& s) {
            // One stored answer carries the whole history, which keeps the sum easy to follow:
            // historyChars, plus 4000 for each image, plus the 4 of the input.
            Message m(QUuid::createUuid(), Message::MessageRole::assistant, QString(historyChars, QLatin1Char('x')));
            if (historyImages)
                m.images = QStringList(historyImages, QStringLiteral("data:image/png;base64,AA=="));
            s.messages.append(m);
        });
        send(QStringLiteral("abcd"));
        QCOMPARE(fakes.model->requests.size(), sent ? 1 : 0);
        // A send leaves three messages: the stored one, the new question and the answer's
        // placeholder. A refusal is decided before anything is stored, so only the first is there.
        QCOMPARE(current().messages.size(), sent ? 3 : 1);
        QCOMPARE(screen->alertText(), alert);
        QCOMPARE(screen->alertTitle(), sent ? QString() : QStringLiteral("Token上限已达到"));
        // After a refusal the text stays in the input, so the user can follow the alert's advice
        // and send again without retyping.
        QCOMPARE(screen->inputText(), sent ? QString() : QStringLiteral("abcd"));
    }

    // Input of nothing but whitespace counts as empty. It is left in the field as typed, no
    // message is stored, and the send button is off for the same input.
    void nothingToSend()
    {
        start();
        send(QStringLiteral(" \n\t "));
        QCOMPARE(current().messages.size(), 0);
        QCOMPARE(screen->inputText(), QStringLiteral(" \n\t "));
        QVERIFY(!engine->canSend());
        QVERIFY(!engine->sendButtonEnabled());
    }

    void sessionWithoutModelGetsAHint()
    {
        start();
        // Only the session's choice of model is removed; chatModel itself remains known to the
        // application and is chosen again further down.
        modifyCurrent([](ChatSession& s) { s.selectedModelId.reset(); });
        screen->addAttachedImage(QImage(4, 4, QImage::Format_RGB32));
        send(QStringLiteral("在吗"));
        // The question is stored at once and alone, without a placeholder, because no request is
        // under way.
        QCOMPARE(current().messages.size(), 1);
        QCOMPARE(screen->attachedImageCount(), 0);
        // The attached image leaves the screen but is not stored with the question, so the later
        // request has text alone.
        QCOMPARE(current().messages.first().images, std::nullopt);
        // The hint is due at 500 on the fake clock. Stopping at 499 shows it does not come early,
        // and the single step after that shows it is not late.
        fakes.clock->advance(499);
        QCOMPARE(current().messages.size(), 1);
        fakes.clock->advance(1);
        QCOMPARE(lastMessage().role, Message::MessageRole::assistant);
        QCOMPARE(lastMessage().content, QStringLiteral("请先在左下角选择 AI 模型后再开始对话。"));
        QVERIFY(fakes.model->requests.isEmpty());

        // with a model chosen the next send asks it; the hint stays in the chat, not in the request
        modifyCurrent([&](ChatSession& s) { s.selectedModelId = chatModel.id; });
        send(QStringLiteral("现在呢"));
        QCOMPARE(fakes.model->requests.size(), 1);
        // The session now reads question, hint, question, placeholder, so index 1 is still the
        // hint.
        QCOMPARE(current().messages.at(1).content, ConversationEngine::kNoModelHint);
        QStringList sent;
        for (const Message& m : fakes.model->last().messages)
            sent.append(m.content);
        // With the hint left out, the two questions follow each other directly in the request;
        // nothing is put between them.
        QCOMPARE(sent, (QStringList{QStringLiteral("在吗"), QStringLiteral("现在呢")}));
    }

    // What the application wrote about itself is never the model's own earlier turn.
    void ownNoticesAreNotSent_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("sent");
        QTest::newRow("the no-model hint") << ConversationEngine::kNoModelHint << false;
        // A stored error is recognised by its prefix and suffix together, whatever the text
        // between them says.
        QTest::newRow("an error") << ConversationEngine::kErrorPrefix + QStringLiteral("找不到服务器：Host not found")
                                          + ConversationEngine::kErrorSuffix
                                  << false;
        // This text has the prefix but not the suffix. A model may well begin a real answer that
        // way, so the prefix alone must not drop it from the request.
        QTest::newRow("an answer that only begins like an error")
            << ConversationEngine::kErrorPrefix + QStringLiteral("是程序常见的一句提示") << true;
        QTest::newRow("an ordinary answer") << QStringLiteral("好的") << true;
    }
    void ownNoticesAreNotSent()
    {
        QFETCH(QString, stored);
        QFETCH(bool, sent);
        start();
        // The stored text sits between two questions. If it is left out, both questions must still
        // be sent, in their order.
        addHistory({{Message::MessageRole::user, QStringLiteral("第一问")}, {Message::MessageRole::assistant, stored}});
        send(QStringLiteral("第二问"));
        QCOMPARE(fakes.model->requests.size(), 1);
        QStringList contents;
        for (const Message& m : fakes.model->last().messages)
            contents.append(m.content);
        QStringList expected{QStringLiteral("第一问")};
        if (sent)
            expected.append(stored);
        expected.append(QStringLiteral("第二问"));
        QCOMPARE(contents, expected);
        // Leaving a notice out concerns the request only; the chat keeps the stored message word
        // for word.
        QCOMPARE(current().messages.at(1).content, stored);
    }

    void images_data()
    {
        QTest::addColumn<bool>("modelReadsImages");
        QTest::addColumn<bool>("sent");
        QTest::newRow("model reads images") << true << true;
        QTest::newRow("model does not") << false << false;
    }
    void images()
    {
        QFETCH(bool, modelReadsImages);
        QFETCH(bool, sent);
        start();
        // Both rows start from the fixture's model, which is expected not to list "image". The
        // addition made in the first row must therefore be gone after the next start().
        if (modelReadsImages) {
            chatModel.supports.append(QStringLiteral("image"));
            app().setModels({chatModel});
        }
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(Qt::red);
        screen->addAttachedImage(image);
        // The input has no text here, so the attached image alone has to make the send possible,
        // and only for a model that reads images.
        QCOMPARE(engine->canSend(), modelReadsImages);
        // sendMessage() is called even where canSend() is false. The engine must refuse by itself
        // and not rely on a disabled button.
        engine->sendMessage();
        QCOMPARE(fakes.model->requests.size(), sent ? 1 : 0);
        if (!sent) {
            QCOMPARE(screen->imagePickerError(), QStringLiteral("当前模型不支持图像"));
            // The refused image stays attached, so the user can choose another model or remove it.
            QCOMPARE(screen->attachedImageCount(), 1);
            return;
        }
        const Message& user = current().messages.first();
        QCOMPARE(user.content, QString());
        QCOMPARE(user.images->size(), 1);
        QVERIFY(user.images->first().startsWith(QStringLiteral("data:image/png;base64,")));
        // 22 is the length of "data:image/png;base64,": 5 for "data:", 9 for "image/png" and 8 for
        // ";base64,". What follows is the encoded picture.
        const QByteArray png = QByteArray::fromBase64(user.images->first().mid(22).toLatin1());
        // PNG is lossless, so the pixel must come back as exactly the red that was painted.
        QCOMPARE(QImage::fromData(png, "PNG").pixelColor(1, 1), QColor(Qt::red));
        QCOMPARE(screen->attachedImageCount(), 0);
    }

    // chatModel is not given "image" here, the case in which a new attachment is refused. Asking
    // again about an image already in the chat goes through all the same.
    void regenerateSendsStoredImagesWhateverTheModel()
    {
        start();
        Message user(QUuid::createUuid(), Message::MessageRole::user, QStringLiteral("看图"));
        user.images = QStringList{QStringLiteral("data:image/png;base64,AAAA")};
        Message answer(QUuid::createUuid(), Message::MessageRole::assistant, QStringLiteral("旧答案"));
        modifyCurrent([&](ChatSession& s) { s.messages = {user, answer}; });
        // The id is passed in the form QUuid::toString() gives, with braces; the row operation
        // tests pass it in upper case without them. Both forms have to find the message.
        engine->regenerateFromMessage(answer.id.toString());
        QCOMPARE(fakes.model->requests.size(), 1);
        QCOMPARE(current().messages.size(), 2);
        QCOMPARE(current().messages.first().content, QStringLiteral("看图"));
        QCOMPARE(current().messages.first().images, user.images);
        // The question is stored as a new message with the old text and images, so its old id no
        // longer refers to anything in the session.
        QVERIFY(current().messages.first().id != user.id);
        QVERIFY(lastMessage().isLoading);
    }

    // The group flag alone does not hand the message over. Without members there is nobody to
    // answer, so the send falls back to one ordinary request.
    void groupChatHandsOver_data()
    {
        QTest::addColumn<int>("members");
        QTest::addColumn<int>("checks");
        QTest::addColumn<int>("requests");
        QTest::newRow("two members") << 2 << 1 << 0;
        QTest::newRow("no members: an ordinary request") << 0 << 0 << 1;
    }
    void groupChatHandsOver()
    {
        QFETCH(int, members);
        start();
        modifyCurrent([&](ChatSession& s) {
            s.isGroupChat = true;
            for (int i = 0; i < members; ++i)
                s.members.append(ChatMember{QUuid::createUuid(), QStringLiteral("成员"), QString(), 0.7, chatModel.id});
        });
        send(QStringLiteral("大家好"));
        // Two members still lead to a single check for the one message, and the engine itself asks
        // the model nothing.
        QTEST(int(fakes.groupChat->checks.size()), "checks");
        QTEST(int(fakes.model->requests.size()), "requests");
        if (!fakes.groupChat->checks.isEmpty())
            QCOMPARE(fakes.groupChat->checks.first().first, 0.7);
        // The user's message is stored in both cases, whoever is to answer it.
        QCOMPARE(current().messages.first().content, QStringLiteral("大家好"));
    }

    // The send runs in three steps: the input is embedded, memories are searched with the result,
    // and the hits go in front of the request as a system message. With the embedding answered
    // immediately, all of it has happened when send() returns.
    void memoriesGoFirstAndOnTheAnswer()
    {
        start();
        EmbeddingModel embedding;
        embedding.id = QUuid::createUuid();
        embedding.name = QStringLiteral("emb");
        app().setEmbeddingModel(embedding);
        fakes.model->embeddingAnswer = EmbeddingResult(QList<double>{1, 0});
        Memory memory;
        memory.id = QUuid::createUuid();
        memory.content = QStringLiteral("用户喜欢茶");
        fakes.memory->hits = {{memory, 0.9}};
        send(QStringLiteral("喝什么"));
        // What is embedded is the input as typed, once, without earlier messages.
        QCOMPARE(fakes.model->embeddingTexts, QStringList{"喝什么"});
        QCOMPARE(fakes.model->requests.size(), 1);
        const QList<Message>& sent = fakes.model->last().messages;
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent.first().role, Message::MessageRole::system);
        QVERIFY(sent.first().content.startsWith(QStringLiteral("# 相关记忆\n\n")));
        QVERIFY(sent.first().content.contains(QStringLiteral("1. 用户喜欢茶")));
        QCOMPARE(sent.last().content, QStringLiteral("喝什么"));
        fakes.model->answer(0, textReply(QStringLiteral("茶")));
        // The hits are kept with their similarity on the finished answer, so the chat can show
        // which memories it used. The exchange record holds only their number.
        QCOMPARE(lastMessage().usedMemories->size(), 1);
        QCOMPARE(lastMessage().usedMemories->first().similarity, 0.9);
        QCOMPARE(exchanges().first().memoryCount, std::optional<qint64>(1));
        // Nothing of it is stored as a message.
        QCOMPARE(current().messages.size(), 2);
    }

    void memoryMessageComesBeforeTheWholeContext()
    {
        start();
        EmbeddingModel embedding;
        embedding.id = QUuid::createUuid();
        app().setEmbeddingModel(embedding);
        fakes.model->embeddingAnswer = EmbeddingResult(QList<double>{1, 0});
        Memory memory;
        memory.id = QUuid::createUuid();
        memory.content = QStringLiteral("用户住在杭州");
        fakes.memory->hits = {{memory, 0.8}};
        // Two earlier rounds are stored so that a memory message placed just before the newest
        // question would be told apart from one placed before everything.
        addHistory({{Message::MessageRole::user, QStringLiteral("u1")},
                    {Message::MessageRole::assistant, QStringLiteral("a1")},
                    {Message::MessageRole::user, QStringLiteral("u2")},
                    {Message::MessageRole::assistant, QStringLiteral("a2")}});
        send(QStringLiteral("u3"));
        QStringList sent;
        // The system message is reduced to the word "memory", so this list checks order alone; its
        // real text is checked separately below.
        for (const Message& m : fakes.model->last().messages)
            sent.append(Message::rawValue(m.role) + QLatin1Char(':')
                        + (m.role == Message::MessageRole::system ? QStringLiteral("memory") : m.content));
        QCOMPARE(sent, (QStringList{"system:memory", "user:u1", "assistant:a1", "user:u2", "assistant:a2", "user:u3"}));
        QVERIFY(fakes.model->last().messages.first().content.contains(QStringLiteral("用户住在杭州")));
    }

    // Memories are an addition, not a condition. When the embedding fails the search is skipped,
    // since there is nothing to search with, and the question goes out alone.
    void failedEmbeddingSendsWithoutMemories()
    {
        start();
        EmbeddingModel embedding;
        embedding.id = QUuid::createUuid();
        app().setEmbeddingModel(embedding);
        fakes.model->embeddingAnswer = EmbeddingResult::err(ModelError::timedOut());
        send(QStringLiteral("问"));
        QCOMPARE(fakes.memory->searches, 0);
        QCOMPARE(fakes.model->last().messages.size(), 1);
        fakes.model->answer(0, textReply(QStringLiteral("答")));
        // The answer has no memory list at all, which is different from an empty one.
        QCOMPARE(lastMessage().usedMemories, std::nullopt);
    }

    // While the input's embedding is being made, the answer already has its placeholder and the
    // screen its Stop; the request then streams into that same placeholder.
    void embeddingWaitShowsTheAnswer()
    {
        start();
        useHeldEmbeddings();
        send(QStringLiteral("喝什么"));
        // One callback is held and no request has been made, yet the session already has both the
        // question and the placeholder.
        QCOMPARE(fakes.model->heldEmbeddings.size(), 1);
        QCOMPARE(fakes.model->requests.size(), 0);
        QCOMPARE(current().messages.size(), 2);
        // This is a copy, not a reference: the session's messages change before the id is compared
        // at the end.
        const Message placeholder = lastMessage();
        QCOMPARE(placeholder.role, Message::MessageRole::assistant);
        QVERIFY(placeholder.isLoading);
        QCOMPARE(screen->streamingMessageId(), std::optional<QUuid>(placeholder.id));
        QCOMPARE(engine->sendButtonSymbol(), QStringLiteral("stop.fill"));
        QVERIFY(engine->sendButtonEnabled());

        // The callback is taken out of the list before it is called. The request then starts
        // inside that call, so it can be checked on the next line.
        fakes.model->heldEmbeddings.takeFirst()(EmbeddingResult(QList<double>{1, 0}));
        QCOMPARE(fakes.model->requests.size(), 1);
        QStringList sent;
        for (const Message& m : fakes.model->last().messages)
            sent.append(Message::rawValue(m.role) + QLatin1Char(':') + m.content);
        // The fake memory has no hits, so no system message is added. The waiting placeholder must
        // not be sent as an empty assistant turn either.
        QCOMPARE(sent, QStringList{"user:喝什么"});
        fakes.model->chunk(0, QStringLiteral("茶"));
        QCOMPARE(screen->streamingContent(), QStringLiteral("茶"));
        // The closing reply has no text, so the content checked below can only come from the
        // streamed chunk.
        fakes.model->answer(0, textReply(QString()));
        const QList<Message>& messages = current().messages;
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[1].id, placeholder.id);
        QCOMPARE(messages[1].content, QStringLiteral("茶"));
        QVERIFY(!messages[1].isLoading);
    }

    // A Stop or the quit during the wait ends it: when the embedding comes, nothing is searched
    // or sent.
    void endedWaitSendsNothing_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::addColumn<std::optional<QString>>("notice"); // what the placeholder shows after
        // A Stop is the user's own act and leaves no notice. A quit marks the placeholder as
        // interrupted, so the empty answer is explained when the chat is seen again.
        QTest::newRow("stop") << false << std::optional<QString>();
        QTest::newRow("quit") << true << std::optional<QString>(ConversationEngine::kInterruptedNotice);
    }
    void endedWaitSendsNothing()
    {
        QFETCH(bool, quit);
        QFETCH(std::optional<QString>, notice);
        start();
        useHeldEmbeddings();
        send(QStringLiteral("喝什么"));
        QVERIFY(screen->isStreaming());
        // sendOrStop() is the send button's action and stops here because a reply is under way;
        // interruptAll() is the path taken on quitting. Both must leave the button ready to send
        // and no active reply.
        if (quit)
            engine->interruptAll();
        else
            engine->sendOrStop();
        QVERIFY(!screen->isStreaming());
        QCOMPARE(engine->sendButtonSymbol(), QStringLiteral("paperplane.fill"));
        QCOMPARE(engine->activeReplyCount(), 0);
        // Used twice, before and after the late embedding. A failing QCOMPARE in a lambda returns
        // from the lambda only, hence the currentTestFailed() check after the first use.
        const auto checkEnded = [&] {
            QCOMPARE(current().messages.size(), 2);
            QVERIFY(!lastMessage().isLoading);
            QCOMPARE(lastMessage().content, QString());
            QCOMPARE(lastMessage().displayMsg, notice);
        };
        checkEnded();
        if (QTest::currentTestFailed())
            return;

        // Ending the wait does not take back the embedding call. Its callback is still held and is
        // answered now, and it must notice that its reply has ended.
        QCOMPARE(fakes.model->heldEmbeddings.size(), 1);
        fakes.model->heldEmbeddings.takeFirst()(EmbeddingResult(QList<double>{1, 0}));
        QCOMPARE(fakes.memory->searches, 0);
        QCOMPARE(fakes.model->requests.size(), 0);
        checkEnded();
    }

    // The rows stand in pairs on both sides of the switch: the first run that brings the reminder
    // is 6 messages at depth 5, 7 at depth 9 and 14 at depth 20.
    void reminderAfterALongRun_data()
    {
        QTest::addColumn<qint64>("maxDepth");
        QTest::addColumn<int>("trailing"); // non-user messages after the last user message
        QTest::addColumn<bool>("reminded");
        QTest::newRow("depth 5, 5 trailing") << qint64(5) << 5 << false;
        QTest::newRow("depth 5, 6 trailing") << qint64(5) << 6 << true;
        QTest::newRow("depth 9, 6 trailing") << qint64(9) << 6 << false;
        QTest::newRow("depth 9, 7 trailing") << qint64(9) << 7 << true;
        QTest::newRow("depth 20, 13 trailing") << qint64(20) << 13 << false;
        QTest::newRow("depth 20, 14 trailing") << qint64(20) << 14 << true;
    }
    void reminderAfterALongRun()
    {
        QFETCH(qint64, maxDepth);
        QFETCH(int, trailing);
        QFETCH(bool, reminded);
        start();
        app().setMaxCallDepth(maxDepth);
        // The user's message, then a run of answers ending in one that asked for a command.
        QList<std::pair<Message::MessageRole, QString>> history{{Message::MessageRole::user, QStringLiteral("开始")}};
        for (int i = 0; i < trailing; ++i)
            history.append({Message::MessageRole::assistant, QStringLiteral("a%1").arg(i)});
        addHistory(history);
        // Even with contextCount at 1 the run has to be counted in full, up to 14 messages.
        modifyCurrent([&](ChatSession& s) { s.contextCount = 1; });
        // Sending that command to the background continues the run with one more request.
        engine->handleBackgroundExecution(QString(), QStringLiteral("none"));
        QCOMPARE(fakes.model->requests.size(), 1);
        const QList<Message>& sent = fakes.model->last().messages;
        // The reminder is the last message of the request and has the user role, so the model
        // reads it after the whole run.
        const bool hasReminder = sent.last().role == Message::MessageRole::user &&
                                 sent.last().content == ConversationEngine::repetitionReminder();
        QCOMPARE(hasReminder, reminded);
        // Pins the length of the text, so an accidental change of its wording shows up here.
        QCOMPARE(ConversationEngine::repetitionReminder().size(), 340);
    }

    // The system prompt is built in a fixed order: session prompt, tool sections, the skills
    // tool's prompt, then the list of skills. A model that cannot call tools gets the session
    // prompt alone.
    void systemPromptWithSectionsAndSkills_data()
    {
        QTest::addColumn<bool>("toolCall");
        QTest::addColumn<QString>("sessionPrompt");
        QTest::addColumn<bool>("promptHasSections");
        QTest::newRow("tools: sections after the prompt") << true << "你是助手" << true;
        QTest::newRow("tools: sections alone") << true << "" << true;
        QTest::newRow("no tools: prompt alone") << false << "你是助手" << false;
        QTest::newRow("no tools, no prompt: none sent") << false << "" << false;
    }
    void systemPromptWithSectionsAndSkills()
    {
        QFETCH(bool, toolCall);
        QFETCH(QString, sessionPrompt);
        QFETCH(bool, promptHasSections);
        start();
        chatModel.tool_call = toolCall;
        app().setModels({chatModel});
        Tool search = tool(QStringLiteral("web_search"), true, true);
        Tool skills = tool(QStringLiteral("skills"), true, true);
        app().setTools({search, skills});
        SkillDirectory dir;
        dir.id = QUuid::createUuid();
        Skill a;
        a.name = QStringLiteral("a");
        a.description = QStringLiteral("x");
        // Copied from a skill that is listed and changed only in name and switch, so being off is
        // the one reason it is missing from the expected list.
        Skill off = a;
        off.name = QStringLiteral("off");
        off.isEnabled = false;
        Skill b = a;
        b.name = QStringLiteral("b");
        b.description = QStringLiteral("y");
        dir.skills = {a, off, b};
        app().setSkillDirectories({dir});
        modifyCurrent([&](ChatSession& s) {
            s.systemPrompt = sessionPrompt;
            s.selectedToolIds = {QStringLiteral("web_search"), QStringLiteral("skills")};
        });
        send(QStringLiteral("问"));
        const SentRequest& r = fakes.model->last();
        if (!toolCall) {
            QCOMPARE(r.tools, std::nullopt);
            // An empty session prompt is sent as no system prompt at all, not as an empty one. The
            // tools are likewise absent rather than an empty list, although two are selected.
            QCOMPARE(r.systemPrompt, sessionPrompt.isEmpty() ? std::nullopt : std::optional<QString>(sessionPrompt));
            return;
        }
        QVERIFY(promptHasSections);
        const QString sections = QStringLiteral("### 网络搜索 tool details\nsearch well");
        // Read from the configuration, so a new wording there does not break this test; only its
        // place in the prompt is checked.
        const QString skillsPrompt = ToolsConfig::toolInfo(QStringLiteral("skills"))->systemPrompt;
        // The blank line separates a session prompt from the sections and is dropped when there is
        // no prompt, so the text never begins with empty lines.
        const QString expected = (sessionPrompt.isEmpty() ? sections : sessionPrompt + "\n\n" + sections) + skillsPrompt +
                                 QStringLiteral("\n\nAvailable skills:\n\na: x\nb: y\n");
        QCOMPARE(r.systemPrompt, std::optional<QString>(expected));
        QCOMPARE(r.tools->size(), 2);
    }

    // What each switched-on skill adds to a request is bounded: a long description is cut with
    // "…", a skill with a long name is left out. Sent whole, 20 descriptions of 900 KB made
    // every request megabytes long.
    void skillsInTheRequestAreBounded()
    {
        start();
        app().setTools({tool(QStringLiteral("skills"), true, true)});
        SkillDirectory dir;
        dir.id = QUuid::createUuid();
        Skill a;
        a.name = QStringLiteral("a");
        a.description = QString(900 * 1024, u'd');
        Skill named = a;
        // One character over the limit for names. Its short description rules out the other limit
        // as the reason it is missing.
        named.name = QString(skills::kMaxRequestNameChars + 1, u'n');
        named.description = QStringLiteral("x");
        Skill b = a;
        b.name = QStringLiteral("b");
        // Exactly at the limit, so it must arrive whole and without "…"; only the longer
        // description of the first skill is cut.
        b.description = QString(skills::kMaxRequestDescriptionChars, u'y');
        dir.skills = {a, named, b};
        app().setSkillDirectories({dir});
        modifyCurrent([&](ChatSession& s) { s.selectedToolIds = {QStringLiteral("skills")}; });
        send(QStringLiteral("问"));
        // value_or() turns a missing prompt into a failed check below instead of reading an empty
        // optional.
        const QString prompt = fakes.model->last().systemPrompt.value_or(QString());
        const QString list = QStringLiteral("\n\nAvailable skills:\n\n");
        QVERIFY(prompt.contains(list));
        // Compares everything from the list to the end of the prompt, so neither the skill with
        // the long name nor any other text can follow unnoticed.
        QCOMPARE(prompt.mid(prompt.indexOf(list) + list.size()),
                 QStringLiteral("a: ") + QString(skills::kMaxRequestDescriptionChars, u'd') + QStringLiteral("…\nb: ")
                     + b.description + QStringLiteral("\n"));
    }

    void toolList_data()
    {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("nothing chosen") << QStringList{} << 0 << QStringList{};
        QTest::newRow("built-in and MCP") << QStringList{"web_search", "mcp-1"} << 2 << QStringList{"web_search", "echo"};
        // "skills" is the id of both a built-in tool and an MCP tool here. Selecting it must yield
        // one definition, the built-in's, and not "mcp-skills" as well.
        QTest::newRow("a built-in id shared with an MCP tool")
            << QStringList{"skills"} << 1 << QStringList{"skills"};
        QTest::newRow("notification unavailable") << QStringList{"system-notification"} << 0 << QStringList{};
        QTest::newRow("task tools while task management is off") << QStringList{"task-list"} << 0 << QStringList{};
    }
    void toolList()
    {
        QFETCH(QStringList, selected);
        QFETCH(int, count);
        QFETCH(QStringList, names);
        start();
        app().setTaskManagementEnabled(false);
        QList<Tool> tools;
        for (const char* id : {"web_search", "skills", "system-notification", "task-list", "mcp-1"})
            tools.append(tool(QString::fromLatin1(id), false, false));
        app().setTools(tools);
        MCPService service;
        service.id = QUuid::createUuid();
        MCPTool echo;
        echo.id = QStringLiteral("mcp-1");
        echo.name = QStringLiteral("echo");
        echo.description = QStringLiteral("回声");
        // Differs from echo only in id and name, so the shared id alone decides that it is left
        // out.
        MCPTool clash = echo;
        clash.id = QStringLiteral("skills");
        clash.name = QStringLiteral("mcp-skills");
        service.tools = {echo, clash};
        app().setMCPServices({service});
        // The selection is a set and has no order. The expected order, built-in before MCP, must
        // therefore come from buildTools() itself.
        const ToolDefinitions defs = engine->buildTools(QSet<QString>(selected.begin(), selected.end()));
        // No value and an empty list both count as 0, so the rows do not fix which of the two is
        // returned.
        QCOMPARE(defs ? int(defs->size()) : 0, count);
        QStringList got;
        for (const QJsonObject& d : defs.value_or(QList<QJsonObject>()))
            got.append(d["function"].toObject()["name"].toString());
        QCOMPARE(got, names);
        // echo was given no parameters. Its definition must still hold an object schema with empty
        // properties rather than leave the schema out.
        for (const QJsonObject& d : defs.value_or(QList<QJsonObject>()))
            if (d["function"].toObject()["name"] == "echo")
                QCOMPARE(d["function"].toObject()["parameters"].toObject(),
                         (QJsonObject{{"type", "object"}, {"properties", QJsonObject()}}));
    }

    // 25 tools are selected and 20 definitions come back. Which 20 are kept is not checked.
    void atMostTwentyTools()
    {
        start();
        QList<Tool> tools;
        QSet<QString> selected;
        for (int i = 0; i < 25; ++i) {
            // The number is padded to two digits, giving t00 to t24, so the ids are distinct and
            // sort in the order they were made.
            tools.append(tool(QStringLiteral("t%1").arg(i, 2, 10, QLatin1Char('0')), true, true));
            selected.insert(tools.last().id);
        }
        app().setTools(tools);
        QCOMPARE(engine->buildTools(selected)->size(), 20);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the class.
TEGU_TEST_MAIN(TestConversationRequest)
#include "test_conversation_request.moc"
