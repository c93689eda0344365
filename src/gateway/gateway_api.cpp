/*
 * Translates chat requests in the OpenAI and Anthropic formats into the application's messages,
 * and its answers back into the JSON and event bytes those clients expect. parseRequestBody comes
 * first: it lifts very long strings out of the body, lets Qt parse the short rest and returns both
 * as a RequestBody. The two message parsers read their texts through RequestBody::text, which puts
 * the lifted strings back. The reply builders share no state; for an Anthropic stream the caller
 * sends the start, the text deltas and the end in that order.
 */
#include "gateway/gateway_api.h"

#include "gateway/gateway_http.h"
#include "state/long_text_json.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>
#include <QUuid>
#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tegu::gateway_api {

namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }
QString modelName() { return QString::fromLatin1(kModelName); }

// Case does not matter, so "User" is accepted. A role outside the four, or one that is not a
// string, gives none, and convertEntries then skips that entry without refusing the request.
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
QString textBlock(const RequestBody& body, const QJsonValue& value)
{
    const QJsonObject block = value.toObject();
    const QJsonValue text = block.value(QStringLiteral("text"));
    return block.value(QStringLiteral("type")).toString() == QLatin1String("text") && text.isString() ? body.text(text)
                                                                                                      : QString();
}

// A string literal from this size on (its bytes between the quotes) is lifted out of the body
// before the parse.
constexpr qsizetype kLiftedStringBytes = 64 * 1024;

// Where the string literal whose bytes start at `from` ends (its closing quote); -1 when it
// does not. Sixteen bytes at a time where there is no quote and no backslash.
qsizetype closingQuote(QByteArrayView json, qsizetype from)
{
    // `from` lies just behind the opening quote. For the bytes ab\"c" and from 0 the scan stops at
    // the backslash at 2, jumps to 4 and returns 5, the quote that really closes the string.
    const char* const data = json.data();
    qsizetype i = from;
    for (;;) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        // Full blocks are loaded only while sixteen bytes remain, so nothing past the body is
        // read; the byte loop below takes the tail.
        while (json.size() - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            if (hits != 0) {
                // Bit k of the mask stands for byte k of the block, so the trailing zeros are the
                // distance to the first hit: a mask of binary 1000 moves i on by 3.
                i += std::countr_zero(unsigned(hits));
                break;
            }
            i += 16;
        }
#endif
        // After a hit above this loop stops at once; without SSE2 it does the whole scan.
        while (i < json.size() && data[i] != '"' && data[i] != '\\')
            ++i;
        if (i >= json.size())
            return -1;
        if (data[i] == '"')
            return i;
        // Stepping over both bytes keeps an escaped quote from ending the string. When the
        // backslash is the last byte, i passes the size, and the next round returns -1.
        i += 2; // the escaped character
    }
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A long string's text, and whether its literal's bytes are what Qt's writer makes of it
// (valid UTF-8, no control character, no escape but the writer's own).
struct LongText {
    QString text;
    // Once cleared it stays so for the whole text. liftLongStrings notes where the literal stood
    // only while this holds.
    bool asWritten = true;
};

// Copies the run of plain ASCII bytes at `from` (from the space on, neither a quote nor a
// backslash), sixteen at a time, widened to `out`; where the run ends.
const char* widenPlainAscii(const char* from, const char* end, QChar*& out)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i beforeSpace = _mm_set1_epi8(0x20);
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i quote = _mm_set1_epi8('"');
    // `out` needs room for one unit per remaining byte; the caller sizes its buffer by the
    // literal's bytes.
    while (end - from >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        // Signed: a byte past 0x7f is below the space too.
        const __m128i other = _mm_or_si128(_mm_cmplt_epi8(v, beforeSpace),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, quote)));
        // A block with a special byte is left unwritten; the loop below copies the plain bytes in
        // front of it one by one.
        if (_mm_movemask_epi8(other) != 0)
            break;
        // Interleaving with zero bytes turns each byte into a UTF-16 unit: 0x41 becomes 41 00, the
        // letter A. The low eight bytes go to out, the high eight behind them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
        out += 16;
        from += 16;
    }
#endif
    // Compared as unsigned, since char may be signed and a byte from 0x80 on would then be
    // negative.
    while (from != end && uchar(*from) >= 0x20 && uchar(*from) < 0x80 && *from != '\\' && *from != '"')
        *out++ = QChar(char16_t(uchar(*from++)));
    return from;
}

