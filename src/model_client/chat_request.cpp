/*
 * Turns a conversation, a model record and tool definitions into a PreparedRequest ready for HTTP,
 * and shortens request and reply texts for error messages. The builders check the model's address
 * first, then fill a JSON body; the chat and task builders lay the model's extra parameters over
 * it last, before serialising. In chat completions long texts take a side road: convertMessages
 * leaves short marks in the JSON through a DirectTexts, and withDirectTexts writes the escaped
 * texts in their place afterwards, so both steps must share one DirectTexts. Task submits and
 * embeddings carry their texts through Qt's JSON values.
 */
#include "model_client/chat_request.h"

#include "model_client/http_address.h"
#include "platform/header_secrets.h"
#include "platform/log.h"
#include "state/long_text_json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>
#include <cmath>

namespace tegu {

namespace {
const QString kRequestOpenAITag = QStringLiteral("[OpenAI] ");
const QString kRoleTag = QStringLiteral("[openAI] "); // the role line's own spelling
const QString kRequestAsyncTaskTag = QStringLiteral("[AsyncTask] ");

// A text from this size on (a long message, an attached image's data) is written into the
// request's JSON directly. Carried through Qt's JSON values it is converted and copied several
// times over, which for a few MB took most of a call's time before the request could leave.
constexpr qsizetype kDirectTextChars = 64 * 1024;

// The texts that stand in the JSON values under a mark of their own ("<prefix><index>"), each
// written in where its mark is once the request is serialised.
struct DirectTexts {
    // A fresh UUID for each DirectTexts keeps a message that quotes an earlier request's mark from
    // being taken for one. The prefix holds only ASCII letters, digits and hyphens, so the
    // serialiser writes it unescaped and a plain byte search finds it.
    QString prefix = QStringLiteral("tegu-text-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + u'-';
    QList<QString> texts;

    // Answers the JSON value to store: a short text itself, or a long one's mark while the text is
    // kept aside. The mark ends with the text's position in the list: prefix plus 0 for the first
    // long text, prefix plus 1 for the second. Sizes are UTF-16 units, so 65535 stay in the JSON
    // and 65536 go aside.
    QJsonValue value(const QString& text)
    {
        if (text.size() < kDirectTextChars)
            return text;
        texts.append(text);
        return prefix + QString::number(texts.size() - 1);
    }
};

// v must be 0 to 15: 10 gives 'a' and 15 gives 'f', the lower-case digits QJsonDocument uses in
// its escapes.
char hexDigit(uint v) { return char(v < 10 ? '0' + v : 'a' + v - 10); }

// Copies the run of units from src that stand for themselves in a JSON string (ASCII from
// the space on, but the quote and the backslash), eight at a time, to d; where the run ends.
const char16_t* copyPlainAscii(const char16_t* src, const char16_t* end, char*& d)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i last = _mm_set1_epi16(0x7f);
    const __m128i first = _mm_set1_epi16(0x20);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    // Only whole blocks of eight units are loaded, so no read passes end; the plain loop below
    // takes the remainder.
    while (end - src >= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        // Nonzero where a unit is past 0x7f, or before the space; all ones at a quote or a backslash.
        const __m128i other = _mm_or_si128(_mm_or_si128(_mm_subs_epu16(v, last), _mm_subs_epu16(first, v)),
                                           _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)));
        // One unit that cannot be copied as it is ends the fast loop for its whole block, and the
        // plain loop then copies the units before it. With a quote as the fourth of eight units,
        // three are copied singly and the returned pointer stands at the quote.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(other, zero)) != 0xffff)
            break;
        // The units are within 0x20 to 0x7f here, so narrowing them to bytes loses nothing. Both
        // halves of the packed register hold the same eight bytes; the low half is stored.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
        d += 8;
        src += 8;
    }
#endif
    while (src != end && *src >= 0x20 && *src < 0x80 && *src != '"' && *src != '\\')
        *d++ = char(*src++);
    return src;
}

