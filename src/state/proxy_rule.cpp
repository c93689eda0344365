/*
 * Turns the stored proxy setting into a decision for one URL. storedProxyFor runs the whole path:
 * readProxySetting decodes the record, proxyRule tests host and scheme, settingProxy builds the
 * choice and toQt converts it. nullopt means direct, so an unreadable record acts like a missing
 * one.
 */
#include "state/proxy_rule.h"

#include "platform/user_defaults.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace tegu {

int ProxyChoice::effectivePort() const
{
    if (port)
        return *port;
    return type == NetworkProxy::ProxyType::socks5 ? 1080 : 8080;
}

QNetworkProxy ProxyChoice::toQt() const
{
    // The HTTPS kind also becomes an HttpProxy: it differs in the URL scheme proxyRule asks for,
    // not in how Qt talks to the proxy.
    const auto qtType = type == NetworkProxy::ProxyType::socks5 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy;
    return QNetworkProxy(qtType, address, quint16(effectivePort()));
}

QString ProxyChoice::key() const
{
    // Uses the effective port, so an HTTP proxy with no port and one with 8080 at the same address
    // share a key.
    return typeName() + QLatin1Char('|') + address + QLatin1Char('|') + QString::number(effectivePort());
}

std::optional<quint16> parseProxyPort(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    if (!re.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // "+80" gives 80; "-5" passes the pattern but fails the range, and digits too long for a
    // qlonglong clear ok.
    const qlonglong n = text.toLongLong(&ok);
    if (!ok || n < 1 || n > 65535)
        return std::nullopt;
    return quint16(n);
}

std::optional<NetworkProxy> readProxySetting(const UserDefaults& store)
{
    const auto bytes = store.data(QStringLiteral("networkProxy"));
    if (!bytes)
        return std::nullopt;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(*bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    auto proxy = NetworkProxy::fromJson(doc.object());
    if (proxy.isErr())
        return std::nullopt;
    return std::move(proxy).value();
}

std::optional<ProxyChoice> settingProxy(const std::optional<NetworkProxy>& setting)
{
    if (!setting || !setting->isEnabled)
        return std::nullopt;
    ProxyChoice choice;
    choice.type = setting->proxyType;
    choice.address = setting->address;
    choice.portText = setting->port;
    choice.port = parseProxyPort(setting->port);
    return choice;
}

std::optional<ProxyChoice> proxyRule(const QUrl& url, const std::optional<NetworkProxy>& setting)
{
    if (!setting || !setting->isEnabled)
        return std::nullopt;
    const QString host = url.host();
    if (host.isEmpty() || setting->shouldBypass(host))
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    switch (setting->proxyType) {
    case NetworkProxy::ProxyType::http:
        if (scheme != QLatin1String("http"))
            return std::nullopt;
        break;
    case NetworkProxy::ProxyType::https:
        if (scheme != QLatin1String("https"))
            return std::nullopt;
        break;
    case NetworkProxy::ProxyType::socks5:
        break;
    }
    return settingProxy(setting);
}

QNetworkProxy storedProxyFor(const QUrl& url, const UserDefaults& store)
{
    const auto choice = proxyRule(url, readProxySetting(store));
    // NoProxy is named outright because a default-constructed QNetworkProxy would follow the
    // application-wide proxy instead.
    return choice ? choice->toQt() : QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace tegu
