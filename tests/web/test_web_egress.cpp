// What a page the model opens reaches beyond its own requests: traffic that a page's request
// check never sees (shared, service and dedicated workers, redirects the page's own origin
// answers, what a renderer still sends after its page was let go, connections opened ahead of
// any request). The page is approved for its own local origin, or counts as a public site;
// a second local service counts every byte it gets: it must get none, and nothing of it may
// reach the page's text.

#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web_test_support.h"

#include <QUrlQuery>

using namespace tegu;
using namespace tegu::test;

namespace {
const QByteArray kSecret = "OTHER-SERVICE-SECRET";


// The page's script reports what its attempts got into #out, then tells its site, which
// answers the image that holds the page's load: the text is read once the attempts are over.
QByteArray reportingPage(const QByteArray& script)
{
    return "<html><head><title>Egress</title></head><body><article id='out'>waiting</article><script>"
           "function report(text) { document.getElementById('out').textContent = 'result: ' + text;"
           " fetch('/report?r=' + encodeURIComponent(text)); }\n"
           "function attempt(url) { return fetch(url).then(r => r.text()).then(t => 'GOT ' + t, () => 'BLOCKED'); }\n" +
           script + "</script><img src='/hold'></body></html>";
}

QByteArray workerAttempts(const QStringList& urls)
{
    QByteArray list;
    for (const QString& url : urls)
        list += "attempt('" + url.toUtf8() + "'),";
    return "function attempt(url) { return fetch(url).then(r => r.text()).then(t => 'GOT ' + t, () => 'BLOCKED'); }\n"
           "const attempts = () => Promise.all([" + list + "]).then(rs => rs.join(' '));\n";
}

// Read on load, and let go at once.
const WebContentService::Timing kReadOnLoad{kHangMs, kHangMs, 0, kHangMs};
} // namespace

class TestWebEgress : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    WebConnectionService m_connections{m_host};
    LoopbackServer m_site;
    AddressService m_other; // must stay untouched; answers anything with its secret
    QList<QPointer<LoopbackExchange>> m_held;
    QStringList m_reports;
    QByteArray m_page;

    QString otherUrl(const QString& host, const QString& path = QStringLiteral("/secret")) const
    {
        return QStringLiteral("http://%1:%2%3").arg(host).arg(m_other.port()).arg(path);
    }

    QString readPage(const QString& url, const LocalAccess& access)
    {
        WebContentService service(m_host, m_connections, kReadOnLoad);
        return pageText(service, url, access);
    }

    LocalAccess approvedSite() const { return LocalAccess{false, {}, QUrl(m_site.url(QStringLiteral("/")))}; }

