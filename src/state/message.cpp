/*
 * Converts a chat message and the records nested inside it to JSON and back, and defines the
 * message's construction, copying and comparison. Each fromJson opens its own Reader, fills a
 * fresh value key by key and ends in finish, which turns the reader's state into either the value
 * or an error. Nested lists and records are read by naming their type, so loading a Message works
 * down through its tool calls to their task nodes. Each toJson mirrors this with a Writer and the
 * same key texts. The two sides are tied only by those texts, so a key must change in both
 * together. No state is shared between calls.
 */
#include "state/message.h"

#include "state/action_records.h"
#include "state/enum_table.h"
#include "state/json_codec.h"

namespace tegu {

namespace {

// Closes every fromJson here. The reads before it run with no check in between, so this is the one
// place where a failed read turns into an error. Callers pass std::move(value): with a plain
// lvalue, T would be deduced as a reference type and the Result would be one of a reference.
template <typename T>
Result<T, QString> finish(const json::Reader& r, T&& value)
{
    // The partly filled value is dropped here, so a caller gets a whole record or the error text,
    // never a half-read one.
    if (!r.ok())
        return makeErr(r.error());
    return std::forward<T>(value);
}

// Passed to the reader as the parser for a task node's "status". The optional result leaves room
// for text that names no known status.
std::optional<TaskStatus> parseTaskStatus(const QString& raw) { return taskStatusFromRaw(raw); }

} // namespace

// --- small nested records ---------------------------------------------------------------

Result<Message::SearchResult, QString> Message::SearchResult::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("SearchResult"));
    SearchResult s;
    s.title = r.string("title");
    s.description = r.string("description");
    s.url = r.string("url");
    return finish(r, std::move(s));
}

QJsonObject Message::SearchResult::toJson() const
{
    json::Writer w(QStringLiteral("SearchResult"));
    w.put("title", title);
    w.put("description", description);
    w.put("url", url);
    return w.take();
}

Result<Message::UsedMemory, QString> Message::UsedMemory::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("UsedMemory"));
    UsedMemory m;
    m.content = r.string("content");
    m.similarity = r.number("similarity");
    return finish(r, std::move(m));
}

QJsonObject Message::UsedMemory::toJson() const
{
    json::Writer w(QStringLiteral("UsedMemory"));
    w.put("content", content);
    w.putNumber("similarity", similarity);
    return w.take();
}

// The arguments are carried as plain text and not parsed here, so this step does not look at
// whether they form valid JSON.
Result<Message::OriginToolCall, QString> Message::OriginToolCall::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("OriginToolCall"));
    OriginToolCall c;
    c.id = r.string("id");
    c.name = r.string("name");
    c.arguments = r.string("arguments");
    return finish(r, std::move(c));
}

QJsonObject Message::OriginToolCall::toJson() const
{
    json::Writer w(QStringLiteral("OriginToolCall"));
    w.put("id", id);
    w.put("name", name);
    w.put("arguments", arguments);
    return w.take();
}

// Only the two paths are stored, not the image data, and loading does not check that the files
// still exist.
Result<Message::CachedImage, QString> Message::CachedImage::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("CachedImage"));
    CachedImage c;
    c.originalPath = r.string("originalPath");
    c.thumbnailPath = r.string("thumbnailPath");
    return finish(r, std::move(c));
}

QJsonObject Message::CachedImage::toJson() const
{
    json::Writer w(QStringLiteral("CachedImage"));
    w.put("originalPath", originalPath);
    w.put("thumbnailPath", thumbnailPath);
    return w.take();
}

// As with cached images, only the path is stored. A record can therefore load even when its video
// file has gone.
Result<Message::CachedVideo, QString> Message::CachedVideo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("CachedVideo"));
    CachedVideo c;
    c.videoPath = r.string("videoPath");
    c.duration = r.number("duration");
    return finish(r, std::move(c));
}

QJsonObject Message::CachedVideo::toJson() const
{
    json::Writer w(QStringLiteral("CachedVideo"));
    w.put("videoPath", videoPath);
    w.putNumber("duration", duration);
    return w.take();
}

// --- tool calls -------------------------------------------------------------------------

