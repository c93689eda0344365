#pragma once
// The general page: the theme and the main window's layout, the cache folder with the count
// and size of the cached images and the number of statistics records (each cleared after a
// confirmation), the proxy of the model client and the anonymous analytics switch.

#include "platform/result.h"
#include "state/network_proxy.h"
#include "views/settings/settings_page.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tegu {

class AppState;
class CacheManager;

// What the proxy field stands for, as the model client's proxy rule takes it.
struct ProxyAddress {
    NetworkProxy::ProxyType type = NetworkProxy::ProxyType::http;
    QString host;
    QString port; // empty: the kind's default port
    bool operator==(const ProxyAddress&) const = default;
};

// "http://", "https://" or "socks5://", a host, and optionally ":" and a port from 1 to
// 65535; the empty text is no proxy address. Anything else fails with the reason shown
// under the field.
Result<ProxyAddress, QString> parseProxyAddress(const QString& text);
// The stored proxy as the field shows it: "socks5://127.0.0.1:7890"; empty without an address
// and a port.
QString proxyAddressText(const NetworkProxy& proxy);

// Named apart in QML, where GeneralSettingsView is the page drawn over it.
class GeneralSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(GeneralSettingsModel)
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(SettingsPage* rows READ rows CONSTANT)
    Q_PROPERTY(QStringList themeChoices READ themeChoices CONSTANT)
    Q_PROPERTY(QStringList uiModeChoices READ uiModeChoices CONSTANT)
    Q_PROPERTY(int themeIndex READ themeIndex NOTIFY settingsChanged)
    Q_PROPERTY(int uiModeIndex READ uiModeIndex NOTIFY settingsChanged)
    Q_PROPERTY(bool proxyEnabled READ proxyEnabled NOTIFY settingsChanged)
    Q_PROPERTY(QString proxyAddress READ proxyAddress NOTIFY settingsChanged)
    Q_PROPERTY(QString proxyAddressError READ proxyAddressError NOTIFY settingsChanged)
    Q_PROPERTY(QString proxyIgnoreList READ proxyIgnoreList NOTIFY settingsChanged)
    Q_PROPERTY(bool analyticsEnabled READ analyticsEnabled NOTIFY settingsChanged)
    Q_PROPERTY(QString cacheDirectory READ cacheDirectory CONSTANT)
    Q_PROPERTY(QString imageCacheText READ imageCacheText NOTIFY cacheInfoChanged)
    Q_PROPERTY(QString statisticsText READ statisticsText NOTIFY statisticsChanged)
    // The two confirmations "确认清理"; each clear button only raises its flag.
    Q_PROPERTY(bool showClearImageCacheAlert READ showClearImageCacheAlert WRITE setShowClearImageCacheAlert
                   NOTIFY alertsChanged)
    Q_PROPERTY(bool showClearStatsAlert READ showClearStatsAlert WRITE setShowClearStatsAlert NOTIFY alertsChanged)

public:
    // cache: whose folder the figures are of; the application's when none is given.
    GeneralSettingsPage(AppState& state, CacheManager* cache = nullptr, QObject* parent = nullptr);

    SettingsPage* rows() { return &m_rows; }
    QStringList themeChoices() const;
    QStringList uiModeChoices() const;
    int themeIndex() const;
    int uiModeIndex() const;
    bool proxyEnabled() const;
    // The field's text: what is typed while it is refused, else the stored address.
    QString proxyAddress() const;
    // Why the typed address is not taken; empty when it is.
    QString proxyAddressError() const;
    QString proxyIgnoreList() const;
    bool analyticsEnabled() const;
    // The cache root, or "未知".
    QString cacheDirectory() const;
    int imageCacheCount() const { return m_imageCacheCount; }
    // "计算中..." until the figures are read.
    QString imageCacheSize() const { return m_imageCacheSize; }
    // "<count> 个文件，<size>"
    QString imageCacheText() const;
    // "<count> 条记录"
    QString statisticsText() const;

    bool showClearImageCacheAlert() const { return m_showClearImageCacheAlert; }
    void setShowClearImageCacheAlert(bool on);
    bool showClearStatsAlert() const { return m_showClearStatsAlert; }
    void setShowClearStatsAlert(bool on);

    Q_INVOKABLE void chooseTheme(int index);
    Q_INVOKABLE void chooseUiMode(int index);
    Q_INVOKABLE void setProxyEnabled(bool on);
    Q_INVOKABLE void editProxyAddress(const QString& text);
    Q_INVOKABLE void editProxyIgnoreList(const QString& text);
    Q_INVOKABLE void setAnalyticsEnabled(bool on);

    // Each time the page is shown: the fields show the stored values and the figures are read.
    Q_INVOKABLE void appear();
    // Count first, then size.
    Q_INVOKABLE void refreshCacheInfo();
    Q_INVOKABLE void openCacheDirectory();
    // "清理" of the alerts: the clearing, and the alert goes.
    Q_INVOKABLE void clearImageCache();
    Q_INVOKABLE void clearStatistics();

signals:
    void settingsChanged();
    void cacheInfoChanged();
    void statisticsChanged();
    void alertsChanged();

private:
    CacheManager& cache() const;

    AppState& m_state;
    CacheManager* m_cache;
    SettingsPage m_rows;
    int m_imageCacheCount = 0;
    QString m_imageCacheSize;
    bool m_showClearImageCacheAlert = false;
    bool m_showClearStatsAlert = false;
};

} // namespace tegu
