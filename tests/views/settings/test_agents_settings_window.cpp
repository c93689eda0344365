// The agents section of the settings window under xvfb, light and dark: reached from the
// sidebar, an agent added through the sheet, edited, marked as a sub-agent and deleted through
// the confirmation; it leaves its screenshots in the build folder.

#include "catalogues/auth_provider_service.h"
#include "catalogues/catalogue_addresses.h"
#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "views/settings/agents_settings_page.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

using namespace tegu;

using tegu::test::click;
using tegu::test::ScriptedReply;

// Opens the real settings window and works it by clicking items found by object name, then checks
// the visible items, the models behind them and what was stored. The state and a loopback server
// with the two catalogues are set up once for the whole run, while each case makes its own engine
// and window. The shared cache manager and key store outlive a case, so each case first puts them
// into the condition it needs.
class TestAgentsSettingsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The state is built on a reference to this store, and the store's file lies in m_dir. The
    // order of these members makes them go in reverse: state, store, folder.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    test::LoopbackServer m_server;

    // Items of a closed popup leave the scene, so "not found" counts as hidden.
    static bool shown(QQuickItem* root, const QString& name)
    {
        QQuickItem* item = test::findItem(root, name);
        return item && item->isVisible();
    }

    static void shoot(QQuickWindow* window, const QString& name)
    {
        // Saving an image does not create missing folders; mkpath() also succeeds when the folder
        // is already there.
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        // A failed QVERIFY returns only from this helper: the failure is recorded, but the calling
        // case goes on.
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name)));
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // The view model gets its state through a static setter, so this comes before the first
        // window is opened.
        SettingsViewModel::setAppState(m_state.get());
        QVERIFY(m_server.listen());
        catalogues::setAuthProviderCatalogueURL(m_server.url("/auth.json"));
        catalogues::setModelCatalogueURL(m_server.url("/models.json"));
        // The order of the models matters: authorizationRoad() picks row 1, which is demo-pro. The
        // prefix ends at /v1, and the form is later expected to show it with /chat/completions
        // added.
        const QJsonObject provider{{"id", "demo"},
                                   {"name", "Demo AI"},
                                   {"login", "https://demo.example/login"},
                                   {"apikeys", "https://demo.example/keys"},
                                   {"models", QJsonArray{"demo-chat", "demo-pro"}},
                                   {"openai-api-prefix", m_server.url("/v1")}};
        m_server.route("/auth.json", ScriptedReply::text(QJsonDocument(QJsonArray{provider}).toJson()));
        // An empty catalogue, so the models offered come from the provider's own list.
        m_server.route("/models.json", ScriptedReply::text("{}"));
    }
    void cleanupTestCase()
    {
        // The login opener and both addresses are static. They are cleared here, not in the case,
        // so that this also happens when a check fails halfway.
        SettingsViewModel::setLoginOpener({});
        catalogues::setAuthProviderCatalogueURL({});
        catalogues::setModelCatalogueURL({});
    }

    void theme_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // Qt Test pairs a data function with its test by name, so this one passes on the shared rows.
    // Slots ending in _data are not run as tests themselves.
    void agentsPage_data() { theme_data(); }
    void agentsPage()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        // Written before the window exists, because the page reads the agents when it is made. It
        // also replaces whatever the previous theme's run left.
        CacheManager::shared().saveCustomAgents(
            {Agent{"翻译助手", "把用户的话译成英文。\n保持语气。", QString("中英互译"), SubAgentConfig{true, {"cmd-execute"}, 10}}});
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();

        QVERIFY(click(root, "section_agents"));
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "agentsPage") != nullptr; }));
        QCOMPARE(test::findItem(root, "sectionTitle")->property("text").toString(), "智能体管理");
        // The same object the QML is bound to, so values set on it below must appear in the
        // fields.
        auto* page = qvariant_cast<AgentsSettingsPage*>(test::findItem(root, "agentsPage")->property("model"));
        QVERIFY(page);
        QTRY_VERIFY(shown(root, "agentRow_0")); // rows are made as the page is laid out
        QVERIFY(!test::findItem(root, "noAgentsText")->isVisible());
        shoot(window, "agents_page_" + suffix);

        // add one through the sheet
        QVERIFY(click(root, "addAgentButton"));
        QQuickItem* save = nullptr;
        // The lambda also stores the item it finds, so the button's enabled state can be read
        // below. The sheet's items may not be in the scene until it opens, so null counts as not
        // yet.
        QVERIFY(test::waitUntil([&] { return (save = test::findItem(root, "saveAgentButton")) && save->isVisible(); }));
        QCOMPARE(test::findItem(root, "agentSheetTitle")->property("text").toString(), "添加智能体");
        QVERIFY(!save->isEnabled());
        // Set on the model instead of typed; the title field's text is then read back to check the
        // binding.
        page->setNewAgentTitle("写作助手");
        page->setNewAgentPrompt("你是写作助手。");
        QCOMPARE(test::findItem(root, "agentTitleField")->property("text").toString(), "写作助手");
        QVERIFY(save->isEnabled());
        page->setNewAgentIsSubAgent(true);
        QTRY_VERIFY(test::findItem(root, "disabledToolsMenuButton")->isVisible());
        // The default tools are already chosen when the form opens; the sub-agent switch only
        // brings the menu into view.
        QCOMPARE(test::findItem(root, "disabledToolsLabel")->property("text").toString(), "已禁用 4 个工具");
        shoot(window, "agent_sheet_" + suffix);
        QVERIFY(click(root, "saveAgentButton"));
        // The flag can change before the popup has left the scene, and the next click needs the
        // sheet gone, so both are awaited.
        QTRY_VERIFY(!page->showingAddAgent() && !shown(root, "saveAgentButton"));
        QTRY_VERIFY(shown(root, "agentRow_1"));
        // The seeded agent keeps position 0 and the new one is appended at 1.
        QCOMPARE(CacheManager::shared().loadCustomAgents()->at(1).title, "写作助手");

        // edit the first: the sheet opens filled
        QVERIFY(click(root, "editAgentButton_0"));
        QTRY_VERIFY(shown(root, "saveAgentButton"));
        QCOMPARE(test::findItem(root, "agentSheetTitle")->property("text").toString(), "编辑智能体");
        QCOMPARE(test::findItem(root, "agentDescriptionField")->property("text").toString(), "中英互译");
        QVERIFY(click(root, "cancelAgentButton"));
        QTRY_VERIFY(!page->showingAddAgent() && !shown(root, "saveAgentButton"));

        // delete both through the confirmation
        for (int i = 0; i < 2; ++i) {
            // Row 0 both times: once the first agent is gone, the second moves up into its place.
            QVERIFY(click(root, "deleteAgentButton_0"));
            QTRY_VERIFY(shown(root, "confirmDeleteAgentButton"));
            if (i == 0)
                shoot(window, "agent_delete_" + suffix);
            QVERIFY(click(root, "confirmDeleteAgentButton"));
            QTRY_VERIFY(!page->showingDeleteConfirmation());
        }
        QTRY_VERIFY(shown(root, "noAgentsText"));
        QVERIFY(CacheManager::shared().loadCustomAgents()->isEmpty());
    }

    // Settings → 一键授权 → 授权 (the login answers with a key) → 添加模型 → a model: the
    // models page's add form opens filled with the provider, model and key.
    void authorizationRoad()
    {
        // With a key left from an earlier run the provider would already count as authorised, and
        // the authorise button awaited below would not show.
        AuthProviderService::shared().deleteAPIKey("demo");
        // Stands in for the real login: it reports a key at once through the success callback and
        // leaves the failure callback unused.
        SettingsViewModel::setLoginOpener(
            [](const AuthProviderInfo&, std::function<void(const QString&)> done, std::function<void()>) {
                done(QStringLiteral("sk-demo-key-123456"));
            });
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, false);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        auto* vm = qvariant_cast<SettingsViewModel*>(test::findItem(root, "settings")->property("viewModel"));
        QVERIFY(click(root, "authProviderListButton"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(root, "authorizeButton_demo"), 20000);
        shoot(window, "auth_list_unauthorized");
        QVERIFY(click(root, "authorizeButton_demo"));
        QTRY_VERIFY(shown(root, "maskedKey_demo"));
        // The mask keeps the first four and last four characters of the key with four stars
        // between them.
        QCOMPARE(test::findItem(root, "maskedKey_demo")->property("text").toString(), "sk-d****3456");
        // The key can show while the list is still loading; waiting keeps the screenshot and the
        // next click off a list that may change.
        QTRY_VERIFY(!vm->authProviderList()->isLoading());
        shoot(window, "auth_list_authorized");

        QVERIFY(click(root, "addModelButton_demo"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(root, "modelRow_1"), 20000);
        QVERIFY(click(root, "modelRow_1"));
        shoot(window, "auth_list_model_picker");
        QVERIFY(click(root, "confirmButton"));
        // Either sign is enough, the dialog on screen or the model already in the form; the next
        // line then waits for the form's value in both cases.
        QTRY_VERIFY(shown(root, "modelEditDialog") || vm->modelForm()->property("model").toString() == "demo-pro");
        QTRY_COMPARE(vm->modelForm()->property("model").toString(), QString("demo-pro"));
        QCOMPARE(vm->modelForm()->property("token").toString(), QString("sk-demo-key-123456"));
        QCOMPARE(vm->modelForm()->property("address").toString(), m_server.url("/v1/chat/completions"));
        QVERIFY(vm->showingAuthProviderList()); // the list stays open under the form
        shoot(window, "auth_list_model_form");
        // Keeps the key from staying in the store after the run. A failed check above returns
        // before this line, which is why the case also deletes it at the start.
        AuthProviderService::shared().deleteAPIKey("demo");
    }
};

TEGU_TEST_GUI_MAIN(TestAgentsSettingsWindow)
#include "test_agents_settings_window.moc"
