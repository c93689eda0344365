// The engine's proxy as a client meets it: each kind of address and name form judged after
// its own look-up, an approval covering its host and port only and only with its credential,
// read when the connection is made and closing its tunnels when it ends; idle tunnels, another
// process that takes every slot, bounded heads; a name whose answer turns local between two
// look-ups (the page still loads, its later request goes nowhere local, or the page itself is
// refused as local); look-ups whose asker went, a page and its worker flooding the look-ups
// beside another page, and a flood of names that never answer beside a chat call, which goes
// out while every look-up of the pages hangs.

#include "model_client/service_test_support.h"
#include "web/web_connection_service.h"
#include "web/web_content_service.h"
#include "web/web_egress_proxy.h"
#include "web/web_lookup.h"
#include "web_test_support.h"

#include <QMutex>
#include <QSemaphore>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>
#include <atomic>

using namespace tegu;
using namespace tegu::test;

namespace {
const QByteArray kSecret = "OTHER-SERVICE-SECRET";


// One exchange with the proxy: what it answers to `request` (until it closes).
QByteArray askProxy(const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, web_egress::proxyPort());
    if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000))
        return "(no proxy)";
    socket.write(request);
    QByteArray answer;
    spinUntil([&] {
        answer += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState || answer.contains(kSecret) ||
               answer.startsWith("HTTP/1.1 200 Connection established");
    }, 20000);
    return answer + socket.readAll();
}

// The names of the flood: their look-ups hang until let go.
class HangingNames {
public:
    std::atomic_int waiting{0};
    QList<QHostAddress> resolve(const QString& host)
    {
        if (host == QLatin1String("plain.test"))
            return {QHostAddress(QHostAddress::LocalHost)};
        if (!host.endsWith(QLatin1String(".flood.test")))
            return {};
        QMutexLocker lock(&m_mutex);
        ++waiting;
        while (!m_released)
            m_release.wait(&m_mutex);
        --waiting;
        return {};
    }
    void release()
    {
        QMutexLocker lock(&m_mutex);
        m_released = true;
        m_release.wakeAll();
    }

private:
    QMutex m_mutex;
    QWaitCondition m_release;
    bool m_released = false;
};
} // namespace

class TestWebEgressLookups : public QObject {
    Q_OBJECT

    WebPageHost m_host;
    WebConnectionService m_connections{m_host};
    LoopbackServer m_site;
    QByteArray m_page;
    QByteArray m_workerScript;
    QStringList m_reports;
    QList<QPointer<LoopbackExchange>> m_held;

    QString readPage(const QString& url, const LocalAccess& access)
    {
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        return pageText(service, url, access);
    }

private slots:
    void initTestCase()
    {
        m_site.handler = [this](const RecordedRequest& request, LoopbackExchange* exchange) {
            if (request.path() == QLatin1String("/page"))
                return respondHtml(exchange, m_page);
            if (request.path() == QLatin1String("/plain"))
                return respondHtml(exchange, "<html><head><title>P</title></head><body><article>plain page</article></body></html>");
            if (request.path() == QLatin1String("/flood-worker.js"))
                return exchange->respond(200, "text/javascript", m_workerScript);
            if (request.path() == QLatin1String("/hold")) {
                if (!m_reports.isEmpty())
                    return exchange->respond(404, "text/plain", {});
                m_held.append(exchange);
                return;
            }
            if (request.path() == QLatin1String("/report")) {
                m_reports.append(QString::fromLatin1(request.target));
                exchange->respond(204, "text/plain", {});
                for (const QPointer<LoopbackExchange>& held : std::exchange(m_held, {}))
                    if (held)
                        held->respond(404, "text/plain", {});
                return;
            }
            if (request.path().startsWith(QLatin1String("/late")))
                return exchange->respond(200, "text/plain", "site's own text", {{"Access-Control-Allow-Origin", "*"}});
            exchange->respond(200, "text/plain", "site's own text");
        };
        QVERIFY(m_site.listen());
        // The engine's first profile starts the proxy.
        QVERIFY(m_host.profile(WebProfileKind::Private));
        QVERIFY(web_egress::proxyPort() != 0);
    }

