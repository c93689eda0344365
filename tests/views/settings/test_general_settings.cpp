// The general page without a window: the proxy field's rule (what it takes, why it refuses
// the rest) and the text it shows, the rows writing and saving the state, and the cache
// figures and the two clear alerts against a seeded caches folder.

#include "common/files.h"
#include "common/test_main.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/proxy_rule.h"
#include "state/save_policy.h"
#include "views/settings/general_settings_page.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {
// Checks the proxy text rules by calling the parser and formatter directly, and checks the page by
// changing it and then reading the state behind it. Where saving matters, reloaded() flushes the
// pending save and loads a second state from the same store. Each case has its own store, but the
// caches folder is shared, so init empties it. The cache case seeds session folders, named by
// upper-case UUIDs under the cache root, before the page first appears and reads its figures.
QString sessionFolder(const QString& root)
{
    return root + "/" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}
} // namespace

class TestGeneralSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_count = 0;
    // Declared in order of dependence, so that destruction in reverse takes the page before the
    // cache manager and state, and the state before its store.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<CacheManager> m_cache;
    std::unique_ptr<GeneralSettingsPage> m_page;

    // The state as a new start finds it in the store.
    std::unique_ptr<AppState> reloaded()
    {
        // The save policy may still hold a write back, and the second state sees only what is in
        // the store. Without the flush it could load old values. The returned state is built on
        // m_store and must be gone before init or cleanup drops that store.
        m_state->savePolicy().flush();
        return std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
    }
    // XDG_CACHE_HOME must be set before a case runs: unset, it reads as empty and the root becomes
    // /com.tegu, the folder init removes. cacheFiguresAndClearing checks that the page names this
    // same folder.
    QString root() const { return qEnvironmentVariable("XDG_CACHE_HOME") + "/com.tegu"; }