// text as the inside of a JSON string, escaped exactly as QJsonDocument writes it. Written
// through a pointer into room made a step at a time (six bytes a unit at most, an escape):
// appending byte by byte cost a function call each, some 25 ms for a 3 MB message.
void appendJsonEscaped(QByteArray& out, QStringView text)
{
    constexpr qsizetype kStepUnits = 64 * 1024;
    const char16_t* src = text.utf16();
    const char16_t* const end = src + text.size();
    // Each round makes room for the worst case of one step and gives back what it did not use, so
    // the spare room stays near 384 KB (65536 units of six bytes) however long the text is.
    while (src != end) {
        // A pair may take one unit past the step: room for it too.
        const char16_t* const stepEnd = src + qMin<qsizetype>(kStepUnits, end - src);
        const qsizetype at = out.size();
        out.resize(at + (stepEnd - src) * 6 + 6);
        // Taken after the resize, which may move the buffer: a pointer kept from an earlier step
        // could dangle.
        char* const first = out.data() + at;
        char* d = first;
        // Less-than rather than unequal, because a surrogate pair that begins at the step's last
        // unit leaves src one past stepEnd.
        while (src < stepEnd) {
            src = copyPlainAscii(src, stepEnd, d);
            if (src == stepEnd)
                break;
            const char16_t u = *src++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    *d++ = char(u);
                    continue;
                }
                *d++ = '\\';
                switch (u) {
                case '"': *d++ = '"'; break;
                case '\\': *d++ = '\\'; break;
                case 0x8: *d++ = 'b'; break;
                case 0xc: *d++ = 'f'; break;
                case 0xa: *d++ = 'n'; break;
                case 0xd: *d++ = 'r'; break;
                case 0x9: *d++ = 't'; break;
                default:
                    *d++ = 'u';
                    *d++ = '0';
                    *d++ = '0';
                    *d++ = hexDigit(u >> 4);
                    *d++ = hexDigit(u & 0xf);
                }
            } else if (u < 0x800) {
                *d++ = char(0xc0 | (u >> 6));
                *d++ = char(0x80 | (u & 0x3f));
            } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
                // Both halves are consumed and become one four-byte character: D83D DE00 is
                // U+1F600, written as F0 9F 98 80. Encoding the halves separately would give
                // invalid UTF-8.
                const char32_t c = QChar::surrogateToUcs4(u, *src++);
                *d++ = char(0xf0 | (c >> 18));
                *d++ = char(0x80 | ((c >> 12) & 0x3f));
                *d++ = char(0x80 | ((c >> 6) & 0x3f));
                *d++ = char(0x80 | (c & 0x3f));
            } else if (QChar::isSurrogate(u)) {
                // A lone half of a pair has no UTF-8: written as its escape.
                *d++ = '\\';
                *d++ = 'u';
                for (int shift = 12; shift >= 0; shift -= 4)
                    *d++ = hexDigit((u >> shift) & 0xf);
            } else {
                *d++ = char(0xe0 | (u >> 12));
                *d++ = char(0x80 | ((u >> 6) & 0x3f));
                *d++ = char(0x80 | (u & 0x3f));
            }
        }
        // Drops the unused part of the step's room; without this the leftover bytes would stand in
        // the middle of the JSON text.
        out.truncate(at + (d - first));
    }
}

