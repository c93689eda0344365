#include "catalogues/catalogue_addresses.h"

#include <QHostAddress>

namespace tegu::catalogues {
namespace {
const QString kModelCatalogue = QStringLiteral("https://catalogue.tegu.app/models.json");
const QString kAuthProviderCatalogue = QStringLiteral("https://tegu.app/auth.json");

QString& modelOverride()
{
    static QString value;
    return value;
}
QString& authOverride()
{
    static QString value;
    return value;
}
} // namespace

QString modelCatalogueURL() { return modelOverride().isEmpty() ? kModelCatalogue : modelOverride(); }
QString authProviderCatalogueURL() { return authOverride().isEmpty() ? kAuthProviderCatalogue : authOverride(); }
void setModelCatalogueURL(const QString& url) { modelOverride() = url; }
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
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress ip(host);
    return !ip.isNull() && ip.isLoopback();
}

} // namespace tegu::catalogues
