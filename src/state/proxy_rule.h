#pragma once
// The network proxy rule: whether one request goes through the user's proxy, and which.
// The one rule of every request that follows the stored "networkProxy" setting (model
// calls, media downloads).

#include "state/network_proxy.h"

#include <QNetworkProxy>
#include <QString>
#include <QUrl>
#include <optional>

namespace tegu {

class UserDefaults;

struct ProxyChoice {
    NetworkProxy::ProxyType type = NetworkProxy::ProxyType::http;
    QString address;
    QString portText;            // as stored, for the diagnostic line
    std::optional<quint16> port; // absent: the kind's default port

    QString typeName() const { return NetworkProxy::rawValue(type); }
    int effectivePort() const; // the port, else 8080 for HTTP(S) proxies and 1080 for SOCKS5
    QNetworkProxy toQt() const;
    // Distinguishes network managers: one per distinct proxy.
    QString key() const;
    bool operator==(const ProxyChoice&) const = default;
};

// A port text accepted as a port: an optional sign and digits only, from 1 to 65535.
std::optional<quint16> parseProxyPort(const QString& text);

// The setting stored under "networkProxy", read afresh; nullopt when absent or not a record.
std::optional<NetworkProxy> readProxySetting(const UserDefaults& store);

// An HTTP-type proxy serves http addresses, an HTTPS-type proxy https addresses, a SOCKS5
// proxy every address; hosts of the ignore list and addresses without a host go direct.
std::optional<ProxyChoice> proxyRule(const QUrl& url, const std::optional<NetworkProxy>& setting);

// The proxy an enabled setting names (the one proxyRule chooses wherever a proxy applies);
// nullopt when there is no setting or it is switched off.
std::optional<ProxyChoice> settingProxy(const std::optional<NetworkProxy>& setting);

// The rule applied to the setting stored now, as Qt takes it (NoProxy: direct).
QNetworkProxy storedProxyFor(const QUrl& url, const UserDefaults& store);

} // namespace tegu
