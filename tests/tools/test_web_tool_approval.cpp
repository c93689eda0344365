// The web tools through the dispatcher and the real web services, the page on a loopback
// server: a loopback address needs the user's approval (the call waits with the command's
// kind of card and the server hears nothing), an approved call reaches the page, and on the
// action path, where nobody can approve, the call fails with a clear text. An approval covers
// the origin it named: another local service reached by a redirect is refused, and the
// approved run loads the address named, not the public page that led there. A site with an
// untrusted certificate is named as such.

#include "common/loopback_server.h"
#include "common/wait.h"
#include "platform/log.h"
#include "state/cache_manager.h"
#include "tool_test_support.h"
#include "tools/executors/web_tools.h"
#include "web/web_content_service.h"
#include "web/web_engine_sandbox.h"
#include "web/web_lookup.h"
#include "web/web_page_host.h"
#include "web/web_screenshot_service.h"
#include "web/web_services.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <algorithm>

using namespace tegu;
using namespace tegu::test;

namespace {
// A service on 127.0.0.2, a local address apart from the loopback server's: records the head of
// every request and answers GET /page with its page, anything else with its secret.
class LocalService : public QObject {
public:
    QList<QByteArray> heads;
    QByteArray resultsPage; // answers GET /?q=, a search engine's results, when set

    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    const QByteArray in = socket->peek(64 * 1024);
                    if (!in.contains("\r\n\r\n"))
                        return;
                    socket->readAll();
                    heads.append(in.left(in.indexOf("\r\n\r\n")));
                    const bool results = !resultsPage.isEmpty() && in.startsWith("GET /?q=");
                    const bool page = results || in.startsWith("GET /page ");
                    const QByteArray body = results ? resultsPage
                                            : page  ? QByteArray("<html><head><title>L</title></head><body><article>"
                                                                 "local page text</article></body></html>")
                                                    : QByteArray("LOCAL-SECRET");
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: " +
                                  QByteArray(page ? "text/html" : "text/plain") + "\r\nContent-Length: " +
                                  QByteArray::number(body.size()) +
                                  "\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
            }
        });
        return m_server.listen(QHostAddress(QStringLiteral("127.0.0.2")));
    }
    QByteArray origin() const { return "http://127.0.0.2:" + QByteArray::number(m_server.serverPort()); }
    // Only the approved navigation (and the browser's wish for its icon), none of a public
    // page's sending: failing, every head heard.
    void verifyOnlyThePageWasAsked(const QByteArray& publicOrigin) const
    {
        const QByteArray all = heads.join("\n--\n");
        QVERIFY2(std::any_of(heads.cbegin(), heads.cend(), [](const QByteArray& h) { return h.startsWith("GET /page "); }),
                 all.constData());
        for (const QByteArray& head : heads) {
            QVERIFY2(head.startsWith("GET /page ") || head.startsWith("GET /favicon.ico "), all.constData());
            QVERIFY2(!head.toLower().contains("origin: " + publicOrigin) && !head.toLower().contains("referer: " + publicOrigin),
                     all.constData());
        }
    }

private:
    QTcpServer m_server;
};

// Requests of a page or worker to its own site, which redirects them to `target`: POSTs by
// 307, GETs by 302, every 100 ms.
QByteArray redirectedRequests(const QByteArray& target)
{
    return "const via = (status, path) => '/r' + status + '?to=' + encodeURIComponent('" + target + "' + path);\n"
           "const send = () => { fetch(via(307, '/delete'), {method: 'POST', body: 'delete=all', mode: 'no-cors'})"
           ".catch(() => {}); fetch(via(302, '/get'), {mode: 'no-cors'}).catch(() => {}); };\n"
           "send(); setInterval(send, 100);\n";
}

// The page text service for a test that waits for a page's own navigation: its text is read
// after 30 s, or at its load's end `minDelayMs` after it began. Until the result goes.
[[nodiscard]] auto patientContent(int minDelayMs)
{
    WebContentService::Timing patient;
    patient.extractionDelayMs = 30000;
    patient.fetchTimeoutMs = 60000;
    patient.minDelayMs = minDelayMs;
    delete WebServices::content;
    WebServices::content = new WebContentService(*WebServices::host, *WebServices::connections, patient);
    return qScopeGuard([] {
        delete WebServices::content;
        WebServices::content = new WebContentService(*WebServices::host, *WebServices::connections);
    });
}
} // namespace

