/*
 * Converts actions, their triggers, their runs and usage statistics to and from JSON. Each
 * fromJson() pulls its fields through one json::Reader and asks it for an error only after the
 * last field, so a record is returned whole or not at all. Each toJson() writes the same keys
 * through a json::Writer, so a key changed on one side must be changed on the other. Nested
 * records, such as an action's triggers and executions, go through the record list calls. Enum
 * values are stored as the strings of the tables here, which makes those strings part of the
 * stored format.
 */
#include "state/action_records.h"

#include "state/enum_table.h"
#include "state/json_codec.h"

#include <cmath>

namespace tegu {

namespace {

// Sets are stored as arrays; a repeated element reads as one.
QStringList dedupe(QStringList list)
{
    // The first occurrence stays in place, so a, b, a becomes a, b.
    list.removeDuplicates();
    return list;
}

// The same rule for ids, which have no ready-made removeDuplicates(). Each id is looked up in the
// result so far, so the work grows with the square of the length.
QList<QUuid> dedupe(const QList<QUuid>& list)
{
    QList<QUuid> out;
    out.reserve(list.size());
    for (const QUuid& id : list)
        if (!out.contains(id))
            out.append(id);
    return out;
}

// Returns none in two cases: the reader gives no object for the key, or a value is not an integer.
// Only the second calls fail() here, so the caller has to check the reader afterwards to tell them
// apart.
std::optional<QMap<QString, qint64>> readIntegerMap(json::Reader& r, const char* key)
{
    const auto obj = r.optObjectValue(key);
    if (!obj)
        return std::nullopt;
    QMap<QString, qint64> out;
    for (auto it = obj->begin(); it != obj->end(); ++it) {
        const QJsonValue v = it.value();
        const double d = v.toDouble();
        if (!v.isDouble() || std::floor(d) != d || std::fabs(d) > 9.007199254740992e15) {
            r.fail(QString::fromLatin1(key) + QStringLiteral(": expected an object of integers"));
            return std::nullopt;
        }
        out.insert(it.key(), qint64(d));
    }
    return out;
}

} // namespace

// --- ActionTrigger ----------------------------------------------------------------------

TEGU_RAW_VALUES(ActionTrigger::TriggerType, {cron, "定时触发"});

// toJson() writes this text and triggerTypeFromRaw() turns it back into the case, so editing the
// string in the table makes triggers stored earlier unreadable.
QString ActionTrigger::rawValue(TriggerType type) { return rawValueOf(type); }
std::optional<ActionTrigger::TriggerType> ActionTrigger::triggerTypeFromRaw(const QString& raw)
{
    return caseOfRaw<TriggerType>(raw);
}
QList<ActionTrigger::TriggerType> ActionTrigger::allTriggerTypes() { return casesOf<TriggerType>(); }

Result<ActionTrigger, QString> ActionTrigger::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ActionTrigger"));
    ActionTrigger t;
    t.id = r.uuid("id");
    t.type = r.enumeration<TriggerType>("type", &ActionTrigger::triggerTypeFromRaw);
    t.cronExpression = r.string("cronExpression");
    t.isEnabled = r.boolean("isEnabled");
    t.createdAt = r.date("createdAt");
    // One check covers all the fields above. The partly filled trigger is dropped on an error and
    // never reaches the caller.
    if (!r.ok())
        return makeErr(r.error());
    return t;
}

QJsonObject ActionTrigger::toJson() const
{
    json::Writer w(QStringLiteral("ActionTrigger"));
    w.put("id", id);
    w.put("type", rawValue(type));
    w.put("cronExpression", cronExpression);
    w.put("isEnabled", isEnabled);
    w.put("createdAt", createdAt);
    return w.take();
}

// --- ActionExecution --------------------------------------------------------------------

