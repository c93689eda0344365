// The updater in the real application under a virtual display: the automatic check at
// start-up reaching a loopback feed and its update alert over the window, and the about page
// reached from the settings with its manual check, in light and dark (screenshots saved in the
// build folder).
#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "updater/update_fixtures.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "app/menu_commands.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "updater/update_checker.h"
#include "updater/update_settings.h"

#include <QDir>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <memory>

// The QML module is a statically linked plugin. Without this reference the linker could drop it,
// and the types of the module would be unknown at run time.
Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)

using namespace tegu;
using tegu::test::findItem;

namespace {
// The .invalid domain is reserved and never resolves. The address only fills the feed, since the
// test never presses the download button.
const QString kDownload = QStringLiteral("https://example.invalid/TEGU.tar.gz");
} // namespace

// The test functions share one running application and run in the order they are declared. The
// start-up check has to come first: it expects exactly one request so far and the feed that still
// offers 1.1.0, which the about page test replaces.
class TestUpdateWindow : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The state is built on the store and the application on the state, so this order matters:
    // members are destroyed in reverse, each before the one it refers to.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    test::LoopbackServer m_server;

    QQuickWindow* window() const { return m_app->mainWindow(); }
    QQuickItem* item(const char* name) const { return findItem(window()->contentItem(), QString::fromLatin1(name)); }
    // isVisible is also false when a parent is hidden, so an item inside a closed page or alert
    // counts as not shown.
    bool shown(const char* name) const
    {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    // Waits up to 30 seconds for the item to be visible and enabled, then emits its clicked signal
    // by name. No mouse event is sent, so the item's position doesn't matter. An item without such
    // a signal gives false.
    bool click(const char* name)
    {
        if (!QTest::qWaitFor([&] { return shown(name) && item(name)->isEnabled(); }, 30000))
            return false;
        return QMetaObject::invokeMethod(item(name), "clicked");
    }
    // Empty while the alert is absent or hidden, so callers can poll it until the expected text
    // appears.
    QString alertText() const
    {
        QQuickItem* text = item("updateAlertText");
        return text && text->isVisible() ? text->property("text").toString() : QString();
    }
    void screenshot(const QString& name)
    {
        // Let bindings, loaders and images settle, then take a frame.
        QTest::qWait(200);
        const QString folder = QStringLiteral(TEGU_BINARY_DIR "/app-screenshots");
        QDir().mkpath(folder);
        // A failed QVERIFY in a helper marks the test as failed but returns only from the helper;
        // the calling test carries on.
        QVERIFY(window()->grabWindow().save(folder + QStringLiteral("/") + name + QStringLiteral(".png")));
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        // The style has to be chosen before any QML that uses Qt Quick Controls is loaded, so this
        // comes before the window is created.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QVERIFY(m_server.listen());
        m_server.route(QStringLiteral("/update.json"),
                       test::ScriptedReply::json(test::feedObject(QStringLiteral("1.1.0"), kDownload, {}, {},
                                                                QStringLiteral("新增自动化动作的定时触发器；修复长对话滚动卡顿；改进 MCP 连接的重试。"))));
        // Before the application's checker is made: it fixes the feed's address for the run.
        update::setFeedAddress(m_server.url(QStringLiteral("/update.json")));
        // Pins the version the feed is compared with, so 1.1.0 counts as newer and 1.0.0 as
        // current whatever version the build carries.
        update::setRunningVersion(QStringLiteral("1.0.0"));
        // The settings are kept in the temporary folder, so the run neither reads nor changes the
        // user's own.
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_state->setTheme(AppState::Theme::light);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        // The screenshots grab rendered frames, so the window must be on the display before the
        // tests begin.
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    void cleanupTestCase()
    {
        // The application goes first, while the server, the state and the feed address it was
        // started with are still there. The two overrides are cleared only afterwards.
        m_app.reset();
        update::setFeedAddress({});
        update::setRunningVersion({});
    }

    void startUpCheckShowsTheUpdateAlert()
    {
        // Nothing has been clicked yet, so this request can only come from the check made at
        // start-up.
        QVERIFY(m_server.waitForRequests(1, 30000));
        // Only the beginning is compared; the value after t= is left open.
        QVERIFY(m_server.lastRequest().target.startsWith("/update.json?t="));
        QVERIFY(m_state->lastUpdateCheckDate().has_value());
        QTRY_VERIFY_WITH_TIMEOUT(alertText().startsWith(QStringLiteral("当前版本: 1.0.0\n最新版本: 1.1.0\n\n新增")), 30000);
        QCOMPARE(UpdateChecker::shared().alertTitle(), QStringLiteral("发现新版本"));
        QVERIFY(shown("updateAlertButton_0"));
        QCOMPARE(item("updateAlertButton_0")->property("text").toString(), QStringLiteral("下载并安装"));
        screenshot(QStringLiteral("update-alert-light"));
        // "稍后提醒"
        QVERIFY(click("updateAlertButton_1"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown("updateAlertText"), 30000);
        // Putting the update off must not start another check, so the count is still the single
        // request from start-up.
        QCOMPARE(m_server.requestCount(), 1);
    }

    void aboutPageAndManualCheck_data()
    {
        QTest::addColumn<AppState::Theme>("theme");
        QTest::newRow("light") << AppState::Theme::light;
        QTest::newRow("dark") << AppState::Theme::dark;
    }
    void aboutPageAndManualCheck()
    {
        QFETCH(AppState::Theme, theme);
        // The row's name goes into the file names, as in about-light and about-check-dark, so the
        // second row doesn't overwrite the first one's pictures.
        const QString suffix = QString::fromLatin1(QTest::currentDataTag());
        m_state->setTheme(theme);
        m_app->menuCommands().openAboutCommand();
        QTRY_VERIFY_WITH_TIMEOUT(shown("aboutPage"), 30000);
        QCOMPARE(item("aboutVersion")->property("text").toString(), QStringLiteral("版本 1.0.0"));
        QVERIFY(shown("selfUpdateNote"));
        QVERIFY(shown("settingSwitch_checkForUpdatesEnabled"));
        screenshot(QStringLiteral("about-") + suffix);

        // The feed now names the running version.
        m_server.route(QStringLiteral("/update.json"), test::ScriptedReply::json(test::feedObject(QStringLiteral("1.0.0"), kDownload, {}, {}, {})));
        // Requests add up over the whole run, so the count is taken just before the click. If 1
        // was served so far, the check must bring it to 2, and the next row then starts from 2.
        const int before = m_server.requestCount();
        QVERIFY(click("checkForUpdatesButton"));
        QTRY_COMPARE_WITH_TIMEOUT(alertText(), QStringLiteral("当前版本 1.0.0 已经是最新版本"), 30000);
        QCOMPARE(UpdateChecker::shared().alertTitle(), QStringLiteral("已是最新版本"));
        QCOMPARE(m_server.requestCount(), before + 1);
        // The button must be usable again once the check has finished.
        QVERIFY(item("checkForUpdatesButton")->isEnabled());
        screenshot(QStringLiteral("about-check-") + suffix);
        // Button 0 closes this alert, whereas in the update alert the same position holds the
        // download button.
        QVERIFY(click("updateAlertButton_0"));
        // The alert must be gone before the next row, which waits for the same text and would
        // otherwise be satisfied by the old alert before its own check had answered.
        QTRY_VERIFY_WITH_TIMEOUT(!shown("updateAlertText"), 30000);
    }
};

TEGU_TEST_GUI_MAIN(TestUpdateWindow)
#include "test_update_window.moc"
