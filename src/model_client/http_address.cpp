/*
 * Supplies the port that originOf writes when a URL names none, ignoring letter case.
 */
#include "model_client/http_address.h"

namespace tegu {

int defaultPort(const QString& scheme)
{
    const QString s = scheme.toLower();
    if (s == QLatin1String("http"))
        return 80;
    if (s == QLatin1String("https"))
        return 443;
    return -1;
}

} // namespace tegu