Result<Message::ToolCallInfo::TaskNode, QString> Message::ToolCallInfo::TaskNode::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("TaskNode"));
    TaskNode n;
    n.name = r.string("name");
    n.status = r.enumeration<TaskStatus>("status", parseTaskStatus);
    n.detail = r.string("detail");
    return finish(r, std::move(n));
}

QJsonObject Message::ToolCallInfo::TaskNode::toJson() const
{
    json::Writer w(QStringLiteral("TaskNode"));
    w.put("name", name);
    // The namespace qualifier is needed. Inside this nested struct, plain rawValue would find
    // ToolCallInfo::rawValue first, which takes a ConfirmationState, and that member hides the
    // function for TaskStatus.
    w.put("status", tegu::rawValue(status));
    w.put("detail", detail);
    return w.take();
}

Result<Message::ToolCallInfo::TaskInfo, QString> Message::ToolCallInfo::TaskInfo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("TaskInfo"));
    TaskInfo t;
    t.taskId = r.integer("taskId");
    t.taskName = r.string("taskName");
    // The count is read as a value of its own and not derived from the nodes list. Code that adds
    // or removes nodes has to set nodeCount itself.
    t.nodeCount = r.integer("nodeCount");
    t.nodes = r.recordList<TaskNode>("nodes");
    return finish(r, std::move(t));
}

QJsonObject Message::ToolCallInfo::TaskInfo::toJson() const
{
    json::Writer w(QStringLiteral("TaskInfo"));
    w.putInteger("taskId", taskId);
    w.put("taskName", taskName);
    w.putInteger("nodeCount", nodeCount);
    w.putRecordList("nodes", nodes);
    return w.take();
}

// These texts are the stored form of the state: toJson writes them and confirmationStateFromRaw
// looks them up. If "approved" were respelled, records saved with the old text would no longer
// match a case. The enumerator can be renamed freely as long as its text stays.
TEGU_RAW_VALUES(Message::ToolCallInfo::ConfirmationState, {pending, "pending"}, {approved, "approved"},
                {rejected, "rejected"});

QString Message::ToolCallInfo::rawValue(ConfirmationState state) { return rawValueOf(state); }
// The reverse of rawValue. fromJson hands this function to the reader to turn the stored text into
// a state.
std::optional<Message::ToolCallInfo::ConfirmationState>
Message::ToolCallInfo::confirmationStateFromRaw(const QString& raw)
{
    return caseOfRaw<ConfirmationState>(raw);
}
QList<Message::ToolCallInfo::ConfirmationState> Message::ToolCallInfo::allConfirmationStates()
{
    return casesOf<ConfirmationState>();
}

// The id, toolName, query and isLoading keys are read with the plain calls. All others use the opt
// calls and land in std::optional fields, which can stay absent.
Result<Message::ToolCallInfo, QString> Message::ToolCallInfo::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("ToolCallInfo"));
    ToolCallInfo t;
    t.id = r.uuid("id");
    t.toolName = r.string("toolName");
    t.query = r.string("query");
    t.args = r.optString("args");
    t.isLoading = r.boolean("isLoading");
    // The optional keeps a call with no results recorded apart from one whose result list is
    // empty.
    t.results = r.optRecordList<SearchResult>("results");
    t.duration = r.optNumber("duration");
    t.error = r.optString("error");
    // The inline data and the path are read independently. Neither is converted into the other
    // here, so code that shows a screenshot has to deal with both forms.
    t.screenshotData = r.optString("screenshotData");
    t.screenshotPath = r.optString("screenshotPath");
    t.confirmationState = r.optEnumeration<ConfirmationState>("confirmationState", confirmationStateFromRaw);
    t.confirmationMessage = r.optString("confirmationMessage");
    t.taskInfo = r.optRecord<TaskInfo>("taskInfo");
    t.processId = r.optInteger("processId");
    // Values in this map are text, so a "pid" entry is a string. The processId field is a separate
    // integer, and neither is filled from the other here.
    t.infos = r.optStringMap("infos");
    return finish(r, std::move(t));
}

