/*
 * Carries out the user's decisions on tool calls and messages in a chat row. A decision on a call
 * goes through changeToolCall, which edits a copy of the session and writes it back. After that,
 * either the continuation registered for a screenshot is taken and run, or runConfirmedCall reads
 * the stored call again and starts it in the engine. Regenerating and editing cut the current
 * session's messages from a chosen point, save, and then send. The engine's functions are
 * optional: one that is not set is skipped.
 */
#include "views/chat/message_row_handlers.h"

#include "state/app_state.h"

namespace tegu {

namespace {
// toolName is compared with these names exactly, both to find the authorized type and to choose
// the engine's function, so they must match the names the calls are stored with.
const QString kCommandTool = QStringLiteral("命令执行");
const QString kSkillTool = QStringLiteral("load_skill");

// The first message with the id, or -1. The index holds only until the session's messages change.
qsizetype rowOfMessage(const ChatSession& session, const QUuid& id)
{
    for (qsizetype i = 0; i < session.messages.size(); ++i)
        if (session.messages.at(i).id == id)
            return i;
    return -1;
}
} // namespace

MessageRowHandlers::MessageRowHandlers(AppState& state, Engine engine, QObject* parent)
    : QObject(parent), m_state(state), m_engine(std::move(engine))
{
}

// A second registration for the same call replaces the first, whose continuation is then never
// run.
void MessageRowHandlers::registerScreenshotConfirmation(const QUuid& toolCallId, std::function<void(bool)> continuation)
{
    m_pendingScreenshots.insert(toolCallId, std::move(continuation));
}

std::optional<QString> MessageRowHandlers::authorizedToolType(const QString& toolName)
{
    if (toolName == kCommandTool)
        return QStringLiteral("cmd-execute");
    if (toolName == kSkillTool)
        return QStringLiteral("skills");
    return std::nullopt;
}

// The change gets the session and two indexes rather than the call itself, so that it can also
// edit the session's own fields, as alwaysApproveTool does. When it returns false the copy is
// dropped, and nothing it did reaches the state.
bool MessageRowHandlers::changeToolCall(
    std::optional<QUuid> sessionId, const Message& message, const QUuid& toolCallId,
    const std::function<bool(ChatSession&, qsizetype, qsizetype)>& change)
{
    if (!sessionId)
        return false;
    const qsizetype row = m_state.indexOfSession(*sessionId);
    if (row < 0)
        return false;
    ChatSession copy = m_state.chatSessionAt(row);
    qsizetype messageIndex = -1;
    for (qsizetype i = 0; i < copy.messages.size(); ++i)
        if (copy.messages.at(i).id == message.id) {
            messageIndex = i;
            break;
        }
    if (messageIndex < 0)
        return false;
    const auto& calls = copy.messages.at(messageIndex).toolCalls;
    if (!calls)
        return false;
    qsizetype callIndex = -1;
    for (qsizetype i = 0; i < calls->size(); ++i)
        if (calls->at(i).id == toolCallId) {
            callIndex = i;
            break;
        }
    // The index is tested first, so the change never runs with -1.
    if (callIndex < 0 || !change(copy, messageIndex, callIndex))
        return false;
    // the whole copy goes back at its index; the next save stores it
    m_state.modifySessionAt(row, AppState::SessionChange::whole, [&](ChatSession& s) { s = copy; });
    return true;
}

// Called after changeToolCall has written the session back, so it looks the call up afresh. A call
// in an earlier message, or one with another tool name, starts nothing.
void MessageRowHandlers::runConfirmedCall(const QUuid& sessionId, const QUuid& toolCallId)
{
    const ChatSession* s = m_state.findSession(sessionId);
    if (!s || s->messages.isEmpty() || !s->messages.last().toolCalls)
        return;
    for (const Message::ToolCallInfo& call : *s->messages.last().toolCalls) {
        if (call.id != toolCallId)
            continue;
        // A copy, because the engine takes the query by reference and the session's messages may
        // change while it runs.
        const Message::ToolCallInfo record = call;
        if (record.toolName == kSkillTool && m_engine.runConfirmedLoadSkill)
            m_engine.runConfirmedLoadSkill(sessionId, toolCallId, record.query);
        else if (record.toolName == kCommandTool && m_engine.runConfirmedCommand)
            m_engine.runConfirmedCommand(sessionId, toolCallId, record.query);
        return;
    }
}

void MessageRowHandlers::handleScreenshotConfirmation(std::optional<QUuid> sessionId, const Message& message,
                                                      const QUuid& toolCallId, bool approved)
{
    const bool found = changeToolCall(sessionId, message, toolCallId, [&](ChatSession& s, qsizetype m, qsizetype c) {
        (*s.messages[m].toolCalls)[c].confirmationState =
            approved ? Message::ToolCallInfo::ConfirmationState::approved : Message::ToolCallInfo::ConfirmationState::rejected;
        return true;
    });
    if (!found)
        return;
    // take() removes the entry before it runs, so a second decision on the same call gets an empty
    // function and resumes nothing.
    const auto continuation = m_pendingScreenshots.take(toolCallId);
    if (continuation)
        continuation(approved);
}

void MessageRowHandlers::handleToolConfirmation(std::optional<QUuid> sessionId, const Message& message,
                                                const QUuid& toolCallId, bool approved)
{
    const bool found = changeToolCall(sessionId, message, toolCallId, [&](ChatSession& s, qsizetype m, qsizetype c) {
        auto& call = (*s.messages[m].toolCalls)[c];
        call.confirmationState =
            approved ? Message::ToolCallInfo::ConfirmationState::approved : Message::ToolCallInfo::ConfirmationState::rejected;
        // An approved call shows as loading from now on; a rejected one stops loading.
        call.isLoading = approved;
        return true;
    });
    // a rejection ends the round here: nothing goes to the model
    if (found && approved)
        runConfirmedCall(*sessionId, toolCallId);
}

void MessageRowHandlers::alwaysApproveTool(std::optional<QUuid> sessionId, const Message& message, const QUuid& toolCallId)
{
    const bool found = changeToolCall(sessionId, message, toolCallId, [&](ChatSession& s, qsizetype m, qsizetype c) {
        auto& call = (*s.messages[m].toolCalls)[c];
        const auto type = authorizedToolType(call.toolName);
        // A tool without an authorized type ends here, so the call is neither approved nor run.
        if (!type)
            return false;
        // The type is listed once per session, however many of its calls are approved this way. It
        // is written back together with this call's approval.
        if (!s.authorizedToolTypes.contains(*type))
            s.authorizedToolTypes << *type;
        call.confirmationState = Message::ToolCallInfo::ConfirmationState::approved;
        call.isLoading = true;
        return true;
    });
    if (found)
        runConfirmedCall(*sessionId, toolCallId);
}

void MessageRowHandlers::regenerateFromMessage(const Message& message)
{
    const auto sessionId = m_state.currentSessionId();
    const ChatSession* s = sessionId ? m_state.findSession(*sessionId) : nullptr;
    if (!s || s->messages.isEmpty())
        return;
    const qsizetype m = rowOfMessage(*s, message.id);
    if (m < 0)
        return;
    // For an answer, the cut moves back to the nearest user message before it; any other message
    // is itself the start. With user, assistant, user, assistant, assistant, regenerating index 4
    // gives from = 2: three messages are removed, two stay, and the text of index 2 is sent again.
    qsizetype from = m;
    if (message.role == Message::MessageRole::assistant) {
        from = -1;
        for (qsizetype i = m - 1; i >= 0; --i)
            if (s->messages.at(i).role == Message::MessageRole::user) {
                from = i;
                break;
            }
        // An answer with no user message before it has nothing to send again, so the session stays
        // as it is.
        if (from < 0)
            return;
    }
    // Copied before the cut, which removes the message they are read from.
    const QString content = s->messages.at(from).content;
    const std::optional<QStringList> images = s->messages.at(from).images;
    const std::optional<QUuid> modelId = s->selectedModelId;
    m_state.modifySession(*sessionId, AppState::SessionChange::whole,
                          [&](ChatSession& x) { x.messages.remove(from, x.messages.size() - from); });
    m_state.saveData();

    // The session may still name a model that is no longer in the list, so the id alone is not
    // enough. Without a match, a hint to choose a model is added as an assistant message instead
    // of sending.
    bool modelExists = false;
    if (modelId)
        for (const AIModel& model : m_state.models())
            modelExists = modelExists || model.id == *modelId;
    if (modelExists) {
        if (m_engine.sendMessage)
            m_engine.sendMessage(content, images);
    } else {
        m_state.addMessage(Message::MessageRole::assistant, QStringLiteral("请先在左下角选择 AI 模型后再开始对话。"));
    }
}

void MessageRowHandlers::editAndResend(const Message& message, const QString& editedText)
{
    const auto sessionId = m_state.currentSessionId();
    const ChatSession* s = sessionId ? m_state.findSession(*sessionId) : nullptr;
    if (!s || s->messages.isEmpty())
        return;
    const qsizetype m = rowOfMessage(*s, message.id);
    if (m < 0)
        return;
    // The edited message goes too, along with everything after it, since its new text is sent as a
    // fresh message.
    m_state.modifySession(*sessionId, AppState::SessionChange::whole,
                          [&](ChatSession& x) { x.messages.remove(m, x.messages.size() - m); });
    m_state.saveData();
    // The input must be filled first: the send below passes no text, which makes the engine send
    // the input as it stands.
    if (m_engine.setInputText)
        m_engine.setInputText(editedText);
    if (m_engine.sendMessage)
        m_engine.sendMessage(std::nullopt, std::nullopt);
}

void MessageRowHandlers::handleBackgroundExecution(const QString& toolCallId, const QString& messageId,
                                                   const Message& message)
{
    Q_UNUSED(toolCallId);
    if (m_engine.runCommandInBackground)
        m_engine.runCommandInBackground(m_state.currentSessionId(), message, messageId);
}

} // namespace tegu
