#pragma once
// Every connection of the browser engine goes through this small forward proxy on
// 127.0.0.1, judged where it is made: whatever asked for it (a page, a frame, any kind of
// worker, a redirect, a renderer that runs on after its page was let go). The proxy looks the
// name up itself (on the pages' own look-up pool, with a deadline), refuses loopback,
// private, link-local and other local addresses unless the connection carries the credential
// of a live grant that names that host and port (read then, with the addresses known), and
// connects to the very address it judged, so a second look-up cannot change it.
// It speaks CONNECT (https, wss) and plain requests with an absolute address (http); a
// refused request gets an error answer that says why. Its work runs on a thread of its own.
//
// The engine's proxy is process-wide: the login dialogs' pages go through it as well and
// reach public sites as before; a local site only through the grant of their page. A grant's
// credential is answered by its own page only, and the engine remembers an answer per
// profile: a page that may reach a local address has a profile of its own.

#include "web/web_address_policy.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <memory>

namespace tegu::web_egress {

// Bounds of the proxy: open client connections, a request head, the wait for an upstream
// connection, and what one direction may hold unsent before reading from the other pauses.
constexpr int kMaxConnections = 256;
constexpr int kMaxHeadBytes = 32 * 1024;
constexpr int kConnectTimeoutMs = 15000;
constexpr qint64 kMaxUnsentBytes = 256 * 1024;
// A connection that carries nothing either way this long is closed.
constexpr int kIdleTimeoutMs = 5 * 60 * 1000;

// Starts the proxy (once) and points the engine at it with loopback not bypassed. Must run
// before the engine starts (its first profile); later calls do nothing. False when the
// proxy could not listen: then the engine has no network at all (it is pointed at a proxy
// that refuses everything), never a direct one.
bool routeEngineThroughProxy();
// The proxy's port, 0 before it runs.
quint16 proxyPort();

// A grant of local addresses, given to one page: while it lives, the proxy lets through to the
// local origins it names (every one, for the application's own loads) only connections that
// carry its credential, which only that page answers when the proxy asks for it. A local
// address that some grant covers is asked for with a 407 whose realm names its host and port
// ("host port"); one that none covers is refused. When the grant ends, every connection made
// under it is closed.
class GrantToken {
public:
    virtual ~GrantToken() = default;
    virtual QString user() const = 0;
    virtual QString password() const = 0;
    // Whether the grant covers the host and port a proxy realm names.
    virtual bool coversRealm(const QString& realm) const = 0;
};
using Grant = std::shared_ptr<const GrantToken>;
// Null when `access` allows no local address.
Grant grantLocalAccess(const LocalAccess& access);
// The host and port of each origin; null for none.
Grant grantLocalOrigins(const QList<QUrl>& origins);
// Whether the proxy refused this host and port as a local address in the last seconds (a name
// whose answer turned local after a page's own check found it public, say). Any thread.
bool refusedLately(const QString& host, int port);

// Test aid: while alive, a connection that carries nothing this long is closed.
class ScopedIdleLimit {
public:
    explicit ScopedIdleLimit(int ms);
    ~ScopedIdleLimit();
    ScopedIdleLimit(const ScopedIdleLimit&) = delete;
    ScopedIdleLimit& operator=(const ScopedIdleLimit&) = delete;
};

// Test aid: while alive, a request head must come whole within this long (the connections
// accepted meanwhile).
class ScopedHeadLimit {
public:
    explicit ScopedHeadLimit(int ms);
    ~ScopedHeadLimit();
    ScopedHeadLimit(const ScopedHeadLimit&) = delete;
    ScopedHeadLimit& operator=(const ScopedHeadLimit&) = delete;
};

// The value of the Proxy-Authorization header that carries the grant's credential.
QByteArray proxyAuthorization(const Grant& grant);

} // namespace tegu::web_egress
