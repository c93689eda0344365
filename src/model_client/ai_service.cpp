/*
 * Sends chat, asynchronous task, embedding and connection test requests over HTTP and reports
 * their outcome through callbacks. sendRequest makes a ModelCall, which builds the request, runs
 * one Attempt at a time, retries, and posts the completion to the main thread. An EmbeddingCall
 * first waits for a slot of its origin, and a Probe runs under its owner. These classes share
 * AIService::send, a ReplyGuard on each reply, RedirectHops for redirects, and transportErrorOf
 * and mayResend to judge how a reply ended. A running call keeps itself alive through m_self,
 * while its network and timer callbacks hold weak pointers.
 */
#include "model_client/ai_service.h"

#include "model_client/async_task.h"
#include "model_client/chat_response.h"
#include "model_client/connection_pool.h"
#include "model_client/http_address.h"
#include "model_client/origin_slots.h"
#include "model_client/reply_guard.h"
#include "model_client/retry_policy.h"
#include "model_client/streaming_delegate.h"
#include "model_client/transport.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/json_codec.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocale>
#include <QNetworkReply>
#include <QThreadPool>
#include <QTimer>
#include <atomic>

namespace tegu {

namespace {
const QString kServiceTag = QStringLiteral("[AIService] ");
const QString kOpenAITag = QStringLiteral("[OpenAI] ");
const QString kStreamingTag = QStringLiteral("[Streaming] ");
const QString kAsyncTaskTag = QStringLiteral("[AsyncTask] ");
const QString kProxyTag = QStringLiteral("[Proxy] ");
} // namespace

// --- transport helpers ----------------------------------------------------------------------

namespace detail {

namespace {
const QString kClosedBeforeTheEnd = QStringLiteral("服务器在响应完成前关闭了连接");
} // namespace

// An empty result means that no status line arrived, which the functions below use to tell a
// request without an answer from one that was answered with an error.
std::optional<int> httpStatusOf(QNetworkReply* reply)
{
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!v.isValid())
        return std::nullopt;
    return v.toInt();
}

// Decides whether a finished reply failed on its way or is an answer to be read. The order
// matters: an abort of ours also shows as a network error, so the two flags come first. An HTTP
// error status gives no error here: a 404 arrives as Qt's error 203, and its body is left for the
// caller to read.
std::optional<ModelError> transportErrorOf(QNetworkReply* reply, bool userAborted, bool timedOut)
{
    if (timedOut)
        return ModelError::timedOut();
    if (userAborted)
        return ModelError::cancelled();
    const QNetworkReply::NetworkError err = reply->error();
    if (err == QNetworkReply::NoError)
        return std::nullopt;
    const std::optional<int> status = httpStatusOf(reply);
    // Closed after the answer's head, before its end. The network layer may take such a close
    // for one before the answer and send the request again, which is refused (see
    // cutBeforeAnswer); an answer whose length or chunks were announced was then cut, while one
    // ended by the close is whole.
    const bool framed = reply->header(QNetworkRequest::ContentLengthHeader).isValid()
        || reply->rawHeader("Transfer-Encoding").toLower().contains("chunked");
    // Qt's code for a refused resend is 205. With a status of 200 and no announced length it fails
    // this test and is caught by the next one, for codes from 200 up, so the answer counts as
    // whole; with a Content-Length it is reported here as cut.
    if (status && *status < 400
        && (err == QNetworkReply::RemoteHostClosedError || (err == QNetworkReply::ContentReSendError && framed)))
        return ModelError::transport(QNetworkReply::RemoteHostClosedError, kClosedBeforeTheEnd);
    // Qt reports HTTP error statuses as errors from 200 up; the reply itself arrived.
    if (status && int(err) >= 200)
        return std::nullopt;
    // A server that refuses a request while its body is still coming answers, then resets the
    // connection under the rest of the body: its answer is what the call reports.
    if (status && *status >= 400
        && (err == QNetworkReply::RemoteHostClosedError || err == QNetworkReply::UnknownNetworkError))
        return std::nullopt;
    // Closed before any answer. A write that failed under the body shows as an unknown error
    // ("Unknown error"), which tells the user nothing: the server closed the connection.
    if (cutBeforeAnswer(reply))
        return ModelError::transport(QNetworkReply::RemoteHostClosedError, QStringLiteral("服务器关闭了连接，未作任何应答"));
    // Nobody asked to stop it: the idle limit ended it.
    if (err == QNetworkReply::OperationCanceledError || err == QNetworkReply::TimeoutError)
        return ModelError::timedOut();
    // What is left, such as a name that does not resolve or a refused connection, keeps Qt's own
    // code and text.
    return ModelError::transport(int(err), reply->errorString());
}

// Tells only that no answer came. Whether the request may go out again is decided by mayResend.
bool cutBeforeAnswer(QNetworkReply* reply)
{
    // A close under a body still being written shows as either, as in transportErrorOf; a
    // close the network layer would have answered by sending the request again shows as its
    // refused resend.
    const QNetworkReply::NetworkError err = reply->error();
    return (err == QNetworkReply::RemoteHostClosedError || err == QNetworkReply::UnknownNetworkError
            || err == QNetworkReply::ContentReSendError)
        && !httpStatusOf(reply);
}

// The missing answer alone is not enough, because the server may have acted on the request before
// it closed. Callers add a flag of their own, so one request is not sent again and again.
bool mayResend(QNetworkReply* reply) { return cutBeforeAnswer(reply) && closedAsItWentOut(reply); }

// Keeps the result at 1 or more: with a total of 60000 ms and 60500 ms gone, the deadline fires
// almost at once instead of being set to a negative time.
int remainingMs(int totalMs, qint64 elapsedMs) { return int(qMax<qint64>(1, totalMs - elapsedMs)); }

namespace {
// Stops a reply whose outcome nobody waits for any more; its handlers never run. The abort
// closes its connection.
void abandonReply(QPointer<QNetworkReply>& slot, ReplyGuard* guard)
{
    if (!slot)
        return;
    QNetworkReply* reply = slot;
    // Emptied before the stop, since aborting a reply can emit its finished signal at once; a
    // handler that still ran would find no reply and return.
    slot = nullptr;
    if (guard)
        guard->detach();
    stopReply(reply);
    reply->deleteLater();
}
} // namespace

// Writes the fewest digits that give back the same number, so 30.0 shows as 30 and 1.5 as 1.5.
QString durationText(double seconds) { return QString::number(seconds, 'g', QLocale::FloatingPointShortest); }

// A chat request without a chunk callback: one reply, parsed off the main thread.
class PlainAttempt : public Attempt, public std::enable_shared_from_this<PlainAttempt> {
public:
    PlainAttempt(QElapsedTimer start, AttemptReport report) : m_start(start), m_report(std::move(report)) {}
    ~PlainAttempt() override { stopReply(); }

    // The attempt holds itself from here until deliver or abort, so it must have been made as a
    // shared pointer. Timing and proxy are copied at the start, and a later change of the settings
    // does not touch a request under way.
    void start(AIService& service, const QNetworkProxy& proxy, const PreparedRequest& request,
               const AIService::Timing& timing)
    {
        m_self = shared_from_this();
        m_service = &service;
        m_proxy = proxy;
        m_request = request;
        m_timing = timing;
        m_requestBody = request.body;
        m_secrets = request.secrets();
        m_sentAt.start();
        send(timing.requestTotalMs);
    }

