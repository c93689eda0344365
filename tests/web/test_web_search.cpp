// Web search: result-page addresses, extraction on fixture result pages, the fan-out rules,
// the search APIs against a loopback fake, and how a page search ends when things go wrong.

#include "web/search_page_scripts.h"
#include "web/web_page_host.h"
#include "web/web_search_service.h"
#include "web_test_support.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QThread>
#include <QUrlQuery>
#include <signal.h>

using namespace tegu;
using namespace tegu::test;

using Items = QList<WebSearchResult::SearchResultItem>;
using SearchOutcome = std::optional<Result<QList<WebSearchResult>, WebSearchError>>;

namespace {


// The id and the name differ on purpose: results carry the id ("google"), while error texts and
// log lines carry the name ("google engine"). A key that is no known engine type, such as
// "custom", gets the google type but keeps its own id, which lets a test show that the id picks
// the address form and the extraction.
SearchEngine pageEngine(const QString& key, const QString& origin)
{
    SearchEngine e;
    e.id = key;
    e.name = key + QStringLiteral(" engine");
    e.isEnabled = true;
    e.engineType = SearchEngine::engineTypeFromRaw(key).value_or(SearchEngine::EngineType::google);
    e.baseURL = origin;
    return e;
}

// Here the id and the name are the same, so a test can use one text for results, errors and log
// lines. The endpoint and the token are optional because the configuration tests need to tell an
// absent value from an empty one.
SearchEngine apiEngine(SearchEngine::EngineType type, const QString& id, const std::optional<QString>& endpoint,
                       const std::optional<QString>& token = QStringLiteral("tok-123"))
{
    SearchEngine e;
    e.id = id;
    e.name = id;
    e.isEnabled = true;
    e.engineType = type;
    e.baseURL = endpoint;
    e.apiToken = token;
    return e;
}

// One complete Tavily reply with a single result. It has no "content" member, which the reader
// accepts and turns into an empty description.
QByteArray tavilyReply(const QString& title)
{
    return QJsonDocument(QJsonObject{{"results", QJsonArray{QJsonObject{{"title", title}, {"url", "https://r.example/"}}}}})
        .toJson();
}

} // namespace

