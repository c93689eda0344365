/*
 * Tests hosts against the ignore list and converts the proxy setting to and from JSON.
 * shouldBypass does not look at isEnabled, so its caller checks that itself.
 */
#include "state/network_proxy.h"

#include "platform/text.h"
#include "state/enum_table.h"
#include "state/json_codec.h"

namespace tegu {

bool NetworkProxy::shouldBypass(const QString& host) const
{
    if (ignoreList.isEmpty())
        return false;
    // Empty pieces of "a,,b" are dropped here, but a piece of blanks survives and trims to an
    // empty entry, which equals only an empty host.
    const QStringList pieces = ignoreList.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return false;
    const QString lowerHost = host.toLower();
    for (const QString& piece : pieces) {
        // blanks and tabs only: a line break stays part of its entry
        const QString entry = text::trimWhitespace(piece).toLower();
        if (lowerHost == entry)
            return true;
        // For "*.example.com" rest is "example.com": "example.com" and "api.example.com" match,
        // while "myexample.com" does not, since the dot belongs to the compared suffix.
        if (entry.startsWith(QLatin1String("*."))) {
            const QString rest = entry.mid(2);
            if (lowerHost == rest || lowerHost.endsWith(QLatin1Char('.') + rest))
                return true;
        }
    }
    return false;
}

TEGU_RAW_VALUES(NetworkProxy::ProxyType, {http, "HTTP"}, {https, "HTTPS"}, {socks5, "SOCKS5"});

QString NetworkProxy::rawValue(ProxyType type) { return rawValueOf(type); }
std::optional<NetworkProxy::ProxyType> NetworkProxy::proxyTypeFromRaw(const QString& raw)
{
    return caseOfRaw<ProxyType>(raw);
}
QList<NetworkProxy::ProxyType> NetworkProxy::allProxyTypes() { return casesOf<ProxyType>(); }

Result<NetworkProxy, QString> NetworkProxy::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("NetworkProxy"));
    NetworkProxy p;
    p.isEnabled = r.boolean("isEnabled");
    p.proxyType = r.enumeration<ProxyType>("proxyType", proxyTypeFromRaw);
    p.address = r.string("address");
    // Kept as text, so a port that is no number does not fail the record; parseProxyPort judges it
    // later.
    p.port = r.string("port");
    p.ignoreList = r.string("ignoreList");
    if (!r.ok())
        return makeErr(r.error());
    return p;
}

QJsonObject NetworkProxy::toJson() const
{
    json::Writer w(QStringLiteral("NetworkProxy"));
    w.put("isEnabled", isEnabled);
    w.put("proxyType", rawValue(proxyType));
    w.put("address", address);
    w.put("port", port);
    w.put("ignoreList", ignoreList);
    return w.take();
}

} // namespace tegu
