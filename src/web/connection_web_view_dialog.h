#pragma once
// The login dialog of a website connection: the user signs in to the site in a browser
// view of the persistent profile, then "完成连接" captures the site's cookies and the
// page's local storage and hands them to the owner.

#include <QDialog>
#include <QMap>
#include <QNetworkCookie>
#include <QPointer>
#include <functional>

#include "state/memory_records.h"

class QWebEngineView;

namespace tegu {

class AppState;
class WebConnectionService;
class WebPageHost;

// What the dialog holds: its view once made, and the last capture.
class WebViewManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    QPointer<QWebEngineView> webView;
    QList<QNetworkCookie> cookies;
    QMap<QString, QString> localStorage;
signals:
    void captured();
};

class ConnectionWebViewDialog : public QDialog {
    Q_OBJECT
public:
    using OnComplete = std::function<void(const QList<QNetworkCookie>& cookies, const QMap<QString, QString>& localStorage)>;

    ConnectionWebViewDialog(const WebsiteConnection& connection, WebPageHost& host, WebConnectionService& service,
                            OnComplete onComplete, std::function<void()> onCancel, QWidget* parent = nullptr);

    WebViewManager* webViewManager() const { return m_manager; }
    // The "完成连接" button's action: capture, then report.
    void capture();

    // Opens the dialog for the stored connection `id`: completion stores the capture through
    // AppState::connectWebsite and closes the dialog; cancel closes it. Nothing when no
    // stored connection has that id.
    static ConnectionWebViewDialog* openFor(AppState& state, const QUuid& id, WebPageHost& host,
                                            WebConnectionService& service, QWidget* parent = nullptr);

private:
    WebsiteConnection m_connection;
    WebConnectionService& m_service;
    OnComplete m_onComplete;
    std::function<void()> m_onCancel;
    WebViewManager* m_manager;
};

} // namespace tegu