Result<ActionExecution::MessageResult, QString> ActionExecution::MessageResult::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("MessageResult"));
    MessageResult m;
    m.id = r.uuid("id");
    m.role = r.enumeration<Message::MessageRole>("role", &Message::roleFromRaw);
    m.content = r.string("content");
    // The opt calls let these values be missing, so a result without token counts or a duration
    // still loads, and stays distinct from one that stored 0.
    m.inputTokens = r.optInteger("inputTokens");
    m.outputTokens = r.optInteger("outputTokens");
    m.duration = r.optNumber("duration");
    m.usedMemories = r.optRecordList<Message::UsedMemory>("usedMemories");
    m.toolCalls = r.optRecordList<Message::ToolCallInfo>("toolCalls");
    if (!r.ok())
        return makeErr(r.error());
    return m;
}

QJsonObject ActionExecution::MessageResult::toJson() const
{
    json::Writer w(QStringLiteral("MessageResult"));
    w.put("id", id);
    w.put("role", Message::rawValue(role));
    w.put("content", content);
    w.putInteger("inputTokens", inputTokens);
    w.putInteger("outputTokens", outputTokens);
    w.putNumber("duration", duration);
    w.putRecordList("usedMemories", usedMemories);
    w.putRecordList("toolCalls", toolCalls);
    return w.take();
}

// These strings are the stored values, not just labels for display: translating them would break
// the reading of runs already saved.
TEGU_RAW_VALUES(ActionExecution::ExecutionStatus, {running, "执行中"}, {success, "成功"}, {failed, "失败"});

QString ActionExecution::rawValue(ExecutionStatus status) { return rawValueOf(status); }
std::optional<ActionExecution::ExecutionStatus> ActionExecution::statusFromRaw(const QString& raw)
{
    return caseOfRaw<ExecutionStatus>(raw);
}
QList<ActionExecution::ExecutionStatus> ActionExecution::allStatuses() { return casesOf<ExecutionStatus>(); }

Result<ActionExecution, QString> ActionExecution::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ActionExecution"));
    ActionExecution e;
    e.id = r.uuid("id");
    e.actionId = r.uuid("actionId");
    e.startTime = r.date("startTime");
    // A run that has only been started has neither an end time nor a duration, so both are
    // optional here.
    e.endTime = r.optDate("endTime");
    e.duration = r.optNumber("duration");
    // The status is taken as stored. A run saved while it was running loads as running, and
    // nothing here settles it.
    e.status = r.enumeration<ExecutionStatus>("status", &ActionExecution::statusFromRaw);
    e.messageResults = r.recordList<MessageResult>("messageResults");
    if (!r.ok())
        return makeErr(r.error());
    return e;
}

QJsonObject ActionExecution::toJson() const
{
    json::Writer w(QStringLiteral("ActionExecution"));
    w.put("id", id);
    w.put("actionId", actionId);
    w.put("startTime", startTime);
    w.put("endTime", endTime);
    w.putNumber("duration", duration);
    w.put("status", rawValue(status));
    w.putRecordList("messageResults", messageResults);
    return w.take();
}

// --- Action -----------------------------------------------------------------------------

Result<Action, QString> Action::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("Action"));
    Action a;
    a.id = r.uuid("id");
    a.name = r.string("name");
    a.messages = r.recordList<Message>("messages");
    a.selectedModelId = r.optUUID("selectedModelId");
    // Tools and memory libraries are sets kept as arrays. Repeats are dropped on reading, with the
    // order of first appearance kept.
    a.selectedToolIds = dedupe(r.stringList("selectedToolIds"));
    a.selectedMemoryLibraryIds = dedupe(r.uuidList("selectedMemoryLibraryIds"));
    a.systemPrompt = r.string("systemPrompt");
    a.contextCount = r.integer("contextCount");
    a.memorySimilarityThreshold = r.number("memorySimilarityThreshold");
    a.maxMemoryCount = r.integer("maxMemoryCount");
    a.isScheduled = r.boolean("isScheduled");
    a.scheduleTime = r.optDate("scheduleTime");
    a.triggers = r.recordList<ActionTrigger>("triggers");
    // The order of the array is kept in the history, where startActionExecution() puts new runs at
    // the front.
    a.executions = r.recordList<ActionExecution>("executions");
    a.createdAt = r.date("createdAt");
    if (!r.ok())
        return makeErr(r.error());
    return a;
}

