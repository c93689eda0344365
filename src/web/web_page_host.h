#pragma once
// The one owner of web content in the process: the two browser profiles, the pool of
// hidden pages that the web services borrow, and the script wrapper they run scripts with.
//
// Pages a model chose (search results, page text, screenshots) load in the private,
// off-the-record profile; the persistent profile holds website logins and serves only the
// login dialog and loads that inject a saved connection. Only http and https addresses
// load, pages never reach local files, open windows or download.

#include "platform/result.h"

#include <QHash>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>
#include <deque>
#include <functional>

class QWebEngineProfile;
class QWebEngineView;

namespace tegu {

enum class WebProfileKind { Private, Persistent };

// A page that loads only http and https addresses and opens no windows.
class GuardedWebPage : public QWebEnginePage {
    Q_OBJECT
public:
    GuardedWebPage(QWebEngineProfile* profile, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& sourceID) override;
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
    // was destroyed first. A zero size makes a page without a view.
    void requestPage(WebProfileKind kind, QSize viewSize, QObject* owner, PageReady ready);
    // Destroys the page (and its view) and hands its slot to the next waiting request.
    void releasePage(QWebEnginePage* page);

    int livePageCount() const { return int(m_live.size()); }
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
    };
    void pump();
    void trackCookies(QWebEngineProfile* profile);

    QWebEngineProfile* m_private = nullptr;
    QWebEngineProfile* m_persistent = nullptr;
    QList<QWebEnginePage*> m_live;
    QHash<QWebEnginePage*, QWebEngineView*> m_views;
    std::deque<Waiting> m_waiting;
    bool m_pumpQueued = false;
    QList<QNetworkCookie> m_cookies;
};

// A page's load events in the terms the services answer by. Connections are made with
// `context`, so a released page (disconnected) or a destroyed service hears nothing more.
struct PageEvents {
    struct Handlers {
        std::function<void()> finished; // main document loaded (an HTTP error page counts)
        // Load failed; provisional when nothing of the page was committed (no connection,
        // name not found, certificate refused).
        std::function<void(const QString& error, bool provisional)> failed;
        std::function<void()> rendererGone; // the renderer crashed or was killed
    };
    static void observe(QWebEnginePage* page, QObject* context, Handlers handlers);
    static QString rendererGoneText();
};

// RFC 6265 domain match of a host against a cookie's domain (a leading dot ignored).
bool cookieDomainMatches(const QString& host, const QString& cookieDomain);

// A value written into a script as a JSON literal.
QString jsonLiteral(const QVariant& value);

} // namespace tegu
