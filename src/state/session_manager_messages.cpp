// Adding messages to a session and writing a reply into its message: streamed chunks,
// the first-response stamp and the completion.

#include "state/session_manager.h"

#include "platform/log.h"
#include "platform/text.h"
#include "state/session_list.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QStringDecoder>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[AppState] ");
// Doubles as the mark of a session not yet named: addMessageToSession replaces a title only while
// it equals this text.
const QString kUntitledSessionTitle = QStringLiteral("新的聊天");
constexpr qsizetype kTitleLength = 20;
} // namespace

// The row must be valid, as it is not checked here. The index holds only until the session's
// messages change, so callers look it up again for each write.
qsizetype SessionManager::replyMessageIndex(qsizetype row, const std::optional<QUuid>& messageId) const
{
    const QList<Message>& messages = m_state.m_sessions->slotAt(row).session.messages;
    // Three messages give 2, and an empty session gives 0 - 1 = -1, the same value as an id that
    // is not found, so callers need only one test.
    if (!messageId)
        return messages.size() - 1;
    // The reply is almost always at or near the end.
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages.at(i).id == *messageId)
            return i;
    // An id that matches nothing does not fall back to the last message; otherwise a late chunk
    // for a removed reply would end up in another one.
    return -1;
}

// Row and index are looked up on each call, since either may shift between two chunks of a stream.
// The function passed in runs before this returns, so its captures by reference stay valid.
bool SessionManager::modifyReplyMessage(const QUuid& sessionId, const std::optional<QUuid>& messageId, bool fieldsToo,
                                        const std::function<void(ChatSession&, Message&)>& fn)
{
    const qsizetype row = m_state.indexOfSession(sessionId);
    if (row < 0)
        return false;
    const qsizetype index = replyMessageIndex(row, messageId);
    if (index < 0)
        return false;
    modifyMessageAt(row, index, fieldsToo, fn);
    return true;
}

// Both indexes must be in range; modifyReplyMessage and markFirstResponseTime check them first.
// The change comes first, then the stale marks, then the signals, so that a directly connected
// slot already reads the new text.
void SessionManager::modifyMessageAt(qsizetype row, qsizetype messageIndex, bool fieldsToo,
                                     const std::function<void(ChatSession&, Message&)>& fn)
{
    SessionSlot& slot = m_state.m_sessions->slotAt(row);
    // The function holds a reference into the list, so it must not add or remove messages: that
    // could leave the reference dangling and messageIndex pointing at another message.
    fn(slot.session, slot.session.messages[messageIndex]);
    // Keeps the lowest changed index: with 5 already marked, a change at 7 leaves 5, and a change
    // at 3 lowers it to 3.
    slot.firstStaleMessage = std::min(slot.firstStaleMessage, messageIndex);
    if (fieldsToo)
        slot.fieldsStale = true;
    m_state.m_sessions->slotChanged(&slot);
    emit m_state.messageChanged(row, messageIndex);
    if (fieldsToo)
        emit m_state.chatSessionChanged(row, AppState::SessionChange::fields);
}

// --- adding ----------------------------------------------------------------------------------

std::optional<QUuid> SessionManager::addMessageToSession(const QUuid& sessionId, Message::MessageRole role,
                                                         const QString& content, std::optional<QString> displayMsg,
                                                         bool isLoading, std::optional<QStringList> images,
                                                         std::optional<QString> tool_call_id,
                                                         std::optional<QUuid> modelId)
{
    const qsizetype row = m_state.indexOfSession(sessionId);
    if (row < 0)
        return std::nullopt;
    Message message(QUuid::createUuid(), role, content, std::move(displayMsg), QDateTime::currentDateTimeUtc(),
                    isLoading);
    message.images = std::move(images);
    message.tool_call_id = std::move(tool_call_id);
    message.modelId = modelId;
    // Copied before the message is moved into the session, because the log line and the return
    // value still need it.
    const QUuid id = message.id;

    m_state.modifySessionAt(row, AppState::SessionChange::tail, [&](ChatSession& s) {
        s.messages.append(std::move(message));
        logLine(kTag + QStringLiteral("addMessageToSession appended message id:") + json::uuidText(id)
                + QStringLiteral(" role:") + Message::rawValue(role) + QStringLiteral(" to session ")
                + json::uuidText(s.id));
        // Each message that is not the user's counts, with an absent depth taken as 0: absent
        // becomes 1, and 2 becomes 3. A user message leaves the count as it is; resetToolDepth
        // sets it back to 0.
        if (role != Message::MessageRole::user)
            s.toolDepth = s.toolDepth.value_or(0) + 1;
        logLine(QStringLiteral("toolDepth after adding message: ") + QString::number(s.toolDepth.value_or(0)));
        // The title comes from content, not from displayMsg. A message of nothing but whitespace
        // leaves the placeholder, so a later user message can still name the session.
        if (role == Message::MessageRole::user && s.title == kUntitledSessionTitle) {
            const QString trimmed = text::trimWhitespaceAndNewlines(content);
            if (!trimmed.isEmpty())
                s.title = text::graphemePrefix(trimmed, kTitleLength);
        }
    });
    m_state.saveData();
    return id;
}

std::optional<QUuid> SessionManager::addMessage(Message::MessageRole role, const QString& content,
                                                std::optional<QString> displayMsg, bool isLoading,
                                                std::optional<QStringList> images, std::optional<QString> tool_call_id,
                                                std::optional<QUuid> modelId)
{
    if (!m_state.m_currentSessionId)
        return std::nullopt;
    return addMessageToSession(*m_state.m_currentSessionId, role, content, std::move(displayMsg), isLoading,
                               std::move(images), std::move(tool_call_id), modelId);
}

