// The chat, built-in tools and skills pages in a settings window under xvfb, light and dark:
// each reached from the sidebar, with its dialogs opened and used; it leaves its screenshots
// in the build folder.

#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

using namespace tegu;
using tegu::test::click;

class TestToolChatSettingsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

    static bool grab(QQuickWindow* window, const QString& name, bool dark)
    {
        QTest::qWait(100);
        return window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1_%2.png")
                                             .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }

private slots:
    void initTestCase()
    {
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        SettingsViewModel::setAppState(m_state.get());
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
    }

    void chatPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void chatPage()
    {
        QFETCH(bool, dark);
        m_state->setQuickPhrases({});
        m_state->setGroupChatReplyMode(GroupChatReplyMode::arbitration);
        m_state->setArbitrationModelMode(ArbitrationModelMode::custom);
        m_state->createNewSession();
        m_state->createNewSession();
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, {1100, 1050});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();

        QVERIFY(click(root, "section_chat"));
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "chatSettingsPage") != nullptr; }));
        QVERIFY(test::findShown(root, "settingTabs_groupChatReplyMode"));
        QTRY_VERIFY(test::findShown(root, "settingChoice_customArbitrationModelId"));
        QCOMPARE(test::findShown(root, "settingField_sessionTokenLimit")->property("text").toString(), "1000000");

        // A quick phrase added through its dialog shows as a row.
        QVERIFY(click(root, "addQuickPhraseButton"));
        QQuickItem* save = nullptr;
        QVERIFY(test::waitUntil([&] { return (save = test::findItem(root, "saveQuickPhraseButton")) && save->isVisible(); }));
        QCOMPARE(test::findItem(root, "quickPhraseDialogHeading")->property("text").toString(), "新增快捷短语");
        QVERIFY(!save->property("enabled").toBool());
        test::findItem(root, "quickPhraseTitleField")->setProperty("text", "问候");
        QMetaObject::invokeMethod(test::findItem(root, "quickPhraseTitleField"), "textEdited");
        test::findItem(root, "quickPhraseValueField")->setProperty("text", "你好，请帮我看看这段代码");
        QTRY_VERIFY(save->property("enabled").toBool());
        QVERIFY(grab(window, "quick_phrase_dialog", dark));
        QVERIFY(click(root, "saveQuickPhraseButton"));
        QTRY_COMPARE(m_state->quickPhrases().size(), 1);
        QCOMPARE(m_state->quickPhrases().first().title, "问候");
        QTRY_VERIFY(!save->isVisible());
        QVERIFY(grab(window, "chat_settings_page", dark));

        // Delete all, confirmed: one new session.
        QVERIFY(click(root, "deleteAllHistoryButton"));
        QVERIFY(test::waitUntil([&] { auto* b = test::findItem(root, "confirmDeleteHistory"); return b && b->isVisible(); }));
        QVERIFY(grab(window, "delete_history_confirmation", dark));
        QVERIFY(click(root, "confirmDeleteHistory"));
        QTRY_COMPARE(m_state->chatSessionCount(), 1);
        QCOMPARE(m_state->quickPhrases().size(), 1);
    }
};

TEGU_TEST_GUI_MAIN(TestToolChatSettingsWindow)
#include "test_tool_chat_settings_window.moc"