// The text of a string literal's bytes (between its quotes) as Qt's parser reads it: UTF-8
// with the usual escapes. None when it is not valid; any escape past the usual ones is left
// to Qt's parser.
std::optional<LongText> decodeStringLiteral(QByteArrayView raw)
{
    LongText decoded;
    decoded.text = QString(raw.size(), Qt::Uninitialized); // never more units than bytes
    // The raw pointer is good only while the string is not resized, so the length stays as it is
    // until the truncate at the end.
    QChar* out = decoded.text.data();
    // Kept as it is: a byte order mark inside a string is a character like any other.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const char* const begin = raw.data();
    const char* const end = begin + raw.size();
    const char* at = begin;
    while (at != end) {
        // Each round takes the plain run first, so what follows is a multibyte run, a control
        // character or an escape. Every branch moves `at` on or returns, which ends the loop.
        at = widenPlainAscii(at, end, out);
        if (at == end)
            break;
        const uchar c = uchar(*at);
        if (c >= 0x80) {
            // A multibyte run holds no ASCII byte: it ends whole before the next one, or is invalid.
            const char* runEnd = at + 1;
            while (runEnd != end && uchar(*runEnd) >= 0x80)
                ++runEnd;
            // Being stateless, the decoder treats a sequence cut off at the end of the run as an
            // error instead of carrying it over. The bytes C3 A9 come out as the one unit U+00E9.
            out = utf8.appendToBuffer(out, QByteArrayView(at, runEnd));
            if (utf8.hasError())
                return std::nullopt;
            at = runEnd;
            continue;
        }
        if (c != '\\') {
            // A control character as it is (Qt's parser takes it), written back as an escape.
            *out++ = QChar(char16_t(c));
            decoded.asWritten = false;
            ++at;
            continue;
        }
        if (end - at < 2)
            return std::nullopt;
        const char escaped = at[1];
        at += 2;
        // The seven cases from the quote to t leave asWritten alone. An escaped slash gives the
        // right text too, but clears the flag, because the writer puts a plain slash.
        switch (escaped) {
        case '"': *out++ = u'"'; break;
        case '\\': *out++ = u'\\'; break;
        case 'b': *out++ = u'\b'; break;
        case 'f': *out++ = u'\f'; break;
        case 'n': *out++ = u'\n'; break;
        case 'r': *out++ = u'\r'; break;
        case 't': *out++ = u'\t'; break;
        case '/': *out++ = u'/'; decoded.asWritten = false; break;
        case 'u': {
            if (end - at < 4)
                return std::nullopt;
            int unit = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hexValue(at[k]);
                if (digit < 0)
                    return std::nullopt;
                unit = unit * 16 + digit;
            }
            *out++ = QChar(char16_t(unit));
            at += 4;
            decoded.asWritten = false;
            break;
        }
        default: {
            // Read as Qt's parser reads it.
            const QJsonDocument one = QJsonDocument::fromJson("[\"" + raw.toByteArray() + "\"]");
            // The entire literal was parsed again as the only element of an array, which gives Qt
            // a complete document. What the loop had decoded so far is dropped.
            if (!one.isArray() || !one.array().at(0).isString())
                return std::nullopt;
            return LongText{one.array().at(0).toString(), false};
        }
        }
    }
    // The buffer had one unit per byte, and escapes and multibyte characters use fewer: the four
    // bytes a\nb leave three units.
    decoded.text.truncate(out - decoded.text.constData());
    return decoded;
}

// The body with each long string literal replaced by a mark ("<prefix><index>"), and the
// literals' texts; the body as it is when it has none.
struct Lifted {
    // Stays empty when nothing was lifted; parseRequestBody sees that by longTexts and parses the
    // body it was given.
    QByteArray json;
    RequestBody texts;
    bool failed = false; // a lifted literal is not a valid string
};

