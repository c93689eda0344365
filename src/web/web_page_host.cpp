#include "web/web_page_host.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "web/page_load_failure.h"

#include <QCoreApplication>
#include <QAuthenticator>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QTimer>
#include <QWebEngineCertificateError>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>
#include <memory>
#include <signal.h>
#include <utility>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[WebPages] ");
// net::ERR_UNSAFE_REDIRECT
constexpr int kUnsafeRedirectError = -311;
// net::ERR_ABORTED
constexpr int kAbortedError = -3;
// net::ERR_TUNNEL_CONNECTION_FAILED
constexpr int kTunnelFailedError = -111;

void applyContentRules(QWebEngineProfile* profile)
{
    QWebEngineSettings* s = profile->settings();
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    s->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    profile->setHttpUserAgent(WebPageHost::userAgent());
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile, [](QWebEngineDownloadRequest* download) {
        logLine(kTag + QStringLiteral("download refused: ") + urlForLog(download->url()));
        download->cancel();
    });
}

// A WebSocket's origin is its page's: ws and wss stand for http and https.
QUrl webAddressOf(const QUrl& url)
{
    QUrl address = url;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("ws"))
        address.setScheme(QStringLiteral("http"));
    else if (scheme == QLatin1String("wss"))
        address.setScheme(QStringLiteral("https"));
    return address;
}

// The profile of one approved page sees what its page's own check does not (its workers'
// requests): of those, only the approved origin's own reach it.
class ApprovedOriginGuard : public QWebEngineUrlRequestInterceptor {
public:
    ApprovedOriginGuard(LocalAccess access, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), m_access(std::move(access))
    {
    }
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const auto type = info.resourceType();
        // Judged by the page as navigations; but a frame's document of the approved origin asked
        // for by a document of none (a data: frame's form, say) is that document's request.
        if (type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
            return;
        if (type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame && !m_access.covers(info.requestUrl()))
            return;
        if (m_access.covers(webAddressOf(info.requestUrl())) && !m_access.covers(info.initiator())) {
            logLine(kTag + QStringLiteral("local address refused to another origin: ") + urlForLog(info.requestUrl()));
            info.block(true);
        }
    }

private:
    const LocalAccess m_access;
};

bool sameCookie(const QNetworkCookie& a, const QNetworkCookie& b)
{
    return a.name() == b.name() && a.domain() == b.domain() && a.path() == b.path();
}
} // namespace

// --- GuardedWebPage ---------------------------------------------------------------------

// Runs on the main thread, for every request of the page's frames.
class GuardedWebPage::RequestGuard : public QWebEngineUrlRequestInterceptor {
public:
    explicit RequestGuard(GuardedWebPage* page) : QWebEngineUrlRequestInterceptor(page), m_page(page) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        const auto type = info.resourceType();
        // Documents are judged as navigations.
        if (type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame || type == QWebEngineUrlRequestInfo::ResourceTypeSubFrame)
            return;
        if (type == QWebEngineUrlRequestInfo::ResourceTypeWebSocket && m_page->refusesSocket(info.requestUrl())) {
            info.block(true);
            return;
        }
        // The page's icon is the browser's wish, not the page's: never worth a load again.
        if (!m_page->allowsSubresource(info.requestUrl(), info.initiator(),
                                       type != QWebEngineUrlRequestInfo::ResourceTypeFavicon))
            info.block(true);
    }

private:
    GuardedWebPage* m_page;
};

GuardedWebPage::GuardedWebPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent), m_grant(web_egress::grantLocalAccess(m_access))
{
    setUrlRequestInterceptor(new RequestGuard(this));
    // The engine's proxy asks for a grant's credential on a connection to a local origin that
    // some grant covers: only this page's own, for an origin it covers, is answered.
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl& url, QAuthenticator* authenticator, const QString&) {
                if (m_grant && m_grant->coversRealm(authenticator->realm())) {
                    authenticator->setUser(m_grant->user());
                    authenticator->setPassword(m_grant->password());
                    return;
                }
                logLine(kTag + QStringLiteral("local address refused: ") + urlForLog(url));
                *authenticator = QAuthenticator();
            });
    connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
        setFeaturePermission(origin, feature, PermissionDeniedByUser);
    });
    // A new document: what the last one missed is no reason to load this one again.
    connect(this, &QWebEnginePage::loadStarted, this, [this] {
        m_missed.clear();
        m_missedPublic = false;
        m_finishHeld = false;
    });
}