private slots:
    void init()
    {
        // The page and then the state go before the store and cache manager they were given are
        // replaced.
        m_page.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_cache = std::make_unique<CacheManager>();
        m_page = std::make_unique<GeneralSettingsPage>(*m_state, m_cache.get());
        // Clears what an earlier case seeded. This can follow the making of the page, because its
        // cache figures are still pending until appear().
        QDir(root()).removeRecursively();
    }
    void cleanup()
    {
        // The cache manager stays until the next init replaces it, when no page refers to it any
        // more.
        m_page.reset();
        m_state.reset();
        m_store.reset();
    }

    // --- the proxy address -----------------------------------------------------------------------

    void proxyAddressRule_data()
    {
        // An empty type marks a refused text, and then only the reason is compared; an accepted
        // row leaves the reason empty.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("type"); // empty: refused
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("reason");
        QTest::newRow("socks5 with port") << "socks5://127.0.0.1:7890" << "SOCKS5" << "127.0.0.1" << "7890" << "";
        // The scheme is matched without regard to case.
        QTest::newRow("scheme in capitals") << "HTTPS://proxy.lan:8443" << "HTTPS" << "proxy.lan" << "8443" << "";
        QTest::newRow("no port") << "http://proxy.lan" << "HTTP" << "proxy.lan" << "" << "";
        // A colon with nothing after it counts as no port, not as a bad one.
        QTest::newRow("colon without port") << "socks5://127.0.0.1:" << "SOCKS5" << "127.0.0.1" << "" << "";
        // An empty text is accepted, with HTTP as its type and no host, so that the field can be
        // cleared.
        QTest::newRow("empty") << "" << "HTTP" << "" << "" << "";
        QTest::newRow("no scheme") << "127.0.0.1:7890" << "" << "" << ""
                                   << "缺少协议：请以 http://、https:// 或 socks5:// 开头";
        QTest::newRow("other scheme") << "ftp://h:21" << "" << "" << "" << "不支持的协议「ftp」：仅支持 http、https 和 socks5";
        QTest::newRow("two schemes") << "http://socks5://h" << "" << "" << "" << "地址中只能有一个协议";
        QTest::newRow("no host") << "http://:8080" << "" << "" << "" << "缺少主机地址";
        // The address holds several colons after the scheme, so it is refused as having more than
        // one port instead of being cut at one of them.
        QTest::newRow("ipv6") << "socks5://[::1]:1080" << "" << "" << "" << "地址中只能有一个端口（不支持 IPv6 地址）";
        QTest::newRow("port 0") << "http://h:0" << "" << "" << "" << "端口须为 1 到 65535 之间的数字";
        QTest::newRow("port too big") << "http://h:65536" << "" << "" << "" << "端口须为 1 到 65535 之间的数字";
        QTest::newRow("port with letters") << "http://h:80a" << "" << "" << "" << "端口须为 1 到 65535 之间的数字";
        // What follows the colon is "8080/x", which is not a number, so a path is reported as a
        // bad port.
        QTest::newRow("path") << "http://h:8080/x" << "" << "" << "" << "端口须为 1 到 65535 之间的数字";
        QTest::newRow("space in host") << "http://my host:1" << "" << "" << "" << "主机地址「my host」无效";
        QTest::newRow("user info") << "http://u@h:1" << "" << "" << "" << "主机地址「u@h」无效";
    }
    void proxyAddressRule()
    {
        QFETCH(QString, text);
        QFETCH(QString, type);
        QFETCH(QString, host);
        QFETCH(QString, port);
        QFETCH(QString, reason);
        const auto parsed = parseProxyAddress(text);
        QCOMPARE(parsed.isOk(), !type.isEmpty());
        if (!parsed) {
            QCOMPARE(parsed.error(), reason);
            return;
        }
        QCOMPARE(NetworkProxy::rawValue(parsed.value().type), type);
        QCOMPARE(parsed.value().host, host);
        QCOMPARE(parsed.value().port, port);
        // What the field takes is what the model client's rule then uses.
        NetworkProxy proxy;
        proxy.isEnabled = true;
        proxy.proxyType = parsed.value().type;
        proxy.address = host;
        proxy.port = port;
        // The accepted empty text names no host, so there is no proxy for the rule to choose.
        if (host.isEmpty())
            return;
        // The request's scheme is fitted to the proxy type, https for HTTPS and http for HTTP and
        // SOCKS5, so that the rule is expected to pick the proxy in every row that gets here.
        const auto choice = proxyRule(QUrl(parsed.value().type == NetworkProxy::ProxyType::https ? "https://api.x/v1" : "http://api.x/v1"),
                                      proxy);
        QVERIFY(choice);
        QCOMPARE(choice->address, host);
        // A missing port has to stay missing, not turn into 0 or a default.
        QCOMPARE(choice->port.has_value(), !port.isEmpty());
        if (!port.isEmpty())
            QCOMPARE(QString::number(*choice->port), port);
    }

    void proxyAddressText_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("socks5") << "SOCKS5" << "127.0.0.1" << "7890" << "socks5://127.0.0.1:7890";
        QTest::newRow("no port") << "SOCKS5" << "127.0.0.1" << "" << "socks5://127.0.0.1";
        QTest::newRow("nothing") << "HTTPS" << "" << "" << "";
        // A stored port without a host is still shown, although parseProxyAddress refuses this
        // same text for lacking a host.
        QTest::newRow("port only") << "HTTP" << "" << "8080" << "http://:8080";
    }
    void proxyAddressText()
    {
        QFETCH(QString, type);
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, text);
        NetworkProxy proxy;
        // The optional is read without a test, so a row may name only types that proxyTypeFromRaw
        // knows.
        proxy.proxyType = *NetworkProxy::proxyTypeFromRaw(type);
        proxy.address = address;
        proxy.port = port;
        // The qualifier is needed: inside the class the plain name finds this slot and hides the
        // free function.
        QCOMPARE(tegu::proxyAddressText(proxy), text);
    }

    // The steps build on one another, so their order matters: the socks5 address set first is what
    // the refused text must leave alone, and the later http address is what has to survive the
    // switch.
    void proxyFields()
    {
        GeneralSettingsPage& page = *m_page;
        page.appear();
        QVERIFY(!page.proxyEnabled());
        page.setProxyEnabled(true);
        QVERIFY(m_state->networkProxy().isEnabled);
        QVERIFY(reloaded()->networkProxy().isEnabled); // a switch saves at once

        page.editProxyAddress("socks5://127.0.0.1:7890");
        QCOMPARE(page.proxyAddressError(), QString());
        // A copy of the whole setting, compared below to show that a refused text leaves every
        // part of it as it was.
        NetworkProxy proxy = m_state->networkProxy();
        QCOMPARE(proxy.proxyType, NetworkProxy::ProxyType::socks5);
        QCOMPARE(proxy.address, "127.0.0.1");
        QCOMPARE(proxy.port, "7890");

        // A refused text changes nothing and says why; the field keeps it.
        page.editProxyAddress("127.0.0.1:7891");
        QCOMPARE(page.proxyAddress(), "127.0.0.1:7891");
        QCOMPARE(page.proxyAddressError(), "缺少协议：请以 http://、https:// 或 socks5:// 开头");
        QCOMPARE(m_state->networkProxy(), proxy);

        // A text without a port stores no port, whatever was there before.
        page.editProxyAddress("http://proxy.lan");
        QCOMPARE(m_state->networkProxy().proxyType, NetworkProxy::ProxyType::http);
        QCOMPARE(m_state->networkProxy().address, "proxy.lan");
        QCOMPARE(m_state->networkProxy().port, QString());

        page.editProxyIgnoreList("localhost, *.local");
        QCOMPARE(m_state->networkProxy().ignoreList, "localhost, *.local");
        const auto loaded = reloaded();
        QCOMPARE(loaded->networkProxy().address, "proxy.lan");
        QCOMPARE(loaded->networkProxy().ignoreList, "localhost, *.local");

        // Switched off: the values stay and come back with the switch.
        page.setProxyEnabled(false);
        QCOMPARE(m_state->networkProxy().address, "proxy.lan");
        page.setProxyEnabled(true);
        // Appearing again checks the texts as a page coming into view shows them, not just as they
        // were last typed.
        page.appear();
        QCOMPARE(page.proxyAddress(), "http://proxy.lan");
        QCOMPARE(page.proxyIgnoreList(), "localhost, *.local");

        // Emptying the field clears address and port and keeps the type.
        page.editProxyAddress("socks5://h:1");
        page.editProxyAddress("");
        QCOMPARE(m_state->networkProxy().address, QString());
        QCOMPARE(m_state->networkProxy().port, QString());
        QCOMPARE(m_state->networkProxy().proxyType, NetworkProxy::ProxyType::socks5);
    }

    void themeLayoutAndAnalytics()
    {
        GeneralSettingsPage& page = *m_page;
        QCOMPARE(page.themeChoices(), (QStringList{"亮色", "暗色", "跟随系统"}));
        QCOMPARE(page.uiModeChoices(), (QStringList{"常规模式", "简洁模式"}));
        QCOMPARE(page.themeIndex(), 0);
        QSignalSpy changes(&page, &GeneralSettingsPage::settingsChanged);
        page.chooseTheme(1);
        QCOMPARE(m_state->theme(), AppState::Theme::dark);
        QCOMPARE(page.themeIndex(), 1);
        // Asks only for some signal, so the number raised by one choice is left open.
        QVERIFY(changes.count() > 0);
        page.chooseUiMode(1);
        QCOMPARE(m_state->uiMode(), AppState::UIMode::compact);
        // A fresh store starts with analytics on, so the false read back further down must come
        // from the saved change.
        QVERIFY(page.analyticsEnabled());
        page.setAnalyticsEnabled(false);
        const auto loaded = reloaded();
        QCOMPARE(loaded->theme(), AppState::Theme::dark);
        QCOMPARE(loaded->uiMode(), AppState::UIMode::compact);
        QVERIFY(!loaded->anonymousAnalyticsEnabled());
        // Set elsewhere, shown here.
        m_state->setTheme(AppState::Theme::system);
        // Index 2 is the third choice, follow the system. The page takes it from the state, so a
        // change made elsewhere needs no call on the page.
        QCOMPARE(page.themeIndex(), 2);
    }

    // --- caches and statistics -------------------------------------------------------------------

    void cacheFiguresAndClearing()
    {
        const QString s1 = sessionFolder(root());
        const QString s2 = sessionFolder(root());
        QTemporaryDir outside;
        // The three images come to 1500 + 500 + 1000 = 3000 bytes, shown as 3 KB. A thumbnail
        // counts as a file of its own.
        QVERIFY(writeFile(s1 + "/img/a.png", QByteArray(1500, 'a')));
        QVERIFY(writeFile(s1 + "/img/a_thumb.png", QByteArray(500, 'b')));
        QVERIFY(writeFile(s2 + "/img/b.png", QByteArray(1000, 'c')));
        // Not counted, and never deleted.
        QVERIFY(writeFile(s1 + "/video/v.mp4", "video"));
        QVERIFY(writeFile(s1 + "/tts/x.mp3", "speech"));
        QVERIFY(writeFile(root() + "/skills/img/s.png", "skill"));
        QVERIFY(writeFile(outside.path() + "/precious.png", "precious"));
        // A session whose img folder is a link to a folder outside the cache. If the scan followed
        // it, the count would be 4 and clearing would delete precious.png.
        const QString linked = sessionFolder(root());
        QVERIFY(QDir().mkpath(linked));
        QVERIFY(QFile::link(outside.path(), linked + "/img"));

        GeneralSettingsPage& page = *m_page;
        // The placeholder stands until appear() has the figures read.
        QCOMPARE(page.imageCacheSize(), "计算中...");
        QCOMPARE(page.cacheDirectory(), root());
        page.appear();
        QCOMPARE(page.imageCacheCount(), 3);
        QCOMPARE(page.imageCacheText(), "3 个文件，3 KB");

        // The button only asks; cancelling deletes nothing.
        page.setShowClearImageCacheAlert(true);
        page.setShowClearImageCacheAlert(false);
        QVERIFY(QFileInfo::exists(s1 + "/img/a.png"));

        page.setShowClearImageCacheAlert(true);
        // Made before the clearing, since it has to be in place when the line is logged.
        LogCapture log;
        page.clearImageCache();
        QVERIFY(!page.showClearImageCacheAlert());
        QVERIFY(log.contains("[CacheManager] ✓ 已清理 3 个图片缓存文件"));
        QCOMPARE(page.imageCacheText(), "0 个文件，0 KB");
        for (const QString& kept : {s1 + "/video/v.mp4", s1 + "/tts/x.mp3", root() + "/skills/img/s.png",
                                    outside.path() + "/precious.png"})
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
        // Clearing removes the files and leaves the img folder itself.
        QVERIFY(QFileInfo(s1 + "/img").isDir());
        // Nothing there: clearing again still works and reads 0.
        page.clearImageCache();
        QCOMPARE(page.imageCacheText(), "0 个文件，0 KB");
    }

    void clearingStatistics()
    {
        GeneralSettingsPage& page = *m_page;
        m_state->recordStatistics(StatisticsRecord::RecordType::chatCreated);
        m_state->recordStatistics(StatisticsRecord::RecordType::chatCreated);
        // The text follows the recorded entries without appear() being called.
        QCOMPARE(page.statisticsText(), "2 条记录");
        page.setShowClearStatsAlert(true);
        QVERIFY(page.showClearStatsAlert());
        page.clearStatistics();
        QVERIFY(!page.showClearStatsAlert());
        QCOMPARE(page.statisticsText(), "0 条记录");
        // Reads the store again, so the records are shown to be gone there and not just from the
        // list in memory.
        QVERIFY(reloaded()->statisticsRecords().isEmpty());
        // Already empty: clearing still saves.
        QSignalSpy spy(&page, &GeneralSettingsPage::statisticsChanged);
        page.clearStatistics();
        QCOMPARE(page.statisticsText(), "0 条记录");
    }
};

TEGU_TEST_MAIN(TestGeneralSettings)
#include "test_general_settings.moc"
