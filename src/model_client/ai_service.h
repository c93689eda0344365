#pragma once
// AIService: the one client of OpenAI-style chat-completion and embedding endpoints.
// Every model call ends in exactly one completion, on the main thread, after the call
// that started it has returned; chunk callbacks run on the main thread before it.

#include "model_client/api_response.h"
#include "model_client/chat_request.h"
#include "model_client/reply_limits.h"
#include "state/proxy_rule.h"
#include "state/message.h"
#include "state/model_records.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QUuid>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>


class QNetworkReply;
class QThreadPool;

namespace tegu {

class UserDefaults;
class StreamingDelegate;
namespace detail {
class ConnectionPools;
class OriginSlots;
// One call a caller can stop: a chat call or an embedding request.
class CallControl {
public:
    virtual ~CallControl() = default;
    virtual QUuid requestId() const = 0;
    // Main thread: ends the call with the cancellation error unless it already ended; see
    // RequestHandle::cancel for what it returns.
    virtual std::optional<APIResponse> cancelOnMain() = 0;
    // Main thread: passes readingHeld on to the running attempt.
    virtual void applyReadingHold() {}
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> readingHeld{false};
};
} // namespace detail

// The caller's handle on one call of AIService::sendRequest or of an embedding request.
class RequestHandle {
public:
    RequestHandle() = default;
    bool isNull() const { return !m_call; }
    explicit operator bool() const { return !isNull(); }
    QUuid requestId() const;
    // Stops the running attempt, a retry that waits and task polling. The completion then
    // runs once with the cancellation error (unless the call had already finished). Every
    // streamed byte read before (also bytes still waiting for their parse) goes to the chunk
    // callback first, within this call when it is made on the main thread. When the answer's
    // end was among them ("[DONE]" or a finish reason), or the call had finished with an answer
    // its completion has not had yet, the answer is complete: the completion gets it instead of
    // the error, and this call returns it (on the main thread).
    // Any thread.
    std::optional<APIResponse> cancel() const;
    // While held, a streamed call reads no more of its reply: what the server sends meanwhile
    // waits in the reply's bounded buffer and in the connection, so a consumer slower than the
    // server is not made to hold the difference. Releasing it reads on. Other calls ignore it.
    // Any thread.
    void holdReading(bool held) const;

private:
    friend class AIService;
    explicit RequestHandle(std::shared_ptr<detail::CallControl> call) : m_call(std::move(call)) {}
    std::shared_ptr<detail::CallControl> m_call;
};

class AIService {
public:
    struct Timing {
        int requestIdleMs = 60000;   // non-streaming, task and embedding requests, between data
        int requestTotalMs = 300000; // one such request in all
        int streamIdleMs = 300000;   // a stream between data
        int streamTotalMs = 300000;  // a stream in all
        int retryDelayMs = 500;
        int pollIntervalMs = 2000;
        qint64 asyncTaskLimitMs = 30LL * 60 * 1000; // polling gives up after this
        int pollServerErrorLimit = 5; // consecutive 5xx status replies before giving up
        // An embedding request waiting for one of its origin's slots; the request limits start
        // when it goes out.
        int slotWaitMs = 120000;
    };

    static AIService& shared();
    AIService();
    ~AIService();
    AIService(const AIService&) = delete;
    AIService& operator=(const AIService&) = delete;

    // The store read for "autoRetryEnabled", "autoRetryCount" and "networkProxy";
    // nullptr (the default) means the standard store.
    void setDefaults(UserDefaults* store);
    void setTiming(const Timing& timing);
    Timing timing() const;

    // A chunk callback selects streaming. Returns a null handle when nothing could be
    // sent (address not http(s), body not serialisable); the completion still runs.
    // Any thread.
    RequestHandle sendRequest(const QList<Message>& messages, const std::optional<QString>& systemPrompt,
                              const AIModel& model, double temperature, const ToolDefinitions& tools,
                              std::optional<QUuid> requestId, ChunkCallback onChunk, ModelCompletion completion);