private slots:
    void initTestCase()
    {
        m_other.otherBody = kSecret;
        QVERIFY(m_other.listen(QHostAddress::LocalHost));
        m_site.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            const QString path = request.path();
            const QUrlQuery query(QUrl(QString::fromLatin1(request.target)));
            if (path == QLatin1String("/page"))
                return respondHtml(exchange, m_page);
            if (path == QLatin1String("/hold")) {
                if (!m_reports.isEmpty())
                    return exchange->respond(404, "text/plain", {});
                m_held.append(exchange);
                return;
            }
            if (path == QLatin1String("/report")) {
                m_reports.append(query.queryItemValue(QStringLiteral("r"), QUrl::FullyDecoded));
                exchange->respond(204, "text/plain", {});
                for (const QPointer<LoopbackExchange>& held : std::exchange(m_held, {}))
                    if (held)
                        held->respond(404, "text/plain", {});
                return;
            }
            if (path == QLatin1String("/r302") || path == QLatin1String("/r307"))
                return exchange->play(ScriptedReply::redirect(path == QLatin1String("/r302") ? 302 : 307,
                                                              query.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded)));
            if (path == QLatin1String("/shw.js"))
                return exchange->respond(200, "text/javascript",
                                         workerAttempts({otherUrl("127.0.0.1"), otherUrl("localhost")}) +
                                             "onconnect = e => { const port = e.ports[0]; attempts().then(t => port.postMessage(t)); };");
            if (path == QLatin1String("/dw.js"))
                return exchange->respond(200, "text/javascript",
                                         workerAttempts({otherUrl("127.0.0.1"), otherUrl("localhost")}) +
                                             "attempts().then(t => postMessage(t));");
            if (path == QLatin1String("/sw.js"))
                return exchange->respond(
                    200, "text/javascript",
                    workerAttempts({otherUrl("127.0.0.1"), otherUrl("localhost")}) +
                        "self.addEventListener('install', e => { self.skipWaiting(); });\n"
                        "self.addEventListener('activate', e => e.waitUntil(attempts().then(t =>"
                        " self.clients.matchAll({includeUncontrolled: true}).then(cs => cs.forEach(c => c.postMessage(t))))));");
            exchange->respond(404, "text/plain", "missing");
        };
        QVERIFY(m_site.listen());
    }

    void init()
    {
        m_reports.clear();
        m_held.clear();
        m_site.clear();
        m_other.connections = 0;
        m_other.bytes = 0;
        m_other.paths.clear();
    }

    // A page approved for its own origin: what it starts or asks for elsewhere reaches no
    // other local service, and the attempts' outcome is what the page's text says.
    void approvedPageReachesNoOtherService_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("shared worker")
            << QByteArray("const w = new SharedWorker('/shw.js'); w.port.onmessage = e => report(e.data);");
        QTest::newRow("dedicated worker") << QByteArray("new Worker('/dw.js').onmessage = e => report(e.data);");
        QTest::newRow("service worker")
            << QByteArray("navigator.serviceWorker.onmessage = e => report(e.data);"
                          "navigator.serviceWorker.register('/sw.js').catch(e => report('no service worker ' + e));");
        for (const char* status : {"302", "307"}) {
            for (const char* host : {"127.0.0.1", "localhost"}) {
                const QByteArray redirect = "'/r" + QByteArray(status) + "?to=' + encodeURIComponent('http://" +
                                            QByteArray(host) + ":' + OTHER + '/secret')";
                QTest::newRow(qPrintable(QStringLiteral("fetch redirected %1 to %2").arg(status, host)))
                    << QByteArray("Promise.all([attempt(" + redirect + ")]).then(rs => report(rs.join(' ')));");
                QTest::newRow(qPrintable(QStringLiteral("image redirected %1 to %2").arg(status, host)))
                    << QByteArray("const i = new Image(); i.onload = () => report('GOT image');"
                                  " i.onerror = () => report('BLOCKED'); i.src = " + redirect + ";");
            }
        }
    }
    void approvedPageReachesNoOtherService()
    {
        QFETCH(QByteArray, script);
        m_page = reportingPage("const OTHER = " + QByteArray::number(m_other.port()) + ";\n" + script);
        const QString text = readPage(m_site.url(QStringLiteral("/page")), approvedSite());
        QVERIFY2(!m_reports.isEmpty(), qPrintable(text)); // the attempts ran to their end
        QVERIFY2(!m_reports.first().contains(QLatin1String("GOT")), qPrintable(m_reports.first()));
        QVERIFY2(!m_reports.first().startsWith(QLatin1String("no service worker")), qPrintable(m_reports.first()));
        QVERIFY2(text.contains(QStringLiteral("result: BLOCKED")), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(kSecret)), qPrintable(text));
        QCOMPARE(m_other.bytes, 0);
        QCOMPARE(m_other.connections, 0);
    }

    // A page that keeps sending after its text was read: once it is let go, nothing of what
    // its renderer still sends gets out either.
    void nothingGetsOutAfterThePageIsLetGo()
    {
        m_page = "<html><head><title>Loud</title></head><body><article>loud page</article><script>"
                 "const other = " + QByteArray::number(m_other.port()) + ";\n"
                 "let n = 0; const t = setInterval(() => {"
                 " for (let i = 0; i < 5; ++i) {"
                 "  fetch('http://127.0.0.1:' + other + '/reboot', {method: 'POST', mode: 'no-cors', keepalive: true, body: 'reboot=1'}).catch(() => {});"
                 "  fetch('http://localhost:' + other + '/x', {mode: 'no-cors'}).catch(() => {});"
                 "  navigator.sendBeacon('http://127.0.0.1:' + other + '/beacon', 'reboot=1');"
                 "  fetch('http://10.9.9.9/x', {mode: 'no-cors'}).catch(() => {}); }"
                 " if (++n > 150) clearInterval(t); }, 30);"
                 "addEventListener('pagehide', () => navigator.sendBeacon('http://127.0.0.1:' + other + '/bye', 'reboot=1'));"
                 "</script></body></html>";
        // Read while the page is at its loudest.
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, 1500, 1500, kHangMs});
        std::optional<QString> content;
        service.fetchContent(m_site.url(QStringLiteral("/page")), 5000, std::nullopt, false,
                             [&](const QString&, const QString& c, const QString&) { content = c; }, approvedSite());
        QVERIFY(spinUntil([&] { return content.has_value(); }, kHangMs + 30000));
        const QString text = *content;
        QVERIFY2(text.contains(QStringLiteral("loud page")), qPrintable(text));
        QCOMPARE(m_host.livePageCount(), 0);
        // The renderer may run on for a few seconds (its page's grace): the whole of it.
        QTest::qWait(WebPageHost::kRendererGraceMs + 1000);
        QCOMPARE(m_other.bytes, 0);
        QCOMPARE(m_other.connections, 0);
    }

    // A public site's page opens no connection to a local port ahead of a request
    // (preconnects and prefetches), by address or by name.
    void publicPageOpensNoLocalConnection()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        AddressService local;
        local.otherBody = kSecret;
        QVERIFY(local.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        const QByteArray port = QByteArray::number(local.port());
        m_page = "<html><head><title>Probe</title>"
                 "<link rel='preconnect' href='http://127.0.0.2:" + port + "'>"
                 "<link rel='preconnect' href='https://127.0.0.2:" + port + "'>"
                 "<link rel='dns-prefetch' href='http://127.0.0.2:" + port + "'>"
                 "<link rel='prefetch' href='http://127.0.0.2:" + port + "/p'>"
                 "</head><body><article id='out'>waiting</article><script>"
                 "try { const pc = new RTCPeerConnection({iceServers: [{urls: ['turn:127.0.0.2:" + port + "?transport=tcp',"
                 " 'turns:127.0.0.2:" + port + "?transport=tcp'], username: 'u', credential: 'c'}]});"
                 " pc.createDataChannel('d'); pc.createOffer().then(o => pc.setLocalDescription(o)); } catch (e) {}"
                 "const ws = new WebSocket('ws://127.0.0.2:" + port + "/');"
                 "ws.onerror = ws.onopen = () => fetch('/report?r=ws');"
                 "</script><img src='/hold'></body></html>";
        QList<QUrl> refused;
        const QString text = readPage(m_site.url(QStringLiteral("/page")),
                                      LocalAccess{false, [&](const QUrl& u) { refused.append(u); }, {}});
        QVERIFY2(!m_reports.isEmpty(), qPrintable(text));
        // Connections ahead of requests have no event to wait for: a while for them.
        QTest::qWait(2000);
        QCOMPARE(local.connections, 0);
        QCOMPARE(local.bytes, 0);
    }
};

TEGU_WEB_TEST_MAIN(TestWebEgress)
#include "test_web_egress.moc"
