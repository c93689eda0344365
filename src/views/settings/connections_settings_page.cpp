/*
 * Turns the stored website connections into list rows and carries out what the user does with
 * them. AppState owns the records: its websiteConnectionsChanged signal leads to refresh, which
 * rebuilds the rows, so connecting, disconnecting and deleting don't edit rows themselves. The add
 * dialog's address and visibility live here and share one signal, formChanged. m_loginId marks the
 * one login in progress, from the moment the dialog is requested until its closed callback runs.
 * Callbacks that may outlive the page hold it through a QPointer.
 */
#include "views/settings/connections_settings_page.h"

#include "platform/text.h"
#include "state/app_state.h"
#include "state/save_policy.h"
#include "views/settings/settings_view_model.h"
#include "web/connection_web_view_dialog.h"
#include "web/web_connection_service.h"
#include "web/web_services.h"

#include <QVariantMap>

namespace tegu {

namespace {
// The web subsystem's login dialog on the application's persistent profile.
bool openLoginDialog(AppState& state, const QUuid& id, std::function<void()> closed)
{
    if (!WebServices::host || !WebServices::connections)
        return false;
    // openFor may give no dialog for the id. The false returned then tells connectWebsite to drop
    // the login it has just marked.
    ConnectionWebViewDialog* dialog =
        ConnectionWebViewDialog::openFor(state, id, *WebServices::host, *WebServices::connections);
    if (!dialog)
        return false;
    // Tied to destruction rather than to a button, so the callback runs however the dialog ends.
    QObject::connect(dialog, &QObject::destroyed, [closed = std::move(closed)] { closed(); });
    return true;
}
} // namespace

ConnectionsSettingsPage::ConnectionsSettingsPage(AppState& state, LoginOpener login, WebConnectionService* web, QObject* parent)
    : QObject(parent), m_state(state), m_login(std::move(login)), m_web(web)
{
    // The default opener captures the state and not the page, so it stays independent of this
    // object's lifetime.
    if (!m_login) {
        AppState* s = &m_state;
        m_login = [s](const QUuid& id, std::function<void()> closed) { return openLoginDialog(*s, id, std::move(closed)); };
    }
    connect(&m_state, &AppState::websiteConnectionsChanged, this, &ConnectionsSettingsPage::refresh);
    // The signal reports later changes only, so the first rows are filled here.
    refresh();
}

ConnectionsSettingsPage::ConnectionsSettingsPage(QObject* parent) : ConnectionsSettingsPage(SettingsViewModel::appState(), {}, nullptr, parent) {}

QString ConnectionsSettingsPage::connectionTimeText(const QDateTime& time)
{
    return text::formatDateTime(time);
}

void ConnectionsSettingsPage::refresh()
{
    m_connections.setRecords(m_state.websiteConnections(), [](const WebsiteConnection& connection) {
        // Only a connected record shows its time, whatever one stores.
        const bool showsTime = connection.isConnected && connection.lastConnectionTime.has_value();
        return QVariantMap{
            {QStringLiteral("id"), connection.id.toString(QUuid::WithoutBraces)},
            {QStringLiteral("domain"), connection.domain},
            {QStringLiteral("isConnected"), connection.isConnected},
            {QStringLiteral("showsTime"), showsTime},
            {QStringLiteral("timeText"),
             showsTime ? QStringLiteral("上次连接: ") + connectionTimeText(*connection.lastConnectionTime) : QString()},
        };
    });
    // The list model is a CONSTANT property and keeps its identity; this signal makes bindings
    // read hasConnections again.
    emit connectionsChanged();
}

bool ConnectionsSettingsPage::hasConnections() const { return !m_state.websiteConnections().isEmpty(); }

void ConnectionsSettingsPage::setConnectionDomain(const QString& domain)
{
    if (m_domain == domain)
        return;
    m_domain = domain;
    emit formChanged();
}

void ConnectionsSettingsPage::setShowingAddConnection(bool on)
{
    if (m_showingAdd == on)
        return;
    m_showingAdd = on;
    emit formChanged();
}

QString ConnectionsSettingsPage::loginConnectionId() const
{
    return m_loginId ? m_loginId->toString(QUuid::WithoutBraces) : QString();
}

void ConnectionsSettingsPage::saveWebsiteConnection()
{
    // Not trimmed: an address of spaces is stored as typed.
    if (!m_domain.isEmpty())
        m_state.addWebsiteConnection(m_domain);
    // Runs for an empty address too, so the dialog closes whether or not a connection was added.
    cancelAddConnection();
}

void ConnectionsSettingsPage::cancelAddConnection()
{
    m_domain.clear();
    m_showingAdd = false;
    emit formChanged();
}

void ConnectionsSettingsPage::connectWebsite(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    if (m_loginId)
        return; // one login dialog at a time
    QPointer<ConnectionsSettingsPage> self(this);
    // Set before the opener runs, so a dialog that ends within the call already finds its id to
    // clear. No signal goes out until the dialog is known to be open.
    m_loginId = uuid;
    const bool opened = m_login(uuid, [self, uuid] {
        // The page may be gone by the time the dialog ends, and the id must still be the one this
        // callback was made for.
        if (self && self->m_loginId == uuid) {
            self->m_loginId.reset();
            emit self->loginChanged();
        }
    });
    if (!opened)
        m_loginId.reset(); // a connection removed meanwhile: no dialog
    else
        emit loginChanged();
}

void ConnectionsSettingsPage::disconnectWebsite(const QString& id) { m_state.disconnectWebsite(QUuid::fromString(id)); }

void ConnectionsSettingsPage::deleteConnection(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    QList<WebsiteConnection> connections = m_state.websiteConnections();
    // The removed records are kept aside because their domains are needed after the state has
    // forgotten them.
    QList<WebsiteConnection> removed;
    connections.removeIf([&](const WebsiteConnection& c) {
        if (c.id != uuid)
            return false;
        removed.append(c);
        return true;
    });
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setWebsiteConnections(connections); });

    // An injected service wins; the application's is looked up at each call, so it may appear
    // after the page was made. Without either, the removal of the records still stands.
    WebConnectionService* web = m_web ? m_web : WebServices::connections;
    if (!web)
        return;
    for (const WebsiteConnection& gone : removed) {
        const QString origin = WebConnectionService::originOf(gone.domain);
        // Compares with the connections that remain. If two have the same origin and one is
        // deleted, the other still needs the cookies, so nothing is cleared. An empty origin never
        // counts as shared.
        const bool shared = std::any_of(connections.cbegin(), connections.cend(), [&](const WebsiteConnection& c) {
            return !origin.isEmpty() && WebConnectionService::originOf(c.domain) == origin;
        });
        if (shared)
            continue;
        QPointer<ConnectionsSettingsPage> self(this);
        // The domain is captured by value, since the list it comes from ends with this method
        // while the callback may run later.
        web->removeSiteData(gone, [self, domain = gone.domain] {
            if (self)
                emit self->siteDataRemoved(domain);
        });
    }
}

} // namespace tegu
