/*
 * Turns the bytes of a streamed chat answer into text pieces, tool calls, image addresses and
 * token counts. feed passes bytes to the line splitter, and each line goes through processLine,
 * then processObject and processDelta for JSON objects. Text reaches the sink as it arrives, while
 * the parts of tool calls are merged by index. finish belongs after the last feed: it takes the
 * unended last line and decides whether the stream stopped inside an event. makeResponse gathers
 * what the members have collected.
 */
#include "model_client/stream_chunk_parser.h"

#include "platform/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>
#include <cmath>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[Streaming] ");
// Dropped deltas and updates of refused calls are each counted against this on their own.
constexpr qint64 kLoggedDeltas = 10;

// The start of a peer's id or name, as a log line shows it.
QString logHead(const QString& text)
{
    constexpr qsizetype kShown = 200;
    return text.size() <= kShown ? text : text.left(kShown) + QStringLiteral("...");
}
} // namespace

std::optional<qint64> jsonInteger(const QJsonValue& v)
{
    // Whole numbers pass however they are written: 3 and 3.0 both give 3, while 3.5 and the string
    // "3" give nothing.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // The bound lies just below 2^63, about 9.22e18, so the cast in the next step cannot overflow.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 9.2e18)
        return std::nullopt;
    // toInteger keeps a number stored as an integer exact, where a double would round past 2^53.
    return v.toInteger(qint64(d));
}

// --- tool calls ---------------------------------------------------------------------------

bool ToolCallAssembler::merge(const QJsonObject& entry)
{
    const QJsonValue indexValue = entry.value(QLatin1String("index"));
    const QJsonValue functionValue = entry.value(QLatin1String("function"));
    const std::optional<qint64> index = jsonInteger(indexValue);
    // Only the index and the function object are required; id and name may be absent, as in the
    // later deltas of a call.
    if (!index || !functionValue.isObject())
        return false;
    if (*index < 0) {
        // A flood of them is told in a few lines.
        if (++m_droppedDeltas <= kLoggedDeltas)
            logLine(kTag + QStringLiteral("Ignored tool call delta with index %1 (%2 calls so far)%3")
                        .arg(*index)
                        .arg(m_calls.size() + m_refused.size())
                        .arg(m_droppedDeltas == kLoggedDeltas ? QStringLiteral("; further ones are not logged")
                                                              : QString()));
        return false;
    }
    // The calls past the limit are held by index, as many as the stream names, however far
    // apart their indexes: each is answered.
    const bool refused = *index >= kMaxToolCalls;
    if (!refused) {
        // Fills the list up to the index, so calls may start in any order. If index 2 comes first,
        // 0 and 1 are empty entries that finished() leaves out unless later deltas name them.
        while (qint64(m_calls.size()) <= *index)
            m_calls.append(APIResponse::ToolCall{});
    }
    APIResponse::ToolCall& call = refused ? m_refused[*index] : m_calls[qsizetype(*index)];

    const QJsonValue id = entry.value(QLatin1String("id"));
    // An empty id in a later delta must not wipe the one already received.
    if (id.isString() && !id.toString().isEmpty())
        call.id = APIResponse::boundedToolCallId(id.toString());
    const QJsonObject function = functionValue.toObject();
    const QJsonValue name = function.value(QLatin1String("name"));
    if (name.isString())
        call.name = APIResponse::boundedToolName(name.toString());
    // A refused call never runs: its arguments are not held.
    const QJsonValue arguments = function.value(QLatin1String("arguments"));
    // Arguments arrive in pieces and are joined in order of arrival: {"a": followed by 1} gives
    // {"a":1}. They are not checked as JSON here.
    if (arguments.isString() && !refused)
        call.arguments += arguments.toString();

    // The tenth update is the last one logged; from the eleventh on the merge above still counts
    // and only the log line is left out.
    if (refused && ++m_refusedDeltas > kLoggedDeltas)
        return true;
    logLine(kTag
            + escapedForLog(redactText(QStringLiteral("Tool call update - Index: %1, Id: %2, Name: %3")
                                           .arg(*index)
                                           .arg(logHead(call.id), logHead(call.name)),
                                       m_secrets))
            + (refused && m_refusedDeltas == kLoggedDeltas
                   ? QStringLiteral("; further updates of calls past the limit are not logged")
                   : QString()));
    return true;
}

