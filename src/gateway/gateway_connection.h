#pragma once
// One accepted connection of a gateway, on the server thread: reads one request within the
// time and size limits, then writes whatever answer it is handed and closes. The head has a
// deadline of its own; a body's grows with what arrives of it. A request cut by its deadline is
// answered 408; a connection that sent nothing is closed without a word. A client that takes
// nothing of its answer for the stall limit is dropped: its model call stops, and a streamed
// answer ends with its error event after what was sent, for the client to read when it reads
// on; one still not taken after as long again is reset. After the answer, what the peer still
// sends is read and dropped for a while (bounded in time and bytes) before the close. The socket
// is a plain descriptor so that the end of the peer's input is told apart from the end of
// the connection: it may end a request (a bare body), and after an HTTP request it is the
// peer leaving, seen while the answer is awaited rather than at the first write that fails.

#include "gateway/gateway_http.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tegu {

// The connections of one gateway, by what they hold. Server thread.
struct ConnectionCounts {
    int heads = 0;    // reading their head
    int calls = 0;    // their head was whole: until closed
    int refusing = 0; // refused past the calls' cap, their answer lingering
};

class GatewayConnection : public QObject {
    Q_OBJECT
public:
    // counts are shared by the connections of one gateway; each holds one count while open, a
    // head's until its head is whole, then a call's (or, past the calls' cap, a refusal's).
    // With a budget, the request's body takes its room there (see RequestReader).
    GatewayConnection(qintptr descriptor, const GatewayLimits& limits, std::shared_ptr<ConnectionCounts> counts,
                      QObject* parent, std::shared_ptr<BodyBudget> budget = {});
    ~GatewayConnection() override;

    // Runs once, on this thread, when a whole request has been read.
    std::function<void(GatewayConnection*)> onRequest;
    // Runs once when the peer went away before the last answer byte was written: its input
    // ended or failed after the request, or a write failed. The connection is closed by then.
    std::function<void()> onPeerGone;
    // Runs on this thread each time bytes of the answer have gone out to the peer, with their count.
    std::function<void(qint64)> onWritten;

    const HttpRequest& request() const { return m_reader.request(); }
    // The request's body, handed over; the connection keeps none of it. Its room in the budget
    // stays taken until the answer has gone out (or the peer left): until then the body is
    // held, as it arrived or as the request to the model.
    QByteArray takeBody() { return m_reader.takeBody(); }
    bool isReading() const { return m_phase == Phase::Reading; }
    // Still reading its head, and since when (ms since the clock's reference).
    bool isReadingHead() const { return m_pool == Pool::Head && m_phase == Phase::Reading; }
    qint64 acceptedAt() const { return m_acceptedAt; }
    // Closes a connection still reading its head to make room for a newer one: one that sent
    // something is told 408, written if the socket takes it now.
    void makeRoom();
    // What ends a streamed answer whose client stopped taking it (its error event).
    void setStallNotice(const QByteArray& bytes) { m_stallNotice = bytes; }

    // Appends to what is being written; closeAfter: close once everything has gone out.
    void send(const QByteArray& bytes, bool closeAfter);
    // Closes at once, writing nothing more.
    void closeNow();

private:
    enum class Phase { Reading, Answering, Lingering, Closed };
    enum class Pool { None, Head, Call, Refusing };

    void onReadable();
    void onWritable();
    void flush();
    void readEnded(bool peerFinished);
    void peerLeft();
    void lingerThenClose();
    void onDeadline();
    // The head is whole: the connection counts as a call, or is refused past the cap (false).
    bool becomeCall();
    void releaseCount();
    // Answering: whether the client took bytes since the last look.
    bool clientTookMore();
    void onStalled();
    // Sets the deadline for what is left of allowedMs after elapsedMs; false when nothing is.
    bool waitOn(qint64 elapsedMs, qint64 allowedMs);
    // An interim answer ("100 Continue"), written ahead of the final one while reading goes on.
    void sendInterim(const QByteArray& bytes);
    // The answer is over: the body's room goes back to the budget.
    void releaseBody();

    int m_fd = -1;
    std::unique_ptr<BodyLease> m_lease;
    RequestReader m_reader;
    std::shared_ptr<ConnectionCounts> m_counts;
    Pool m_pool = Pool::Head;
    qint64 m_acceptedAt = 0;
    Phase m_phase = Phase::Reading;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer m_deadline;
    QElapsedTimer m_since; // since the connection was accepted, then since the answer went out
    QElapsedTimer m_lastProgress; // since the peer last took bytes of the answer
    qint64 m_handed = 0;           // bytes of the answer the system took from us
    qint64 m_taken = 0;            // of those, what the client had taken at the last look
    std::deque<qsizetype> m_pieceEnds; // where each piece handed to send() ends in m_out, from the one under way
    QByteArray m_stallNotice;
    bool m_stalled = false;        // dropped once: the notice waits for the client
    GatewayLimits m_limits;
    QByteArray m_out;
    qsizetype m_outOffset = 0;
    qsizetype m_dropped = 0; // bytes read after the request, then after the answer
    bool m_closeAfter = false;
};

} // namespace tegu