// The serialised request with each marked text written in where its mark stands.
QByteArray withDirectTexts(const QByteArray& json, const DirectTexts& direct)
{
    if (direct.texts.isEmpty())
        return json;
    // Starts with the opening quote, so at + 1 below is the first byte of the mark's own text.
    const QByteArray mark = '"' + direct.prefix.toUtf8();
    qsizetype size = json.size();
    // Three bytes are the most one UTF-16 unit takes in UTF-8 when it is not escaped. This only
    // sets the reservation: a text with many escapes may need more, and the array then grows.
    for (const QString& text : direct.texts)
        size += text.size() * 3;
    QByteArray out;
    out.reserve(size);
    qsizetype from = 0;
    // Each mark names its text by index, so the marks need not stand in the order in which the
    // texts were stored. Extra parameters may have replaced "messages" as a whole; then no mark is
    // found and the JSON is copied unchanged.
    for (qsizetype at = json.indexOf(mark); at >= 0; at = json.indexOf(mark, from)) {
        const qsizetype digits = at + mark.size();
        const qsizetype close = json.indexOf('"', digits);
        bool ok = false;
        // What stands between the prefix and the closing quote must be the index of a stored text.
        // Otherwise the loop ends and the remaining JSON is copied as it is.
        const qsizetype index = close < 0 ? -1 : json.mid(digits, close - digits).toLongLong(&ok);
        if (!ok || index < 0 || index >= direct.texts.size())
            break;
        // Copies up to and including the opening quote; the closing one comes with the next
        // stretch, which starts at close. What goes between must therefore bring no quotes of its
        // own, which is why an already encoded slice loses its first and last byte.
        out.append(json.constData() + from, at + 1 - from);
        const QString& text = direct.texts.at(index);
        // Arguments of megabytes were encoded on a worker before their round started; a
        // gateway's texts are taken as they arrived.
        if (const std::optional<JsonSlice> known = knownJson(text))
            out.append(known->view().sliced(1, known->size - 2));
        else
            appendJsonEscaped(out, text);
        from = close;
    }
    out.append(json.constData() + from, json.size() - from);
    return out;
}

} // namespace

// The first match in list order wins. A header present with an empty value answers an empty array,
// which differs from nullopt for an absent one.
std::optional<QByteArray> PreparedRequest::header(QByteArrayView name) const
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return std::nullopt;
}

// Carries the address, the headers and the redirect policy only: method and body have no place in
// a QNetworkRequest, so whoever sends it must pass them separately. Setting a raw header again
// replaces its earlier value.
QNetworkRequest PreparedRequest::toNetworkRequest() const
{
    QNetworkRequest r(url);
    for (const auto& [k, v] : headers)
        r.setRawHeader(k, v);
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, callerFollowsRedirects
                       ? QNetworkRequest::ManualRedirectPolicy
                       : QNetworkRequest::UserVerifiedRedirectPolicy);
    return r;
}

// Header values are bytes and are read as UTF-8 here, the encoding in which headers() writes the
// token. Without a secret header the list is empty.
QStringList PreparedRequest::secrets() const
{
    QStringList out;
    for (const auto& [name, value] : headers) {
        if (isSecretHeaderName(name))
            addHeaderSecret(out, QString::fromUtf8(value));
    }
    return out;
}