void GuardedWebPage::setLocalAccess(LocalAccess access)
{
    m_access = std::move(access);
    m_onlyOrigin = m_access.allowed ? std::nullopt : m_access.origin;
    m_grant = web_egress::grantLocalAccess(m_access);
}

void GuardedWebPage::narrowLocalEgress(const QList<QUrl>& origins)
{
    m_grant = web_egress::grantLocalOrigins(origins);
}

void GuardedWebPage::withdrawLocalAccess()
{
    m_access = LocalAccess{};
    m_grant.reset();
}

bool GuardedWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame)
{
    // Frames may show inline content (about:blank, data:, a blob: the page made of its own
    // data); documents come from http and https only.
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty()) {
        if (!isMainFrame && (scheme == QLatin1String("about") || scheme == QLatin1String("data") ||
                             scheme == QLatin1String("blob"))) {
            if (scheme == QLatin1String("data") || url.path().startsWith(QLatin1String("null/")))
                m_originlessFrame = true;
            return true;
        }
        logLine(kTag + QStringLiteral("navigation refused: ") + escapedForLog(scheme) + QLatin1Char(':'));
        if (isMainFrame)
            emit navigationRefused(QStringLiteral("拒绝打开非网页地址 (") + scheme + QStringLiteral(":)"));
        return false;
    }
    if (m_onlyOrigin)
        return acceptInOwnOrigin(url, isMainFrame);
    if (m_access.allowed)
        return true;
    if (const std::optional<bool> local = knownHostIsLocal(host)) {
        if (*local)
            refuseLocal(url, isMainFrame);
        return !*local;
    }
    if (!isMainFrame) {
        // A frame's document is one more request of the page.
        lookUp(host, true);
        return false;
    }
    // A name: held back until its addresses are known; the main frame then loads it again.
    m_heldBack.append(url);
    checkHostIsLocal(host, this, [this, url](bool isLocal) {
        if (isLocal)
            refuseLocal(url, true);
        else
            load(url);
    });
    return false;
}

bool GuardedWebPage::acceptInOwnOrigin(const QUrl& url, bool isMainFrame)
{
    if (LocalAccess{false, {}, m_onlyOrigin}.covers(url))
        return true;
    logLine(kTag + QStringLiteral("navigation to another site refused: ") + urlForLog(url));
    // A document of the origin stays as it was (a script's navigation counts as a redirect, so
    // only the history tells one from the first load's); a first load sent elsewhere fails.
    if (!isMainFrame || history()->count() > 0)
        return false;
    if (knownHostIsLocal(url.host()).value_or(false))
        refuseLocal(url, true);
    else
        emit leftForAnotherSite(url);
    return false;
}

bool GuardedWebPage::allowsSubresource(const QUrl& url, const QUrl& initiator, bool mayReload)
{
    const QUrl address = webAddressOf(url);
    if (m_access.covers(address)) {
        // The approved origin's own documents ask it; a document of another origin does not.
        const QUrl asker = initiator.isValid() && !initiator.isEmpty() ? initiator : this->url();
        if (m_access.allowed || m_access.covers(asker))
            return true;
        logLine(kTag + QStringLiteral("local address refused to another origin: ") + urlForLog(url));
        return false;
    }
    const QString host = url.host().toLower();
    const std::optional<bool> local = knownHostIsLocal(host);
    if (!local) {
        // A page approved for one origin is never loaded again for a name (its own requests,
        // a POST say, would go twice): the engine's proxy judges the name by its addresses and
        // lets it reach no local one but the approved origin.
        if (m_onlyOrigin)
            return true;
        // Judged by its addresses, never by its name: it waits for them, refused meanwhile.
        lookUp(host, mayReload);
        return false;
    }
    if (*local)
        logLine(kTag + QStringLiteral("local address refused: ") + urlForLog(url));
    return !*local;
}

