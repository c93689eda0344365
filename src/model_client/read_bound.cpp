#include "model_client/read_bound.h"

#include <QNetworkReply>

namespace tegu {

void boundReadBuffer(QNetworkReply* reply, qint64 bytes)
{
    // A request without a body is with the network thread already: the bound follows it.
    reply->setReadBufferSize(bytes);
    if (reply->metaObject()->indexOfSignal("startHttpRequest()") < 0)
        return; // not an HTTP reply: nothing is read on a thread of Qt's
    auto* bound = new detail::ReadBound(reply, bytes);
    QObject::connect(reply, SIGNAL(startHttpRequest()), bound, SLOT(apply()), Qt::QueuedConnection);
}

namespace detail {

ReadBound::ReadBound(QNetworkReply* reply, qint64 bytes) : QObject(reply), m_reply(reply), m_bytes(bytes) {}

void ReadBound::apply() { m_reply->setReadBufferSize(m_bytes); }

} // namespace detail
} // namespace tegu