    // Drops the report, so an aborted attempt stays silent. It returns nothing because a plain
    // reply has no partial text to hand over. The local pointer keeps the object alive while
    // m_self is cleared.
    std::optional<APIResponse> abort() override
    {
        auto keep = shared_from_this();
        stopReply();
        m_report = {};
        m_self.reset();
        return std::nullopt;
    }

private:
    void stopReply() { abandonReply(m_reply, m_guard); }

    // Serves the first send, the resend and each redirect hop. m_resent is not cleared, so hops
    // that follow a resend also use a new connection. The handler holds a weak pointer and does
    // not by itself keep the attempt alive.
    void send(int totalMs)
    {
        m_reply = m_service->send(m_request, m_proxy, m_timing.requestIdleMs, kReplyReadBufferBytes,
                                  m_resent ? AIService::Connection::New : AIService::Connection::Pooled);
        m_guard = new ReplyGuard(m_reply, totalMs, ReplyGuard::Body::Buffered);
        std::weak_ptr<PlainAttempt> weak = m_self;
        QObject::connect(m_reply, &QNetworkReply::finished, m_guard, [weak] {
            if (auto s = weak.lock())
                s->onFinished();
        });
    }

    // Takes the end of a reply in a fixed order: a resend, a redirect, an error, and only then the
    // body. A reply ended by its guard skips the first two, because sending it again would get
    // round the limit that stopped it.
    void onFinished()
    {
        auto keep = shared_from_this();
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        if (!reply)
            return;
        m_guard->detach();
        // The deletion waits for the event loop, so the reply can still be read in the rest of
        // this method.
        reply->deleteLater();
        if (!m_resent && !m_guard->violation() && mayResend(reply)) {
            m_resent = true;
            logLine(kOpenAITag + QStringLiteral("服务器在应答前关闭了连接，请求在新连接上再发一次"));
            // The total time runs from the first send: when the server closes after 2 of 60
            // seconds, the second try gets the remaining 58.
            send(remainingMs(m_timing.requestTotalMs, m_sentAt.elapsed()));
            return;
        }
        if (!m_guard->violation()) {
            // Nothing comes back when the reply is no redirect; otherwise it is the next address,
            // or the reason it is not followed. The flag says that the request carries a body.
            if (const auto hop = m_hops.next(reply, true)) {
                if (hop->isErr()) {
                    deliver(makeErr(hop->error()));
                    return;
                }
                m_request.url = hop->value();
                send(remainingMs(m_timing.requestTotalMs, m_sentAt.elapsed()));
                return;
            }
        }
        const QByteArray body = m_guard->takeBody();
        const std::optional<int> status = httpStatusOf(reply);
        // The guard's reason goes first, since after its abort the reply itself would report no
        // more than a cancelled request.
        if (auto error = m_guard->violation() ? m_guard->violation() : transportErrorOf(reply, false, false)) {
            // Closed after the answer's head, before its end: the answer was cut short.
            if (error->source == ModelError::Source::Transport
                && error->transportCode == QNetworkReply::RemoteHostClosedError && status && *status < 500) {
                logLine(kOpenAITag + QStringLiteral("响应数据在中途断开（收到 %1 字节）：").arg(body.size())
                        + escapedForLog(error->text));
                error = ModelError::fromService(AIServiceError::incompleteReply());
            }
            deliver(makeErr(*error));
            return;
        }
        // Holds copies of all it needs and does not touch the attempt, so it can run on a worker
        // while the main thread aborts the attempt.
        const auto parse = [body, status, requestBody = m_requestBody, secrets = m_secrets, start = m_start] {
            return chat_response::parseChatCompletionResponse(body, status, requestBody,
                                                              double(start.nsecsElapsed()) / 1e9, secrets);
        };
        if (body.size() <= kParseInPlaceBytes) {
            deliver(parse());
            return;
        }
        // Larger bodies are parsed off the main thread. If the attempt was aborted meanwhile, the
        // weak pointer is empty or the report has been cleared, and the late result is dropped.
        std::weak_ptr<PlainAttempt> weak = keep;
        runInBackground([weak, parse] {
            ModelResult result = parse();
            postToMain([weak, result] {
                if (auto s = weak.lock())
                    s->deliver(result);
            });
        });
    }

    // The report is moved out and m_self cleared before the report runs, because it may start the
    // next attempt or let go of this one. Each outcome is marked retryable; ModelCall then decides
    // by the error and the settings.
    void deliver(ModelResult result)
    {
        auto keep = shared_from_this();
        auto report = std::move(m_report);
        m_self.reset();
        if (report)
            report(std::move(result), true);
    }

    QElapsedTimer m_start;
    AttemptReport m_report;
    AIService* m_service = nullptr;
    QNetworkProxy m_proxy;
    PreparedRequest m_request;
    AIService::Timing m_timing;
    QElapsedTimer m_sentAt; // the first send: a request sent again keeps its total time
    bool m_resent = false;
    RedirectHops m_hops{kOpenAITag};
    QByteArray m_requestBody;
    QStringList m_secrets;
    QPointer<QNetworkReply> m_reply;
    QPointer<ReplyGuard> m_guard;
    std::shared_ptr<PlainAttempt> m_self;
};

// The proxy is chosen for the first address and kept for the resend and the redirect hops.
std::shared_ptr<Attempt> startPlainRequest(AIService& service, const PreparedRequest& request, QElapsedTimer startTime,
                                           AttemptReport report)
{
    auto attempt = std::make_shared<PlainAttempt>(startTime, std::move(report));
    attempt->start(service, service.proxyFor(request.url, QStringLiteral(" proxy: ")), request, service.timing());
    return attempt;
}

std::shared_ptr<Attempt> startStreamingRequest(AIService& service, const PreparedRequest& request,
                                               QElapsedTimer startTime, const QUuid& requestId, ChunkForwarder chunks,
                                               bool hasChunkCallback, AttemptReport report)
{
    logLine(kStreamingTag + QStringLiteral("Starting streaming request with requestId ") + json::uuidText(requestId)
            + QStringLiteral("..."));
    auto stream = std::make_shared<StreamingDelegate>(service, startTime, requestId, std::move(chunks),
                                                      hasChunkCallback, std::move(report));
    const QNetworkProxy proxy = service.proxyFor(request.url, QStringLiteral(" proxy for streaming: "));
    // Entered in the table before the start, so a removal made while the stream is starting finds
    // its entry.
    service.registerStream(requestId, stream);
    const AIService::Timing t = service.timing();
    stream->start(proxy, request, t.streamIdleMs, t.streamTotalMs);
    return stream;
}

// --- asynchronous task models -----------------------------------------------------------------

class AsyncTaskRun : public Attempt, public std::enable_shared_from_this<AsyncTaskRun> {
public:
    AsyncTaskRun(AIService& service, AIModel model, const QUuid& requestId, AttemptReport report)
        : m_service(service), m_model(std::move(model)), m_requestId(requestId), m_report(std::move(report)),
          m_timing(service.timing())
    {
        // Runs from construction to the end of the task, so the reported duration includes the
        // submit, the polls and the waits between them. Redirects of the submit also take their
        // remaining time from it.
        m_start.start();
    }
    ~AsyncTaskRun() override { stopReply(); }

