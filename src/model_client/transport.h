#pragma once
// Internal pieces shared by the model client's transports (not for other folders).

#include "model_client/api_response.h"
#include "model_client/chat_request.h"
#include "state/model_records.h"

#include <QElapsedTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace tegu {
class AIService;
}

namespace tegu::detail {

// One attempt of a call: a stream, a plain request or an asynchronous task.
class Attempt {
public:
    virtual ~Attempt() = default;
    // Stops the attempt; it reports nothing the call still waits for (main thread). Returns
    // the answer when its end had already arrived (a stream whose text was then delivered).
    virtual std::optional<APIResponse> abort() = 0;
    // Stops or resumes reading the reply (main thread); only a stream reads in parts.
    virtual void holdReading(bool /*held*/) {}
};

// Reports the outcome of an attempt once, on the main thread. retryable is false for
// outcomes that must never send the request again (a task's status polls).
using AttemptReport = std::function<void(ModelResult result, bool retryable)>;
// Hands one chunk to the caller on the main thread.
using ChunkForwarder = std::function<void(const StreamPiece& piece)>;

// A reply body up to this size is parsed where it arrives (on the main thread): with its logged,
// masked copy that takes under a tenth of a millisecond, less than the hop to a worker
// thread and back. Larger ones (16 KB can take over a millisecond) are parsed off the main thread.
inline constexpr qsizetype kParseInPlaceBytes = 4 * 1024;

std::optional<int> httpStatusOf(QNetworkReply* reply);
// The transport error of a finished reply; nullopt when an HTTP reply was delivered
// (whatever its status).
std::optional<ModelError> transportErrorOf(QNetworkReply* reply, bool userAborted, bool timedOut);
// The peer closed the connection before any answer arrived (while the request's body was still
// going out, or once the request was out). The network layer is kept from sending the request
// again by itself: it did so also after the server had read the request, several times over,
// and even once the whole answer had arrived.
bool cutBeforeAnswer(QNetworkReply* reply);
// Cut before any answer where the server cannot have taken the request (closedAsItWentOut): the
// caller may send it once more, on a new connection. Any other close may come after the server
// has run the request (and billed it): it is reported as the server's close.
bool mayResend(QNetworkReply* reply);
// What is left of a call's total time after elapsedMs, for a request sent once more.
int remainingMs(int totalMs, qint64 elapsedMs);

std::shared_ptr<Attempt> startPlainRequest(AIService& service, const PreparedRequest& request,
                                           QElapsedTimer startTime, AttemptReport report);
std::shared_ptr<Attempt> startStreamingRequest(AIService& service, const PreparedRequest& request,
                                               QElapsedTimer startTime, const QUuid& requestId,
                                               ChunkForwarder chunks, bool hasChunkCallback, AttemptReport report);
std::shared_ptr<Attempt> startAsyncTask(AIService& service, const PreparedRequest& submit, const AIModel& model,
                                        const QUuid& requestId, AttemptReport report);

QString durationText(double seconds);

} // namespace tegu::detail