void GuardedWebPage::lookUp(const QString& host, bool missed)
{
    if (missed)
        m_missed.insert(host);
    if (m_lookingUp.contains(host))
        return;
    if (m_lookingUp.size() >= kMaxLookupsInFlight) {
        m_missed.remove(host);
        logLine(kTag + QStringLiteral("too many names at once, refused: ") + escapedForLog(host));
        return;
    }
    m_lookingUp.insert(host);
    checkHostIsLocal(host, this, [this, host](bool isLocal) {
        m_lookingUp.remove(host);
        if (m_missed.remove(host)) {
            if (isLocal)
                logLine(kTag + QStringLiteral("local address refused: ") + escapedForLog(host));
            else
                m_missedPublic = true;
        }
        if (m_lookingUp.isEmpty())
            settleLookups();
    });
}

bool GuardedWebPage::refusesSocket(const QUrl& url) const
{
    if (!m_onlyOrigin || !m_originlessFrame || !m_access.covers(webAddressOf(url)))
        return false;
    logLine(kTag + QStringLiteral("local address refused to a frame without an origin: ") + urlForLog(url));
    return true;
}

bool GuardedWebPage::refusedByProxy(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (url.host().isEmpty() ||
        !web_egress::refusedLately(url.host(), url.port(scheme == QLatin1String("https") ? 443 : 80)))
        return false;
    m_heldBack.removeAll(url);
    refuseLocal(url, true);
    return true;
}

bool GuardedWebPage::holdFinish()
{
    if (m_finishHeld)
        return true;
    const bool reload = m_missedPublic && m_reloads < kMaxLookupReloads;
    if (m_lookingUp.isEmpty() && !reload) {
        m_missedPublic = false;
        return false;
    }
    m_finishHeld = true;
    // Not from inside the load's own report.
    if (m_lookingUp.isEmpty())
        postToMain(this, [this] { settleLookups(); });
    return true;
}

void GuardedWebPage::settleLookups()
{
    if (!m_finishHeld || !m_lookingUp.isEmpty())
        return;
    m_finishHeld = false;
    if (m_missedPublic && m_reloads < kMaxLookupReloads) {
        ++m_reloads;
        m_missedPublic = false;
        triggerAction(QWebEnginePage::Reload);
        return;
    }
    m_missedPublic = false;
    emit finishedAfterLookups();
}

void GuardedWebPage::refuseLocal(const QUrl& url, bool isMainFrame)
{
    logLine(kTag + QStringLiteral("local address refused: ") + urlForLog(url));
    if (!isMainFrame)
        return;
    if (m_access.refused)
        m_access.refused(url);
    emit navigationRefused(localAddressRefusedText(url));
}

QWebEnginePage* GuardedWebPage::createWindow(WebWindowType)
{
    return nullptr;
}

void GuardedWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&)
{
    // A page's console stays the page's own.
}

// --- WebPageHost ------------------------------------------------------------------------

const QString& WebPageHost::userAgent()
{
    static const QString ua = QStringLiteral(
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
        "Safari/605.1.15");
    return ua;
}

WebPageHost::WebPageHost(QObject* parent) : QObject(parent) {}

WebPageHost::~WebPageHost()
{
    m_waiting.clear();
    for (QWebEnginePage* page : std::as_const(m_live)) {
        delete m_views.take(page);
        delete page;
    }
    m_live.clear();
    for (const QPointer<QObject>& released : std::as_const(m_released))
        delete released.data();
    delete m_private;
    delete m_persistent;
}

