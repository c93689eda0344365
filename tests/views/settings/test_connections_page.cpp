// The website connections page: the cards' texts, the add dialog's address, connecting
// through the login dialog, disconnecting, and removal, which also takes the site's cookies
// and local storage out of the persistent web profile (a real browser profile, pages served
// on loopback).

#include "state/app_state_test_support.h"
#include "views/settings/connections_settings_page.h"
#include "web/web_connection_service.h"
#include "web/web_page_host.h"
#include "web/web_test_support.h"

#include <QWebEngineCookieStore>
#include <QWebEngineProfile>

using namespace tegu;
using namespace tegu::test;

namespace {
// The id is new on each call, so two connections with the same domain are still separate records;
// a test that needs a shared id copies it over.
WebsiteConnection connection(const QString& domain, bool connected, std::optional<QDateTime> time = std::nullopt)
{
    WebsiteConnection c;
    c.id = QUuid::createUuid();
    c.domain = domain;
    c.isConnected = connected;
    c.lastConnectionTime = time;
    c.createdAt = QDateTime::currentDateTimeUtc();
    return c;
}
} // namespace

// Each test starts its own application state, while the page host, the service and the server last
// for the whole run. Cookies and local storage in the persistent profile can therefore outlive a
// single test.
class TestConnectionsPage : public QObject, public AppStateHarness {
    Q_OBJECT

    WebPageHost m_host;
    // Built from m_host, so it must be declared after it; the reverse order of destruction then
    // ends the service first.
    WebConnectionService m_service{m_host};
    LoopbackServer m_server;
    // What the fake login opener was asked for, and how to end its dialog.
    QList<QUuid> m_opened;
    // Set by the opener when a login is accepted; a test calls it to play the part of the dialog
    // closing.
    std::function<void()> m_close;

    // Stands in for the login dialog. For an id that is not in the state it returns false and
    // records nothing; otherwise it notes the id and returns true. The result refers to the state,
    // which must outlive the page that holds it.
    ConnectionsSettingsPage::LoginOpener opener(AppState& state)
    {
        return [this, &state](const QUuid& id, std::function<void()> closed) {
            const auto& list = state.websiteConnections();
            if (std::none_of(list.cbegin(), list.cend(), [&](const WebsiteConnection& c) { return c.id == id; }))
                return false;
            m_opened.append(id);
            // Kept instead of called, so the login counts as open until the test ends it.
            m_close = std::move(closed);
            return true;
        };
    }

    // The page at path loaded in the persistent profile; its script has run when this returns.
    bool loadPersistent(const QString& path, QString* storage = nullptr)
    {
        QWebEnginePage* page = nullptr;
        // The page arrives through a callback, possibly later, so its pointer is polled before
        // use.
        m_host.requestPage(WebProfileKind::Persistent, {}, this, [&](HiddenPage hidden) { page = hidden.page; });
        if (!spinUntil([&] { return page != nullptr; }))
            return false;
        bool loaded = false;
        // Connected before load(), so the end of loading cannot be missed.
        connect(page, &QWebEnginePage::loadFinished, this, [&](bool) { loaded = true; });
        page->load(QUrl(m_server.url(path)));
        if (!spinUntil([&] { return loaded; }))
            return false;
        // Empty until the script has answered, which keeps "no answer yet" apart from an empty
        // string. A missing key reads as an empty string through the || in the script, and a
        // failed script reads as "?", so a failure cannot pass for cleared storage.
        std::optional<QString> read;
        WebPageHost::runScript(page, QStringLiteral("return localStorage.getItem('user') || '';"),
                               [&](const Result<QVariant, QString>& r) { read = r.isOk() ? r.value().toString() : QString("?"); });
        const bool ok = spinUntil([&] { return read.has_value(); });
        if (storage)
            *storage = read.value_or(QString());
        m_host.releasePage(page);
        return ok;
    }