QJsonObject Action::toJson() const
{
    json::Writer w(QStringLiteral("Action"));
    w.put("id", id);
    w.put("name", name);
    w.putRecordList("messages", messages);
    w.put("selectedModelId", selectedModelId);
    // Both selections are written as they are, without removing repeats; that happens only when
    // they are read.
    w.put("selectedToolIds", selectedToolIds);
    w.put("selectedMemoryLibraryIds", selectedMemoryLibraryIds);
    w.put("systemPrompt", systemPrompt);
    w.putInteger("contextCount", contextCount);
    w.putNumber("memorySimilarityThreshold", memorySimilarityThreshold);
    w.putInteger("maxMemoryCount", maxMemoryCount);
    w.put("isScheduled", isScheduled);
    w.put("scheduleTime", scheduleTime);
    w.putRecordList("triggers", triggers);
    w.putRecordList("executions", executions);
    w.put("createdAt", createdAt);
    return w.take();
}

// --- StatisticsRecord -------------------------------------------------------------------

TEGU_RAW_VALUES(StatisticsRecord::RecordType, {chatCreated, "chatCreated"}, {messageExchange, "messageExchange"},
                {actionExecuted, "actionExecuted"}, {toolCall, "toolCall"});

// Here the stored strings match the case names, but they are separate text: renaming a case leaves
// the format alone as long as its string stays.
QString StatisticsRecord::rawValue(RecordType type) { return rawValueOf(type); }
std::optional<StatisticsRecord::RecordType> StatisticsRecord::recordTypeFromRaw(const QString& raw)
{
    return caseOfRaw<RecordType>(raw);
}
QList<StatisticsRecord::RecordType> StatisticsRecord::allRecordTypes() { return casesOf<RecordType>(); }

// One record shape serves all the record types. Only the id, the time and the type are required;
// everything else may be missing, and nothing here ties a field to a type.
Result<StatisticsRecord, QString> StatisticsRecord::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("StatisticsRecord"));
    StatisticsRecord s;
    s.id = r.uuid("id");
    s.timestamp = r.date("timestamp");
    s.type = r.enumeration<RecordType>("type", &StatisticsRecord::recordTypeFromRaw);
    s.modelId = r.optUUID("modelId");
    s.modelName = r.optString("modelName");
    s.inputTokens = r.optInteger("inputTokens");
    s.outputTokens = r.optInteger("outputTokens");
    s.memoryCount = r.optInteger("memoryCount");
    s.toolCallCount = r.optInteger("toolCallCount");
    // Has to run before the check below, since a bad count is reported through the reader and the
    // returned none alone would look like a missing map.
    s.toolCallsByName = readIntegerMap(r, "toolCallsByName");
    if (!r.ok())
        return makeErr(r.error());
    return s;
}

QJsonObject StatisticsRecord::toJson() const
{
    json::Writer w(QStringLiteral("StatisticsRecord"));
    w.put("id", id);
    w.put("timestamp", timestamp);
    w.put("type", rawValue(type));
    w.put("modelId", modelId);
    w.put("modelName", modelName);
    w.putInteger("inputTokens", inputTokens);
    w.putInteger("outputTokens", outputTokens);
    w.putInteger("memoryCount", memoryCount);
    w.putInteger("toolCallCount", toolCallCount);
    // No map leaves the key out, while an empty map is written as an empty object, so the two stay
    // distinct in the stored record.
    if (toolCallsByName) {
        QJsonObject counts;
        for (auto it = toolCallsByName->begin(); it != toolCallsByName->end(); ++it)
            counts.insert(it.key(), double(it.value()));
        // JSON numbers are doubles, hence the conversion of each count above; it is exact for
        // every count within the limit readIntegerMap() accepts.
        w.putValue("toolCallsByName", QJsonValue(counts));
    }
    return w.take();
}

} // namespace tegu