namespace chat_request {

// An absent token and an empty one differ: nullopt leaves "Authorization" out, while an empty text
// still produces the header. buildEmbeddingRequest relies on this difference.
QList<std::pair<QByteArray, QByteArray>> headers(const std::optional<QString>& bearerToken)
{
    QList<std::pair<QByteArray, QByteArray>> h;
    h.append(std::make_pair(QByteArray("Content-Type"), QByteArray("application/json")));
    if (bearerToken)
        h.append(std::make_pair(QByteArray("Authorization"), "Bearer " + bearerToken->toUtf8()));
    h.append(std::make_pair(QByteArray("http-referer"), QByteArray(kHTTPReferer)));
    h.append(std::make_pair(QByteArray("x-title"), QByteArray(kTitle)));
    return h;
}

// Judges by the text after the last dot alone, without regard to case, and never opens the file:
// "photo.old.JPG" gives "image/jpeg".
QString imageMediaType(const QString& path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (ext == QLatin1String("gif"))
        return QStringLiteral("image/gif");
    if (ext == QLatin1String("webp"))
        return QStringLiteral("image/webp");
    return QStringLiteral("image/png");
}

// The message's own images win; cached files are read only when there are none. The read happens
// at each build and blocks the calling thread. A file that cannot be opened or read is skipped, so
// the message goes out with the images that remain, or as plain text if none do.
static QStringList imagesOf(const Message& m)
{
    if (m.images && !m.images->isEmpty())
        return *m.images;
    QStringList out;
    if (m.cachedImages) {
        for (const auto& cached : *m.cachedImages) {
            QFile f(cached.originalPath);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = f.readAll();
            // readAll returns whatever it got before a failure, so the error state must be asked;
            // otherwise a truncated image would be sent.
            if (f.error() != QFileDevice::NoError)
                continue;
            out.append(QStringLiteral("data:") + imageMediaType(cached.originalPath) + QStringLiteral(";base64,")
                       + QString::fromLatin1(bytes.toBase64()));
        }
    }
    return out;
}

// Builds the "messages" array, with the system prompt first when it is not empty. When direct is
// given, long texts are replaced by marks and the caller must pass the serialised result through
// withDirectTexts; with nullptr the array is complete in itself.
static QJsonArray convertMessages(const QList<Message>& messages, const std::optional<QString>& systemPrompt,
                                  DirectTexts* direct)
{
    const auto text = [direct](const QString& t) { return direct ? direct->value(t) : QJsonValue(t); };
    QJsonArray out;
    if (systemPrompt && !systemPrompt->isEmpty())
        out.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), text(*systemPrompt)}});
    for (const Message& m : messages) {
        const QString role = Message::rawValue(m.role);
        logLine(kRoleTag + QStringLiteral("role : ") + role + QLatin1Char(' '));
        QJsonObject obj{{QStringLiteral("role"), role}};
        const QStringList images = imagesOf(m);
        // With images the content becomes an array of parts, text before images, and an empty text
        // gets no part. Without images it is a plain string, kept even when empty.
        if (!images.isEmpty()) {
            QJsonArray parts;
            if (!m.content.isEmpty())
                parts.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), text(m.content)}});
            for (const QString& image : images)
                parts.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("image_url")},
                                         {QStringLiteral("image_url"), QJsonObject{{QStringLiteral("url"), text(image)}}}});
            obj.insert(QStringLiteral("content"), parts);
        } else {
            obj.insert(QStringLiteral("content"), text(m.content));
        }
        if (m.tool_call_id)
            obj.insert(QStringLiteral("tool_call_id"), *m.tool_call_id);
        // A call's arguments are JSON text held in a string, so they are escaped once more inside
        // the body. They can be long and so go through text() like the contents.
        if (m.originToolCalls && !m.originToolCalls->isEmpty()) {
            QJsonArray calls;
            for (const auto& c : *m.originToolCalls)
                calls.append(QJsonObject{{QStringLiteral("id"), c.id},
                                         {QStringLiteral("type"), QStringLiteral("function")},
                                         {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), c.name},
                                                                                  {QStringLiteral("arguments"), text(c.arguments)}}}});
            obj.insert(QStringLiteral("tool_calls"), calls);
        }
        out.append(obj);
    }
    return out;
}

// Counts UTF-16 units, without the system prompt, the tools or cached image files, which imagesOf
// reads later. Example: a content of 10 units with two data images of 600000 each gives 1200010,
// past kLargeRequestChars (1048576).
qsizetype requestTextChars(const QList<Message>& messages)
{
    qsizetype chars = 0;
    for (const Message& m : messages) {
        chars += m.content.size();
        for (const QString& image : m.images.value_or(QStringList()))
            chars += image.size();
        for (const Message::OriginToolCall& call : m.originToolCalls.value_or(QList<Message::OriginToolCall>()))
            chars += call.arguments.size();
    }
    return chars;
}

// Passes no DirectTexts, because marks in an array handed to outside callers would never be
// replaced.
QJsonArray convertMessagesToOpenAI(const QList<Message>& messages, const std::optional<QString>& systemPrompt)
{
    return convertMessages(messages, systemPrompt, nullptr);
}

// Members replace those of the same name whole, without merging nested objects: {"temperature":1}
// with the extra text {"temperature":0.2,"top_p":0.9} ends with 0.2 and 0.9 and answers both
// names. The text "{}" answers an empty list, not nullopt. On nullopt the body is untouched.
std::optional<QStringList> mergeExtraParams(QJsonObject& body, const QString& extraParams)
{
    if (extraParams.isEmpty())
        return std::nullopt;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(extraParams.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject extra = doc.object();
    QStringList names;
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        body.insert(it.key(), it.value());
        names.append(it.key());
    }
    return names;
}

