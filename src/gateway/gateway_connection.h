#pragma once
// One accepted connection of a gateway, on the server thread: reads one request within the
// time and size limits, then writes whatever answer it is handed and closes. The head has a
// deadline of its own; a body's grows with what arrives of it. A request cut by its deadline is
// answered 408; a connection that sent nothing is closed without a word. A client that takes
// nothing of its answer for the stall limit is dropped. After the answer, what the peer still
// sends is read and dropped for a while (bounded in time and bytes) before the close. The socket
// is a plain descriptor so that the end of the peer's input is told apart from the end of
// the connection: it may end a request (a bare body), and after an HTTP request it is the
// peer leaving, seen while the answer is awaited rather than at the first write that fails.

#include "gateway/gateway_http.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace tegu {

class GatewayConnection : public QObject {
    Q_OBJECT
public:
    // openCount is shared by the connections of one gateway; each holds one count while open.
    // With a budget, the request's body takes its room there (see RequestReader).
    GatewayConnection(qintptr descriptor, const GatewayLimits& limits, std::shared_ptr<int> openCount,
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

    // Appends to what is being written; closeAfter: close once everything has gone out.
    void send(const QByteArray& bytes, bool closeAfter);
    // Closes at once, writing nothing more.
    void closeNow();

private:
    enum class Phase { Reading, Answering, Lingering, Closed };

    void onReadable();
    void onWritable();
    void flush();
    void readEnded(bool peerFinished);
    void peerLeft();
    void lingerThenClose();
    void onDeadline();
    // Sets the deadline for what is left of allowedMs after elapsedMs; false when nothing is.
    bool waitOn(qint64 elapsedMs, qint64 allowedMs);
    // An interim answer ("100 Continue"), written ahead of the final one while reading goes on.
    void sendInterim(const QByteArray& bytes);
    // The answer is over: the body's room goes back to the budget.
    void releaseBody();

    int m_fd = -1;
    std::unique_ptr<BodyLease> m_lease;
    RequestReader m_reader;
    std::shared_ptr<int> m_openCount;
    Phase m_phase = Phase::Reading;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer m_deadline;
    QElapsedTimer m_since; // since the connection was accepted, then since the answer went out
    QElapsedTimer m_lastProgress; // since the peer last took bytes of the answer
    GatewayLimits m_limits;
    QByteArray m_out;
    qsizetype m_outOffset = 0;
    qsizetype m_dropped = 0; // bytes read after the request, then after the answer
    bool m_closeAfter = false;
};

} // namespace tegu
