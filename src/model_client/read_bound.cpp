#include "model_client/read_bound.h"

#include <QNetworkReply>

namespace tegu {

namespace {
constexpr const char* kStartSignal = "startHttpRequest()";
constexpr const char* kBodySignal = "haveUploadData(qint64,QByteArray,bool,qint64)";
} // namespace

void boundReadBuffer(QNetworkReply* reply, qint64 bytes, bool withBody, const QByteArray& body)
{
    // A request without a body is with the network thread already: the bound follows it.
    reply->setReadBufferSize(bytes);
    const QMetaObject* meta = reply->metaObject();
    if (meta->indexOfSignal(kStartSignal) < 0 || meta->indexOfSignal(kBodySignal) < 0)
        return; // not an HTTP reply: nothing is read on a thread of Qt's
    auto* bound = new detail::ReadBound(reply, bytes, withBody, withBody ? body : QByteArray());
    QObject::connect(reply, SIGNAL(startHttpRequest()), bound, SLOT(onStart()), Qt::QueuedConnection);
}

namespace detail {

ReadBound::ReadBound(QNetworkReply* reply, qint64 bytes, bool withBody, const QByteArray& body)
    : QObject(reply), m_reply(reply), m_bytes(bytes), m_withBody(withBody), m_body(body)
{
    // A redirect's next request keeps the body only for 307 and 308.
    QObject::connect(reply, &QNetworkReply::redirected, this, [this] {
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_withBody = m_withBody && (status == 307 || status == 308);
    });
    if (!m_body.isEmpty())
        QObject::connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent) { onProgress(sent); });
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
    if (!m_body.isEmpty()) {
        m_sent = 0;
        handOver(0); // the bound follows the first piece
    }
}

void ReadBound::onBody(qint64 position)
{
    if (position == 0)
        m_reply->setReadBufferSize(m_bytes);
}

void ReadBound::onProgress(qint64 sent)
{
    // Less than before: the request is being sent again from its start.
    if (sent < m_sent && sent < m_body.size())
        handOver(sent);
    m_sent = sent;
}

void ReadBound::handOver(qint64 from)
{
    QMetaObject::invokeMethod(m_reply, "haveUploadData", Qt::DirectConnection, Q_ARG(qint64, from),
                              Q_ARG(QByteArray, m_body.mid(from)), Q_ARG(bool, true), Q_ARG(qint64, m_body.size()));
}

} // namespace detail
} // namespace tegu