    // Begins the first of two phases. onSubmitFinished turns the answer into a status address;
    // then pollTaskStatus, onStatusFinished and schedulePoll take turns until finish is called.
    void start(const PreparedRequest& submit)
    {
        m_self = shared_from_this();
        // Serves as the context of the poll timers: destroying it drops a poll that is still
        // waiting.
        m_timers = std::make_unique<QObject>();
        const QNetworkProxy proxy = m_service.proxyFor(submit.url, QStringLiteral(" proxy: "));
        m_secrets = submit.secrets();
        m_submit = submit;
        m_submitProxy = proxy;
        send(submit, proxy, &AsyncTaskRun::onSubmitFinished);
    }

    // Ends the polling on this side only: no request tells the provider to stop, so the task may
    // run on there. m_done makes a handler that still arrives return at once.
    std::optional<APIResponse> abort() override
    {
        auto keep = shared_from_this();
        m_done = true;
        m_timers.reset();
        stopReply();
        m_report = {};
        m_self.reset();
        return std::nullopt;
    }

private:
    // Holds what is taken from a finished reply, so the handlers need not touch the reply or its
    // guard again.
    struct Reply {
        std::optional<ModelError> error;
        std::optional<int> status;
        QByteArray body;
        bool mayResend = false; // cut where the server cannot have taken the request
        bool refused = false;   // ended by its guard
        // A redirect's answer: the request's next address, or why it is not followed.
        std::optional<Result<QUrl, ModelError>> hop;
    };

    // Used by both phases, with the method to run at the end passed in. Without totalMs the
    // request gets its full total time; redirect hops and polls pass what is left of theirs.
    void send(const PreparedRequest& request, const QNetworkProxy& proxy, void (AsyncTaskRun::*onFinished)(),
              AIService::Connection connection = AIService::Connection::Pooled, std::optional<int> totalMs = {})
    {
        m_reply = m_service.send(request, proxy, m_timing.requestIdleMs, kReplyReadBufferBytes, connection);
        m_guard = new ReplyGuard(m_reply, totalMs.value_or(m_timing.requestTotalMs), ReplyGuard::Body::Buffered);
        std::weak_ptr<AsyncTaskRun> weak = shared_from_this();
        QObject::connect(m_reply, &QNetworkReply::finished, m_guard, [weak, onFinished] {
            if (auto s = weak.lock())
                (s.get()->*onFinished)();
        });
    }

    // Empties m_reply first, so the handler can send again at once. With an error the body is
    // cleared and no redirect is looked for, so a caller sees an error or a hop but not both.
    Reply takeReply(bool withBody)
    {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        m_guard->detach();
        reply->deleteLater();
        Reply r;
        r.body = m_guard->takeBody();
        r.error = m_guard->violation() ? m_guard->violation() : transportErrorOf(reply, false, false);
        r.status = httpStatusOf(reply);
        // Kept apart from the error because a guard's reason can have the same source as a network
        // failure, and the polling repeats only the latter.
        r.refused = m_guard->violation().has_value();
        r.mayResend = !r.refused && mayResend(reply);
        if (r.error)
            r.body.clear();
        else
            r.hop = m_hops.next(reply, withBody);
        return r;
    }

    void stopReply() { abandonReply(m_reply, m_guard); }

    // Transport error, 5xx, no body or not JSON: the error; otherwise the parsed reply.
    std::optional<QJsonDocument> readCommon(const Reply& r, bool statusPoll)
    {
        if (r.error) {
            // A failed submit may be retried, but an error of a status poll may not: a retry
            // starts a new run and would submit the task a second time while the first may still
            // be running.
            finish(makeErr(*r.error), !statusPoll);
            return std::nullopt;
        }
        if (r.body.isEmpty()) {
            finish(makeErr(ModelError::fromService(AIServiceError::noData())), !statusPoll);
            return std::nullopt;
        }
        QJsonParseError err;
        QJsonDocument doc = QJsonDocument::fromJson(r.body, &err);
        if (err.error != QJsonParseError::NoError) {
            // A body that is not valid UTF-8 is quoted as empty text. Other text is shortened and
            // cleared of the request's secrets before it enters the error message.
            const QString raw = r.body.isValidUtf8() ? QString::fromUtf8(r.body) : QString();
            finish(makeErr(ModelError::fromService(
                       AIServiceError::parseError(redactText(chat_request::quoteForError(raw), m_secrets),
                                                  err.errorString()))),
                   !statusPoll);
            return std::nullopt;
        }
        return doc;
    }

    static QJsonValue rootOf(const QJsonDocument& doc)
    {
        return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    }

    void onSubmitFinished()
    {
        auto keep = shared_from_this();
        if (m_done || !m_reply)
            return;
        const Reply r = takeReply(true);
        // The exchange sets the flag and gives its old value in one step, and it is reached only
        // when a resend is allowed. A second close of the same kind therefore falls through to the
        // error.
        if (r.mayResend && !std::exchange(m_submitResent, true)) {
            logLine(kAsyncTaskTag + QStringLiteral("服务器在应答前关闭了连接，任务请求在新连接上再发一次"));
            send(m_submit, m_submitProxy, &AsyncTaskRun::onSubmitFinished, AIService::Connection::New);
            return;
        }
        if (r.hop) {
            if (r.hop->isErr()) {
                finish(makeErr(r.hop->error()), true);
                return;
            }
            m_submit.url = r.hop->value();
            send(m_submit, m_submitProxy, &AsyncTaskRun::onSubmitFinished, AIService::Connection::Pooled,
                 remainingMs(m_timing.requestTotalMs, m_start.elapsed()));
            return;
        }
        // Tested before the body is read, since a server error may come with no body or with one
        // that is not JSON, and would then be reported as that instead of by its status.
        if (!r.error && r.status && *r.status >= 500 && *r.status <= 599) {
            finish(makeErr(ModelError::fromService(AIServiceError::serverError(*r.status))), true);
            return;
        }
        const auto doc = readCommon(r, false);
        if (!doc)
            return;
        const QJsonValue root = rootOf(*doc);
        logLine(kAsyncTaskTag + QStringLiteral("Received initial response for async task requestId ")
                + json::uuidText(m_requestId) + QStringLiteral(":\n")
                + redactText(chat_request::quoteForError(QString::fromUtf8(doc->toJson(QJsonDocument::Compact))),
                             m_secrets));
        m_template = m_model.taskStatusApi.trimmed();
        if (m_template.isEmpty()) {
            finish(makeErr(ModelError::fromService(AIServiceError::asyncTaskMissingStatusApi())), true);
            return;
        }
        // The status address is filled from the server's answer. The unfilled template is kept in
        // m_template, so pollTaskStatus can compare origins before it adds the token.
        auto filled = async_task::fillStatusApiPlaceholders(m_template, root);
        if (filled.isErr()) {
            finish(makeErr(ModelError::fromService(filled.error())), true);
            return;
        }
        m_statusURL = filled.value();
        // The task's time limit starts here, after the submit, and the first poll goes out without
        // waiting an interval.
        m_pollClock.start();
        pollTaskStatus();
    }

