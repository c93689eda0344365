#pragma once
// One streaming chat request: its reply, the parsing of the bytes on a serial worker,
// the main-thread deliveries and its entry in AIService's registry.

#include "model_client/reply_guard.h"
#include "model_client/stream_chunk_parser.h"
#include "model_client/transport.h"
#include "platform/dispatch.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QNetworkProxy>
#include <QPointer>
#include <QUuid>
#include <atomic>
#include <memory>

class QNetworkReply;

namespace tegu {

class StreamingDelegate : public detail::Attempt, public std::enable_shared_from_this<StreamingDelegate> {
public:
    StreamingDelegate(AIService& service, QElapsedTimer startTime, const QUuid& requestId,
                      detail::ChunkForwarder chunks, bool hasChunkCallback, detail::AttemptReport report);
    ~StreamingDelegate() override;

    // Main thread. The stream keeps itself alive until its end delivery. Its reply goes through
    // the service's connection pool; stopping it aborts the reply, which closes its connection.
    void start(const QNetworkProxy& proxy, const PreparedRequest& request, int idleMs, int totalMs);
    // Takes in every byte read so far (those waiting for the parse and those the reply holds),
    // delivers the pieces waiting for their turn, then stops; the answer when its end was among
    // them. Bounded: no more than kMaxInFlightBytes and the reply's buffer wait.
    std::optional<APIResponse> abort() override;
    void holdReading(bool held) override;
    const QUuid& requestId() const { return m_requestId; }

    // Reading pauses while this much has been read but not yet parsed and delivered, so a
    // peer faster than the parser or the window fills no queue.
    static constexpr qint64 kMaxInFlightBytes = 8LL * 1000 * 1000;
    // What is kept of the body of a reply with an error status.
    static constexpr qsizetype kErrorBodyLimit = 1 << 20;
    // The main thread takes the pieces at most this often: what arrives meanwhile is taken in
    // one piece per kind, so a fast peer costs the window a few updates a second, not one per
    // event.
    static constexpr int kDeliveryIntervalMs = 50;

private:
    // Bytes read from the reply, waiting for the parse.
    struct ReadBytes {
        QByteArray bytes;
        bool errorBody = false;
    };
    // Shared by the main thread and the parsing worker.
    struct State {
        explicit State(StreamChunkParser::PieceSink sink) : parser(std::move(sink)) {}
        QMutex parseMutex;          // held while the parser or the error body is used
        StreamChunkParser parser;   // as parseMutex
        QByteArray errorBody;       // as parseMutex; replies with status >= 400
        QMutex readMutex;
        QList<ReadBytes> read;      // in the order read, as readMutex
        std::atomic<bool> ended{false};     // the call has ended: bytes still waiting are dropped
        std::atomic<bool> paused{false};    // reading waits for the queues to drain
        bool held = false;                  // main thread: reading waits for the caller
        std::atomic<qint64> queuedBytes{0}; // read, not yet parsed
        QMutex outboxMutex;
        QList<StreamPiece> outbox;   // pieces waiting for the main thread, as outboxMutex
        qint64 outboxBytes = 0;      // as outboxMutex
        bool deliveryQueued = false; // as outboxMutex
        detail::ChunkForwarder chunks;      // main thread
        QList<StreamPiece> delivering;      // main thread: taken from the outbox, not yet handed over
        bool stopped = false;               // main thread: the caller stopped the call, nothing more goes out
        std::function<void()> resume;       // main thread
        QElapsedTimer lastDelivery;         // main thread
        qint64 inFlight();
        // Adds a piece to the outbox, joined to the last one when both are text of one kind;
        // true when a delivery is to be queued for it.
        bool post(const StreamPiece& piece);
    };
    // Main thread: delivers the outbox now, or once kDeliveryIntervalMs have passed since the
    // last delivery.
    static void queueDelivery(const std::shared_ptr<State>& state);
    static void deliverPieces(const std::shared_ptr<State>& state); // main thread
    // Parses bytes of the body (or keeps those of an error body): on the worker, or on the main
    // thread when nothing is queued. As parseMutex.
    static void consume(State& state, const QByteArray& bytes, bool errorBody,
                        const std::weak_ptr<StreamingDelegate>& weak);
    // Parses the bytes read and waiting, in order. As parseMutex.
    static void consumeRead(State& state, const std::weak_ptr<StreamingDelegate>& weak);
    // Queues bytes read for the worker's parse.
    void queueRead(const QByteArray& bytes, bool errorBody);

    // Sends the request (again) within totalMs.
    void send(int totalMs);
    void checkServerStatus();
    void onData();
    void onFinished();
    void failWith(const ModelError& error);
    // Main thread, at a stop: parses every byte read and not parsed yet; the answer when its
    // end was among what arrived.
    std::optional<APIResponse> takeInWhatWasRead();
    // Schedules the end delivery behind the parsing still queued (main thread).
    void queueEnd(const std::optional<ModelError>& error, int status);
    void endDelivery(ModelResult result); // main thread, posted
    void release();

    std::weak_ptr<AIService> m_service; // its end may come after the service is gone
    QElapsedTimer m_startTime;
    QUuid m_requestId;
    detail::AttemptReport m_report;
    std::shared_ptr<State> m_state;
    std::unique_ptr<SerialQueue> m_queue;
    QPointer<QNetworkReply> m_reply;
    QPointer<detail::ReplyGuard> m_guard;
    std::shared_ptr<StreamingDelegate> m_self;
    QStringList m_secrets;
    std::optional<int> m_status; // of the reply that answers, not of a redirect
    QByteArray m_redirectBody;   // of a redirect, up to kErrorBodyLimit, until it is followed or not
    // What a request sent once more needs: the request, and the time left of its total.
    QNetworkProxy m_proxy;
    PreparedRequest m_request;
    int m_idleMs = 0;
    int m_totalMs = 0;
    QElapsedTimer m_sentAt;
    bool m_resent = false;
    detail::RedirectHops m_hops;
    bool m_userAborted = false;
    bool m_finishQueued = false;
    qint64 m_bytesRead = 0;
};

} // namespace tegu
