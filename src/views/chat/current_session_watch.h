#pragma once
// One signal for "what a screen reads of the current session may have changed": a switch,
// a change of the list, or a change of the current session's fields. Streamed chunks
// (messageChanged) do not fire it, so views that show no message text stay still.

#include <QObject>
#include <optional>

namespace tegu {

class AppState;
struct ChatSession;

class CurrentSessionWatch : public QObject {
    Q_OBJECT
public:
    explicit CurrentSessionWatch(AppState& state, QObject* parent = nullptr);

    AppState& state() const { return m_state; }
    // The current session, or null; valid until the list changes.
    const ChatSession* current() const;

signals:
    void changed();

private:
    AppState& m_state;
};

} // namespace tegu
