/*
 * Turns the bytes of a complete, non-streamed reply into an APIResponse, an embedding vector or an
 * error. A chat reply is judged in stages: status and presence of a body, then JSON syntax, then
 * the shape of its choices, and only then are the optional fields read, where a wrong type is
 * passed over instead of failing the reply. Failures of syntax or shape quote request and reply,
 * shortened by chat_request::quoteForError and masked with the caller's secrets. The functions
 * share no state, so they may be called in any order.
 */
#include "model_client/chat_response.h"

#include "model_client/chat_request.h"
#include "model_client/json_extent.h"
#include "model_client/stream_chunk_parser.h"
#include "platform/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tegu::chat_response {

namespace {
const QString kResponseTag = QStringLiteral("[OpenAI Response]");

// The body opens a JSON object or array that never closes: the reply was cut short, rather
// than written wrong.
bool stopsShort(const QByteArray& body)
{
    // Leading whitespace is skipped to reach the first character. A body such as "Bad gateway"
    // opens neither object nor array, so it counts as malformed, not as cut short.
    const QByteArrayView start = QByteArrayView(body).trimmed();
    if (start.isEmpty() || (start.front() != '{' && start.front() != '['))
        return false;
    JsonExtent extent;
    extent.feed(start);
    return extent.open();
}
} // namespace

