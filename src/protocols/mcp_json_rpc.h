#pragma once
// JSON-RPC pieces of the MCP client shared by both transports: the request bodies,
// the reading of reply bodies (plain JSON or event stream) and the tool records.

#include "protocols/mcp_error.h"
#include "protocols/sse_parser.h"
#include "state/tool_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUuid>
#include <optional>

namespace tegu::mcp {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Compact JSON bodies.
QByteArray initializeBody(qint64 id);
QByteArray initializedNotificationBody();
QByteArray toolsListBody(qint64 id);
QByteArray toolsCallBody(qint64 id, const QString& toolName, const QJsonObject& arguments);

// Applies headers in order; a later header whose name equals an earlier one (ignoring
// case) replaces its value in place.
HeaderList mergeHeaders(const HeaderList& inOrder);
// Why one custom header cannot be sent, naming it: no name, or a control character in its name
// or value (a line break would end the header early on the wire and start another, a NUL cut
// it). A tab is refused in a name, which is a token, and kept in a value, where HTTP allows it
// between visible characters. None when it can.
std::optional<QString> headerFieldProblem(const QString& name, const QString& value);
// The custom headers as a request carries them: one with a problem is left out (a service
// stored before the check, restored from a backup or edited by hand may hold one).
HeaderList customHeaderList(const std::optional<QMap<QString, QString>>& headers);
// Every custom header value, as redactText masks them where a server echoes one.
QStringList headerSecrets(const std::optional<QMap<QString, QString>>& headers);
// The error with those secrets masked in its text (it reaches the screen and the history).
MCPError maskedError(MCPError error, const QStringList& secrets);

// Whether a JSON-RPC "id" is the number we sent (a text holding that number counts too).
bool idMatches(const QJsonValue& id, qint64 ours);
bool isIntegerId(const QJsonValue& id, qint64* out = nullptr);

// A tool whose name is longer is refused, as no model's tool name is: cut, it would name no
// tool of the server, and whole it would fill the stored record and every request's tool list.
inline constexpr qsizetype kMaxToolNameChars = 1024;

MCPResult<MCPTool> parseMCPTool(const QJsonValue& value, const QUuid& serviceId);
// Tool objects that fail are skipped; none left is noTools.
MCPResult<QList<MCPTool>> parseToolsListResponse(const QJsonObject& reply, const QUuid& serviceId);
MCPResult<QString> parseToolCallResponse(const QJsonObject& reply);
// The error of an initialize answered with a JSON-RPC error: the server's message, cut as a
// stored service keeps errors. None for an answer with a result.
std::optional<MCPError> initializeRefusal(const QJsonObject& reply);

// The text a JSON value shows in the system's messages: compact JSON for objects and
// arrays, the plain form of numbers, true/false and null.
QString plainText(const QJsonValue& value);

// Reads one HTTP reply body and finds the answer to one request: the object carrying
// "result" or "error" with that request's id. Other messages before it (notifications,
// the server's own requests, answers to other ids) are skipped.
class RPCReplyReader {
public:
    // maxMessageBytes bounds a plain body, and one line and one event of an event stream.
    explicit RPCReplyReader(qint64 requestId, qsizetype maxMessageBytes = kMaxPeerMessageBytes)
        : m_id(requestId), m_max(maxMessageBytes), m_sse(maxMessageBytes)
    {
    }
    void setContentType(const QByteArray& contentType);
    // True once no more bytes are needed: the answer has been found, or the body passed
    // the limit.
    bool feed(QByteArrayView bytes);
    // The end of the body: the answer, tooLarge past the limit, noData for an empty body,
    // the JSON parser's error for a plain body that does not parse, invalidResponse otherwise.
    MCPResult<QJsonObject> finish();
    bool hasAnswer() const { return m_answer.has_value(); }
    bool overflowed() const { return m_overflowed; }

private:
    enum class Mode { Undecided, EventStream, PlainJSON };
    void considerJSON(const QByteArray& text);
    bool considerValue(const QJsonValue& value);
    bool overflow();

    qint64 m_id;
    qsizetype m_max;
    Mode m_mode = Mode::Undecided;
    QByteArray m_plain;
    SSEParser m_sse;
    bool m_sawContent = false;
    bool m_overflowed = false;
    std::optional<QJsonObject> m_answer;
};

} // namespace tegu::mcp
