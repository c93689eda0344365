/*
 * Converts chat sessions and their members between JSON and the in-memory records, and drops
 * repeated entries from the stored id sets. Reading pulls the keys through one json::Reader, which
 * remembers the first failure, so ok() is asked once at the end and no half-read record is
 * returned. Writing goes through json::Writer under the same key names; a name changed on one side
 * alone would break reading back.
 */
#include "state/chat_session.h"

#include "state/json_codec.h"

#include <QSet>

namespace tegu {

namespace {

// Stored sets may repeat an entry; the first one is kept.
template <typename T>
QList<T> withoutRepeats(const QList<T>& list)
{
    QList<T> out;
    QSet<T> seen;
    out.reserve(list.size());
    for (const T& v : list) {
        // The set answers whether a value was seen, while the list keeps the stored order: "a",
        // "b", "a" gives "a", "b".
        if (seen.contains(v))
            continue;
        seen.insert(v);
        out.append(v);
    }
    return out;
}

} // namespace

Result<ChatMember, QString> ChatMember::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ChatMember"));
    ChatMember m;
    m.id = r.uuid("id");
    m.name = r.string("name");
    m.systemPrompt = r.string("systemPrompt");
    m.temperature = r.number("temperature");
    m.selectedModelId = r.optUUID("selectedModelId");
    // Failed reads above yield defaults such as 0 or an empty text, so m counts only once ok() has
    // confirmed the whole record.
    if (!r.ok())
        return makeErr(r.error());
    return m;
}

QJsonObject ChatMember::toJson() const
{
    json::Writer w(QStringLiteral("ChatMember"));
    w.put("id", id);
    w.put("name", name);
    w.put("systemPrompt", systemPrompt);
    w.putNumber("temperature", temperature);
    // An absent model id leaves the key out, which optUUID reads back as absent.
    w.put("selectedModelId", selectedModelId);
    return w.take();
}

Result<ChatSession, QString> ChatSession::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ChatSession"));
    ChatSession s;
    s.id = r.uuid("id");
    s.title = r.string("title");
    s.acpSessionId = r.optString("acpSessionId");
    s.systemPrompt = r.string("systemPrompt");
    s.messages = r.recordList<Message>("messages");
    // Stays absent when the key is missing or null; a value such as 2.5 fails the whole session.
    s.toolDepth = r.optInteger("toolDepth");
    s.selectedModelId = r.optUUID("selectedModelId");
    s.selectedToolIds = withoutRepeats(r.stringList("selectedToolIds"));
    s.selectedMemoryLibraryIds = withoutRepeats(r.uuidList("selectedMemoryLibraryIds"));
    s.contextCount = r.integer("contextCount");
    s.memorySimilarityThreshold = r.number("memorySimilarityThreshold");
    s.maxMemoryCount = r.integer("maxMemoryCount");
    s.temperature = r.number("temperature");
    s.createdAt = r.date("createdAt");
    // Keys that older stored sessions lack; a present value must still have its type.
    s.authorizedToolTypes = withoutRepeats(r.optStringList("authorizedToolTypes").value_or(QStringList()));
    // A null counts as lacking and gives the fallback, while the text "true" is a type error.
    s.isPinned = r.booleanOr("isPinned", false);
    s.isGroupChat = r.booleanOr("isGroupChat", false);
    s.members = r.optRecordList<ChatMember>("members").value_or(QList<ChatMember>());
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

QJsonObject ChatSession::toJson() const
{
    json::Writer w(QStringLiteral("ChatSession"));
    w.put("id", id);
    w.put("title", title);
    w.put("acpSessionId", acpSessionId);
    w.put("systemPrompt", systemPrompt);
    w.putRecordList("messages", messages);
    w.putInteger("toolDepth", toolDepth);
    w.put("selectedModelId", selectedModelId);
    w.put("selectedToolIds", selectedToolIds);
    w.put("selectedMemoryLibraryIds", selectedMemoryLibraryIds);
    w.putInteger("contextCount", contextCount);
    // NaN or infinity would be written as 0 here, keeping this required key readable.
    w.putNumber("memorySimilarityThreshold", memorySimilarityThreshold);
    w.putInteger("maxMemoryCount", maxMemoryCount);
    w.putNumber("temperature", temperature);
    w.put("createdAt", createdAt);
    w.put("authorizedToolTypes", authorizedToolTypes);
    w.put("isPinned", isPinned);
    w.put("isGroupChat", isGroupChat);
    w.putRecordList("members", members);
    return w.take();
}

} // namespace tegu
