#include "gateway/gateway_api.h"

#include "gateway/gateway_http.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

namespace tegu::gateway_api {

namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }
QString modelName() { return QString::fromLatin1(kModelName); }

std::optional<Message::MessageRole> roleOf(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString role = value.toString().toLower();
    if (role == QLatin1String("user"))
        return Message::MessageRole::user;
    if (role == QLatin1String("assistant"))
        return Message::MessageRole::assistant;
    if (role == QLatin1String("system"))
        return Message::MessageRole::system;
    if (role == QLatin1String("tool"))
        return Message::MessageRole::tool;
    return std::nullopt;
}

Message makeMessage(Message::MessageRole role, const QString& text)
{
    return Message(QUuid::createUuid(), role, text); // stamped now, not loading
}

// The text of a content part or block of type "text"; empty for every other one.
QString textBlock(const QJsonValue& value)
{
    const QJsonObject block = value.toObject();
    const QJsonValue text = block.value(QStringLiteral("text"));
    return block.value(QStringLiteral("type")).toString() == QLatin1String("text") && text.isString() ? text.toString()
                                                                                                      : QString();
}

// The entries of `messages`, or none unless it is an array of objects.
std::optional<QJsonArray> messageEntries(const QJsonObject& body)
{
    const QJsonValue messages = body.value(QStringLiteral("messages"));
    if (body.isEmpty() || !messages.isArray())
        return std::nullopt;
    const QJsonArray entries = messages.toArray();
    for (const QJsonValue& entry : entries)
        if (!entry.isObject())
            return std::nullopt;
    return entries;
}

// The entries with an accepted role, each handed to convert; none unless `messages` is an
// array of objects.
template <typename Convert>
std::optional<QList<Message>> convertEntries(const QJsonObject& body, Convert convert)
{
    const auto entries = messageEntries(body);
    if (!entries)
        return std::nullopt;
    QList<Message> messages;
    for (const QJsonValue& value : *entries) {
        const QJsonObject entry = value.toObject();
        if (const auto role = roleOf(entry.value(QStringLiteral("role"))))
            convert(*role, entry, messages);
    }
    return messages;
}

QJsonObject chunkWith(const QJsonValue& role, const QJsonObject& delta, const QJsonValue& finishReason,
                      const QJsonValue& usage)
{
    QJsonObject fullDelta = delta;
    fullDelta.insert(QStringLiteral("role"), role);
    return QJsonObject{
        {QStringLiteral("id"), newId()},
        {QStringLiteral("object"), QStringLiteral("chat.completion.chunk")},
        {QStringLiteral("created"), nowSeconds()},
        {QStringLiteral("model"), modelName()},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), fullDelta},
                                {QStringLiteral("finish_reason"), finishReason}}}},
        {QStringLiteral("usage"), usage},
    };
}

} // namespace

std::optional<QJsonObject> parseRequestBody(const QByteArray& body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QList<Message>> parseOpenAIMessages(const QJsonObject& body)
{
    return convertEntries(body, [](Message::MessageRole role, const QJsonObject& entry, QList<Message>& out) {
        const QJsonValue content = entry.value(QStringLiteral("content"));
        if (!content.isArray()) {
            out.append(makeMessage(role, content.isString() ? content.toString() : QString()));
            return;
        }
        // Parts, as clients send every message once one holds an image: the text parts in
        // order make the one message; images and other parts are left out.
        QStringList texts;
        for (const QJsonValue& part : content.toArray())
            if (const QString text = textBlock(part); !text.isEmpty())
                texts.append(text);
        out.append(makeMessage(role, texts.join(u'\n')));
    });
}

std::optional<QList<Message>> parseAnthropicMessages(const QJsonObject& body)
{
    return convertEntries(body, [](Message::MessageRole role, const QJsonObject& entry, QList<Message>& out) {
        const QJsonValue content = entry.value(QStringLiteral("content"));
        if (content.isString()) {
            if (!content.toString().isEmpty())
                out.append(makeMessage(role, content.toString()));
            return;
        }
        if (!content.isArray())
            return;
        const QJsonArray blocks = content.toArray();
        if (std::any_of(blocks.begin(), blocks.end(), [](const QJsonValue& b) { return !b.isObject(); }))
            return;
        for (const QJsonValue& block : blocks)
            if (const QString text = textBlock(block); !text.isEmpty())
                out.append(makeMessage(role, text));
    });
}

double temperature(const QJsonObject& body)
{
    const QJsonValue value = body.value(QStringLiteral("temperature"));
    return value.isDouble() ? value.toDouble() : 0.7;
}

bool wantsStream(const QJsonObject& body)
{
    const QJsonValue value = body.value(QStringLiteral("stream"));
    return value.isBool() && value.toBool();
}

QJsonObject openAIReply(const APIResponse& response)
{
    const qint64 input = response.inputTokens.value_or(0);
    const qint64 output = response.outputTokens.value_or(0);
    return QJsonObject{
        {QStringLiteral("id"), newId()},
        {QStringLiteral("object"), QStringLiteral("chat.completion")},
        {QStringLiteral("created"), nowSeconds()},
        {QStringLiteral("model"), modelName()},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{
             {QStringLiteral("index"), 0},
             {QStringLiteral("message"),
              QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                          {QStringLiteral("content"), response.content}}},
             {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}},
        {QStringLiteral("usage"),
         QJsonObject{{QStringLiteral("prompt_tokens"), input},
                     {QStringLiteral("completion_tokens"), output},
                     {QStringLiteral("total_tokens"), input + output}}},
    };
}

