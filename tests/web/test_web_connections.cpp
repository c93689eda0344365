// Website connections: what a capture keeps (the site's cookies only, local storage within
// its limits) and the login dialog storing it through the state.

#include "state/app_state_test_support.h"
#include "web/connection_web_view_dialog.h"
#include "web/web_connection_service.h"
#include "web/web_page_host.h"
#include "web_test_support.h"

#include <QPushButton>
#include <QToolButton>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineView>

using namespace tegu;
using namespace tegu::test;

// Loads real pages from a loopback server into the persistent web profile and checks what the
// connection service captures from them, then what the login dialog leaves in the application
// state. One handler, installed before the first test, picks the reply by path, and the direct
// capture tests go through the same steps: get a page, extract, release the page, compare. The
// page host and its profile are shared by the tests, so cookies and local storage can outlive the
// test that made them. Each test must end with no live page, which is checked after it.
class TestWebConnections : public QObject, public AppStateHarness {
    Q_OBJECT

    WebPageHost m_host;
    // Must stay declared after the host: members are built in declaration order, and the service
    // is built from the host.
    WebConnectionService m_service{m_host};
    LoopbackServer m_server;

    // Uses the persistent profile because the cookie checks read that profile's cookies; a page in
    // another profile would set its cookies elsewhere.
    QWebEnginePage* loadedPage(const QString& path)
    {
        return test::loadedPage(m_host, WebProfileKind::Persistent, this, QUrl(m_server.url(path)));
    }

    WebConnectionService::Captured extract(QWebEnginePage* page, const QString& site)
    {
        // The optional tells "not answered yet" from a capture that is empty. If the wait ends
        // without an answer, the caller gets an empty capture.
        std::optional<WebConnectionService::Captured> out;
        m_service.extractConnection(page, site, [&](WebConnectionService::Captured c) { out = std::move(c); });
        spinUntil([&] { return out.has_value(); });
        return out.value_or(WebConnectionService::Captured{});
    }

    static QByteArray storagePage(const QByteArray& script)
    {
        // The pages share one origin, so they share one local storage. Without the clear, "/sizes"
        // would still hold the k0 to k1499 that "/many" stored, and its count would be wrong.
        return "<html><body><script>localStorage.clear();" + script + "</script></body></html>";
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [](const RecordedRequest& request, LoopbackExchange* exchange) {
            const QByteArray path = request.path().toUtf8();
            if (path == "/login")
                return respondHtml(exchange, storagePage("localStorage.setItem('user', 'ann');"),
                                   {{"Set-Cookie", "sid=s1; Path=/"}, {"Set-Cookie", "pref=dark; Path=/"}});
            if (path == "/many")
                return respondHtml(exchange, storagePage("for (var i = 0; i < 1500; i++) localStorage.setItem('k' + i, 'v');"));
            if (path == "/sizes")
                return respondHtml(exchange, storagePage("localStorage.setItem('exact', 'a'.repeat(10000));"
                                                         "localStorage.setItem('over', 'b'.repeat(10001));"
                                                         "localStorage.setItem('empty', '');"));
            respondHtml(exchange, "<html><body>plain</body></html>");
        };
        QVERIFY(m_server.listen());
    }

    void cleanup()
    {
        // A page a test did not release keeps the count above zero, so the failure is reported
        // against that test.
        QVERIFY(spinUntil([&] { return m_host.livePageCount() == 0; }, 5000));
    }

    void captureKeepsOnlyTheSitesCookies()
    {
        // Planted in the same cookie store under a domain that is not the server's, so the capture
        // has something to leave out.
        QNetworkCookie foreign("tracker", "x");
        foreign.setDomain(QStringLiteral("other.example"));
        foreign.setPath(QStringLiteral("/"));
        m_host.profile(WebProfileKind::Persistent)->cookieStore()->setCookie(foreign);
        QWebEnginePage* page = loadedPage("/login");
        QVERIFY(page);
        // Cookies reach the host's list some time after they are set. Extracting before all three
        // are there could miss "tracker" merely because it had not arrived, and the test would
        // prove nothing.
        QVERIFY(spinUntil([&] {
            int seen = 0;
            for (const QNetworkCookie& c : m_host.persistentCookies())
                seen += c.name() == "sid" || c.name() == "pref" || c.name() == "tracker";
            return seen == 3;
        }));
        LogCapture log;
        const auto captured = extract(page, m_server.url("/"));
        m_host.releasePage(page);
        QStringList names;
        for (const QNetworkCookie& c : captured.cookies)
            names.append(QString::fromUtf8(c.name()));
        // Sorted so that the comparison does not depend on the order in which the cookies were
        // stored.
        names.sort();
        QCOMPARE(names, (QStringList{"pref", "sid"}));
        QCOMPARE(captured.localStorage, (QMap<QString, QString>{{"user", "ann"}}));
        QVERIFY(log.contains("[WebConnection] Extracted 1 localStorage items"));
    }