// Looks at the temperature argument, not at the number standing in body, so the caller decides
// which value is judged.
static Result<QByteArray, ModelError> serialize(const QJsonObject& body, double temperature)
{
    // QJsonDocument would quietly write a non-finite number as null.
    if (!std::isfinite(temperature))
        return makeErr(ModelError::serializer(QStringLiteral("Invalid number value in JSON write")));
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

Result<PreparedRequest, ModelError> buildChatCompletionRequest(const QList<Message>& messages,
                                                               const std::optional<QString>& systemPrompt,
                                                               const AIModel& model, double temperature,
                                                               const ToolDefinitions& tools, bool streaming)
{
    const auto url = httpURL(model.address);
    if (!url)
        return makeErr(ModelError::fromService(AIServiceError::invalidURL()));
    PreparedRequest req;
    req.url = *url;
    req.headers = headers(model.token);

    // Must live until withDirectTexts has run: the marks in body mean nothing without this
    // object's prefix and texts.
    DirectTexts direct;
    QJsonObject body;
    body.insert(QStringLiteral("model"), model.model);
    body.insert(QStringLiteral("messages"), convertMessages(messages, systemPrompt, &direct));
    body.insert(QStringLiteral("temperature"), temperature);
    body.insert(QStringLiteral("stream"), streaming);
    // An absent list and an empty one are treated alike: neither "tools" nor "tool_choice" is
    // sent, since a choice without tools has nothing to refer to.
    const bool hasTools = tools && !tools->isEmpty();
    if (hasTools) {
        QJsonArray list;
        for (const QJsonObject& t : *tools)
            list.append(t);
        body.insert(QStringLiteral("tools"), list);
        body.insert(QStringLiteral("tool_choice"), QStringLiteral("auto"));
    }
    // Asks for the token counts in the stream, which a streamed chat completion otherwise leaves
    // out.
    if (streaming)
        body.insert(QStringLiteral("stream_options"), QJsonObject{{QStringLiteral("include_usage"), true}});
    // Comes after the body's own members so that the extra parameters win, even over "model" or
    // "stream". Only the names are logged, not the values.
    if (auto merged = mergeExtraParams(body, model.extraParams))
        logLine(kRequestOpenAITag + QStringLiteral("Merged extra params: ") + merged->join(QStringLiteral(", ")));
    logLine(kRequestOpenAITag + QStringLiteral("Stream enabled: ") + (streaming ? QStringLiteral("true") : QStringLiteral("false")));
    logLine(kRequestOpenAITag + QStringLiteral("Tools count: %1").arg(tools ? tools->size() : 0));

    auto data = serialize(body, temperature);
    if (data.isErr())
        return makeErr(data.error());
    // The texts go in after serialising; put in earlier, they would pass through the JSON writer
    // after all.
    req.body = withDirectTexts(std::move(data).value(), direct);
    return req;
}

// Differs from the chat build in never asking for a stream and in using no marks: the body is
// final once serialised.
Result<PreparedRequest, ModelError> buildAsyncTaskSubmitRequest(const QList<Message>& messages,
                                                                const std::optional<QString>& systemPrompt,
                                                                const AIModel& model, double temperature,
                                                                const ToolDefinitions& tools)
{
    const auto url = httpURL(model.address);
    if (!url)
        return makeErr(ModelError::fromService(AIServiceError::invalidURL()));
    PreparedRequest req;
    req.url = *url;
    req.headers = headers(model.token);

    const QJsonArray converted = convertMessagesToOpenAI(messages, systemPrompt);
    QJsonObject body;
    // Matches anywhere in the model's name, in lower case only. In this branch temperature and
    // tools are not put into the body.
    if (model.model.contains(QLatin1String("seedance"))) {
        // This model family takes only the last message's content parts.
        QJsonArray parts;
        // The last entry is the system prompt when there are no messages, so its text is then what
        // is sent. With neither, "content" is an empty array.
        if (!converted.isEmpty()) {
            const QJsonValue content = converted.last().toObject().value(QLatin1String("content"));
            // A plain string is wrapped in a single text part; a message with images already has
            // its array of parts, which is taken as it is.
            if (content.isString())
                parts.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), content}});
            else if (content.isArray())
                parts = content.toArray();
        }
        body.insert(QStringLiteral("model"), model.model);
        body.insert(QStringLiteral("content"), parts);
    } else {
        body.insert(QStringLiteral("model"), model.model);
        body.insert(QStringLiteral("messages"), converted);
        body.insert(QStringLiteral("temperature"), temperature);
        body.insert(QStringLiteral("stream"), false);
        if (tools && !tools->isEmpty()) {
            QJsonArray list;
            for (const QJsonObject& t : *tools)
                list.append(t);
            body.insert(QStringLiteral("tools"), list);
            body.insert(QStringLiteral("tool_choice"), QStringLiteral("auto"));
        }
    }
    if (auto merged = mergeExtraParams(body, model.extraParams))
        logLine(kRequestAsyncTaskTag + QStringLiteral("Merged extra params: ") + merged->join(QStringLiteral(", ")));

    // Asked after the merge, since extra parameters may add a temperature. A body without one
    // passes 0.0, so that a non-finite setting that is not sent cannot fail the request.
    const bool temperatureSent = body.contains(QLatin1String("temperature"));
    auto data = serialize(body, temperatureSent ? temperature : 0.0);
    if (data.isErr())
        return makeErr(data.error());
    req.body = std::move(data).value();
    return req;
}