// Steps from string to string, keys included, and builds the shortened body from the stretches
// between the long ones. With a long value, {"a":"..."} becomes {"a":"<prefix>0"}, still valid
// JSON.
Lifted liftLongStrings(const QByteArray& body)
{
    Lifted lifted;
    // A body shorter than the limit cannot hold a string that reaches it, so the scan is spared.
    if (body.size() < kLiftedStringBytes)
        return lifted;
    RequestBody& texts = lifted.texts;
    // The fresh UUID in each request's prefix keeps ordinary text in the body from being taken for
    // a mark.
    texts.markPrefix = QStringLiteral("tegu-lifted-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + u'-';
    const QByteArray mark = texts.markPrefix.toUtf8();
    // `copied` is where the part not yet in the new JSON begins, `at` where the search for the
    // next opening quote goes on. As `at` always jumps behind a closing quote, the next quote
    // found opens a string.
    qsizetype copied = 0;
    qsizetype at = 0;
    while ((at = body.indexOf('"', at)) >= 0) {
        const qsizetype close = closingQuote(body, at + 1);
        if (close < 0)
            break; // left for the parse to refuse
        // The quotes do not count: 65536 bytes between them are lifted, 65535 stay in place.
        if (close - at - 1 >= kLiftedStringBytes) {
            std::optional<LongText> text = decodeStringLiteral(QByteArrayView(body).sliced(at + 1, close - at - 1));
            if (!text) {
                lifted.failed = true;
                return lifted;
            }
            if (lifted.json.isEmpty())
                lifted.json.reserve(kLiftedStringBytes);
            // Copies up to and including the opening quote. The closing one follows with the next
            // stretch, because `copied` is set to its position below.
            lifted.json.append(QByteArrayView(body).sliced(copied, at + 1 - copied));
            // The number is the list's size before the append, and so the index the text is about
            // to get; the mark has to be written first.
            lifted.json.append(mark + QByteArray::number(texts.longTexts.size()));
            texts.longTexts.append(std::move(text->text));
            // The slice includes both quotes: an opening quote at 5 and a closing one at 70005
            // give (5, 70001). A literal the writer would spell differently gets (0, 0), which
            // keeps the two lists in step.
            texts.literals.append(text->asWritten ? std::pair(at, close + 1 - at) : std::pair<qsizetype, qsizetype>());
            copied = close;
        }
        at = close + 1;
    }
    if (!texts.longTexts.isEmpty()) {
        // Brings over the last lifted string's closing quote and everything behind it.
        lifted.json.append(QByteArrayView(body).sliced(copied));
        // The positions in literals count from the start of this body, not of the shortened JSON.
        texts.arrived = body;
    }
    return lifted;
}

// The entries of `messages`, or none unless it is an array of objects.
std::optional<QJsonArray> messageEntries(const QJsonObject& body)
{
    const QJsonValue messages = body.value(QStringLiteral("messages"));
    if (body.isEmpty() || !messages.isArray())
        return std::nullopt;
    const QJsonArray entries = messages.toArray();
    // One entry that is not an object refuses the whole list, while an empty array passes and
    // gives no messages.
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
        // convert gets the output list rather than returning a message, so one entry can add none,
        // one or several. The entries' order is kept.
        if (const auto role = roleOf(entry.value(QStringLiteral("role"))))
            convert(*role, entry, messages);
    }
    return messages;
}

// The frame shared by the text, reasoning and final chunks. The role is inserted last and would
// replace one already in delta; a null role is written as JSON null.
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

// Reads a string of the parsed object and swaps a mark for the text it stands for: the prefix
// followed by 2 gives longTexts.at(2). A string without the prefix comes back unchanged, and a
// value that is not a string gives an empty one.
QString RequestBody::text(const QJsonValue& value) const
{
    QString text = value.toString();
    if (longTexts.isEmpty() || !text.startsWith(markPrefix))
        return text;
    bool ok = false;
    // A tail that is not a number, or is no index of the list, means this is no mark, so the
    // string is returned as it came.
    const qsizetype index = QStringView(text).sliced(markPrefix.size()).toLongLong(&ok);
    return ok && index >= 0 && index < longTexts.size() ? longTexts.at(index) : text;
}

// Pairs each lifted text with the bytes it arrived as. Texts whose literal was not as the writer
// would spell it have size 0 and are passed over, so the result can be shorter than longTexts.
QList<std::shared_ptr<const void>> RequestBody::holdArrivedTexts() const
{
    QList<std::shared_ptr<const void>> holds;
    for (qsizetype i = 0; i < longTexts.size() && i < literals.size(); ++i)
        if (const auto [from, size] = literals.at(i); size > 0)
            holds.append(holdArrivedJson(longTexts.at(i), JsonSlice{arrived, from, size}));
    return holds;
}