// Entries without a name are left out, so a call's position in the result can differ from its
// index in the stream.
QList<APIResponse::ToolCall> ToolCallAssembler::finished() const
{
    QList<APIResponse::ToolCall> out;
    out.reserve(m_calls.size());
    for (const APIResponse::ToolCall& call : m_calls)
        if (!call.name.isEmpty())
            out.append(call);
    return out;
}

// merge() did not keep the arguments of these calls, so each gets an empty JSON object, which
// still parses.
QList<APIResponse::ToolCall> ToolCallAssembler::refused() const
{
    QList<APIResponse::ToolCall> out;
    out.reserve(m_refused.size());
    for (const APIResponse::ToolCall& call : m_refused)
        if (!call.name.isEmpty())
            out.append({call.id, call.name, QStringLiteral("{}")});
    return out;
}

// --- stream -------------------------------------------------------------------------------

namespace {

// Takes in Unicode space separators such as U+00A0 besides the tab; a carriage return does not
// count.
bool isBlank(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

// The byte tests come first so that long JSON payloads are not decoded for this. The comparison at
// the end then refuses text such as "[DONE]x".
bool isDonePayload(QByteArrayView payload)
{
    // Only short payloads can be "[DONE]" with blanks around it.
    if (payload.size() > 64 || !payload.contains(QByteArrayView("[DONE]")))
        return false;
    const QString text = QString::fromUtf8(payload);
    qsizetype b = 0, e = text.size();
    while (b < e && isBlank(text.at(b)))
        ++b;
    while (e > b && isBlank(text.at(e - 1)))
        --e;
    return QStringView(text).mid(b, e - b) == QLatin1String("[DONE]");
}

// A data URL can hold a whole image, so the log gets 50 characters of it. The dots are added even
// when nothing was cut.
QString urlHead(const QString& url) { return url.left(50) + QStringLiteral("..."); }

} // namespace

StreamChunkParser::StreamChunkParser(PieceSink sink, qsizetype maxLineBytes)
    : m_sink(std::move(sink)), m_splitter(maxLineBytes)
{
}

QString StreamChunkParser::forLog(const QString& text) const { return redactText(text, m_secrets); }

bool StreamChunkParser::feed(QByteArrayView bytes)
{
    return m_splitter.feed(bytes, [this](QByteArrayView line) {
        const LineKind kind = processLine(line);
        // Lines of the kind Other, such as the blank ones between events, leave the flag alone, so
        // it tells about the last data line and not the last line.
        if (kind != LineKind::Other)
            m_lastDataBroken = kind == LineKind::BrokenData;
    });
}

void StreamChunkParser::finish()
{
    bool partial = false;
    // A rest such as data: {"cho counts as partial, and so does one without the data prefix,
    // because the stream ended before its line did.
    m_splitter.finish([&](QByteArrayView line) {
        // A blank rest is a line end split from its line feed ("\r"), not a cut line.
        partial = processLine(line) != LineKind::WholeData && !line.trimmed().isEmpty();
    });
    m_endedInsideEvent = partial || m_lastDataBroken;
}

// The totals grow before the sink is called, so a sink that asks for the response finds this piece
// in it. Reasoning is kept apart; what answerText() gives for other kinds joins the answer.
void StreamChunkParser::emitPiece(StreamPiece::Kind kind, const QString& text)
{
    const StreamPiece piece{kind, text};
    if (kind == StreamPiece::Kind::Reasoning)
        m_fullReasoning += text;
    else
        m_fullContent += piece.answerText();
    if (m_sink)
        m_sink(piece);
}

// The returned kind is what feed and finish judge a cut stream by. Lines without the data prefix
// are counted but otherwise ignored.
StreamChunkParser::LineKind StreamChunkParser::processLine(QByteArrayView line)
{
    ++m_lines;
    if (!line.startsWith(QByteArrayView("data:")))
        return LineKind::Other;
    // A space after the colon may be there or not: the JSON parser and isDonePayload both skip it.
    const QByteArrayView payload = line.sliced(5);
    if (isDonePayload(payload)) {
        logLine(kTag + QStringLiteral("Stream complete"));
        m_sawAnswerEnd = true;
        return LineKind::WholeData;
    }
    QJsonParseError err;
    // Wraps the payload without copying it, which is enough because the bytes are needed only
    // while parsing.
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(payload.data(), payload.size()), &err);
    // With valid UTF-8 a second parse would see the same bytes and fail the same way, so it is
    // tried only for invalid ones.
    if (err.error != QJsonParseError::NoError && !payload.isValidUtf8()) {
        // Invalid bytes become U+FFFD, as the line's UTF-8 decoding gives them.
        doc = QJsonDocument::fromJson(QString::fromUtf8(payload).toUtf8(), &err);
    }
    if (err.error != QJsonParseError::NoError) {
        // Only a payload that opens JSON and stops short is a cut one; other text is skipped.
        const QByteArrayView start = payload.trimmed();
        const bool opensJSON = !start.isEmpty() && (start.front() == '{' || start.front() == '[');
        return opensJSON ? LineKind::BrokenData : LineKind::Other;
    }
    // An array or an empty object is whole data too, but yields nothing.
    if (doc.isObject())
        processObject(doc.object());
    return LineKind::WholeData;
}