QWebEngineProfile* WebPageHost::profile(WebProfileKind kind)
{
    if (kind == WebProfileKind::Private) {
        if (!m_private) {
            web_egress::routeEngineThroughProxy();
            m_private = new QWebEngineProfile();
            m_private->setHttpCacheType(QWebEngineProfile::NoCache);
            m_private->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
            applyContentRules(m_private);
        }
        return m_private;
    }
    if (!m_persistent) {
        // A folder of its own: a QML profile must never share it.
        const QString storage = paths::dataRoot() + QStringLiteral("/web-connections");
        paths::ensurePrivateDir(storage);
        web_egress::routeEngineThroughProxy();
        m_persistent = new QWebEngineProfile(QStringLiteral("connections"));
        m_persistent->setPersistentStoragePath(storage);
        m_persistent->setCachePath(paths::cacheRoot() + QStringLiteral("/web-connections"));
        m_persistent->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
        applyContentRules(m_persistent);
        trackCookies(m_persistent);
    }
    return m_persistent;
}

QWebEngineProfile* WebPageHost::approvedPageProfile(const LocalAccess& access)
{
    // Off the record; deleted after its page, or with the host.
    auto* profile = new QWebEngineProfile(this);
    profile->setHttpCacheType(QWebEngineProfile::NoCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    applyContentRules(profile);
    if (!access.allowed)
        profile->setUrlRequestInterceptor(new ApprovedOriginGuard(access, profile));
    return profile;
}

void WebPageHost::trackCookies(QWebEngineProfile* profile)
{
    QWebEngineCookieStore* store = profile->cookieStore();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
        m_cookies.removeIf([&](const QNetworkCookie& c) { return sameCookie(c, cookie); });
        m_cookies.append(cookie);
    });
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
        m_cookies.removeIf([&](const QNetworkCookie& c) { return sameCookie(c, cookie); });
    });
    store->loadAllCookies();
}

QList<QNetworkCookie> WebPageHost::persistentCookies() const
{
    return m_cookies;
}

QList<qint64> WebPageHost::rendererProcesses()
{
    struct Proc {
        qint64 parent = 0;
        QByteArray type; // the --type= of its command line
    };
    QHash<qint64, Proc> procs;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks, so read after its ')'.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (rest.size() < 2 || rest.at(0) == "Z")
            continue;
        Proc proc{rest.at(1).toLongLong(), {}};
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly)) {
            const QByteArray args = cmdline.readAll();
            const qsizetype at = args.indexOf("--type=");
            if (at >= 0)
                proc.type = args.mid(at + 7, args.indexOf('\0', at) - at - 7);
        }
        procs.insert(pid, proc);
    }
    // A renderer is forked by a zygote without a new command line: it shows as a zygote
    // whose parent is a zygote. Either way it descends from this process.
    const qint64 self = QCoreApplication::applicationPid();
    QList<qint64> mine;
    for (auto it = procs.cbegin(); it != procs.cend(); ++it) {
        const bool renderer = it->type == "renderer" ||
                              (it->type == "zygote" && procs.value(it->parent).type == "zygote");
        if (!renderer)
            continue;
        for (qint64 p = it->parent; p > 1; p = procs.value(p).parent) {
            if (p == self) {
                mine.append(it.key());
                break;
            }
        }
    }
    return mine;
}

void WebPageHost::requestPage(WebProfileKind kind, QSize viewSize, QObject* owner, PageReady ready, LocalAccess access)
{
    m_waiting.push_back({kind, viewSize, QPointer<QObject>(owner), std::move(ready), std::move(access)});
    if (!m_pumpQueued) {
        m_pumpQueued = true;
        postToMain(this, [this] {
            m_pumpQueued = false;
            pump();
        });
    }
}

