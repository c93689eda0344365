/*
 * Describes the general settings as a list of rows, each bound to a value in AppState, and offers
 * the same values as named properties and methods. Reads and edits go through m_rows by key, so
 * both views share one path to the state. The proxy address is a single text on screen but three
 * stored values: parseProxyAddress splits it and proxyAddressText joins it again. Cache figures
 * are measured on request and kept in members, while the statistics count is read straight from
 * the state.
 */
#include "views/settings/general_settings_page.h"

#include "platform/text.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/proxy_rule.h"
#include "state/save_policy.h"

#include <QRegularExpression>

namespace tegu {

namespace {
// These keys link the rows built in generalRows to the accessors further down; both sides must use
// the same constant.
const QString kTheme = QStringLiteral("theme");
const QString kUiMode = QStringLiteral("uiMode");
const QString kProxyEnabled = QStringLiteral("proxyEnabled");
const QString kProxyAddress = QStringLiteral("proxyAddress");
const QString kProxyIgnoreList = QStringLiteral("proxyIgnoreList");
const QString kAnalytics = QStringLiteral("anonymousAnalytics");

// A field of the stored proxy, read from and written through updateNetworkProxy.
SettingBinding proxySetting(AppState& state, std::function<QVariant(const NetworkProxy&)> get,
                            std::function<void(AppState::NetworkProxyChange&, const QVariant&)> put)
{
    return SettingBinding{
        [&state, get = std::move(get)] { return get(state.networkProxy()); },
        [&state, put = std::move(put)](const QVariant& v) {
            // Each write starts from a fresh change and lets put fill in its own fields, so
            // setting one proxy value doesn't carry old copies of the others along.
            AppState::NetworkProxyChange change;
            put(change, v);
            state.updateNetworkProxy(change);
        },
        &state,
        {QMetaMethod::fromSignal(&AppState::networkProxyChanged)},
    };
}

QList<SettingRow> generalRows(AppState& state)
{
    TextRule address = TextRule::plain();
    address.read = [](const QString& text) -> std::optional<QVariant> {
        // No text is no address and no port; the type stays as it was.
        if (text.isEmpty())
            return QVariant::fromValue(QStringList(3, QString()));
        const auto parsed = parseProxyAddress(text);
        // Text that doesn't parse yields no value, so a half-typed address has nothing to write to
        // the stored proxy.
        if (!parsed)
            return std::nullopt;
        // The order type, host, port is a contract with the address row's setter, which takes them
        // by position.
        return QVariant::fromValue(QStringList{NetworkProxy::rawValue(parsed.value().type), parsed.value().host,
                                               parsed.value().port});
    };
    return {
        SettingRow::choice(QStringLiteral("主题"), kTheme, QStringLiteral("主题"), stateSetting(state, "theme"),
                           enumChoices<AppState::Theme>()),
        SettingRow::choice(QStringLiteral("界面模式"), kUiMode, QStringLiteral("界面模式"),
                           stateSetting(state, "uiMode"), enumChoices<AppState::UIMode>()),
        SettingRow::toggle(QStringLiteral("网络代理"), kProxyEnabled, QStringLiteral("启用"),
                           proxySetting(
                               state, [](const NetworkProxy& p) { return QVariant(p.isEnabled); },
                               [](AppState::NetworkProxyChange& c, const QVariant& v) { c.isEnabled = v.toBool(); })),
        SettingRow::field(QStringLiteral("网络代理"), kProxyAddress, QStringLiteral("代理地址"),
                          proxySetting(
                              state, [](const NetworkProxy& p) { return QVariant(proxyAddressText(p)); },
                              // type, host and port as typed: the port is never left from an earlier text
                              [](AppState::NetworkProxyChange& c, const QVariant& v) {
                                  const QStringList parts = v.toStringList();
                                  // An empty first part names no type, so proxyType carries no
                                  // value and the stored type is kept when the field is cleared.
                                  c.proxyType = NetworkProxy::proxyTypeFromRaw(parts.value(0));
                                  c.address = parts.value(1);
                                  c.port = parts.value(2);
                              }),
                          address, QStringLiteral("例如: socks5://127.0.0.1:7890")),
        SettingRow::field(QStringLiteral("网络代理"), kProxyIgnoreList, QStringLiteral("代理忽略规则"),
                          proxySetting(
                              state, [](const NetworkProxy& p) { return QVariant(p.ignoreList); },
                              [](AppState::NetworkProxyChange& c, const QVariant& v) { c.ignoreList = v.toString(); }),
                          TextRule::plain(), QStringLiteral("例如: localhost, 127.0.0.1, *.local")),
        SettingRow::toggle(QStringLiteral("匿名分析"), kAnalytics, QStringLiteral("启用"),
                           stateSetting(state, "anonymousAnalyticsEnabled")),
    };
}
} // namespace

Result<ProxyAddress, QString> parseProxyAddress(const QString& text)
{
    // No text is a valid state, not an error: it means that no proxy address is set.
    if (text.isEmpty())
        return ProxyAddress{};
    const QString separator = QStringLiteral("://");
    const qsizetype cut = text.indexOf(separator);
    if (cut < 0)
        return makeErr(QStringLiteral("缺少协议：请以 http://、https:// 或 socks5:// 开头"));
    const QString scheme = text.left(cut).toLower();
    // The lookup uses the upper-case form, so the scheme is accepted in any letter case; the
    // message below quotes it as typed.
    const std::optional<NetworkProxy::ProxyType> type = NetworkProxy::proxyTypeFromRaw(scheme.toUpper());
    if (!type)
        return makeErr(QStringLiteral("不支持的协议「%1」：仅支持 http、https 和 socks5").arg(text.left(cut)));
    const QString rest = text.mid(cut + separator.size());
    if (rest.contains(separator))
        return makeErr(QStringLiteral("地址中只能有一个协议"));
    const QStringList hostPort = rest.split(QLatin1Char(':'));
    // More than one colon means several ports or an IPv6 address, and the two can't be told apart
    // here.
    if (hostPort.size() > 2)
        return makeErr(QStringLiteral("地址中只能有一个端口（不支持 IPv6 地址）"));
    const QString host = hostPort.first();
    // Static, so the pattern is built once. A slash is not in the set, which means "host/path" and
    // even "host/" are refused.
    static const QRegularExpression hostChars(QStringLiteral("^[A-Za-z0-9._~%!$&'()*+,;=-]+$"));
    if (host.isEmpty())
        return makeErr(QStringLiteral("缺少主机地址"));
    if (!hostChars.match(host).hasMatch())
        return makeErr(QStringLiteral("主机地址「%1」无效").arg(host));
    const QString port = hostPort.value(1);
    // "host:" passes with an empty port, the state between typing the colon and the first digit.
    // "host" passes as well, since value(1) is then an empty string.
    if (hostPort.size() == 2 && !port.isEmpty() && !parseProxyPort(port))
        return makeErr(QStringLiteral("端口须为 1 到 65535 之间的数字"));
    return ProxyAddress{*type, host, port};
}

QString proxyAddressText(const NetworkProxy& proxy)
{
    if (proxy.address.isEmpty() && proxy.port.isEmpty())
        return {};
    QString text = NetworkProxy::rawValue(proxy.proxyType).toLower() + QStringLiteral("://") + proxy.address;
    if (!proxy.port.isEmpty())
        text += QLatin1Char(':') + proxy.port;
    return text;
}

GeneralSettingsPage::GeneralSettingsPage(AppState& state, CacheManager* cache, QObject* parent)
    : QObject(parent)
    , m_state(state)
    , m_cache(cache)
    , m_rows(state, generalRows(state))
    , m_imageCacheSize(QStringLiteral("计算中..."))
{
    // Every named property is derived from the rows, so one signal from the row model stands for a
    // change in any setting.
    connect(&m_rows, &QAbstractItemModel::dataChanged, this, &GeneralSettingsPage::settingsChanged);
    connect(&m_state, &AppState::statisticsRecordsChanged, this, &GeneralSettingsPage::statisticsChanged);
}

// The shared cache is looked up at use and not in the constructor, so making the page without a
// cache of its own doesn't touch it.
CacheManager& GeneralSettingsPage::cache() const { return m_cache ? *m_cache : CacheManager::shared(); }

QStringList GeneralSettingsPage::themeChoices() const
{
    // The row is found by key and not by a fixed position, so rows can be added or reordered in
    // generalRows without changing this.
    return m_rows.data(m_rows.index(m_rows.rowOf(kTheme)), SettingsPage::ChoicesRole).toStringList();
}

QStringList GeneralSettingsPage::uiModeChoices() const
{
    return m_rows.data(m_rows.index(m_rows.rowOf(kUiMode)), SettingsPage::ChoicesRole).toStringList();
}

int GeneralSettingsPage::themeIndex() const
{
    return m_rows.data(m_rows.index(m_rows.rowOf(kTheme)), SettingsPage::ChoiceIndexRole).toInt();
}

int GeneralSettingsPage::uiModeIndex() const
{
    return m_rows.data(m_rows.index(m_rows.rowOf(kUiMode)), SettingsPage::ChoiceIndexRole).toInt();
}

bool GeneralSettingsPage::proxyEnabled() const { return m_rows.value(kProxyEnabled).toBool(); }
QString GeneralSettingsPage::proxyAddress() const { return m_rows.text(kProxyAddress); }

QString GeneralSettingsPage::proxyAddressError() const
{
    // Parses the field's text with the same function the row uses, so the message shown and the
    // refusal to store can't disagree.
    const auto parsed = parseProxyAddress(proxyAddress());
    return parsed ? QString() : parsed.error();
}

QString GeneralSettingsPage::proxyIgnoreList() const { return m_rows.text(kProxyIgnoreList); }
bool GeneralSettingsPage::analyticsEnabled() const { return m_rows.value(kAnalytics).toBool(); }

QString GeneralSettingsPage::cacheDirectory() const { return cache().cacheDirectory().value_or(QStringLiteral("未知")); }

QString GeneralSettingsPage::imageCacheText() const
{
    // Uses the figures of the last refreshCacheInfo. Until the first one, the size part shows the
    // placeholder set in the constructor.
    return QString::number(m_imageCacheCount) + QStringLiteral(" 个文件，") + m_imageCacheSize;
}

QString GeneralSettingsPage::statisticsText() const
{
    return QString::number(m_state.statisticsRecords().size()) + QStringLiteral(" 条记录");
}

void GeneralSettingsPage::chooseTheme(int index) { m_rows.choose(kTheme, index); }
void GeneralSettingsPage::chooseUiMode(int index) { m_rows.choose(kUiMode, index); }
void GeneralSettingsPage::setProxyEnabled(bool on) { m_rows.setValue(kProxyEnabled, on); }
void GeneralSettingsPage::editProxyAddress(const QString& text) { m_rows.editText(kProxyAddress, text); }
void GeneralSettingsPage::editProxyIgnoreList(const QString& text) { m_rows.editText(kProxyIgnoreList, text); }
void GeneralSettingsPage::setAnalyticsEnabled(bool on) { m_rows.setValue(kAnalytics, on); }

// To be called when the page is shown: it reloads the rows and measures the cache, which the
// constructor doesn't do.
void GeneralSettingsPage::appear()
{
    m_rows.reload();
    refreshCacheInfo();
}

void GeneralSettingsPage::refreshCacheInfo()
{
    // Count and size are both taken before the signal, so bindings see figures from the same
    // refresh.
    m_imageCacheCount = cache().imageCacheCount();
    m_imageCacheSize = text::formatFileSize(cache().imageCacheSize());
    emit cacheInfoChanged();
}

void GeneralSettingsPage::openCacheDirectory() { cache().openCacheDirectory(); }

void GeneralSettingsPage::setShowClearImageCacheAlert(bool on)
{
    if (on == m_showClearImageCacheAlert)
        return;
    m_showClearImageCacheAlert = on;
    emit alertsChanged();
}

void GeneralSettingsPage::setShowClearStatsAlert(bool on)
{
    if (on == m_showClearStatsAlert)
        return;
    m_showClearStatsAlert = on;
    emit alertsChanged();
}

void GeneralSettingsPage::clearImageCache()
{
    // The alert is closed first, then the files are cleared, and the cache is measured last so
    // that the text shows what is left.
    setShowClearImageCacheAlert(false);
    cache().clearImageCache();
    refreshCacheInfo();
}

void GeneralSettingsPage::clearStatistics()
{
    setShowClearStatsAlert(false);
    // statisticsText counts the state's records directly, so unlike the cache there is no stored
    // figure to refresh here. The timing asks for the emptied list to be saved at once.
    m_state.savePolicy().apply(SavePolicy::Timing::now, [&] { m_state.setStatisticsRecords({}); });
}

} // namespace tegu