void StreamChunkParser::processObject(const QJsonObject& obj)
{
    const QJsonValue error = obj.value(QLatin1String("error"));
    // An error with a text message ends the work on this object, so choices or usage beside it are
    // not read. Without such a message the object is handled like the others.
    if (error.isObject()) {
        const QJsonValue message = error.toObject().value(QLatin1String("message"));
        if (message.isString()) {
            // Shown and stored: masked as a logged line is.
            const QString text = forLog(message.toString());
            logLine(kTag + QStringLiteral("Error from API: ") + escapedForLog(text));
            m_sawAnswerEnd = true;
            emitPiece(StreamPiece::Kind::Error, text);
            return;
        }
    }

    const QJsonValue choices = obj.value(QLatin1String("choices"));
    if (choices.isArray()) {
        const QJsonArray list = choices.toArray();
        // Starts false for an empty list, so first() below is never called on one. A single entry
        // that is not an object rules out the whole list.
        bool allObjects = !list.isEmpty();
        for (const QJsonValue& v : list)
            allObjects = allObjects && v.isObject();
        if (allObjects) {
            const QJsonObject choice = list.first().toObject();
            const QJsonValue delta = choice.value(QLatin1String("delta"));
            if (delta.isObject())
                processDelta(delta.toObject());
            const QJsonValue finishReason = choice.value(QLatin1String("finish_reason"));
            // A null or empty reason, as chunks before the last one carry, does not mark the end.
            if (finishReason.isString() && !finishReason.toString().isEmpty())
                m_sawAnswerEnd = true;
        }
    }

    const QJsonValue usage = obj.value(QLatin1String("usage"));
    // Read whatever the choices held, since a chunk with the usage may come with an empty choices
    // list.
    if (usage.isObject()) {
        applyUsage(usage.toObject());
        // A 0 in this line can also mean that the count was missing.
        logLine(kTag + QStringLiteral("Usage - Input: %1, Output: %2")
                    .arg(m_inputTokens.value_or(0))
                    .arg(m_outputTokens.value_or(0)));
    }
}

// An empty array passes, and the callers' loops then have nothing to do.
static bool isListOfObjects(const QJsonValue& v)
{
    if (!v.isArray())
        return false;
    const QJsonArray a = v.toArray();
    for (const QJsonValue& e : a)
        if (!e.isObject())
            return false;
    return true;
}

