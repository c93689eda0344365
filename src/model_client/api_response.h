#pragma once
// The result of one model call and the model client's errors.

#include "platform/result.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tegu {

struct APIResponse {
    struct ToolCall {
        QString id;
        QString name;
        QString arguments; // JSON text as the model produced it, never parsed here
        bool operator==(const ToolCall&) const = default;
    };

    // Calls of one answer that may run; every one past them is answered as refused without
    // running.
    static constexpr qsizetype kMaxToolCalls = 128;
    // A name longer than this is no tool's: it is kept cut (it still reads as unknown).
    static constexpr qsizetype kMaxToolNameChars = 1024;
    // An id longer than this is replaced by a short one derived from it, the same each time it
    // comes, so that the call and its answer still pair without the id's megabytes sent back.
    static constexpr qsizetype kMaxToolCallIdChars = 8192;
    static QString boundedToolName(const QString& name);
    static QString boundedToolCallId(const QString& id);

    QString content;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    double duration = 0; // seconds
    std::optional<QList<ToolCall>> toolCalls;
    // The calls past kMaxToolCalls, never run; an empty object stands for their arguments,
    // which are not kept.
    std::optional<QList<ToolCall>> refusedToolCalls;
    std::optional<QStringList> imageUrls;
    std::optional<QStringList> videoUrls;
    std::optional<QString> reasoningContent;
    int status = 200;

    bool operator==(const APIResponse&) const = default;
};

struct AIServiceError {
    enum class Case {
        InvalidResponseWithData,
        ParseError,
        ParseErrorWithRequest,
        ServerError,
        AsyncTaskPlaceholderMissing,
        AsyncTaskFailed,
        InvalidURL,
        NoData,
        InvalidResponse,
        InvalidRequest,
        AsyncTaskMissingStatusApi,
        // A streamed reply with a status from 400 up: the server's own message, or a short
        // excerpt of its body.
        HTTPError,
        // A redirect to another origin, not followed so that the token stays where it belongs.
        RedirectBlocked,
        // A redirect within the origin not followed: one too many, or one that would send the
        // request on without its body (text: the prepared description).
        RedirectNotFollowed,
        // A reply, or one line of a stream, passed its size limit.
        ReplyTooLarge,
        // A stream whose transfer ended inside an event, or between events before the server
        // said the answer ends: the answer is cut.
        IncompleteStream,
        // A whole reply that stopped short: its JSON is cut, or its connection closed early.
        IncompleteReply,
        // An answer's head past the bound, or one the network layer could not take (text: the
        // prepared description).
        HeadTooLarge,
    };

    Case kind = Case::InvalidURL;
    QString text;        // prepared description, raw reply, placeholder path or task message
    QString parserError; // ParseError only
    int statusCode = 0;  // ServerError and HTTPError

    static AIServiceError invalidResponseWithData(QString description);
    static AIServiceError parseError(QString rawReply, QString parserMessage);
    static AIServiceError parseErrorWithRequest(QString description);
    static AIServiceError serverError(int status);
    static AIServiceError asyncTaskPlaceholderMissing(QString path);
    static AIServiceError asyncTaskFailed(QString message);
    static AIServiceError invalidURL();
    static AIServiceError noData();
    static AIServiceError invalidResponse();
    static AIServiceError invalidRequest();
    static AIServiceError asyncTaskMissingStatusApi();
    static AIServiceError httpError(int status, QString message);
    // origin: "scheme://host:port" of the redirect's target.
    static AIServiceError redirectBlocked(QString origin);
    static AIServiceError tooManyRedirects(int count);
    // A 301, 302 or 303 would send a request with a body on to target as a GET, without it.
    static AIServiceError redirectDropsBody(int status, const QString& target);
    // what: the part that was too large ("单行数据", "响应数据").
    static AIServiceError replyTooLarge(const QString& what, qint64 limitBytes);
    // betweenEvents: the last event was whole, but neither "[DONE]" nor a finish reason came.
    static AIServiceError incompleteStream(bool betweenEvents = false);
    static AIServiceError incompleteReply();
    // unreadable: the network layer set the head aside (a field over its own bound, or a head it
    // could not parse), so its size is not known.
    static AIServiceError headTooLarge(qint64 limitBytes, bool unreadable = false);

    QString errorDescription() const;
    bool operator==(const AIServiceError&) const = default;
};

// Everything a model call can end with besides a response: the client's own errors,
// and errors of the transport, the JSON parser and the serialiser passed on unchanged.
struct ModelError {
    enum class Source { Service, Transport, JSON, Serializer };
    // Transport codes follow QNetworkReply::NetworkError.
    static constexpr int kOperationCanceled = 5;
    static constexpr int kTimeout = 4;

    Source source = Source::Service;
    AIServiceError service;
    int transportCode = 0;
    QString text; // description of non-service errors
    int retries = 0; // how often the call was sent again before it ended with this error

    static ModelError fromService(AIServiceError e);
    static ModelError transport(int code, QString description);
    static ModelError cancelled();
    static ModelError timedOut();
    static ModelError json(QString parserMessage);
    static ModelError serializer(QString message);

    bool isService(AIServiceError::Case c) const { return source == Source::Service && service.kind == c; }
    bool isCancelled() const { return source == Source::Transport && transportCode == kOperationCanceled; }
    bool isTimeout() const { return source == Source::Transport && transportCode == kTimeout; }
    // The text callers show: the case's description, or the other error's own text.
    QString localizedDescription() const;
    bool operator==(const ModelError&) const = default;
};

using ModelResult = Result<APIResponse, ModelError>;
using ModelCompletion = std::function<void(ModelResult)>;
// One piece of a streamed answer. Its kind travels beside its text, so that no text a model
// sends can pass for reasoning or for an error.
struct StreamPiece {
    enum class Kind { Answer, Reasoning, Error };
    Kind kind = Kind::Answer;
    QString text; // the answer's or the reasoning's text; for an error, the API's message

    // What the piece adds to the answer's text: its text, or an error's message under its
    // notice; nothing for reasoning.
    QString answerText() const;
    bool operator==(const StreamPiece&) const = default;
};
using ChunkCallback = std::function<void(const StreamPiece&)>;

using EmbeddingResult = Result<QList<double>, ModelError>;
using EmbeddingCompletion = std::function<void(EmbeddingResult)>;

} // namespace tegu
