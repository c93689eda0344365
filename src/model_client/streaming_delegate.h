#pragma once
// One streaming chat request: its reply, the parsing of the bytes on a serial worker,
// the main-thread deliveries and its entry in AIService's registry.

#include "model_client/stream_chunk_parser.h"
#include "model_client/transport.h"
#include "platform/dispatch.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QUuid>
#include <memory>

class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class QTimer;

namespace tegu {

class StreamingDelegate : public detail::Attempt, public std::enable_shared_from_this<StreamingDelegate> {
public:
    StreamingDelegate(AIService& service, QElapsedTimer startTime, const QUuid& requestId,
                      detail::ChunkForwarder chunks, bool hasChunkCallback, detail::AttemptReport report);
    ~StreamingDelegate() override;

    // Main thread. The stream keeps itself alive until its end delivery. It has a network
    // manager of its own: releasing it is what closes the connection of a stopped stream.
    void start(const QNetworkProxy& proxy, const PreparedRequest& request, int idleMs, int totalMs);
    void abort() override;
    const QUuid& requestId() const { return m_requestId; }

private:
    struct State {
        explicit State(StreamChunkParser::PieceSink sink) : parser(std::move(sink)) {}
        StreamChunkParser parser;
        QByteArray errorBody; // kept for replies with status >= 400
    };
    static constexpr qsizetype kErrorBodyLimit = 1 << 20;

    void checkServerStatus();
    void onData();
    void onFinished();
    void failWithServerError(int status); // main thread, posted
    void endDelivery(ModelResult result); // main thread, posted
    void release();

    AIService& m_service;
    QElapsedTimer m_startTime;
    QUuid m_requestId;
    detail::AttemptReport m_report;
    std::shared_ptr<State> m_state;
    std::unique_ptr<SerialQueue> m_queue;
    QPointer<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_reply;
    std::unique_ptr<QTimer> m_totalTimer;
    std::shared_ptr<StreamingDelegate> m_self;
    std::optional<int> m_status;
    bool m_statusChecked = false;
    bool m_rejected = false;
    bool m_userAborted = false;
    bool m_timedOut = false;
    bool m_finishQueued = false;
};

} // namespace tegu
