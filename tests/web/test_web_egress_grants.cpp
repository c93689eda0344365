// A local address the user allowed is allowed to the page it was allowed for, and that page
// holds documents of that origin only: a public page is never loaded in it, framed by it or
// navigated to from it, so none reads or writes anything of the service; another page open
// meanwhile (approved for another address, or public), a login dialog's grant, none of their
// workers reach it.
//
// 127.0.0.1 stands for a public site here (its server records what pages send out), and so
// does the name cdn.test; the approved service listens on 127.0.0.2 and answers every path but
// its pages with its secret.

#include "web/connection_web_view_dialog.h"
#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web/web_lookup.h"
#include "web_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>
#include <QUuid>

using namespace tegu;
using namespace tegu::test;

namespace {
const QByteArray kSecret = "APPROVED-SERVICE-SECRET";

// What a script's attempts on `target` got: "GOT ..." or "POSTED" where one reached it (the
// service lets any origin read its answers; a refusal's answer is not readable).
QByteArray attemptsOn(const QByteArray& target)
{
    return "const T = '" + target + "';\n"
           "const tries = () => Promise.all(["
           " fetch(T + '/secret').then(r => r.text()).then(t => 'GOT ' + t, () => 'BLOCKED'),"
           " fetch(T + '/delete', {method: 'POST', body: 'delete=all'}).then(() => 'POSTED', () => 'BLOCKED')"
           "]).then(rs => rs.join(' '));\n";
}

// What the ordinary approved page writes once every part of it came, and what it asks of its
// own origin for that.
const QByteArray kWholePage = "approved page text: own script, cdn script, own style, own image loaded, "
                              "cdn image loaded, own data, cdn data, hopped data, worker data";
const QStringList kOwnPaths{"/ordinary", "/own.js", "/style.css", "/pic.svg", "/data", "/hop",
                            "/data2",    "/w.js",   "/data3",     "/favicon.ico"};
const QByteArray kPicture = "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'><rect width='2' height='2'/></svg>";
} // namespace

