#pragma once
// The one owner of web content in the process: the two browser profiles, the pool of
// hidden pages that the web services borrow, and the script wrapper they run scripts with.
//
// Pages a model chose (search results, page text, screenshots) load in the private,
// off-the-record profile, or, when the user allowed one a local address, in an off-the-record
// profile of that page's own; the persistent profile holds website logins and serves only the
// login dialog and loads that inject a saved connection. Only http and https addresses
// load, pages never reach local files, open windows or download.

#include "platform/result.h"
#include "web/web_address_policy.h"
#include "web/web_egress_proxy.h"

#include <QHash>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <deque>
#include <functional>
#include <optional>

class QTimer;
class QWebEngineProfile;
class QWebEngineView;

namespace tegu {

enum class WebProfileKind { Private, Persistent };

// A page that loads only http and https addresses and opens no windows. Its requests reach
// local addresses only as its LocalAccess allows (all, unless a service says otherwise), and
// every request is judged by the addresses its host resolves to, whatever its kind. A page
// approved for one local origin holds documents of that origin only: its main frame and its
// frames go to no other, so whatever its profile sends comes from that origin's own
// documents, by whichever road (redirects, workers, sockets, forms). A name
// not known yet is looked up off the main thread: a main frame's navigation goes on once its
// addresses are known; any other request is refused meanwhile, and when such a name turns out
// public the page loads again (a few times at most) before its load counts as finished, so an
// ordinary page still gets what it asked for. A page approved for one origin loads once: its
// requests to names not known yet go to the engine's proxy, which judges their addresses.
class GuardedWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    // Loads again at most this often for names that were looked up while it loaded.
    static constexpr int kMaxLookupReloads = 2;

    GuardedWebPage(QWebEngineProfile* profile, QObject* parent = nullptr);

    // Also what the engine's proxy lets through for as long as the page is borrowed.
    void setLocalAccess(LocalAccess access);
    // The page itself may load any address, but the engine's proxy lets it reach these local
    // origins only (a login page of the user's choice).
    void narrowLocalEgress(const QList<QUrl>& origins);
    // The page was let go: whatever its renderer still sends reaches no local address.
    void withdrawLocalAccess();
    // The load of this address was held back for a lookup, not refused: its failure is none.
    bool takeHeldBack(const QUrl& url) { return m_heldBack.removeOne(url); }
    // The main frame's load of `url` ended without a page of the site's own because the
    // engine's proxy refused its address as local: refused as this page's own check refuses
    // one (true), not read as the site's page.
    bool refusedByProxy(const QUrl& url);
    // The main document loaded: true when that waits for lookups (and maybe a load again);
    // finishedAfterLookups then says when it counts.
    bool holdFinish();

signals:
    // The main frame's navigation was refused; the request it belongs to fails with `reason`.
    void navigationRefused(const QString& reason);
    // A page approved for one origin was sent to another before it had a document of its own
    // (a redirect of its first load): the request fails, and says so.
    void leftForAnotherSite(const QUrl& url);
    // A load whose finish was held for lookups is finished.
    void finishedAfterLookups();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& sourceID) override;

private:
    class RequestGuard;
    void refuseLocal(const QUrl& url, bool isMainFrame);
    // The navigation of a page approved for one origin: to that origin only.
    bool acceptInOwnOrigin(const QUrl& url, bool isMainFrame);
    // Whether a request that is not a navigation may go now. `mayReload`: a request the page
    // needs, worth a load again when it was refused only for its name's lookup.
    // `initiator`: the origin of the document or worker that asks, when the engine knows it.
    bool allowsSubresource(const QUrl& url, const QUrl& initiator, bool mayReload);
    // Whether a WebSocket to `url` goes nowhere: the engine names its page as its initiator,
    // whichever frame opened it, so once a page approved for one origin held a frame without an
    // origin of its own (data:), none of its WebSockets reaches that origin.
    bool refusesSocket(const QUrl& url) const;
    // Looks a name up once at a time; `missed`: a request waits for its answer.
    void lookUp(const QString& host, bool missed);
    void settleLookups();

    // Names one page may have looked up at once; more are refused without a look-up.
    static constexpr int kMaxLookupsInFlight = 32;

    LocalAccess m_access = LocalAccess::allow();
    // The one origin whose documents this page may hold, once approved for it; kept when the
    // page is let go.
    std::optional<QUrl> m_onlyOrigin;
    web_egress::Grant m_grant;
    QList<QUrl> m_heldBack;
    QSet<QString> m_lookingUp; // names whose lookup runs
    QSet<QString> m_missed;    // of those, names a refused request of this document waits for
    bool m_missedPublic = false; // a request was refused for a name that is public
    bool m_originlessFrame = false; // a frame without an origin of its own was let in
    bool m_finishHeld = false;
    int m_reloads = 0;
};

