// The web tools through the dispatcher and the real web services, the page on a loopback
// server: a loopback address needs the user's approval (the call waits with the command's
// kind of card and the server hears nothing), an approved call reaches the page, and on the
// action path, where nobody can approve, the call fails with a clear text.

#include "common/loopback_server.h"
#include "state/cache_manager.h"
#include "tool_test_support.h"
#include "tools/executors/web_tools.h"
#include "web/web_engine_sandbox.h"
#include "web/web_screenshot_service.h"
#include "web/web_services.h"

#include <QApplication>

#include <algorithm>

using namespace tegu;
using namespace tegu::test;

class TestWebToolApproval : public QObject, private AppStateHarness {
    Q_OBJECT

    LoopbackServer m_server;
    CacheManager m_cache;
    ChatSession m_session;

    // The call of `name` on the page (or the search endpoint) at `path`.
    APIResponse::ToolCall callOf(const QString& name, const QString& path) const
    {
        const QString url = m_server.url(path);
        const QString arguments = name == QLatin1String("web_search")
                                      ? QStringLiteral(R"({"query":"q"})")
                                      : QStringLiteral(R"({"url":"%1"})").arg(url);
        return toolCall(name, arguments);
    }

    // What the tools asked the site for. A page shown to an approved call also has the browser
    // ask for the site's icon, on its own time: it may come after the next test began.
    int toolRequests() const
    {
        const QList<RecordedRequest> all = m_server.requests();
        return int(std::count_if(all.begin(), all.end(),
                                 [](const RecordedRequest& r) { return r.path() != QLatin1String("/favicon.ico"); }));
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QLatin1String("/search"))
                return exchange->respond(200, "application/json",
                                         "{\"results\":[{\"title\":\"found\",\"url\":\"https://r.example/\"}]}");
            exchange->respond(200, "text/html; charset=utf-8",
                              "<html><head><title>admin</title></head><body><article>local secret page</article>"
                              "</body></html>");
        };
        QVERIFY(m_server.listen());
        WebServices::install(m_cache);
        // What is tried here is the approval, not the deadline: a first page on a busy machine, or
        // in a build with the sanitizers, may take longer than a user waits for a picture.
        delete WebServices::screenshot;
        WebServices::screenshot = new WebScreenshotService(*WebServices::host, m_cache, WebScreenshotService::Timing{60000});
    }
    void cleanupTestCase() { WebServices::uninstall(); }

    void init()
    {
        m_session = session(QStringLiteral("s"));
        AppState& state = stateWithSessions({m_session}, true);
        SearchEngine engine;
        engine.id = QStringLiteral("tavily");
        engine.name = engine.id;
        engine.isEnabled = true;
        engine.engineType = SearchEngine::EngineType::tavily;
        engine.baseURL = m_server.url(QStringLiteral("/search"));
        engine.apiToken = QStringLiteral("tok");
        state.setSearchEngines({engine});
        m_server.clear();
    }

    void localAddressNeedsApproval_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("toolId");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("answer"); // part of the approved call's text
        QTest::newRow("page text") << "fetch_web_content" << "web-content" << "/admin" << "local secret page";
        QTest::newRow("screenshot") << "web_screenshot" << "web-screenshot" << "/admin" << "";
        QTest::newRow("search with a custom address") << "web_search" << "web-search" << "/search" << "found";
    }
    void localAddressNeedsApproval()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolId);
        QFETCH(QString, path);
        QFETCH(QString, answer);
        const APIResponse::ToolCall call = callOf(name, path);

        ReportRecorder asked;
        ToolUtils::executeToolCall(call, *m_state, m_session.id, {toolId}, false, asked.completion());
        asked.started = true;
        QVERIFY(asked.waitForOne(30000));
        QVERIFY(asked.only().isAwaitingConfirmation());
        QVERIFY2(asked.only().info.confirmationMessage->startsWith(web_tools::kLocalAddressConfirmation),
                 qPrintable(*asked.only().info.confirmationMessage));
        QVERIFY(asked.only().info.confirmationMessage->contains(QStringLiteral("127.0.0.1:%1").arg(m_server.port())));
        QCOMPARE(asked.only().info.infos->value(QStringLiteral("messageid")), call.id);
        QCOMPARE(toolRequests(), 0);

        ReportRecorder approved;
        ToolUtils::executeToolCall(call, *m_state, m_session.id, {toolId}, true, approved.completion());
        approved.started = true;
        QVERIFY(approved.waitForOne(90000));
        QVERIFY(approved.only().message);
        QVERIFY2(!approved.only().info.error, qPrintable(approved.only().info.error.value_or(QString())));
        QVERIFY2(approved.only().message->content.contains(answer), qPrintable(approved.only().message->content));
        QVERIFY(toolRequests() > 0);
    }

    void actionPathRefuses_data() { localAddressNeedsApproval_data(); }
    void actionPathRefuses()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolId);
        QFETCH(QString, path);
        ReportRecorder r;
        ToolUtils::executeActionToolCall(callOf(name, path), *m_state, QUuid::createUuid(), {toolId}, r.completion());
        r.started = true;
        QVERIFY(r.waitForOne(30000));
        QVERIFY(!r.only().isAwaitingConfirmation());
        QVERIFY(r.only().message);
        QCOMPARE(r.only().message->content, localAddressRefusedText(QUrl(m_server.url(path))));
        QCOMPARE(r.only().info.error, r.only().message->content);
        QCOMPARE(toolRequests(), 0);
    }
};

int main(int argc, char** argv)
{
    tegu::test::IsolatedHome isolatedHome;
    tegu::web_engine::prepareSandbox();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestWebToolApproval tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_web_tool_approval.moc"
