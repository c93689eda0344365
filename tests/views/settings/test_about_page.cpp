// The about page's view model: the manual check's outcome as the alert it shows, its busy
// state, the switch of the automatic check, the version line and the links.
#include "common/test_main.h"

#include "common/loopback_server.h"
#include "updater/update_fixtures.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "updater/update_checker.h"
#include "updater/update_settings.h"
#include "views/settings/about_settings_page.h"

#include <QDesktopServices>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {

// Records the web addresses handed to the browser.
class OpenedWebUrls : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they were opened. Only the two schemes registered below can add to
    // it.
    QList<QUrl> urls;
    OpenedWebUrls()
    {
        // QDesktopServices calls the receiver's method by its name, so "open" has to stay an
        // invokable slot taking a QUrl. While this object lives, web addresses come here and no
        // browser starts.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    // QDesktopServices keeps a bare pointer to the receiver, so both schemes are released before
    // the object goes.
    ~OpenedWebUrls() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
public slots:
    void open(const QUrl& url) { urls << url; }
};

} // namespace

// One store and one state serve all the tests, and a setting made in one test is still there in
// the next. Each test therefore sets the values it relies on.
class TestAboutPage : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Order matters: the state is built on a reference to the store, whose database lies in m_dir.
    // Members are destroyed in reverse, so the state goes first and the directory last.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