// A 5xx status is answered before the body is looked at, so a 503 without a body is a server
// error, not missing data. Other statuses do not fail here: the body is parsed, and the status is
// handed on in the result.
ModelResult parseChatCompletionResponse(const std::optional<QByteArray>& body, std::optional<int> httpStatus,
                                        const QByteArray& requestBody, double duration, const QStringList& secrets)
{
    if (httpStatus && *httpStatus >= 500 && *httpStatus <= 599)
        return makeErr(ModelError::fromService(AIServiceError::serverError(*httpStatus)));
    if (!body || body->isEmpty())
        return makeErr(ModelError::fromService(AIServiceError::noData()));

    // Only the quoted text is replaced when the bytes are not valid UTF-8; the parser below still
    // works on the bytes themselves.
    const QString raw = body->isValidUtf8() ? QString::fromUtf8(*body) : QStringLiteral("无法解析响应数据");
    logLine(kResponseTag + QStringLiteral(":\n") + escapedForLog(redactText(chat_request::quoteForError(raw), secrets)));
    // Only an error quotes the request: a request of megabytes is not decoded for every answer.
    const auto requestText = [&requestBody] {
        return (!requestBody.isEmpty() && requestBody.isValidUtf8()) ? QString::fromUtf8(requestBody)
                                                                     : QStringLiteral("无请求数据");
    };
    // The text reaches the screen and the stored history: what the peer echoed of the
    // request's secrets is masked there too.
    const auto quoted = [&] {
        return redactText(QStringLiteral("请求Body：\n") + chat_request::quoteForError(requestText())
                              + QStringLiteral("\n\n响应数据：\n") + chat_request::quoteForError(raw),
                          secrets);
    };

    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(*body, &err);
    // Asked only after parsing has failed, so a reply that parses is never called incomplete. For
    // example {"choices":[ is cut short, while {"choices":} closes its object and goes on to the
    // parse error below.
    if (err.error != QJsonParseError::NoError && stopsShort(*body)) {
        // One line for the caller; what arrived and the request it answers are for the log.
        logLine(kResponseTag + QStringLiteral(" 响应数据在中途断开（收到 %1 字节，解析错误：%2），")
                    .arg(body->size())
                    .arg(err.errorString())
                + escapedForLog(redactText(QStringLiteral("请求Body：") + chat_request::quoteForError(requestText()), secrets)));
        return makeErr(ModelError::fromService(AIServiceError::incompleteReply()));
    }
    if (err.error != QJsonParseError::NoError)
        return makeErr(ModelError::fromService(
            AIServiceError::parseErrorWithRequest(quoted() + QStringLiteral("\n\n解析错误：") + err.errorString())));

    // For a document that is an array, object() is empty; "choices" is then undefined and the
    // shape check fails.
    const QJsonObject top = doc.object();
    const QJsonValue choices = top.value(QLatin1String("choices"));
    bool shapeOk = doc.isObject() && choices.isArray() && !choices.toArray().isEmpty();
    // Each choice must be an object although only the first is read: one stray element refuses the
    // whole reply.
    if (shapeOk)
        for (const QJsonValue& c : choices.toArray())
            shapeOk = shapeOk && c.isObject();
    const QJsonValue messageValue = shapeOk ? choices.toArray().first().toObject().value(QLatin1String("message")) : QJsonValue();
    if (!shapeOk || !messageValue.isObject())
        return makeErr(ModelError::fromService(AIServiceError::invalidResponseWithData(quoted())));
    const QJsonObject message = messageValue.toObject();

    APIResponse r;
    r.duration = duration;
    // Usage is optional: when it is missing or not an object, the counts keep the values
    // APIResponse starts with.
    const QJsonValue usage = top.value(QLatin1String("usage"));
    if (usage.isObject()) {
        r.inputTokens = jsonInteger(usage.toObject().value(QLatin1String("prompt_tokens")));
        r.outputTokens = jsonInteger(usage.toObject().value(QLatin1String("completion_tokens")));
    }

    const QJsonValue toolCalls = message.value(QLatin1String("tool_calls"));
    if (toolCalls.isArray()) {
        // Two levels of strictness: one entry that is not an object discards the whole list, while
        // an object without a text id, name or arguments is skipped alone.
        bool allObjects = true;
        for (const QJsonValue& v : toolCalls.toArray())
            allObjects = allObjects && v.isObject();
        if (allObjects) {
            QList<APIResponse::ToolCall> calls;
            QList<APIResponse::ToolCall> refused;
            const QJsonArray list = toolCalls.toArray();
            for (qsizetype i = 0; i < list.size(); ++i) {
                const QJsonObject entry = list.at(i).toObject();
                const QJsonValue id = entry.value(QLatin1String("id"));
                const QJsonValue function = entry.value(QLatin1String("function"));
                if (!id.isString() || !function.isObject())
                    continue;
                const QJsonValue name = function.toObject().value(QLatin1String("name"));
                const QJsonValue arguments = function.toObject().value(QLatin1String("arguments"));
                if (!name.isString() || !arguments.isString())
                    continue;
                // Id and name pass through APIResponse's bounds; the arguments are taken as they
                // came and are not parsed here.
                APIResponse::ToolCall call{APIResponse::boundedToolCallId(id.toString()),
                                           APIResponse::boundedToolName(name.toString()), arguments.toString()};
                // Only well-formed calls count towards the limit. With two more of them than
                // kMaxToolCalls, the first kMaxToolCalls are kept in order and the last two are
                // refused.
                if (calls.size() < APIResponse::kMaxToolCalls) {
                    calls.append(std::move(call));
                } else {
                    call.arguments = QStringLiteral("{}"); // never runs: not held
                    refused.append(std::move(call));
                }
            }
            // Set even when the list came out empty, whereas refusedToolCalls is set only when a
            // call went past the limit.
            r.toolCalls = calls;
            if (!refused.isEmpty())
                r.refusedToolCalls = refused;
        }
    }

    QStringList imageUrls;
    // Content may be a string or an array of parts; for another type, such as the null that often
    // accompanies tool calls, r.content is left alone and the reply still succeeds.
    const QJsonValue content = message.value(QLatin1String("content"));
    if (content.isString()) {
        r.content = content.toString();
    } else if (content.isArray()) {
        bool allObjects = true;
        for (const QJsonValue& v : content.toArray())
            allObjects = allObjects && v.isObject();
        if (allObjects) {
            for (const QJsonValue& v : content.toArray()) {
                const QJsonObject part = v.toObject();
                const QString type = part.value(QLatin1String("type")).toString();
                if (type == QLatin1String("text") && part.value(QLatin1String("text")).isString()) {
                    // Text parts are joined without a separator: "Hel" and "lo" give "Hello".
                    // Parts of types other than text and image_url are ignored.
                    r.content += part.value(QLatin1String("text")).toString();
                } else if (type == QLatin1String("image_url")) {
                    const QJsonValue image = part.value(QLatin1String("image_url"));
                    if (image.isObject() && image.toObject().value(QLatin1String("url")).isString())
                        imageUrls.append(image.toObject().value(QLatin1String("url")).toString());
                }
            }
        }
    }
    if (!imageUrls.isEmpty())
        r.imageUrls = imageUrls;
    const QJsonValue reasoning = message.value(QLatin1String("reasoning_content"));
    if (reasoning.isString())
        r.reasoningContent = reasoning.toString();
    // Without a known status the reply is reported as 200, since it has passed the checks above.
    r.status = httpStatus.value_or(200);
    return r;
}