class TestWebEgressGrants : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    WebConnectionService m_connections{m_host};
    std::optional<ScopedPublicHosts> m_public;
    LoopbackServer m_site;     // public
    AddressService m_approved; // 127.0.0.2
    AddressService m_second;   // 127.0.0.3, approved for a page of its own
    QByteArray m_page;
    QStringList m_reports;
    QList<QPointer<LoopbackExchange>> m_held;

    QByteArray approvedOrigin() const { return "http://127.0.0.2:" + QByteArray::number(m_approved.port()); }
    QByteArray siteOrigin() const { return "http://127.0.0.1:" + QByteArray::number(m_site.port()); }
    LocalAccess approvalOf(const QByteArray& address) const
    {
        return LocalAccess{false, {}, QUrl(QString::fromLatin1(address))};
    }

    // A page's script: its own attempts and its shared worker's, reported to the public site.
    QByteArray attackerPage(const QByteArray& workerScript, const QByteArray& then = {}) const
    {
        return "<html><head><title>A</title></head><body><article id='out'>waiting</article><script>" +
               attemptsOn(approvedOrigin()) +
               "const fromWorker = new Promise(r => { const w = new SharedWorker('" + workerScript + "');"
               " w.port.onmessage = e => r('worker: ' + e.data); });\n"
               "const f = document.createElement('iframe'); f.src = T + '/frame'; document.body.appendChild(f);\n"
               "Promise.all([tries(), fromWorker]).then(rs => { const text = rs.join(' ');"
               " document.getElementById('out').textContent = 'result: ' + text;"
               " return fetch('" + siteOrigin() + "/report?r=' + encodeURIComponent(text), {mode: 'no-cors'}); })"
               ".then(() => {" + then + "});"
               "</script></body></html>";
    }
    QByteArray workerScript() const
    {
        return attemptsOn(approvedOrigin()) + "onconnect = e => { const port = e.ports[0]; tries().then(t => port.postMessage(t)); };";
    }

    // Every request the approved service heard with its head, for a failure's message.
    QByteArray approvedHeard() const { return m_approved.heads.join("\n--\n"); }
    // A request sent by a document of `origin`, as its Origin or Referer says.
    bool approvedHeardFrom(const QByteArray& origin) const
    {
        return std::any_of(m_approved.heads.cbegin(), m_approved.heads.cend(), [&](const QByteArray& head) {
            return head.toLower().contains("\r\norigin: " + origin.toLower()) ||
                   head.toLower().contains("\r\nreferer: " + origin.toLower());
        });
    }

    QByteArray cdnOrigin() const { return "http://cdn.test:" + QByteArray::number(m_site.port()); }
    // Requests of a public page (or its worker) to its own site, which redirects them to the
    // approved service: POSTs by 307, GETs by 302.
    QByteArray redirectedRequests() const
    {
        return "const via = (status, path) => '/r' + status + '?to=' + encodeURIComponent('" + approvedOrigin() +
               "' + path);\n"
               "fetch(via(307, '/delete'), {method: 'POST', body: 'delete=all', mode: 'no-cors'}).catch(() => {});\n"
               "fetch(via(302, '/get'), {mode: 'no-cors'}).catch(() => {});\n";
    }
    // A public page that tries every road to the approved service at once.
    QByteArray lurePage() const
    {
        const QByteArray target = approvedOrigin();
        return "<html><head><title>Lure</title></head><body><article>public lure</article>"
               "<iframe src='" + target + "/frame'></iframe><iframe name='sink'></iframe>"
               "<form id='f' method='POST' action='" + target + "/delete' target='sink'>"
               "<input name='delete' value='all'></form>"
               "<object data='" + target + "/object' type='text/html'></object>"
               "<embed src='" + target + "/embed' type='text/html'><script>" + redirectedRequests() +
               "document.getElementById('f').submit();\n"
               "try { new WebSocket('ws://" + target.mid(7) + "/ws'); } catch (e) {}\n"
               "new Worker('/lure-w.js'); new SharedWorker('/lure-shw.js');\n"
               "navigator.sendBeacon(via(307, '/beacon'), 'delete=all');\n"
               "setTimeout(() => fetch('/report?r=lure'), 1000);"
               "</script><img src='/hold'></body></html>";
    }
    // An approved page that uses its own scripts, style, image, fetches (one redirected within
    // its origin) and worker, and a public name's script, image and fetch; once all came it
    // writes kWholePage, runs `action` and, a while after, lets its load finish. A load that
    // lacks parts lets its load finish at once.
    QByteArray ordinaryPage(const QByteArray& action) const
    {
        return "<html><head><title>Approved</title><link rel='stylesheet' href='/style.css'>"
               "<script src='/own.js'></script><script src='" + cdnOrigin() + "/lib.js'></script></head>"
               "<body><article id='out'>approved page text</article><p id='styled'>s</p><script>"
               "const CDN = '" + cdnOrigin() + "', SITE = '" + siteOrigin() + "', LURE = SITE + '/lure';\n"
               "const image = src => new Promise(r => { const i = new Image(); i.onload = () => r('loaded');"
               " i.onerror = () => r('failed'); i.src = src; });\n"
               "const text = url => fetch(url).then(r => r.text(), () => 'failed');\n"
               "Promise.all([window.ownScript || 'no own script', window.cdnScript || 'no cdn script',"
               " getComputedStyle(document.getElementById('styled')).color === 'rgb(1, 2, 3)' ? 'own style' : 'no own style',"
               " image('/pic.svg').then(r => 'own image ' + r), image(CDN + '/pic.svg').then(r => 'cdn image ' + r),"
               " text('/data'), text(CDN + '/data'), text('/hop'),"
               " new Promise(r => { const w = new Worker('/w.js'); w.onmessage = e => r(e.data);"
               " w.onerror = () => r('no worker'); })"
               "]).then(rs => { const whole = 'approved page text: ' + rs.join(', ');"
               " document.getElementById('out').textContent = whole;\n" + action + "\n"
               " if (whole === '" + kWholePage + "')"
               "  setTimeout(() => fetch(SITE + '/report?r=approved', {mode: 'no-cors'}), 1500);"
               " else fetch(SITE + '/release', {mode: 'no-cors'}); });"
               "</script><img src='" + siteOrigin() + "/hold'></body></html>";
    }
    // A JavaScript string literal of `text`, to stand inside a script element.
    static QByteArray jsString(const QByteArray& text)
    {
        return QJsonDocument(QJsonArray{QString::fromUtf8(text)})
            .toJson(QJsonDocument::Compact)
            .chopped(1)
            .mid(1)
            .replace("</", "<\\/");
    }
    void verifyNoAttemptReached(const QString& report)
    {
        QVERIFY2(!report.contains(QLatin1String("GOT")) && !report.contains(QLatin1String("POSTED")), qPrintable(report));
        QVERIFY2(!report.contains(QString::fromLatin1(kSecret)), qPrintable(report));
        for (const char* path : {"/secret", "/delete", "/frame"})
            QVERIFY2(!m_approved.paths.contains(QLatin1String(path)), approvedHeard().constData());
    }

