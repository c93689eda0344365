// The chat, built-in tools and skills pages in a settings window under xvfb, light and dark:
// each reached from the sidebar, with its dialogs opened and used; it leaves its screenshots
// in the build folder.

#include "common/qt_warnings.h"
#include "common/loopback_server.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

using namespace tegu;
using tegu::test::click;

// Drives the three settings pages through clicks on items found by object name, and checks the
// outcome both on screen and in the AppState. One store and one state serve the whole run, while
// each test row loads its own engine and window. State changes therefore carry over from the light
// row to the dark row, so each page test first resets what it is going to count. Results that
// arrive through the event loop are polled, and a screenshot is taken once the wanted state has
// been reached.
class TestToolChatSettingsWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Members are destroyed in reverse order: the state goes before the store it was built on, and
    // the store before the temporary directory holding its database file is removed.
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;

    // Lets the event loop run for 100 ms so pending changes can be drawn, then saves what the
    // window shows. The theme is part of the file name, so the two rows don't overwrite each
    // other: "chat_settings_page" with dark set gives chat_settings_page_dark.png. The result is
    // false when the image can't be written.
    static bool grab(QQuickWindow* window, const QString& name, bool dark)
    {
        QTest::qWait(100);
        return window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1_%2.png")
                                             .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light")));
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        // Only a raw pointer is handed over and m_state keeps the ownership. It has to be set
        // before a test loads a window.
        SettingsViewModel::setAppState(m_state.get());
        // QImage::save does not create directories, so without this each grab() would fail in a
        // fresh build folder. mkpath also succeeds when the directory is already there.
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
    }

    // Qt Test takes the rows from the function named after the test plus "_data", so chatPage runs
    // once per theme. The other two pages call this function to get the same rows.
    void chatPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void chatPage()
    {
        QFETCH(bool, dark);
        // The light row leaves one phrase and the automatic reply mode behind. Without these
        // resets the dark row would count two phrases and find no arbitration part.
        m_state->setQuickPhrases({});
        m_state->setGroupChatReplyMode(GroupChatReplyMode::arbitration);
        m_state->setArbitrationModelMode(ArbitrationModelMode::custom);
        // Two calls, so that the count of 1 awaited after the deletion is not simply what a single
        // new session would give.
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
        // 仲裁模式: the arbitration part's heading and hint stand above its selector
        QQuickItem* heading = test::findShown(root, "arbitrationHeading");
        QVERIFY(heading);
        QCOMPARE(heading->property("text").toString(), "仲裁模型");
        QCOMPARE(test::findShown(root, "arbitrationHint")->property("text").toString(),
                 "选择在群聊中判断哪些成员要参与回复的模型");
        // Scene y grows downwards, so a bottom edge no greater than the selector's top edge means
        // that the heading stands above it.
        QVERIFY(test::sceneRect(heading).bottom()
                <= test::sceneRect(test::findShown(root, "settingTabs_arbitrationModelMode")).top());
        QCOMPARE(test::findShown(root, "settingField_sessionTokenLimit")->property("text").toString(), "1000000");

        // A quick phrase added through its dialog shows as a row.
        QVERIFY(click(root, "addQuickPhraseButton"));
        QQuickItem* save = nullptr;
        // The button is tested for visibility as well as existence, since findItem can return an
        // item that is hidden. The pointer is used again after saving, which relies on the dialog
        // hiding its button rather than destroying it.
        QVERIFY(test::waitUntil([&] { return (save = test::findItem(root, "saveQuickPhraseButton")) && save->isVisible(); }));
        QCOMPARE(test::findItem(root, "quickPhraseDialogHeading")->property("text").toString(), "新增快捷短语");
        QVERIFY(!save->property("enabled").toBool());
        test::findItem(root, "quickPhraseTitleField")->setProperty("text", "问候");
        // Qt Quick emits textEdited only for input by the user, not for text set from code, so the
        // signal is invoked by hand to make the page react as it does to typing.
        QMetaObject::invokeMethod(test::findItem(root, "quickPhraseTitleField"), "textEdited");
        test::findItem(root, "quickPhraseValueField")->setProperty("text", "你好，请帮我看看这段代码");
        QTRY_VERIFY(save->property("enabled").toBool());
        QVERIFY(grab(window, "quick_phrase_dialog", dark));
        QVERIFY(click(root, "saveQuickPhraseButton"));
        // Exactly 1 because the list was emptied at the start of this row.
        QTRY_COMPARE(m_state->quickPhrases().size(), 1);
        QCOMPARE(m_state->quickPhrases().first().title, "问候");
        QTRY_VERIFY(!save->isVisible());
        QVERIFY(grab(window, "chat_settings_page", dark));

        // Delete all, confirmed: one new session.
        QVERIFY(click(root, "deleteAllHistoryButton"));
        QVERIFY(test::waitUntil([&] { auto* b = test::findItem(root, "confirmDeleteHistory"); return b && b->isVisible(); }));
        QVERIFY(grab(window, "delete_history_confirmation", dark));
        // its 删除 is drawn in the destructive red, as the other destructive buttons are
        QQuickItem* confirm = test::findItem(root, "confirmDeleteHistory");
        const QImage frame = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        // Scene coordinates serve directly as pixel coordinates here, which needs a device pixel
        // ratio of 1. Intersecting with the frame keeps pixelColor from being asked for points
        // outside the image.
        const QRect area = test::sceneRect(confirm).intersected(frame.rect());
        int red = 0;
        // QRect::bottom() and right() name the last row and column inside the rectangle, hence
        // "<=": with top 10 and height 20 the loop runs from 10 to 29. Each comparison adds 0 or 1
        // to the count.
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                red += test::colorDistance(frame.pixelColor(x, y), QColor(0xff, 0x3b, 0x30)) < 90;
        // The distance of 90 lets blended edge pixels count as red, and 20 such pixels are enough,
        // so the check doesn't depend on the exact shape of the button or its text. A failure
        // prints the count that was found.
        QVERIFY2(red >= 20, qPrintable(QString::number(red)));
        QVERIFY(click(root, "confirmDeleteHistory"));
        QTRY_COMPARE(m_state->chatSessionCount(), 1);
        // Deleting the history must leave the quick phrases alone, so the one added above is still
        // there.
        QCOMPARE(m_state->quickPhrases().size(), 1);

        // 自判断模式 has no arbitration part
        m_state->setGroupChatReplyMode(GroupChatReplyMode::automatic);
        // The mode was changed in the state and not by a click, so this also shows that an open
        // page follows the state. Only the first check waits, as the heading and the selector are
        // expected to go together.
        QTRY_VERIFY(!test::findShown(root, "arbitrationHeading"));
        QVERIFY(!test::findShown(root, "settingTabs_arbitrationModelMode"));
    }

    void toolsPage_data() { chatPage_data(); }
    void toolsPage()
    {
        QFETCH(bool, dark);
        QList<Tool> tools = test::builtinTools();
        // Sets the flag for each tool, on for ids such as "web-search" and off for the rest, so
        // both rows start with the same mixture of switches.
        for (Tool& t : tools)
            t.isDefaultEnabled = t.id.startsWith("web");
        m_state->setTools(tools);
        // Puts the five default engines back. The light row leaves a sixth in the shared state,
        // and the count awaited after adding one is 5 + 1 = 6.
        m_state->setSearchEngines(SearchEngine::defaultEngines());
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, {1100, 1050});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();

        QVERIFY(click(root, "section_tools"));
        QVERIFY(test::waitUntil([&] { return test::findItem(root, "toolsSettingsPage") != nullptr; }));
        QTRY_VERIFY(test::findShown(root, "toolSection_delegate-to-subagent"));
        QVERIFY(test::findShown(root, "authoriseNotificationsButton")); // no permission given here
        QVERIFY(test::findShown(root, "settingSwitch_default:web-search"));
        QCOMPARE(test::findShown(root, "settingField_maxContentLength")->property("text").toString(), "5000");
        QVERIFY(grab(window, "tools_settings_page", dark));

        // The add-engine sheet: Tavily preset, an engine added with its token.
        QVERIFY(click(root, "addSearchEngineButton"));
        QQuickItem* add = nullptr;
        QVERIFY(test::waitUntil([&] { return (add = test::findShown(root, "confirmAddEngineButton")) != nullptr; }));
        QCOMPARE(test::findShown(root, "engineNameField")->property("text").toString(), "Tavily");
        // Name and type come from the preset, but the token is still empty, and that alone keeps
        // the button disabled.
        QVERIFY(!add->property("enabled").toBool());
        auto* tokenField = test::findShown(root, "tokenField");
        tokenField->setProperty("text", "tvly-secret-123456");
        QMetaObject::invokeMethod(tokenField, "textEdited");
        QTRY_VERIFY(add->property("enabled").toBool());
        QVERIFY(grab(window, "add_search_engine_sheet", dark));
        QVERIFY(click(root, "confirmAddEngineButton"));
        QTRY_COMPARE(m_state->searchEngines().size(), 6);
        QTRY_VERIFY(!test::findShown(root, "confirmAddEngineButton"));

        // Its detail: the token masked, "删除" offered.
        const QString id = m_state->searchEngines().last().id;
        // The new engine's id is made when it is added, so it is read back from the state to build
        // the name of its info button.
        QVERIFY(click(root, "engineInfoButton_" + id));
        QQuickItem* token = nullptr;
        QVERIFY(test::waitUntil([&] { return (token = test::findShown(root, "engineDetailToken")) != nullptr; }));
        QVERIFY(test::findShown(root, "deleteEngineButton"));
        QVERIFY(grab(window, "search_engine_detail_sheet", dark));
        QVERIFY(click(root, "closeEngineDetailButton"));
        // Waits until this sheet has gone. Its delete button would otherwise still be found by the
        // check on the next engine's sheet.
        QTRY_VERIFY(!test::findShown(root, "deleteEngineButton"));
        // A default engine's detail has no delete button.
        QVERIFY(click(root, "engineInfoButton_bing"));
        // The sheet has to be up before the delete button is looked for, as a missing button
        // proves nothing while no sheet is shown.
        QTRY_VERIFY(test::findShown(root, "closeEngineDetailButton"));
        QVERIFY(!test::findShown(root, "deleteEngineButton"));
        QVERIFY(click(root, "closeEngineDetailButton"));

        // The tool detail.
        QVERIFY(click(root, "toolDetailButton_web-screenshot"));
        QQuickItem* success = nullptr;
        QVERIFY(test::waitUntil([&] { return (success = test::findShown(root, "toolDetailSuccess")) != nullptr; }));
        // The detail shows the prompt as a template, so the placeholder appears literally and is
        // not filled in.
        QVERIFY(success->property("text").toString().contains("{{url}}"));
        QVERIFY(grab(window, "tool_detail_sheet", dark));
        QVERIFY(click(root, "closeToolDetailButton"));
        QTRY_VERIFY(!test::findShown(root, "toolDetailSuccess"));
    }

    void skillsPage_data() { chatPage_data(); }
    void skillsPage()
    {
        QFETCH(bool, dark);
        // The previous row's directory was temporary and has been deleted, yet its path is still
        // in the shared state. Clearing the list brings the empty state back.
        m_state->setSkillDirectories({});
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, {1100, 800});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        QVERIFY(click(root, "section_skills"));
        QTRY_VERIFY(test::findShown(root, "skillsEmptyState"));
        QVERIFY(grab(window, "skills_page_empty", dark));

        QTemporaryDir folder;
        for (const char* name : {"pdf", "xlsx", "translate"}) {
            QDir().mkpath(folder.filePath(name));
            // The file object ends with each pass of the loop, which flushes and closes it. All
            // three files are therefore complete on disk before the directory is added below.
            QFile f(folder.filePath(QString(name) + "/SKILL.md"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Starting with a QByteArray makes each "+" append text; two plain C strings could not
            // be joined this way.
            f.write(QByteArray("---\nname: ") + name + "\ndescription: 处理 " + name + " 文件的技能，读取、转换和总结内容\n---\n");
        }
        m_state->addSkillDirectory(folder.path());
        QTRY_VERIFY(!test::findShown(root, "skillsEmptyState"));
        QTRY_VERIFY(test::findShown(root, "skillSwitch_xlsx"));

        // A skill downloaded from a loopback address lands in the card's list.
        test::LoopbackServer server;
        QVERIFY(server.listen());
        server.route("/SKILL.md", test::ScriptedReply::text("---\nname: web\ndescription: 网页技能\n---\n", 200, "text/markdown"));
        QVERIFY(click(root, "downloadSkillButton"));
        QQuickItem* start = nullptr;
        QVERIFY(test::waitUntil([&] { return (start = test::findShown(root, "startSkillDownload")) != nullptr; }));
        QVERIFY(!start->property("enabled").toBool());
        QQuickItem* url = test::findShown(root, "skillUrlField");
        url->setProperty("text", server.url("/SKILL.md"));
        QMetaObject::invokeMethod(url, "textEdited");
        QTRY_VERIFY(start->property("enabled").toBool());
        QVERIFY(grab(window, "skill_download_sheet", dark));
        QVERIFY(click(root, "startSkillDownload"));
        // Three skills were written above and the download makes the fourth. The longer limit
        // leaves time for the HTTP request and for the list to be renewed.
        QTRY_COMPARE_WITH_TIMEOUT(m_state->skillDirectories().first().skills.size(), 4, 15000);
        QTRY_VERIFY(!test::findShown(root, "startSkillDownload"));
        QTRY_VERIFY(test::findShown(root, "skillSwitch_web"));
        QVERIFY(grab(window, "skills_page", dark));

        QVERIFY(click(root, "addSkillDirectoryButton"));
        QTRY_VERIFY(test::findShown(root, "skillDirectoryPathField"));
        QVERIFY(grab(window, "add_skill_directory_sheet", dark));
    }
};

// The class has Q_OBJECT inside a .cpp file, so the moc output has to be included after it;
// without that include the program would not link.
TEGU_TEST_GUI_MAIN(TestToolChatSettingsWindow)
#include "test_tool_chat_settings_window.moc"