    // Builds the poll anew from m_statusURL each round, so a redirect followed by the previous
    // poll is forgotten and its hop count starts over.
    void pollTaskStatus(AIService::Connection connection = AIService::Connection::Pooled)
    {
        if (m_done)
            return;
        const auto url = httpURL(m_statusURL);
        if (!url) {
            finish(makeErr(ModelError::fromService(AIServiceError::invalidURL())), false);
            return;
        }
        // The token goes only where the template itself points.
        const bool sendToken = !m_model.token.isEmpty() && async_task::keepsOrigin(m_template, *url);
        m_poll = PreparedRequest();
        m_poll.url = *url;
        m_poll.method = "GET";
        m_poll.headers = chat_request::headers(sendToken ? std::optional<QString>(m_model.token) : std::nullopt);
        // Each hop is a request of ours: the network layer sent a hop after the first several
        // times over, and the answer of one copy could stand for the poll's.
        m_hops.restart();
        m_pollSentAt.start();
        sendPoll(connection);
    }

    // The poll's request as it stands (its first address, or where its redirects led); its hops
    // share one total time.
    void sendPoll(AIService::Connection connection)
    {
        // The setting is read afresh for each request.
        send(m_poll, m_service.proxyFor(m_poll.url, QStringLiteral(" proxy: ")), &AsyncTaskRun::onStatusFinished,
             connection, remainingMs(m_timing.requestTotalMs, m_pollSentAt.elapsed()));
    }

    // A redirect's answer to the poll: followed within the poll's origin, a few hops deep.
    void followPollRedirect(const Result<QUrl, ModelError>& hop)
    {
        if (hop.isErr()) {
            finish(makeErr(hop.error()), false);
            return;
        }
        m_poll.url = hop.value();
        sendPoll(AIService::Connection::Pooled);
    }

    void onStatusFinished()
    {
        auto keep = shared_from_this();
        if (m_done || !m_reply)
            return;
        const Reply r = takeReply(false);
        // One resend is allowed per poll request, on a new connection and within the poll's own
        // total time.
        if (r.mayResend && !std::exchange(m_pollResent, true)) {
            logLine(kAsyncTaskTag + QStringLiteral("服务器在应答前关闭了连接，状态查询在新连接上再发一次"));
            sendPoll(AIService::Connection::New);
            return;
        }
        // The outcome is accepted from here on, so the next request, be it a redirect hop or the
        // next poll, may be resent once again.
        m_pollResent = false;
        // A poll is a read, and the task runs on at the provider: a poll that failed on its way
        // (cut, reset, silent) is asked again at the next one, within the task's own time. What
        // the guard refused (a redirect away, an answer too large) stays an error.
        if (r.error && r.error->source == ModelError::Source::Transport && !r.refused) {
            m_lastPollError = r.error->localizedDescription();
            logLine(kAsyncTaskTag + QStringLiteral("Status request failed, polling again: ")
                    + escapedForLog(m_lastPollError));
            schedulePoll();
            return;
        }
        m_lastPollError.clear();
        if (r.hop) {
            followPollRedirect(*r.hop);
            return;
        }
        if (!r.error && r.status && *r.status >= 500 && *r.status <= 599) {
            // A hiccup of the status endpoint: ask again rather than submit the task anew.
            if (++m_serverErrors > m_timing.pollServerErrorLimit) {
                finish(makeErr(ModelError::fromService(AIServiceError::serverError(*r.status))), false);
                return;
            }
            logLine(kAsyncTaskTag + QStringLiteral("Status request answered %1, polling again").arg(*r.status));
            schedulePoll();
            return;
        }
        // Reached only by an answer that is neither a redirect nor a 5xx, so a connection failure
        // between two server errors does not clear the count. With a limit of 3, the fourth 5xx
        // counted ends the run.
        m_serverErrors = 0;
        const auto doc = readCommon(r, true);
        if (!doc)
            return;
        const QJsonValue root = rootOf(*doc);
        const auto state = async_task::findStringValue(QStringLiteral("status"), root);
        // An answer without a status is taken as "not finished yet" and asked for again, within
        // the task's time limit.
        if (!state) {
            schedulePoll();
            return;
        }
        const QString lower = state->toLower();
        if (lower == QLatin1String("succeeded")) {
            APIResponse response;
            // A video address becomes the whole result. Without one, the full JSON is kept as the
            // text, so the user still gets what the task returned.
            if (auto video = async_task::findStringValue(QStringLiteral("video_url"), root))
                response.videoUrls = QStringList{*video};
            else
                response.content = async_task::prettyJSON(root);
            response.duration = double(m_start.nsecsElapsed()) / 1e9;
            response.status = 200;
            finish(response, false);
        } else if (lower == QLatin1String("failed") || lower == QLatin1String("cancelled")
                   || lower == QLatin1String("expired")) {
            // Takes the first that exists of an error text, a message text and the whole JSON, so
            // the failure is not reported without a reason.
            QString message;
            if (auto e = async_task::findStringValue(QStringLiteral("error"), root))
                message = *e;
            else if (auto m = async_task::findStringValue(QStringLiteral("message"), root))
                message = *m;
            else
                message = async_task::prettyJSON(root);
            finish(makeErr(ModelError::fromService(AIServiceError::asyncTaskFailed(redactText(message, m_secrets)))),
                   false);
        } else {
            // An unknown word such as "queued" or "running" counts as still going; the limit in
            // schedulePoll keeps this from lasting without end.
            schedulePoll();
        }
    }

    // The limit is tested only here, before a wait. With a limit of 600 s and an interval of 5 s,
    // a test at 599 s still plans a poll for 604 s, so a run can end somewhat after its limit. The
    // timeout message adds the last poll failure if no answer has come since.
    void schedulePoll()
    {
        if (m_pollClock.elapsed() >= m_timing.asyncTaskLimitMs) {
            QString text = QStringLiteral("等待任务完成超时（%1 秒）").arg(m_timing.asyncTaskLimitMs / 1000);
            if (!m_lastPollError.isEmpty())
                text += QStringLiteral("；最后一次状态查询失败：") + m_lastPollError;
            finish(makeErr(ModelError::fromService(AIServiceError::asyncTaskFailed(text))), false);
            return;
        }
        std::weak_ptr<AsyncTaskRun> weak = shared_from_this();
        postAfter(m_timing.pollIntervalMs, m_timers.get(), [weak] {
            if (auto s = weak.lock())
                s->pollTaskStatus();
        });
    }

    // The first outcome wins; later calls return at once. State is cleared and the report moved
    // out before it runs, since the caller may drop this run from inside it. `retryable` is true
    // for the submit phase and false once polling has begun.
    void finish(ModelResult result, bool retryable)
    {
        auto keep = shared_from_this();
        if (m_done)
            return;
        m_done = true;
        m_timers.reset();
        auto report = std::move(m_report);
        m_self.reset();
        if (report)
            report(std::move(result), retryable);
    }

