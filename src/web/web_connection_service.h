#pragma once
// Moves a website login (cookies and local storage) between a stored connection and a
// live page. Both directions report no error to the caller; failures are only logged.

#include "state/memory_records.h"

#include <QMap>
#include <QNetworkCookie>
#include <QObject>
#include <functional>

class QWebEnginePage;

namespace tegu {

class WebPageHost;

class WebConnectionService : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLocalStorageItems = 1000;
    static constexpr int kMaxLocalStorageValueLength = 10000; // UTF-16 code units
    // How long one cookie may take to be reported as stored before the next is written.
    static constexpr int kCookieStoreWaitMs = 1000;

    struct Captured {
        QList<QNetworkCookie> cookies;
        QMap<QString, QString> localStorage;
    };

    explicit WebConnectionService(WebPageHost& host, QObject* parent = nullptr);

    // Stores the connection's cookies in the page's profile, one after another, then
    // registers its local storage to be written when a document of the connection's origin
    // is created. `done` runs on the main thread; the caller loads its page after it.
    void injectConnection(QWebEnginePage* page, const WebsiteConnection& connection, std::function<void()> done);

    // The cookies of `siteAddress` (RFC 6265 domain match on its host) that the page's
    // profile holds, and the local storage of the page's current document.
    void extractConnection(QWebEnginePage* page, const QString& siteAddress, std::function<void(Captured)> done);

    // Forgets a removed connection's login in the persistent profile: the cookies of its
    // site (RFC 6265 domain match on its host) and the ones it stored, and the local storage
    // of its origin. `done` runs on the main thread once the storage is cleared.
    void removeSiteData(const WebsiteConnection& connection, std::function<void()> done);

    // The origin ("https://host[:port]") of a connection's address, empty when it is not
    // an http or https address.
    static QString originOf(const QString& siteAddress);
    // The document-creation script that writes `items` when the document's origin is `origin`.
    static QString localStorageInjectionScript(const QString& origin, const QMap<QString, QString>& items);
    // The body of the script that reads the document's local storage as JSON text.
    static QString localStorageReadScript();

private:
    WebPageHost& m_host;
};

} // namespace tegu