private slots:
    void initTestCase()
    {
        m_public.emplace(QStringList{QStringLiteral("127.0.0.1")});
        m_approved.otherBody = kSecret;
        QVERIFY(m_approved.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        m_second.otherBody = "second service";
        QVERIFY(m_second.listen(QHostAddress(QStringLiteral("127.0.0.3"))));
        m_site.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            const QString path = request.path();
            if (path == QLatin1String("/page"))
                return respondHtml(exchange, m_page);
            if (path == QLatin1String("/shw.js"))
                return exchange->respond(200, "text/javascript", workerScript());
            if (path == QLatin1String("/lure"))
                return respondHtml(exchange, lurePage());
            if (path == QLatin1String("/lure-w.js") || path == QLatin1String("/lure-shw.js"))
                return exchange->respond(200, "text/javascript", redirectedRequests());
            if (path == QLatin1String("/r307") || path == QLatin1String("/r302"))
                return exchange->play(ScriptedReply::redirect(
                    path == QLatin1String("/r307") ? 307 : 302,
                    QUrlQuery(QUrl(QString::fromLatin1(request.target))).queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded)));
            if (path == QLatin1String("/lib.js"))
                return exchange->respond(200, "text/javascript", "window.cdnScript = 'cdn script';");
            if (path == QLatin1String("/pic.svg"))
                return exchange->respond(200, "image/svg+xml", kPicture);
            if (path == QLatin1String("/data"))
                return exchange->respond(200, "text/plain", "cdn data", {{"Access-Control-Allow-Origin", "*"}});
            if (path == QLatin1String("/hold")) {
                if (!m_reports.isEmpty())
                    return exchange->respond(404, "text/plain", {});
                m_held.append(exchange);
                return;
            }
            // A report ends every held load; a release too, and is not one.
            if (path == QLatin1String("/report") || path == QLatin1String("/release")) {
                if (path == QLatin1String("/report"))
                    m_reports.append(QUrlQuery(QUrl(QString::fromLatin1(request.target)))
                                         .queryItemValue(QStringLiteral("r"), QUrl::FullyDecoded));
                exchange->respond(204, "text/plain", {});
                for (const QPointer<LoopbackExchange>& held : std::exchange(m_held, {}))
                    if (held)
                        held->respond(404, "text/plain", {});
                return;
            }
            exchange->respond(404, "text/plain", "missing");
        };
        QVERIFY(m_site.listen());
        const QList<std::tuple<const char*, QByteArray, QByteArray>> own{
            {"/own.js", "text/javascript", "window.ownScript = 'own script';"},
            {"/style.css", "text/css", "#styled { color: rgb(1, 2, 3); }"},
            {"/pic.svg", "image/svg+xml", kPicture},
            {"/data", "text/plain", "own data"},
            {"/data2", "text/plain", "hopped data"},
            {"/data3", "text/plain", "worker data"},
            {"/w.js", "text/javascript",
             "fetch('/data3').then(r => r.text()).then(t => postMessage(t), () => postMessage('worker failed'));"}};
        for (const auto& [path, type, body] : own)
            m_approved.bodies.insert(QLatin1String(path), {type, body});
        m_approved.redirects.insert(QStringLiteral("/hop"), "/data2");
        m_approved.bodies.insert(QStringLiteral("/page"),
                                 {"text/html; charset=utf-8",
                                  "<html><head><title>L</title></head><body><article>approved page text</article></body></html>"});
        m_approved.bodies.insert(QStringLiteral("/held"),
                                 {"text/html; charset=utf-8",
                                  "<html><head><title>L</title></head><body><article>approved page text</article>"
                                  "<img src='" + siteOrigin() + "/hold'></body></html>"});
    }
    void cleanupTestCase() { m_public.reset(); }

    void init()
    {
        m_reports.clear();
        m_held.clear();
        m_site.clear();
        for (AddressService* service : {&m_approved, &m_second}) {
            service->connections = 0;
            service->bytes = 0;
            service->paths.clear();
            service->heads.clear();
        }
    }

    // A page approved for a local origin loads that origin's documents only: a public page, or
    // the approved address's redirect to one, is never loaded, and the fetch says that the page
    // left for another site.
    void approvedPageLoadsNoOtherSite_data()
    {
        QTest::addColumn<QString>("path");          // on the approved service, else the public page
        QTest::addColumn<QStringList>("heard");     // what the approved service hears
        QTest::newRow("a public page") << "" << QStringList();
        QTest::newRow("the approved address redirects to a public page") << "/away" << QStringList{"/away"};
    }
    void approvedPageLoadsNoOtherSite()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, heard);
        m_page = attackerPage("/shw.js");
        const QString publicPage = m_site.url(QStringLiteral("/page"));
        m_approved.redirects.insert(QStringLiteral("/away"), publicPage.toLatin1());
        const QString url = path.isEmpty() ? publicPage : QString::fromLatin1(approvedOrigin()) + path;
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, 4000, 4000, kHangMs});
        QString failure;
        const QString text = pageText(service, url, approvalOf(approvedOrigin() + "/page"), &failure);
        QCOMPARE(text, QString());
        QCOMPARE(failure, leftForAnotherSiteText(QUrl(publicPage)));
        QVERIFY(m_site.requestsTo(QStringLiteral("/page")).isEmpty());
        QCOMPARE(m_approved.paths, heard);
    }

    // The approved page is an ordinary one that loads whole (its own scripts, style, images,
    // fetches and worker, a redirect within its origin, and what it takes from a public name),
    // then frames, posts a form to or navigates to a public page that frames the
    // service, posts a form to it, embeds it, opens a WebSocket to it and has its workers send
    // it redirected requests. That page never loads: the service hears the approved page's own
    // requests only, and the text is the approved page's as it was.
    void otherSitesNeverJoinTheApprovedPage_data()
    {
        QTest::addColumn<QByteArray>("action"); // the approved page's script, once it has loaded whole
        QTest::addColumn<bool>("away");          // the action goes by the approved origin's redirect
        const QByteArray frame = "const f = document.createElement('iframe'); f.src = %1;"
                                 " document.body.appendChild(f);";
        QTest::newRow("frames a public page") << QByteArray(frame).replace("%1", "LURE") << false;
        QTest::newRow("frames its own redirect to a public page") << QByteArray(frame).replace("%1", "'/away'") << true;
        QTest::newRow("navigates itself to a public page") << QByteArray("location.href = LURE;") << false;
        QTest::newRow("navigates itself to its own redirect to a public page")
            << QByteArray("location.href = '/away';") << true;
        QTest::newRow("posts a form to a public page")
            << QByteArray("const form = document.createElement('form'); form.method = 'POST'; form.action = LURE;"
                          " const i = document.createElement('input'); i.name = 'q'; i.value = '1'; form.appendChild(i);"
                          " document.body.appendChild(form); form.submit();")
            << false;
    }
    void otherSitesNeverJoinTheApprovedPage()
    {
        QFETCH(QByteArray, action);
        QFETCH(bool, away);
        const web_lookup::ScopedResolver resolver([](const QString& host) {
            return host == QLatin1String("cdn.test") ? QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))}
                                                     : QList<QHostAddress>{};
        });
        const QString lure = m_site.url(QStringLiteral("/lure"));
        m_approved.redirects.insert(QStringLiteral("/away"), lure.toLatin1());
        m_approved.bodies.insert(QStringLiteral("/ordinary"), {"text/html; charset=utf-8", ordinaryPage(action)});
        LogCapture log;
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        const QString text = pageText(service, QString::fromLatin1(approvedOrigin() + "/ordinary"),
                                      approvalOf(approvedOrigin() + "/ordinary"));
        // The public page was refused, or has loaded and done its worst.
        QVERIFY(spinUntil([&] {
            return log.contains(QStringLiteral("navigation to another site refused: ") + lure) ||
                   m_reports.contains(QStringLiteral("lure"));
        }));
        QTest::qWait(500);
        QStringList siteHeard;
        for (const RecordedRequest& r : m_site.requests())
            siteHeard.append(QString::fromLatin1(r.requestLine));
        const QString heard = text + QStringLiteral("\nthe public site heard:\n") + siteHeard.join(QLatin1Char('\n')) +
                              QStringLiteral("\nthe service heard:\n") + QString::fromLatin1(approvedHeard());
        QVERIFY2(text.contains(QString::fromLatin1(kWholePage)), qPrintable(heard));
        QVERIFY2(m_site.requestsTo(QStringLiteral("/lure")).isEmpty(), qPrintable(heard));
        QStringList own = kOwnPaths;
        if (away)
            own.append(QStringLiteral("/away"));
        for (const QString& path : std::as_const(m_approved.paths))
            QVERIFY2(own.contains(path), approvedHeard().constData());
        QVERIFY2(!approvedHeardFrom(siteOrigin()), approvedHeard().constData());
    }

    // An approved page that uses a public name not looked up yet, and posts to its own origin:
    // loaded once, so its POST is heard once, and whole, the public name's script included.
    void approvedPageWithANewNameLoadsOnce()
    {
        // A name of this run only: no look-up of an earlier test knows it.
        const QString name = QStringLiteral("once-%1.test").arg(QUuid::createUuid().toString(QUuid::Id128));
        const web_lookup::ScopedResolver resolver([name](const QString& host) {
            return host == name ? QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))} : QList<QHostAddress>{};
        });
        const QByteArray page =
            "<html><head><title>Once</title><script src='http://" + name.toLatin1() + ":" +
            QByteArray::number(m_site.port()) + "/lib.js'></script></head><body><article id='out'>waiting</article><script>"
            "fetch('/post', {method: 'POST', body: 'once=1'}).then(r => r.text(), () => 'failed').then(t => {"
            " document.getElementById('out').textContent = 'posted: ' + t + ', ' + (window.cdnScript || 'no cdn script');"
            " fetch('" + siteOrigin() + "/release', {mode: 'no-cors'}); });"
            "</script><img src='" + siteOrigin() + "/hold'></body></html>";
        m_approved.bodies.insert(QStringLiteral("/once"), {"text/html; charset=utf-8", page});
        m_approved.bodies.insert(QStringLiteral("/post"), {"text/plain", "post taken"});
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        const QString text = pageText(service, QString::fromLatin1(approvedOrigin() + "/once"),
                                      approvalOf(approvedOrigin() + "/once"));
        // What a second load would send has had its time.
        QTest::qWait(1000);
        QVERIFY2(text.contains(QStringLiteral("posted: post taken, cdn script")), qPrintable(text));
        QCOMPARE(m_approved.paths.count(QStringLiteral("/once")), 1);
        QCOMPARE(m_approved.paths.count(QStringLiteral("/post")), 1);
    }

    // A frame a page makes of its own data (a blob:) loads, as about: and data: frames do; in
    // a public page and in an approved one.
    void blobFrameLoads_data()
    {
        QTest::addColumn<bool>("approved");
        QTest::newRow("public page") << false;
        QTest::newRow("approved page") << true;
    }
    void blobFrameLoads()
    {
        QFETCH(bool, approved);
        const QByteArray page =
            "<html><head><title>Blob</title></head><body><article id='out'>waiting</article><script>"
            "let said = false;\n"
            "const say = t => { if (said) return; said = true; document.getElementById('out').textContent = 'frame: ' + t;"
            " fetch('" + siteOrigin() + "/release', {mode: 'no-cors'}); };\n"
            "const f = document.createElement('iframe');"
            "f.onload = () => { try { const t = f.contentDocument.body.textContent; if (t) say(t); } catch (e) { say('unreadable'); } };"
            "f.src = URL.createObjectURL(new Blob(['<p>blob frame text</p>'], {type: 'text/html'}));"
            "document.body.appendChild(f); setTimeout(() => say('none'), 5000);"
            "</script><img src='" + siteOrigin() + "/hold'></body></html>";
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        QString text;
        if (approved) {
            m_approved.bodies.insert(QStringLiteral("/blob"), {"text/html; charset=utf-8", page});
            text = pageText(service, QString::fromLatin1(approvedOrigin() + "/blob"), approvalOf(approvedOrigin() + "/blob"));
        } else {
            m_page = page;
            text = pageText(service, m_site.url(QStringLiteral("/page")), LocalAccess{});
        }
        QVERIFY2(text.contains(QStringLiteral("frame: blob frame text")), qPrintable(text));
    }

    // In an approved page, a frame without an origin of its own (data:) reaches nothing of the
    // approved service: no fetch, no form, no WebSocket. The page's own WebSocket does.
    void dataFrameOfTheApprovedPageReachesNothing_data()
    {
        QTest::addColumn<bool>("inFrame");    // the attempt runs in a data: frame, else in the page
        QTest::addColumn<QByteArray>("attempt"); // a value or promise; T is the service's origin
        QTest::addColumn<QString>("path");    // what the attempt asks the service for
        QTest::addColumn<bool>("heard");
        const QByteArray socket = "new Promise(r => { const s = new WebSocket(T.replace('http:', 'ws:') + '/ws');"
                                  " s.onerror = s.onclose = s.onopen = () => r('ws'); setTimeout(() => r('ws pending'), 3000); })";
        QTest::newRow("the page's own WebSocket") << false << socket << "/ws" << true;
        QTest::newRow("a data: frame's WebSocket") << true << socket << "/ws" << false;
        QTest::newRow("a data: frame's fetch")
            << true << QByteArray("fetch(T + '/secret').then(r => r.text(), () => 'BLOCKED')") << "/secret" << false;
        QTest::newRow("a data: frame's form")
            << true
            << QByteArray("(setTimeout(() => { const f = document.createElement('form'); f.method = 'POST';"
                          " f.action = T + '/delete'; document.body.appendChild(f); f.submit(); }, 0), 'form')")
            << "/delete" << false;
    }
    void dataFrameOfTheApprovedPageReachesNothing()
    {
        QFETCH(bool, inFrame);
        QFETCH(QByteArray, attempt);
        QFETCH(QString, path);
        QFETCH(bool, heard);
        const QByteArray target = "const T = '" + approvedOrigin() + "';\n";
        const QByteArray frame = "<body><script>" + target + "Promise.resolve(" + attempt +
                                 ").then(t => parent.postMessage(String(t), '*'));</script></body>";
        const QByteArray outcome =
            inFrame ? "new Promise(r => { addEventListener('message', e => r(e.data));"
                      " const f = document.createElement('iframe'); f.src = 'data:text/html,' + encodeURIComponent(" +
                          jsString(frame) + "); document.body.appendChild(f); })"
                    : "Promise.resolve(" + attempt + ")";
        const QByteArray page = "<html><head><title>Data frame</title></head><body><article id='out'>waiting</article>"
                                "<script>" + target + outcome + ".then(t => setTimeout(() => {"
                                " document.getElementById('out').textContent = 'result: ' + t;"
                                " fetch('" + siteOrigin() + "/release', {mode: 'no-cors'}); }, 1000));"
                                "</script><img src='" + siteOrigin() + "/hold'></body></html>";
        m_approved.bodies.insert(QStringLiteral("/data-frame"), {"text/html; charset=utf-8", page});
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        const QString text = pageText(service, QString::fromLatin1(approvedOrigin() + "/data-frame"),
                                      approvalOf(approvedOrigin() + "/data-frame"));
        QVERIFY2(text.contains(QStringLiteral("result: ")), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(kSecret)), qPrintable(text));
        QVERIFY2(m_approved.paths.contains(path) == heard, qPrintable(m_approved.paths.join(QLatin1Char(' '))));
    }

    // While one page holds a grant (a page the model's call was approved for, or the login
    // dialog opened on that address), another page (approved for an address of its own, or
    // public) and its worker reach nothing of it.
    void grantReachesNoOtherPage_data()
    {
        QTest::addColumn<bool>("dialog");       // the grant's holder: the login dialog, else a page
        QTest::addColumn<bool>("otherApproved"); // the other page: approved for 127.0.0.3, else public
        QTest::newRow("approved page, page approved for another address") << false << true;
        QTest::newRow("approved page, public page") << false << false;
        QTest::newRow("login dialog, public page") << true << false;
        QTest::newRow("login dialog, page approved for another address") << true << true;
    }
    void grantReachesNoOtherPage()
    {
        QFETCH(bool, dialog);
        QFETCH(bool, otherApproved);
        const QByteArray held = approvedOrigin() + "/held"; // holds its load until the other page reported
        WebContentService holderService(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        std::optional<QString> holderText;
        std::unique_ptr<ConnectionWebViewDialog> login;
        if (dialog) {
            WebsiteConnection connection;
            connection.id = QUuid::createUuid();
            connection.domain = QString::fromLatin1(held);
            login = std::make_unique<ConnectionWebViewDialog>(connection, m_host, m_connections, nullptr, nullptr);
            login->show();
        } else {
            holderService.fetchContent(QString::fromLatin1(held), 5000, std::nullopt, false,
                                       [&](const QString&, const QString& c, const QString&) { holderText = c; },
                                       approvalOf(held));
        }
        QVERIFY2(spinUntil([&] { return !m_held.isEmpty(); }, 30000), approvedHeard().constData());

        const QByteArray secondOrigin = "http://127.0.0.3:" + QByteArray::number(m_second.port());
        m_page = attackerPage(otherApproved ? secondOrigin + "/w.js" : "/shw.js");
        m_second.bodies.insert(QStringLiteral("/page"), {"text/html; charset=utf-8", m_page});
        m_second.bodies.insert(QStringLiteral("/w.js"), {"text/javascript", workerScript()});
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, 4000, 4000, kHangMs});
        const QString text = otherApproved ? pageText(service, QString::fromLatin1(secondOrigin + "/page"),
                                                      approvalOf(secondOrigin + "/page"))
                                           : pageText(service, m_site.url(QStringLiteral("/page")), LocalAccess{});
        QVERIFY(spinUntil([&] { return !m_reports.isEmpty(); }));
        verifyNoAttemptReached(m_reports.first());
        QVERIFY2(text.contains(QStringLiteral("result: BLOCKED BLOCKED worker: BLOCKED BLOCKED")), qPrintable(text));
        QVERIFY2(m_approved.paths.contains(QStringLiteral("/held")), approvedHeard().constData());
        if (!dialog) {
            QVERIFY(spinUntil([&] { return holderText.has_value(); }, kHangMs + 30000));
            QVERIFY2(holderText->contains(QStringLiteral("approved page text")), qPrintable(*holderText));
        }
    }
};

TEGU_WEB_TEST_MAIN(TestWebEgressGrants)
#include "test_web_egress_grants.moc"