    AIService& m_service;
    AIModel m_model;
    QUuid m_requestId;
    AttemptReport m_report;
    AIService::Timing m_timing;
    QElapsedTimer m_start;
    QElapsedTimer m_pollClock;
    QString m_template;
    QString m_statusURL;
    PreparedRequest m_poll;     // the status request under way, at its present hop
    RedirectHops m_hops{kAsyncTaskTag}; // of the submit, then of the poll under way
    QElapsedTimer m_pollSentAt; // its first hop
    QStringList m_secrets;
    PreparedRequest m_submit; // at its present hop; sent once more when the server closed before any answer
    QNetworkProxy m_submitProxy;
    bool m_submitResent = false;
    bool m_pollResent = false; // this poll went once more on a new connection
    QString m_lastPollError;   // of the polls failed since the last answer
    QPointer<QNetworkReply> m_reply;
    QPointer<ReplyGuard> m_guard;
    std::unique_ptr<QObject> m_timers;
    std::shared_ptr<AsyncTaskRun> m_self;
    int m_serverErrors = 0;
    bool m_done = false;
};

std::shared_ptr<Attempt> startAsyncTask(AIService& service, const PreparedRequest& submit, const AIModel& model,
                                        const QUuid& requestId, AttemptReport report)
{
    auto run = std::make_shared<AsyncTaskRun>(service, model, requestId, std::move(report));
    run->start(submit);
    return run;
}

// --- one call of sendRequest -----------------------------------------------------------------

class ModelCall : public CallControl, public std::enable_shared_from_this<ModelCall> {
public:
    ModelCall(AIService& service) : service(service) {}
    QUuid requestId() const override { return id; }

    AIService& service;
    // sendRequest fills in the fields from here to `id` before any other thread sees the call, and
    // they are only read afterwards. That is what lets build run on a worker without a lock.
    QList<Message> messages;
    std::optional<QString> systemPrompt;
    AIModel model;
    double temperature = 0;
    ToolDefinitions tools;
    QUuid id;
    ChunkCallback onChunk;
    ModelCompletion completion;
    RetrySettings retry;

    // Main thread from here on.
    int attempt = 0;
    bool finished = false;  // the completion is scheduled
    bool delivered = false; // the completion has run

    // Fixed at the start: the request may be built on a worker while the main thread drops onChunk.
    bool streams = false;
    bool streaming() const { return streams; }

    // Depends only on the fixed fields, and is called again for each retry, so every attempt gets
    // a freshly built request.
    Result<PreparedRequest, ModelError> build() const
    {
        if (model.type == AIModel::ModelType::asyncTask)
            return chat_request::buildAsyncTaskSubmitRequest(messages, systemPrompt, model, temperature, tools);
        return chat_request::buildChatCompletionRequest(messages, systemPrompt, model, temperature, tools, streaming());
    }

    void begin(PreparedRequest first, QElapsedTimer start)
    {
        m_self = shared_from_this();
        m_timers = std::make_unique<QObject>();
        // A cancel from another thread sets the flag first and posts its cancelOnMain afterwards,
        // so it can be seen here before that arrives. The call then ends without sending anything.
        if (cancelRequested) {
            finishWith(makeErr(ModelError::cancelled()));
            return;
        }
        startAttempt(std::move(first), start);
    }

    // The clock starts anew, so the duration handed to a plain or streaming attempt does not
    // include earlier attempts or the delay. A request that cannot be built is reported as not
    // retryable, as building it again would give the same.
    void retryAttempt()
    {
        if (finished)
            return;
        QElapsedTimer start;
        start.start();
        auto built = build();
        if (built.isErr()) {
            onAttemptResult(attempt, makeErr(built.error()), false);
            return;
        }
        startAttempt(std::move(built).value(), start);
    }

    void startAttempt(PreparedRequest request, QElapsedTimer start)
    {
        // The report carries the number of its attempt. One from attempt 0 that arrives after
        // attempt 1 has begun no longer matches and is ignored.
        const int n = attempt;
        std::weak_ptr<ModelCall> weak = shared_from_this();
        AttemptReport report = [weak, n](ModelResult result, bool retryable) {
            if (auto c = weak.lock())
                c->onAttemptResult(n, std::move(result), retryable);
        };
        if (model.type == AIModel::ModelType::asyncTask) {
            m_current = startAsyncTask(service, request, model, id, std::move(report));
        } else if (streaming()) {
            logLine(kOpenAITag + QStringLiteral("Using streaming request with requestId ") + json::uuidText(id));
            ChunkForwarder chunks = [weak](const StreamPiece& piece) {
                if (auto c = weak.lock())
                    c->deliverChunk(piece);
            };
            m_current = startStreamingRequest(service, request, start, id, std::move(chunks), true, std::move(report));
            // A hold asked for before the stream existed, or during the wait for a retry, is
            // applied to the new stream here.
            if (readingHeld)
                m_current->holdReading(true);
        } else {
            logLine(kOpenAITag + QStringLiteral("Using non-streaming request"));
            m_current = startPlainRequest(service, request, start, std::move(report));
        }
    }

    // Either plans another attempt or ends the call. Attempts count from 0, so the first failure
    // is logged as retry 1, and with two retries allowed the attempts are numbered 0, 1 and 2.
    void onAttemptResult(int n, ModelResult result, bool retryable)
    {
        if (finished || n != attempt)
            return;
        // The attempt may still be on the call stack, as the source of this report. PlainAttempt
        // and AsyncTaskRun hold themselves while they report, so letting go here does not destroy
        // them under their own feet.
        m_current.reset();
        if (result.isErr() && retryable && shouldRetry(retry, attempt, result.error())) {
            logLine(kServiceTag + QStringLiteral("收到 %1 错误，将进行第 %2 次重试（共 %3 次）")
                        .arg(result.error().service.statusCode)
                        .arg(attempt + 1)
                        .arg(retry.count));
            ++attempt;
            std::weak_ptr<ModelCall> weak = shared_from_this();
            // Bound to m_timers, so ending the call during the delay also drops the planned retry.
            postAfter(service.timing().retryDelayMs, m_timers.get(), [weak] {
                if (auto c = weak.lock())
                    c->retryAttempt();
            });
            return;
        }
        finishWith(std::move(result));
    }

    // Tests `delivered` and not `finished`: chunks may still come while the completion is waiting
    // in the event queue, but none are passed on once it has run.
    void deliverChunk(const StreamPiece& piece)
    {
        if (!delivered && onChunk)
            onChunk(piece);
    }

    // Without a running attempt there is nothing to hold yet; startAttempt reads the flag when it
    // starts a stream.
    void applyReadingHold() override
    {
        if (m_current)
            m_current->holdReading(readingHeld);
    }

    // After a finished answer that is still on its way, returns that answer and leaves the
    // completion to deliver it. Once the completion has run, or when the call ended in an error,
    // it returns nothing.
    std::optional<APIResponse> cancelOnMain() override
    {
        // An answer already complete and on its way to the completion is that answer still.
        if (finished)
            return delivered ? std::nullopt : m_answer;
        auto keep = shared_from_this();
        // The attempt hands over what it has taken in first, while the call still takes chunks.
        auto current = std::move(m_current);
        // An attempt may hand back the part received so far. The call then ends with that part as
        // its answer, given both to the canceller and to the completion; otherwise the completion
        // gets a cancelled error.
        const std::optional<APIResponse> ended = current ? current->abort() : std::nullopt;
        finishWith(ended ? ModelResult(*ended) : makeErr(ModelError::cancelled()));
        return ended;
    }