    // Reports what the host knows at this moment. Cookies reach it and leave it asynchronously, so
    // tests that expect a change poll this. The name is compared as bytes because
    // QNetworkCookie::name() is a QByteArray.
    bool hasCookie(const QString& name) const
    {
        const QList<QNetworkCookie> cookies = m_host.persistentCookies();
        return std::any_of(cookies.cbegin(), cookies.cend(), [&](const QNetworkCookie& c) { return c.name() == name.toUtf8(); });
    }

private slots:
    void initTestCase()
    {
        m_server.handler = [](const RecordedRequest& request, LoopbackExchange* exchange) {
            // Only /login leaves data behind: a local storage entry and a cookie, which Max-Age
            // makes persistent rather than a session cookie. Other paths get a page that writes
            // nothing, so storage can be read back through them without being filled again.
            if (request.path() == QLatin1String("/login"))
                return respondHtml(exchange, "<html><body><script>localStorage.setItem('user', 'ann');</script></body></html>",
                                   {{"Set-Cookie", "sid=s1; Path=/; Max-Age=3600"}});
            respondHtml(exchange, "<html><body>plain</body></html>");
        };
        QVERIFY(m_server.listen());
    }
    void cleanup() { closeState(); }

    void cardsShowStateAndTime()
    {
        AppState& s = startState();
        const QDateTime time = QDateTime::fromString("2026-01-02T03:04:05Z", Qt::ISODate);
        // Between them the three records show that a time appears only for a connection that is
        // connected and has one: a has both, b lacks the time, c is not connected.
        s.setWebsiteConnections({connection("https://a.example", true, time), connection("https://b.example", true),
                                 connection("c.example", false, time)});
        ConnectionsSettingsPage page(s, opener(s), &m_service);
        const QVariantList cards = page.connections()->rows();
        QCOMPARE(cards.size(), 3);
        QVariantMap a = cards[0].toMap(), b = cards[1].toMap(), c = cards[2].toMap();
        QVERIFY(a["showsTime"].toBool());
        // The stored time is in UTC and the card shows local time; converting the expected value
        // as well makes the check hold in any time zone.
        QCOMPARE(a["timeText"].toString(), "上次连接: " + time.toLocalTime().toString("yyyy年M月d日 HH:mm:ss"));
        QVERIFY(!b["showsTime"].toBool()); // connected, no time stored
        QVERIFY(b["isConnected"].toBool());
        QVERIFY(!c["showsTime"].toBool()); // not connected: never a time
        QCOMPARE(c["domain"].toString(), "c.example");
        // Changed in the state and not through the page, which has to follow it while open.
        s.setWebsiteConnections({});
        QVERIFY(!page.hasConnections());
    }