void WebPageHost::pump()
{
    while (m_live.size() < kMaxLivePages && !m_waiting.empty()) {
        Waiting next = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (!next.owner)
            continue;
        QWebEngineProfile* pageProfile = profile(next.kind);
        // A page that may reach a local address answers the proxy's question for it: in a
        // profile of its own, so that no other page learns the answer.
        const bool ownProfile = next.kind == WebProfileKind::Private && (next.access.allowed || next.access.origin);
        if (ownProfile)
            pageProfile = approvedPageProfile(next.access);
        auto* page = new GuardedWebPage(pageProfile, this);
        page->setLocalAccess(next.access);
        if (ownProfile)
            connect(page, &QObject::destroyed, pageProfile, &QObject::deleteLater);
        HiddenPage hidden{page, nullptr};
        if (!next.size.isEmpty()) {
            hidden.view = new QWebEngineView();
            hidden.view->setAttribute(Qt::WA_DontShowOnScreen);
            hidden.view->setPage(page);
            hidden.view->resize(next.size);
            hidden.view->show();
            m_views.insert(page, hidden.view);
        }
        m_live.append(page);
        emit pageCreated(page);
        next.ready(hidden);
    }
}

void WebPageHost::releasePage(QWebEnginePage* page)
{
    if (!page || !m_live.removeOne(page))
        return;
    m_released.removeIf([](const QPointer<QObject>& p) { return p.isNull(); });
    if (auto* guarded = qobject_cast<GuardedWebPage*>(page))
        guarded->withdrawLocalAccess();
    if (const qint64 pid = page->renderProcessPid(); pid > 0)
        postAfter(kRendererGraceMs, this, [this, pid] { endLeftoverRenderer(pid); });
    if (QWebEngineView* view = m_views.take(page)) {
        view->hide();
        view->deleteLater();
        m_released.append(view);
    }
    page->disconnect();
    page->deleteLater();
    m_released.append(page);
    pump();
}

void WebPageHost::endLeftoverRenderer(qint64 pid)
{
    for (QWebEnginePage* page : std::as_const(m_live)) {
        if (page->renderProcessPid() == pid)
            return;
    }
    if (!rendererProcesses().contains(pid))
        return;
    logLine(kTag + QStringLiteral("renderer ") + QString::number(pid) + QStringLiteral(" outlived its page; ended"));
    ::kill(pid_t(pid), SIGKILL);
}

QString WebPageHost::wrapScript(const QString& body)
{
    return QStringLiteral("(function () { try { return { ok: true, value: (function () {\n") + body +
           QStringLiteral("\n})() }; } catch (e) { return { ok: false, error: String(e) }; } })()");
}

void WebPageHost::runScript(QWebEnginePage* page, const QString& body, ScriptDone done)
{
    page->runJavaScript(wrapScript(body), QWebEngineScript::ApplicationWorld, [done](const QVariant& result) {
        const QVariantMap map = result.toMap();
        if (!map.contains(QStringLiteral("ok"))) {
            done(makeErr(QStringLiteral("JavaScript 未能执行")));
            return;
        }
        if (!map.value(QStringLiteral("ok")).toBool()) {
            done(makeErr(map.value(QStringLiteral("error")).toString()));
            return;
        }
        done(map.value(QStringLiteral("value")));
    });
}