    // Marks the call finished at once but posts the completion, so it does not run inside cancel
    // or inside an attempt's report. An error is stamped with the number of retries made before
    // it.
    void finishWith(ModelResult result)
    {
        if (result.isErr())
            result.error().retries = attempt;
        else
            m_answer = result.value();
        auto keep = shared_from_this();
        finished = true;
        m_timers.reset(); // drops a waiting retry
        m_current.reset();
        // The posted function holds the call until the completion has run. Callbacks are moved out
        // or cleared first, so whatever they captured is released even if a handle still holds the
        // call.
        postToMain([keep, result = std::move(result)]() mutable {
            keep->delivered = true;
            keep->m_answer.reset();
            auto done = std::move(keep->completion);
            keep->onChunk = {};
            keep->m_self.reset();
            if (done)
                done(std::move(result));
        });
    }

private:
    std::shared_ptr<Attempt> m_current;
    std::unique_ptr<QObject> m_timers;
    std::shared_ptr<ModelCall> m_self; // a running call owns itself
    std::optional<APIResponse> m_answer; // the answer the completion is to get
};

// --- one embedding request ------------------------------------------------------------------

class EmbeddingCall : public CallControl, public std::enable_shared_from_this<EmbeddingCall> {
public:
    EmbeddingCall(AIService& service, PreparedRequest request, EmbeddingCompletion completion)
        : m_service(service), m_request(std::move(request)), m_completion(std::move(completion)),
          m_id(QUuid::createUuid())
    {
    }
    // Gives back the slot or the place in the queue if the call goes away without finishing, so
    // the requests behind it are not held up.
    ~EmbeddingCall() override
    {
        endSlotWait();
        if (m_releaseSlot)
            m_releaseSlot();
        abandonReply(m_reply, m_guard);
    }

    QUuid requestId() const override { return m_id; }

    // Runs on the main thread. The request goes out in one of two ways: at once within acquire, or
    // later when a slot is released, unless the wait for the slot runs out first.
    void begin()
    {
        m_self = shared_from_this();
        if (cancelRequested) {
            finish(makeErr(ModelError::cancelled()));
            return;
        }
        // Out at once when a slot of its origin is free, else in its turn; its deadlines start
        // when it goes out, and the wait for its turn has a bound of its own.
        OriginSlots& turns = m_service.embeddingSlots();
        std::weak_ptr<EmbeddingCall> weak = m_self;
        const OriginSlots::Ticket ticket = turns.acquire(originOf(m_request.url), [weak] {
            if (auto s = weak.lock())
                s->send();
        });
        m_releaseSlot = turns.releaser(ticket);
        // send may already have run inside acquire, in which case m_reply is set and no waiting
        // timer is needed.
        if (m_reply || m_finished)
            return;
        const int waitMs = m_service.timing().slotWaitMs;
        // The timer has no parent: endSlotWait stops and deletes it, whether the request goes out,
        // gives up or is destroyed.
        m_slotWait = new QTimer;
        m_slotWait->setSingleShot(true);
        QObject::connect(m_slotWait, &QTimer::timeout, [weak, waitMs, perOrigin = turns.perOrigin()] {
            if (auto s = weak.lock())
                s->giveUpWaiting(waitMs, perOrigin);
        });
        m_slotWait->start(waitMs);
    }

    // Finishes before stopping the reply, so m_finished is already set should a handler still run.
    // There is no partial result to return for an embedding.
    std::optional<APIResponse> cancelOnMain() override
    {
        if (m_finished)
            return std::nullopt;
        auto keep = shared_from_this();
        finish(makeErr(ModelError::cancelled()));
        abandonReply(m_reply, m_guard);
        return std::nullopt;
    }

private:
    // The first send, when its turn comes; its deadlines start now.
    void send()
    {
        // The turn may come after the call was cancelled or had given up waiting; nothing is sent
        // then.
        if (m_finished || m_reply)
            return;
        endSlotWait();
        m_sentAt.start();
        sendNow(m_service.timing().requestTotalMs);
    }

    // Used for the first send, the resend and the redirect hops, which all run under the one slot
    // taken in begin. Proxy and timing are read anew for each of them.
    void sendNow(int totalMs)
    {
        const AIService::Timing t = m_service.timing();
        m_reply = m_service.send(m_request, m_service.proxyFor(m_request.url, QStringLiteral(" proxy: ")),
                                 t.requestIdleMs, kReplyReadBufferBytes,
                                 m_resent ? AIService::Connection::New : AIService::Connection::Pooled);
        m_guard = new ReplyGuard(m_reply, totalMs, ReplyGuard::Body::Buffered);
        std::weak_ptr<EmbeddingCall> weak = m_self;
        QObject::connect(m_reply, &QNetworkReply::finished, m_guard, [weak] {
            if (auto s = weak.lock())
                s->onFinished();
        });
    }

    // Its timer may be the one calling.
    void endSlotWait()
    {
        if (QTimer* timer = std::exchange(m_slotWait, nullptr)) {
            timer->stop();
            timer->deleteLater();
        }
    }

    void giveUpWaiting(int waitMs, int perOrigin)
    {
        if (m_finished || m_reply)
            return;
        auto keep = shared_from_this();
        // Dividing by 1000.0 keeps fractions: a wait of 1500 ms shows as 1.5 seconds, where whole
        // division would show 1.
        finish(makeErr(ModelError::transport(
            ModelError::kTimeout, QStringLiteral("同一服务器同时最多处理 %1 个嵌入请求，此请求排队 %2 秒仍未发出")
                                      .arg(perOrigin)
                                      .arg(durationText(waitMs / 1000.0)))));
    }

    // Goes through the same steps as a plain chat attempt, but parses the body right here and
    // plans no retry: an error goes straight to the caller. The slot stays taken through a resend
    // or a redirect and is released in finish.
    void onFinished()
    {
        auto keep = shared_from_this();
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        if (!reply || m_finished)
            return;
        m_guard->detach();
        reply->deleteLater();
        if (!m_resent && !m_guard->violation() && mayResend(reply)) {
            m_resent = true;
            logLine(kServiceTag + QStringLiteral("服务器在应答前关闭了连接，嵌入请求在新连接上再发一次"));
            sendNow(remainingMs(m_service.timing().requestTotalMs, m_sentAt.elapsed()));
            return;
        }
        if (!m_guard->violation()) {
            if (const auto hop = m_hops.next(reply, true)) {
                if (hop->isErr()) {
                    finish(makeErr(hop->error()));
                    return;
                }
                m_request.url = hop->value();
                sendNow(remainingMs(m_service.timing().requestTotalMs, m_sentAt.elapsed()));
                return;
            }
        }
        const QByteArray body = m_guard->takeBody();
        // An HTTP error status does not count as an error here, since the reply arrived. The
        // parser gets the body alone and decides from it.
        if (auto error = m_guard->violation() ? m_guard->violation() : transportErrorOf(reply, false, false)) {
            finish(makeErr(*error));
            return;
        }
        finish(chat_response::parseEmbeddingResponse(body));
    }

    // Callers test m_finished before they come here. The slot is given back before the completion
    // is posted, so the next request of the origin need not wait for the caller's work on this
    // result.
    void finish(EmbeddingResult result)
    {
        m_finished = true;
        endSlotWait();
        if (auto release = std::exchange(m_releaseSlot, {}))
            release(); // the next request of its origin goes
        // Takes over the call's hold on itself, so the call may be destroyed when this returns.
        // The posted function therefore carries the completion and the result, not the call.
        auto keep = std::move(m_self);
        postToMain([done = std::move(m_completion), result = std::move(result)] {
            if (done)
                done(result);
        });
    }