QJsonObject Message::ToolCallInfo::toJson() const
{
    json::Writer w(QStringLiteral("ToolCallInfo"));
    w.put("id", id);
    w.put("toolName", toolName);
    w.put("query", query);
    w.put("args", args);
    w.put("isLoading", isLoading);
    w.putRecordList("results", results);
    w.putNumber("duration", duration);
    w.put("error", error);
    w.put("screenshotData", screenshotData);
    w.put("screenshotPath", screenshotPath);
    // rawValue takes a plain state, so the optional must be tested before it is dereferenced. With
    // no state the key is left out, which keeps a call that needs no approval distinct from a
    // pending one.
    if (confirmationState)
        w.put("confirmationState", rawValue(*confirmationState));
    w.put("confirmationMessage", confirmationMessage);
    w.putRecord("taskInfo", taskInfo);
    w.putInteger("processId", processId);
    w.put("infos", infos);
    return w.take();
}

// --- Message ----------------------------------------------------------------------------

Message::Message() = default;

// The initialisers follow the order in which the members are declared, not the parameter order.
// Several neighbouring parameters share a type, such as inputTokens and outputTokens or images and
// responseImages, so swapped arguments still compile. Parameters have the same names as members:
// in the body, content would mean the parameter that has already been moved from.
Message::Message(QUuid id, MessageRole role, QString content, std::optional<QString> displayMsg, QDateTime timestamp,
                 bool isLoading, std::optional<qint64> inputTokens, std::optional<qint64> outputTokens,
                 std::optional<double> duration, std::optional<QDateTime> firstResponseTime,
                 std::optional<QList<UsedMemory>> usedMemories, std::optional<QList<ToolCallInfo>> toolCalls,
                 std::optional<QList<OriginToolCall>> originToolCalls, std::optional<QStringList> images,
                 std::optional<QStringList> responseImages, std::optional<QList<CachedImage>> cachedImages,
                 std::optional<QList<CachedVideo>> cachedVideos, std::optional<QStringList> videoUrls,
                 std::optional<QUuid> modelId, std::optional<QString> parsedMarkdownJSON,
                 std::optional<QString> tool_call_id, std::optional<QString> reasoningContent,
                 std::optional<QString> name)
    : id(id)
    , role(role)
    , content(std::move(content))
    , timestamp(std::move(timestamp))
    , isLoading(isLoading)
    , tool_call_id(std::move(tool_call_id))
    , reasoningContent(std::move(reasoningContent))
    , inputTokens(inputTokens)
    , outputTokens(outputTokens)
    , duration(duration)
    , firstResponseTime(std::move(firstResponseTime))
    , usedMemories(std::move(usedMemories))
    , toolCalls(std::move(toolCalls))
    , originToolCalls(std::move(originToolCalls))
    , displayMsg(std::move(displayMsg))
    , images(std::move(images))
    , responseImages(std::move(responseImages))
    , cachedImages(std::move(cachedImages))
    , cachedVideos(std::move(cachedVideos))
    , videoUrls(std::move(videoUrls))
    , modelId(modelId)
    , parsedMarkdownJSON(std::move(parsedMarkdownJSON))
    , name(std::move(name))
{
}

// These defaulted members pick up a new field by themselves, unlike operator== and the two JSON
// methods, which list fields by hand.
Message::Message(const Message&) = default;
// The noexcept is a promise: if moving a member did throw, the program would end. After a move,
// the source's optionals that held a value still count as set, though their contents are moved
// from.
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

// Compares all 25 fields by hand, so a new field must be added here or two messages differing only
// in it would count as equal. An absent list and an empty list are different. A NaN duration makes
// a message unequal even to its own copy.
bool Message::operator==(const Message& o) const
{
    return id == o.id && role == o.role && content == o.content && timestamp == o.timestamp
        && isLoading == o.isLoading && tool_call_id == o.tool_call_id && reasoningContent == o.reasoningContent
        && inputTokens == o.inputTokens && outputTokens == o.outputTokens && duration == o.duration
        && status == o.status && firstResponseTime == o.firstResponseTime && usedMemories == o.usedMemories
        && toolCalls == o.toolCalls && originToolCalls == o.originToolCalls && displayMsg == o.displayMsg
        && images == o.images && responseImages == o.responseImages && cachedImages == o.cachedImages
        && cachedVideos == o.cachedVideos && videoUrls == o.videoUrls && modelId == o.modelId
        && parsedMarkdownJSON == o.parsedMarkdownJSON && actions == o.actions && name == o.name;
}