QJsonObject openAIChunk(const QString& text)
{
    return chunkWith(QStringLiteral("assistant"), QJsonObject{{QStringLiteral("content"), text}}, QJsonValue::Null,
                     QJsonValue::Null);
}

QJsonObject openAIReasoningChunk(const QString& text)
{
    return chunkWith(QStringLiteral("assistant"), QJsonObject{{QStringLiteral("reasoning_content"), text}},
                     QJsonValue::Null, QJsonValue::Null);
}

QJsonObject openAIFinalChunk()
{
    return chunkWith(QJsonValue::Null, QJsonObject{{QStringLiteral("content"), QString()}}, QStringLiteral("stop"),
                     QJsonObject{{QStringLiteral("prompt_tokens"), 0},
                                 {QStringLiteral("completion_tokens"), 0},
                                 {QStringLiteral("total_tokens"), 0}});
}

QJsonObject openAIModelError(const QString& message)
{
    return QJsonObject{{QStringLiteral("error"),
                        QJsonObject{{QStringLiteral("message"), message},
                                    {QStringLiteral("type"), QStringLiteral("server_error")},
                                    {QStringLiteral("code"), QStringLiteral("model_error")}}}};
}

QJsonObject anthropicReply(const APIResponse& response)
{
    return QJsonObject{
        {QStringLiteral("id"), newId()},
        {QStringLiteral("type"), QStringLiteral("message")},
        {QStringLiteral("role"), QStringLiteral("assistant")},
        {QStringLiteral("content"),
         QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                {QStringLiteral("text"), response.content}}}},
        {QStringLiteral("model"), modelName()},
        {QStringLiteral("stop_reason"), QStringLiteral("end_turn")},
        {QStringLiteral("usage"),
         QJsonObject{{QStringLiteral("input_tokens"), response.inputTokens.value_or(0)},
                     {QStringLiteral("output_tokens"), response.outputTokens.value_or(0)}}},
    };
}

QByteArray anthropicStreamStart()
{
    const QJsonObject message{
        {QStringLiteral("id"), newId()},
        {QStringLiteral("type"), QStringLiteral("message")},
        {QStringLiteral("role"), QStringLiteral("assistant")},
        {QStringLiteral("content"), QJsonArray{}},
        {QStringLiteral("model"), modelName()},
        {QStringLiteral("stop_reason"), QJsonValue::Null},
        {QStringLiteral("stop_sequence"), QJsonValue::Null},
        {QStringLiteral("usage"), QJsonObject{{QStringLiteral("input_tokens"), 0}, {QStringLiteral("output_tokens"), 0}}},
    };
    return sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("message_start")},
                                {QStringLiteral("message"), message}},
                    "message_start")
           + sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("content_block_start")},
                                  {QStringLiteral("index"), 0},
                                  {QStringLiteral("content_block"),
                                   QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                               {QStringLiteral("text"), QString()}}}},
                      "content_block_start");
}

QByteArray anthropicTextDelta(const QString& text)
{
    return sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("content_block_delta")},
                                {QStringLiteral("index"), 0},
                                {QStringLiteral("delta"),
                                 QJsonObject{{QStringLiteral("type"), QStringLiteral("text_delta")},
                                             {QStringLiteral("text"), text}}}},
                    "content_block_delta");
}

QByteArray anthropicStreamEnd(const APIResponse& response)
{
    return sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("content_block_stop")},
                                {QStringLiteral("index"), 0}},
                    "content_block_stop")
           + sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("message_delta")},
                                  {QStringLiteral("delta"),
                                   QJsonObject{{QStringLiteral("stop_reason"), QStringLiteral("end_turn")},
                                               {QStringLiteral("stop_sequence"), QJsonValue::Null}}},
                                  {QStringLiteral("usage"),
                                   QJsonObject{{QStringLiteral("input_tokens"), response.inputTokens.value_or(0)},
                                               {QStringLiteral("output_tokens"), response.outputTokens.value_or(0)}}}},
                      "message_delta")
           + sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("message_stop")}}, "message_stop");
}

QJsonObject anthropicModelError(const QString& message)
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                       {QStringLiteral("error"),
                        QJsonObject{{QStringLiteral("type"), QStringLiteral("api_error")},
                                    {QStringLiteral("message"), message}}}};
}

QByteArray anthropicStreamError(const QString& message) { return sseEvent(anthropicModelError(message), "error"); }

} // namespace tegu::gateway_api
