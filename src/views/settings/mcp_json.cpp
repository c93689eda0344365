#include "views/settings/mcp_json.h"

#include "platform/log.h"
#include "protocols/mcp_service_manager.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

namespace tegu {

namespace {

const QString kServers = QStringLiteral("mcpServers");
const QString kMasked = redacted(QStringLiteral("x"));

// One member of an object as written, repeated keys kept (a parsed object keeps only one).
struct Member {
    QString key;
    QJsonValue value;
};

// Reads the members of the object that starts at `at` in text already known to be valid JSON.
class MemberScanner {
public:
    explicit MemberScanner(const QByteArray& text) : m_text(text) {}

    QList<Member> members(qsizetype at)
    {
        QList<Member> out;
        m_at = at + 1; // past "{"
        skipSpace();
        while (m_at < m_text.size() && m_text[m_at] != '}') {
            const qsizetype keyStart = m_at;
            skipString();
            const QString key = valueOf(keyStart, m_at).toString();
            skipSpace();
            ++m_at; // ":"
            skipSpace();
            const qsizetype valueStart = m_at;
            skipValue();
            out.append({key, valueOf(valueStart, m_at), });
            m_starts.append(valueStart);
            skipSpace();
            if (m_at < m_text.size() && m_text[m_at] == ',') {
                ++m_at;
                skipSpace();
            }
        }
        return out;
    }
    // Where the value of the n-th member read by the last members() call starts.
    qsizetype valueStart(qsizetype n) const { return m_starts.value(n, -1); }

private:
    QJsonValue valueOf(qsizetype from, qsizetype to) const
    {
        const QByteArray wrapped = '[' + m_text.mid(from, to - from) + ']';
        return QJsonDocument::fromJson(wrapped).array().at(0);
    }
    void skipSpace()
    {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n'
                                        || m_text[m_at] == '\r'))
            ++m_at;
    }
    void skipString()
    {
        ++m_at; // opening quote
        while (m_at < m_text.size() && m_text[m_at] != '"')
            m_at += m_text[m_at] == '\\' ? 2 : 1;
        ++m_at; // closing quote
    }
    void skipValue()
    {
        int depth = 0;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == '"') {
                skipString();
                if (depth == 0)
                    return;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return;
                if (--depth == 0) {
                    ++m_at;
                    return;
                }
            } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
                return;
            }
            ++m_at;
        }
    }

    const QByteArray& m_text;
    qsizetype m_at = 0;
    QList<qsizetype> m_starts;
};

// The "mcpServers" entries in the order written; absent when the text is not the object.
std::optional<QList<Member>> serverEntries(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value(kServers).isObject())
        return std::nullopt;
    MemberScanner top(bytes);
    const QList<Member> members = top.members(bytes.indexOf('{'));
    // A repeated top-level key: the last one counts, as for the parsed object.
    for (qsizetype i = members.size() - 1; i >= 0; --i) {
        if (members[i].key == kServers) {
            MemberScanner servers(bytes);
            return servers.members(top.valueStart(i));
        }
    }
    return std::nullopt;
}

// Text values as they are, numbers as their decimal text, other values as the add form
// reads them; an empty object or anything but an object is no headers.
std::optional<QMap<QString, QString>> readHeaders(const QJsonValue& value)
{
    if (!value.isObject() || value.toObject().isEmpty())
        return std::nullopt;
    return MCPServiceManager::parseHeaderText(
        QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
}

// A masked secret read back stands for the value the service holds under that name.
std::optional<QMap<QString, QString>> unmasked(std::optional<QMap<QString, QString>> read,
                                              const std::optional<QMap<QString, QString>>& stored)
{
    if (!read || !stored)
        return read;
    for (auto it = read->begin(); it != read->end(); ++it) {
        if (it.value() == kMasked && isSecretHeaderName(it.key().toUtf8()) && stored->contains(it.key()))
            it.value() = stored->value(it.key());
    }
    return read;
}

} // namespace

MCPJSONExport exportMCPJSON(const QList<MCPService>& services)
{
    MCPJSONExport out;
    QJsonObject servers;
    QSet<QString> names;
    for (const MCPService& service : services)
        names.insert(service.name);
    for (const MCPService& service : services) {
        QJsonObject entry;
        entry.insert(QStringLiteral("type"), service.mode == MCPService::MCPMode::sse ? QStringLiteral("sse")
                                                                                       : QStringLiteral("streamablehttp"));
        entry.insert(QStringLiteral("url"), service.url);
        if (service.headers && !service.headers->isEmpty()) {
            QJsonObject headers;
            for (auto it = service.headers->begin(); it != service.headers->end(); ++it)
                headers.insert(it.key(), isSecretHeaderName(it.key().toUtf8()) ? redacted(it.value()) : it.value());
            entry.insert(QStringLiteral("headers"), headers);
        }
        // A repeated name gets a key of its own, one that no service is named, instead of
        // replacing the earlier entry.
        QString key = service.name;
        for (int n = 2; servers.contains(key); ++n) {
            key = service.name + QStringLiteral(" (%1)").arg(n);
            if (names.contains(key))
                key = service.name; // taken by another service's name: try the next number
        }
        servers.insert(key, entry);
        out.ids.insert(key, service.id);
    }
    out.text = QString::fromUtf8(QJsonDocument(QJsonObject{{kServers, servers}}).toJson(QJsonDocument::Indented));
    // JSON leaves DEL, the C1 controls and the line separators as they are; the editor shows
    // them as escapes, as the card names them, instead of as blanks or boxes. They occur only
    // inside strings, where an escape reads back as the same character.
    const auto invisible = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
    };
    if (std::any_of(out.text.cbegin(), out.text.cend(), invisible)) {
        QString escaped;
        escaped.reserve(out.text.size() + 16);
        for (const QChar c : std::as_const(out.text))
            escaped += invisible(c) ? QStringLiteral("\\u%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')) : QString(c);
        out.text = std::move(escaped);
    }
    return out;
}

