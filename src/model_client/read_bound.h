#pragma once
// A reply's read bound: what Qt buffers of an answer before it stops reading the connection
// until the reply's owner reads. Shared by every reader of an HTTP peer.

#include <QObject>
#include <QtGlobal>

class QNetworkReply;

namespace tegu {

// What a reply of a reader of a peer buffers of its answer ahead of its owner.
inline constexpr qint64 kReplyReadBufferBytes = 1 << 20;

// Bounds what reply buffers of its answer to bytes, from before any of the answer can be read,
// for its first request and again for the next request of each redirect it follows. Call it in
// the turn that made the reply (main thread).
void boundReadBuffer(QNetworkReply* reply, qint64 bytes);

namespace detail {

// Qt's network thread takes a bound only for a request it already holds: one sent earlier is
// lost. Qt hands each request of an HTTP reply to that thread by the reply's startHttpRequest
// signal, emitted in the turn that made the reply when there is no body and in a later turn
// when there is one (and for each redirect's next request). The bound is sent again from the
// reply's own queue behind each hand-over: it reaches the network thread after the request,
// and before Qt's first ask for the body is answered, so before the request is whole and
// anything of the answer is read.
class ReadBound : public QObject {
    Q_OBJECT
public:
    ReadBound(QNetworkReply* reply, qint64 bytes);

private Q_SLOTS:
    void apply();

private:
    QNetworkReply* m_reply;
    qint64 m_bytes;
};

} // namespace detail
} // namespace tegu
