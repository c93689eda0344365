#pragma once
// The HTTP requests of the model client: chat completions, asynchronous-task submits
// and status polls, embeddings. Building them touches no network.

#include "model_client/api_response.h"
#include "state/message.h"
#include "state/model_records.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <utility>

namespace tegu {

using ToolDefinitions = std::optional<QList<QJsonObject>>;

struct PreparedRequest {
    QUrl url;
    QByteArray method = "POST";
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The reply ends with a redirect's own answer, for the caller to follow by a request of its
    // own (AIService's roads all do, through RedirectHops); otherwise the network layer follows
    // it, with ReplyGuard's consent.
    bool callerFollowsRedirects = false;

    std::optional<QByteArray> header(QByteArrayView name) const; // name matched without case
    // Redirects wait for ReplyGuard's consent (user-verified policy) unless the caller follows
    // them. No idle limit of Qt's: it would run while the request waits for a connection (the
    // connection pool keeps its own).
    QNetworkRequest toNetworkRequest() const;
    // The values of its secret headers, for masking in diagnostics: "Bearer sk-…" and
    // "sk-…" alike.
    QStringList secrets() const;
};

namespace chat_request {

// Sent as "http-referer" by every request: a neutral address of the project's own.
inline constexpr const char* kHTTPReferer = "https://tegu.example.org";
inline constexpr const char* kTitle = "Tegu";

// "Content-Type", "Authorization" (when authorization is given), "http-referer", "x-title".
QList<std::pair<QByteArray, QByteArray>> headers(const std::optional<QString>& bearerToken);

// The media type of a cached image file by its extension ("image/png" when unknown).
QString imageMediaType(const QString& path);

QJsonArray convertMessagesToOpenAI(const QList<Message>& messages, const std::optional<QString>& systemPrompt);

// Puts the members of a JSON object text into body; answers the merged names, or
// nullopt when the text is empty, not JSON or not an object.
std::optional<QStringList> mergeExtraParams(QJsonObject& body, const QString& extraParams);

// The characters of the messages' texts that a request carries (contents, a call's arguments,
// images given as data). From kLargeRequestChars on, a request is built off the main thread:
// writing megabytes into its body costs seconds there (every new page of it is a fault).
qsizetype requestTextChars(const QList<Message>& messages);
inline constexpr qsizetype kLargeRequestChars = 1 << 20;

Result<PreparedRequest, ModelError> buildChatCompletionRequest(const QList<Message>& messages,
                                                               const std::optional<QString>& systemPrompt,
                                                               const AIModel& model, double temperature,
                                                               const ToolDefinitions& tools, bool streaming);

Result<PreparedRequest, ModelError> buildAsyncTaskSubmitRequest(const QList<Message>& messages,
                                                                const std::optional<QString>& systemPrompt,
                                                                const AIModel& model, double temperature,
                                                                const ToolDefinitions& tools);

// custom: Authorization only with a non-empty token.
Result<PreparedRequest, ModelError> buildEmbeddingRequest(const QString& text, const EmbeddingModel& model,
                                                          bool custom);

// Quotes a request or reply in an error text: data-URL payloads are replaced by
// "data:<mime>;base64,…(N bytes)" and the text is capped.
QString quoteForError(const QString& text);
inline constexpr qsizetype kQuoteLimitBytes = 20 * 1024;

} // namespace chat_request
} // namespace tegu