// Tries error.message, then error as a plain string, then a top-level message. An error object
// without a text message falls through: {"error":{"code":5},"message":"busy"} answers "busy". An
// empty text is returned as found, and httpErrorOf treats it as missing.
std::optional<QString> errorMessageOf(const QByteArray& body)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject top = doc.object();
    const QJsonValue error = top.value(QLatin1String("error"));
    if (error.isObject()) {
        const QJsonValue message = error.toObject().value(QLatin1String("message"));
        if (message.isString())
            return message.toString();
    }
    if (error.isString())
        return error.toString();
    const QJsonValue message = top.value(QLatin1String("message"));
    if (message.isString())
        return message.toString();
    return std::nullopt;
}

AIServiceError httpErrorOf(int status, const QByteArray& body, const QStringList& secrets)
{
    QString text = errorMessageOf(body).value_or(QString());
    // Falls back to the start of the raw body. A UTF-8 character takes at most four bytes, so four
    // times the limit holds enough of them to fill the excerpt; simplified() then folds line
    // breaks and runs of spaces.
    if (text.isEmpty())
        text = QString::fromUtf8(body.left(kErrorExcerptChars * 4)).simplified();
    if (text.isEmpty())
        text = QStringLiteral("（无响应内容）");
    if (text.size() > kErrorExcerptChars) {
        // If the last unit to be kept is the first half of a surrogate pair, the cut moves one
        // unit back so that the pair is not split.
        const qsizetype cut = text.at(kErrorExcerptChars - 1).isHighSurrogate() ? kErrorExcerptChars - 1 : kErrorExcerptChars;
        text = text.left(cut) + QStringLiteral("…");
    }
    return AIServiceError::httpError(status, redactText(text, secrets));
}

// Sees no HTTP status, so the caller has to judge that itself. Broken JSON is reported with the
// parser's message, and a wrong shape as an invalid response.
EmbeddingResult parseEmbeddingResponse(const std::optional<QByteArray>& body)
{
    if (!body || body->isEmpty())
        return makeErr(ModelError::fromService(AIServiceError::noData()));
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(*body, &err);
    if (err.error != QJsonParseError::NoError)
        return makeErr(ModelError::json(err.errorString()));
    const auto invalid = [] { return makeErr(ModelError::fromService(AIServiceError::invalidResponse())); };
    if (!doc.isObject())
        return invalid();
    const QJsonValue data = doc.object().value(QLatin1String("data"));
    if (!data.isArray() || data.toArray().isEmpty())
        return invalid();
    for (const QJsonValue& v : data.toArray())
        if (!v.isObject())
            return invalid();
    // Only the first item's vector is used, though each item was required to be an object.
    const QJsonValue embedding = data.toArray().first().toObject().value(QLatin1String("embedding"));
    if (!embedding.isArray())
        return invalid();
    QList<double> vector;
    const QJsonArray values = embedding.toArray();
    vector.reserve(values.size());
    for (const QJsonValue& v : values) {
        // One value that is not a number refuses the vector: leaving it out would shift the later
        // values to wrong positions, so [0.1, null, 0.3] fails instead of giving two numbers. An
        // empty array passes and gives an empty vector.
        if (!v.isDouble())
            return invalid();
        vector.append(v.toDouble());
    }
    return vector;
}

} // namespace tegu::chat_response
