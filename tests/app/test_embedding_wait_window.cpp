// A send that first waits for its input's embedding, in the application's window with its real
// engine and model client, on a loopback server whose embedding endpoint answers only when the
// test lets it: from the send on the window shows the answer's row and the Stop, Return in the
// input sends nothing more, and Stop ends the wait, so that the model is not asked when the
// embedding comes.

#include "common/chat_window.h"
#include "common/loopback_server.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/records.h"
#include "common/test_main.h"

#include "app/tegu_app.h"
#include "conversation/conversation_engine.h"
#include "platform/log.h"
#include "state/app_state.h"
#include "views/chat/chat_screen.h"
#include "views/chat/suggestion_editor.h"

#include <QJsonArray>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

class TestEmbeddingWaitWindow : public QObject {
    Q_OBJECT

    LoopbackServer m_server;
    QList<QPointer<LoopbackExchange>> m_heldEmbeddings;
    bool m_holdEmbeddings = true;
    QList<RecordedRequest> m_chatRequests;

    static void answerEmbedding(LoopbackExchange* exchange) { exchange->play(ScriptedReply::embedding({1.0, 0.0})); }

    static void click(QQuickWindow* window, QQuickItem* item)
    {
        QTest::mouseClick(window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }

    // The symbol the send button shows.
    static QString buttonSymbol(QQuickItem* button)
    {
        QList<QQuickItem*> items{button};
        while (!items.isEmpty()) {
            QQuickItem* item = items.takeFirst();
            if (item != button && item->property("name").isValid())
                return item->property("name").toString();
            items += item->childItems();
        }
        return {};
    }

private slots:
    void initTestCase()
    {
        failOnQtWarnings();
        QVERIFY(m_server.listen());
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QStringLiteral("/v1/embeddings")) {
                if (m_holdEmbeddings)
                    m_heldEmbeddings.append(exchange);
                else
                    answerEmbedding(exchange);
                return;
            }
            m_chatRequests.append(request);
            exchange->play(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{"content", "好"}})}));
        };
    }

    void waitShowsTheAnswerAndStopEndsIt()
    {
        AIModel chatModel = model(QStringLiteral("loopback"));
        chatModel.address = m_server.url();
        chatModel.token = QStringLiteral("sk-test");
        ChatSession chat = session(QStringLiteral("记忆"));
        chat.selectedModelId = chatModel.id;
        chat.maxMemoryCount = 3;
        ChatWindowOnState w;
        w.open(chatModel, chat);
        QVERIFY(w.ready);
        EmbeddingModel embedding;
        embedding.id = QUuid::createUuid();
        embedding.name = QStringLiteral("emb");
        embedding.model = QStringLiteral("emb");
        embedding.address = m_server.url(QStringLiteral("/v1/embeddings"));
        w.state->setEmbeddingModel(embedding);

        QQuickWindow* window = w.app->mainWindow();
        QQuickItem* view = findInWindow(window, QStringLiteral("chatScreen"));
        QVERIFY(view);
        auto* screen = view->property("screen").value<ChatScreen*>();
        QVERIFY(screen);
        QQuickItem* sendButton = findInWindow(window, QStringLiteral("sendButton"));
        QVERIFY(sendButton);
        const auto messages = [&]() -> const QList<Message>& { return w.state->findSession(w.sessionId)->messages; };

        // The question goes out by the button; its embedding is held.
        screen->input()->setText(QStringLiteral("我喜欢喝什么？"));
        QTRY_VERIFY(sendButton->isEnabled());
        click(window, sendButton);
        QTRY_COMPARE_WITH_TIMEOUT(m_heldEmbeddings.size(), 1, 20000);
        QCOMPARE(messages().size(), 2);
        const Message answer = messages().at(1);
        QCOMPARE(answer.role, Message::MessageRole::assistant);
        QVERIFY(answer.isLoading);
        QTRY_VERIFY(findInWindow(window, QStringLiteral("messageRow_") + answer.id.toString(QUuid::WithoutBraces).toUpper()));
        QVERIFY(screen->streaming());
        QTRY_COMPARE(buttonSymbol(sendButton), QStringLiteral("stop.fill"));
        QVERIFY(sendButton->isEnabled());

        // Return while it waits sends nothing: the text stays in the input.
        screen->input()->setText(QStringLiteral("第二个问题"));
        screen->input()->returnPressed(false);
        QTest::qWait(200);
        QCOMPARE(messages().size(), 2);
        QCOMPARE(m_heldEmbeddings.size(), 1);
        QCOMPARE(screen->input()->text(), QStringLiteral("第二个问题"));

        // Stop ends the wait.
        click(window, sendButton);
        QTRY_COMPARE(buttonSymbol(sendButton), QStringLiteral("paperplane.fill"));
        QVERIFY(!screen->streaming());
        QCOMPARE(messages().size(), 2);
        QVERIFY(!messages().at(1).isLoading);

        // The embedding that comes now asks the model nothing; the next question is answered
        // alone.
        LogCapture log;
        QVERIFY(m_heldEmbeddings.first());
        answerEmbedding(m_heldEmbeddings.takeFirst());
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[Memory] ")), 20000);
        m_holdEmbeddings = false;
        screen->input()->setText(QStringLiteral("第三个问题"));
        QTRY_VERIFY(sendButton->isEnabled());
        click(window, sendButton);
        QTRY_VERIFY_WITH_TIMEOUT(messages().size() == 4 && messages().last().content == QStringLiteral("好")
                                     && !messages().last().isLoading,
                                 20000);
        QCOMPARE(m_chatRequests.size(), 1);
        const QJsonArray sent = m_chatRequests.first().json()["messages"].toArray();
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent.last().toObject()["content"].toString(), QStringLiteral("第三个问题"));
        QCOMPARE(messages().at(2).content, QStringLiteral("第三个问题"));
    }
};

TEGU_TEST_GUI_MAIN(TestEmbeddingWaitWindow)
#include "test_embedding_wait_window.moc"
