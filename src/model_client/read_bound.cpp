#include "model_client/read_bound.h"

#include <QNetworkReply>

namespace tegu {

namespace {
constexpr const char* kStartSignal = "startHttpRequest()";
constexpr const char* kBodySignal = "haveUploadData(qint64,QByteArray,bool,qint64)";
} // namespace

void boundReadBuffer(QNetworkReply* reply, qint64 bytes, bool withBody)
{
    // A request without a body is with the network thread already: the bound follows it.
    reply->setReadBufferSize(bytes);
    const QMetaObject* meta = reply->metaObject();
    if (meta->indexOfSignal(kStartSignal) < 0 || meta->indexOfSignal(kBodySignal) < 0)
        return; // not an HTTP reply: nothing is read on a thread of Qt's
    auto* bound = new detail::ReadBound(reply, bytes, withBody);
    QObject::connect(reply, SIGNAL(startHttpRequest()), bound, SLOT(onStart()), Qt::QueuedConnection);
}

namespace detail {

ReadBound::ReadBound(QNetworkReply* reply, qint64 bytes, bool withBody)
    : QObject(reply), m_reply(reply), m_bytes(bytes), m_withBody(withBody)
{
    // A redirect's next request keeps the body only for 307 and 308.
    QObject::connect(reply, &QNetworkReply::redirected, this, [this] {
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_withBody = m_withBody && (status == 307 || status == 308);
    });
}

void ReadBound::onStart()
{
    if (!m_withBody) {
        m_reply->setReadBufferSize(m_bytes);
        return;
    }
    // Qt has just connected the hand-over of this request's body: connected anew, ours comes
    // after it.
    QObject::disconnect(m_reply, SIGNAL(haveUploadData(qint64,QByteArray,bool,qint64)), this, SLOT(onBody(qint64)));
    QObject::connect(m_reply, SIGNAL(haveUploadData(qint64,QByteArray,bool,qint64)), this, SLOT(onBody(qint64)),
                     Qt::DirectConnection);
}

void ReadBound::onBody(qint64 position)
{
    if (position == 0)
        m_reply->setReadBufferSize(m_bytes);
}

} // namespace detail
} // namespace tegu
