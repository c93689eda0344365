/*
 * Holds the text fields the model forms share and completes a typed address to a full endpoint.
 */
#include "views/settings/endpoint_form.h"

namespace tegu {

EndpointForm::EndpointForm(QString endpointTail, QObject* parent)
    : QObject(parent), m_endpointTail(std::move(endpointTail))
{
}

// The cases go from most to least finished. With the tail "embeddings", "host/v2/" only gains the
// tail, "host/v1" gains a slash and the tail, and "host" gains "/v1/embeddings".
QString EndpointForm::completeEndpoint(const QString& a, const QString& tail)
{
    if (a.endsWith(QLatin1Char('/')))
        return a + tail;
    if (a.endsWith(QStringLiteral("/v1")))
        return a + QLatin1Char('/') + tail;
    const qsizetype at = a.indexOf(QStringLiteral("/v1/"));
    // The 4 is the length of "/v1/": "host/v1/models" is cut to "host/v1/" before the tail is
    // added, replacing what followed.
    if (at >= 0)
        return a.left(at + 4) + tail;
    return a + QStringLiteral("/v1/") + tail;
}

bool EndpointForm::offersEndpointCompletion(const QString& a)
{
    // An address that already names either known endpoint gets no offer, whichever form it is in.
    return a.contains(QStringLiteral("/v1/")) && !a.contains(QStringLiteral("/v1/chat/completions"))
           && !a.contains(QStringLiteral("/v1/embeddings"));
}

void EndpointForm::completeEndpointURL()
{
    m_address = completeEndpoint(m_address, m_endpointTail);
    emit changed();
}

void EndpointForm::clearEndpointFields()
{
    m_name.clear();
    m_address.clear();
    m_model.clear();
    m_token.clear();
}

} // namespace tegu