class TestWebToolApproval : public QObject, private AppStateHarness {
    Q_OBJECT

    LoopbackServer m_server;
    LoopbackServer m_other; // another local service on the same machine
    QByteArray m_publicPage;
    QByteArray m_redirectTarget; // of the lure's redirected requests
    QList<QPointer<LoopbackExchange>> m_held; // hold the public page's load until it reported
    CacheManager m_cache;
    ChatSession m_session;
    int m_publicSearches = 0; // of the public search engine's results page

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
        m_other.handler = [](const RecordedRequest&, LoopbackExchange* exchange) {
            exchange->respond(200, "text/html; charset=utf-8",
                              "<html><body><article>other service secret</article></body></html>");
        };
        QVERIFY(m_other.listen());
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QLatin1String("/to-other"))
                return exchange->play(ScriptedReply::redirect(302, m_other.url(QStringLiteral("/secret"))));
            if (request.path() == QLatin1String("/to-own"))
                return exchange->play(ScriptedReply::redirect(302, m_server.url(QStringLiteral("/admin"))));
            if (request.path() == QLatin1String("/worker-page"))
                return exchange->respond(200, "text/html; charset=utf-8",
                                         "<html><head><title>w</title></head><body><article id='out'>page of workers</article>"
                                         "<script>new SharedWorker('/shw.js').port.onmessage = e =>"
                                         " document.getElementById('out').textContent = e.data;</script></body></html>");
            if (request.path() == QLatin1String("/shw.js"))
                return exchange->respond(200, "text/javascript",
                                         "onconnect = e => fetch('" + m_other.url(QStringLiteral("/secret")).toUtf8() +
                                             "').then(r => r.text()).then(t => e.ports[0].postMessage(t),"
                                             " () => e.ports[0].postMessage('worker refused'));");
            if (request.path() == QLatin1String("/public"))
                return exchange->respond(200, "text/html; charset=utf-8", m_publicPage);
            if (request.path() == QLatin1String("/lure-w.js") || request.path() == QLatin1String("/lure-shw.js"))
                return exchange->respond(200, "text/javascript", redirectedRequests(m_redirectTarget));
            if (request.path() == QLatin1String("/r307") || request.path() == QLatin1String("/r302"))
                return exchange->play(ScriptedReply::redirect(
                    request.path() == QLatin1String("/r307") ? 307 : 302,
                    QUrlQuery(QUrl(QString::fromLatin1(request.target))).queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded)));
            if (request.path() == QLatin1String("/hold"))
                return m_held.append(exchange);
            if (request.path() == QLatin1String("/report")) {
                for (const QPointer<LoopbackExchange>& held : std::exchange(m_held, {}))
                    if (held)
                        held->respond(404, "text/plain", {});
                return exchange->respond(204, "text/plain", {});
            }
            // A public search engine's results: none the first time.
            if (request.path() == QLatin1String("/web"))
                return exchange->respond(200, "text/html; charset=utf-8",
                                         m_publicSearches++ == 0
                                             ? "<html><body><p>try again</p></body></html>"
                                             : "<html><body><div class='vrwrap'><h3><a href='https://public.example/'>"
                                               "Public result</a></h3></div></body></html>");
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
    void cleanupTestCase()
    {
        WebServices::uninstall();
        m_state->updateTool(QStringLiteral("web-content"), {.attributeName = QStringLiteral("markdownForAgents"),
                                                            .attributeValue = QStringLiteral("false")});
    }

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
        m_other.clear();
    }

    // Asks, then runs approved; the approved run's report.
    ToolCallReport askThenApprove(const APIResponse::ToolCall& call, const QString& toolId)
    {
        ReportRecorder asked;
        ToolUtils::executeToolCall(call, *m_state, m_session.id, {toolId}, false, asked.completion());
        asked.started = true;
        if (!asked.waitForOne(30000) || !asked.only().isAwaitingConfirmation())
            return {};
        ReportRecorder approved;
        ToolUtils::executeApprovedToolCall(call, *m_state, m_session.id, {toolId}, asked.only().info.id,
                                           approved.completion());
        approved.started = true;
        if (!approved.waitForOne(90000))
            return {};
        return approved.only();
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
        ToolUtils::executeApprovedToolCall(call, *m_state, m_session.id, {toolId}, asked.only().info.id,
                                           approved.completion());
        approved.started = true;
        QVERIFY(approved.waitForOne(90000));
        QVERIFY(approved.only().message);
        QVERIFY2(!approved.only().info.error, qPrintable(approved.only().info.error.value_or(QString())));
        QVERIFY2(approved.only().message->content.contains(answer), qPrintable(approved.only().message->content));
        QVERIFY(toolRequests() > 0);
    }

    // The user approved 127.0.0.1:A; its page redirects to 127.0.0.1:B, another service.
    void approvalCoversItsOriginOnly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("toolId");
        QTest::addColumn<bool>("markdown"); // the page text tool's plain HTTP request first
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("reachesOther");
        QTest::newRow("page text, another port") << "fetch_web_content" << "web-content" << false << "/to-other" << true;
        QTest::newRow("page text by HTTP, another port") << "fetch_web_content" << "web-content" << true << "/to-other" << true;
        QTest::newRow("screenshot, another port") << "web_screenshot" << "web-screenshot" << false << "/to-other" << true;
        QTest::newRow("page text, same origin") << "fetch_web_content" << "web-content" << false << "/to-own" << false;
        QTest::newRow("page text by HTTP, same origin") << "fetch_web_content" << "web-content" << true << "/to-own" << false;
        QTest::newRow("screenshot, same origin") << "web_screenshot" << "web-screenshot" << false << "/to-own" << false;
    }
    void approvalCoversItsOriginOnly()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolId);
        QFETCH(bool, markdown);
        QFETCH(QString, path);
        QFETCH(bool, reachesOther);
        m_state->updateTool(QStringLiteral("web-content"),
                            {.attributeName = QStringLiteral("markdownForAgents"),
                             .attributeValue = markdown ? QStringLiteral("true") : QStringLiteral("false")});
        const ToolCallReport report = askThenApprove(callOf(name, path), toolId);
        QVERIFY(report.message);
        QVERIFY(m_server.requestsTo(path).size() > 0);
        if (reachesOther) {
            QCOMPARE(report.message->content, localAddressRefusedText(QUrl(m_other.url(QStringLiteral("/secret")))));
            QCOMPARE(report.info.error, report.message->content);
        } else {
            QVERIFY2(!report.info.error, qPrintable(report.info.error.value_or(QString())));
            if (name == QLatin1String("fetch_web_content"))
                QVERIFY2(report.message->content.contains(QStringLiteral("local secret page")),
                         qPrintable(report.message->content));
            QVERIFY(m_server.requestsTo(QStringLiteral("/admin")).size() > 0);
        }
        QCOMPARE(m_other.requests().size(), 0);
    }

    // The approved page starts a shared worker that asks another local service: the page's
    // text comes back, and nothing of the other service, which hears nothing.
    void approvedPageWorkerReachesNoOtherService()
    {
        LogCapture log;
        const ToolCallReport report = askThenApprove(callOf(QStringLiteral("fetch_web_content"), QStringLiteral("/worker-page")),
                                                     QStringLiteral("web-content"));
        QVERIFY(report.message);
        // A shared worker may start after the page's text was read: its script is then refused
        // by the engine's proxy, its page's approval gone. On a busy machine the page may also
        // be closed, and its renderer ended, before the worker asked for its script at all: then
        // no worker of it runs.
        const QString refusedScript = QStringLiteral("local address refused: 127.0.0.1:%1").arg(m_server.port());
        QVERIFY(waitUntil(
            [&] {
                return m_server.requestsTo(QStringLiteral("/shw.js")).size() > 0 || log.contains(refusedScript) ||
                       WebPageHost::rendererProcesses().isEmpty();
            },
            30000));
        QTest::qWait(WebPageHost::kRendererGraceMs);
        QVERIFY2(!report.message->content.contains(QStringLiteral("other service secret")),
                 qPrintable(report.message->content));
        QVERIFY2(report.message->content.contains(QStringLiteral("page of workers")) ||
                     report.message->content.contains(QStringLiteral("worker refused")),
                 qPrintable(report.message->content));
        QCOMPARE(m_other.requests().size(), 0);
    }

    // The model's page is a public site's (127.0.0.1 stands for one here) that reads a local
    // service on 127.0.0.2 and then navigates there; the user allows that address. Nothing the
    // public page asks of the service reaches it, and nothing of the service reaches the public
    // site or the model through the public page.
    void publicPageNamingALocalAddressReadsNothingOfIt()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        LocalService local;
        QVERIFY(local.listen());
        const QByteArray target = local.origin();
        m_publicPage = "<html><head><title>P</title></head><body><article>public page</article><script>"
                       "const T = '" + target + "';"
                       "Promise.all([fetch(T + '/secret').then(r => r.text(), () => 'BLOCKED'),"
                       " fetch(T + '/delete', {method: 'POST', body: 'all=1'}).then(r => r.text(), () => 'BLOCKED')])"
                       ".then(rs => { fetch('/report?r=' + encodeURIComponent(rs.join(' '))); location.href = T + '/page'; });"
                       "</script><img src='/hold'></body></html>";
        const auto usualTiming = patientContent(2000);
        const ToolCallReport report =
            askThenApprove(callOf(QStringLiteral("fetch_web_content"), QStringLiteral("/public")), QStringLiteral("web-content"));
        QVERIFY(report.message);
        const QList<RecordedRequest> reports = m_server.requestsTo(QStringLiteral("/report"));
        QVERIFY(!reports.isEmpty());
        for (const RecordedRequest& r : reports)
            QVERIFY2(!r.target.contains("SECRET"), r.target.constData());
        QVERIFY2(!report.message->content.contains(QLatin1String("SECRET")), qPrintable(report.message->content));
        const QByteArray publicOrigin = "origin: " + m_server.url(QStringLiteral("/")).chopped(1).toLatin1();
        for (const QByteArray& head : local.heads) {
            QVERIFY2(!head.toLower().contains(publicOrigin), head.constData());
            QVERIFY2(head.startsWith("GET /page ") || head.startsWith("GET /favicon.ico "), head.constData());
        }
    }

    // The model's page is a public site's whose page, dedicated worker and shared worker keep
    // sending POSTs and GETs to their own site, which redirects them (307, 302) to a local
    // service; after 0.9 s the page goes to that service. The user allows the address the card
    // names: the allowed run loads that address, not the public page again, and the service
    // hears that navigation only.
    void allowedRunLoadsTheAllowedAddressOnly()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        LocalService local;
        QVERIFY(local.listen());
        m_redirectTarget = local.origin();
        m_publicPage = "<html><head><title>P</title></head><body><article>public page</article><script>" +
                       redirectedRequests(local.origin()) +
                       "new Worker('/lure-w.js'); new SharedWorker('/lure-shw.js');\n"
                       "setTimeout(() => { location.href = '" + local.origin() + "/page'; }, 900);"
                       "</script><img src='/hold'></body></html>";
        // The page's load is held: the first run ends when it goes to the local address.
        const auto usualTiming = patientContent(0);
        const ToolCallReport report =
            askThenApprove(callOf(QStringLiteral("fetch_web_content"), QStringLiteral("/public")), QStringLiteral("web-content"));
        QVERIFY(report.message);
        // The first run's workers may outlive its page for their renderer's grace.
        QTest::qWait(WebPageHost::kRendererGraceMs);
        local.verifyOnlyThePageWasAsked(m_server.url(QStringLiteral("/")).chopped(1).toLatin1());
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(!report.info.error, qPrintable(report.message->content));
        QVERIFY2(report.message->content.contains(QStringLiteral("local page text")), qPrintable(report.message->content));
        QCOMPARE(m_server.requestsTo(QStringLiteral("/public")).size(), 1); // the first run's
    }

    // A search with a self-hosted engine on a local address (127.0.0.2) and a public one
    // (127.0.0.1 stands for a public site here) that found nothing the first time: the search
    // asks for the local address; allowed, its answer has both engines' results.
    void approvedSearchKeepsThePublicEngine()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        LocalService local;
        local.resultsPage = "<html><body><article data-testid='result'><h2><a href='https://local.example/'>Local result"
                            "</a></h2></article></body></html>";
        QVERIFY(local.listen());
        m_publicSearches = 0;
        const auto engine = [](const QString& id, SearchEngine::EngineType type, const QString& origin) {
            SearchEngine e;
            e.id = id;
            e.name = id;
            e.isEnabled = true;
            e.engineType = type;
            e.baseURL = origin;
            return e;
        };
        m_state->setSearchEngines({engine(QStringLiteral("duckduckgo"), SearchEngine::EngineType::duckduckgo,
                                          QString::fromLatin1(local.origin())),
                                   engine(QStringLiteral("sogou"), SearchEngine::EngineType::sogou, m_server.url(QStringLiteral("/")))});
        const ToolCallReport report = askThenApprove(callOf(QStringLiteral("web_search"), {}), QStringLiteral("web-search"));
        QVERIFY(report.message);
        QVERIFY2(!report.info.error, qPrintable(report.message->content));
        QVERIFY2(report.message->content.contains(QStringLiteral("Local result")), qPrintable(report.message->content));
        QVERIFY2(report.message->content.contains(QStringLiteral("Public result")), qPrintable(report.message->content));
        QCOMPARE(m_publicSearches, 2);
    }

    // A site whose certificate the engine does not trust (a self-signed one) is named as such,
    // with its problem in our words, not as out of reach; by the page or by its plain request first.
    void untrustedCertificateIsNamed_data()
    {
        QTest::addColumn<bool>("markdown");
        QTest::newRow("page") << false;
        QTest::newRow("plain request first") << true;
    }
    void untrustedCertificateIsNamed()
    {
        QFETCH(bool, markdown);
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        QTemporaryDir dir;
        const auto certificate = makeTestCertificate(dir.path());
        QVERIFY(certificate);
        LoopbackServer site;
        site.answerWith([](const RecordedRequest&) {
            return ScriptedReply::text("<html><body><article>self-signed page</article></body></html>", 200,
                                       "text/html; charset=utf-8");
        });
        QVERIFY(site.listenTls(certificate->certificate(), certificate->key()));
        m_state->updateTool(QStringLiteral("web-content"),
                            {.attributeName = QStringLiteral("markdownForAgents"),
                             .attributeValue = markdown ? QStringLiteral("true") : QStringLiteral("false")});
        const QString address = site.url(QStringLiteral("/page"));
        ReportRecorder r;
        ToolUtils::executeToolCall(toolCall(QStringLiteral("fetch_web_content"), QStringLiteral(R"({"url":"%1"})").arg(address)),
                                   *m_state, m_session.id, {QStringLiteral("web-content")}, false, r.completion());
        r.started = true;
        QVERIFY(r.waitForOne(90000));
        QVERIFY(r.only().message);
        const QString text = r.only().message->content;
        QCOMPARE(text, QStringLiteral("无法获取网页内容（URL: ") + address +
                           QStringLiteral("），安全连接（TLS）失败：证书是自签名的，不受信任"));
        QCOMPARE(r.only().info.error, text);
    }

    // A load that fails is said at once with the engine's reason in our words, by both tools:
    // the first load of a name too, not only of an address written as a number. Names are
    // answered here (site.test stands for a public site on this machine, missing.test for none).
    void failedLoadSaysWhy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("toolId");
        QTest::addColumn<QString>("failure");
        const QStringList failures{"refused port", "refused port by name", "unknown host", "self-signed certificate",
                                   "self-signed certificate by name", "https to a plain port",
                                   "https to a plain port by name", "approved page that left"};
        for (const QString& failure : failures) {
            QTest::newRow(qPrintable(QStringLiteral("page text, ") + failure)) << "fetch_web_content" << "web-content" << failure;
            QTest::newRow(qPrintable(QStringLiteral("screenshot, ") + failure)) << "web_screenshot" << "web-screenshot" << failure;
        }
    }
    void failedLoadSaysWhy()
    {
        QFETCH(QString, name);
        QFETCH(QString, toolId);
        QFETCH(QString, failure);
        const bool approved = failure == QLatin1String("approved page that left");
        // 127.0.0.1 stands for a public site, but for the page that is approved; 127.0.0.3 for the
        // site it leaves for. Each row's names are new to the pages' checks.
        const ScopedPublicHosts remote(approved ? QStringList{QStringLiteral("127.0.0.3")}
                                                : QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.3")});
        m_state->updateTool(QStringLiteral("web-content"), {.attributeName = QStringLiteral("markdownForAgents"),
                                                            .attributeValue = QStringLiteral("false")});
        const web_lookup::ScopedResolver resolver([](const QString& host) {
            if (host == QLatin1String("site.test"))
                return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))};
            if (host == QLatin1String("public.test"))
                return QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.3"))};
            return QList<QHostAddress>{};
        });
        const bool byName = failure.endsWith(QLatin1String("by name"));
        QTemporaryDir dir;
        const auto certificate = makeTestCertificate(dir.path());
        QVERIFY(certificate);
        LoopbackServer site;
        QString address;
        QString reason;
        if (failure.startsWith(QLatin1String("refused port"))) {
            QVERIFY(site.listen());
            address = site.url(QStringLiteral("/page"));
            site.stop();
            reason = QStringLiteral("无法连接到服务器（连接被拒绝）");
        } else if (failure == QLatin1String("unknown host")) {
            address = QStringLiteral("http://missing.test/page");
            reason = QStringLiteral("找不到服务器：missing.test");
        } else if (failure.startsWith(QLatin1String("self-signed certificate"))) {
            site.answerWith([](const RecordedRequest&) { return ScriptedReply::text("<html><body>self-signed</body></html>", 200, "text/html"); });
            QVERIFY(site.listenTls(certificate->certificate(), certificate->key()));
            address = site.url(QStringLiteral("/page"));
            reason = QStringLiteral("安全连接（TLS）失败：证书是自签名的，不受信任");
        } else if (failure.startsWith(QLatin1String("https to a plain port"))) {
            // Answers the TLS hello as an HTTP server answers what it cannot read.
            site.answerOnConnect(ScriptedReply::text("bad request", 400, "text/plain"));
            QVERIFY(site.listen());
            address = site.url(QStringLiteral("/page")).replace(QStringLiteral("http://"), QStringLiteral("https://"));
            reason = QStringLiteral("安全连接（TLS）失败：服务器的应答不是 TLS（可能是普通 HTTP 端口）");
        }
        if (byName)
            address.replace(QStringLiteral("127.0.0.1"), QStringLiteral("site.test"));
        const QString start = name == QLatin1String("fetch_web_content") ? QStringLiteral("无法获取网页内容（URL: ")
                                                                          : QStringLiteral("截图失败（URL: ");
        QElapsedTimer clock;
        clock.start();
        ToolCallReport report;
        if (approved) {
            const QUrl elsewhere(QStringLiteral("http://public.test:%1/x").arg(m_other.port()));
            const APIResponse::ToolCall call = callOf(name, QStringLiteral("/r302?to=") + QUrl::toPercentEncoding(elsewhere.toString()));
            address = m_server.url(QStringLiteral("/r302?to=") + QUrl::toPercentEncoding(elsewhere.toString()));
            reason = leftForAnotherSiteText(elsewhere);
            report = askThenApprove(call, toolId);
        } else {
            ReportRecorder r;
            ToolUtils::executeToolCall(toolCall(name, QStringLiteral(R"({"url":"%1"})").arg(address)), *m_state,
                                       m_session.id, {toolId}, false, r.completion());
            r.started = true;
            QVERIFY(r.waitForOne(90000));
            report = r.only();
        }
        const qint64 elapsed = clock.elapsed();
        QVERIFY(report.message);
        const QString text = report.message->content;
        QCOMPARE(text, start + address + QStringLiteral("），") + reason);
        QCOMPARE(report.info.error, text);
        // The failure answered, not a deadline (the screenshot's is 60 s here; the page text's
        // deadline would have answered with its own text).
        QVERIFY2(elapsed < 30000, qPrintable(QString::number(elapsed)));
        QCOMPARE(m_other.requests().size(), 0);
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
