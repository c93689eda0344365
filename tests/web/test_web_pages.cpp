// The web-content layer: the hidden-page pool, the script wrapper, the page guard and the
// small rules the services rely on (cookie domain match, JSON literals).

#include "state/cache_manager.h"
#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_engine_sandbox.h"
#include "web/web_page_host.h"
#include "web/web_screenshot_service.h"
#include "web/web_search_service.h"
#include "web_test_support.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <algorithm>

using namespace tegu;
using namespace tegu::test;

namespace {
// What a page's requests can be, each to its own path of one other service.
const QStringList kRequestKinds{QStringLiteral("fetch"),  QStringLiteral("xhr"),    QStringLiteral("img"),
                                QStringLiteral("script"), QStringLiteral("style"),  QStringLiteral("frame"),
                                QStringLiteral("worker"), QStringLiteral("events"), QStringLiteral("beacon"),
                                QStringLiteral("socket")};

// The worker script of that page, from the page's own site.
QByteArray requestKindsWorker(const QString& hostAndPort)
{
    // A worker has no access to the page's document, so it reports with postMessage whichever way
    // its fetch ends, and the page's onmessage closes that attempt. The no-cors mode lets the
    // fetch succeed against a service that sends no CORS headers.
    return QByteArray("fetch('http://HOST/worker', {mode: 'no-cors'})"
                      ".then(function () { postMessage(1); }, function () { postMessage(0); });")
        .replace("HOST", hostAndPort.toLatin1());
}

// A page that makes each kind of request to `hostAndPort` and then asks its own site for
// "/done" (each attempt has ended, or 3 s passed).
QByteArray requestKindsPage(const QString& hostAndPort)
{
    // Each attempt becomes a promise that cannot reject, because ended() maps both outcomes to a
    // plain resolve; otherwise Promise.all would give up at the first refused request and ask for
    // "/done" too early. settles() adds the 3 s timer for requests that may report nothing. The
    // synchronous XHR has finished when send() returns, and a beacon gives the script no result,
    // so neither is tracked. The paths equal the names in kRequestKinds with a slash in front,
    // which the checks rely on.
    return QByteArray(R"(<html><body><script>
var other = 'http://HOST', tries = [];
function ended(promise) { tries.push(promise.then(function () {}, function () {})); }
function settles(start) {
    ended(new Promise(function (done) { setTimeout(done, 3000); start(done); }));
}
ended(fetch(other + '/fetch', {mode: 'no-cors'}));
try { var x = new XMLHttpRequest(); x.open('GET', other + '/xhr', false); x.send(); } catch (e) {}
function element(tag, attribute, path, type) {
    settles(function (done) {
        var e = document.createElement(tag);
        e.onload = e.onerror = function () { done(); };
        if (type) e.rel = type;
        e[attribute] = other + path;
        document.body.appendChild(e);
    });
}
element('img', 'src', '/img');
element('script', 'src', '/script');
element('link', 'href', '/style', 'stylesheet');
element('iframe', 'src', '/frame');
settles(function (done) {
    var w = new Worker('/worker.js');
    w.onmessage = w.onerror = function () { done(); };
});
settles(function (done) {
    var s = new EventSource(other + '/events');
    s.onopen = s.onerror = function () { s.close(); done(); };
});
try { navigator.sendBeacon(other + '/beacon', 'x'); } catch (e) {}
settles(function (done) {
    var ws = new WebSocket('ws://HOST/socket');
    ws.onopen = ws.onerror = ws.onclose = function () { done(); };
});
Promise.all(tries).then(function () { fetch('/done'); });
</script></body></html>)").replace("HOST", hostAndPort.toLatin1());
}
} // namespace

// The tests share one page host, and several of them check exact live page counts, so a page left
// borrowed by one test would upset the next. A failed QVERIFY or QCOMPARE returns from the test at
// once, which is why many tests release their page first and look at the results afterwards.
class TestWebPages : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    // Started once in initTestCase and used by the tests that load an ordinary page; what it
    // answers depends only on the path and query of the request.
    LoopbackServer m_server;

    // Turns the asynchronous runScript into a blocking call by running the event loop until the
    // callback has stored its result. If the wait ends without one, the caller gets the error "no
    // answer" and so still has a Result to check.
    Result<QVariant, QString> run(QWebEnginePage* page, const QString& body)
    {
        std::optional<Result<QVariant, QString>> out;
        WebPageHost::runScript(page, body, [&](Result<QVariant, QString> r) { out = std::move(r); });
        spinUntil([&] { return out.has_value(); });
        return out.value_or(Result<QVariant, QString>(makeErr(QStringLiteral("no answer"))));
    }

    // Waits on the event loop until the pool hands out a page, since requestPage never calls back
    // before it returns. The caller must give the page back with releasePage; the result is null
    // if no page came while waiting.
    QWebEnginePage* borrow(WebProfileKind kind = WebProfileKind::Private)
    {
        QWebEnginePage* page = nullptr;
        m_host.requestPage(kind, {}, this, [&](HiddenPage hidden) { page = hidden.page; });
        spinUntil([&] { return page != nullptr; });
        return page;
    }