void SessionManager::resetToolDepth(const QUuid& sessionId)
{
    if (m_state.modifySession(sessionId, AppState::SessionChange::fields, [](ChatSession& s) { s.toolDepth = 0; }))
        m_state.saveData();
}

// --- the reply --------------------------------------------------------------------------------

void SessionManager::markFirstResponseTime(const QUuid& sessionId, std::optional<QUuid> messageId)
{
    const qsizetype row = m_state.indexOfSession(sessionId);
    if (row < 0)
        return;
    const qsizetype index = replyMessageIndex(row, messageId);
    // The stamp is set once. A message that has one returns here, with no signal and no save.
    if (index < 0 || m_state.chatSessionAt(row).messages.at(index).firstResponseTime)
        return;
    modifyMessageAt(row, index, false,
                    [](ChatSession&, Message& m) { m.firstResponseTime = QDateTime::currentDateTimeUtc(); });
    m_state.saveData();
}

namespace {
// The cached JSON of the Markdown blocks of text; absent when no parser is wired or the
// parser gives nothing usable.
std::optional<QString> parsedMarkdown(const QString& text)
{
    // A long answer is parsed on the thread pool by the view that shows it, which stores its
    // JSON then; parsed here, it would hold the main thread for as long as it takes.
    constexpr qsizetype kParsedByView = 128 * 1024;
    MarkdownParserInterface* parser = ServiceRegistry::markdown;
    // The size counts UTF-16 units, not bytes: 131071 of them are still parsed here, 131072 are
    // left to the view.
    if (!parser || text.size() >= kParsedByView)
        return std::nullopt;
    const QByteArray json = parser->parseToJSON(text);
    if (json.isEmpty())
        return std::nullopt;
    // Stateless makes a sequence cut off at the end an error instead of holding it back for a next
    // call, so truncated output is rejected below.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(json);
    if (decoder.hasError())
        return std::nullopt;
    return decoded;
}
// A text streamed in grew by appends, its buffer with room for more: an ended message keeps
// no more than its text, so that a long answer does not hold half as much again for nothing.
void dropRoomToGrow(QString& text)
{
    constexpr qsizetype kRoomKept = 4096;
    // The room is counted in UTF-16 units: 4096 spare ones stay, 4097 are released. Squeezing may
    // copy the whole text, which a small surplus does not justify.
    if (text.capacity() - text.size() > kRoomKept)
        text.squeeze();
}
} // namespace

void SessionManager::updateMessageContent(const QUuid& sessionId, const AppState::MessageUpdate& u)
{
    // The tool depth is the one value here that belongs to the session and not to the message, so
    // only it requires the session's fields to be encoded again.
    const bool fieldsToo = u.toolDepth.has_value();
    const bool found = modifyReplyMessage(sessionId, u.messageId, fieldsToo, [&u](ChatSession& s, Message& m) {
        // Must come before the parse below, which reads m.content and would otherwise render the
        // text from before this update.
        if (u.content)
            m.content = *u.content;
        if (u.isLoading) {
            m.isLoading = *u.isLoading;
            // Tests the update, not the message, so a later update that leaves isLoading out does
            // not parse again. When the parse yields nothing, any JSON already stored stays.
            if (!*u.isLoading && m.role == Message::MessageRole::assistant) {
                if (auto json = parsedMarkdown(m.content))
                    m.parsedMarkdownJSON = std::move(*json);
            }
        }
        // From here on, an absent value means "leave as it is".
        if (u.inputTokens)
            m.inputTokens = u.inputTokens;
        if (u.outputTokens)
            m.outputTokens = u.outputTokens;
        if (u.duration)
            m.duration = u.duration;
        if (u.firstResponseTime)
            m.firstResponseTime = u.firstResponseTime;
        if (u.modelId)
            m.modelId = u.modelId;
        if (u.toolDepth)
            s.toolDepth = u.toolDepth;
        if (u.toolCalls)
            m.toolCalls = u.toolCalls;
        if (u.originToolCalls)
            m.originToolCalls = u.originToolCalls;
        if (u.reasoningContent)
            m.reasoningContent = u.reasoningContent;
        if (u.displayMsg)
            m.displayMsg = u.displayMsg;
        if (u.status)
            m.status = u.status;
        // Comes last, once content and reasoning have their final values; trimming earlier would
        // miss a buffer assigned above.
        if (u.isLoading && !*u.isLoading) {
            dropRoomToGrow(m.content);
            if (m.reasoningContent)
                dropRoomToGrow(*m.reasoningContent);
        }
    });
    if (found)
        m_state.saveData();
}

// Makes no saveData call, unlike updateMessageContent, so that a stream does not ask for a save
// with each chunk.
void SessionManager::appendToLastMessage(const QUuid& sessionId, const QString& chunk, std::optional<QUuid> messageId)
{
    modifyReplyMessage(sessionId, messageId, false, [&chunk](ChatSession&, Message& m) {
        m.content += chunk;
        // Only the first chunk of content sets the time, unless markFirstResponseTime already did;
        // reasoning chunks leave it alone.
        if (!m.firstResponseTime)
            m.firstResponseTime = QDateTime::currentDateTimeUtc();
    });
}

void SessionManager::appendReasoningToLastMessage(const QUuid& sessionId, const QString& chunk,
                                                  std::optional<QUuid> messageId)
{
    modifyReplyMessage(sessionId, messageId, false, [&chunk](ChatSession&, Message& m) {
        // The optional must hold a string before it is dereferenced for the append, so the first
        // chunk creates an empty one.
        if (!m.reasoningContent)
            m.reasoningContent = QString();
        *m.reasoningContent += chunk;
    });
}

} // namespace tegu
