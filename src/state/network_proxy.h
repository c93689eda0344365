#pragma once
// The proxy of the model client's requests and the hosts that bypass it.

#include "platform/result.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

namespace tegu {

struct NetworkProxy {
    enum class ProxyType { http, https, socks5 };

    // The proxy AppState starts with: off, HTTP, all texts empty.
    bool isEnabled = false;
    ProxyType proxyType = ProxyType::http;
    QString address;
    QString port; // as typed
    QString ignoreList; // comma-separated hosts, "*.domain" for a domain and its subdomains

    // True when requests to host go direct. Entries are compared as whole texts, case
    // ignored; a leading "*." matches the rest itself and every host ending in "." + rest.
    bool shouldBypass(const QString& host) const;

    // Every key is required.
    static Result<NetworkProxy, QString> fromJson(const QJsonValue& value);
    QJsonObject toJson() const;
    bool operator==(const NetworkProxy&) const = default;

    static QString rawValue(ProxyType type); // "HTTP", "HTTPS", "SOCKS5"
    static std::optional<ProxyType> proxyTypeFromRaw(const QString& raw);
    static QList<ProxyType> allProxyTypes();
};

} // namespace tegu
