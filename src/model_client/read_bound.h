#pragma once
// A reply's read bound: what Qt buffers of an answer before it stops reading the connection
// until the reply's owner reads. Shared by the model client and the web reader (MCP bounds
// its replies in protocols/mcp_http_stream.cpp). The model client's bodies also cross to Qt's
// network thread here, in large pieces.

#include "model_client/reply_limits.h"

#include <QByteArray>
#include <QObject>
#include <QtGlobal>

class QNetworkReply;

namespace tegu {

// What one hand-over of a request body to Qt's network thread carries at most. Qt asks the
// reply's thread (the main thread) for a body 16 KB at a time and waits for each answer, so a
// large body would wait on that thread some 200 times per 3 MB; handed over in these pieces it
// waits at most once per piece, and only when the thread is slower than the piece takes to
// leave. A piece's departure is the upload progress the idle limit sees, so a piece stays small
// enough to leave a slow line well within that limit.
inline constexpr qsizetype kBodyPieceBytes = 2 * 1024 * 1024;

// Bounds what reply buffers of its answer to bytes, from before any of the answer is read, for
// its first request and again for the next request of each redirect it follows. withBody: the
// request was given a body to send; body, when given, is that body (held in memory), handed to
// Qt's network thread in pieces of kBodyPieceBytes. Call it in the turn that made the reply
// (main thread).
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
// The body's pieces go by that same hand-over, each marked with its place in the body: the
// first as soon as the request is with the network thread, each next one as soon as the one
// before has been taken (the upload progress reaches its end). The network thread takes a piece
// only at the place it has reached, so a piece Qt hands over itself meanwhile (16 KB, when the
// next piece was late) is never sent twice; and after a request is sent again from its start
// (a connection lost under it), the pieces follow it from there.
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
    qint64 m_handedTo = 0; // the end of the last piece handed over
    qint64 m_sent = 0;     // what the network thread has taken so far
};

} // namespace detail
} // namespace tegu
