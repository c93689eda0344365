#pragma once
// Which hosts the web services may reach for a model: loopback, private and link-local
// addresses (a local admin page, a router, a service on this machine) only with the user's
// approval. Names are judged by the addresses they resolve to, and every redirect again.

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>

class QObject;

namespace tegu {

// What one request may reach, and who hears of a refused address.
struct LocalAccess {
    bool allowed = false; // every local address (the application's own loads)
    // Runs on the main thread when a local address was refused, before the request fails.
    std::function<void(const QUrl& address)> refused;
    // Else this one origin (scheme, host, port), as a user's approval named it: another
    // local service on the same machine is another origin and asks for its own.
    std::optional<QUrl> origin;

    static LocalAccess allow() { return {true, {}, {}}; }
    // An address the access lets through without judging its host.
    bool covers(const QUrl& address) const;
};

// Loopback, private, shared, link-local, unspecified, broadcast and multicast addresses
// (an IPv4 address written as IPv6 counts as itself).
bool isLocalAddress(const QHostAddress& address);
// The same, but an address a test counts as public is not (any thread).
bool isLocalTarget(const QHostAddress& address);
// The verdict on a host that needs no lookup: an address literal or a "localhost" name.
// Nothing for other names.
std::optional<bool> literalHostIsLocal(const QString& host);
// Whether any address the host resolves to is local; `done` runs once on `context`'s thread
// (the caller's), never before this returns, unless `context` went first. A name that does
// not resolve (in time) counts as not local: the request then fails on its own.
void checkHostIsLocal(const QString& host, QObject* context, std::function<void(bool local)> done);
// The verdict on a host known now: a literal's, or a name's that a lookup here found in the
// last minute. Nothing for other names.
std::optional<bool> knownHostIsLocal(const QString& host);
// The failure text of a refused address.
QString localAddressRefusedText(const QUrl& address);

// Test aid: while alive, these addresses count as public, written as literals or found by a
// lookup (a loopback server then stands for a remote site, to show what happens at its
// redirects and to the names its pages use).
class ScopedPublicHosts {
public:
    explicit ScopedPublicHosts(QStringList hosts);
    ~ScopedPublicHosts();
    ScopedPublicHosts(const ScopedPublicHosts&) = delete;
    ScopedPublicHosts& operator=(const ScopedPublicHosts&) = delete;
};

} // namespace tegu
