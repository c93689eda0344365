/*
 * Carries a login into a page, reads it back out of one, and erases it from the persistent
 * profile. Cookies go through the profile's cookie store, while local storage can only be reached
 * by a script running in a document of the site's origin. Injecting therefore writes the cookies
 * first, then registers a script for the documents created later, and only then tells the caller
 * to load. Reading and erasing take the cookies from the host's list for the persistent profile
 * and run a script for the storage. The work is asynchronous, so pages and the service itself are
 * held by guarded pointers where they may go away in between.
 */
#include "web/web_connection_service.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/helpers.h"
#include "web/web_page_host.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <memory>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[WebConnection] ");

// Writes the cookies one by one; each waits until the store reports it (or a short bound).
struct CookieWriter : std::enable_shared_from_this<CookieWriter> {
    // The writer is owned by the handlers it connects: their shared pointers keep it alive between
    // two cookies, and it goes once they are gone.
    QPointer<QWebEngineCookieStore> store;
    QList<QNetworkCookie> cookies;
    int next = 0;
    std::function<void()> done;
    QMetaObject::Connection added;
    QTimer* bound = nullptr;
    // Receiver of both connections and parent of the timer. When it is destroyed the writing stops
    // and `done` is not called.
    QPointer<QObject> context;

    // Ends the wait for the previous cookie, then writes the next one or finishes. It is entered
    // once from injectConnection and after that by whichever comes first, the store's report or
    // the timer.
    void writeNext()
    {
        // Both ways of being called again are shut off first, or a late report of the previous
        // cookie could skip the wait for the next one.
        QObject::disconnect(added);
        if (bound)
            bound->stop();
        // A store that has gone ends the writing as if it were complete. With no cookies the first
        // call lands here, so `done` then runs before injectConnection returns.
        if (!store || next >= cookies.size()) {
            if (bound)
                bound->deleteLater();
            bound = nullptr;
            auto finish = std::move(done);
            if (context && finish)
                finish();
            return;
        }
        const QNetworkCookie cookie = cookies.at(next++);
        auto self = shared_from_this();
        added = QObject::connect(store, &QWebEngineCookieStore::cookieAdded, context,
                                 [self, cookie](const QNetworkCookie& stored) {
                                     // Other cookies may be stored in the same profile meanwhile,
                                     // so a report counts only if name and value are those just
                                     // written.
                                     if (stored.name() == cookie.name() && stored.value() == cookie.value())
                                         self->writeNext();
                                 });
        if (!bound) {
            bound = new QTimer(context);
            bound->setSingleShot(true);
            QObject::connect(bound, &QTimer::timeout, context, [self] { self->writeNext(); });
        }
        // Restarted for each cookie: three cookies that are never reported delay `done` by about
        // three seconds in all.
        bound->start(WebConnectionService::kCookieStoreWaitMs);
        // Comes last, when the listener and the timer are already in place, so the report cannot
        // be missed.
        store->setCookie(cookie);
    }
};
} // namespace

WebConnectionService::WebConnectionService(WebPageHost& host, QObject* parent) : QObject(parent), m_host(host) {}

QString WebConnectionService::originOf(const QString& siteAddress)
{
    const std::optional<QUrl> url = httpURL(siteAddress);
    if (!url)
        return {};
    QString origin = url->scheme().toLower() + QStringLiteral("://") + url->host(QUrl::FullyEncoded).toLower();
    const int defaultPort = url->scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    if (url->port() != -1 && url->port() != defaultPort)
        origin += QLatin1Char(':') + QString::number(url->port());
    return origin;
}

QString WebConnectionService::localStorageInjectionScript(const QString& origin, const QMap<QString, QString>& items)
{
    // Becomes an object literal in the script, whose keys are then written one by one.
    QVariantMap map;
    for (auto it = items.cbegin(); it != items.cend(); ++it)
        map.insert(it.key(), it.value());
    // Only the connection's own site receives the values, never the blank page before it.
    return QStringLiteral("(function () {\n"
                          "    if (location.origin !== ") +
           jsonLiteral(origin) +
           QStringLiteral(") return;\n"
                          "    try {\n"
                          "        var items = ") +
           jsonLiteral(map) +
           QStringLiteral(";\n"
                          "        Object.keys(items).forEach(function (key) { localStorage.setItem(key, items[key]); });\n"
                          "    } catch (e) {\n"
                          "        console.error('Failed to inject localStorage:', e);\n"
                          "    }\n"
                          "})();");
}

QString WebConnectionService::localStorageReadScript()
{
    // Empty values and values over 10000 units are skipped without counting towards the 1000
    // items, so more than 1000 keys may be looked at. An exception yields the text of an empty
    // object, which the caller reads as no items.
    return QStringLiteral("try {\n"
                          "    var items = {};\n"
                          "    var count = 0;\n"
                          "    for (var i = 0; i < localStorage.length && count < ") +
           QString::number(kMaxLocalStorageItems) +
           QStringLiteral("; i++) {\n"
                          "        var key = localStorage.key(i);\n"
                          "        if (!key) continue;\n"
                          "        var value = localStorage.getItem(key);\n"
                          "        if (value && value.length <= ") +
           QString::number(kMaxLocalStorageValueLength) +
           QStringLiteral(") { items[key] = value; count++; }\n"
                          "    }\n"
                          "    return JSON.stringify(items);\n"
                          "} catch (e) {\n"
                          "    console.error('Failed to extract localStorage:', e);\n"
                          "    return JSON.stringify({});\n"
                          "}");
}

