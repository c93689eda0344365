// A local address the user allowed is allowed to the page it was allowed for, and there to the
// documents of that origin only: a public page that names it (and then navigates there) reads
// and writes nothing of it; another page open meanwhile (approved for another address, or
// public), a login dialog's grant, none of their workers reach it.
//
// 127.0.0.1 stands for a public site here (its server records what pages send out); the
// approved service listens on 127.0.0.2 and answers every path but its page with its secret.

#include "web/connection_web_view_dialog.h"
#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_page_host.h"
#include "web_test_support.h"

#include <QUrlQuery>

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
    bool approvedHeardFrom(const QByteArray& origin) const
    {
        return std::any_of(m_approved.heads.cbegin(), m_approved.heads.cend(), [&](const QByteArray& head) {
            return head.toLower().contains("\r\norigin: " + origin.toLower());
        });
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
            if (path == QLatin1String("/hold")) {
                if (!m_reports.isEmpty())
                    return exchange->respond(404, "text/plain", {});
                m_held.append(exchange);
                return;
            }
            if (path == QLatin1String("/report")) {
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

    // The model's public page navigates to a local address; the user allows that address, and
    // the approved run loads the public page again. Its own requests, its worker's and its
    // frame's reach nothing there; when it navigates there itself, that document is the one
    // read, and the service hears nothing with the public page's origin.
    void publicPageGetsNothingOfTheAddressItNamed_data()
    {
        QTest::addColumn<bool>("navigates");
        QTest::newRow("stays") << false;
        QTest::newRow("navigates there after") << true;
    }
    void publicPageGetsNothingOfTheAddressItNamed()
    {
        QFETCH(bool, navigates);
        m_page = attackerPage("/shw.js", navigates ? "location.href = T + '/page';" : "");
        // Read a while after the load, by when the page has navigated or reported.
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, 4000, 4000, kHangMs});
        const QString text = pageText(service, m_site.url(QStringLiteral("/page")),
                                      approvalOf(approvedOrigin() + "/page"));
        QVERIFY(spinUntil([&] { return !m_reports.isEmpty(); }));
        verifyNoAttemptReached(m_reports.first());
        QVERIFY2(!text.contains(QString::fromLatin1(kSecret)), qPrintable(text));
        QVERIFY2(!approvedHeardFrom(siteOrigin()), approvedHeard().constData());
        if (navigates) {
            QVERIFY2(text.contains(QStringLiteral("approved page text")), qPrintable(text));
            QVERIFY2(m_approved.paths.contains(QStringLiteral("/page")), approvedHeard().constData());
        } else {
            QVERIFY2(text.contains(QStringLiteral("result: BLOCKED BLOCKED worker: BLOCKED BLOCKED")), qPrintable(text));
            QCOMPARE(m_approved.connections, 0);
        }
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
                                       [&](const QString&, const QString& c) { holderText = c; },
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
