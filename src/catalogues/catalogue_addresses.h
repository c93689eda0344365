#pragma once
// Where the downloaded catalogues come from, in one place. All are https; tests point
// them at a loopback server.

#include <QString>
#include <QUrl>
#include <optional>

namespace tegu::catalogues {

QString modelCatalogueURL();
QString authProviderCatalogueURL();
QString agentCatalogueURL();
// Test aid: an empty text restores the built-in address.
void setModelCatalogueURL(const QString& url);
void setAuthProviderCatalogueURL(const QString& url);
void setAgentCatalogueURL(const QString& url);

// An endpoint taken from a downloaded catalogue carries the user's key later, so it is
// accepted only over https; a loopback host (a local server the user runs) is exempt.
bool isAcceptedEndpoint(const QString& address);

// A provider's login or key page from the catalogue opens in a browser that keeps the
// user's logins, so only https pages do. Loopback http only once a test has allowed it.
std::optional<QUrl> acceptedLoginPage(const QString& address);
void allowLoopbackLoginPagesForTesting(bool on);

} // namespace tegu::catalogues
