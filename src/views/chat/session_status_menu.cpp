/*
 * Builds the status menu of the current session in two steps. facts collects what the menu depends
 * on from the application state, the cache manager and two callbacks; itemsFor turns that plain
 * record into items without touching any of these sources, so the wording can be tested with
 * made-up values. items runs both steps on each call, and changed tells when to call it again.
 * openFolder and clearMessages ask for the present state instead of relying on what the menu
 * showed.
 */
#include "views/chat/session_status_menu.h"

#include "model_client/context_helpers.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "state/cache_manager.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace tegu {

QString SessionStatusMenu::directoryText(const QString& directory)
{
    QString path = directory;
    // QFileInfo gives an empty file name for a path that ends in a slash, so trailing ones go
    // first. The size test keeps the root "/" from becoming empty.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return QStringLiteral("会话目录：...") + text::graphemeSuffix(QFileInfo(path).fileName(), 6);
}

QString SessionStatusMenu::latencyText(std::optional<qint64> shortest, std::optional<qint64> longest,
                                       std::optional<qint64> average)
{
    // Without an average there are no figures to show. The range appears only when its ends
    // differ: 120, 480 and 300 give "120~480ms(300ms)", while one response of 300 gives just
    // "300ms".
    if (!average)
        return QStringLiteral("延时：-");
    if (shortest && longest && *shortest != *longest)
        return QStringLiteral("延时：%1~%2ms(%3ms)").arg(*shortest).arg(*longest).arg(*average);
    return QStringLiteral("延时：%1ms").arg(*average);
}

QList<SessionStatusMenu::Item> SessionStatusMenu::itemsFor(const Facts& f)
{
    QList<Item> items;
    const Item divider{true};
    // Each optional section brings its own dividers, so leaving one out produces neither two
    // dividers in a row nor one at the top.
    if (f.hasSessionId && f.directory) {
        items << Item{false, QStringLiteral("folder"), directoryText(*f.directory), true, {}, QStringLiteral("openFolder")};
        items << divider;
    }
    // A limit of 0 means unlimited and is put in words; printed as a number it would read as a
    // limit already exceeded.
    const QString limit = f.limit == 0 ? QStringLiteral("无限制") : QString::number(f.limit);
    items << Item{false, QStringLiteral("brain"), QStringLiteral("Token：%1/%2").arg(f.tokens).arg(limit)};
    items << divider;
    items << Item{false, QStringLiteral("wrench.and.screwdriver.fill"),
                  QStringLiteral("调用深度：%1/%2").arg(f.depth).arg(f.maxDepth)};
    if (f.hasSessionId) {
        items << divider;
        items << Item{false, QStringLiteral("speedometer"), latencyText(f.shortest, f.longest, f.average)};
        items << divider;
    }
    if (f.agentStatus) {
        // Tested on the full text, before it is shortened. The wording itself is the signal: a
        // status that begins differently gets the hourglass, so this phrase has to match the one
        // its source writes.
        const bool done = f.agentStatus->startsWith(QStringLiteral("初始化完成"));
        QString status = text::graphemePrefix(*f.agentStatus, kMaxAgentStatusCharacters);
        // Both sizes count UTF-16 units, so they differ exactly when the prefix cut something off,
        // and only then is the ellipsis added.
        if (status.size() < f.agentStatus->size())
            status += QStringLiteral("…");
        items << Item{false, done ? QStringLiteral("checkmark.circle") : QStringLiteral("hourglass"), status, false,
                      done ? QStringLiteral("green") : QStringLiteral("orange")};
        items << divider;
    }
    items << Item{false, QStringLiteral("arrow.clockwise.square"), QStringLiteral("清空会话消息"), !f.streaming, {},
                  QStringLiteral("clear")};
    return items;
}

SessionStatusMenu::SessionStatusMenu(AppState& state, std::function<std::optional<QString>()> agentStatus,
                                     std::function<bool()> streaming, QObject* parent)
    : QObject(parent), m_state(state), m_agentStatus(std::move(agentStatus)), m_streaming(std::move(streaming)),
      m_watch(state)
{
    // All sources feed the same signal because the items are rebuilt as a whole. A further state
    // value read in facts needs a connection here as well.
    connect(&m_watch, &CurrentSessionWatch::changed, this, &SessionStatusMenu::changed);
    connect(&state, &AppState::modelsChanged, this, &SessionStatusMenu::changed);
    connect(&state, &AppState::maxCallDepthChanged, this, &SessionStatusMenu::changed);
    connect(&state, &AppState::sessionTokenLimitChanged, this, &SessionStatusMenu::changed);
}

SessionStatusMenu::Facts SessionStatusMenu::facts() const
{
    Facts f;
    // The id and the session are fetched separately: the directory and the response times need
    // only the id, while the model and the depth come from the session, which may be null.
    const auto id = m_state.currentSessionId();
    f.hasSessionId = id.has_value();
    if (id)
        f.directory = CacheManager::shared().sessionCacheDirectory(*id);
    const ChatSession* s = m_watch.current();
    // Stays null when there is no session, when it names no model, or when the named model is not
    // in the list; effectiveContextLength is then called with null.
    const AIModel* model = nullptr;
    if (s && s->selectedModelId)
        for (const AIModel& m : m_state.models())
            if (m.id == *s->selectedModelId) {
                model = &m;
                break;
            }
    f.tokens = m_state.currentSessionTokenCount();
    f.limit = effectiveContextLength(model, m_state.sessionTokenLimit());
    f.depth = s ? s->toolDepth.value_or(0) : 0;
    f.maxDepth = m_state.maxCallDepth();
    if (id) {
        const auto stats = m_state.responseTimeStatistics(*id);
        f.shortest = stats.shortest;
        f.longest = stats.longest;
        f.average = stats.mean;
    }
    // Either callback may be empty: the menu then has no agent status, and the session counts as
    // not streaming.
    if (m_agentStatus)
        f.agentStatus = m_agentStatus();
    f.streaming = m_streaming && m_streaming();
    return f;
}

QVariantList SessionStatusMenu::items() const
{
    QVariantList list;
    for (const Item& i : itemsFor(facts()))
        list << QVariantMap{{QStringLiteral("divider"), i.divider}, {QStringLiteral("symbol"), i.symbol},
                            {QStringLiteral("text"), i.text},       {QStringLiteral("enabled"), i.enabled},
                            {QStringLiteral("tint"), i.tint},       {QStringLiteral("action"), i.action}};
    return list;
}

void SessionStatusMenu::openFolder()
{
    // Looked up at the click, so the folder opened belongs to the session that is current now,
    // even if the menu was built for another.
    const auto id = m_state.currentSessionId();
    if (!id)
        return;
    if (const auto dir = CacheManager::shared().sessionCacheDirectory(*id))
        QDesktopServices::openUrl(QUrl::fromLocalFile(*dir));
}

void SessionStatusMenu::clearMessages()
{
    // The menu item is disabled while streaming, but a stream can begin after the items were
    // built, so the click is tested again.
    if (m_streaming && m_streaming())
        return;
    m_state.clearCurrentSessionMessages();
}

} // namespace tegu