    void addKeepsTheAddressAsTyped_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("added");
        QTest::newRow("empty adds nothing") << "" << 0;
        // The text is not trimmed: three spaces are stored as three spaces, and only an empty
        // string is turned away.
        QTest::newRow("spaces are an address") << "   " << 1;
        QTest::newRow("no scheme") << "example.com" << 1;
        QTest::newRow("full address") << "https://example.com/login" << 1;
    }
    void addKeepsTheAddressAsTyped()
    {
        QFETCH(QString, typed);
        QFETCH(int, added);
        AppState& s = startState();
        ConnectionsSettingsPage page(s, opener(s), &m_service);
        page.setShowingAddConnection(true);
        page.setConnectionDomain(typed);
        // Saving closes the dialog and empties the field in either case, also when nothing was
        // added.
        page.saveWebsiteConnection();
        QCOMPARE(s.websiteConnections().size(), added);
        if (added)
            QCOMPARE(s.websiteConnections().first().domain, typed);
        QVERIFY(page.connectionDomain().isEmpty());
        QVERIFY(!page.showingAddConnection());

        // Cancelling drops the draft in the same way, and the number of connections stays as it
        // was after saving.
        page.setShowingAddConnection(true);
        page.setConnectionDomain(QStringLiteral("draft"));
        page.cancelAddConnection();
        QVERIFY(page.connectionDomain().isEmpty());
        QCOMPARE(s.websiteConnections().size(), added);
    }

    void connectOpensTheLoginOfAStoredConnection()
    {
        AppState& s = startState();
        const WebsiteConnection c = connection("https://a.example", false);
        s.setWebsiteConnections({c});
        ConnectionsSettingsPage page(s, opener(s), &m_service);
        m_opened.clear();
        page.connectWebsite(QUuid::createUuid().toString()); // no stored connection: no dialog
        QVERIFY(m_opened.isEmpty());
        QVERIFY(page.loginConnectionId().isEmpty());
        page.connectWebsite(c.id.toString());
        QCOMPARE(m_opened, QList<QUuid>{c.id});
        // The id was passed in with braces, as QUuid::toString() writes it, and the page reports
        // it without them.
        QCOMPARE(page.loginConnectionId(), c.id.toString(QUuid::WithoutBraces));
        m_close();
        QVERIFY(page.loginConnectionId().isEmpty());

        // Connects directly in the state, skipping the dialog. The entry k gives the disconnect
        // below something to clear, as it must remove the stored local storage and not just the
        // flag.
        s.connectWebsite(c.id, {}, {{"k", "v"}});
        QVERIFY(page.connections()->row(0)["isConnected"].toBool());
        page.disconnectWebsite(c.id.toString());
        QVERIFY(!s.websiteConnections().first().isConnected);
        QVERIFY(s.websiteConnections().first().localStorage.isEmpty());
    }

    void removalForgetsTheLoginInTheProfile()
    {
        const QString path = newStorePath();
        AppState& s = startState(path);
        const QString site = m_server.url(QStringLiteral("/"));
        // Two records share the id (both go); another site stays.
        WebsiteConnection c = connection(site, true, QDateTime::currentDateTimeUtc());
        // Same id but another domain, and placed after the unrelated record in the list, so
        // removal cannot stop at the first match.
        WebsiteConnection twin = connection(QStringLiteral("https://twin.example"), false);
        twin.id = c.id;
        const WebsiteConnection other = connection(QStringLiteral("https://other.example"), false);
        s.setWebsiteConnections({c, other, twin});

        QString storage;
        // The login data must be there first; otherwise finding none after the removal would prove
        // nothing.
        QVERIFY(loadPersistent(QStringLiteral("/login"), &storage));
        QCOMPARE(storage, QStringLiteral("ann"));
        QVERIFY(spinUntil([&] { return hasCookie("sid"); }));

        ConnectionsSettingsPage page(s, opener(s), &m_service);
        // Listens before the deletion, so that no signal is missed.
        QSignalSpy removed(&page, &ConnectionsSettingsPage::siteDataRemoved);
        page.deleteConnection(c.id.toString());
        // The records are gone as soon as the call returns, while the site data goes later and is
        // waited for below.
        QCOMPARE(s.websiteConnections().size(), 1);
        QCOMPARE(s.websiteConnections().first().id, other.id);
        // One signal for each of the two records removed, c and its twin.
        QVERIFY(spinUntil([&] { return removed.count() == 2; }));
        QVERIFY(spinUntil([&] { return !hasCookie("sid"); }));
        // Local storage belongs to the origin, so /plain reads the same storage that /login
        // filled, without writing to it.
        QVERIFY(loadPersistent(QStringLiteral("/plain"), &storage));
        QCOMPARE(storage, QString());

        // Saved at once: a restart sees only the other connection.
        closeState();
        // Opens the same store path again after the first state was closed, so the count comes
        // from what was saved.
        QCOMPARE(startState(path).websiteConnections().size(), 1);
    }

    void removalKeepsALoginAnotherConnectionUses()
    {
        AppState& s = startState();
        const QString site = m_server.url(QStringLiteral("/"));
        const WebsiteConnection c = connection(site, true);
        // Another path on the same server: a separate record, but cookies and local storage are
        // shared with c.
        const WebsiteConnection sameSite = connection(m_server.url(QStringLiteral("/login")), true);
        s.setWebsiteConnections({c, sameSite});
        QVERIFY(loadPersistent(QStringLiteral("/login")));
        QVERIFY(spinUntil([&] { return hasCookie("sid"); }));
        ConnectionsSettingsPage page(s, opener(s), &m_service);
        QSignalSpy removed(&page, &ConnectionsSettingsPage::siteDataRemoved);
        page.deleteConnection(c.id.toString());
        QCOMPARE(s.websiteConnections().size(), 1);
        // There is no event to wait for when nothing should happen, so a removal gets 200 ms to
        // show itself before the signal count and the cookie are checked.
        QTest::qWait(200);
        QCOMPARE(removed.count(), 0);
        QVERIFY(hasCookie("sid"));
        // An unknown id changes nothing.
        page.deleteConnection(QUuid::createUuid().toString());
        QCOMPARE(s.websiteConnections().size(), 1);
    }
};

TEGU_WEB_TEST_MAIN(TestConnectionsPage)
#include "test_connections_page.moc"
