#pragma once
// The two API styles a gateway answers in: what is read of a request body, and every
// reply, chunk and event written back. Outside clients parse these; names are exact.

#include "model_client/api_response.h"
#include "state/message.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

namespace tegu::gateway_api {

inline constexpr const char* kModelName = "tegu-model";

// A request body parsed. Its long strings (a long message, an image's data) are lifted out
// before the parse and decoded apart, each leaving a mark of its own in `object`: carried
// through Qt's JSON parse and back out, a few MB took most of a large call's time in the gateway.
struct RequestBody {
    QJsonObject object;
    QString markPrefix;
    QList<QString> longTexts;
    // The body's bytes, and where each long text's literal stands in them (quotes included)
    // when those bytes are what Qt's writer makes of the text, else an empty place: the model's
    // request takes them as they came instead of writing megabytes over again.
    QByteArray arrived;
    QList<std::pair<qsizetype, qsizetype>> literals;

    // The text a string value stands for: a lifted one for its mark.
    QString text(const QJsonValue& value) const;
    // While these live, the model client takes each such text as it came.
    QList<std::shared_ptr<const void>> holdArrivedTexts() const;
};

// The body as a JSON object; none when it is not JSON or not an object.
std::optional<RequestBody> parseRequestBody(const QByteArray& body);
// None when `messages` is missing or not an array of objects.
std::optional<QList<Message>> parseOpenAIMessages(const RequestBody& body);
std::optional<QList<Message>> parseAnthropicMessages(const RequestBody& body);
double temperature(const QJsonObject& body); // a JSON number, else 0.7
bool wantsStream(const QJsonObject& body);   // JSON true only

// OpenAI style.
QJsonObject openAIReply(const APIResponse& response);
QJsonObject openAIChunk(const QString& text);
QJsonObject openAIReasoningChunk(const QString& text);
QJsonObject openAIFinalChunk();
// A failed model call, as the body of its 500 answer or as the last event of a stream.
QJsonObject openAIModelError(const QString& message);

// Anthropic style.
QJsonObject anthropicReply(const APIResponse& response);
// The events of a stream, each framed with its "event:" line.
QByteArray anthropicStreamStart();           // message_start, content_block_start
QByteArray anthropicTextDelta(const QString& text);
QByteArray anthropicStreamEnd(const APIResponse& response); // content_block_stop, message_delta, message_stop
// A failed model call: the body of its 500 answer, and the same as the event that ends a stream.
QJsonObject anthropicModelError(const QString& message);
QByteArray anthropicStreamError(const QString& message);

} // namespace tegu::gateway_api
