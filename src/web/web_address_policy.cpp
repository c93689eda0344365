/*
 * Judges whether a host or address is local. A host is judged by its spelling first; where that
 * decides nothing, its name is looked up and the verdict kept for a minute, so that a later
 * question can be answered at once without a lookup. The list of hosts counted as public sits
 * behind a mutex because other threads read it, while the verdict cache has no lock and belongs to
 * the main thread. Replacing or emptying that list also clears the cache, since the verdicts were
 * reached with it.
 */
#include "web/web_address_policy.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "web/web_lookup.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QMutex>

namespace tegu {

namespace {
// Read by the engine's proxy on its own thread too.
QMutex& publicHostsMutex()
{
    static QMutex mutex;
    return mutex;
}
QStringList& publicHostsList()
{
    static QStringList hosts;
    return hosts;
}
bool isPublicForTests(const QString& host)
{
    QMutexLocker lock(&publicHostsMutex());
    return publicHostsList().contains(host);
}

// Verdicts of the lookups done here (main thread): pages ask them for every request.
constexpr qint64 kVerdictLifetimeMs = 60000;
constexpr qsizetype kMaxVerdicts = 1024;
struct Verdict {
    bool local = false;
    QDeadlineTimer expiry;
};
QHash<QString, Verdict>& verdicts()
{
    static QHash<QString, Verdict> known;
    return known;
}

void rememberVerdict(const QString& host, bool local)
{
    QHash<QString, Verdict>& known = verdicts();
    // Expired entries go first. Only if 1024 live ones remain is the whole cache dropped, which
    // costs new lookups but gives no wrong verdict.
    if (known.size() >= kMaxVerdicts) {
        known.removeIf([](const QHash<QString, Verdict>::iterator& it) { return it->expiry.hasExpired(); });
        if (known.size() >= kMaxVerdicts)
            known.clear();
    }
    known.insert(host, {local, QDeadlineTimer(kVerdictLifetimeMs)});
}
} // namespace

bool isLocalAddress(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also an IPv4 address written as IPv6
    if (isV4) {
        const auto in = [v4](quint32 net, int bits) { return (v4 >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x00000000, 8)       // "this network", 0.0.0.0 reaches this machine
               || in(0x0A000000, 8)    // 10/8
               || in(0x64400000, 10)   // 100.64/10, shared
               || in(0x7F000000, 8)    // loopback
               || in(0xA9FE0000, 16)   // link-local
               || in(0xAC100000, 12)   // 172.16/12
               || in(0xC0A80000, 16)   // 192.168/16
               || in(0xE0000000, 4)    // multicast
               || v4 == 0xFFFFFFFF;    // broadcast
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return true; // not an internet address at all
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    return address.isLoopback() || address == QHostAddress(QHostAddress::AnyIPv6)
           || (v6[0] & 0xFE) == 0xFC                       // fc00::/7, unique local
           || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80)    // fe80::/10, link-local
           || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0xC0)    // fec0::/10, site-local
           || v6[0] == 0xFF;                               // multicast
}

bool isLocalTarget(const QHostAddress& address)
{
    return isLocalAddress(address) && !isPublicForTests(address.toString());
}

std::optional<bool> literalHostIsLocal(const QString& host)
{
    QString name = host.toLower();
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    // A trailing dot only marks a name as fully qualified, so "LOCALHOST." is judged like
    // "localhost".
    while (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    if (isPublicForTests(name))
        return false;
    const QHostAddress address(name);
    if (address.isNull())
        return std::nullopt;
    return isLocalAddress(address);
}

void checkHostIsLocal(const QString& host, QObject* context, std::function<void(bool local)> done)
{
    if (const std::optional<bool> known = literalHostIsLocal(host)) {
        // Posted even though the verdict is ready, so that callers see one order of events on both
        // paths.
        postToMain(context, [done = std::move(done), local = *known] { done(local); });
        return;
    }
    const QString name = host.toLower();
    web_lookup::lookUp(host, context, [name, done = std::move(done)](const web_lookup::Answer& answer) {
        bool local = false;
        for (const QHostAddress& address : answer.addresses)
            local = local || isLocalTarget(address);
        // A name without an answer in time is not remembered: it may answer later.
        if (answer.answered)
            rememberVerdict(name, local);
        done(local);
    });
}

std::optional<bool> knownHostIsLocal(const QString& host)
{
    if (const std::optional<bool> literal = literalHostIsLocal(host))
        return literal;
    // Lower case here and in checkHostIsLocal, or a name spelled differently would miss its entry.
    const auto it = verdicts().constFind(host.toLower());
    if (it == verdicts().constEnd() || it->expiry.hasExpired())
        return std::nullopt;
    return it->local;
}

bool LocalAccess::covers(const QUrl& address) const
{
    if (allowed)
        return true;
    if (!origin)
        return false;
    // Fills in the scheme's default port, so an https address without a port equals the same one
    // with 443.
    const auto port = [](const QUrl& url) {
        const QString scheme = url.scheme().toLower();
        return url.port(scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443 : 80);
    };
    return address.scheme().compare(origin->scheme(), Qt::CaseInsensitive) == 0 &&
           address.host().compare(origin->host(), Qt::CaseInsensitive) == 0 && port(address) == port(*origin);
}

QString localAddressRefusedText(const QUrl& address)
{
    return QStringLiteral("未经允许不能访问本机或内网地址: ") + urlForLog(address);
}

} // namespace tegu

namespace tegu {

// Verdicts found under other rules go with them.
ScopedPublicHosts::ScopedPublicHosts(QStringList hosts)
{
    {
        QMutexLocker lock(&publicHostsMutex());
        publicHostsList() = std::move(hosts);
    }
    // The mutex does not cover the cache, so this object has to be made and destroyed on the main
    // thread.
    verdicts().clear();
}

ScopedPublicHosts::~ScopedPublicHosts()
{
    {
        QMutexLocker lock(&publicHostsMutex());
        // Empties the list instead of restoring an earlier one, so two such objects must not
        // overlap.
        publicHostsList().clear();
    }
    verdicts().clear();
}

} // namespace tegu
