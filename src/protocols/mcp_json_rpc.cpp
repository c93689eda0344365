/*
 * Builds the JSON-RPC requests an MCP client sends, prepares its custom headers, and turns reply
 * bytes into tools, text or an MCPError. RPCReplyReader takes a body in chunks through feed(),
 * which settles on plain JSON or an event stream, and considerValue() stores the one message that
 * answers the request id in m_answer. finish() is called at the end of the body and gives that
 * object or the reason there is none. The parse functions then check the object's shape field by
 * field, since a peer may send anything. A content type has to be set before the first feed(),
 * because later chunks follow the mode already chosen.
 */
#include "protocols/mcp_json_rpc.h"

#include "platform/header_secrets.h"
#include "platform/log.h"
#include "state/json_codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace tegu::mcp {

namespace {

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The four characters JSON allows as whitespace; feed() skips them when it looks for the first
// meaningful byte.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

QByteArray initializeBody(qint64 id)
{
    return compact(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), id},
        {QStringLiteral("method"), QStringLiteral("initialize")},
        {QStringLiteral("params"),
         QJsonObject{
             {QStringLiteral("protocolVersion"), QStringLiteral("2025-03-26")},
             {QStringLiteral("capabilities"),
              QJsonObject{{QStringLiteral("roots"), QJsonObject{{QStringLiteral("listChanged"), true}}},
                          {QStringLiteral("sampling"), QJsonObject{}}}},
             {QStringLiteral("clientInfo"),
              QJsonObject{{QStringLiteral("name"), QStringLiteral("TeguAI")},
                          {QStringLiteral("version"), QStringLiteral("1.0.0")}}},
         }},
    });
}

// Carries no "id": in JSON-RPC that makes it a notification, so no answer with a matching id can
// be waited for.
QByteArray initializedNotificationBody()
{
    return compact(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                               {QStringLiteral("method"), QStringLiteral("notifications/initialized")}});
}

QByteArray toolsListBody(qint64 id)
{
    return compact(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                               {QStringLiteral("method"), QStringLiteral("tools/list")},
                               {QStringLiteral("params"), QJsonObject{}},
                               {QStringLiteral("id"), id}});
}

QByteArray toolsCallBody(qint64 id, const QString& toolName, const QJsonObject& arguments)
{
    return compact(QJsonObject{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("method"), QStringLiteral("tools/call")},
        {QStringLiteral("params"),
         QJsonObject{{QStringLiteral("name"), toolName}, {QStringLiteral("arguments"), arguments}}},
        {QStringLiteral("id"), id},
    });
}

