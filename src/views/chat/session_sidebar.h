#pragma once
// The session sidebar: the header buttons (agents, search, new chat), the sessions with the
// pinned ones first, and each row's menu (configure, save as action, group chat, pin,
// delete, delete the sessions below).

#include "views/common/session_list_model.h"

#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tegu {

class AppState;
struct ChatSession;

class SessionSidebar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(tegu::SessionListModel* sessions READ sessions CONSTANT)
    Q_PROPERTY(QColor backgroundColor READ backgroundColor NOTIFY appearanceChanged)
    Q_PROPERTY(bool compact READ compact NOTIFY appearanceChanged)
    // The agent button works once something opens the agent selector; until then it says so.
    Q_PROPERTY(bool agentSelectorAvailable READ agentSelectorAvailable CONSTANT)
    Q_PROPERTY(QString agentButtonHelp READ agentButtonHelp CONSTANT)

public:
    // What the menu's dialog items open on the screen.
    struct Openers {
        std::function<void(const ChatSession&)> openConfig;
        std::function<void(const ChatSession&)> openSaveAsAction;
        std::function<void()> openAgentSelector;
        std::function<void()> openSearch;
    };

    SessionSidebar(AppState& state, Openers openers, QObject* parent = nullptr);

    SessionListModel* sessions() { return &m_sessions; }
    // "#2A2A2A" under the dark theme; grey at 0.05 under light and system alike.
    QColor backgroundColor() const;
    bool compact() const;
    bool agentSelectorAvailable() const { return bool(m_openers.openAgentSelector); }
    QString agentButtonHelp() const;

    // The row menu of a session: [{divider} | {title, symbol, action}], in order.
    struct MenuItem {
        bool divider = false;
        QString title{};
        QString symbol{};
        QString action{};
        bool operator==(const MenuItem&) const = default;
    };
    static QList<MenuItem> menuFor(const ChatSession& session);
    Q_INVOKABLE QVariantList contextMenu(const QString& sessionId) const;
    // Runs a menu item's action on the session.
    Q_INVOKABLE void trigger(const QString& action, const QString& sessionId);

    // Opens the session; `sessionChosen` tells it, the current one chosen again too.
    Q_INVOKABLE void selectSession(const QString& sessionId);
    Q_INVOKABLE void newChat();
    Q_INVOKABLE void openAgentSelector();
    Q_INVOKABLE void openSearch();

signals:
    void appearanceChanged();
    void sessionChosen();

private:
    AppState& m_state;
    Openers m_openers;
    SessionListModel m_sessions;
};

} // namespace tegu
