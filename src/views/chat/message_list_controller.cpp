#include "views/chat/message_list_controller.h"

#include "state/app_state.h"
#include "views/common/message_list_model.h"

#include <algorithm>
#include <utility>

namespace tegu {

namespace {
QString keyOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
} // namespace

MessageListController::MessageListController(AppState& state, Streaming streaming, QObject* parent)
    : IdListModel(parent), m_state(state), m_streaming(std::move(streaming))
{
    connect(&state, &AppState::isSwitchingSessionChanged, this, &MessageListController::stateChanged);
    connect(&state, &AppState::currentSessionIdChanged, this, &MessageListController::sessionSwitched);
    connect(&state, &AppState::contentRenderModeChanged, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionsReset, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionRemoved, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionInserted, this, &MessageListController::resync);
    connect(&state, &AppState::chatSessionChanged, this, [this](qsizetype row, AppState::SessionChange) {
        const auto current = m_state.currentSessionId();
        if (current && row >= 0 && row < m_state.chatSessionCount() && m_state.chatSessionAt(row).id == *current)
            resync();
    });
    // a streamed chunk: only its own row redraws
    connect(&state, &AppState::messageChanged, this, [this](qsizetype row, qsizetype messageIndex) {
        const auto current = m_state.currentSessionId();
        if (!current || row < 0 || row >= m_state.chatSessionCount() || m_state.chatSessionAt(row).id != *current)
            return;
        const auto& messages = m_state.chatSessionAt(row).messages;
        if (messageIndex >= 0 && messageIndex < messages.size())
            keyChanged(keyOf(messages.at(messageIndex).id));
    });
    resync();
    const auto* s = m_state.currentSessionId() ? m_state.findSession(*m_state.currentSessionId()) : nullptr;
    m_lastCount = s ? s->messages.size() : -1;
}

QStringList MessageListController::kQuickPrompts()
{
    return {QStringLiteral("找几条今天的科技新闻"), QStringLiteral("讲个笑话"), QStringLiteral("去微博截个图")};
}

bool MessageListController::isMessageVisible(const Message& m, bool debugMode)
{
    if (m.role != Message::MessageRole::tool)
        return true;
    if (m.actions && !m.actions->isEmpty())
        return true;
    return debugMode;
}

bool MessageListController::switching() const { return m_state.isSwitchingSession(); }

bool MessageListController::hasMessages() const
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    return s && !s->messages.isEmpty();
}

QString MessageListController::conversationId() const
{
    const auto id = m_state.currentSessionId();
    return id ? keyOf(*id) : QString();
}

void MessageListController::resync()
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    QStringList keys;
    if (s) {
        const bool debug = m_state.contentRenderMode() == ContentRenderMode::debug;
        keys.reserve(s->messages.size());
        // newest first: the list is laid out from the bottom
        for (auto m = s->messages.crbegin(); m != s->messages.crend(); ++m)
            if (isMessageVisible(*m, debug))
                keys << keyOf(m->id);
        keys.removeDuplicates();
    }
    m_rowsSessionId = s ? std::optional<QUuid>(s->id) : std::nullopt;
    syncKeys(keys);
    // rows that stay may have been changed in place (a completed reply, a tool call's state)
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1));
    emit stateChanged();
    messageCountMaybeChanged();
}

void MessageListController::sessionSwitched()
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    // the session shown chosen again (a search hit in it, a click on its own row): its rows,
    // its place in the list and its streamed text stay
    if (s && m_rowsSessionId == s->id)
        return;
    // hand the streaming state to the session now shown
    if (m_streaming.set) {
        if (s && !s->messages.isEmpty() && s->messages.last().isLoading)
            m_streaming.set(s->messages.last().id, QString());
        else
            m_streaming.set(std::nullopt, QString());
    }
    m_sessionSwitched = true;
    resync();
}

void MessageListController::revealMessage(const QUuid& sessionId, const QUuid& messageId)
{
    m_reveal = std::make_pair(sessionId, messageId);
    if (m_state.currentSessionId() == sessionId && !m_state.isSwitchingSession()) {
        const int row = rowOfMessage(messageId);
        m_reveal.reset();
        if (row >= 0)
            emit revealRow(row);
    }
}