// The first spelling and position of a name survive, only the value changes: Accept: a, X: b,
// accept: c gives Accept: c, X: b. Callers therefore put the headers that must win last.
HeaderList mergeHeaders(const HeaderList& inOrder)
{
    HeaderList out;
    for (const auto& [name, value] : inOrder) {
        bool replaced = false;
        for (auto& existing : out) {
            if (existing.first.compare(name, Qt::CaseInsensitive) == 0) {
                existing.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out.append({name, value});
    }
    return out;
}

std::optional<QString> headerFieldProblem(const QString& name, const QString& value)
{
    // Refuses everything below 0x20 and also 0x7F (DEL); with tabAllowed a tab passes, so "a\tb"
    // is accepted as a value and refused as a name.
    const auto hasControl = [](const QString& text, bool tabAllowed) {
        return std::any_of(text.cbegin(), text.cend(), [tabAllowed](QChar c) {
            return (c.unicode() < 0x20 && !(tabAllowed && c == u'\t')) || c.unicode() == 0x7F;
        });
    };
    if (name.trimmed().isEmpty())
        return QStringLiteral("Header 名称不能为空");
    // The name shown with its control characters as escapes: it is one line of a list.
    if (hasControl(name, false))
        return QStringLiteral("Header “%1” 的名称不能包含换行符等控制字符").arg(escapedForLog(name));
    if (hasControl(value, true))
        return QStringLiteral("Header “%1” 的值不能包含换行符等控制字符").arg(escapedForLog(name));
    return std::nullopt;
}

// QMap treats keys as case-sensitive, so two entries differing only in case both come out here, in
// key order; mergeHeaders() is what folds them into one.
HeaderList customHeaderList(const std::optional<QMap<QString, QString>>& headers)
{
    HeaderList out;
    if (!headers)
        return out;
    for (auto it = headers->cbegin(); it != headers->cend(); ++it) {
        if (!headerFieldProblem(it.key(), it.value()))
            out.append({it.key().toUtf8(), it.value().toUtf8()});
    }
    return out;
}

// Takes values from the whole map, including headers that customHeaderList() leaves out.
QStringList headerSecrets(const std::optional<QMap<QString, QString>>& headers)
{
    QStringList out;
    if (headers) {
        for (const QString& value : *headers)
            addHeaderSecret(out, value);
    }
    return out;
}

// Works on its own copy of the error and changes only detail; without secrets the text is passed
// on untouched.
MCPError maskedError(MCPError error, const QStringList& secrets)
{
    if (!secrets.isEmpty())
        error.detail = redactText(error.detail, secrets);
    return error;
}

// Accepts a JSON number without a fraction: 7 and 7.0 pass, 7.5 does not. *out is written only on
// success, so a caller's default survives a refusal.
bool isIntegerId(const QJsonValue& id, qint64* out)
{
    if (!id.isDouble())
        return false;
    const double d = id.toDouble();
    // 2^53 is the limit up to which a double holds every whole number exactly; beyond it two
    // different ids could compare equal. The bound also keeps the cast to qint64 in range.
    if (d != std::floor(d) || std::abs(d) > 9007199254740992.0)
        return false;
    if (out)
        *out = qint64(d);
    return true;
}

// For ours = 7 both 7 and "7" match. The text must be the exact decimal form, so "07" does not.
bool idMatches(const QJsonValue& id, qint64 ours)
{
    qint64 v = 0;
    if (isIntegerId(id, &v))
        return v == ours;
    if (id.isString())
        return id.toString() == QString::number(ours);
    return false;
}

// Only a missing or overlong name refuses the tool. A description or schema of the wrong type is
// treated as absent, so one sloppy optional field does not cost the user the tool.
MCPResult<MCPTool> parseMCPTool(const QJsonValue& value, const QUuid& serviceId)
{
    const QJsonObject o = value.toObject();
    const QJsonValue name = o.value(QStringLiteral("name"));
    if (!value.isObject() || !name.isString())
        return makeErr(MCPError::invalidToolDefinition());
    MCPTool tool;
    tool.name = name.toString();
    // Counted in UTF-16 units: 1024 are accepted, 1025 refused. Checked before the id is made from
    // the name.
    if (tool.name.size() > kMaxToolNameChars)
        return makeErr(MCPError::invalidToolDefinition());
    tool.id = MCPTool::makeId(serviceId, tool.name);
    tool.serviceId = serviceId;
    const QJsonValue description = o.value(QStringLiteral("description"));
    tool.description = description.isString() ? description.toString() : QString();
    const QJsonValue schema = o.value(QStringLiteral("inputSchema"));
    if (schema.isObject())
        tool.inputSchema = schema.toObject();
    return tool;
}

MCPResult<QList<MCPTool>> parseToolsListResponse(const QJsonObject& reply, const QUuid& serviceId)
{
    const QJsonValue result = reply.value(QStringLiteral("result"));
    const QJsonValue tools = result.toObject().value(QStringLiteral("tools"));
    if (!result.isObject() || !tools.isArray())
        return makeErr(MCPError::invalidResponse());
    const QJsonArray array = tools.toArray();
    // An entry that is not an object spoils the whole list, whereas an object that parseMCPTool()
    // refuses is merely skipped below: of three objects with one lacking a name, two tools remain.
    for (const QJsonValue& v : array) {
        if (!v.isObject())
            return makeErr(MCPError::invalidResponse());
    }
    const QJsonValue error = reply.value(QStringLiteral("error"));
    if (error.isObject() && error.toObject().value(QStringLiteral("message")).isString())
        return makeErr(MCPError::serverError(error.toObject().value(QStringLiteral("message")).toString()));
    QList<MCPTool> out;
    for (const QJsonValue& v : array) {
        auto tool = parseMCPTool(v, serviceId);
        if (tool)
            out.append(std::move(tool).value());
    }
    if (out.isEmpty())
        return makeErr(MCPError::noTools());
    return out;
}

// The error is looked at first, so a server's message wins over any result beside it. An error
// without a text message falls through to the shape checks on "result".
MCPResult<QString> parseToolCallResponse(const QJsonObject& reply)
{
    const QJsonValue error = reply.value(QStringLiteral("error"));
    if (error.isObject() && error.toObject().value(QStringLiteral("message")).isString())
        return makeErr(MCPError::serverError(error.toObject().value(QStringLiteral("message")).toString()));
    const QJsonValue result = reply.value(QStringLiteral("result"));
    const QJsonValue content = result.toObject().value(QStringLiteral("content"));
    if (!result.isObject() || !content.isArray())
        return makeErr(MCPError::invalidResponse());
    const QJsonArray items = content.toArray();
    // Must come before items.first(), which needs a non-empty array.
    if (items.isEmpty())
        return makeErr(MCPError::invalidResponse());
    for (const QJsonValue& v : items) {
        if (!v.isObject())
            return makeErr(MCPError::invalidResponse());
    }
    // Only the first content item supplies the text; later ones must be objects but are otherwise
    // ignored.
    const QJsonValue text = items.first().toObject().value(QStringLiteral("text"));
    if (!text.isString())
        return makeErr(MCPError::invalidResponse());
    return text.toString();
}

// Any error object counts as a refusal, even one without a text message, which then gets a fixed
// text.
std::optional<MCPError> initializeRefusal(const QJsonObject& reply)
{
    const QJsonValue error = reply.value(QStringLiteral("error"));
    if (!error.isObject())
        return std::nullopt;
    const QJsonValue message = error.toObject().value(QStringLiteral("message"));
    return MCPError::serverError(MCPService::boundedError(message.isString() ? message.toString()
                                                                             : QStringLiteral("Unknown error")));
}

QString plainText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        qint64 i = 0;
        // Whole numbers are printed as integers, so 100000000 does not turn into 1e+08. Others use
        // the shortest digits that read back as the same double, such as 0.1.
        if (isIntegerId(value, &i))
            return QString::number(i);
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        break;
    }
    return {};
}