// Gives none for a long string that does not decode, for JSON that does not parse and for a top
// level that is not an object, such as an array.
std::optional<RequestBody> parseRequestBody(const QByteArray& body)
{
    Lifted lifted = liftLongStrings(body);
    if (lifted.failed)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(lifted.texts.longTexts.isEmpty() ? body : lifted.json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    RequestBody parsed = std::move(lifted.texts);
    // The object still holds the marks, so a string that may be long has to be read through
    // RequestBody::text, not straight from the value.
    parsed.object = document.object();
    return parsed;
}

// Every entry with an accepted role yields exactly one message. Content that is missing, null or
// of another type gives a message with empty text instead of being dropped.
std::optional<QList<Message>> parseOpenAIMessages(const RequestBody& body)
{
    return convertEntries(body.object, [&body](Message::MessageRole role, const QJsonObject& entry, QList<Message>& out) {
        const QJsonValue content = entry.value(QStringLiteral("content"));
        if (!content.isArray()) {
            out.append(makeMessage(role, content.isString() ? body.text(content) : QString()));
            return;
        }
        // Parts, as clients send every message once one holds an image: the text parts in
        // order make the one message; images and other parts are left out.
        QStringList texts;
        // The parts "a", an image and "b" become the one text a, line break, b. Empty text parts
        // add no blank line.
        for (const QJsonValue& part : content.toArray())
            if (const QString text = textBlock(body, part); !text.isEmpty())
                texts.append(text);
        out.append(makeMessage(role, texts.join(u'\n')));
    });
}

// Unlike the OpenAI side, each text block that is not empty becomes a message of its own, so an
// entry with two of them gives two messages of the same role. Empty content gives none.
std::optional<QList<Message>> parseAnthropicMessages(const RequestBody& body)
{
    return convertEntries(body.object, [&body](Message::MessageRole role, const QJsonObject& entry, QList<Message>& out) {
        const QJsonValue content = entry.value(QStringLiteral("content"));
        if (content.isString()) {
            if (const QString text = body.text(content); !text.isEmpty())
                out.append(makeMessage(role, text));
            return;
        }
        if (!content.isArray())
            return;
        const QJsonArray blocks = content.toArray();
        // One block that is not an object drops this entry with all its blocks, but the other
        // entries are still read.
        if (std::any_of(blocks.begin(), blocks.end(), [](const QJsonValue& b) { return !b.isObject(); }))
            return;
        for (const QJsonValue& block : blocks)
            if (const QString text = textBlock(body, block); !text.isEmpty())
                out.append(makeMessage(role, text));
    });
}

// Falls back to 0.7 when the field is missing or not a number; the string "0.2" counts as not a
// number.
double temperature(const QJsonObject& body)
{
    const QJsonValue value = body.value(QStringLiteral("temperature"));
    return value.isDouble() ? value.toDouble() : 0.7;
}

// Only a JSON true asks for a stream; the string "true" and the number 1 do not.
bool wantsStream(const QJsonObject& body)
{
    const QJsonValue value = body.value(QStringLiteral("stream"));
    return value.isBool() && value.toBool();
}

// A count the response does not know is reported as 0, and the total is the sum of the two: 12 and
// 30 give 42.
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

// finish_reason and usage stay null here; they are filled in by openAIFinalChunk alone.
QJsonObject openAIChunk(const QString& text)
{
    return chunkWith(QStringLiteral("assistant"), QJsonObject{{QStringLiteral("content"), text}}, QJsonValue::Null,
                     QJsonValue::Null);
}

// The same frame as openAIChunk, but under a key of its own, so a client can keep reasoning apart
// from the answer's text.
QJsonObject openAIReasoningChunk(const QString& text)
{
    return chunkWith(QStringLiteral("assistant"), QJsonObject{{QStringLiteral("reasoning_content"), text}},
                     QJsonValue::Null, QJsonValue::Null);
}

// Ends the stream's choice with an empty piece of text, a null role and the reason "stop". It
// takes no response, so its usage consists of zeros.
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

// The whole answer goes out as a single text block. There is no total here, in contrast to
// openAIReply.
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

// Two events in one piece: the message with empty content, then the opening of text block 0. It
// has to go out before any delta, because the deltas refer to that block.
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

// Index 0 is the block opened by anthropicStreamStart; text is only the new piece, which the
// client appends.
QByteArray anthropicTextDelta(const QString& text)
{
    return sseEvent(QJsonObject{{QStringLiteral("type"), QStringLiteral("content_block_delta")},
                                {QStringLiteral("index"), 0},
                                {QStringLiteral("delta"),
                                 QJsonObject{{QStringLiteral("type"), QStringLiteral("text_delta")},
                                             {QStringLiteral("text"), text}}}},
                    "content_block_delta");
}

// The order matters: block 0 is closed first, then come the stop reason and the token counts,
// which were 0 in the start event, and message_stop ends the stream.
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

// The same object as for a plain error reply, wrapped as an event for a client that is already
// reading a stream.
QByteArray anthropicStreamError(const QString& message) { return sseEvent(anthropicModelError(message), "error"); }

} // namespace tegu::gateway_api
