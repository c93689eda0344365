/*
 * Gives QML the state of the sidebar and turns its clicks, which carry a session id as text, into
 * calls on the application state or on the opener callbacks. menuFor picks the items for a
 * session, contextMenu hands them out as maps, and the action string of the clicked item returns
 * through trigger. Those strings tie menuFor and trigger together: one changed on a single side
 * leaves an item that does nothing.
 */
#include "views/chat/session_sidebar.h"

#include "state/app_state.h"
#include "state/session_manager.h"

namespace tegu {

SessionSidebar::SessionSidebar(AppState& state, Openers openers, QObject* parent)
    : QObject(parent), m_state(state), m_openers(std::move(openers)), m_sessions(state)
{
    // One signal serves both sources, so backgroundColor and compact are read again together
    // whichever of the two changed.
    connect(&state, &AppState::themeChanged, this, &SessionSidebar::appearanceChanged);
    connect(&state, &AppState::uiModeChanged, this, &SessionSidebar::appearanceChanged);
}

QColor SessionSidebar::backgroundColor() const
{
    if (m_state.theme() == AppState::Theme::dark)
        return QColor(0x2A, 0x2A, 0x2A);
    QColor grey(Qt::gray);
    grey.setAlphaF(0.05f);
    return grey;
}

bool SessionSidebar::compact() const { return m_state.uiMode() == UIMode::compact; }

QList<SessionSidebar::MenuItem> SessionSidebar::menuFor(const ChatSession& session)
{
    QList<MenuItem> items;
    items << MenuItem{false, QStringLiteral("配置聊天"), QStringLiteral("gear"), QStringLiteral("configure")};
    // An ordinary session gets seven entries, the divider included; a group chat gets five, as it
    // cannot be converted a second time.
    if (!session.isGroupChat) {
        items << MenuItem{false, QStringLiteral("保存为动作"), QStringLiteral("bolt.fill"), QStringLiteral("saveAsAction")};
        items << MenuItem{false, QStringLiteral("开启群聊模式"), QStringLiteral("person.2"), QStringLiteral("groupChat")};
    }
    items << MenuItem{true};
    if (session.isPinned)
        items << MenuItem{false, QStringLiteral("取消置顶"), QStringLiteral("pin.slash"), QStringLiteral("unpin")};
    else
        items << MenuItem{false, QStringLiteral("置顶"), QStringLiteral("pin"), QStringLiteral("pin")};
    items << MenuItem{false, QStringLiteral("删除聊天"), QStringLiteral("trash"), QStringLiteral("delete")};
    items << MenuItem{false, QStringLiteral("删除下面的会话"), QStringLiteral("trash.fill"), QStringLiteral("deleteBelow")};
    return items;
}

QVariantList SessionSidebar::contextMenu(const QString& sessionId) const
{
    QVariantList list;
    // An id that finds no session gives an empty list rather than a menu whose actions have no
    // target.
    const ChatSession* s = m_state.findSession(QUuid::fromString(sessionId));
    if (!s)
        return list;
    for (const MenuItem& i : menuFor(*s))
        list << QVariantMap{{QStringLiteral("divider"), i.divider}, {QStringLiteral("title"), i.title},
                            {QStringLiteral("symbol"), i.symbol},   {QStringLiteral("action"), i.action}};
    return list;
}

// Five actions need only the id and return before a session is looked up. The two dialog actions
// need the session itself. An unknown action, or one whose opener was not set, ends without
// effect.
void SessionSidebar::trigger(const QString& action, const QString& sessionId)
{
    const QUuid id = QUuid::fromString(sessionId);
    if (action == QLatin1String("groupChat"))
        return m_state.convertToGroupChat(id);
    if (action == QLatin1String("pin"))
        return m_state.pinSession(id);
    if (action == QLatin1String("unpin"))
        return m_state.unpinSession(id);
    if (action == QLatin1String("delete"))
        return m_state.deleteSession(id);
    if (action == QLatin1String("deleteBelow"))
        return m_state.deleteSessionsBelow(id);
    // the dialogs open on a copy of the session as it is now
    const ChatSession* s = m_state.findSession(id);
    if (!s)
        return;
    // The copy lives until trigger returns, so an opener that needs the session for longer has to
    // keep its own. A reference into the state's sessions could go stale if the opener changed
    // them.
    const ChatSession copy = *s;
    if (action == QLatin1String("configure") && m_openers.openConfig)
        m_openers.openConfig(copy);
    else if (action == QLatin1String("saveAsAction") && m_openers.openSaveAsAction)
        m_openers.openSaveAsAction(copy);
}

void SessionSidebar::selectSession(const QString& sessionId)
{
    SessionManager::openSession(m_state, QUuid::fromString(sessionId));
    emit sessionChosen();
}

void SessionSidebar::newChat() { SessionManager::createNewSessionShownAtOnce(m_state); }

QString SessionSidebar::agentButtonHelp() const
{
    // The answer stays the same for the life of the object, since the openers are set only in the
    // constructor; the property is declared constant on that ground.
    return agentSelectorAvailable() ? QStringLiteral("选择智能体开始聊天") : QStringLiteral("选择智能体开始聊天（暂未开放）");
}

void SessionSidebar::openAgentSelector()
{
    // Calling an empty std::function throws, so an opener that was left unset is tested for and
    // the click does nothing.
    if (m_openers.openAgentSelector)
        m_openers.openAgentSelector();
}

void SessionSidebar::openSearch()
{
    if (m_openers.openSearch)
        m_openers.openSearch();
}

} // namespace tegu