Result<PreparedRequest, ModelError> buildEmbeddingRequest(const QString& text, const EmbeddingModel& model, bool custom)
{
    const auto url = httpURL(model.address);
    if (!url)
        return makeErr(ModelError::fromService(AIServiceError::invalidURL()));
    PreparedRequest req;
    req.url = *url;
    // A model that is not custom gets the header even with an empty token; a custom one with an
    // empty token is called without it.
    const bool sendToken = !custom || !model.token.isEmpty();
    req.headers = headers(sendToken ? std::optional<QString>(model.token) : std::nullopt);
    const QJsonObject body{{QStringLiteral("input"), text}, {QStringLiteral("model"), model.model}};
    req.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return req;
}

// Payloads are replaced before the cap is applied, so an attached image does not use up the room
// meant for the text around it.
QString quoteForError(const QString& text)
{
    static const QRegularExpression dataURL(QStringLiteral("data:([\\w.+/-]+);base64,([A-Za-z0-9+/=]+)"));
    QString out;
    qsizetype last = 0;
    auto it = dataURL.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const qsizetype b64 = m.capturedLength(2);
        const QStringView payload = m.capturedView(2);
        // Four base64 characters stand for three bytes, and each padding sign takes one off:
        // "aGVsbG8=" has 8 characters and one sign, so 8 / 4 * 3 - 1 = 5 bytes.
        const qsizetype padding = payload.endsWith(QLatin1String("==")) ? 2 : payload.endsWith(QLatin1Char('=')) ? 1 : 0;
        out += QStringLiteral("data:%1;base64,…(%2 bytes)").arg(m.captured(1)).arg(b64 / 4 * 3 - padding);
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);

    const QByteArray utf8 = out.toUtf8();
    if (utf8.size() <= kQuoteLimitBytes)
        return out;
    // Cut at a character boundary.
    qsizetype cut = kQuoteLimitBytes;
    // utf8.at(cut) is the first byte left out; while it is a continuation byte, the cut lies
    // inside a character. With a three-byte character starting at 20479, the cut moves from 20480
    // back to 20479 and the character is dropped whole.
    while (cut > 0 && (uchar(utf8.at(cut)) & 0xC0) == 0x80)
        --cut;
    // The size named is that of the text after its payloads were replaced. The notice comes on top
    // of the limit, so the result may be slightly longer than kQuoteLimitBytes.
    return QString::fromUtf8(utf8.left(cut)) + QStringLiteral("…（已截断，共 %1 字节）").arg(utf8.size());
}

} // namespace chat_request
} // namespace tegu
