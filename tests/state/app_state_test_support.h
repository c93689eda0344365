#pragma once
// Shared scaffolding of the state tests: state objects on new store files in a temporary
// folder, and the sessions a store holds.

#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/chat_session.h"
#include "state/json_codec.h"

#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <memory>

namespace tegu::test {

// The sessions the store holds, decoded; none when the key is missing or does not decode.
// Position of the skill folder with this path in the state's list; -1 when absent.
inline qsizetype skillDirectoryIndex(const AppState& s, const QString& path)
{
    for (qsizetype i = 0; i < s.skillDirectories().size(); ++i) {
        if (s.skillDirectories().at(i).path == path)
            return i;
    }
    return -1;
}

inline QList<ChatSession> storedSessions(const UserDefaults& store)
{
    const auto data = store.data(QStringLiteral("chatSessions"));
    if (!data)
        return {};
    auto list = json::decodeList<ChatSession>(*data);
    if (list.isErr()) {
        qWarning() << "stored sessions do not decode:" << list.error();
        return {};
    }
    return list.value();
}

// The backup keys written for key's unreadable values: "<key>.unreadable.<stamp>".
inline QStringList backupKeys(const UserDefaults& store, const QString& key)
{
    QStringList out;
    for (const QString& k : store.keys())
        if (k.startsWith(key + QStringLiteral(".unreadable.")))
            out.append(k);
    return out;
}

// Mixed into a test class: each start gives a new state object on its own store file.
class AppStateHarness {
protected:
    QTemporaryDir m_dir;
    int m_storeCount = 0;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

    // A path for a new store file, never used before in this test process.
    QString newStorePath() { return m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_storeCount)); }

    // A state on the store at path (a new, empty store by default), opened with the given
    // element bounds; the previous state and store are closed first.
    AppState& startState(QString path = {}, AppState::Initialisation initialisation = AppState::Initialisation::loadOnly,
                         UserDefaults::ElementLimits limits = {})
    {
        closeState();
        if (path.isEmpty())
            path = newStorePath();
        m_store = std::make_unique<UserDefaults>(path, std::move(limits));
        m_state = std::make_unique<AppState>(*m_store, initialisation);
        return *m_state;
    }

    // A loaded state on a new store holding sessions; the first becomes current when asked.
    AppState& stateWithSessions(const QList<ChatSession>& sessions, bool firstIsCurrent)
    {
        AppState& s = startState();
        s.setChatSessions(sessions);
        if (firstIsCurrent && !sessions.isEmpty())
            s.setCurrentSessionId(sessions.first().id);
        return s;
    }

    // The state before its store: the store must outlive it.
    void closeState()
    {
        m_state.reset();
        m_store.reset();
    }
};

} // namespace tegu::test