    AIService& m_service;
    PreparedRequest m_request;
    EmbeddingCompletion m_completion;
    QUuid m_id;
    QPointer<QNetworkReply> m_reply;
    QPointer<ReplyGuard> m_guard;
    std::shared_ptr<EmbeddingCall> m_self;
    std::function<void()> m_releaseSlot; // holds its slot, or its place in the queue, until called
    QTimer* m_slotWait = nullptr;        // while waiting for a slot
    QElapsedTimer m_sentAt; // the first send: a request sent again keeps its total time
    bool m_resent = false;
    RedirectHops m_hops{kServiceTag};
    bool m_finished = false;
};

// --- one probe (a connection test) ----------------------------------------------------------

// Its redirects, a request sent once more after a kept connection closed under it, and its
// limits are those of every call; only the status and the start of the body are taken.
class Probe : public QObject {
public:
    // Sends at once and belongs to `owner`. After `done` has run the object stays until the owner
    // or the caller deletes it. One time limit covers the resend and the hops, and the proxy
    // chosen for the first address serves them all.
    Probe(AIService& service, const PreparedRequest& request, int timeoutMs, qint64 bodyBytes, QObject* owner,
          std::function<void(const AIService::ProbeAnswer&)> done)
        : QObject(owner), m_service(service), m_request(request), m_timeoutMs(timeoutMs), m_bodyBytes(bodyBytes),
          m_done(std::move(done))
    {
        m_proxy = service.proxyFor(request.url, QStringLiteral(" proxy for connection test: "));
        m_sentAt.start();
        send(timeoutMs);
    }
    // Deleting the probe, or its owner, stops the request, and `done` is then not called.
    ~Probe() override { abandonReply(m_reply, m_guard); }

private:
    void send(int totalMs)
    {
        // The body is read once, at the end and within the reply's buffer, so what is kept of
        // it stays small; a peer that trickles bytes is ended by the deadline.
        m_reply = m_service.send(m_request, m_proxy, m_timeoutMs, m_bodyBytes,
                                 m_resent ? AIService::Connection::New : AIService::Connection::Pooled);
        // Tells the guard that the body is read here and not collected by it, unlike in the calls
        // above.
        m_guard = new ReplyGuard(m_reply, totalMs, ReplyGuard::Body::CallerReads, m_bodyBytes);
        QObject::connect(m_reply, &QNetworkReply::finished, m_guard, [this] { onFinished(); });
    }

    void onFinished()
    {
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        if (!reply)
            return;
        m_guard->detach();
        reply->deleteLater();
        // Worked out once for both the resend and the redirect, so neither gets more than what is
        // left of the first send's time.
        const int left = remainingMs(m_timeoutMs, m_sentAt.elapsed());
        if (!m_resent && !m_guard->violation() && mayResend(reply)) {
            m_resent = true;
            logLine(kServiceTag + QStringLiteral("服务器在应答前关闭了连接，连接测试在新连接上再发一次"));
            send(left);
            return;
        }
        AIService::ProbeAnswer answer;
        if (!m_guard->violation()) {
            // A refused redirect becomes the answer's error, and the status of the redirecting
            // reply is still reported with it. A test without a body is announced as such, so its
            // redirects can be judged by that.
            if (const auto hop = m_hops.next(reply, !m_request.body.isEmpty())) {
                if (hop->isOk()) {
                    m_request.url = hop->value();
                    send(left);
                    return;
                }
                answer.error = hop->error();
            }
        }
        if (!answer.error)
            answer.error = m_guard->violation() ? m_guard->violation() : transportErrorOf(reply, false, false);
        // A status of 0 stands for "no status line received".
        answer.status = httpStatusOf(reply).value_or(0);
        // The body is read only from a reply that arrived without error and is still open, and at
        // most m_bodyBytes of it; the rest is dropped with the reply.
        if (!answer.error && reply->isOpen())
            answer.body = reply->read(m_bodyBytes);
        // m_done is emptied before the call and nothing follows it, because `done` may delete this
        // object.
        if (auto done = std::exchange(m_done, {}))
            done(answer);
    }

    AIService& m_service;
    PreparedRequest m_request;
    QNetworkProxy m_proxy;
    int m_timeoutMs;
    qint64 m_bodyBytes;
    std::function<void(const AIService::ProbeAnswer&)> m_done;
    QElapsedTimer m_sentAt;
    bool m_resent = false;
    RedirectHops m_hops{kServiceTag};
    QPointer<QNetworkReply> m_reply;
    QPointer<ReplyGuard> m_guard;
};

} // namespace detail

// --- handle -----------------------------------------------------------------------------------

QUuid RequestHandle::requestId() const { return m_call ? m_call->requestId() : QUuid(); }

// Can be called from any thread, but the answer so far is returned only on the main thread;
// elsewhere the cancel is posted and nothing is returned. The flag is set first, so a call that
// has not begun yet ends in begin. The local copy keeps the call alive if a callback drops the
// handle.
std::optional<APIResponse> RequestHandle::cancel() const
{
    if (!m_call)
        return std::nullopt;
    m_call->cancelRequested = true;
    auto call = m_call;
    if (isMainThread())
        return call->cancelOnMain();
    postToMain([call] { call->cancelOnMain(); });
    return std::nullopt;
}

// The exchange stores the new value and compares it with the old one in one step, so repeating the
// same request posts nothing. The flag stays set for a stream that starts later.
void RequestHandle::holdReading(bool held) const
{
    if (!m_call || m_call->readingHeld.exchange(held) == held)
        return;
    auto call = m_call;
    if (isMainThread())
        call->applyReadingHold();
    else
        postToMain([call] { call->applyReadingHold(); });
}

// --- service ----------------------------------------------------------------------------------

AIService& AIService::shared()
{
    static AIService* instance = new AIService; // lives as long as the process
    return *instance;
}

// m_alive points to this object with a deleter that does nothing: it does not own the service, but
// weak pointers made from it can tell whether the service still exists.
AIService::AIService()
    : m_streamWorkers(std::make_unique<QThreadPool>()), m_pools(std::make_unique<detail::ConnectionPools>()),
      m_embeddingSlots(std::make_unique<detail::OriginSlots>(kEmbeddingsPerOrigin)),
      m_alive(this, [](AIService*) {})
{
    // Kept, not started per stream: parsing is short, a few threads serve every stream.
    m_streamWorkers->setObjectName(QStringLiteral("com.tegu.streaming"));
    m_streamWorkers->setMaxThreadCount(4);
    m_streamWorkers->setExpiryTimeout(-1);
}

AIService::~AIService()
{
    // Reset in the destructor's body, before the pools and workers are destroyed, so whoever
    // checks a weak pointer sees the service as gone while they are being taken down.
    m_alive.reset();
}

