#pragma once
// Where the downloaded catalogues come from, in one place. Both are https; tests point
// them at a loopback server.

#include <QString>
#include <QUrl>

namespace tegu::catalogues {

QString modelCatalogueURL();
QString authProviderCatalogueURL();
// Test aid: an empty text restores the built-in address.
void setModelCatalogueURL(const QString& url);
void setAuthProviderCatalogueURL(const QString& url);

// An endpoint taken from a downloaded catalogue carries the user's key later, so it is
// accepted only over https; a loopback host (a local server the user runs) is exempt.
bool isAcceptedEndpoint(const QString& address);

} // namespace tegu::catalogues