// --- RPCReplyReader ----------------------------------------------------------------------

void RPCReplyReader::setContentType(const QByteArray& contentType)
{
    // Lower-cased since media types ignore case, and searched by substring so that parameters such
    // as a charset do not matter. With any other type the mode stays as it was and feed() judges
    // by the body.
    const QByteArray lower = contentType.toLower();
    if (lower.contains("text/event-stream"))
        m_mode = Mode::EventStream;
    else if (lower.contains("json"))
        m_mode = Mode::PlainJSON;
}

// Returns true once m_answer is set. A batch is searched recursively and stops at its first match.
bool RPCReplyReader::considerValue(const QJsonValue& value)
{
    if (value.isArray()) { // a batch
        for (const QJsonValue& v : value.toArray()) {
            if (considerValue(v))
                return true;
        }
        return false;
    }
    if (!value.isObject())
        return false;
    const QJsonObject o = value.toObject();
    // A message with "method" is the server's own request or notification, whose id may happen to
    // equal ours, so it is never taken as the answer.
    const bool carriesAnswer = o.contains(QStringLiteral("result")) || o.contains(QStringLiteral("error"));
    if (!carriesAnswer || o.contains(QStringLiteral("method")))
        return false;
    const QJsonValue id = o.value(QStringLiteral("id"));
    // An error the server could not tie to a request comes with a null id.
    const bool untied = (id.isNull() || id.isUndefined()) && o.value(QStringLiteral("error")).isObject();
    if (!idMatches(id, m_id) && !untied)
        return false;
    m_answer = o;
    return true;
}

// Text that does not parse is dropped quietly, so one odd event does not end the stream before the
// real answer arrives.
void RPCReplyReader::considerJSON(const QByteArray& text)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        return;
    considerValue(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
}