// The pools receive two proxies: the one for this request, which may have been chosen earlier or
// be direct by rule, and the one the setting names at this moment. The flag is set on a copy, so
// the caller's request stays as it is.
QNetworkReply* AIService::send(const PreparedRequest& request, const QNetworkProxy& proxy, int idleTimeoutMs,
                               qint64 readBufferBytes, Connection connection)
{
    const auto inUse = settingProxy(readProxySetting(defaults()));
    // Every road follows its redirects itself (RedirectHops), each hop a request of its own.
    PreparedRequest hopByHop = request;
    hopByHop.callerFollowsRedirects = true;
    return m_pools->send(hopByHop, proxy, inUse ? inUse->toQt() : QNetworkProxy(QNetworkProxy::NoProxy),
                         idleTimeoutMs, readBufferBytes, connection == Connection::New);
}

QObject* AIService::probe(const PreparedRequest& request, int timeoutMs, qint64 bodyBytes, QObject* owner,
                          std::function<void(const ProbeAnswer&)> done)
{
    return new detail::Probe(*this, request, timeoutMs, bodyBytes, owner, std::move(done));
}

int AIService::connectionPoolCount() const { return m_pools->count(); }

detail::OriginSlots& AIService::embeddingSlots() { return *m_embeddingSlots; }

QThreadPool& AIService::streamWorkers() { return *m_streamWorkers; }

void AIService::setDefaults(UserDefaults* store)
{
    QMutexLocker lock(&m_mutex);
    m_defaults = store;
}

// The lock covers only the choice of store; the reference is used after it is released. A store
// set with setDefaults is not owned here and must therefore outlive its use.
UserDefaults& AIService::defaults() const
{
    QMutexLocker lock(&m_mutex);
    return m_defaults ? *m_defaults : UserDefaults::standard();
}

void AIService::setTiming(const Timing& timing)
{
    QMutexLocker lock(&m_mutex);
    m_timing = timing;
}

// Returns a copy taken under the lock, so the values a caller works with belong to one setting and
// not to a mixture of two.
AIService::Timing AIService::timing() const
{
    QMutexLocker lock(&m_mutex);
    return m_timing;
}

// Where nothing is stored, retrying is on with a count of 1. The values are read once per call, so
// changing them does not affect a call under way.
static RetrySettings readRetrySettings(const UserDefaults& store)
{
    RetrySettings s;
    s.enabled = store.boolean(QStringLiteral("autoRetryEnabled")).value_or(true);
    s.count = store.integer(QStringLiteral("autoRetryCount")).value_or(1);
    return s;
}

// Takes one of two roads. A long text sent from the main thread is built on a worker, and the call
// begins when the result is posted back; otherwise the request is built on the calling thread and
// begun on the main thread. In both, the completion runs later on the main thread and not inside
// this method.
RequestHandle AIService::sendRequest(const QList<Message>& messages, const std::optional<QString>& systemPrompt,
                                     const AIModel& model, double temperature, const ToolDefinitions& tools,
                                     std::optional<QUuid> requestId, ChunkCallback onChunk, ModelCompletion completion)
{
    auto call = std::make_shared<detail::ModelCall>(*this);
    call->messages = messages;
    call->systemPrompt = systemPrompt;
    call->model = model;
    call->temperature = temperature;
    call->tools = tools;
    call->id = requestId.value_or(QUuid::createUuid());
    // Must be read before the next line moves the callback away.
    call->streams = bool(onChunk);
    call->onChunk = std::move(onChunk);
    call->completion = std::move(completion);
    call->retry = readRetrySettings(defaults());

    // Started before the build, so the duration of the first attempt includes the time spent
    // building the request.
    QElapsedTimer start;
    start.start();
    if (isMainThread() && chat_request::requestTextChars(messages) >= chat_request::kLargeRequestChars) {
        // Built on a worker; a cancel meanwhile ends the call before it begins.
        runInBackground(BackgroundPool::compute, [call, start] {
            auto built = call->build();
            postToMain([call, built = std::move(built), start]() mutable {
                if (call->finished)
                    return;
                if (built.isErr()) {
                    call->finishWith(makeErr(built.error()));
                    return;
                }
                call->begin(std::move(built).value(), start);
            });
        });
        return RequestHandle(call);
    }
    auto built = call->build();
    if (built.isErr()) {
        // Nothing can be sent; the caller still hears about it later, on the main thread.
        postToMain([done = std::move(call->completion), error = built.error()] {
            if (done)
                done(makeErr(error));
        });
        // An empty handle: cancelling it does nothing, and its request id is null.
        return {};
    }
    if (isMainThread()) {
        call->begin(std::move(built).value(), start);
    } else {
        postToMain([call, request = std::move(built).value(), start]() mutable { call->begin(std::move(request), start); });
    }
    return RequestHandle(call);
}

RequestHandle AIService::generateEmbedding(const QString& text, const EmbeddingModel& model,
                                           EmbeddingCompletion completion)
{
    return sendEmbedding(text, model, false, std::move(completion));
}

RequestHandle AIService::generateCustomEmbedding(const QString& text, const EmbeddingModel& model,
                                                 EmbeddingCompletion completion)
{
    return sendEmbedding(text, model, true, std::move(completion));
}

// Unlike sendRequest, an error in building the request reaches the completion at once, on the
// calling thread and before this returns. A caller must have its own records in place before it
// calls, as MemoryStore does with its waiting checks. Otherwise the completion is posted to the
// main thread.
RequestHandle AIService::sendEmbedding(const QString& text, const EmbeddingModel& model, bool custom,
                                       EmbeddingCompletion completion)
{
    auto built = chat_request::buildEmbeddingRequest(text, model, custom);
    if (built.isErr()) {
        if (completion)
            completion(makeErr(built.error()));
        return {};
    }
    auto call = std::make_shared<detail::EmbeddingCall>(*this, std::move(built).value(), std::move(completion));
    if (isMainThread())
        call->begin();
    else
        postToMain([call] { call->begin(); });
    return RequestHandle(call);
}

QNetworkProxy AIService::proxyFor(const QUrl& url, const QString& logSuffix) const
{
    const auto choice = proxyRule(url, readProxySetting(defaults()));
    // Answers with an explicit "no proxy", so that no application-wide proxy takes its place.
    if (!choice)
        return QNetworkProxy(QNetworkProxy::NoProxy);
    logLine(kProxyTag + QStringLiteral("Using ") + choice->typeName() + logSuffix + choice->address + QLatin1Char(':')
            + choice->portText);
    return choice->toQt();
}

// A second stream with the same id, such as the one of a retry, takes the place of the first in
// the table.
void AIService::registerStream(const QUuid& id, const std::shared_ptr<StreamingDelegate>& stream)
{
    QMutexLocker lock(&m_mutex);
    m_streams.insert(id, stream);
}

// The pointer is compared as well as the id, so an old stream that ends late does not remove the
// entry of its successor.
void AIService::removeStreamIfSame(const QUuid& id, const StreamingDelegate* stream)
{
    // Declared before the lock, and so destroyed after it. Destroying the stream under the lock
    // could lead back into a method of the service that waits for the same mutex.
    std::shared_ptr<StreamingDelegate> removed; // released outside the lock
    QMutexLocker lock(&m_mutex);
    auto it = m_streams.find(id);
    if (it != m_streams.end() && it->get() == stream) {
        removed = std::move(*it);
        m_streams.erase(it);
    }
}

bool AIService::hasStream(const QUuid& requestId) const
{
    QMutexLocker lock(&m_mutex);
    return m_streams.contains(requestId);
}

int AIService::streamCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_streams.size());
}

} // namespace tegu
