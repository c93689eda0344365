/*
 * Supplies the catalogue addresses, each with an override, and decides which addresses found in a
 * catalogue may be used. The getters look at the override on each call, so a change takes effect
 * at the next fetch. The two checks share the loopback test but differ in strictness: an endpoint
 * may use http on loopback at any time, a login page only while a flag is set.
 */
#include "catalogues/catalogue_addresses.h"

#include <QHostAddress>

namespace tegu::catalogues {
namespace {
const QString kModelCatalogue = QStringLiteral("https://catalogue.tegu.app/models.json");
const QString kAuthProviderCatalogue = QStringLiteral("https://tegu.app/auth.json");
const QString kAgentCatalogue = QStringLiteral("https://tegu.app/agents.json");

QString& modelOverride()
{
    // Built on first use, so a setter called during static initialisation elsewhere finds it
    // constructed.
    static QString value;
    return value;
}
QString& authOverride()
{
    static QString value;
    return value;
}
QString& agentOverride()
{
    static QString value;
    return value;
}
bool g_loopbackLoginPages = false;

bool isLoopbackHost(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    // Text that is not a literal IP address gives a null QHostAddress; no name lookup takes place,
    // so other names that resolve to loopback are refused. Callers pass the host in lower case, as
    // the comparison above is exact.
    const QHostAddress ip(host);
    return !ip.isNull() && ip.isLoopback();
}
} // namespace

QString modelCatalogueURL() { return modelOverride().isEmpty() ? kModelCatalogue : modelOverride(); }
QString authProviderCatalogueURL() { return authOverride().isEmpty() ? kAuthProviderCatalogue : authOverride(); }
QString agentCatalogueURL() { return agentOverride().isEmpty() ? kAgentCatalogue : agentOverride(); }
void setModelCatalogueURL(const QString& url) { modelOverride() = url; }
void setAgentCatalogueURL(const QString& url) { agentOverride() = url; }
void setAuthProviderCatalogueURL(const QString& url) { authOverride() = url; }

bool isAcceptedEndpoint(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    return isLoopbackHost(url.host().toLower());
}

std::optional<QUrl> acceptedLoginPage(const QString& address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    // User info is refused because text before an "@" can make a page look as if it belonged to
    // another host.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return url;
    if (g_loopbackLoginPages && scheme == QLatin1String("http") && isLoopbackHost(url.host().toLower()))
        return url;
    return std::nullopt;
}

void allowLoopbackLoginPagesForTesting(bool on) { g_loopbackLoginPages = on; }

} // namespace tegu::catalogues
