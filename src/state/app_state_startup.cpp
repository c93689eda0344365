// What the initialiser does after loading: the built-in tools and search engines completed
// against their catalogues, a first open session, the screenshot migration, the delayed MCP
// reconnection and the observer of new agent sessions.

#include "platform/dispatch.h"
#include "platform/notification_hub.h"
#include "state/app_state.h"
#include "state/app_state_p.h"
#include "state/json_codec.h"
#include "state/service_registry.h"
#include "state/tools_config.h"

#include <QHash>
#include <QMetaType>
#include <QSet>

namespace tegu {

namespace {

struct BuiltInTool {
    const char* id;
    bool isEnabled;
    bool isDefaultEnabled;
    std::optional<qint64> maxContentLength = std::nullopt;
    std::optional<qint64> screenshotWidth = std::nullopt;
    std::optional<qint64> screenshotHeight = std::nullopt;
    std::optional<double> replaceSimilarity = std::nullopt;
};

// The nine built-in tools in the order every installation lists them.
const BuiltInTool kBuiltInTools[] = {
    {"web-search", true, true},
    {"web-content", true, true, 5000},
    {"web-screenshot", true, true, std::nullopt, 1024, 768},
    {"system-notification", true, true},
    {"skills", true, false},
    {"todo_write", true, false},
    {"cmd-execute", true, false},
    {"memory-update", true, false, std::nullopt, std::nullopt, std::nullopt, 0.9},
    {"delegate-to-subagent", true, true},
};

Tool defaultTool(const BuiltInTool& entry)
{
    Tool tool;
    tool.id = QString::fromLatin1(entry.id);
    // A catalogue without the entry gives empty texts.
    if (const auto info = ToolsConfig::toolInfo(tool.id)) {
        tool.name = info->name;
        tool.description = info->cnDescription;
    }
    tool.isEnabled = entry.isEnabled;
    tool.isDefaultEnabled = entry.isDefaultEnabled;
    tool.maxContentLength = entry.maxContentLength;
    tool.screenshotWidth = entry.screenshotWidth;
    tool.screenshotHeight = entry.screenshotHeight;
    tool.replaceSimilarity = entry.replaceSimilarity;
    tool.source = Tool::ToolSource::builtin();
    tool.requireConfirmation = false;
    tool.attrs = std::nullopt;
    return tool;
}

} // namespace

void AppState::completeStartUp()
{
    // Built-in tools, then search engines.
    mergeBuiltInTools();
    mergeSearchEngines();

    // An open session.
    if (m_sessions.empty()) {
        createNewSession();
        if (!m_sessions.empty())
            setCurrentSessionId(m_sessions.front()->session.id);
    } else if (!m_currentSessionId) {
        setCurrentSessionId(m_sessions.front()->session.id);
    }

    migrateScreenshotsToCache();

    // One second later, once the window is up; dropped when this object is gone.
    postAfter(1000, this, [] {
        if (MCPServiceInterface* mcp = ServiceRegistry::mcp)
            mcp->autoReconnectMCPServices();
    });

    // For the life of this object.
    NotificationHub::instance().observe(kACPSessionCreatedNotification, this,
                                        [this](const QVariantMap& userInfo) { handleACPSessionCreated(userInfo); });
}

void AppState::mergeBuiltInTools()
{
    QList<Tool> result;
    result.reserve(std::size(kBuiltInTools));
    if (m_tools.isEmpty()) {
        for (const BuiltInTool& entry : kBuiltInTools)
            result.append(defaultTool(entry));
        setTools(std::move(result));
        return;
    }
    // A later stored record with the same id wins.
    QHash<QString, Tool> stored;
    for (const Tool& tool : std::as_const(m_tools))
        stored.insert(tool.id, tool);
    for (const BuiltInTool& entry : kBuiltInTools) {
        const QString id = QString::fromLatin1(entry.id);
        const auto it = stored.find(id);
        if (it != stored.end()) {
            result.append(*it);
            stored.erase(it);
        } else {
            result.append(defaultTool(entry));
        }
    }
    // What is left (MCP tools, unknown ids) is dropped: connected services add theirs again.
    setTools(std::move(result));
}

void AppState::mergeSearchEngines()
{
    const QList<SearchEngine>& defaults = SearchEngine::defaultEngines();
    if (m_searchEngines.isEmpty()) {
        setSearchEngines(defaults);
        return;
    }
    QSet<QString> defaultIds;
    for (const SearchEngine& engine : defaults)
        defaultIds.insert(engine.id);
    QList<SearchEngine> custom;
    QHash<QString, bool> enabled;
    for (const SearchEngine& engine : std::as_const(m_searchEngines)) {
        if (!defaultIds.contains(engine.id))
            custom.append(engine);
        enabled.insert(engine.id, engine.isEnabled);
    }
    QList<SearchEngine> result;
    result.reserve(defaults.size() + custom.size());
    for (const SearchEngine& engine : defaults) {
        const auto it = enabled.constFind(engine.id);
        if (it == enabled.cend()) {
            result.append(engine);
            continue;
        }
        // Of a stored default engine only the switch survives.
        SearchEngine kept;
        kept.id = engine.id;
        kept.name = engine.name;
        kept.engineType = engine.engineType;
        kept.isEnabled = *it;
        kept.baseURL = std::nullopt;
        kept.apiToken = std::nullopt;
        result.append(kept);
    }
    result.append(custom);
    setSearchEngines(std::move(result));
}

void AppState::handleACPSessionCreated(const QVariantMap& userInfo)
{
    if (userInfo.isEmpty())
        return;
    // The whole map must be texts.
    for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
        if (it.value().metaType().id() != QMetaType::QString)
            return;
    const auto sessionText = userInfo.constFind(QStringLiteral("sessionId"));
    const auto acpText = userInfo.constFind(QStringLiteral("acpSessionId"));
    if (sessionText == userInfo.cend() || acpText == userInfo.cend())
        return;
    const auto sessionId = json::parseUuid(sessionText->toString());
    if (!sessionId)
        return;
    const QString acpSessionId = acpText->toString();
    if (modifySession(*sessionId, SessionChange::fields, [&](ChatSession& s) { s.acpSessionId = acpSessionId; }))
        saveData();
}

} // namespace tegu
