// Search engines, tool settings, website connections and the network proxy.

#include "state/app_state.h"

#include <algorithm>

namespace tegu {

// Stops at the first engine whose id matches. An empty isEnabled leaves the flag as it is, yet the
// list is still marked, signalled and saved; an unknown id does none of the three.
void AppState::setSearchEngineEnabled(const QString& id, std::optional<bool> isEnabled)
{
    for (SearchEngine& engine : m_searchEngines) {
        if (engine.id != id)
            continue;
        if (isEnabled)
            engine.isEnabled = *isEnabled;
        markListChanged(ListKey::searchEngines);
        // A directly connected slot runs inside this emit, so the change has to be in place before
        // it. The list methods below keep the same order: change, mark, signal, save.
        emit searchEnginesChanged();
        saveData();
        return;
    }
}

void AppState::deleteSearchEngine(const QString& id)
{
    // Engines whose id is in the default catalogue cannot be deleted: the call returns before the
    // list is touched, without a signal or a save.
    const QList<SearchEngine>& protectedEngines = SearchEngine::defaultEngines();
    if (std::any_of(protectedEngines.cbegin(), protectedEngines.cend(),
                    [&](const SearchEngine& e) { return e.id == id; }))
        return;
    m_searchEngines.removeIf([&](const SearchEngine& e) { return e.id == id; });
    markListChanged(ListKey::searchEngines);
    emit searchEnginesChanged();
    saveData();
}

void AppState::updateTool(const QString& id, const ToolSettingsChange& change)
{
    const auto it = std::find_if(m_tools.begin(), m_tools.end(), [&](const Tool& t) { return t.id == id; });
    if (it == m_tools.end())
        return;
    Tool& tool = *it;
    if (change.requireConfirmation)
        tool.requireConfirmation = *change.requireConfirmation;
    if (change.isEnabled)
        tool.isEnabled = *change.isEnabled;
    if (change.isDefaultEnabled)
        tool.isDefaultEnabled = *change.isDefaultEnabled;
    // From here on the optional itself is assigned, and only when it holds a value. This method
    // can therefore set a limit but cannot reset one to empty.
    if (change.maxContentLength)
        tool.maxContentLength = change.maxContentLength;
    if (change.screenshotWidth)
        tool.screenshotWidth = change.screenshotWidth;
    if (change.screenshotHeight)
        tool.screenshotHeight = change.screenshotHeight;
    if (change.replaceSimilarity)
        tool.replaceSimilarity = change.replaceSimilarity;
    // Needs both halves: a name without a value, or a value without a name, changes nothing. The
    // attribute map is created when the first pair arrives.
    if (change.attributeName && change.attributeValue) {
        if (!tool.attrs)
            tool.attrs.emplace();
        tool.attrs->insert(*change.attributeName, *change.attributeValue);
    }
    markListChanged(ListKey::tools);
    emit toolsChanged();
    saveData();
}

// Domains are not compared, so adding one twice gives two entries, told apart by their fresh ids.
// The new entry holds no cookies until connectWebsite finds it by id.
void AppState::addWebsiteConnection(const QString& domain)
{
    WebsiteConnection connection;
    connection.id = QUuid::createUuid();
    connection.domain = domain;
    connection.isConnected = false;
    connection.createdAt = QDateTime::currentDateTimeUtc();
    m_websiteConnections.append(std::move(connection));
    markListChanged(ListKey::websiteConnections);
    emit websiteConnectionsChanged();
    saveData();
}

void AppState::connectWebsite(const QUuid& id, const QList<QNetworkCookie>& cookies,
                              const QMap<QString, QString>& localStorage)
{
    for (WebsiteConnection& connection : m_websiteConnections) {
        if (connection.id != id)
            continue;
        // Both stores are replaced whole, not merged: a cookie missing from the new list is gone
        // afterwards.
        connection.cookies = cookies;
        connection.localStorage = localStorage;
        connection.isConnected = true;
        connection.lastConnectionTime = QDateTime::currentDateTimeUtc();
        markListChanged(ListKey::websiteConnections);
        emit websiteConnectionsChanged();
        saveData();
        return;
    }
}

void AppState::disconnectWebsite(const QUuid& id)
{
    for (WebsiteConnection& connection : m_websiteConnections) {
        if (connection.id != id)
            continue;
        // Drops the session data but keeps the entry with its id, domain and creation time, so
        // connectWebsite can fill it again.
        connection.cookies.clear();
        connection.localStorage.clear();
        connection.isConnected = false;
        connection.lastConnectionTime = std::nullopt;
        markListChanged(ListKey::websiteConnections);
        emit websiteConnectionsChanged();
        saveData();
        return;
    }
}

void AppState::updateNetworkProxy(const NetworkProxyChange& change)
{
    // The edits go to a copy, so setNetworkProxy receives one finished value. Their order decides
    // conflicts: a known scheme inside the address overrides proxyType, and a separate port
    // overrides the one inside the address. Scheme socks5, host gw and port 1080 in the address
    // with a change.port of 7890 end as socks5, gw, 7890.
    NetworkProxy proxy = m_networkProxy;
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
            // Compared in lower case, so "SOCKS5" is recognised. Another scheme leaves the type
            // alone, while host and port are still taken from the rest.
            const QString scheme = pieces.at(0).toLower();
            if (scheme == QLatin1String("http"))
                proxy.proxyType = NetworkProxy::ProxyType::http;
            else if (scheme == QLatin1String("https"))
                proxy.proxyType = NetworkProxy::ProxyType::https;
            else if (scheme == QLatin1String("socks5"))
                proxy.proxyType = NetworkProxy::ProxyType::socks5;
            const QString& rest = pieces.at(1);
            if (!rest.contains(QLatin1Char(':'))) {
                // Without a colon there is no port to take, so the port already stored stays in
                // use.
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
    setNetworkProxy(std::move(proxy));
    saveData();
}

} // namespace tegu
