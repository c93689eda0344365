#pragma once
// The website connections page: a card per stored connection (its address, whether it is
// connected and since when), connecting through the login dialog of the persistent web
// profile, disconnecting and removing; and the add dialog's address. Removing a connection
// also clears what its login left in the web profile.

#include "state/memory_records.h"
#include "views/settings/row_list_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
class WebConnectionService;

class ConnectionsSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ConnectionsSettingsModel)
    Q_PROPERTY(tegu::RowListModel* connections READ connections CONSTANT)
    Q_PROPERTY(bool hasConnections READ hasConnections NOTIFY connectionsChanged)
    Q_PROPERTY(QString connectionDomain READ connectionDomain WRITE setConnectionDomain NOTIFY formChanged)
    Q_PROPERTY(bool showingAddConnection READ showingAddConnection WRITE setShowingAddConnection NOTIFY formChanged)
    Q_PROPERTY(QString loginConnectionId READ loginConnectionId NOTIFY loginChanged)

public:
    // Opens the login dialog of a stored connection; false when none could be opened. The
    // dialog reports its end through `closed`.
    using LoginOpener = std::function<bool(const QUuid& id, std::function<void()> closed)>;

    // login: how the login dialog opens; the web subsystem's dialog when none is given.
    // web: who clears a removed connection's site data; the application's when none is given.
    ConnectionsSettingsPage(AppState& state, LoginOpener login = {}, WebConnectionService* web = nullptr,
                    QObject* parent = nullptr);
    explicit ConnectionsSettingsPage(QObject* parent = nullptr);

    // id, domain, isConnected, showsTime, timeText ("上次连接: 2026-01-02 03:04:05").
    RowListModel* connections() { return &m_connections; }
    bool hasConnections() const;
    QString connectionDomain() const { return m_domain; }
    void setConnectionDomain(const QString& domain);
    bool showingAddConnection() const { return m_showingAdd; }
    void setShowingAddConnection(bool on);
    // The connection whose login dialog is open; empty when none is.
    QString loginConnectionId() const;

    // The add dialog's "添加": adds a connection when the address is not empty (as typed),
    // then empties the address and closes; "取消" empties and closes.
    Q_INVOKABLE void saveWebsiteConnection();
    Q_INVOKABLE void cancelAddConnection();
    // Opens the login dialog; its "完成连接" stores the capture on the connection.
    Q_INVOKABLE void connectWebsite(const QString& id);
    Q_INVOKABLE void disconnectWebsite(const QString& id);
    // Removes every connection with this id and saves; the profile forgets its site's
    // cookies and local storage unless another remaining connection is of the same origin.
    Q_INVOKABLE void deleteConnection(const QString& id);

    // "yyyy-MM-dd HH:mm:ss" in the local time zone.
    static QString connectionTimeText(const QDateTime& time);

signals:
    void connectionsChanged();
    void formChanged();
    void loginChanged();
    // The site data of a removed connection is gone from the web profile.
    void siteDataRemoved(const QString& domain);

private:
    void refresh();

    AppState& m_state;
    LoginOpener m_login;
    WebConnectionService* m_web;
    QString m_domain;
    bool m_showingAdd = false;
    std::optional<QUuid> m_loginId;
    RowListModel m_connections;
};

} // namespace tegu