    // Embeddings: the completion runs once, on the main thread, except for an address that is
    // not http(s), which completes at once on the calling thread (and gives a null handle).
    // Any thread.
    RequestHandle generateEmbedding(const QString& text, const EmbeddingModel& model, EmbeddingCompletion completion);
    RequestHandle generateCustomEmbedding(const QString& text, const EmbeddingModel& model,
                                          EmbeddingCompletion completion);

    // One request answered by its status and the start of its body (a model card's connection
    // test): sent as every call is, through the kept connections and the proxy rule, its
    // redirects followed as a call follows them, and all of it ended after timeoutMs. done runs
    // once, on the main thread, after this returned, unless the returned object (a child of
    // owner) is deleted first, which stops the request. Main thread.
    struct ProbeAnswer {
        std::optional<ModelError> error; // none when an HTTP answer came, whatever its status
        int status = 0;
        QByteArray body; // at most bodyBytes of it
    };
    QObject* probe(const PreparedRequest& request, int timeoutMs, qint64 bodyBytes, QObject* owner,
                   std::function<void(const ProbeAnswer&)> done);

    // Embedding requests out at once to one origin; the others wait for one of them to end.
    static constexpr int kEmbeddingsPerOrigin = 6;

    // Running streams by request id.
    bool hasStream(const QUuid& requestId) const;
    int streamCount() const;

    // --- internal, used by the transports -------------------------------------------------
    UserDefaults& defaults() const;
    // The proxy for a request to url (NoProxy for a direct connection); logs the proxy in use.
    QNetworkProxy proxyFor(const QUrl& url, const QString& logSuffix) const;
    // Where a request goes: on a connection the pool keeps (or a new one when none is free), or
    // on a new connection whatever the pool keeps (a request sent once more after its connection
    // closed, as the pool's other kept connections may have closed too).
    enum class Connection { Pooled, New };
    // Sends request through the connection pool of proxy (from proxyFor), kept for the life of
    // the service, so that calls to one host reuse their connections; the reply is the
    // caller's, and aborting it closes its connection. It buffers at most readBufferBytes and
    // ends after idleTimeoutMs without a sign of the server once its request is on its way.
    // The network layer never sends a request with a body again by itself (see
    // cutBeforeAnswer). Main thread.
    QNetworkReply* send(const PreparedRequest& request, const QNetworkProxy& proxy, int idleTimeoutMs,
                        qint64 readBufferBytes = kReplyReadBufferBytes, Connection connection = Connection::Pooled);
    // Connection pools open, a changed proxy's ending one included. Main thread.
    int connectionPoolCount() const;
    // The threads streams parse on, kept for every stream rather than started per stream.
    QThreadPool& streamWorkers();
    void registerStream(const QUuid& id, const std::shared_ptr<StreamingDelegate>& stream);
    // The service for as long as it lives: a stream stopped just before the service goes ends
    // after it. Main thread.
    std::weak_ptr<AIService> lifetime() const { return m_alive; }
    // The embedding requests' slots by origin. Main thread.
    detail::OriginSlots& embeddingSlots();
    void removeStreamIfSame(const QUuid& id, const StreamingDelegate* stream);

private:
    RequestHandle sendEmbedding(const QString& text, const EmbeddingModel& model, bool custom,
                                EmbeddingCompletion completion);

    std::unique_ptr<QThreadPool> m_streamWorkers;
    std::unique_ptr<detail::ConnectionPools> m_pools; // main thread
    std::unique_ptr<detail::OriginSlots> m_embeddingSlots; // main thread
    mutable QMutex m_mutex; // guards the streams, the timing and the store pointer
    QHash<QUuid, std::shared_ptr<StreamingDelegate>> m_streams;
    Timing m_timing;
    UserDefaults* m_defaults = nullptr;
    std::shared_ptr<AIService> m_alive; // owns nothing; ended first when the service goes
};

} // namespace tegu
