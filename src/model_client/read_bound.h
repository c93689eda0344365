#pragma once
// A reply's read bound: what Qt buffers of an answer before it stops reading the connection
// until the reply's owner reads. Shared by the model client and the web reader (MCP bounds
// its replies in protocols/mcp_http_stream.cpp).

#include "model_client/reply_limits.h"

#include <QObject>
#include <QtGlobal>

class QNetworkReply;

namespace tegu {

// Bounds what reply buffers of its answer to bytes, from before any of the answer is read, for
// its first request and again for the next request of each redirect it follows. withBody: the
// request was given a body to send. Call it in the turn that made the reply (main thread).
void boundReadBuffer(QNetworkReply* reply, qint64 bytes, bool withBody);

namespace detail {

// Qt's network thread takes a bound only for a request it already holds (one sent earlier is
// lost), and on taking it looks at the connection once more. A request without a body is with
// that thread as soon as it is handed over (the reply's startHttpRequest signal): the bound
// follows it. A body follows its request from this thread in a later turn (haveUploadData): the
// bound follows the body's first part in the same turn, so the network thread finds it queued
// right behind the body, ahead of its reads of the answer (only a thread switch between the two
// posts could let one read of what has arrived by then come first). Sent before the body, its
// look at the connection would come after the whole request and could take a quick answer ahead
// of the read Qt queues for it, which then finds no request and closes the kept connection.
class ReadBound : public QObject {
    Q_OBJECT
public:
    ReadBound(QNetworkReply* reply, qint64 bytes, bool withBody);

private Q_SLOTS:
    void onStart();
    void onBody(qint64 position);

private:
    QNetworkReply* m_reply;
    qint64 m_bytes;
    bool m_withBody;
};

} // namespace detail
} // namespace tegu