void WebConnectionService::injectConnection(QWebEnginePage* page, const WebsiteConnection& connection,
                                            std::function<void()> done)
{
    auto writer = std::make_shared<CookieWriter>();
    writer->store = page->profile()->cookieStore();
    writer->cookies = connection.cookies;
    writer->context = this;
    // The page may be destroyed while the cookies are being written. Its storage is then skipped,
    // but `done` still runs.
    QPointer<QWebEnginePage> target(page);
    const QString domain = connection.domain;
    const QMap<QString, QString> items = connection.localStorage;
    writer->done = [target, domain, items, done = std::move(done)] {
        if (!items.isEmpty() && target) {
            const QString origin = originOf(domain);
            if (origin.isEmpty()) {
                logLine(kTag + QStringLiteral("Failed to inject localStorage: 网站地址无效"));
            } else {
                QWebEngineScript script;
                script.setName(QStringLiteral("connection-storage"));
                // Runs before the page's own scripts, so they already find the login at their
                // first look into local storage.
                script.setInjectionPoint(QWebEngineScript::DocumentCreation);
                // Keeps the script's variables apart from the page's, while local storage is
                // shared because it belongs to the origin.
                script.setWorldId(QWebEngineScript::ApplicationWorld);
                script.setRunsOnSubFrames(false);
                script.setSourceCode(localStorageInjectionScript(origin, items));
                target->scripts().insert(script);
                logLine(kTag + QStringLiteral("Successfully injected localStorage for ") + domain);
            }
        }
        // Called whether or not the storage could be registered. The caller must not load earlier,
        // as the script only affects documents created after its registration.
        done();
    };
    writer->writeNext();
}

void WebConnectionService::extractConnection(QWebEnginePage* page, const QString& siteAddress,
                                             std::function<void(Captured)> done)
{
    Captured captured;
    const std::optional<QUrl> site = httpURL(siteAddress);
    // The host's cookie list describes the persistent profile only. For a page of another profile
    // the cookies stay empty and just the storage is read.
    if (site && page->profile() == m_host.profile(WebProfileKind::Persistent)) {
        const QString host = site->host(QUrl::FullyEncoded);
        for (const QNetworkCookie& cookie : m_host.persistentCookies()) {
            if (cookieDomainMatches(host, cookie.domain()))
                captured.cookies.append(cookie);
        }
    }
    QPointer<WebConnectionService> self(this);
    WebPageHost::runScript(page, localStorageReadScript(),
                           [self, captured, done = std::move(done)](const Result<QVariant, QString>& result) mutable {
                               // If the service is destroyed before the script answers, `done` is
                               // never called.
                               if (!self)
                                   return;
                               if (result.isErr()) {
                                   logLine(kTag + QStringLiteral("Failed to extract localStorage: ")
                                           + escapedForLog(result.error()));
                               } else if (result.value().typeId() == QMetaType::QString) {
                                   const QJsonDocument doc =
                                       QJsonDocument::fromJson(result.value().toString().toUtf8());
                                   // All or nothing: a single value that is not text leaves the
                                   // storage empty, while the cookies are still delivered.
                                   bool allText = doc.isObject();
                                   const QJsonObject object = doc.object();
                                   for (auto it = object.begin(); allText && it != object.end(); ++it)
                                       allText = it.value().isString();
                                   if (allText) {
                                       for (auto it = object.begin(); it != object.end(); ++it)
                                           captured.localStorage.insert(it.key(), it.value().toString());
                                       logLine(kTag + QStringLiteral("Extracted ") +
                                               QString::number(captured.localStorage.size()) +
                                               QStringLiteral(" localStorage items"));
                                   }
                               }
                               done(std::move(captured));
                           });
}

void WebConnectionService::removeSiteData(const WebsiteConnection& connection, std::function<void()> done)
{
    QWebEngineProfile* profile = m_host.profile(WebProfileKind::Persistent);
    QWebEngineCookieStore* store = profile->cookieStore();
    const std::optional<QUrl> site = httpURL(connection.domain);
    // Stays empty for an address that is not http or https. No cookie is then matched by domain,
    // and only those stored in the connection are deleted.
    const QString host = site ? site->host(QUrl::FullyEncoded) : QString();
    int removed = 0;
    for (const QNetworkCookie& cookie : m_host.persistentCookies()) {
        if (!host.isEmpty() && cookieDomainMatches(host, cookie.domain())) {
            store->deleteCookie(cookie);
            ++removed;
        }
    }
    for (const QNetworkCookie& cookie : connection.cookies)
        store->deleteCookie(cookie);
    logLine(kTag + QStringLiteral("Removed ") + QString::number(removed) + QStringLiteral(" cookies"));

    const QString origin = originOf(connection.domain);
    if (origin.isEmpty()) {
        // Posted, so that `done` does not run inside this call, just as on the path through the
        // page.
        postToMain(this, std::move(done));
        return;
    }
    // A blank document of that origin, made here without a request to the site, clears it.
    auto* page = new QWebEnginePage(profile, this);
    connect(page, &QWebEnginePage::loadFinished, this, [page, done = std::move(done)](bool) mutable {
        // Loading may be reported more than once. The first report moves `done` on to the script,
        // and a later one stops here.
        if (!done)
            return;
        WebPageHost::runScript(page, QStringLiteral("localStorage.clear(); return true;"),
                               [page, done = std::move(done)](const Result<QVariant, QString>& result) {
                                   if (result.isErr())
                                       logLine(kTag + QStringLiteral("Failed to clear localStorage: ")
                                           + escapedForLog(result.error()));
                                   page->deleteLater();
                                   done();
                               });
    });
    // The base address gives the blank document the site's origin, which decides whose storage is
    // cleared. It is set after the handler is connected, so the end of loading is not missed.
    page->setHtml(QStringLiteral("<html></html>"), QUrl(origin + QLatin1Char('/')));
}

} // namespace tegu
