/*
 * Keeps a copy of one session's messages in m_messages, so that the rows can be compared with the
 * state's and changed between the matching begin and end calls. Signals from AppState and a new
 * requested id lead to refresh(), which finds the session to show and either resets the model or
 * leaves a merge to syncMessages(). A change to one message can skip both and replace its row.
 * m_requestedId is what was asked for and m_shownId what was found, so they can differ.
 */
#include "views/common/message_list_model.h"

#include "state/app_state.h"

namespace tegu {

namespace {
// Read when a model is made without a state. Models already made keep their reference, so a later
// change here does not reach them.
AppState* g_appState = nullptr;

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Malformed text and the null UUID both give nullopt, which the setters store as no id at all.
std::optional<QUuid> parseId(const QString& text)
{
    const QUuid id = QUuid::fromString(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}
} // namespace

void MessageListModel::setAppState(AppState* state) { g_appState = state; }

MessageListModel::MessageListModel(QObject* parent)
    : MessageListModel(g_appState ? *g_appState : AppState::shared(), parent)
{
}

MessageListModel::MessageListModel(AppState& state, QObject* parent) : QAbstractListModel(parent), m_state(state)
{
    connect(&m_state, &AppState::currentSessionIdChanged, this, [this] {
        if (!m_requestedId)
            refresh();
    });
    connect(&m_state, &AppState::chatSessionsReset, this, &MessageListModel::refresh);
    connect(&m_state, &AppState::chatSessionInserted, this, &MessageListModel::refresh);
    connect(&m_state, &AppState::chatSessionRemoved, this, &MessageListModel::refresh);
    connect(&m_state, &AppState::chatSessionChanged, this, [this](qsizetype row, AppState::SessionChange change) {
        if (change == AppState::SessionChange::fields || !m_shownId || row < 0 || row >= m_state.chatSessionCount())
            return;
        const ChatSession& session = m_state.chatSessionAt(row);
        if (session.id == *m_shownId)
            syncMessages(session.messages);
    });
    connect(&m_state, &AppState::messageChanged, this, [this](qsizetype row, qsizetype messageIndex) {
        if (!m_shownId || row < 0 || row >= m_state.chatSessionCount())
            return;
        const ChatSession& session = m_state.chatSessionAt(row);
        if (session.id != *m_shownId)
            return;
        // One row is replaced only when the index fits both lists and finds the same id in each.
        // With 3 rows here, 4 in the state and index 3, the merge below adds the row instead.
        if (messageIndex >= 0 && messageIndex < m_messages.size() && messageIndex < session.messages.size()
            && m_messages.at(messageIndex).id == session.messages.at(messageIndex).id) {
            m_messages[messageIndex] = session.messages.at(messageIndex);
            const QModelIndex at = index(int(messageIndex));
            emit dataChanged(at, at);
            return;
        }
        syncMessages(session.messages);
    });
    refresh();
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_messages.size())
        return {};
    const Message& m = m_messages.at(index.row());
    switch (role) {
    case MessageRole:
        return QVariant::fromValue(m);
    case MessageIdRole:
        return uuidText(m.id);
    case RoleNameRole:
        return Message::rawValue(m.role);
    case Qt::DisplayRole:
    case ContentRole:
        return m.content;
    case IsLoadingRole:
        return m.isLoading;
    case StreamingContentRole:
        // Matched by id at each read, so a text set before its message arrives shows once the row
        // exists.
        if (m_streamingId && m.id == *m_streamingId)
            return m_streamingContent;
        return QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {{MessageRole, "message"},        {MessageIdRole, "messageId"},  {RoleNameRole, "roleName"},
            {ContentRole, "content"},        {IsLoadingRole, "isLoading"},  {StreamingContentRole, "streamingContent"}};
}

void MessageListModel::setSessionId(const QString& id)
{
    const std::optional<QUuid> wanted = parseId(id);
    if (wanted == m_requestedId)
        return;
    // The id is kept even when the state has no such session: refresh() then shows no rows, and a
    // later chatSessionInserted looks for it again.
    m_requestedId = wanted;
    emit sessionIdChanged();
    refresh();
}

QString MessageListModel::shownSessionId() const { return m_shownId ? uuidText(*m_shownId) : QString(); }

QString MessageListModel::streamingMessageId() const { return m_streamingId ? uuidText(*m_streamingId) : QString(); }

void MessageListModel::setStreamingMessageId(const QString& id)
{
    const std::optional<QUuid> next = parseId(id);
    if (next == m_streamingId)
        return;
    // streamingRow() depends on m_streamingId, so it is asked on both sides of the assignment: the
    // old row has to drop the text and the new one to take it up. Either is -1 when its message is
    // not listed.
    const int before = streamingRow();
    m_streamingId = next;
    const int after = streamingRow();
    for (int row : {before, after})
        if (row >= 0)
            emit dataChanged(index(row), index(row), {StreamingContentRole});
    emit streamingChanged();
}

void MessageListModel::setStreamingContent(const QString& text)
{
    if (text == m_streamingContent)
        return;
    m_streamingContent = text;
    const int row = streamingRow();
    if (row >= 0)
        emit dataChanged(index(row), index(row), {StreamingContentRole});
    emit streamingChanged();
}

int MessageListModel::rowOfMessage(const QString& messageId) const
{
    const std::optional<QUuid> id = parseId(messageId);
    if (!id)
        return -1;
    for (int row = 0; row < m_messages.size(); ++row)
        if (m_messages.at(row).id == *id)
            return row;
    return -1;
}

int MessageListModel::streamingRow() const
{
    if (!m_streamingId)
        return -1;
    for (int row = 0; row < m_messages.size(); ++row)
        if (m_messages.at(row).id == *m_streamingId)
            return row;
    return -1;
}

std::optional<QUuid> MessageListModel::wantedSession() const
{
    return m_requestedId ? m_requestedId : m_state.currentSessionId();
}

void MessageListModel::refresh()
{
    const std::optional<QUuid> wanted = wantedSession();
    const ChatSession* session = wanted ? m_state.findSession(*wanted) : nullptr;
    const std::optional<QUuid> shown = session ? std::optional<QUuid>(session->id) : std::nullopt;
    // Also true when nothing was shown and nothing is found; merging two empty lists then emits
    // nothing.
    if (shown == m_shownId) {
        syncMessages(session ? session->messages : QList<Message>());
        return;
    }
    // Another session: its rows have nothing to do with the ones shown.
    beginResetModel();
    // The id and the rows change together inside the reset, and the signals wait until it ends, so
    // their handlers read the new session throughout.
    m_shownId = shown;
    m_messages = session ? session->messages : QList<Message>();
    endResetModel();
    emit shownSessionChanged();
    emit countChanged();
}

// Turns the old rows into fresh with at most one removal and one insertion. From A B C D to A X D,
// head and tail are both 1: rows 1 to 2 go, X comes in at row 1, and D is compared at row 2.
// Messages that swapped places are removed and inserted, not moved.
void MessageListModel::syncMessages(const QList<Message>& fresh)
{
    const qsizetype oldCount = m_messages.size();
    // Rows that keep their message at both ends; what lies between is removed and inserted.
    qsizetype head = 0;
    while (head < oldCount && head < fresh.size() && m_messages.at(head).id == fresh.at(head).id)
        ++head;
    qsizetype tail = 0;
    // The tail may not reach into the head, or a repeated id would be counted twice: A A becoming
    // A gives head 1, tail 0 and one removal.
    while (tail < oldCount - head && tail < fresh.size() - head
           && m_messages.at(oldCount - 1 - tail).id == fresh.at(fresh.size() - 1 - tail).id)
        ++tail;

    auto updateKept = [&](qsizetype oldRow, qsizetype freshRow) {
        if (m_messages.at(oldRow) == fresh.at(freshRow))
            return;
        m_messages[oldRow] = fresh.at(freshRow);
        emit dataChanged(index(int(oldRow)), index(int(oldRow)));
    };
    for (qsizetype row = 0; row < head; ++row)
        updateKept(row, row);

    const qsizetype removed = oldCount - head - tail;
    if (removed > 0) {
        // The last row is inclusive, so an empty range must not get here.
        beginRemoveRows(QModelIndex(), int(head), int(head + removed - 1));
        m_messages.remove(head, removed);
        endRemoveRows();
    }
    const qsizetype inserted = fresh.size() - head - tail;
    if (inserted > 0) {
        beginInsertRows(QModelIndex(), int(head), int(head + inserted - 1));
        for (qsizetype i = 0; i < inserted; ++i)
            m_messages.insert(head + i, fresh.at(head + i));
        endInsertRows();
    }
    // Only after the removal and insertion do the kept end rows have the same position in both
    // lists, so one index serves for both.
    for (qsizetype i = 0; i < tail; ++i)
        updateKept(head + inserted + i, head + inserted + i);
    if (removed != inserted)
        emit countChanged();
}

} // namespace tegu