// One page host and one loopback server serve every test here. Tests that use fixture pages get
// their answer from the server's handler; tests that need control over timing or replies send
// their engine to a path under /held and answer the stored exchange themselves. Because the lists
// of held requests are shared, tests count from zero only thanks to init().
class TestWebSearch : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    LoopbackServer m_server;
    QList<QPointer<LoopbackExchange>> m_held; // replies the test answers itself
    // Runs parallel to m_held: entry i here is the path of exchange i there. Both lists are
    // appended to and cleared together, and heldFor() depends on that.
    QList<QByteArray> m_heldPaths;

    // Finds the first held request for a path. The result is null when no such request has come
    // in, and also when its exchange has since been destroyed, so callers first wait until the
    // request has arrived.
    LoopbackExchange* heldFor(const QByteArray& path) const
    {
        const qsizetype i = m_heldPaths.indexOf(path);
        return i < 0 ? nullptr : m_held.at(i).data();
    }

    // Runs a fan-out search and spins the event loop until it answers; an empty outcome means that
    // no answer came in time. The default wait is 30 seconds longer than the kHangMs page deadline
    // the callers set, so a stuck page shows up as the service's own timeout error and not as an
    // empty outcome.
    SearchOutcome search(WebSearchService& service, const QList<SearchEngine>& engines, int count = 5,
                         const QString& excluded = {}, int timeoutMs = kHangMs + 30000)
    {
        SearchOutcome outcome;
        service.searchAllEngines(QStringLiteral("query"), engines, count, excluded,
                                 [&](Result<QList<WebSearchResult>, WebSearchError> r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        spinUntil([&] { return outcome.has_value(); }, timeoutMs);
        return outcome;
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            const QByteArray path = request.path().toUtf8();
            // The prefix match also catches what page engines append: an engine with the origin
            // /held asks for /held/search.
            if (path.startsWith("/held")) {
                m_held.append(exchange);
                m_heldPaths.append(path);
                return;
            }
            if (path == "/web")
                return respondHtml(exchange, fixturePage("sogou.html"));
            if (path == "/s")
                return respondHtml(exchange, fixturePage("baidu.html"));
            // Bing and google both use /search, so only the from=HDRSC1 member, which the bing
            // address adds, tells which fixture to serve.
            if (path == "/search")
                return respondHtml(exchange, fixturePage(request.target.contains("from=HDRSC1") ? "bing.html"
                                                                                                : "google.html"));
            if (path == "/")
                return respondHtml(exchange, fixturePage("duckduckgo.html"));
            // An engine gets here through the origin /empty, since its search path is added behind
            // that origin. The page is valid HTML without a result element.
            if (path == "/empty/search")
                return respondHtml(exchange, "<html><body><p>nothing to see</p></body></html>");
            exchange->respond(404, "text/plain", "missing");
        };
        QVERIFY(m_server.listen());
        // The web engine's first page starts its processes, which on a loaded machine takes
        // longer than a row's page deadline: it is started here, once.
        QWebEnginePage* page = loadedPage(m_host, WebProfileKind::Private, this, QUrl(m_server.url("/empty/search")), 60000);
        QVERIFY(page);
        // The warm-up page is handed back and waited for, so that the first test's cleanup does
        // not count it as a page left open by a search.
        m_host.releasePage(page);
        QVERIFY(spinUntil([&] { return m_host.livePageCount() == 0; }, 10000));
    }

    // Held requests of the previous test are forgotten here and not in cleanup(), which still
    // needs them to close their exchanges. Without this step a wait for m_held.size() == 1 would
    // be met by an old request.
    void init()
    {
        m_server.clear();
        m_held.clear();
        m_heldPaths.clear();
    }

    void cleanup()
    {
        for (const auto& exchange : std::as_const(m_held))
            if (exchange)
                exchange->close();
        // Every page search gives its page back, whatever ended it.
        QVERIFY(spinUntil([&] { return m_host.livePageCount() == 0; }, 5000));
    }

    void engineAddress_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        const QString o = QStringLiteral("https://host");
        QTest::newRow("baidu") << "baidu" << "a b" << o + "/s?wd=a%20b";
        QTest::newRow("bing") << "bing" << "a b" << o + "/search?q=a%20b&from=HDRSC1";
        QTest::newRow("duckduckgo") << "duckduckgo" << "a b" << o + "/?q=a%20b";
        QTest::newRow("sogou") << "sogou" << "a b" << o + "/web?query=a%20b";
        QTest::newRow("google") << "google" << "a b" << o + "/search?q=a%20b";
        QTest::newRow("unknown key gets the google form") << "mine" << "x" << o + "/search?q=x";
        // Keys are compared with case, so "Bing" falls back to the google form and lacks the from
        // member.
        QTest::newRow("a key only differing in case is not that key") << "Bing" << "x" << o + "/search?q=x";
        QTest::newRow("chinese as utf-8 bytes") << "google" << QStringLiteral("天气 today")
                                                << o + "/search?q=%E5%A4%A9%E6%B0%94%20today";
        // Every character with a meaning in an address must be escaped: a bare & would start a new
        // member, a bare # would end the query, and a bare + may be read back as a blank.
        QTest::newRow("query delimiters stay inside the value")
            << "baidu" << "a&b=c+d#e?f/g" << o + "/s?wd=a%26b%3Dc%2Bd%23e%3Ff%2Fg";
    }
    void engineAddress()
    {
        QFETCH(QString, key);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        const QString address = search_pages::buildEngineSearchURL(query, key, QStringLiteral("https://host"));
        // The query is taken in its encoded form so that an escaped & (%26) is not mistaken for a
        // separator when the members are split. Decoding happens only afterwards, on the single
        // value.
        QCOMPARE(address, expected);
        // The engine reads back exactly the query that was typed, as one member.
        const QUrlQuery members(QUrl(address).query(QUrl::FullyEncoded));
        // Baidu uses wd and sogou uses query; the others, including unknown keys, use q.
        const QString name = key == "baidu" ? "wd" : key == "sogou" ? "query" : "q";
        QCOMPARE(members.queryItemValue(name, QUrl::FullyDecoded), query);
    }

    void defaultOriginsAndOverride()
    {
        // This relies on bing being the third entry of the default engines.
        SearchEngine bing = SearchEngine::defaultEngines().at(2);
        QCOMPARE(search_engines::pageOrigin(bing), QStringLiteral("https://www.bing.com"));
        bing.baseURL = QStringLiteral("http://127.0.0.1:9/");
        QCOMPARE(search_engines::pageOrigin(bing), QStringLiteral("http://127.0.0.1:9"));
    }

    void excludedHostLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("hosts");
        // Blanks around a host are trimmed and empty lines dropped, so the CRLF ending leaves
        // neither a stray carriage return nor an empty last entry.
        QTest::newRow("blanks, empty line, CRLF") << " a.com \r\n\n\tb.com\r\n" << QStringList{"a.com", "b.com"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("only blanks") << "  \n \t \r\n" << QStringList{};
        QTest::newRow("unicode separators, duplicates kept")
            << QStringLiteral("x.org\u2028y.org\u0085x.org\u000By.org") << QStringList{"x.org", "y.org", "x.org", "y.org"};
    }
    void excludedHostLines()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, hosts);
        QCOMPARE(splitExcludedHosts(text), hosts);
    }

    void extractionOnFixtures_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("excluded");
        QTest::addColumn<Items>("expected");
        // The second excluded host holds a single quote, a backslash and a double quote. If it
        // reached the page's script unescaped it would break the script's syntax; the results must
        // still come out and the log must stay free of JavaScript errors.
        QTest::newRow("sogou: data-url first, hosts excluded anywhere in the address, odd host text is data")
            << "sogou" << 5 << QStringLiteral("blocked.example\nquo'te\\\"x")
            << Items{{"Sogou One", "First desc", "https://one.example/page"}, {"Sogou Two", "Second", "https://two.example/"}};
        // The second entry has no mu address, so its relative link is resolved against the page,
        // which gives an address on the test server. Its missing description becomes an empty
        // text.
        QTest::newRow("baidu: mu, else resolved href; no link, no entry")
            << "baidu" << 5 << QString()
            << Items{{"Baidu One", "Desc one", "https://mu.example/a"}, {"Baidu Two", "", m_server.url("/local")}};
        Items bing;
        // Builds the six expected entries, "Bing 1" to "Bing 6". The row wanting zero reuses the
        // first of them through mid(0, 1).
        for (int i = 1; i <= 6; ++i)
            bing.append({QStringLiteral("Bing %1").arg(i), QStringLiteral("Caption %1").arg(i),
                         QStringLiteral("https://b%1.example/").arg(i)});
        QTest::newRow("bing: ten wanted, six at most") << "bing" << 10 << QString() << bing;
        QTest::newRow("bing: zero wanted gives one") << "bing" << 0 << QString() << bing.mid(0, 1);
        // Duplicates are part of the expected result: a link found through an outer and an inner
        // element is listed twice and not merged.
        QTest::newRow("google: nested elements list a link twice")
            << "google" << 5 << QString()
            << Items{{"G One", "G desc", "https://g.example/"}, {"G One", "G desc", "https://g.example/"}};
        QTest::newRow("duckduckgo") << "duckduckgo" << 3 << QString()
                                    << Items{{"D One", "D desc", "https://d.example/"}, {"D Two", "", "https://d2.example/"}};
        // Finding entries and excluding them all is a success with an empty list, unlike a page
        // where nothing was found, which is an error.
        QTest::newRow("every entry excluded: success with none")
            << "duckduckgo" << 3 << QStringLiteral("d.example\nd2.example") << Items{};
        QTest::newRow("unknown key: no items") << "custom" << 3 << QString() << Items{};
    }
    void extractionOnFixtures()
    {
        QFETCH(QString, key);
        QFETCH(int, count);
        QFETCH(QString, excluded);
        QFETCH(Items, expected);
        // The first number is the page search's deadline and the third the API request's deadline,
        // both in milliseconds. Starting a page can be slow, so the first one is generous here.
        WebSearchService service(m_host, {kHangMs, 200, 60000});
        LogCapture log;
        const SearchOutcome outcome = search(service, {pageEngine(key, m_server.url("/"))}, count, excluded);
        QVERIFY(outcome.has_value());
        // The failure text asks for the error only when there is one, since a successful outcome
        // has none to give.
        QVERIFY2(outcome->isOk(), qPrintable(outcome->isOk() ? QString() : outcome->error().text()));
        QCOMPARE(outcome->value().size(), 1);
        QCOMPARE(outcome->value().first().engine, key);
        QCOMPARE(outcome->value().first().results, expected);
        QVERIFY(!log.contains("JavaScript error"));
    }

    void pageWithoutResultsLogsItsHtml()
    {
        WebSearchService service(m_host, {kHangMs, 200, 60000});
        LogCapture log;
        // With this origin the google form asks for /empty/search, the page without results.
        SearchEngine engine = pageEngine("google", m_server.url("/empty"));
        const SearchOutcome outcome = search(service, {engine});
        QVERIFY(outcome && outcome->isErr());
        // The text is built in layers: the general prefix for a failed search, then the engine's
        // name, then that engine's own error.
        QCOMPARE(outcome->error().text(), QStringLiteral("搜索失败: google engine: 未找到搜索结果"));
        QVERIFY(log.contains("No results found with querySelector, logging HTML"));
        QVERIFY(log.contains("nothing to see"));
    }

    void noEnabledEngineAnswersAtOnce()
    {
        WebSearchService service(m_host);
        LogCapture log;
        SearchEngine off = pageEngine("bing", m_server.url("/"));
        off.isEnabled = false;
        // Two cases have to give the same answer: no engines at all, and a list whose only engine
        // is switched off.
        for (const QList<SearchEngine>& engines : {QList<SearchEngine>{}, QList<SearchEngine>{off}}) {
            SearchOutcome outcome;
            service.searchAllEngines("q", engines, 5, {}, [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
            QVERIFY(outcome.has_value()); // before the call returned
            QCOMPARE(outcome->error().kind, WebSearchError::Kind::NoEnabledEngines);
        }
        // The early answer also leaves no log line, neither for the search nor for the disabled
        // engine.
        QVERIFY(log.lines().isEmpty());
    }

    // Five engines: three in flight, the next starts only when one answered; the answer lists
    // successes in finishing order and reports failures only in the log.
    void fanOutKeepsThreeInFlightAndFinishingOrder()
    {
        WebSearchService service(m_host);
        QList<SearchEngine> engines;
        // Each engine gets its own held path, /held/t1 to /held/t5, so the test can answer them in
        // an order it chooses.
        for (int i = 1; i <= 5; ++i)
            engines.append(apiEngine(SearchEngine::EngineType::tavily, QStringLiteral("t%1").arg(i),
                                     m_server.url(QStringLiteral("/held/t%1").arg(i))));
        LogCapture log;
        SearchOutcome outcome;
        service.searchAllEngines("q", engines, 5, {}, [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        QVERIFY(spinUntil([&] { return m_held.size() == 3; }));
        // The wait gives a fourth request time to show up if the limit were not kept; checking at
        // once would prove nothing.
        QTest::qWait(300);
        QCOMPARE(m_held.size(), 3);
        // Answering t3 first frees one place, and t4 must take it. Waiting for that next request
        // also proves that t3 has been dealt with before t1 is answered, which fixes the finishing
        // order.
        heldFor("/held/t3")->respond(200, "application/json", tavilyReply("three"));
        QVERIFY(spinUntil([&] { return m_held.size() == 4; }));
        QTest::qWait(200);
        QCOMPARE(m_held.size(), 4);
        QCOMPARE(m_heldPaths.last(), QByteArray("/held/t4"));
        heldFor("/held/t1")->respond(200, "application/json", tavilyReply("one"));
        QVERIFY(spinUntil([&] { return m_held.size() == 5; }));
        // This reply cannot be parsed, so t4 fails. It must be missing from the answer, show up in
        // the log, and not turn the whole search into an error.
        heldFor("/held/t4")->respond(200, "application/json", "not json");
        heldFor("/held/t5")->respond(200, "application/json", tavilyReply("five"));
        // t4 and t5 are answered back to back, so the log line is the sign that t5 is done. Only
        // then is t2 answered, which makes it the last one for certain.
        QVERIFY(spinUntil([&] { return log.contains("t5 returned 1 results"); }));
        heldFor("/held/t2")->respond(200, "application/json", tavilyReply("two"));
        QVERIFY(spinUntil([&] { return outcome.has_value(); }));
        QVERIFY(outcome->isOk());
        QStringList order;
        for (const WebSearchResult& r : outcome->value())
            order.append(r.engine);
        // Starting order would give t1, t2, t5; the expected list follows the answers: t3, t1, t5,
        // t2.
        QCOMPARE(order, (QStringList{"t3", "t1", "t5", "t2"}));
        QVERIFY(log.contains("t4 failed: "));
    }

    void everyEngineFailingIsOneErrorInFailureOrder()
    {
        WebSearchService service(m_host, {8000, 200, 60000});
        // Listening and then stopping yields an address whose port has just been released, so a
        // page load there fails by itself without any outside host.
        LoopbackServer closed;
        QVERIFY(closed.listen());
        const QString deadOrigin = closed.url("/");
        closed.stop();
        // Three engines fit within the limit of three in flight, so all of them start at once.
        // They fail in a different order from the list: the one without a token immediately, bing
        // when its page cannot load, and exa only when the test answers it.
        QList<SearchEngine> engines{
            apiEngine(SearchEngine::EngineType::exa, "slow exa", m_server.url("/held/exa")),
            apiEngine(SearchEngine::EngineType::tavily, "no token", m_server.url("/t"), QString()),
            pageEngine("bing", deadOrigin),
        };
        LogCapture log;
        SearchOutcome outcome;
        service.searchAllEngines("q", engines, 5, {}, [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        QVERIFY(spinUntil([&] { return m_held.size() == 1; }));
        // the page engine fails first (its page load takes longer on a loaded machine)
        QVERIFY(spinUntil([&] { return log.contains("bing engine failed: "); }));
        m_held.first()->respond(401, "application/json", R"({"error":"bad key"})");
        QVERIFY(spinUntil([&] { return outcome.has_value(); }));
        QVERIFY(outcome->isErr());
        QCOMPARE(outcome->error().kind, WebSearchError::Kind::SearchFailed);
        // The combined message has one line per failed engine, in the order of the failures.
        const QStringList lines = outcome->error().message.split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("no token: 搜索引擎配置无效"));
        // Only the start is checked, because the rest of this line is the load error's own text.
        QVERIFY2(lines.at(1).startsWith("bing engine: "), qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QStringLiteral("slow exa: 未找到搜索结果"));
        QVERIFY(outcome->error().text().startsWith(QStringLiteral("搜索失败: ")));
    }

    // Each row gives the exact body the request must carry, so an extra or missing member fails
    // the test. The engine type travels as a plain int and is cast back in the test function.
    void apiRequests_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("excluded");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QByteArray>("authHeader");
        QTest::addColumn<QByteArray>("authValue");
        QTest::newRow("tavily") << int(SearchEngine::EngineType::tavily) << " a.com \n\nb.com"
                                << QJsonObject{{"query", "q"}, {"max_results", 10}, {"exclude_domains", QJsonArray{"a.com", "b.com"}}}
                                << QByteArray("Authorization") << QByteArray("Bearer tok-123");
        // Without excluded hosts the member is still sent, as an empty array.
        QTest::newRow("tavily, no hosts") << int(SearchEngine::EngineType::tavily) << ""
                                          << QJsonObject{{"query", "q"}, {"max_results", 10}, {"exclude_domains", QJsonArray{}}}
                                          << QByteArray("Authorization") << QByteArray("Bearer tok-123");
        // Exa names its members differently from Tavily and nests the text limit under contents.
        // Its token goes bare into x-api-key, without the Bearer prefix.
        QTest::newRow("exa") << int(SearchEngine::EngineType::exa) << "a.com"
                             << QJsonObject{{"query", "q"},
                                            {"numResults", 10},
                                            {"type", "auto"},
                                            {"excludeDomains", QJsonArray{"a.com"}},
                                            {"contents", QJsonObject{{"text", QJsonObject{{"maxCharacters", 3000}}}}}}
                             << QByteArray("x-api-key") << QByteArray("tok-123");
    }
    void apiRequests()
    {
        QFETCH(int, type);
        QFETCH(QString, excluded);
        QFETCH(QJsonObject, body);
        QFETCH(QByteArray, authHeader);
        QFETCH(QByteArray, authValue);
        WebSearchService service(m_host);
        const auto engine = apiEngine(SearchEngine::EngineType(type), "api", m_server.url("/held/api"));
        SearchOutcome outcome;
        service.searchAllEngines("q", {engine}, 10, excluded, [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        // The request is only inspected, never answered; cleanup() closes it afterwards.
        QVERIFY(spinUntil([&] { return m_held.size() == 1; }));
        const RecordedRequest sent = m_server.requestsTo("/held/api").first();
        QCOMPARE(sent.method, QByteArray("POST"));
        // JSON objects compare by content, so the order of the members does not matter.
        QCOMPARE(sent.json(), body);
        QCOMPARE(sent.header(authHeader), authValue);
        QCOMPARE(sent.header("Content-Type"), QByteArray("application/json"));
        // The token must travel only in the header its service expects, so the other service's
        // header must be absent.
        const QByteArray other = authHeader == "x-api-key" ? "Authorization" : "x-api-key";
        QVERIFY(!sent.hasHeader(other));
    }

    void apiReplies_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<Items>("items");
        QTest::addColumn<int>("errorKind"); // -1: success
        const int tavily = int(SearchEngine::EngineType::tavily);
        const int exa = int(SearchEngine::EngineType::exa);
        // Of the four objects two survive. B lacks content and gets an empty description, the
        // third has a number as its title, and the fourth has no title at all; the last two are
        // skipped without failing the reply.
        QTest::newRow("tavily: content, missing content, bad objects skipped")
            << tavily << 200
            << QByteArray(R"({"results":[{"title":"A","url":"u1","content":"c"},{"title":"B","url":"u2"},)"
                          R"({"title":3,"url":"u3"},{"url":"u4"}]})")
            << Items{{"A", "c", "u1"}, {"B", "", "u2"}} << -1;
        // Entry A has both texts and its summary "s" wins over "t"; B has only a text, so "t2" is
        // used.
        QTest::newRow("exa: summary over text, then text")
            << exa << 200
            << QByteArray(R"({"results":[{"title":"A","url":"u1","summary":"s","text":"t"},{"title":"B","url":"u2","text":"t2"}]})")
            << Items{{"A", "s", "u1"}, {"B", "t2", "u2"}} << -1;
        // An empty results array counts as a valid answer with nothing in it. The row with [1,2]
        // has entries but no objects, and that counts as an answer without results, which is an
        // error.
        QTest::newRow("no usable objects: success with none")
            << tavily << 200 << QByteArray(R"({"results":[]})") << Items{} << -1;
        QTest::newRow("401 without results") << exa << 401 << QByteArray(R"({"error":"unauthorised"})") << Items{}
                                             << int(WebSearchError::Kind::NoResults);
        QTest::newRow("results of non-objects") << tavily << 200 << QByteArray(R"({"results":[1,2]})") << Items{}
                                                << int(WebSearchError::Kind::NoResults);
        // An empty body is reported as having no results, while a body that is present but not
        // JSON is reported as an underlying error.
        QTest::newRow("empty body") << tavily << 200 << QByteArray() << Items{} << int(WebSearchError::Kind::NoResults);
        QTest::newRow("not JSON") << exa << 200 << QByteArray("<html>") << Items{}
                                  << int(WebSearchError::Kind::Underlying);
    }
    void apiReplies()
    {
        QFETCH(int, type);
        QFETCH(int, status);
        QFETCH(QByteArray, reply);
        QFETCH(Items, items);
        QFETCH(int, errorKind);
        WebSearchService service(m_host);
        std::optional<Result<WebSearchResult, WebSearchError>> outcome;
        // Calling a single engine directly exposes its own error kind. Through searchAllEngines()
        // the same failure would be wrapped in SearchFailed.
        service.searchWithEngine("q", apiEngine(SearchEngine::EngineType(type), "api", m_server.url("/held/r")),
                                 5, {}, [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        QVERIFY(spinUntil([&] { return m_held.size() == 1; }));
        m_held.first()->respond(status, "application/json", reply);
        QVERIFY(spinUntil([&] { return outcome.has_value(); }));
        if (errorKind < 0) {
            QVERIFY(outcome->isOk());
            QCOMPARE(outcome->value().results, items);
            QCOMPARE(outcome->value().engine, QStringLiteral("api"));
        } else {
            QVERIFY(outcome->isErr());
            QCOMPARE(int(outcome->error().kind), errorKind);
        }
    }

    // The API reader's bounds against hostile peers: the reply cap, the total deadline (a
    // reply that keeps dripping), redirects only to the same origin and only to http(s),
    // and a reply without content; each a failure with a clear text.
    void apiReaderLimits_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("error"); // "" : the search succeeds
        QTest::addColumn<int>("deadlineMs");
        // 16 MB through the in-process server must not meet the deadline first (a sanitizer
        // build reads it in seconds)
        QTest::newRow("reply over 16 MB") << "endless" << "回复超过 16 MB 上限" << 20000;
        // The deadline of 2000 ms has to appear in the text as 2 seconds. Data keeps coming, so
        // only a limit on the total time can end this reply, not one on silence.
        QTest::newRow("dripping past the deadline") << "drip" << "请求超时 (2 秒)" << 2000;
        QTest::newRow("redirect to another origin") << "other origin" << "拒绝重定向到其他来源: " << 2000;
        QTest::newRow("redirect to a file") << "file" << "拒绝重定向到非网页地址 (file:)" << 2000;
        QTest::newRow("no content") << "204" << "服务器没有返回内容 (HTTP 204)" << 2000;
        QTest::newRow("redirect on the same origin") << "same origin" << "" << 2000;
    }
    void apiReaderLimits()
    {
        QFETCH(QString, peer);
        QFETCH(QString, error);
        QFETCH(int, deadlineMs);
        LoopbackServer api;
        LoopbackServer other;
        QVERIFY(api.listen() && other.listen());
        // The second server would give a perfectly usable reply. If the redirect were followed,
        // the search would succeed and the request count would show it.
        other.answerWith([](const RecordedRequest&) { return ScriptedReply::text(tavilyReply("elsewhere"), 200,
                                                                                   "application/json"); });
        // /moved is tested before the kind of peer, because the same-origin redirect leads back to
        // this server and would otherwise redirect again without end.
        api.answerWith([&](const RecordedRequest& request) {
            if (request.path() == QLatin1String("/moved"))
                return ScriptedReply::text(tavilyReply("moved"), 200, "application/json");
            if (peer == "endless")
                return ScriptedReply::endlessStream(QByteArray(64 * 1024, ' '), "application/json");
            if (peer == "drip")
                return ScriptedReply::endlessStream(" ", "application/json").drip(200);
            // Status 307 tells the client to repeat the same method and body, so following it
            // would send the whole search request on.
            if (peer == "other origin")
                return ScriptedReply::redirect(307, other.url("/search"));
            if (peer == "file")
                return ScriptedReply::redirect(307, QStringLiteral("file:///etc/passwd"));
            if (peer == "204")
                return ScriptedReply::text({}, 204, "application/json");
            return ScriptedReply::redirect(307, api.url("/moved"));
        });
        // The peer writes on a thread of its own, as fast as the reader's kernel takes it, not
        // paced by the reader's thread.
        QThread peerThread;
        peerThread.start();
        // An object can only be moved away from the thread it lives in, so this thread hands the
        // server over here and the peer thread has to hand it back later.
        api.moveToThread(&peerThread);
        // Stops the server on the thread that owns it and moves it back before that thread ends.
        // The blocking call waits until both steps are done; made from the peer thread itself it
        // would deadlock. The isRunning() check makes a second call harmless, which is needed
        // because the test calls this itself and the scope guard calls it again.
        const auto stopPeer = [&] {
            if (!peerThread.isRunning())
                return;
            QMetaObject::invokeMethod(&api, [&] {
                api.stop();
                api.moveToThread(QCoreApplication::instance()->thread());
            }, Qt::BlockingQueuedConnection);
            peerThread.quit();
            peerThread.wait();
        };
        // A failing QVERIFY returns early, and destroying a QThread that still runs aborts the
        // program. The guard is declared after the thread, so it runs before the thread is
        // destroyed.
        const auto stopPeerOnFailure = qScopeGuard(stopPeer);
        WebSearchService service(m_host, {10000, 200, deadlineMs});
        std::optional<Result<WebSearchResult, WebSearchError>> outcome;
        service.searchWithEngine("q", apiEngine(SearchEngine::EngineType::tavily, "api", api.url("/search")), 5, {},
                                 [&](auto r) { outcome = std::move(r); }, LocalAccess::allow());
        // The reader's thread is slower than the peer's: without a bound, Qt's network thread
        // reads on ahead of it.
        QDeadlineTimer deadline(30000);
        // The loop runs for at most 30 seconds, longer than the largest row deadline of 20
        // seconds. Sleeping 20 ms between short rounds of event handling is what makes the reader
        // slow.
        while (!outcome && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(20);
        }
        QVERIFY(outcome.has_value());
        // The peer is stopped before the checks, so its counters are read when its thread no
        // longer changes them.
        stopPeer();
        if (error.isEmpty()) {
            QVERIFY(outcome->isOk());
            QCOMPARE(outcome->value().results.first().title, QStringLiteral("moved"));
        } else {
            QVERIFY(outcome->isErr());
            // Only the start is compared, because the text for another origin goes on with an
            // address whose port changes from run to run.
            QVERIFY2(outcome->error().text().startsWith(error), qPrintable(outcome->error().text()));
        }
        // The token never reaches another origin; the reader stops reading what it will not keep:
        // it takes from the peer no more than twice its bound (what waits in the kernel's
        // buffers of the connection, several MB, is not taken).
        QCOMPARE(other.requestCount(), 0);
        QVERIFY2(api.endlessBytesTaken() <= 2 * WebSearchService::kMaxAPIReplyBytes,
                 qPrintable(QStringLiteral("%1 bytes taken").arg(api.endlessBytesTaken())));
    }

    // A local address needs the caller's approval, for the endpoint and after every redirect.
    void apiLocalAddressNeedsApproval()
    {
        LoopbackServer api;
        QVERIFY(api.listen());
        api.answerWith([](const RecordedRequest&) { return ScriptedReply::text(tavilyReply("t"), 200, "application/json"); });
        WebSearchService service(m_host);
        std::optional<Result<WebSearchResult, WebSearchError>> outcome;
        QList<QUrl> refused;
        // The first member of LocalAccess withholds the approval, and the callback records each
        // address that was refused.
        service.searchWithEngine("q", apiEngine(SearchEngine::EngineType::tavily, "api", api.url("/search")), 5, {},
                                 [&](auto r) { outcome = std::move(r); },
                                 LocalAccess{false, [&](const QUrl& url) { refused.append(url); }, {}});
        QVERIFY(spinUntil([&] { return outcome.has_value(); }));
        QVERIFY(outcome->isErr());
        QCOMPARE(outcome->error().text(), localAddressRefusedText(QUrl(api.url("/search"))));
        // The refusal is reported exactly once, with the full endpoint address, and the server
        // must not have seen any request.
        QCOMPARE(refused, QList<QUrl>{QUrl(api.url("/search"))});
        QCOMPARE(api.requestCount(), 0);
    }

    // An absent token, an empty token and an empty endpoint are all an invalid configuration. An
    // endpoint that is present but has another scheme than http is an invalid URL instead.
    void apiConfigurationErrorsSendNothing_data()
    {
        QTest::addColumn<std::optional<QString>>("endpoint");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<int>("errorKind");
        const auto url = std::optional<QString>(m_server.url("/t"));
        QTest::newRow("no token") << url << std::optional<QString>() << int(WebSearchError::Kind::InvalidConfiguration);
        QTest::newRow("empty token") << url << std::optional<QString>("") << int(WebSearchError::Kind::InvalidConfiguration);
        QTest::newRow("empty endpoint") << std::optional<QString>("") << std::optional<QString>("k")
                                        << int(WebSearchError::Kind::InvalidConfiguration);
        QTest::newRow("endpoint not http") << std::optional<QString>("file:///etc/passwd") << std::optional<QString>("k")
                                           << int(WebSearchError::Kind::InvalidURL);
    }
    void apiConfigurationErrorsSendNothing()
    {
        QFETCH(std::optional<QString>, endpoint);
        QFETCH(std::optional<QString>, token);
        QFETCH(int, errorKind);
        WebSearchService service(m_host);
        std::optional<Result<WebSearchResult, WebSearchError>> outcome;
        service.searchWithEngine("q", apiEngine(SearchEngine::EngineType::exa, "x", endpoint, token), 5, {},
                                 [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        // There is no wait before this check: configuration errors are answered before
        // searchWithEngine() returns.
        QVERIFY(outcome.has_value());
        QCOMPARE(int(outcome->error().kind), errorKind);
        // A request sent by mistake would reach the server only once the event loop runs, so the
        // loop gets 100 ms before the record is checked.
        QTest::qWait(100);
        QVERIFY(m_server.requestsTo("/t").isEmpty());
    }

    void neverFinishingPageTimesOut()
    {
        WebSearchService service(m_host, {1500, 200, 60000});
        LogCapture log;
        std::optional<Result<WebSearchResult, WebSearchError>> outcome;
        // Counting the calls shows a second answer, which the stored outcome alone would hide by
        // being overwritten.
        int answers = 0;
        service.searchWithEngine(
            "q", pageEngine("google", m_server.url("/held")), 5, {},
            [&](auto r) {
                ++answers;
                outcome = std::move(r);
            },
            LocalAccess::allow());
        QVERIFY(spinUntil([&] { return outcome.has_value(); }, 10000));
        QCOMPARE(outcome->error().kind, WebSearchError::Kind::Timeout);
        QVERIFY(log.contains(" - Timeout [Request: "));
        // The page answering late changes nothing (on a busy machine it may not have asked yet).
        if (LoopbackExchange* late = m_held.isEmpty() ? nullptr : m_held.first().data())
            late->respond(200, "text/html", fixturePage("google.html"));
        // Gives the late reply time to be loaded and, if the search were still alive, to be
        // answered a second time. The search must also be gone from the list of open ones.
        QTest::qWait(600);
        QCOMPARE(answers, 1);
        QCOMPARE(service.openPageSearchCount(), 0);
    }

    void killedRendererAnswersAtOnce()
    {
        WebSearchService service(m_host, {kHangMs, 200, 60000});
        QWebEnginePage* page = nullptr;
        // The service creates its page internally, so the host's signal is how the test gets hold
        // of it and of its process id.
        auto watch = connect(&m_host, &WebPageHost::pageCreated, this, [&](QWebEnginePage* p) { page = p; });
        std::optional<Result<WebSearchResult, WebSearchError>> outcome;
        service.searchWithEngine("q", pageEngine("google", m_server.url("/held")), 5, {},
                                 [&](auto r) { outcome = std::move(r); },
                                 LocalAccess::allow());
        // The held request shows that the load is under way. The process id must be above zero
        // because kill() with 0 signals the caller's whole process group, which would include the
        // test itself.
        QVERIFY(spinUntil([&] { return m_held.size() == 1 && page && page->renderProcessPid() > 0; }, kHangMs));
        disconnect(watch);
        ::kill(pid_t(page->renderProcessPid()), SIGKILL);
        // well before the page's deadline
        QVERIFY(spinUntil([&] { return outcome.has_value(); }, kHangMs / 2));
        // The kind tells the two ways of ending apart: a dead renderer is an underlying error,
        // while a page that runs out of time is a timeout.
        QCOMPARE(outcome->error().kind, WebSearchError::Kind::Underlying);
        QCOMPARE(outcome->error().text(), rendererGoneText());

        // The next search gets a fresh page and works.
        if (LoopbackExchange* held = m_held.first().data())
            held->close();
        // This search uses another engine, whose fixture is served at once, so it depends only on
        // the host being able to supply a working page after the kill.
        const SearchOutcome next = search(service, {pageEngine("duckduckgo", m_server.url("/"))});
        QVERIFY(next && next->isOk());
        QCOMPARE(next->value().first().results.size(), 2);
    }
};

TEGU_WEB_TEST_MAIN(TestWebSearch)
#include "test_web_search.moc"