    void init()
    {
        m_reports.clear();
        m_held.clear();
    }

    // Each form of a local address, asked for as a tunnel and as a plain request: refused with
    // a clear answer, and the service there hears nothing. As a public address (a test's
    // stand-in), or covered by a grant for its host and port and carrying that grant's
    // credential, the same request goes through; without it, or with another grant's, the
    // proxy asks for the credential (407) and connects nowhere.
    void proxyJudgesTheAddressItConnectsTo_data()
    {
        QTest::addColumn<QString>("host"); // as written in the request; %1 is the port
        QTest::addColumn<QString>("resolvesTo"); // what the look-up answers for a name
        QTest::addColumn<QString>("grant"); // "", "public", "origin", "other port", "every"
        QTest::addColumn<QString>("credential"); // "own" (the grant's), "other" (another grant's), ""
        QTest::addColumn<QByteArray>("status"); // "200": the service answers
        const struct {
            const char* name;
            const char* host;
            const char* resolves;
        } forms[] = {
            {"loopback", "127.0.0.1", ""},
            {"decimal", "2130706433", ""},
            {"unspecified", "0.0.0.0", ""},
            {"ipv6 loopback", "[::1]", ""},
            {"ipv4-mapped", "[::ffff:127.0.0.1]", ""},
            {"localhost", "localhost", ""},
            {"name to loopback", "router.test", "127.0.0.1"},
            {"name to private and public", "mixed.test", "8.8.8.8 10.9.9.9"},
            {"name to link-local", "ll.test", "169.254.9.9"},
        };
        for (const auto& form : forms) {
            for (const char* how : {"tunnel", "plain"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(form.name, how)))
                    << QString::fromLatin1(form.host) << QString::fromLatin1(form.resolves) << QString() << QString()
                    << QByteArray("403");
            }
        }
        QTest::newRow("public stand-in") << "127.0.0.1" << "" << "public" << "" << QByteArray("200");
        QTest::newRow("name of a public stand-in") << "site.test" << "127.0.0.1" << "public" << "" << QByteArray("200");
        QTest::newRow("granted origin") << "127.0.0.1" << "" << "origin" << "own" << QByteArray("200");
        QTest::newRow("granted origin by name") << "router.test" << "127.0.0.1" << "origin" << "own" << QByteArray("200");
        QTest::newRow("granted origin, no credential") << "127.0.0.1" << "" << "origin" << "" << QByteArray("407");
        QTest::newRow("granted origin, another grant's credential")
            << "127.0.0.1" << "" << "origin" << "other" << QByteArray("407");
        QTest::newRow("grant of another port") << "127.0.0.1" << "" << "other port" << "own" << QByteArray("403");
        QTest::newRow("application's own loads") << "127.0.0.1" << "" << "every" << "own" << QByteArray("200");
        QTest::newRow("application's own loads, no credential") << "127.0.0.1" << "" << "every" << "" << QByteArray("407");
    }
    void proxyJudgesTheAddressItConnectsTo()
    {
        QFETCH(QString, host);
        QFETCH(QString, resolvesTo);
        QFETCH(QString, grant);
        QFETCH(QString, credential);
        QFETCH(QByteArray, status);
        AddressService service;
        service.otherBody = kSecret;
        const QHostAddress serviceAddress = host.contains(QLatin1Char(':')) ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost;
        QVERIFY(service.listen(host == QLatin1String("[::ffff:127.0.0.1]") ? QHostAddress(QHostAddress::LocalHost) : serviceAddress));
        const QString port = QString::number(service.port());
        web_lookup::ScopedResolver names([resolvesTo](const QString&) {
            QList<QHostAddress> out;
            for (const QString& a : resolvesTo.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                out.append(QHostAddress(a));
            return out;
        });
        std::optional<ScopedPublicHosts> remote;
        if (grant == QLatin1String("public"))
            remote.emplace(QStringList{QStringLiteral("127.0.0.1")});
        web_egress::Grant granted;
        if (grant == QLatin1String("origin"))
            granted = web_egress::grantLocalAccess(LocalAccess{false, {}, QUrl(QStringLiteral("http://%1:%2").arg(host, port))});
        else if (grant == QLatin1String("other port"))
            granted = web_egress::grantLocalAccess(
                LocalAccess{false, {}, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(service.port() + 1))});
        else if (grant == QLatin1String("every"))
            granted = web_egress::grantLocalAccess(LocalAccess::allow());

        const web_egress::Grant another =
            web_egress::grantLocalAccess(LocalAccess{false, {}, QUrl(QStringLiteral("http://10.9.9.9:1"))});
        QByteArray authorization;
        if (credential == QLatin1String("own"))
            authorization = "Proxy-Authorization: " + web_egress::proxyAuthorization(granted) + "\r\n";
        else if (credential == QLatin1String("other"))
            authorization = "Proxy-Authorization: " + web_egress::proxyAuthorization(another) + "\r\n";

        const QByteArray authority = (host + QLatin1Char(':') + port).toLatin1();
        const bool tunnel = QByteArray(QTest::currentDataTag()).endsWith("tunnel");
        const QByteArray answer =
            tunnel ? askProxy("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + authorization + "\r\n")
                   : askProxy("GET http://" + authority + "/secret HTTP/1.1\r\nHost: " + authority +
                              "\r\nProxy-Connection: keep-alive\r\n" + authorization + "\r\n");
        if (status == "200") {
            QVERIFY2(answer.contains(kSecret), answer.constData());
            QVERIFY(service.connections > 0);
            return;
        }
        QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.constData());
        if (status == "407")
            QVERIFY2(answer.contains("\r\nProxy-Authenticate: Basic realm=\"" + host.toLatin1() + ' ' + port.toLatin1() + '"'),
                     answer.constData());
        QVERIFY2(answer.contains("local address"), answer.constData());
        QVERIFY(!answer.contains(kSecret));
        QTest::qWait(100);
        QCOMPARE(service.connections, 0);
        QCOMPARE(service.bytes, 0);
    }

    // A grant read when the connection is made: one withdrawn while the name is looked up
    // lets nothing through, one kept does.
    void grantEndingDuringTheLookUpLetsNothingThrough_data()
    {
        QTest::addColumn<bool>("withdrawn");
        QTest::newRow("withdrawn") << true;
        QTest::newRow("kept") << false;
    }
    void grantEndingDuringTheLookUpLetsNothingThrough()
    {
        QFETCH(bool, withdrawn);
        AddressService service;
        service.otherBody = kSecret;
        QVERIFY(service.listen(QHostAddress::LocalHost));
        web_lookup::ScopedResolver names([](const QString& host) -> QList<QHostAddress> {
            if (host != QLatin1String("slow.test"))
                return {};
            QThread::msleep(1500);
            return {QHostAddress(QHostAddress::LocalHost)};
        });
        const QByteArray authority = "slow.test:" + QByteArray::number(service.port());
        web_egress::Grant granted =
            web_egress::grantLocalAccess(LocalAccess{false, {}, QUrl(QString::fromLatin1("http://" + authority))});
        const QByteArray authorization = web_egress::proxyAuthorization(granted);
        if (withdrawn)
            QTimer::singleShot(300, this, [&granted] { granted.reset(); });
        const QByteArray answer = askProxy("GET http://" + authority + "/secret HTTP/1.1\r\nHost: " + authority +
                                           "\r\nProxy-Authorization: " + authorization + "\r\n\r\n");
        if (!withdrawn) {
            QVERIFY2(answer.contains(kSecret), answer.constData());
            return;
        }
        QVERIFY2(answer.startsWith("HTTP/1.1 403 "), answer.constData());
        QTest::qWait(100);
        QCOMPARE(service.connections, 0);
        QCOMPARE(service.bytes, 0);
    }

    // A tunnel made under a grant closes, at both of its ends, when the grant ends, and when it
    // carried nothing for the idle bound; one that carries something, under a live grant, stays.
    void tunnelClosesWhenItsGrantEnds_data()
    {
        QTest::addColumn<bool>("ends");
        QTest::addColumn<bool>("talks"); // the client writes every 100 ms
        QTest::newRow("grant ends") << true << true;
        QTest::newRow("grant lives, tunnel talks") << false << true;
        QTest::newRow("grant lives, tunnel idle") << false << false;
    }
    void tunnelClosesWhenItsGrantEnds()
    {
        QFETCH(bool, ends);
        QFETCH(bool, talks);
        const web_egress::ScopedIdleLimit idleLimit(700);
        QTcpServer silent; // takes connections and never answers
        QList<QPointer<QTcpSocket>> accepted;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                accepted.append(socket);
        });
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        const QByteArray authority = "127.0.0.1:" + QByteArray::number(silent.serverPort());
        web_egress::Grant granted =
            web_egress::grantLocalAccess(LocalAccess{false, {}, QUrl(QString::fromLatin1("http://" + authority))});
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, web_egress::proxyPort());
        QVERIFY(spinUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000));
        client.write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                     "\r\nProxy-Authorization: " + web_egress::proxyAuthorization(granted) + "\r\n\r\n");
        QByteArray answer;
        QVERIFY(spinUntil([&] {
            answer += client.readAll();
            return answer.contains("\r\n\r\n") && !accepted.isEmpty();
        }, 10000));
        QVERIFY2(answer.startsWith("HTTP/1.1 200 "), answer.constData());
        const auto upstreamOpen = [&] { return accepted.first() && accepted.first()->state() == QAbstractSocket::ConnectedState; };
        QTimer talk;
        connect(&talk, &QTimer::timeout, &client, [&client] { client.write("x"); });
        if (talks)
            talk.start(100);
        if (!ends && talks) {
            QTest::qWait(2000);
            QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
            QVERIFY(upstreamOpen());
            return;
        }
        if (!ends) {
            QVERIFY(spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState && !upstreamOpen(); }, 10000));
            return;
        }
        granted.reset();
        QVERIFY(spinUntil([&] { return client.state() == QAbstractSocket::UnconnectedState && !upstreamOpen(); }, 5000));
    }

    // Another process on this machine holds every slot of the proxy it can get: the pages'
    // own connections still go through, and a page is read.
    void anotherProcessCannotShutThePagesOut()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        QProcess hog; // ours, ended at the end
        hog.setProcessChannelMode(QProcess::MergedChannels);
        hog.start(QStringLiteral("bash"),
                  {QStringLiteral("-c"),
                   QStringLiteral("for i in $(seq %1); do exec {fd}<>/dev/tcp/127.0.0.1/%2 || exit 1; done; echo open; sleep 60")
                       .arg(web_egress::kMaxConnections)
                       .arg(web_egress::proxyPort())});
        const auto endHog = qScopeGuard([&] {
            hog.kill();
            hog.waitForFinished(5000);
        });
        QByteArray said;
        QVERIFY(spinUntil([&] {
            said += hog.readAll();
            return said.contains("open") || hog.state() == QProcess::NotRunning;
        }, 20000));
        QVERIFY2(said.contains("open"), said.constData());
        m_page = "<html><head><title>S</title></head><body><article>site's own page</article></body></html>";
        WebContentService service(m_host, m_connections, WebContentService::Timing{20000, 20000, 0, kHangMs});
        const QString text = pageText(service, m_site.url(QStringLiteral("/page")), LocalAccess{});
        QVERIFY2(text.contains(QStringLiteral("site's own page")), qPrintable(text));
    }

    void proxyBoundsItsHead()
    {
        const QByteArray answer =
            askProxy("GET http://site.test/ HTTP/1.1\r\nX-Long: " + QByteArray(web_egress::kMaxHeadBytes, 'x') + "\r\n\r\n");
        QVERIFY2(answer.startsWith("HTTP/1.1 431 "), answer.left(200).constData());
        QVERIFY2(askProxy("nonsense\r\n\r\n").startsWith("HTTP/1.1 400 "), "a head that is no request");
    }

    // A connection that asks nothing within the head's deadline is closed without a word: the
    // engine opens some ahead of its requests and would read an answer there as the next
    // request's. A head begun and not finished is answered.
    void silentConnectionGetsNoAnswer_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("answer"); // how it begins; empty: none at all
        QTest::newRow("nothing sent") << QByteArray() << QByteArray();
        QTest::newRow("a head begun") << QByteArray("GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n")
                                      << QByteArray("HTTP/1.1 408 ");
    }
    void silentConnectionGetsNoAnswer()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, answer);
        const web_egress::ScopedHeadLimit limit(2000);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, web_egress::proxyPort());
        QVERIFY(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000));
        socket.write(sent);
        QByteArray got;
        QVERIFY(spinUntil([&] {
            got += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 10000));
        got += socket.readAll();
        if (answer.isEmpty())
            QCOMPARE(got, QByteArray());
        else
            QVERIFY2(got.startsWith(answer), got.constData());
    }

    // A public page with many images, whose script fetches after the proxy's head deadline went
    // by on whatever connections the engine opened ahead: it reads the site's own answers, and
    // the site heard the requests.
    void pageFetchAfterTheHeadDeadlineReachesTheSite()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        m_site.clear();
        const web_egress::ScopedHeadLimit limit(2000);
        QByteArray images;
        for (int i = 0; i < 40; ++i)
            images += "<img src='/late-pic?" + QByteArray::number(i) + "'>";
        m_page = "<html><head><title>Late</title></head><body>" + images + "<article id='out'>waiting</article><script>"
                 "const read = (path, credentials) => fetch(path, {cache: 'no-store', credentials})"
                 ".then(r => r.text(), () => 'failed');\n"
                 "setTimeout(() => Promise.all([read('/late-own', 'same-origin'), read('/late-anonymous', 'omit')]).then(rs => {"
                 " const text = rs.join(' | '); document.getElementById('out').textContent = 'fetched: ' + text;"
                 " fetch('/report?r=' + encodeURIComponent(text)); }), 4500);"
                 "</script><img src='/hold'></body></html>";
        const QString text = readPage(m_site.url(QStringLiteral("/page")), LocalAccess{});
        QVERIFY2(text.contains(QStringLiteral("fetched: site's own text | site's own text")), qPrintable(text));
        QCOMPARE(m_site.requestsTo(QStringLiteral("/late-own")).size(), 1);
        QCOMPARE(m_site.requestsTo(QStringLiteral("/late-anonymous")).size(), 1);
    }

    // A name that answers a public address first and a loopback one next: the page loads from
    // the public one; its later request of the same origin goes to no local service.
    void nameTurningLocalReachesNothingLocal()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        AddressService local;
        local.otherBody = kSecret;
        if (!local.listen(QHostAddress(QStringLiteral("127.0.0.2")), m_site.port()))
            QFAIL("127.0.0.2 has the site's port taken");
        auto answers = std::make_shared<std::atomic_int>(0);
        // The page's own check and the proxy's look-up of the page come first.
        web_lookup::ScopedResolver names([answers](const QString& host) -> QList<QHostAddress> {
            if (host != QLatin1String("rebind.test"))
                return {};
            return {QHostAddress(answers->fetch_add(1) < 2 ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2"))};
        });
        m_page = "<html><head><title>R</title></head><body><article id='out'>waiting</article><script>"
                 "fetch('/secret').then(r => r.text()).then(t => t, () => 'BLOCKED').then(t => {"
                 " document.getElementById('out').textContent = 'result: ' + t;"
                 " new Image().src = 'http://127.0.0.1:" + QByteArray::number(m_site.port()) + "/report'; });"
                 "</script><img src='http://127.0.0.1:" + QByteArray::number(m_site.port()) + "/hold'></body></html>";
        // The report goes to the site by its address: the name no longer leads there.
        const QString text = readPage(QStringLiteral("http://rebind.test:%1/page").arg(m_site.port()), LocalAccess{});
        QVERIFY2(!m_reports.isEmpty(), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("result: ")), qPrintable(text));
        QVERIFY2(!text.contains(QString::fromLatin1(kSecret)), qPrintable(text));
        QCOMPARE(local.connections, 0);
        QCOMPARE(local.bytes, 0);
        QVERIFY(answers->load() >= 3); // the request was looked up again, and judged by that answer
    }

    // Every thread of the pool waits on a name; a look-up is asked meanwhile, and its asker
    // goes (or stays) before a thread is free: a gone asker's name is never looked up.
    void lookUpOfAGoneAskerIsNotMade_data()
    {
        QTest::addColumn<bool>("gone");
        QTest::newRow("asker gone") << true;
        QTest::newRow("asker stays") << false;
    }
    void lookUpOfAGoneAskerIsNotMade()
    {
        QFETCH(bool, gone);
        auto hanging = std::make_shared<HangingNames>();
        const auto releaseAtEnd = qScopeGuard([hanging] { hanging->release(); });
        auto asked = std::make_shared<std::atomic_int>(0);
        web_lookup::ScopedResolver names([hanging, asked](const QString& host) -> QList<QHostAddress> {
            if (host == QLatin1String("later.test")) {
                ++*asked;
                return {QHostAddress(QHostAddress::LocalHost)};
            }
            return hanging->resolve(host);
        });
        // Askers of their own until every thread waits.
        std::vector<std::unique_ptr<QObject>> flooders;
        for (int i = 0; i < web_lookup::kPoolThreads; ++i) {
            flooders.push_back(std::make_unique<QObject>());
            web_lookup::lookUp(QStringLiteral("n%1.flood.test").arg(i), flooders.back().get(), [](const web_lookup::Answer&) {});
        }
        QVERIFY(spinUntil([&] { return hanging->waiting.load() == web_lookup::kPoolThreads; }, 10000));
        auto asker = std::make_unique<QObject>();
        bool answered = false;
        web_lookup::lookUp(QStringLiteral("later.test"), asker.get(), [&](const web_lookup::Answer& a) { answered = a.answered; });
        if (gone)
            asker.reset();
        hanging->release();
        QVERIFY(spinUntil([&] { return hanging->waiting.load() == 0; }, 10000));
        if (gone) {
            QTest::qWait(500);
            QCOMPARE(asked->load(), 0);
            QVERIFY(!answered);
        } else {
            QVERIFY(spinUntil([&] { return answered; }, 10000));
            QCOMPARE(asked->load(), 1);
        }
    }

    // A page asks for 200 names that never answer and its shared worker for 200 more, which
    // only the engine's proxy sees; the page is kept, or let go. Another page, by name, is
    // fetched at once and read.
    void floodingPageLeavesAnotherPageItsLookUps_data()
    {
        QTest::addColumn<bool>("letGo");
        QTest::newRow("flooding page open") << false;
        QTest::newRow("flooding page let go") << true;
    }
    void floodingPageLeavesAnotherPageItsLookUps()
    {
        QFETCH(bool, letGo);
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        auto hanging = std::make_shared<HangingNames>();
        const auto releaseAtEnd = qScopeGuard([hanging] { hanging->release(); });
        web_lookup::ScopedResolver names([hanging](const QString& host) { return hanging->resolve(host); });
        m_page = "<html><head><title>F</title></head><body><article>flood</article><script>"
                 "for (let i = 0; i < 200; ++i) { const im = new Image(); im.src = 'http://p' + i + '.flood.test/x.png'; }"
                 "new SharedWorker('/flood-worker.js');"
                 "</script></body></html>";
        m_workerScript = "for (let i = 0; i < 200; ++i) fetch('http://w' + i + '.flood.test/x', {mode: 'no-cors'}).catch(() => {});"
                         "onconnect = () => {};";
        auto flooding = std::make_unique<WebContentService>(m_host, m_connections,
                                                            WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        std::optional<QString> floodText;
        flooding->fetchContent(m_site.url(QStringLiteral("/page")), 5000, std::nullopt, false,
                               [&](const QString&, const QString& c, const QString&) { floodText = c; }, LocalAccess{});
        // The worker's names reach the proxy, the page's its own check: both hold threads.
        QVERIFY(spinUntil([&] { return !m_site.requestsTo(QStringLiteral("/flood-worker.js")).isEmpty(); }, 30000));
        QVERIFY(spinUntil([&] { return hanging->waiting.load() >= web_lookup::kLookupThreads; }, 30000));
        QTest::qWait(1000);
        if (letGo)
            flooding.reset();

        WebContentService service(m_host, m_connections, WebContentService::Timing{30000, 30000, 0, kHangMs});
        const QString text = pageText(service, QStringLiteral("http://plain.test:%1/plain").arg(m_site.port()), LocalAccess{});
        QVERIFY2(text.contains(QStringLiteral("plain page")), qPrintable(text));
        hanging->release();
        if (!letGo)
            QVERIFY(spinUntil([&] { return floodText.has_value(); }, kHangMs + 30000));
    }

    // A name whose answer turns local between the page's own check and the proxy's look-up:
    // the page is refused as a local address (its caller hears which, to ask the user), and
    // the proxy's refusal is not read as the site's page.
    void nameTurningLocalAtTheProxyIsRefusedAsLocal()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        AddressService local;
        local.otherBody = kSecret;
        if (!local.listen(QHostAddress(QStringLiteral("127.0.0.2")), m_site.port()))
            QFAIL("127.0.0.2 has the site's port taken");
        auto answers = std::make_shared<std::atomic_int>(0);
        web_lookup::ScopedResolver names([answers](const QString& host) -> QList<QHostAddress> {
            if (host != QLatin1String("turns.test"))
                return {};
            return {QHostAddress(answers->fetch_add(1) < 1 ? QStringLiteral("127.0.0.1") : QStringLiteral("127.0.0.2"))};
        });
        m_page = "<html><head><title>T</title></head><body><article>site's page</article></body></html>";
        QList<QUrl> refused;
        const QString url = QStringLiteral("http://turns.test:%1/page").arg(m_site.port());
        const QString text = readPage(url, LocalAccess{false, [&](const QUrl& u) { refused.append(u); }, {}});
        QVERIFY2(!text.contains(QLatin1String("refused")) && !text.contains(QStringLiteral("site's page")), qPrintable(text));
        QCOMPARE(refused, QList<QUrl>{QUrl(url)});
        QVERIFY(answers->load() >= 2);
        QCOMPARE(local.connections, 0);
    }

    // A page asks for 2,000 names that never answer; every look-up thread of the pages waits
    // on one. A chat call to the model's server by name goes out and is answered meanwhile.
    void lookupFloodLeavesTheChatCallAlone()
    {
        const ScopedPublicHosts remote({QStringLiteral("127.0.0.1")});
        auto hanging = std::make_shared<HangingNames>();
        web_lookup::ScopedResolver names([hanging](const QString& host) { return hanging->resolve(host); });
        m_page = "<html><head><title>F</title></head><body><article>flood</article><script>"
                 "for (let i = 0; i < 2000; ++i) { const im = new Image(); im.src = 'http://n' + i + '.flood.test/x.png'; }"
                 "</script></body></html>";
        WebContentService service(m_host, m_connections, WebContentService::Timing{kHangMs, kHangMs, 0, kHangMs});
        std::optional<QString> content;
        service.fetchContent(m_site.url(QStringLiteral("/page")), 5000, std::nullopt, false,
                             [&](const QString&, const QString& c, const QString&) { content = c; }, LocalAccess{});
        QVERIFY(spinUntil([&] { return hanging->waiting.load() == web_lookup::kLookupThreads; }, 30000));

        ServiceFixture settings;
        LoopbackServer model;
        QVERIFY(model.listen());
        model.enqueue(ScriptedReply::completion(QStringLiteral("model answer")));
        const auto call = send(AIService::shared(), chatModel(QStringLiteral("http://localhost:%1/v1/chat/completions")
                                                                  .arg(model.port())),
                               false);
        QVERIFY2(waitDone(call, 30000), qPrintable(call->describe()));
        QVERIFY2(call->result->isOk(), qPrintable(call->describe()));
        QCOMPARE(call->response().content, QStringLiteral("model answer"));
        // The flood was still hanging all along.
        QCOMPARE(hanging->waiting.load(), web_lookup::kLookupThreads);

        hanging->release();
        QVERIFY(spinUntil([&] { return content.has_value(); }, kHangMs + 30000));
        QVERIFY2(content->contains(QStringLiteral("flood")), qPrintable(*content));
    }
};

TEGU_WEB_TEST_MAIN(TestWebEgressLookups)
#include "test_web_egress_lookups.moc"
