// The agent picker through the application's composition: the chat sidebar's agent button
// shows it over the window with the user's own agents (no catalogue reachable: the inline
// note), and "开始聊天" starts a new chat with the agent's title and prompt.

#include "catalogues/catalogue_addresses.h"
#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "views/catalogues/agent_selector_presenter.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <memory>

using namespace tegu;
using tegu::test::findItem;

// Builds the application once on a temporary store, with the agent catalogue pointed at a loopback
// server that replies 404, and drives its window by item name. The set-up saves one custom agent
// before the application is made, so the picker has a row although the catalogue fails. The test
// then follows one path from the sidebar button through the picker to a new current session,
// checking the window and the state behind it.
class TestAgentSelectorWiring : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared in order of dependence: the state refers to the store and the application to the
    // state, so destruction in reverse order ends each user before what it uses.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<TeguApp> m_app;
    test::LoopbackServer m_server;

    QQuickItem* item(const QString& name) const { return findItem(m_app->mainWindow()->contentItem(), name); }
    bool shown(const QString& name) const
    {
        QQuickItem* i = item(name);
        return i && i->isVisible();
    }
    // Waits until the item is visible and enabled, then invokes its clicked signal directly. No
    // mouse event is sent, so the enabled check has to be made here. Returns false on a timeout or
    // when the item has no such signal.
    bool click(const QString& name)
    {
        QQuickItem* i = nullptr;
        if (!QTest::qWaitFor([&] { return (i = item(name)) && i->isVisible() && i->isEnabled(); }, 10000))
            return false;
        return QMetaObject::invokeMethod(i, "clicked");
    }

private Q_SLOTS:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        // the catalogue's address answers nothing
        QVERIFY(m_server.listen());
        // Set before the application is built, so that it never sees another catalogue address.
        catalogues::setAgentCatalogueURL(m_server.url("/agents.json"));
        m_server.route("/agents.json", test::ScriptedReply::text("<html>gone</html>", 404));
        CacheManager::shared().saveCustomAgents({Agent{"周报助手", "把要点整理成周报。", std::nullopt, std::nullopt}});
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults.sqlite3")));
        m_state = std::make_unique<AppState>(*m_store);
        m_app = std::make_unique<TeguApp>(*m_state);
        m_app->setInstallLocation(InstallLocation{});
        QVERIFY(m_app->createWindow());
        m_app->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_app->mainWindow()));
    }
    void cleanupTestCase()
    {
        // The application goes first, so it is gone before the process-wide address changes.
        m_app.reset();
        catalogues::setAgentCatalogueURL({});
    }

    void newChatFromAgent()
    {
        // The count is compared with this starting value, so sessions that already exist do not
        // matter.
        const int before = int(m_state->chatSessionCount());
        QVERIFY(click("agentButton"));
        QTRY_VERIFY(shown("agentRow_0"));
        QTRY_VERIFY_WITH_TIMEOUT(shown("catalogueNote"), 20000);
        // Nothing is chosen yet; pressing the row below is what enables the button.
        QVERIFY(!item("startChatButton")->isEnabled());
        QVERIFY(click("agentRow_0"));
        QTRY_VERIFY(item("startChatButton")->isEnabled());
        // Saving an image does not create missing folders.
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        QTest::qWait(100);
        QVERIFY(m_app->mainWindow()->grabWindow().save(TEGU_BINARY_DIR "/screenshots/agent_selector.png"));
        QVERIFY(click("startChatButton"));
        QTRY_VERIFY(!m_app->agentSelector().selector());
        QTRY_VERIFY(!shown("startChatButton"));
        QCOMPARE(int(m_state->chatSessionCount()), before + 1);
        // the new session becomes the current one a moment later
        QTRY_COMPARE(m_state->currentSession().value_or(ChatSession{}).title, QString("周报助手"));
        // Dereferencing is fine here: the comparison above passes only once a current session with
        // that title exists.
        QCOMPARE(m_state->currentSession()->systemPrompt, "把要点整理成周报。");
    }
};

TEGU_TEST_GUI_MAIN(TestAgentSelectorWiring)
#include "test_agent_selector_wiring.moc"
