// Tools and search engines (the built-in ones completed against their catalogues at start),
// website connections and the network proxy.

#include "state/tool_manager.h"

#include "state/tools_config.h"

#include <algorithm>

namespace tegu {

namespace {

// One row of the table below. Rows are filled by position, so the field order matters: a row that
// sets only replaceSimilarity must spell out the three empty values before it. An empty optional
// means the tool starts without that setting.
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

// Makes the record of a built-in tool with no stored one: switches and limits come from the table
// row, name and description from ToolsConfig under the same id.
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

// An absent isEnabled leaves the engine's switch as it was.
void ToolManager::setSearchEngineEnabled(const QString& id, std::optional<bool> isEnabled)
{
    m_state.modifyById(m_state.m_searchEngines, AppState::ListKey::searchEngines, id, [&](SearchEngine& engine) {
        if (isEnabled)
            engine.isEnabled = *isEnabled;
    });
}

// Default engines cannot be deleted: the call returns before the list is touched or saved.
// mergeSearchEngines would put a missing one back at the next start anyway.
void ToolManager::deleteSearchEngine(const QString& id)
{
    const QList<SearchEngine>& protectedEngines = SearchEngine::defaultEngines();
    if (std::any_of(protectedEngines.cbegin(), protectedEngines.cend(),
                    [&](const SearchEngine& e) { return e.id == id; }))
        return;
    m_state.m_searchEngines.removeIf([&](const SearchEngine& e) { return e.id == id; });
    m_state.listChangedAndSaved(AppState::ListKey::searchEngines);
}

// A partial update: a setting left empty in the change keeps its current value. An optional limit
// can therefore be replaced here but not cleared back to empty.
void ToolManager::updateTool(const QString& id, const AppState::ToolSettingsChange& change)
{
    m_state.modifyById(m_state.m_tools, AppState::ListKey::tools, id, [&](Tool& tool) {
        if (change.requireConfirmation)
            tool.requireConfirmation = *change.requireConfirmation;
        if (change.isEnabled)
            tool.isEnabled = *change.isEnabled;
        if (change.isDefaultEnabled)
            tool.isDefaultEnabled = *change.isDefaultEnabled;
        if (change.maxContentLength)
            tool.maxContentLength = change.maxContentLength;
        if (change.screenshotWidth)
            tool.screenshotWidth = change.screenshotWidth;
        if (change.screenshotHeight)
            tool.screenshotHeight = change.screenshotHeight;
        if (change.replaceSimilarity)
            tool.replaceSimilarity = change.replaceSimilarity;
        // An attribute is written only when both its name and its value are given.
        if (change.attributeName && change.attributeValue) {
            // defaultTool leaves attrs empty, so the container has to exist before the first
            // insert.
            if (!tool.attrs)
                tool.attrs.emplace();
            tool.attrs->insert(*change.attributeName, *change.attributeValue);
        }
    });
}

// The new record starts disconnected, without cookies or a connection time; connectWebsite fills
// these in later by id.
void ToolManager::addWebsiteConnection(const QString& domain)
{
    WebsiteConnection connection;
    connection.id = QUuid::createUuid();
    connection.domain = domain;
    connection.isConnected = false;
    connection.createdAt = QDateTime::currentDateTimeUtc();
    m_state.m_websiteConnections.append(std::move(connection));
    m_state.listChangedAndSaved(AppState::ListKey::websiteConnections);
}

// Cookies and local storage replace the earlier ones whole; nothing is merged with a previous
// connection.
void ToolManager::connectWebsite(const QUuid& id, const QList<QNetworkCookie>& cookies,
                                 const QMap<QString, QString>& localStorage)
{
    m_state.modifyById(m_state.m_websiteConnections, AppState::ListKey::websiteConnections, id,
                       [&](WebsiteConnection& connection) {
                           connection.cookies = cookies;
                           connection.localStorage = localStorage;
                           connection.isConnected = true;
                           connection.lastConnectionTime = QDateTime::currentDateTimeUtc();
                       });
}

// Clears what connectWebsite wrote but keeps the record with its id, domain and creation time, so
// the same id can be connected again.
void ToolManager::disconnectWebsite(const QUuid& id)
{
    m_state.modifyById(m_state.m_websiteConnections, AppState::ListKey::websiteConnections, id,
                       [](WebsiteConnection& connection) {
                           connection.cookies.clear();
                           connection.localStorage.clear();
                           connection.isConnected = false;
                           connection.lastConnectionTime = std::nullopt;
                       });
}

void ToolManager::updateNetworkProxy(const AppState::NetworkProxyChange& change)
{
    // Work is done on a copy, so the state receives the finished settings in one step.
    NetworkProxy proxy = m_state.m_networkProxy;
    if (change.isEnabled)
        proxy.isEnabled = *change.isEnabled;
    if (change.proxyType)
        proxy.proxyType = *change.proxyType;
    if (change.address) {
        const QString& text = *change.address;
        const QString separator = QStringLiteral("://");
        if (!text.contains(separator)) {
            // "host:port" without a scheme is kept whole as the address.
            proxy.address = text;
        } else if (const QStringList pieces = text.split(separator); pieces.size() == 2) {
            const QString scheme = pieces.at(0).toLower();
            if (scheme == QLatin1String("http"))
                proxy.proxyType = NetworkProxy::ProxyType::http;
            else if (scheme == QLatin1String("https"))
                proxy.proxyType = NetworkProxy::ProxyType::https;
            else if (scheme == QLatin1String("socks5"))
                proxy.proxyType = NetworkProxy::ProxyType::socks5;
            const QString& rest = pieces.at(1);
            if (!rest.contains(QLatin1Char(':'))) {
                proxy.address = rest;
            } else if (const QStringList hostPort = rest.split(QLatin1Char(':')); hostPort.size() == 2) {
                proxy.address = hostPort.at(0);
                proxy.port = hostPort.at(1);
            }
            // Several colons (a bracketed IPv6 host): neither address nor port is taken.
        }
        // "://" more than once: the whole address text is ignored.
    }
    if (change.port)
        proxy.port = *change.port;
    if (change.ignoreList)
        proxy.ignoreList = *change.ignoreList;
    m_state.setNetworkProxy(std::move(proxy));
    m_state.saveData();
}

// Rebuilds the list in table order, taking a stored record whole where there is one and the
// default elsewhere. Stored cmd-execute, then web-search, gives the stored web-search first, the
// stored cmd-execute seventh and defaults in the other seven places.
void ToolManager::mergeBuiltInTools()
{
    QList<Tool> result;
    result.reserve(std::size(kBuiltInTools));
    if (m_state.m_tools.isEmpty()) {
        for (const BuiltInTool& entry : kBuiltInTools)
            result.append(defaultTool(entry));
        m_state.setTools(std::move(result));
        return;
    }
    // A later stored record with the same id wins.
    QHash<QString, Tool> stored;
    for (const Tool& tool : std::as_const(m_state.m_tools))
        stored.insert(tool.id, tool);
    for (const BuiltInTool& entry : kBuiltInTools) {
        const QString id = QString::fromLatin1(entry.id);
        const auto it = stored.find(id);
        if (it != stored.end()) {
            result.append(*it);
            // Taken records leave the hash, so what remains at the end is exactly what no table
            // row claimed.
            stored.erase(it);
        } else {
            result.append(defaultTool(entry));
        }
    }
    // What is left (MCP tools, unknown ids) is dropped: connected services add theirs again.
    m_state.setTools(std::move(result));
}

// Puts the default engines first, in their own order, then the custom ones in stored order. With
// defaults A and B and a stored list of X, then B switched off, the result is A as shipped, B
// switched off, X.
void ToolManager::mergeSearchEngines()
{
    const QList<SearchEngine>& defaults = SearchEngine::defaultEngines();
    if (m_state.m_searchEngines.isEmpty()) {
        m_state.setSearchEngines(defaults);
        return;
    }
    QSet<QString> defaultIds;
    for (const SearchEngine& engine : defaults)
        defaultIds.insert(engine.id);
    QList<SearchEngine> custom;
    QHash<QString, bool> enabled;
    for (const SearchEngine& engine : std::as_const(m_state.m_searchEngines)) {
        // An id outside the defaults marks a custom engine, which is carried over whole, its
        // address and token included.
        if (!defaultIds.contains(engine.id))
            custom.append(engine);
        // Custom ids land here as well but are not looked up; for a default id stored twice the
        // later switch wins.
        enabled.insert(engine.id, engine.isEnabled);
    }
    QList<SearchEngine> result;
    result.reserve(defaults.size() + custom.size());
    for (const SearchEngine& engine : defaults) {
        const auto it = enabled.constFind(engine.id);
        if (it == enabled.cend()) {
            // A default that was not stored yet is added with its own switch.
            result.append(engine);
            continue;
        }
        // Of a stored default engine only the switch survives.
        SearchEngine kept;
        // Name and type are taken from the current defaults, so a change there reaches existing
        // installations, while a stored base URL or token is not carried over.
        kept.id = engine.id;
        kept.name = engine.name;
        kept.engineType = engine.engineType;
        kept.isEnabled = *it;
        kept.baseURL = std::nullopt;
        kept.apiToken = std::nullopt;
        result.append(kept);
    }
    result.append(custom);
    m_state.setSearchEngines(std::move(result));
}

} // namespace tegu