// The accepted form is {"type":"image_url","image_url":{"url":"..."}}; a part that differs in one
// of these gives nothing.
static std::optional<QString> imagePartURL(const QJsonObject& part)
{
    if (part.value(QLatin1String("type")).toString() != QLatin1String("image_url"))
        return std::nullopt;
    const QJsonValue image = part.value(QLatin1String("image_url"));
    if (!image.isObject())
        return std::nullopt;
    const QJsonValue url = image.toObject().value(QLatin1String("url"));
    if (!url.isString())
        return std::nullopt;
    return url.toString();
}

// One delta may carry several kinds of content at once, so the checks mostly do not exclude each
// other. Pieces reach the sink in the order of the code, plain answer text before reasoning.
void StreamChunkParser::processDelta(const QJsonObject& delta)
{
    const QJsonValue images = delta.value(QLatin1String("images"));
    if (isListOfObjects(images)) {
        for (const QJsonValue& v : images.toArray()) {
            if (auto url = imagePartURL(v.toObject())) {
                m_imageUrls.append(*url);
                logLine(kTag + QStringLiteral("Image URL from delta.images: ") + escapedForLog(forLog(urlHead(*url))));
            }
        }
    }

    const QJsonValue content = delta.value(QLatin1String("content"));
    if (content.isString())
        emitPiece(StreamPiece::Kind::Answer, content.toString());

    const QJsonValue reasoning = delta.value(QLatin1String("reasoning_content"));
    if (reasoning.isString()) {
        emitPiece(StreamPiece::Kind::Reasoning, reasoning.toString());
    } else if (isListOfObjects(content)) {
        // The parts are handled in list order, so text keeps its sequence; those of other types
        // are passed over.
        for (const QJsonValue& v : content.toArray()) {
            const QJsonObject part = v.toObject();
            const QString type = part.value(QLatin1String("type")).toString();
            if (type == QLatin1String("text")) {
                const QJsonValue text = part.value(QLatin1String("text"));
                if (text.isString()) {
                    logLine(kTag + QStringLiteral("Text content: ") + escapedForLog(forLog(text.toString())));
                    emitPiece(StreamPiece::Kind::Answer, text.toString());
                }
            } else if (auto url = imagePartURL(part)) {
                m_imageUrls.append(*url);
                logLine(kTag + QStringLiteral("Image URL: ") + escapedForLog(forLog(urlHead(*url))));
            }
        }
    }

    const QJsonValue toolCalls = delta.value(QLatin1String("tool_calls"));
    if (isListOfObjects(toolCalls)) {
        logLine(kTag + QStringLiteral("Received tool_calls update"));
        // The result of merge is not needed: a rejected entry does not keep the ones after it from
        // being merged.
        for (const QJsonValue& v : toolCalls.toArray())
            m_toolCalls.merge(v.toObject());
    }
}

// Replaces the counts rather than adding to them: reports of 5 and then 9 output tokens leave 9. A
// count missing from the later report clears the earlier one.
void StreamChunkParser::applyUsage(const QJsonObject& usage)
{
    m_inputTokens = jsonInteger(usage.value(QLatin1String("prompt_tokens")));
    m_outputTokens = jsonInteger(usage.value(QLatin1String("completion_tokens")));
}

// Copies the collected state and changes nothing, so it can be called more than once. The content
// is set even when empty; the lists and the reasoning are set only when they hold something.
APIResponse StreamChunkParser::makeResponse(double duration, int status) const
{
    APIResponse r;
    r.content = m_fullContent;
    r.inputTokens = m_inputTokens;
    r.outputTokens = m_outputTokens;
    r.duration = duration;
    const QList<APIResponse::ToolCall> calls = m_toolCalls.finished();
    if (!calls.isEmpty())
        r.toolCalls = calls;
    const QList<APIResponse::ToolCall> refused = m_toolCalls.refused();
    if (!refused.isEmpty())
        r.refusedToolCalls = refused;
    if (!m_imageUrls.isEmpty())
        r.imageUrls = m_imageUrls;
    if (!m_fullReasoning.isEmpty())
        r.reasoningContent = m_fullReasoning;
    r.status = status;
    return r;
}

} // namespace tegu