// A borrowed page: its off-screen view exists when a view size was asked for.
struct HiddenPage {
    GuardedWebPage* page = nullptr;
    QWebEngineView* view = nullptr;
};

class WebPageHost : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLivePages = 4;
    // A released page's renderer that still runs this long after (a script that never
    // yields cannot hear the request to close) is ended, unless another live page uses it.
    static constexpr int kRendererGraceMs = 5000;
    // The one user agent of every page the services load.
    static const QString& userAgent();

    explicit WebPageHost(QObject* parent = nullptr);
    // Pages go before the profiles they belong to.
    ~WebPageHost() override;

    // Created on first use.
    QWebEngineProfile* profile(WebProfileKind kind);

    using PageReady = std::function<void(HiddenPage)>;
    // Asks for a fresh hidden page. At most kMaxLivePages live at once; later requests wait
    // in order. `ready` runs on the main thread, never before this returns, unless `owner`
    // was destroyed first. A zero size makes a page without a view. The page reaches local
    // addresses as `access` allows; a private page that may reach any gets an off-the-record
    // profile of its own, which goes with it.
    void requestPage(WebProfileKind kind, QSize viewSize, QObject* owner, PageReady ready,
                     LocalAccess access = LocalAccess::allow());
    // Destroys the page (and its view) and hands its slot to the next waiting request.
    void releasePage(QWebEnginePage* page);

    int livePageCount() const { return int(m_live.size()); }
    // Process ids of the live renderer processes this process started (read from /proc).
    static QList<qint64> rendererProcesses();
    int waitingCount() const { return int(m_waiting.size()); }

    // Cookies the persistent profile holds now, as its store has reported them.
    QList<QNetworkCookie> persistentCookies() const;

    // Runs `body`, the body of a JavaScript function, in the page's main frame. An exception
    // comes back as an error text; so does a script that cannot run at all.
    using ScriptDone = std::function<void(Result<QVariant, QString>)>;
    static void runScript(QWebEnginePage* page, const QString& body, ScriptDone done);
    static QString wrapScript(const QString& body);

signals:
    void pageCreated(QWebEnginePage* page); // tests watch renderer processes through it

private:
    struct Waiting {
        WebProfileKind kind;
        QSize size;
        QPointer<QObject> owner;
        PageReady ready;
        LocalAccess access;
    };
    QWebEngineProfile* approvedPageProfile(const LocalAccess& access);
    void pump();
    void trackCookies(QWebEngineProfile* profile);
    void endLeftoverRenderer(qint64 pid);

    QWebEngineProfile* m_private = nullptr;
    QWebEngineProfile* m_persistent = nullptr;
    QList<QWebEnginePage*> m_live;
    QList<QPointer<QObject>> m_released; // deleted later; the host deletes what is left first
    QHash<QWebEnginePage*, QWebEngineView*> m_views;
    std::deque<Waiting> m_waiting;
    bool m_pumpQueued = false;
    QList<QNetworkCookie> m_cookies;
};

// What a service does when the page of one of its requests reports.
class PageLoadListener {
public:
    virtual ~PageLoadListener() = default;
    // The main document loaded (a server's error page counts).
    virtual void pageDidFinish(const QString& requestId) = 0;
    // Loading failed; provisional when nothing of the page was committed (no connection,
    // name not found, certificate refused). `modelText`: why, as the model reads it, where more
    // is known than that it failed (refused, not found, a certificate's problem, a page that
    // left for another site); empty otherwise.
    virtual void pageDidFail(const QString& requestId, const QString& error, bool provisional,
                             const QString& modelText) = 0;
    // The renderer crashed or was killed: the request answers at once.
    virtual void renderProcessGone(const QString& requestId) = 0;
};

// Connects a page's load events to `listener` for one request. The connections live with
// `context`, so a released page (disconnected) or a destroyed service hears nothing more.
void observePageLoad(QWebEnginePage* page, QObject* context, PageLoadListener* listener, const QString& requestId);
QString rendererGoneText();
// A page whose load stopped without a document of its own (a reply without content).
QString emptyPageText();
// A page approved for one origin that was sent to `url`, of another.
QString leftForAnotherSiteText(const QUrl& url);

// A started single-shot timer owned by `owner` that runs `fired` (a request's deadline).
QTimer* startDeadline(QObject* owner, int ms, std::function<void()> fired);

// " [Request: <id>]", the end of every diagnostic line about one request.
QString requestSuffix(const QString& requestId);
// Seconds in the shortest form that reads back exactly, a whole number with ".0" ("10.0").
QString secondsText(double seconds);

// RFC 6265 domain match of a host against a cookie's domain (a leading dot ignored).
bool cookieDomainMatches(const QString& host, const QString& cookieDomain);

// A value written into a script as a JSON literal.
QString jsonLiteral(const QVariant& value);

} // namespace tegu