void observePageLoad(QWebEnginePage* page, QObject* context, PageLoadListener* listener, const QString& requestId)
{
    auto* guarded = qobject_cast<GuardedWebPage*>(page);
    if (guarded) {
        QObject::connect(guarded, &GuardedWebPage::navigationRefused, context, [listener, requestId](const QString& reason) {
            listener->pageDidFail(requestId, reason, true, QString());
        });
        QObject::connect(guarded, &GuardedWebPage::leftForAnotherSite, context, [listener, requestId](const QUrl& url) {
            const QString text = leftForAnotherSiteText(url);
            listener->pageDidFail(requestId, text, true, text);
        });
        QObject::connect(guarded, &GuardedWebPage::finishedAfterLookups, context,
                         [listener, requestId] { listener->pageDidFinish(requestId); });
    }
    // The problem of the certificate the engine refuses, named when its load fails.
    auto certificate = std::make_shared<QString>();
    QObject::connect(page, &QWebEnginePage::certificateError, context,
                     [certificate](const QWebEngineCertificateError& error) { *certificate = certificateErrorWords(error); });
    QObject::connect(page, &QWebEnginePage::loadingChanged, context,
                     [page, listener, requestId, certificate,
                      guarded = QPointer<GuardedWebPage>(guarded)](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            if (!guarded || !guarded->holdFinish())
                listener->pageDidFinish(requestId);
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus: {
            // The proxy's refusal (a 403 of its own, or a tunnel it did not open) is no page of the site's.
            const bool proxyRefusal =
                (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain && info.errorCode() == 403) ||
                (info.errorDomain() == QWebEngineLoadingInfo::ConnectionErrorDomain && info.errorCode() == kTunnelFailedError);
            if (guarded && proxyRefusal && guarded->refusedByProxy(info.url()))
                break;
            // A navigation held back for a lookup goes on by itself once the lookup is done: its
            // own end, aborted, is none. (It may report nothing: then the failure of the load
            // after it is that load's own.)
            if (guarded && guarded->takeHeldBack(info.url()) && info.errorCode() == kAbortedError)
                break;
            // A server's error page is still a page that finished loading.
            if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain) {
                if (!guarded || !guarded->holdFinish())
                    listener->pageDidFinish(requestId);
                break;
            }
            const bool provisional = info.errorDomain() == QWebEngineLoadingInfo::ConnectionErrorDomain ||
                                     info.errorDomain() == QWebEngineLoadingInfo::DnsErrorDomain ||
                                     info.errorDomain() == QWebEngineLoadingInfo::CertificateErrorDomain;
            // The engine refuses a redirect to a non-web address by itself; say what that means.
            if (info.errorCode() == kUnsafeRedirectError) {
                listener->pageDidFail(requestId, QStringLiteral("拒绝重定向到非网页地址"), true, QString());
                break;
            }
            const QString error = info.errorString().isEmpty()
                                      ? QStringLiteral("网页加载失败 (") + QString::number(info.errorCode()) + QLatin1Char(')')
                                      : info.errorString();
            // The engine's reason, in the words every network failure is said in.
            listener->pageDidFail(requestId, error, provisional, pageLoadFailureText(info, std::exchange(*certificate, {})));
            break;
        }
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            // Stopped with no document of its own (a reply without content, say): nothing to read.
            if (guarded && guarded->takeHeldBack(info.url()))
                break;
            if (page->url().isEmpty() || page->url() == QUrl(QStringLiteral("about:blank")))
                listener->pageDidFail(requestId, emptyPageText(), true, QString());
            break;
        default:
            break;
        }
    });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, context,
                     [listener, requestId](QWebEnginePage::RenderProcessTerminationStatus, int) {
                         listener->renderProcessGone(requestId);
                     });
}

QTimer* startDeadline(QObject* owner, int ms, std::function<void()> fired)
{
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(fired));
    timer->start(ms);
    return timer;
}

QString emptyPageText()
{
    return QStringLiteral("网页没有内容");
}

QString leftForAnotherSiteText(const QUrl& url)
{
    return QStringLiteral("网页跳转到了其他网站（") + urlForLog(url) + QStringLiteral("），只能读取允许访问的网站");
}

QString rendererGoneText()
{
    return QStringLiteral("网页渲染进程意外退出");
}

QString requestSuffix(const QString& requestId)
{
    return QStringLiteral(" [Request: ") + escapedForLog(requestId) + QLatin1Char(']');
}

QString secondsText(double seconds)
{
    QString text = QString::number(seconds, 'g', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

bool cookieDomainMatches(const QString& host, const QString& cookieDomain)
{
    QString domain = cookieDomain.toLower();
    if (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    const QString h = host.toLower();
    if (domain.isEmpty() || h.isEmpty())
        return false;
    if (h == domain)
        return true;
    // A suffix match counts only for host names, never inside an IP address.
    return h.endsWith(QLatin1Char('.') + domain) && QHostAddress(h).isNull();
}

QString jsonLiteral(const QVariant& value)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    if (json.isArray())
        return QString::fromUtf8(QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact));
    if (json.isObject())
        return QString::fromUtf8(QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact));
    // A scalar: wrap it in an array and take the element's text back out.
    const QByteArray arr = QJsonDocument(QJsonArray{json}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(arr.mid(1, arr.size() - 2));
}

} // namespace tegu