private Q_SLOTS:
    void initTestCase()
    {
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
    }
    // Runs after every data row too. The "no feed address" row sets no address itself and relies
    // on the previous row's having been cleared here.
    void cleanup()
    {
        update::setFeedAddress({});
        update::setRunningVersion({});
    }

    void manualCheck_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("answer"); // a feed version, "none" (no feed address), "down", "html"
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("same version") << "1.4.2" << "1.4.2" << "已是最新版本" << "当前版本 1.4.2 已经是最新版本";
        // Compared as text, "1.10.0" sorts before "1.9.9" and the older release would be offered;
        // compared by number, 10 is above 9.
        QTest::newRow("numbers, not text") << "1.10.0" << "1.9.9" << "已是最新版本" << "当前版本 1.10.0 已经是最新版本";
        QTest::newRow("release after pre-release") << "1.2.0-beta" << "1.2.0" << "发现新版本"
                                                   << "当前版本: 1.2.0-beta\n最新版本: 1.2.0\n\n查看更新详情";
        // A build without a feed says so; it is no failed check.
        QTest::newRow("no feed address") << "1.0.0" << "none" << "无法检查更新" << "此版本未配置更新源";
        QTest::newRow("server down") << "1.0.0" << "down" << "检查更新失败" << "无法连接到服务器（连接被拒绝）";
        // The page comes with status 404, yet the expected message is about the data's format, not
        // the status.
        QTest::newRow("an error page") << "1.0.0" << "html" << "检查更新失败" << "数据格式不正确";
    }
    void manualCheck()
    {
        QFETCH(QString, running);
        QFETCH(QString, answer);
        QFETCH(QString, title);
        QFETCH(QString, text);
        LoopbackServer server;
        QVERIFY(server.listen());
        if (answer == QLatin1String("html"))
            server.route(QStringLiteral("/update.json"), ScriptedReply::text("<html>Not Found</html>", 404, "text/html"));
        else
            server.route(QStringLiteral("/update.json"), ScriptedReply::json(feedObject(answer, QStringLiteral("https://example.invalid/TEGU.tar.gz"), {}, {}, {})));
        // The address is taken while the server still listens. For "down" the server stops only
        // afterwards, so the request goes to a port that refuses it.
        if (answer != QLatin1String("none"))
            update::setFeedAddress(server.url(QStringLiteral("/update.json")));
        if (answer == QLatin1String("down"))
            server.stop();
        update::setRunningVersion(running);
        // Both values are set against the check: with the switch off it must still run, and an
        // empty stamp shows at the end whether it wrote one.
        m_state->setLastUpdateCheckDate(std::nullopt);
        m_state->setCheckForUpdatesEnabled(false);

        UpdateChecker checker;
        AboutSettingsPage about(*m_state, checker, InstallLocation{});
        // Attached before the check starts, so that the change to busy is counted as well.
        QSignalSpy busy(&about, &AboutSettingsPage::isCheckingUpdateChanged);
        about.checkForUpdates();
        if (answer != QLatin1String("none")) {
            // Busy while the request runs: a second press does nothing.
            QVERIFY(about.isCheckingUpdate());
            about.checkForUpdates();
        }
        QTRY_VERIFY_WITH_TIMEOUT(!about.isCheckingUpdate(), 30000);
        // Two changes are one turn to busy and one back. Without a feed address the page never
        // becomes busy.
        QCOMPARE(busy.size(), answer == QLatin1String("none") ? 0 : 2);
        QTRY_COMPARE_WITH_TIMEOUT(checker.alertTitle(), title, 30000);
        QVERIFY2(checker.alertText().contains(text), qPrintable(checker.alertText()));
        QCOMPARE(checker.alertButtons().size(), title == QStringLiteral("发现新版本") ? 2 : 1);
        // One request despite two calls shows that the second press was dropped. The two rows left
        // out have no server to reach.
        if (answer != QLatin1String("none") && answer != QLatin1String("down"))
            QCOMPARE(server.requestCount(), 1);
        // The manual check ignores the switch and leaves the day's stamp alone.
        QCOMPARE(m_state->lastUpdateCheckDate(), std::nullopt);
    }

    void automaticCheckSwitch()
    {
        AboutSettingsPage about(*m_state, UpdateChecker::shared(), InstallLocation{});
        SettingsPage* rows = about.rows();
        QCOMPARE(rows->rowCount(), 1);
        QCOMPARE(rows->row(0).label, QStringLiteral("自动检查"));
        m_state->setCheckForUpdatesEnabled(true);
        // First from the row to the state, then below from the state back to the row.
        rows->setValue(QStringLiteral("checkForUpdatesEnabled"), false);
        QCOMPARE(m_state->checkForUpdatesEnabled(), false);
        QCOMPARE(rows->value(QStringLiteral("checkForUpdatesEnabled")), QVariant(false));
        m_state->setCheckForUpdatesEnabled(true);
        QCOMPARE(rows->value(QStringLiteral("checkForUpdatesEnabled")), QVariant(true));
    }

    void versionAndInstall()
    {
        update::setRunningVersion(QStringLiteral("1.4.2"));
        AboutSettingsPage none(*m_state, UpdateChecker::shared(), InstallLocation{InstallLocation::Kind::none, {}, {}, QStringLiteral("软件包管理器")});
        QCOMPARE(none.appName(), QStringLiteral("Tegu"));
        QCOMPARE(none.versionText(), QStringLiteral("版本 1.4.2"));
        QCOMPARE(none.selfUpdateNote(), QStringLiteral("软件包管理器"));
        AboutSettingsPage folder(*m_state, UpdateChecker::shared(),
                              InstallLocation{InstallLocation::Kind::folder, QStringLiteral("/home/u/TEGU"),
                                              QStringLiteral("/home/u/TEGU/bin/tegu"), {}});
        QCOMPARE(folder.selfUpdateNote(), QString());
    }

    void linksOpenOnlyWebAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://example.invalid/download" << true;
        QTest::newRow("http") << "http://example.invalid/download" << true;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("empty") << "" << false;
    }
    void linksOpenOnlyWebAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        // Has to exist before the alert is answered, since the count is compared right after the
        // answer, without waiting.
        OpenedWebUrls web;
        UpdateChecker checker;
        // "手动下载" of the download-failed alert.
        checker.showDownloadFailedAlert(QStringLiteral("下载失败: HTTP 404"), address);
        // The text is the same for every row: an address that will not be opened changes nothing
        // in it.
        QCOMPARE(checker.alertText(), QStringLiteral("下载失败: HTTP 404\n\n您可以点击下方按钮手动打开下载链接进行下载。"));
        checker.respondToAlert(0);
        QCOMPARE(web.urls.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(web.urls.first(), QUrl(address));
    }
};

// Classes with Q_OBJECT are defined in this .cpp, so their moc output is included after them.
TEGU_TEST_MAIN(TestAboutPage)
#include "test_about_page.moc"