    void localStorageLimits_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("keys"); // checked when not empty
        QTest::newRow("1500 items: the first 1000") << "/many" << 1000 << QStringList{};
        QTest::newRow("10000 long kept, 10001 and empty left out") << "/sizes" << 1 << QStringList{"exact"};
    }
    void localStorageLimits()
    {
        QFETCH(QString, path);
        QFETCH(int, count);
        QFETCH(QStringList, keys);
        QWebEnginePage* page = loadedPage(path);
        QVERIFY(page);
        const auto captured = extract(page, m_server.url("/"));
        m_host.releasePage(page);
        QCOMPARE(captured.localStorage.size(), count);
        // The keys of a QMap come in ascending order, so a row naming several keys has to list
        // them sorted.
        if (!keys.isEmpty())
            QCOMPARE(captured.localStorage.keys(), keys);
    }

    void unreadableStorageGivesAnEmptyMap()
    {
        QWebEnginePage* page = nullptr;
        m_host.requestPage(WebProfileKind::Persistent, {}, this, [&](HiddenPage hidden) { page = hidden.page; });
        QVERIFY(spinUntil([&] { return page != nullptr; }));
        LogCapture log;
        // The blank document has no origin of its own: reading its storage throws.
        const auto captured = extract(page, m_server.url("/"));
        m_host.releasePage(page);
        QVERIFY(captured.localStorage.isEmpty());
        // An empty map is also what an unanswered extraction gives; the log line shows that this
        // one ran and counted zero items.
        QVERIFY(log.contains("[WebConnection] Extracted 0 localStorage items"));
    }

    void dialogStoresTheCaptureOrNothing_data()
    {
        QTest::addColumn<bool>("complete");
        QTest::newRow("完成连接") << true;
        QTest::newRow("取消") << false;
    }
    void dialogStoresTheCaptureOrNothing()
    {
        QFETCH(bool, complete);
        AppState& state = startState();
        state.addWebsiteConnection(m_server.url("/login"));
        // A copy taken before the dialog opens, so that cancelling can be checked against the
        // whole connection.
        const WebsiteConnection before = state.websiteConnections().first();
        ConnectionWebViewDialog* dialog = ConnectionWebViewDialog::openFor(state, before.id, m_host, m_service);
        QVERIFY(dialog);
        // Becomes null when the dialog is destroyed, which is how the test learns that it has
        // finished. After the click, neither the dialog nor its view may be used.
        QPointer<ConnectionWebViewDialog> alive(dialog);
        QWebEngineView* view = dialog->webViewManager()->webView;
        QVERIFY(view);
        // The address can be right while the page is still loading. Completing then could capture
        // before the page's script has stored "user".
        QVERIFY(spinUntil([&] { return view->url() == QUrl(m_server.url("/login")) && !view->page()->isLoading(); }));
        if (complete)
            dialog->findChild<QPushButton*>("completeButton")->click();
        else
            dialog->findChild<QToolButton*>("cancelButton")->click();
        QVERIFY(spinUntil([&] { return !alive; }));
        const WebsiteConnection after = state.websiteConnections().first();
        if (!complete) {
            QCOMPARE(after, before);
            return;
        }
        QVERIFY(after.isConnected);
        QVERIFY(after.lastConnectionTime.has_value());
        QCOMPARE(after.localStorage, (QMap<QString, QString>{{"user", "ann"}}));
        // Looks for the session cookie alone, since "/login" also sets "pref" and the profile may
        // hold cookies from earlier tests.
        bool hasSession = false;
        for (const QNetworkCookie& c : after.cookies)
            hasSession = hasSession || (c.name() == "sid" && c.value() == "s1");
        QVERIFY(hasSession);
    }

    void unloadableAddressStillCompletes()
    {
        AppState& state = startState();
        state.addWebsiteConnection(QStringLiteral("example.com")); // no scheme: nothing loads
        const QUuid id = state.websiteConnections().first().id;
        // Starts with a cookie in it, so the final emptiness check passes only if the callback
        // replaced the list.
        QList<QNetworkCookie> cookies{QNetworkCookie("x", "y")};
        bool completed = false;
        ConnectionWebViewDialog dialog(state.websiteConnections().first(), m_host, m_service,
                                       [&](const QList<QNetworkCookie>& c, const QMap<QString, QString>& ls) {
                                           // Set before the check below, because a failing QVERIFY
                                           // returns from the lambda only and the test would
                                           // otherwise wait for a completion that had already
                                           // come.
                                           completed = true;
                                           cookies = c;
                                           QVERIFY(ls.isEmpty());
                                       },
                                       nullptr);
        dialog.capture();
        QVERIFY(spinUntil([&] { return completed; }));
        QVERIFY(cookies.isEmpty());
        Q_UNUSED(id);
    }
};

TEGU_WEB_TEST_MAIN(TestWebConnections)
#include "test_web_connections.moc"