// The stored texts of the roles, used in both directions, so the rule for the confirmation states
// holds here too: changing a text cuts off messages saved with the old one.
TEGU_RAW_VALUES(Message::MessageRole, {user, "user"}, {assistant, "assistant"}, {system, "system"}, {tool, "tool"});

QString Message::rawValue(MessageRole role) { return rawValueOf(role); }
std::optional<Message::MessageRole> Message::roleFromRaw(const QString& raw) { return caseOfRaw<MessageRole>(raw); }
QList<Message::MessageRole> Message::allRoles() { return casesOf<MessageRole>(); }

// Only id, role, content, timestamp and isLoading are read with the plain calls; the other twenty
// fields are optional. A new field needs a line here, one in toJson and one in operator==.
Result<Message, QString> Message::fromJson(const QJsonValue& value)
{
    json::Reader r(value, QStringLiteral("Message"));
    Message m;
    m.id = r.uuid("id");
    m.role = r.enumeration<MessageRole>("role", roleFromRaw);
    m.content = r.string("content");
    m.timestamp = r.date("timestamp");
    m.isLoading = r.boolean("isLoading");
    // This key is in snake case, unlike its neighbours, and toJson spells it the same way.
    // Changing it to camel case would lose the value in messages already saved.
    m.tool_call_id = r.optString("tool_call_id");
    m.reasoningContent = r.optString("reasoningContent");
    m.inputTokens = r.optInteger("inputTokens");
    m.outputTokens = r.optInteger("outputTokens");
    m.duration = r.optNumber("duration");
    // The long constructor does not take status or actions, so for a loaded message these reads
    // are what restores them.
    m.status = r.optInteger("status");
    m.firstResponseTime = r.optDate("firstResponseTime");
    m.usedMemories = r.optRecordList<UsedMemory>("usedMemories");
    m.toolCalls = r.optRecordList<ToolCallInfo>("toolCalls");
    m.originToolCalls = r.optRecordList<OriginToolCall>("originToolCalls");
    m.displayMsg = r.optString("displayMsg");
    m.images = r.optStringList("images");
    m.responseImages = r.optStringList("responseImages");
    m.cachedImages = r.optRecordList<CachedImage>("cachedImages");
    m.cachedVideos = r.optRecordList<CachedVideo>("cachedVideos");
    m.videoUrls = r.optStringList("videoUrls");
    m.modelId = r.optUUID("modelId");
    m.parsedMarkdownJSON = r.optString("parsedMarkdownJSON");
    // Reading this list needs the complete ActionExecution type, which is why action_records.h is
    // included above.
    m.actions = r.optRecordList<ActionExecution>("actions");
    m.name = r.optString("name");
    return finish(r, std::move(m));
}

QJsonObject Message::toJson() const
{
    json::Writer w(QStringLiteral("Message"));
    w.put("id", id);
    // Here the plain name finds Message::rawValue, which takes a role, so no qualifier is needed.
    w.put("role", rawValue(role));
    w.put("content", content);
    w.put("timestamp", timestamp);
    w.put("isLoading", isLoading);
    w.put("tool_call_id", tool_call_id);
    w.put("reasoningContent", reasoningContent);
    w.putInteger("inputTokens", inputTokens);
    w.putInteger("outputTokens", outputTokens);
    w.putNumber("duration", duration);
    w.putInteger("status", status);
    w.put("firstResponseTime", firstResponseTime);
    w.putRecordList("usedMemories", usedMemories);
    w.putRecordList("toolCalls", toolCalls);
    w.putRecordList("originToolCalls", originToolCalls);
    w.put("displayMsg", displayMsg);
    w.put("images", images);
    w.put("responseImages", responseImages);
    w.putRecordList("cachedImages", cachedImages);
    w.putRecordList("cachedVideos", cachedVideos);
    w.put("videoUrls", videoUrls);
    w.put("modelId", modelId);
    w.put("parsedMarkdownJSON", parsedMarkdownJSON);
    w.putRecordList("actions", actions);
    w.put("name", name);
    return w.take();
}

} // namespace tegu
