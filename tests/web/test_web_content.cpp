// Page text: the Markdown shortcut, extraction from a real page, the wait rules (page done
// early, late, never; a script that hangs), failures, and injecting a saved connection.

#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web_test_support.h"

#include <QHostInfo>
#include <QWebEngineProfile>
#include <signal.h>

using namespace tegu;
using namespace tegu::test;

namespace {
using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Fetched {
    QString title;
    QString content;
};

const QByteArray kArticle = R"(<!DOCTYPE html><html><head><title>Page T</title><script>var x = 1;</script></head><body>
<nav>Menu</nav><header>Head</header><div class="navbar">NB</div><div id="footer">F</div>
<div class="main">   </div>
<article>  Hello <a href="/link">there</a>
   <br>
   world   spaced</article>
<footer>Foot</footer></body></html>)";

// Longer than a fixture page takes to render on a busy machine. For the rows whose point is an
// order that no event of the page tells the test: a page loaded before the minimum wait, a
// document holding its text (or its endless script) when the extraction delay ends.
constexpr int kRenderMs = 15000;
// The page is read as soon as it has loaded, however long its load took.
const WebContentService::Timing kReadOnLoad{kHangMs, kHangMs, 0, kHangMs};
} // namespace

class TestWebContent : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    WebConnectionService m_connections{m_host};
    LoopbackServer m_server;
    QList<QPointer<LoopbackExchange>> m_held;
    // What the next "/md" request gets: status, headers, body.
    int m_mdStatus = 200;
    Headers m_mdHeaders;
    QByteArray m_mdBody;
    QString m_namedScript; // the script address of "/named"
    QString m_closedUrl;   // where "/toclosed" sends its request: a port nobody listens on

    std::optional<Fetched> fetch(WebContentService& service, const QString& url, int maxLength, bool markdown,
                                 const std::optional<WebsiteConnection>& connection = std::nullopt,
                                 int timeoutMs = kHangMs + 30000, const LocalAccess& access = LocalAccess::allow())
    {
        std::optional<Fetched> out;
        int calls = 0;
        service.fetchContent(
            url, maxLength, connection, markdown,
            [&](const QString& t, const QString& c, const QString&) {
                ++calls;
                out = Fetched{t, c};
            },
            access);
        spinUntil([&] { return out.has_value(); }, timeoutMs);
        QTest::qWait(50);
        if (calls > 1)
            qWarning("completion called %d times", calls);
        return calls == 1 ? out : std::nullopt;
    }

    QString prefix(const QString& title, const QString& path) const
    {
        return QStringLiteral("当前页面“") + title + QStringLiteral("”的地址为 (") + m_server.url(path) +
               QStringLiteral(")，内容如下：\n");
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            const QByteArray path = request.path().toUtf8();
            if (path == "/md" && request.header("Accept") == "text/markdown")
                return exchange->respond(m_mdStatus, "text/markdown; charset=utf-8", m_mdBody, m_mdHeaders);
            const bool markdown = request.header("Accept") == "text/markdown";
            // Hostile to the Markdown request only: the page itself is an article.
            if (markdown && path == "/endless")
                return exchange->play(ScriptedReply::endlessStream(QByteArray(64 * 1024, '#'), "text/markdown")
                                          .withHeader("x-markdown-tokens", "1"));
            if (markdown && path == "/drip")
                return exchange->play(ScriptedReply::endlessStream("#", "text/markdown")
                                          .withHeader("x-markdown-tokens", "1")
                                          .drip(200));
            // Hostile to both.
            if (path == "/nocontent")
                return exchange->play(ScriptedReply::text({}, 204, "text/markdown").withHeader("x-markdown-tokens", "1"));
            if (path == "/toclosed")
                return exchange->play(ScriptedReply::redirect(302, m_closedUrl).withHeader("x-markdown-tokens", "1"));
            if (path == "/tofile")
                return exchange->play(ScriptedReply::redirect(307, QStringLiteral("file:///etc/hostname"))
                                          .withHeader("x-markdown-tokens", "1"));
            if (path == "/hop")
                return exchange->play(ScriptedReply::redirect(
                    302, QStringLiteral("http://localhost:%1/article").arg(m_server.port())));
            if (path == "/md" || path == "/article" || path == "/endless" || path == "/drip")
                return respondHtml(exchange, kArticle);
            if (path == "/held") {
                m_held.append(exchange);
                return;
            }
            if (path == "/headfirst") {
                // The reply's head at once, its body held: the page is the address's, still empty.
                exchange->startStream(200, "text/html; charset=utf-8");
                m_held.append(exchange);
                return;
            }
            if (path == "/partial") {
                exchange->startStream(200, "text/html; charset=utf-8");
                exchange->write("<html><head><title>Partial</title></head><body><article>partial text</article>");
                m_held.append(exchange);
                return;
            }
            if (path == "/hang")
                // The loop starts as the page is read, not at its load event: on a slow machine
                // the extraction's own delay can end before that event.
                return respondHtml(exchange, "<html><body><article>busy</article><script>"
                                             "while (true) {}"
                                             "</script></body></html>");
            if (path == "/named")
                return respondHtml(exchange, "<html><head><title>N</title></head><body><article id='a'>before</article>"
                                             "<script src='" + m_namedScript.toUtf8() + "'></script></body></html>");
            if (path == "/connected")
                return respondHtml(exchange, "<html><head><title>C</title></head><body><article id='a'></article><script>"
                                             "document.getElementById('a').textContent = 'ls=' + localStorage.getItem('token');"
                                             "</script></body></html>");
            exchange->respond(404, "text/plain", "missing");
        };
        QVERIFY(m_server.listen());
        LoopbackServer closed;
        QVERIFY(closed.listen());
        m_closedUrl = closed.url("/md");
    }

    void init()
    {
        m_held.clear();
        m_server.clear();
    }

    void cleanup()
    {
        for (const auto& exchange : std::as_const(m_held))
            if (exchange)
                exchange->close();
        QVERIFY(spinUntil([&] { return m_host.livePageCount() == 0; }, 5000));
    }

    void markdownShortcut_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("content"); // "<page>": the web view's text of the page
        QTest::newRow("token header in any letter case, X-Title")
            << 200 << Headers{{"X-Markdown-Tokens", "12"}, {"x-title", "标题"}} << QByteArray("# 标题\n正文") << 100
            << QStringLiteral("标题") << QStringLiteral("# 标题\n正文");
        QTest::newRow("a 404 with the header still counts, no title")
            << 404 << Headers{{"x-markdown-tokens", "3"}} << QByteArray("gone") << 100 << "Markdown Content" << "gone";
        QTest::newRow("cut by user-perceived characters")
            << 200 << Headers{{"x-markdown-tokens", "3"}} << QByteArray("ab👍🏽cd") << 3 << "Markdown Content"
            << QStringLiteral("ab👍🏽");
        QTest::newRow("maximum 0") << 200 << Headers{{"x-markdown-tokens", "3"}} << QByteArray("abc") << 0
                                   << "Markdown Content" << "";
        QTest::newRow("empty body is a result") << 200 << Headers{{"x-markdown-tokens", "0"}} << QByteArray() << 100
                                                << "Markdown Content" << "";
        QTest::newRow("no token header: the page instead") << 200 << Headers{} << QByteArray("# md") << 5000 << "Page T"
                                                           << "<page>";
        QTest::newRow("body not UTF-8: the page instead")
            << 200 << Headers{{"x-markdown-tokens", "1"}} << QByteArray("\xff\xfe bad") << 5000 << "Page T" << "<page>";
    }
    void markdownShortcut()
    {
        QFETCH(int, status);
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, maxLength);
        QFETCH(QString, title);
        QFETCH(QString, content);
        m_mdStatus = status;
        m_mdHeaders = headers;
        m_mdBody = body;
        WebContentService service(m_host, m_connections, kReadOnLoad);
        const auto out = fetch(service, m_server.url("/md"), maxLength, true);
        QVERIFY(out.has_value());
        QCOMPARE(out->title, title);
        const bool viaPage = content == QLatin1String("<page>");
        if (viaPage)
            QVERIFY2(out->content.startsWith(prefix("Page T", "/md")), qPrintable(out->content));
        else
            QCOMPARE(out->content, content);
        // The page is loaded only when the shortcut gave nothing.
        int pageLoads = 0;
        for (const RecordedRequest& r : m_server.requestsTo("/md"))
            pageLoads += r.header("Accept") != "text/markdown";
        QCOMPARE(pageLoads, viaPage ? 1 : 0);
    }

    // The Markdown reader's bounds: a reply over 16 MB and one that drips past the total
    // deadline end the shortcut with a clear log line, and the page is read instead; a reply
    // without content and a redirect to a file end as failures on both paths.
    void markdownReaderLimits_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("markdown");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("viaPage");
        // The shortcut's total deadline: short only where it is the bound under test, so that
        // a slow machine reads 16 MB within it.
        QTest::addColumn<int>("markdownMs");
        QTest::newRow("reply over 16 MB") << "/endless" << true << "Markdown 请求失败: 回复超过 16 MB 上限" << true << 120000;
        QTest::newRow("dripping past the deadline") << "/drip" << true << "Markdown 请求失败: 请求超时 (2 秒)" << true << 2000;
        QTest::newRow("no content, shortcut")
            << "/nocontent" << true << "Markdown 请求失败: 服务器没有返回内容 (HTTP 204)" << false << 120000;
        QTest::newRow("redirect to a file, shortcut")
            << "/tofile" << true << "Markdown 请求失败: 拒绝重定向到非网页地址 (file:)" << false << 120000;
        // The next hop's failure, said in our words.
        QTest::newRow("redirect to a closed port, shortcut")
            << "/toclosed" << true << "Markdown 请求失败: 重定向未能完成 (HTTP 302)：无法连接到服务器（连接被拒绝）" << false << 120000;
        QTest::newRow("no content, page") << "/nocontent" << false << "网页没有内容" << false << 120000;
        QTest::newRow("redirect to a file, page") << "/tofile" << false << "拒绝重定向到非网页地址" << false << 120000;
    }
    void markdownReaderLimits()
    {
        QFETCH(QString, path);
        QFETCH(bool, markdown);
        QFETCH(QString, line);
        QFETCH(bool, viaPage);
        QFETCH(int, markdownMs);
        WebContentService service(m_host, m_connections, {kHangMs, kHangMs, 0, markdownMs});
        LogCapture log;
        const auto out = fetch(service, m_server.url(path), 5000, markdown, std::nullopt, 180000);
        QVERIFY(out.has_value());
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        if (viaPage)
            QVERIFY2(out->content.startsWith(prefix("Page T", path)), qPrintable(out->content));
        else
            QVERIFY2(out->title.isEmpty() && out->content.isEmpty(), qPrintable(out->title + out->content));
        QVERIFY(m_server.endlessBytesSent() < 64ll << 20);
        QCOMPARE(service.openRequestCount(), 0);
    }

    // Without approval a local address is refused on both paths before anything reaches it:
    // given directly, by a name that resolves to it, or at a redirect from a public site (a
    // loopback address standing for it). With approval the page is read.
    void localAddressNeedsApproval_data()
    {
        QTest::addColumn<bool>("markdown");
        QTest::addColumn<QString>("how");
        for (const bool markdown : {true, false}) {
            const char* path = markdown ? "shortcut, " : "page, ";
            for (const char* how : {"direct", "by name", "redirect"})
                QTest::newRow(qPrintable(QString::fromLatin1(path) + QLatin1String(how))) << markdown << how;
        }
    }
    void localAddressNeedsApproval()
    {
        QFETCH(bool, markdown);
        QFETCH(QString, how);
        QString url = m_server.url("/article");
        QUrl refusedAt(url);
        std::optional<ScopedPublicHosts> remote;
        if (how == "by name") {
            url.replace(QStringLiteral("127.0.0.1"), QHostInfo::localHostName());
            refusedAt = QUrl(url);
        } else if (how == "redirect") {
            remote.emplace(QStringList{QStringLiteral("127.0.0.1")});
            url = m_server.url("/hop");
            refusedAt = QUrl(QStringLiteral("http://localhost:%1/article").arg(m_server.port()));
        }
        WebContentService service(m_host, m_connections, kReadOnLoad);
        QList<QUrl> refused;
        const LocalAccess refusing{false, [&](const QUrl& address) { refused.append(address); }, {}};
        const auto out = fetch(service, url, 5000, markdown, std::nullopt, kHangMs + 30000, refusing);
        QVERIFY(out.has_value());
        QVERIFY(out->content.isEmpty());
        QVERIFY(!refused.isEmpty());
        QCOMPARE(refused.first(), refusedAt);
        QCOMPARE(m_server.requestsTo("/article").size(), 0);

        // (This machine's name may stand for another of its addresses, where nobody listens.)
        const auto allowed = fetch(service, how == "by name" ? m_server.url("/article") : url, 5000, markdown);
        QVERIFY(allowed.has_value());
        QVERIFY2(allowed->content.contains(QStringLiteral("Hello")), qPrintable(allowed->content));
    }

    // A public site's page whose script comes from a name: refused while the name is looked
    // up, then the page loads again, and the text read is what the script wrote.
    void scriptOfANamedHostRuns()
    {
        const QHostAddress nameAddress = localNameAddress();
        QVERIFY2(!nameAddress.isNull(), qPrintable(QHostInfo::localHostName() + QStringLiteral(" resolves to no loopback address")));
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1"), nameAddress.toString()});
        AddressService scripts;
        QVERIFY(scripts.listen(nameAddress));
        scripts.bodies.insert(QStringLiteral("/lib.js"),
                              {"text/javascript", "document.getElementById('a').textContent = 'written by a named host';"});
        m_namedScript = QStringLiteral("http://%1:%2/lib.js").arg(QHostInfo::localHostName()).arg(scripts.port());
        WebContentService service(m_host, m_connections, kReadOnLoad);
        QList<QUrl> refused;
        const LocalAccess refusing{false, [&](const QUrl& address) { refused.append(address); }, {}};
        const auto out = fetch(service, m_server.url("/named"), 5000, false, std::nullopt, kHangMs + 30000, refusing);
        QVERIFY(out.has_value());
        QVERIFY2(out->content.contains(QStringLiteral("written by a named host")), qPrintable(out->content));
        QVERIFY(refused.isEmpty());
        QCOMPARE(scripts.paths, QStringList{QStringLiteral("/lib.js")}); // the refused attempt never went out
        QCOMPARE(m_server.requestsTo("/named").size(), 2);
    }

    void withoutShortcutNoRequestOfItsOwn()
    {
        WebContentService service(m_host, m_connections, kReadOnLoad);
        const auto out = fetch(service, m_server.url("/md"), 5000, false);
        QVERIFY(out.has_value());
        for (const RecordedRequest& r : m_server.requestsTo("/md"))
            QVERIFY(r.header("Accept") != "text/markdown");
    }

    void pageExtraction()
    {
        WebContentService service(m_host, m_connections, kReadOnLoad);
        const auto out = fetch(service, m_server.url("/article"), 5000, false);
        QVERIFY(out.has_value());
        QCOMPARE(out->title, QStringLiteral("Page T"));
        // Navigation, header and footer parts go, links read as Markdown, the first content
        // element with text wins, and white space runs holding line breaks become one break.
        QCOMPARE(out->content, prefix("Page T", "/article") + QStringLiteral("Hello [there](") +
                                   m_server.url("/link") + QStringLiteral(")\nworld   spaced"));
        const auto cut = fetch(service, m_server.url("/article"), 6, false);
        QVERIFY(cut.has_value());
        QCOMPARE(cut->content, QStringLiteral("当前页面“P"));
    }

    // Extraction never before the minimum wait, at the latest at the extraction delay, and
    // at once when the page finishes in between.
    void extractionTiming_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("respondAfterRequestMs"); // -1: at once
        QTest::addColumn<int>("minDelayMs");
        QTest::addColumn<int>("extractionDelayMs");
        QTest::addColumn<QStringList>("expectedLines"); // in this order
        QTest::addColumn<QString>("absentLine");
        QTest::addColumn<QString>("text");
        const auto atDelay = [](int ms) { return QStringLiteral("延迟 %1 秒后执行JavaScript").arg(secondsText(ms / 1000.0)); };
        QTest::newRow("finished early: extracted at the delay")
            << "/article" << -1 << kRenderMs << kRenderMs + 1000
            << QStringList{QStringLiteral("页面加载完成但未达到最小延迟时间"), atDelay(kRenderMs + 1000)}
            << QStringLiteral("已达到最小延迟时间") << "Hello";
        // Answered the minimum wait after it was asked for: the page was set up before it asked.
        QTest::newRow("finished between: extracted on finish")
            << "/held" << 1000 << 1000 << kHangMs << QStringList{QStringLiteral("已达到最小延迟时间")}
            << QStringLiteral("秒后执行JavaScript") << "late page";
        // The delay ends before anything of the address has arrived: the page is read once it has.
        QTest::newRow("nothing arrived at the delay: extracted on finish")
            << "/held" << 3000 << 500 << 1000
            << QStringList{atDelay(1000), QStringLiteral("页面尚未开始显示"), QStringLiteral("已达到最小延迟时间")}
            << QStringLiteral("❌") << "late page";
        // Only the reply's head has arrived at the delay: the empty document still loading is not the page's text.
        QTest::newRow("only the head arrived at the delay: extracted on finish")
            << "/headfirst" << 3000 << 500 << 1000
            << QStringList{atDelay(1000), QStringLiteral("页面尚未开始显示"), QStringLiteral("已达到最小延迟时间")}
            << QStringLiteral("❌") << "late page";
        QTest::newRow("never finished: the partial document at the delay")
            << "/partial" << -1 << 1000 << kRenderMs << QStringList{atDelay(kRenderMs)}
            << QStringLiteral("✓ 页面加载完成") << "partial text";
    }
    void extractionTiming()
    {
        QFETCH(QString, path);
        QFETCH(int, respondAfterRequestMs);
        QFETCH(int, minDelayMs);
        QFETCH(int, extractionDelayMs);
        QFETCH(QStringList, expectedLines);
        QFETCH(QString, absentLine);
        QFETCH(QString, text);
        WebContentService service(m_host, m_connections, {kHangMs, extractionDelayMs, minDelayMs, kHangMs});
        LogCapture log;
        // The held page is answered once it has been asked for and the time since has passed.
        QTimer responder;
        QElapsedTimer sinceAsked;
        if (respondAfterRequestMs >= 0) {
            responder.setInterval(20);
            connect(&responder, &QTimer::timeout, this, [&] {
                if (m_held.isEmpty() || !m_held.first())
                    return;
                if (!sinceAsked.isValid())
                    sinceAsked.start();
                if (sinceAsked.elapsed() < respondAfterRequestMs)
                    return;
                static const QByteArray late = "<html><body><article>late page</article></body></html>";
                if (m_held.first()->started()) {
                    m_held.first()->write(late);
                    m_held.first()->close();
                } else {
                    respondHtml(m_held.first(), late);
                }
                responder.stop();
            });
            responder.start();
        }
        QElapsedTimer clock;
        clock.start();
        const auto out = fetch(service, m_server.url(path), 5000, false);
        QVERIFY(out.has_value());
        QVERIFY2(out->content.contains(text), qPrintable(out->content));
        QVERIFY(clock.elapsed() >= minDelayMs);
        const QStringList lines = log.lines();
        qsizetype at = 0;
        for (const QString& expected : std::as_const(expectedLines)) {
            while (at < lines.size() && !lines.at(at).contains(expected))
                ++at;
            QVERIFY2(at < lines.size(), qPrintable(expected + QStringLiteral(" missing or out of order in:\n") + lines.join('\n')));
        }
        QVERIFY(!log.contains(absentLine));
    }

    void failuresAnswerEmpty_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("deadlineMs");
        QTest::addColumn<int>("withinMs"); // the failure answers, not the deadline
        QTest::newRow("not an address") << "http://" << "❌ 无效的URL" << kHangMs << 1000;
        QTest::newRow("file address") << "file:///etc/hostname" << "❌ 无效的URL" << kHangMs << 1000;
        QTest::newRow("nobody listening") << "<closed>" << "❌ 初步导航失败: " << kHangMs << kHangMs / 2;
        // The extraction runs at its delay, into the page's endless script; the deadline answers.
        QTest::newRow("script never returns")
            << "/hang" << QStringLiteral("⏱️ 超时 - %1秒内未获取到内容").arg(secondsText((kRenderMs + 5000) / 1000.0))
            << kRenderMs + 5000 << kRenderMs + 5000 + 5000;
    }
    void failuresAnswerEmpty()
    {
        QFETCH(QString, url);
        QFETCH(QString, line);
        QFETCH(int, deadlineMs);
        QFETCH(int, withinMs);
        if (url == "<closed>") {
            LoopbackServer closed;
            QVERIFY(closed.listen());
            url = closed.url("/x");
            closed.stop();
        } else if (url.startsWith('/')) {
            url = m_server.url(url);
        }
        WebContentService service(m_host, m_connections, {deadlineMs, kRenderMs, 1500, kHangMs});
        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        const auto out = fetch(service, url, 5000, false, std::nullopt, deadlineMs + 30000);
        QVERIFY(out.has_value());
        QVERIFY(out->title.isEmpty() && out->content.isEmpty());
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        QVERIFY(clock.elapsed() < withinMs);
        QCOMPARE(service.openRequestCount(), 0);
    }

    void killedRendererAnswersAtOnce()
    {
        WebContentService service(m_host, m_connections, kReadOnLoad);
        LogCapture log;
        QWebEnginePage* page = nullptr;
        auto watch = connect(&m_host, &WebPageHost::pageCreated, this, [&](QWebEnginePage* p) { page = p; });
        std::optional<Fetched> out;
        service.fetchContent(m_server.url("/held"), 100, std::nullopt, false,
                             [&](const QString& t, const QString& c, const QString&) { out = Fetched{t, c}; }, LocalAccess::allow());
        QVERIFY(spinUntil([&] { return !m_held.isEmpty() && page && page->renderProcessPid() > 0; }, kHangMs));
        disconnect(watch);
        ::kill(pid_t(page->renderProcessPid()), SIGKILL);
        // well before the page's deadline
        QVERIFY(spinUntil([&] { return out.has_value(); }, kHangMs / 2));
        QVERIFY(out->content.isEmpty());
        QVERIFY(log.contains(rendererGoneText()));
    }

    // Cookies reach the site's requests and local storage its documents, before its scripts run.
    void connectionIsInjected_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("stored but not connected") << false;
    }
    void connectionIsInjected()
    {
        QFETCH(bool, connected);
        WebsiteConnection connection;
        connection.id = QUuid::createUuid();
        connection.domain = m_server.url("/");
        QNetworkCookie cookie("sid", "abc123");
        cookie.setDomain(QStringLiteral("127.0.0.1"));
        cookie.setPath(QStringLiteral("/"));
        connection.cookies = {cookie};
        const QString tricky = QStringLiteral("t\"'</script>\u2028\\x");
        connection.localStorage = {{QStringLiteral("token"), tricky}};
        connection.isConnected = connected;
        WebContentService service(m_host, m_connections, kReadOnLoad);
        LogCapture log;
        const auto out = fetch(service, m_server.url("/connected"), 5000, false, connection);
        QVERIFY(out.has_value());
        const QList<RecordedRequest> sent = m_server.requestsTo("/connected");
        QCOMPARE(sent.size(), 1);
        if (connected) {
            QVERIFY(log.contains(QStringLiteral("连接状态: 已连接")));
            QVERIFY(sent.first().header("Cookie").contains("sid=abc123"));
            QVERIFY2(out->content.endsWith(QStringLiteral("ls=") + tricky), qPrintable(out->content));
            QVERIFY(log.contains("Successfully injected localStorage for " + connection.domain));
        } else {
            QVERIFY(log.contains(QStringLiteral("连接状态: 未连接")));
            QVERIFY(!sent.first().hasHeader("Cookie"));
            QVERIFY(out->content.endsWith(QStringLiteral("ls=null")));
        }
    }
};

TEGU_WEB_TEST_MAIN(TestWebContent)
#include "test_web_content.moc"
