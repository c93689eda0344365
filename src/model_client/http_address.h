#pragma once
// Endpoint addresses of models, embedding models, task status and search APIs: only
// http and https addresses with a host are accepted.

#include <QString>
#include <QUrl>
#include <optional>

namespace tegu {

std::optional<QUrl> httpUrl(const QString& text);
int defaultPort(const QString& scheme); // 80 for http, 443 for https, -1 otherwise

} // namespace tegu
