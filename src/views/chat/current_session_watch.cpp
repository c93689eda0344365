/*
 * Folds the state's session signals into one changed signal and looks the current session up again
 * on each call, so no pointer is held across list changes.
 */
#include "views/chat/current_session_watch.h"

#include "state/app_state.h"

namespace tegu {

CurrentSessionWatch::CurrentSessionWatch(AppState& state, QObject* parent) : QObject(parent), m_state(state)
{
    connect(&state, &AppState::currentSessionIdChanged, this, &CurrentSessionWatch::changed);
    connect(&state, &AppState::chatSessionsReset, this, &CurrentSessionWatch::changed);
    connect(&state, &AppState::chatSessionInserted, this, &CurrentSessionWatch::changed);
    connect(&state, &AppState::chatSessionRemoved, this, &CurrentSessionWatch::changed);
    connect(&state, &AppState::chatSessionChanged, this, [this](qsizetype row, AppState::SessionChange) {
        const ChatSession* s = current();
        // The signal names a row, so the range is checked before indexing; then ids are compared,
        // and changes to other sessions are dropped.
        if (s && row >= 0 && row < m_state.chatSessionCount() && m_state.chatSessionAt(row).id == s->id)
            emit changed();
    });
}

const ChatSession* CurrentSessionWatch::current() const
{
    const auto id = m_state.currentSessionId();
    return id ? m_state.findSession(*id) : nullptr;
}

} // namespace tegu