private slots:
    void initTestCase()
    {
        // Any path not named here, such as "/", "/page" or the "/ws-done-" ones, gets a page
        // titled "ok", and tests wait for that title as the sign that a load went through.
        m_server.handler = [](const RecordedRequest& request, LoopbackExchange* exchange) {
            // The endless loop starts from a timer, so the script itself returns first; 10 ms
            // later the renderer's main thread is taken and does not come free again.
            if (request.path() == "/spin")
                return respondHtml(exchange, "<html><body><script>"
                                             "setTimeout(function () { while (true) {} }, 10);</script></body></html>");
            // The attachment disposition makes the engine treat the answer as a download instead
            // of a page to show.
            if (request.path() == "/file")
                return exchange->respond(200, "application/octet-stream", "payload",
                                         {{"Content-Disposition", "attachment; filename=x.bin"}});
            if (request.path() == "/ws") {
                // Opens a WebSocket to the address it is given; says when that is over.
                const QUrlQuery query(QUrl(QString::fromLatin1(request.target)).query());
                const QByteArray to = query.queryItemValue(QStringLiteral("to")).toLatin1();
                const QByteArray done = query.queryItemValue(QStringLiteral("done")).toLatin1();
                // A failed WebSocket fires error and then close, so the done path may be requested
                // twice; the test only asks whether it was requested at all.
                return respondHtml(exchange, "<html><body><script>"
                                             "var ws = new WebSocket('ws://" + to + "/');"
                                             "ws.onerror = ws.onclose = function () { fetch('" + done + "'); };"
                                             "</script></body></html>");
            }
            respondHtml(exchange, "<html><head><title>ok</title></head><body>page</body></html>");
        };
        QVERIFY(m_server.listen());
    }

    // Four pages live at once; later requests wait and are served in order.
    void poolServesFourInOrder()
    {
        QList<int> served;
        QList<QWebEnginePage*> pages;
        // Six requests against a limit of four leave two waiting, enough to see the order in which
        // waiting requests are served.
        for (int i = 0; i < 6; ++i) {
            m_host.requestPage(WebProfileKind::Private, {}, this, [&, i](HiddenPage hidden) {
                served.append(i);
                pages.append(hidden.page);
            });
        }
        QVERIFY(served.isEmpty()); // never before the request returned
        QVERIFY(spinUntil([&] { return served.size() == 4; }));
        // Gives a fifth page, if one were wrongly handed out, time to appear before the counts are
        // compared.
        QTest::qWait(100);
        QCOMPARE(served, (QList<int>{0, 1, 2, 3}));
        QCOMPARE(m_host.livePageCount(), 4);
        QCOMPARE(m_host.waitingCount(), 2);
        // The freed place goes to request 4 inside releasePage itself: the next line finds it
        // served without running the event loop, and the live count stays at 4.
        m_host.releasePage(pages.at(2));
        QCOMPARE(served, (QList<int>{0, 1, 2, 3, 4}));
        QCOMPARE(m_host.livePageCount(), 4);
        // Loops over a copy because the first release serves request 5, whose callback appends to
        // pages during the loop. The copy holds five pages, and the one at index 2 was released
        // above, so this also covers releasing the same page twice.
        for (QWebEnginePage* p : QList<QWebEnginePage*>(pages))
            m_host.releasePage(p);
        QCOMPARE(served.size(), 6);
        // Only the page of request 5 is still live here; the other five are released once more,
        // and the count must still end at exactly 0.
        for (QWebEnginePage* p : QList<QWebEnginePage*>(pages))
            m_host.releasePage(p);
        QCOMPARE(m_host.livePageCount(), 0);
    }

    // A page whose script never yields still takes its renderer with it when released.
    void releasedPagesLeaveNoRenderer()
    {
        // Renderers of earlier tests may take a moment to exit, and the final check means
        // something only if none is left at the start.
        QVERIFY(spinUntil([] { return WebPageHost::rendererProcesses().isEmpty(); }));
        QList<QWebEnginePage*> pages;
        // The spinning page is loaded first and the ordinary one last, because the wait below
        // looks at the title of the last page only.
        for (const char* path : {"/spin", "/page"}) {
            QWebEnginePage* page = borrow();
            page->load(QUrl(m_server.url(QString::fromLatin1(path))));
            pages.append(page);
        }
        QVERIFY(spinUntil([&] { return pages.last()->title() == "ok"; }));
        // Well past the 10 ms timer of "/spin", so the endless loop is running when the pages are
        // released.
        QTest::qWait(300);
        // Shows that rendererProcesses() does see running renderers; without this, the empty list
        // at the end would prove nothing.
        QVERIFY(!WebPageHost::rendererProcesses().isEmpty());
        for (QWebEnginePage* page : pages)
            m_host.releasePage(page);
        QVERIFY(spinUntil([] { return WebPageHost::rendererProcesses().isEmpty(); }, 15000));
    }

    // A request waiting behind four busy pages answers in bounded time and takes no page once
    // it has answered: search by its deadline, counted from the request; page text and a
    // screenshot, whose deadlines start with their page, by their bound on the wait.
    void deadlineCountsFromTheRequest_data()
    {
        QTest::addColumn<QString>("service");
        QTest::newRow("page text") << "content";
        QTest::newRow("page search") << "search";
        QTest::newRow("screenshot") << "screenshot";
    }
    void deadlineCountsFromTheRequest()
    {
        QFETCH(QString, service);
        QList<QWebEnginePage*> busy;
        // Fills the pool, so the service's request below can only wait. No page is released before
        // the service has answered or the test has stopped waiting.
        for (int i = 0; i < WebPageHost::kMaxLivePages; ++i)
            busy.append(borrow());
        QCOMPARE(m_host.livePageCount(), WebPageHost::kMaxLivePages);

        WebConnectionService connections(m_host);
        CacheManager cache;
        WebContentService content(m_host, connections, {60000, 500, 100, 10000, 1500});
        WebSearchService search(m_host, {1500, 100, 10000});
        WebScreenshotService screenshot(m_host, cache, {60000, 100, 100, 1500});
        bool answered = false;
        if (service == "content") {
            // Empty text counts as the expected answer: "/page" has the body text "page", so a
            // request that did get a page would bring text and leave answered false.
            content.fetchContent(m_server.url("/page"), 100, std::nullopt, false,
                                 [&](const QString&, const QString& text, const QString&) { answered = text.isEmpty(); },
                                 LocalAccess::allow());
        } else if (service == "search") {
            SearchEngine engine;
            engine.id = QStringLiteral("google");
            engine.name = engine.id;
            engine.isEnabled = true;
            engine.baseURL = m_server.url("/");
            // Only a timeout counts, so a search that failed for some other reason does not pass.
            search.searchWithEngine(QStringLiteral("q"), engine, 5, {},
                                    [&](const Result<WebSearchResult, WebSearchError>& r) {
                                        answered = r.isErr() && r.error().kind == WebSearchError::Kind::Timeout;
                                    },
                                    LocalAccess::allow());
        } else {
            screenshot.captureScreenshot(m_server.url("/page"), 200, 100, 0, QUuid::createUuid(),
                                         [&](const ScreenshotResult& r) {
                                             answered = r.isErr() && r.error() == ScreenshotFailure::NoFreePage;
                                         },
                                         LocalAccess::allow());
        }
        // The outcome is kept rather than checked here, because a failed check would return with
        // the four borrowed pages still live.
        const bool inTime = spinUntil([&] { return answered; }, 20000);
        QCOMPARE(m_host.livePageCount(), WebPageHost::kMaxLivePages); // the pool stayed full throughout
        for (QWebEnginePage* page : std::as_const(busy))
            m_host.releasePage(page);
        QVERIFY(inTime);
        // Releasing a page serves waiting requests at once, so a request that had answered but
        // stayed in the queue would have taken a freed page by now and would show up in these
        // counts.
        QCOMPARE(content.openRequestCount() + search.openPageSearchCount() + screenshot.openCaptureCount(), 0);
        QCOMPARE(m_host.livePageCount(), 0);
        QCOMPARE(m_host.waitingCount(), 0);
    }

    // Root cannot start the browser sandbox: there it is turned off, for anybody else it stays.
    void sandboxIsOffOnlyForRoot_data()
    {
        // The user id is an argument of the function, so the root rows run under any account. With
        // the sandbox already off there is nothing left to turn off, hence false in the second
        // row.
        QTest::addColumn<unsigned>("uid");
        QTest::addColumn<bool>("alreadyOff");
        QTest::addColumn<bool>("turnOff");
        QTest::newRow("root") << 0u << false << true;
        QTest::newRow("root, already off") << 0u << true << false;
        QTest::newRow("user") << 1000u << false << false;
    }
    void sandboxIsOffOnlyForRoot()
    {
        QFETCH(unsigned, uid);
        QFETCH(bool, alreadyOff);
        QFETCH(bool, turnOff);
        QCOMPARE(web_engine::sandboxMustBeOff(uid, alreadyOff), turnOff);
    }

    // The owner dies at the end of the inner block, before the event loop has run, so its request
    // is still pending then. Neither the callback may run nor a page be taken for it.
    void requestOfADestroyedOwnerIsDropped()
    {
        int calls = 0;
        {
            QObject owner;
            m_host.requestPage(WebProfileKind::Private, {}, &owner, [&](HiddenPage) { ++calls; });
        }
        QTest::qWait(100);
        QCOMPARE(calls, 0);
        QCOMPARE(m_host.livePageCount(), 0);
    }

    // The private profile keeps nothing on disk, while the persistent one stores its data below
    // the home directory. Both must send the same user agent.
    void profilesAreSeparate()
    {
        QWebEngineProfile* priv = m_host.profile(WebProfileKind::Private);
        QWebEngineProfile* pers = m_host.profile(WebProfileKind::Persistent);
        QVERIFY(priv->isOffTheRecord());
        QVERIFY(!pers->isOffTheRecord());
        QVERIFY(pers->persistentStoragePath().startsWith(QDir::homePath()));
        QCOMPARE(priv->httpUserAgent(), WebPageHost::userAgent());
        QCOMPARE(pers->httpUserAgent(), WebPageHost::userAgent());
    }

    void scriptWrapperReportsEveryOutcome_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("error");
        // JavaScript numbers arrive in a QVariant as doubles, so the 1 is expected as 1.0.
        QTest::newRow("value") << "return {a: [1, 'x']};"
                               << QVariant(QVariantMap{{"a", QVariantList{1.0, QStringLiteral("x")}}}) << QString();
        QTest::newRow("null") << "return null;" << QVariant() << QString();
        QTest::newRow("exception") << "throw new TypeError('boom');" << QVariant() << "TypeError: boom";
        // The text does not parse, so nothing in it runs and no JavaScript catch can report the
        // error; the caller must get a fixed message instead of silence.
        QTest::newRow("script that cannot run") << "return (;" << QVariant() << QStringLiteral("JavaScript 未能执行");
    }
    void scriptWrapperReportsEveryOutcome()
    {
        QFETCH(QString, body);
        QFETCH(QVariant, value);
        QFETCH(QString, error);
        QWebEnginePage* page = borrow();
        const auto result = run(page, body);
        m_host.releasePage(page);
        if (!error.isEmpty()) {
            QVERIFY(result.isErr());
            QCOMPARE(result.error(), error);
        } else {
            QVERIFY2(result.isOk(), qPrintable(result.isOk() ? QString() : result.error()));
            // An invalid expected value stands for null, which may come back as an invalid or as a
            // null variant. Other expected values are compared as maps, so a new row that returns
            // something else needs its own comparison.
            if (value.isValid())
                QCOMPARE(result.value().toMap(), value.toMap());
            else
                QVERIFY(!result.value().isValid() || result.value().isNull());
        }
    }

    // The strings hold what could break out of a literal: quotes, a backslash, U+2028, which older
    // JavaScript treats as a line end inside a string, and a closing script tag. They must come
    // back from the page unchanged.
    void jsonLiteralsStayData()
    {
        QWebEnginePage* page = borrow();
        const QStringList tricky{QStringLiteral("a'b"), QStringLiteral("c\\\"d"), QStringLiteral("e\u2028f</script>")};
        const auto result = run(page, QStringLiteral("return ") + jsonLiteral(tricky) + QStringLiteral(";"));
        m_host.releasePage(page);
        QVERIFY(result.isOk());
        QCOMPARE(result.value().toStringList(), tricky);
    }

    void onlyWebAddressesLoad()
    {
        QWebEnginePage* page = borrow();
        page->load(QUrl(m_server.url("/page")));
        QVERIFY(spinUntil([&] { return page->title() == "ok"; }));
        // Capturing starts after the permitted load, so the log holds only what the two refused
        // addresses cause.
        LogCapture log;
        for (const char* address : {"file:///etc/hostname", "data:text/html,<title>data</title>"})
            page->load(QUrl(QString::fromLatin1(address)));
        // the later of the two refused; the page still shows what it showed
        QVERIFY(spinUntil([&] { return log.contains("navigation refused: data:"); }, 20000));
        // A load that was wrongly let through would have time to change the title to "data" before
        // the checks.
        QTest::qWait(300);
        QCOMPARE(page->title(), QStringLiteral("ok"));
        QCOMPARE(page->url(), QUrl(m_server.url("/page")));
        m_host.releasePage(page);
    }

    // A page's WebSocket to a local address is judged like its navigations: another local
    // service is never reached, not even by the handshake.
    void webSocketsToLocalAddressesAreChecked_data()
    {
        QTest::addColumn<QString>("access"); // all, none (the page then stands for a public site), origin
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("connections");
        QTest::newRow("public page, loopback by name") << "none" << "localhost" << 0;
        QTest::newRow("public page, IPv6 loopback") << "none" << "[::ffff:127.0.0.1]" << 0;
        QTest::newRow("approved origin, another port") << "origin" << "127.0.0.1" << 0;
        QTest::newRow("every local address allowed") << "all" << "127.0.0.1" << 1;
    }
    void webSocketsToLocalAddressesAreChecked()
    {
        QFETCH(QString, access);
        QFETCH(QString, host);
        QFETCH(int, connections);
        QTcpServer local;
        int connected = 0;
        // Counts accepted TCP connections, not completed handshakes, so even an attempt that gets
        // no further is noticed. Closing the socket makes the page's WebSocket fail, and that
        // triggers its done request.
        connect(&local, &QTcpServer::newConnection, &local, [&] {
            while (QTcpSocket* socket = local.nextPendingConnection()) {
                ++connected;
                socket->close();
                socket->deleteLater();
            }
        });
        QVERIFY(local.listen(QHostAddress::LocalHost));
        std::optional<ScopedPublicHosts> remote;
        QList<QUrl> refused;
        LocalAccess pageAccess = LocalAccess::allow();
        if (access == "none") {
            remote.emplace(QStringList{QStringLiteral("127.0.0.1")});
            pageAccess = {false, [&](const QUrl& url) { refused.append(url); }, std::nullopt};
        } else if (access == "origin") {
            // The approval covers the origin of the test server. The WebSocket goes to the same
            // host on another port, which is a different origin.
            pageAccess = {false, [&](const QUrl& url) { refused.append(url); }, QUrl(m_server.url("/ws"))};
        }
        m_server.clear();
        auto* page = static_cast<GuardedWebPage*>(borrow());
        // The rule has to be in place before the load, since the navigation is already judged by
        // it.
        page->setLocalAccess(pageAccess);
        // A page of an earlier row may still report its own end.
        const QString donePath = QStringLiteral("/ws-done-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        page->load(QUrl(m_server.url(QStringLiteral("/ws?to=%1:%2&done=%3").arg(host).arg(local.serverPort()).arg(donePath))));
        // Waits for the page's own report that the WebSocket is over; only then does a count of 0
        // mean refused rather than not yet tried.
        const bool done = spinUntil([&] { return !m_server.requestsTo(donePath).isEmpty(); }, 30000);
        m_host.releasePage(page);
        QVERIFY(done);
        QCOMPARE(connected, connections);
        QVERIFY(refused.isEmpty()); // the page itself loaded
    }

    // Every request of a page goes by the addresses its host's name resolves to, whatever its
    // kind: a page approved by its address or by its name reaches no other service of this
    // machine through the machine's name. With every local address allowed each kind does.
    void requestsByNameGoByTheirAddresses_data()
    {
        QTest::addColumn<bool>("allowAll");
        QTest::addColumn<bool>("pageByName");
        QTest::newRow("page approved by address") << false << false;
        QTest::newRow("page approved by name") << false << true;
        QTest::newRow("every local address allowed") << true << false;
    }
    void requestsByNameGoByTheirAddresses()
    {
        QFETCH(bool, allowAll);
        QFETCH(bool, pageByName);
        const QString name = QHostInfo::localHostName();
        const QHostAddress nameAddress = localNameAddress();
        // The test needs a machine name that resolves to a loopback address and fails with that
        // name in the message if there is none.
        QVERIFY2(!nameAddress.isNull(), qPrintable(name + QStringLiteral(" resolves to no loopback address")));
        AddressService other;
        // Listens on the very address the name resolves to, so a request that got through would
        // connect and be counted.
        QVERIFY(other.listen(nameAddress));
        AddressService site;
        // A page loaded by name needs its site on the name's address; otherwise the site listens
        // on 127.0.0.1.
        QVERIFY(site.listen(pageByName ? nameAddress : QHostAddress(QHostAddress::LocalHost)));
        const QString otherHost = name + QLatin1Char(':') + QString::number(other.port());
        site.bodies.insert(QStringLiteral("/"), {"text/html; charset=utf-8", requestKindsPage(otherHost)});
        // The worker script comes from the page's own site because browsers refuse to start a
        // worker from another origin.
        site.bodies.insert(QStringLiteral("/worker.js"), {"text/javascript", requestKindsWorker(otherHost)});
        const QUrl pageUrl(QStringLiteral("http://%1:%2/")
                               .arg(pageByName ? name : QStringLiteral("127.0.0.1"))
                               .arg(site.port()));
        QList<QUrl> refused;
        LocalAccess access = LocalAccess::allow();
        if (!allowAll)
            access = {false, [&](const QUrl& url) { refused.append(url); }, pageUrl};

        auto* page = static_cast<GuardedWebPage*>(borrow());
        page->setLocalAccess(access);
        page->load(pageUrl);
        // The page asks for "/done" once its tracked attempts have ended, and the site records the
        // path.
        const bool done = spinUntil([&] { return site.paths.contains(QStringLiteral("/done")); }, 60000);
        if (allowAll) {
            // Some requests may arrive after "/done". The result of this wait is ignored because
            // the loop below names the kind that is missing.
            spinUntil([&] {
                return std::all_of(kRequestKinds.begin(), kRequestKinds.end(),
                                   [&](const QString& kind) { return other.paths.contains(QLatin1Char('/') + kind); });
            });
        } else {
            QTest::qWait(500); // a beacon goes out on its own time
        }
        m_host.releasePage(page);
        QVERIFY(done);
        QVERIFY(refused.isEmpty()); // the page itself loaded
        if (allowAll) {
            for (const QString& kind : kRequestKinds)
                QVERIFY2(other.paths.contains(QLatin1Char('/') + kind), qPrintable(kind));
        } else {
            // Both are compared because a connection that sends no request would leave the paths
            // empty and still be a contact.
            QCOMPARE(other.paths, QStringList());
            QCOMPARE(other.connections, 0);
        }
    }

    // The log shows that the download was seen and refused, and the home directory is then checked
    // for the file name the server suggested.
    void downloadsAreRefused()
    {
        LogCapture log;
        QWebEnginePage* page = borrow();
        page->load(QUrl(m_server.url("/file")));
        QVERIFY(spinUntil([&] { return log.contains("download refused"); }, 10000));
        m_host.releasePage(page);
        QVERIFY(QDir(QDir::homePath()).entryList({"x.bin"}, QDir::Files).isEmpty());
    }

    void cookieDomainMatch_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same host") << "example.com" << "example.com" << true;
        // Neither the leading dot nor upper and lower case plays a part in the match.
        QTest::newRow("leading dot, case") << "WWW.Example.com" << ".example.COM" << true;
        QTest::newRow("subdomain") << "a.b.example.com" << "example.com" << true;
        // The host ends with the domain, but the character before it is "d" and not a dot, so it
        // is another site.
        QTest::newRow("suffix without a dot") << "badexample.com" << "example.com" << false;
        QTest::newRow("parent of the host") << "example.com" << "www.example.com" << false;
        QTest::newRow("other site") << "example.com" << "other.org" << false;
        QTest::newRow("ip exact") << "127.0.0.1" << "127.0.0.1" << true;
        QTest::newRow("ip suffix") << "10.0.0.1" << "0.0.1" << false;
        QTest::newRow("empty domain") << "example.com" << "" << false;
    }
    void cookieDomainMatch()
    {
        QFETCH(QString, host);
        QFETCH(QString, domain);
        QFETCH(bool, matches);
        QCOMPARE(cookieDomainMatches(host, domain), matches);
    }
};

TEGU_WEB_TEST_MAIN(TestWebPages)
#include "test_web_pages.moc"
