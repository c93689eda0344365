#pragma once
// A reply's read bound: what Qt buffers of an answer before it stops reading the connection
// until the reply's owner reads. Shared by the model client and the web reader (MCP bounds
// its replies in protocols/mcp_http_stream.cpp). The model client's bodies also cross to Qt's
// network thread here, whole.

#include "model_client/reply_limits.h"

#include <QByteArray>
#include <QObject>
#include <QtGlobal>

class QNetworkReply;

namespace tegu {

// Bounds what reply buffers of its answer to bytes, from before any of the answer is read, for
// its first request and again for the next request of each redirect it follows. withBody: the
// request was given a body to send; body, when given, is that body (held in memory), handed to
// Qt's network thread whole. Call it in the turn that made the reply (main thread).
void boundReadBuffer(QNetworkReply* reply, qint64 bytes, bool withBody, const QByteArray& body = {});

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
//
// Qt asks this thread for a body 16 KB at a time and waits for each answer, so a large body
// waited on the main thread some 200 times per 3 MB, and while its request was still being
// written Qt read no answer (one that came early was lost with a connection closed under it).
// The body goes instead by that same hand-over, whole, as soon as the request is with the
// network thread, marked with its place: that thread takes it only at the place it has reached,
// so a piece Qt hands over itself meanwhile is never sent twice; and after a request is sent
// again from its start (a connection lost under it), the rest follows it from there.
class ReadBound : public QObject {
    Q_OBJECT
public:
    ReadBound(QNetworkReply* reply, qint64 bytes, bool withBody, const QByteArray& body);

private Q_SLOTS:
    void onStart();
    void onBody(qint64 position);

private:
    void onProgress(qint64 sent);
    void handOver(qint64 from);

    QNetworkReply* m_reply;
    qint64 m_bytes;
    bool m_withBody;
    QByteArray m_body;
    qint64 m_sent = 0; // what the network thread has taken so far
};

} // namespace detail
} // namespace tegu
