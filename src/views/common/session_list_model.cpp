/*
 * Orders the state's sessions with the pinned ones first and keeps just their keys, reading titles
 * and flags from the state's summaries when a role is asked for. Sessions reset, inserted or
 * removed lead to resync(); a change to one session redraws its row, after a resync() if its place
 * may be different. m_pinnedKeys and m_currentKey remember the pins and the current session as
 * last taken over, so that a change can be told from them.
 */
#include "views/common/session_list_model.h"

#include "state/app_state.h"

namespace tegu {

namespace {
QString keyOf(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }
} // namespace

SessionListModel::SessionListModel(AppState& state, QObject* parent) : IdListModel(parent), m_state(state)
{
    connect(&state, &AppState::chatSessionsReset, this, &SessionListModel::resync);
    connect(&state, &AppState::chatSessionInserted, this, &SessionListModel::resync);
    connect(&state, &AppState::chatSessionRemoved, this, &SessionListModel::resync);
    connect(&state, &AppState::chatSessionChanged, this, [this](qsizetype row, AppState::SessionChange) {
        if (row < 0 || row >= m_state.chatSessionCount())
            return resync();
        const AppState::SessionSummary s = m_state.chatSessionSummaryAt(row);
        const QString key = keyOf(s.id);
        // a pin change moves the row; anything else redraws it in place
        if (rowOfKey(key) < 0 || m_pinnedKeys.contains(key) != s.isPinned)
            resync();
        // Needed after a resync() too: the key list says nothing of isPinned, which has changed
        // for a session just pinned.
        keyChanged(key);
    });
    connect(&state, &AppState::currentSessionIdChanged, this, [this] {
        const QString old = m_currentKey;
        const auto current = m_state.currentSessionId();
        m_currentKey = current ? keyOf(*current) : QString();
        // data() compares against m_currentKey, so it holds the new key before the two rows are
        // redrawn, one to lose the mark and one to gain it.
        if (old != m_currentKey) {
            keyChanged(old);
            keyChanged(m_currentKey);
        }
    });
    const auto current = state.currentSessionId();
    m_currentKey = current ? keyOf(*current) : QString();
    resync();
}

// Each group keeps the stored order: a, b (pinned), c, d (pinned) gives b, d, a, c. Repeated ids
// stay in; resync() drops them.
QList<QUuid> SessionListModel::displayOrder(const AppState& state)
{
    QList<QUuid> pinned, others;
    for (qsizetype i = 0; i < state.chatSessionCount(); ++i) {
        const AppState::SessionSummary s = state.chatSessionSummaryAt(i);
        (s.isPinned ? pinned : others).append(s.id);
    }
    return pinned + others;
}

void SessionListModel::resync()
{
    QStringList order;
    QSet<QString> seen;
    // Built anew each time, so a session unpinned or removed leaves no key behind.
    m_pinnedKeys.clear();
    for (const QUuid& id : displayOrder(m_state)) {
        const QString key = keyOf(id);
        if (seen.contains(key))
            continue; // a repeated id is shown once, as the state finds it
        seen.insert(key);
        order.append(key);
    }
    for (qsizetype i = 0; i < m_state.chatSessionCount(); ++i) {
        const AppState::SessionSummary s = m_state.chatSessionSummaryAt(i);
        if (s.isPinned)
            m_pinnedKeys.insert(keyOf(s.id));
    }
    syncKeys(order);
}

QVariant SessionListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const QString key = keys().at(index.row());
    // The summary: drawing the list never decodes a session's messages.
    const auto s = m_state.sessionSummary(QUuid::fromString(key));
    if (!s)
        return {};
    switch (role) {
    case SessionIdRole:
        return key;
    case Qt::DisplayRole:
    case TitleRole:
        return s->title;
    case IsPinnedRole:
        return s->isPinned;
    case IsCurrentRole:
        return key == m_currentKey;
    case IsGroupChatRole:
        return s->isGroupChat;
    }
    return {};
}

QHash<int, QByteArray> SessionListModel::roleNames() const
{
    return {{SessionIdRole, "sessionId"},
            {TitleRole, "title"},
            {IsPinnedRole, "isPinned"},
            {IsCurrentRole, "isCurrent"},
            {IsGroupChatRole, "isGroupChat"}};
}

} // namespace tegu
