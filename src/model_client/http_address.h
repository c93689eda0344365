#pragma once
// Endpoint addresses of models, embedding models, task status and search APIs: only
// http and https addresses with a host are accepted.

#include "state/helpers.h" // httpURL

#include <QString>

namespace tegu {

int defaultPort(const QString& scheme); // 80 for http, 443 for https, -1 otherwise

} // namespace tegu