// Frees what was buffered and returns true, so feed() can hand the result straight on as "no more
// bytes needed".
bool RPCReplyReader::overflow()
{
    m_overflowed = true;
    m_plain = QByteArray();
    m_sse.reset();
    return true;
}

// Chunks may split the body anywhere. After an answer or an overflow, further bytes are ignored. A
// plain body is only collected here and parsed in finish(), so for it true can only mean overflow;
// an event stream can give its answer early.
bool RPCReplyReader::feed(QByteArrayView bytes)
{
    if (m_answer || m_overflowed)
        return true;
    if (m_mode == Mode::Undecided) {
        qsizetype i = 0;
        while (i < bytes.size() && isBlank(bytes[i]))
            ++i;
        if (i == bytes.size()) {
            // The sum is tested before appending, so the buffer never exceeds m_max: with a limit
            // of 10 and 8 bytes held, 2 more fit and 3 overflow.
            if (m_plain.size() + bytes.size() > m_max)
                return overflow();
            m_plain.append(bytes.data(), bytes.size()); // blanks: keep them for either mode
            return false;
        }
        // The first non-blank byte decides: a JSON object or array opens with a brace or bracket,
        // while an event stream line such as "data: ..." does not.
        m_mode = (bytes[i] == '{' || bytes[i] == '[') ? Mode::PlainJSON : Mode::EventStream;
        if (m_mode == Mode::EventStream && !m_plain.isEmpty()) {
            // The held blanks go to the stream parser ahead of the current chunk to keep the byte
            // order. The mode is already set, so this inner call goes directly to the stream
            // branch and cannot recurse again. For plain JSON they simply stay at the front of
            // m_plain.
            const QByteArray held = std::exchange(m_plain, {});
            feed(held);
        }
    }
    if (m_mode == Mode::PlainJSON) {
        if (m_plain.size() + bytes.size() > m_max)
            return overflow();
        m_plain.append(bytes.data(), bytes.size());
        for (char c : bytes) {
            if (!isBlank(c)) {
                m_sawContent = true;
                break;
            }
        }
        return false;
    }
    for (const SSEEvent& e : m_sse.feed(bytes)) {
        m_sawContent = true;
        if (m_answer)
            break;
        considerJSON(e.data.toUtf8());
    }
    if (m_answer)
        return true;
    if (m_sse.overflowed())
        return overflow();
    // Bytes of an unfinished event count as content too, so finish() does not report such a body
    // as empty.
    if (!m_sawContent && m_sse.pendingBytes() > 0)
        m_sawContent = true;
    return false;
}

MCPResult<QJsonObject> RPCReplyReader::finish()
{
    if (m_answer)
        return *m_answer;
    if (m_overflowed)
        return makeErr(MCPError::tooLarge());
    if (m_mode == Mode::PlainJSON) {
        // Tested before parsing, so an empty or all-blank body gives noData instead of a JSON
        // syntax error.
        if (!m_sawContent)
            return makeErr(MCPError::noData());
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(m_plain, &err);
        if (err.error != QJsonParseError::NoError)
            return makeErr(MCPError::other(err.errorString()));
        considerValue(doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object()));
        if (m_answer)
            return *m_answer;
        return makeErr(MCPError::invalidResponse());
    }
    // Read before m_sse.finish(), so it tells the state in which the body itself ended. A body of
    // blanks alone with no known type also comes this way, its mode still undecided, and ends as
    // noData.
    const bool cut = m_sse.insideEvent();
    for (const SSEEvent& e : m_sse.finish()) {
        m_sawContent = true;
        // The last event may hold the answer although no blank line closed it, so what finish()
        // delivers is searched before the stream is called cut.
        if (!m_answer)
            considerJSON(e.data.toUtf8());
    }
    if (m_answer)
        return *m_answer;
    // A stream that ends inside an event without the answer was cut there, as a body cut short.
    if (cut)
        return makeErr(MCPError::other(QStringLiteral("服务器在响应完成前关闭了连接")));
    return makeErr(m_sawContent ? MCPError::invalidResponse() : MCPError::noData());
}

} // namespace tegu::mcp