void MessageListController::messageCountMaybeChanged()
{
    const auto id = m_state.currentSessionId();
    const ChatSession* s = id ? m_state.findSession(*id) : nullptr;
    const qsizetype count = s ? s->messages.size() : -1;
    const bool switched = std::exchange(m_sessionSwitched, false);
    if (count == m_lastCount && !switched)
        return;
    m_lastCount = count;
    if (!s || s->messages.isEmpty())
        return;
    if (switched) {
        // a search hit's session: its message; any other session opens at its newest rows
        if (m_reveal && m_reveal->first == s->id) {
            const int row = rowOfMessage(m_reveal->second);
            m_reveal.reset();
            if (row >= 0) {
                emit revealRow(row);
                return;
            }
        }
        m_reveal.reset();
        if (rowCount() > 0)
            emit scrollToRow(0);
        return;
    }
    // a hidden last message has no row, and nothing moves
    emit scrollToRow(rowOfMessage(s->messages.last().id));
}

void MessageListController::streamingChanged()
{
    const std::optional<QUuid> now = m_streaming.messageId ? m_streaming.messageId() : std::nullopt;
    if (m_shownStreamingId && m_shownStreamingId != now)
        keyChanged(keyOf(*m_shownStreamingId));
    m_shownStreamingId = now;
    if (now)
        keyChanged(keyOf(*now));
}

const Message* MessageListController::messageAt(int row) const
{
    // A row asked for between a switch and the resync that follows it is one of the session
    // left: its message is looked for there, not in the session now current.
    const ChatSession* s = m_rowsSessionId ? m_state.findSession(*m_rowsSessionId) : nullptr;
    if (!s || row < 0 || row >= rowCount())
        return nullptr;
    const QUuid messageId = QUuid::fromString(keys().at(row));
    // rows follow the session's order backwards, so the message is at or after its place
    // counted from the oldest row
    for (qsizetype i = placeOfRow(row); i < s->messages.size(); ++i)
        if (s->messages.at(i).id == messageId)
            return &s->messages.at(i);
    return nullptr;
}

const Message* MessageListController::messageForKey(const QString& key, qsizetype hint) const
{
    const ChatSession* s = m_rowsSessionId ? m_state.findSession(*m_rowsSessionId) : nullptr;
    if (!s)
        return nullptr;
    const QUuid messageId = QUuid::fromString(key);
    const qsizetype count = s->messages.size();
    // looked for from the row it had, which rows added above have only moved down
    const qsizetype from = std::clamp<qsizetype>(hint, 0, count);
    for (qsizetype i = from; i < count; ++i)
        if (s->messages.at(i).id == messageId)
            return &s->messages.at(i);
    for (qsizetype i = 0; i < from; ++i)
        if (s->messages.at(i).id == messageId)
            return &s->messages.at(i);
    return nullptr;
}

QVariant MessageListController::data(const QModelIndex& index, int role) const
{
    const Message* m = index.isValid() ? messageAt(index.row()) : nullptr;
    if (!m)
        return {};
    const bool streamingHere = m_streaming.messageId && m_streaming.messageId() == m->id;
    switch (role) {
    case MessageIdRole:
        return keyOf(m->id);
    case RoleRole:
        return Message::rawValue(m->role);
    case IsStreamingRole:
        return streamingHere;
    case StreamingContentRole:
        return streamingHere && m_streaming.content ? QVariant(m_streaming.content()) : QVariant();
    case CanRegenerateRole:
        return m->role == Message::MessageRole::user || m->role == Message::MessageRole::assistant;
    case CanEditRole:
        return m->role == Message::MessageRole::user;
    case TextRole:
        if (streamingHere && m_streaming.content)
            return m_streaming.content();
        return m->displayMsg.value_or(m->content);
    case MessageRole:
        return QVariant::fromValue(*m);
    case MessageHandleRole:
        return QVariant::fromValue(MessageHandle{const_cast<MessageListController*>(this), this,
                                                 keys().at(index.row()), placeOfRow(index.row()), ++m_handles});
    }
    return {};
}

QHash<int, QByteArray> MessageListController::roleNames() const
{
    return {{MessageIdRole, "messageId"},         {RoleRole, "role"},
            {IsStreamingRole, "isStreaming"},     {StreamingContentRole, "streamingContent"},
            {CanRegenerateRole, "canRegenerate"}, {CanEditRole, "canEdit"},
            {TextRole, "text"},                   {MessageRole, "message"},
            {MessageHandleRole, "messageHandle"}};
}

void MessageListController::sendQuickPrompt(const QString& text)
{
    if (m_streaming.sendText)
        m_streaming.sendText(text);
}

} // namespace tegu