std::optional<MCPJSONMerge> mergeMCPJSON(const QList<MCPService>& services, const QString& text,
                                         const QHash<QString, QUuid>& ids)
{
    const std::optional<QList<Member>> entries = serverEntries(text);
    if (!entries)
        return std::nullopt;
    MCPJSONMerge out;
    QList<MCPService>& merged = out.services;
    merged = services;
    // Rows by id, and by name in list order with the first not yet looked at; an entry takes
    // a row at most once (taken), so each name's cursor only moves forward.
    std::vector<bool> taken(size_t(merged.size()), false);
    QHash<QUuid, qsizetype> rowOfId;
    QHash<QString, QList<qsizetype>> rowsOfName;
    QHash<QString, qsizetype> nextOfName;
    rowOfId.reserve(merged.size());
    for (qsizetype i = 0; i < merged.size(); ++i) {
        rowOfId.insert(merged[i].id, i);
        rowsOfName[merged[i].name].append(i);
    }
    const auto rowOf = [&](const QString& key) -> qsizetype {
        if (const auto id = ids.constFind(key); id != ids.cend()) {
            const auto row = rowOfId.constFind(*id);
            if (row != rowOfId.cend() && !taken[size_t(*row)])
                return *row;
        }
        const auto rows = rowsOfName.constFind(key);
        if (rows == rowsOfName.cend())
            return -1;
        qsizetype& next = nextOfName[key];
        while (next < rows->size() && taken[size_t(rows->at(next))])
            ++next;
        return next < rows->size() ? rows->at(next) : -1;
    };
    for (const Member& member : *entries) {
        if (!member.value.isObject())
            continue;
        const QJsonObject entry = member.value.toObject();
        const QString url = entry.value(QStringLiteral("url")).toString();
        const auto headers = readHeaders(entry.value(QStringLiteral("headers")));
        if (const auto problem = MCPServiceManager::entryProblem(url, headers)) {
            out.refused.append({member.key, *problem});
            continue;
        }
        const QString type = entry.value(QStringLiteral("type")).toString(QStringLiteral("streamablehttp"));
        const auto mode = type.toLower().contains(QLatin1String("sse")) ? MCPService::MCPMode::sse
                                                                         : MCPService::MCPMode::httpStream;
        const qsizetype row = rowOf(member.key);
        if (row >= 0) {
            MCPService& service = merged[row];
            service.url = url;
            service.mode = mode;
            service.headers = unmasked(headers, service.headers);
            taken[size_t(row)] = true;
            continue;
        }
        MCPService service;
        service.id = QUuid::createUuid();
        service.name = member.key;
        service.url = url;
        service.mode = mode;
        service.createdAt = QDateTime::currentDateTimeUtc();
        service.headers = headers;
        taken.push_back(true);
        merged.append(std::move(service));
    }
    return out;
}

QString mcpJSONProblem(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        // The parser stops just past the character it could not take, except before a number or
        // after the document, and counts bytes of UTF-8; the editor shows that character in lines
        // of characters.
        const bool atTheCharacter = error.error == QJsonParseError::IllegalNumber
                                    || error.error == QJsonParseError::GarbageAtEnd;
        qsizetype at = std::clamp<qsizetype>(error.offset - (atTheCharacter ? 0 : 1), 0, bytes.size());
        while (at > 0 && at < bytes.size() && (uchar(bytes[at]) & 0xC0) == 0x80)
            --at; // to the start of a character of several bytes
        const QString before = QString::fromUtf8(bytes.left(at));
        const qsizetype lineStart = before.lastIndexOf(QLatin1Char('\n')) + 1;
        return QStringLiteral("文本不是有效的 JSON：第 %1 行第 %2 列附近有误，未保存任何内容")
            .arg(before.count(QLatin1Char('\n')) + 1)
            .arg(QStringView(before).mid(lineStart).toUcs4().size() + 1);
    }
    if (!doc.isObject() || !doc.object().value(kServers).isObject())
        return QStringLiteral("JSON 须为含有 mcpServers 对象的对象，未保存任何内容");
    return {};
}

} // namespace tegu
