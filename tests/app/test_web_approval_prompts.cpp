// Two page-text calls of one answer that share the model's call id (local servers number
// their calls from call_0 each time), each to its own local address, through the engine, the
// built-in tool dispatcher and the web tools as the application composes them: each waits on
// a prompt of its own. The call the user allows reaches the address its own prompt named and
// no other; the one refused is never requested; the round then goes on with both answers.

#include "common/loopback_server.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "conversation/engine_fixture.h"
#include "model_client/ai_service.h"
#include "tools/executors/web_tools.h"
#include "web/web_address_policy.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace tegu;
using namespace tegu::test;

namespace {
const QString kFirst = QStringLiteral("http://127.0.0.1:1/first");
const QString kSecond = QStringLiteral("http://127.0.0.1:2/second");
const QString kRejected = QStringLiteral("用户拒绝了该工具调用");

QString urlArguments(const QString& url)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"url", url}}).toJson(QJsonDocument::Compact));
}
} // namespace

class TestWebApprovalPrompts : public QObject, EngineFixture {
    Q_OBJECT

    // The page text service: a local address loads only where the access covers it; what
    // loaded is the page's own address.
    QStringList m_loaded;
    std::optional<web_tools::ScopedServicesOverride> m_services;

    void startComposed(LoopbackServer& model, AIService& ai)
    {
        start();
        app().setTools({tool(QStringLiteral("web-content"), true, true)});
        modifyCurrent([](ChatSession& s) { s.selectedToolIds = {QStringLiteral("web-content")}; });
        ai.setDefaults(&app().store());
        chatModel.address = model.url();
        chatModel.token = QStringLiteral("sk-test");
        app().setModels({chatModel});
        engine.reset();
        ConversationServices services = fakes.services();
        services.model = aiServiceClient(ai);
        services.clock = systemClock();
        services.tools = builtInToolDispatcher(app());
        engine = std::make_unique<ConversationEngine>(app(), *screen, services);
    }

    QString entryOf(const QString& url) const
    {
        for (const Message::ToolCallInfo& e : m_state->findSession(sessionId)->messages.last().toolCalls.value_or(
                 QList<Message::ToolCallInfo>()))
            if (e.args.value_or(QString()).contains(QUrl(url).path()))
                return e.id.toString();
        return QString();
    }

private slots:
    void init()
    {
        m_loaded.clear();
        web_tools::Services services;
        services.fetchContent = [this](const QString& url, int, bool,
                                       std::function<void(const QString&, const QString&, const QString&)> completion,
                                       const LocalAccess& access) {
            if (literalHostIsLocal(QUrl(url).host()).value_or(false) && !access.covers(QUrl(url))) {
                access.refused(QUrl(url));
                completion(QString(), QString(), QString());
                return;
            }
            m_loaded.append(url);
            completion(QStringLiteral("title"), QStringLiteral("page of ") + url, QString());
        };
        m_services.emplace(std::move(services));
    }
    void cleanup() { m_services.reset(); }

    void eachPromptCoversItsOwnAddress_data()
    {
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<QString>("refused");
        QTest::newRow("first allowed, second refused") << kFirst << kSecond;
        QTest::newRow("second allowed, first refused") << kSecond << kFirst;
    }
    void eachPromptCoversItsOwnAddress()
    {
        QFETCH(QString, allowed);
        QFETCH(QString, refused);
        LoopbackServer model;
        QVERIFY(model.listen());
        AIService ai;
        startComposed(model, ai);
        model.enqueue(ScriptedReply::sse(QList<QJsonObject>{
            ScriptedReply::toolCallChunk(0, "call_0", "fetch_web_content", urlArguments(kFirst)),
            ScriptedReply::toolCallChunk(1, "call_0", "fetch_web_content", urlArguments(kSecond))}));
        model.enqueue(ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk(QJsonObject{{"content", "读完了"}})}));

        send(QStringLiteral("读这两个本地网页"));
        QVERIFY(waitUntil([&] { return lastMessage().content == QStringLiteral("工具调用需要您的确认"); }));
        const QUuid asking = lastMessage().id;
        QList<QString> questions;
        for (const Message::ToolCallInfo& e : lastMessage().toolCalls.value_or(QList<Message::ToolCallInfo>()))
            questions.append(e.confirmationMessage.value_or(QString()));
        QCOMPARE(questions.size(), 2);
        QVERIFY2(questions[0].contains(QStringLiteral("127.0.0.1:1")), qPrintable(questions[0]));
        QVERIFY2(questions[1].contains(QStringLiteral("127.0.0.1:2")), qPrintable(questions[1]));
        QCOMPARE(m_loaded, QStringList());

        engine->handleToolConfirmation(QString(), asking.toString(), entryOf(allowed), true);
        QVERIFY(waitUntil([&] { return !m_loaded.isEmpty(); }, 5000));
        engine->handleToolConfirmation(QString(), asking.toString(), entryOf(refused), false);
        QVERIFY(waitUntil([&] { return model.requestCount() == 2 && !lastMessage().isLoading; }, 10000));
        QCOMPARE(m_loaded, QStringList{allowed});

        // Both calls answered under the model's id, each in its call's place.
        QStringList answers;
        for (const QJsonValue& v : model.lastRequest().json()["messages"].toArray())
            if (v.toObject()["role"].toString() == QLatin1String("tool"))
                answers.append(v.toObject()["tool_call_id"].toString() + QLatin1Char(' ') +
                               v.toObject()["content"].toString().section(QLatin1Char('\n'), -1));
        const QString allowedAnswer = QStringLiteral("call_0 page of ") + allowed;
        const QString refusedAnswer = QStringLiteral("call_0 ") + kRejected;
        QCOMPARE(answers, allowed == kFirst ? (QStringList{allowedAnswer, refusedAnswer})
                                            : (QStringList{refusedAnswer, allowedAnswer}));
    }
};

TEGU_TEST_MAIN(TestWebApprovalPrompts)
#include "test_web_approval_prompts.moc"
