// The MCP and general pages in a settings window under xvfb, light and dark: the MCP cards,
// the add dialog and the JSON editor reached from the header buttons; the general page's
// theme and layout choices, proxy fields with their refusal line, and the clear alerts over
// a seeded caches folder. It leaves its screenshots in the build folder.

#include "common/qt_warnings.h"
#include "common/files.h"
#include "common/quick_items.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "settings_window_support.h"
#include "platform/user_defaults.h"
#include "protocols/mcp_service_manager.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

using namespace tegu;
using tegu::test::click;
using tegu::test::findItem;

namespace {
// Builds a service with a fresh random id on each call, so two services may share an address and
// still be told apart. Connection state, tools and headers keep their defaults; the tests set them
// afterwards where a card should show them.
MCPService service(const QString& name, const QString& url, MCPService::MCPMode mode)
{
    MCPService s;
    s.id = QUuid::createUuid();
    s.name = name;
    s.url = url;
    s.mode = mode;
    s.createdAt = QDateTime::currentDateTimeUtc();
    return s;
}

// Looks the item up again on each poll, since a dialog or card may be created after the click that
// asks for it; a missing item counts as not yet visible. isVisible() also takes the ancestors into
// account, so an item inside a hidden page does not pass. It returns false once the wait has run
// out and fails nothing by itself, so callers wrap it in QVERIFY.
bool visible(QQuickItem* root, const QString& name)
{
    return test::waitUntil([&] {
        QQuickItem* item = findItem(root, name);
        return item && item->isVisible();
    });
}
// Not shown: hidden, or out of the window's items (a closed sheet).
bool gone(QQuickItem* root, const QString& name)
{
    // A missing item passes here, where visible() would go on waiting for it. That covers both
    // ways a sheet can close: its items destroyed, or kept and hidden.
    return test::waitUntil([&] {
        QQuickItem* item = findItem(root, name);
        return !item || !item->isVisible();
    });
}
} // namespace

// The store, state and manager live for the whole class and are shared by the rows, so each test
// first sets the parts of the state it depends on. The declaration order matters: members are
// destroyed in reverse, so the manager goes before the state, the state before the store, and the
// folder holding the store's file last.
class TestSettingsPagesWindow : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<MCPServiceManager> m_manager;

    // The QVERIFY in here returns from this helper alone. When a screenshot cannot be written the
    // row is marked as failed, but the calling test goes on with its next step.
    void save(QQuickWindow* window, const QString& name)
    {
        // The grab takes the window as it is at that moment, so pending layout and transitions get
        // a short time to finish first.
        QTest::qWait(150);
        QVERIFY(window->grabWindow().save(QStringLiteral(TEGU_BINARY_DIR "/screenshots/%1.png").arg(name)));
    }

private slots:
    void initTestCase()
    {
        tegu::test::failOnQtWarnings();
        QDir().mkpath(TEGU_BINARY_DIR "/screenshots");
        m_store = std::make_unique<UserDefaults>(m_dir.filePath("defaults.sqlite3"));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_manager = std::make_unique<MCPServiceManager>(*m_state);
        // The state is handed over through a static setter, so this has to come before the first
        // window is shown.
        SettingsViewModel::setAppState(m_state.get());
    }
    void cleanupTestCase()
    {
        // Clears the static pointer while the state is still alive; left in place, it would
        // outlast the state, which is destroyed together with this object.
        SettingsViewModel::setAppState(nullptr);
        m_manager.reset();
    }

    void mcpPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void mcpPage()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        // An earlier row leaves its four cards in the shared state. Without this, the empty state
        // would not show and the count of one after the first save would be wrong.
        m_state->setMCPServices({});
        // Local to the row, so the light and the dark run each load the window anew and carry no
        // open dialog or typed text over.
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark);
        QVERIFY(window);
        QQuickItem* root = window->contentItem();

        QVERIFY(click(root, "section_mcp"));
        QCOMPARE(findItem(root, "sectionTitle")->property("text").toString(), "MCP 服务");
        QVERIFY(visible(root, "mcpEmptyState"));
        QVERIFY(visible(root, "addMCPServiceButton"));
        QVERIFY(visible(root, "mcpJsonButton"));

        // The add dialog: 保存 waits for a name and an address, then adds the service.
        QVERIFY(click(root, "addMCPServiceButton"));
        QVERIFY(visible(root, "mcpDialogHeading"));
        QQuickItem* saveButton = findItem(root, "saveMCPButton");
        QVERIFY(!saveButton->isEnabled());
        findItem(root, "mcpNameField")->setProperty("text", "local tools");
        // Setting text from code does not emit textEdited, which a text field sends for edits by
        // the user. The signal is invoked by hand so that the dialog takes the name as typed; the
        // address field below needs the same.
        QMetaObject::invokeMethod(findItem(root, "mcpNameField"), "textEdited");
        findItem(root, "mcpUrlField")->setProperty("text", "http://127.0.0.1:3000/mcp");
        QMetaObject::invokeMethod(findItem(root, "mcpUrlField"), "textEdited");
        QTRY_VERIFY(saveButton->isEnabled());
        // A header with a control character: 保存 goes off and the dialog says why.
        QQuickItem* headers = findItem(root, "mcpHeadersField");
        headers->setProperty("text", QStringLiteral("{\"X-Key\": \"a\\u001bb\"}"));
        QTRY_VERIFY(!saveButton->isEnabled());
        QTRY_VERIFY(visible(root, "mcpHeaderProblem"));
        QVERIFY(!findItem(root, "mcpHeaderProblem")->property("text").toString().isEmpty());
        save(window, "mcp_add_dialog_header_problem_" + suffix);
        // Empty header text means no headers and is accepted, so 保存 has to come back on.
        headers->setProperty("text", QString());
        QTRY_VERIFY(saveButton->isEnabled());
        // Passes after the whole wait has gone by without the line showing in any poll, so the
        // line must already be hidden when the button is enabled again.
        QVERIFY(!visible(root, "mcpHeaderProblem"));
        save(window, "mcp_add_dialog_" + suffix);
        QVERIFY(click(root, "saveMCPButton"));
        QVERIFY(gone(root, "mcpDialogHeading"));
        // The service typed into the dialog is now in the state; it is kept as the first entry of
        // the list set below.
        QCOMPARE(m_state->mcpServices().size(), 1);

        // Cards in their states.
        MCPService live = service("everything", "http://127.0.0.1:3001/sse", MCPService::MCPMode::sse);
        // The connected state is written into the fields by hand, so the card can be checked
        // without a server that answers.
        live.isConnected = true;
        live.endpoint = "http://127.0.0.1:3001/message?sessionId=8a1f";
        live.lastConnectionTime = QDateTime::currentDateTimeUtc();
        for (const char* name : {"echo", "add", "longRunningOperation", "get-annotated-message"})
            live.tools.append(MCPTool{MCPTool::makeId(live.id, name), live.id, name,
                                      QStringLiteral("Does %1 with its arguments and answers").arg(name), std::nullopt});
        MCPService broken = service("broken", "http://127.0.0.1:9/mcp", MCPService::MCPMode::httpStream);
        broken.connectionError = "无法连接到服务器：Connection refused";
        broken.headers = QMap<QString, QString>{{"Authorization", "Bearer sk-very-secret"}};
        // an imported name: shown as typed, never as markup, and cut before the status
        const QString longName = "<b>bold</b>" + QString(80, QChar('n'));
        MCPService imported = service(longName, "http://127.0.0.1:3002/mcp", MCPService::MCPMode::httpStream);
        // This replaces the whole list, so the service saved through the dialog is passed in
        // again. The order counts later: saved one 0, live 1, broken 2, imported 3, and the header
        // check after the JSON editor reads index 2.
        m_state->setMCPServices({m_state->mcpServices().first(), live, broken, imported});
        QVERIFY(visible(root, "mcpCard_everything"));
        {
            QQuickItem* card = findItem(root, "mcpCard_" + longName);
            QVERIFY(card);
            // The search starts from this card, because the other cards have items with the same
            // names and a search from the root could return one of theirs.
            QQuickItem* name = findItem(card, "serviceName");
            QQuickItem* badge = findItem(card, "statusBadge");
            QQuickItem* connect = findItem(card, "connectButton");
            QVERIFY(name && badge && connect);
            // The name is 91 characters long, 11 with its tags and 80 more, too wide for the card.
            // Were it not cut, the position checks below would say nothing about long names.
            QVERIFY(name->property("truncated").toBool());
            QVERIFY(badge->isVisible());
            // From left to right the order is name, badge, button. Comparing right edges with the
            // next left edges proves that the long name pushes neither of the others aside nor
            // runs beneath them.
            QVERIFY(test::sceneRect(badge).right() <= test::sceneRect(connect).left());
            QVERIFY(test::sceneRect(name).right() <= test::sceneRect(badge).left());
            // drawn as typed: as markup the tags would vanish and the rest be drawn bold
            QCOMPARE(name->property("textFormat").toInt(), int(Qt::PlainText));
        }
        QVERIFY(!findItem(root, "mcpEmptyState")->isVisible());
        // Looked for inside the connected card, the one service here that was given tools.
        QVERIFY(visible(findItem(root, "mcpCard_everything"), "toolGrid"));
        save(window, "mcp_page_" + suffix);

        // JSON 模式: the services as text, the secret masked.
        QVERIFY(click(root, "mcpJsonButton"));
        QVERIFY(visible(root, "mcpJsonText"));
        const QString text = findItem(root, "mcpJsonText")->property("text").toString();
        QVERIFY(text.contains("\"everything\""));
        // The header stays listed under its name with a mask for its value, so the user can see
        // that one is set without the secret being on screen.
        QVERIFY(text.contains("\"Authorization\": \"***\""));
        QVERIFY(!text.contains("sk-very-secret"));
        save(window, "mcp_json_editor_" + suffix);
        // Saves the text unchanged, masks included. The state must then keep the stored value
        // where the text says ***; taking the text literally would replace the user's key with
        // three asterisks. The checks after it look for all four services and the real value.
        QVERIFY(click(root, "saveJsonButton"));
        QVERIFY(gone(root, "mcpJsonText"));
        QCOMPARE(m_state->mcpServices().size(), 4);
        QCOMPARE(m_state->mcpServices()[2].headers->value("Authorization"), "Bearer sk-very-secret");
    }

    // At the smallest window: a card says which stored headers its requests leave out, and the
    // JSON editor with many refused entries keeps its buttons in the window, the refusals
    // scrolling inside the sheet.
    void mcpRefusalsAtTheSmallestWindow_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void mcpRefusalsAtTheSmallestWindow()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        // six headers left out: every one is named in the card; forty: the box scrolls
        MCPService stored = service("stored", "http://127.0.0.1:9/mcp", MCPService::MCPMode::httpStream);
        // Putting the headers straight into the state goes round the dialog, which would refuse
        // such names. Authorization is a sound header and must not be listed among those left out.
        stored.headers = QMap<QString, QString>{{"Authorization", "Bearer ok"}, {"X\r\nEvil", "v"}};
        for (int i = 1; i <= 5; ++i)
            stored.headers->insert(QStringLiteral("X-Del-%1\x7f").arg(i), "v");
        MCPService many = service("many", "http://127.0.0.1:9/mcp", MCPService::MCPMode::httpStream);
        many.headers = QMap<QString, QString>{};
        // Counting from 10 to 49 gives forty names with two digits each, so the map's text order
        // is also the number order and X-Many-49 comes last, as the check on the end of the text
        // expects.
        for (int i = 10; i < 50; ++i)
            many.headers->insert(QStringLiteral("X-Many-%1\x7f").arg(i), "v");
        m_state->setMCPServices({stored, many});
        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, {900, 600});
        QVERIFY(window);
        QQuickItem* root = window->contentItem();
        // The window's own area in scene coordinates, against which the sheet's buttons and boxes
        // are measured further down.
        const QRect inside(QPoint(0, 0), window->size());
        QVERIFY(click(root, "section_mcp"));
        QVERIFY(visible(root, "mcpCard_stored"));
        QQuickItem* card = findItem(root, "mcpCard_stored");
        QVERIFY(visible(card, "headerProblemText"));
        QQuickItem* problems = findItem(card, "headerProblemText");
        // The expected text shows control characters as visible escapes: a backslash and r, not a
        // real line break, which would split the line. The order is that of the sorted map: a
        // carriage return sorts before a hyphen, so the Evil name comes ahead of the X-Del ones.
        QStringList lines{QStringLiteral("未发送的 Header："),
                          QStringLiteral("Header “X\\r\\nEvil” 的名称不能包含换行符等控制字符")};
        for (int i = 1; i <= 5; ++i)
            lines << QStringLiteral("Header “X-Del-%1\\x7f” 的名称不能包含换行符等控制字符").arg(i);
        QCOMPARE(problems->property("text").toString(), lines.join('\n'));
        // drawn whole, each on a line of its own, in a box that shows them all
        QVERIFY(test::waitUntil([&] { return problems->property("lineCount").toInt() == lines.size(); }));
        QVERIFY(!problems->property("truncated").toBool());
        QQuickItem* box = findItem(card, "headerProblemTextScroll");
        QVERIFY(box);
        // Box and text of equal height mean that nothing is left to scroll to; the next check
        // makes sure the card grew along with the box instead of letting it stick out.
        QCOMPARE(box->height(), problems->height());
        QVERIFY(test::sceneRect(card).contains(test::sceneRect(box)));
        save(window, "mcp_card_headers_left_out_" + suffix);

        // forty lines: the box keeps to a few of them, and scrolls to show the others
        QQuickItem* manyCard = findItem(root, "mcpCard_many");
        QQuickItem* manyProblems = findItem(manyCard, "headerProblemText");
        QQuickItem* manyBox = findItem(manyCard, "headerProblemTextScroll");
        QVERIFY(manyProblems && manyBox);
        // One heading and forty headers make 41 lines, so here too no message wraps.
        QVERIFY(test::waitUntil([&] { return manyProblems->property("lineCount").toInt() == 41; }));
        QVERIFY(!manyProblems->property("truncated").toBool());
        // Less than a quarter of 41 lines, so the box shows about ten at most and one service
        // cannot fill the page.
        QVERIFY(manyBox->height() < manyProblems->height() / 4);
        QVERIFY(manyBox->property("interactive").toBool());
        // The scrollable height is that of the whole text, so the last refusal can be reached
        // although the box is short.
        QCOMPARE(manyBox->property("contentHeight").toReal(), manyProblems->height());
        QVERIFY(manyProblems->property("text").toString().endsWith(QStringLiteral("“X-Many-49\\x7f” 的名称不能包含换行符等控制字符")));
        auto* flick = findItem(root, "settingsScroll")->property("contentItem").value<QQuickItem*>();
        // The card's origin is mapped into the item that moves when the page scrolls, so the
        // result does not depend on the current scroll position. Used as contentY, it brings the
        // card to the top of the view for the screenshot.
        flick->setProperty("contentY", manyCard->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF()).y());
        save(window, "mcp_card_many_headers_left_out_" + suffix);
        // Undoes the scroll made for the screenshot, so the clicks that follow meet the page as it
        // was first shown.
        flick->setProperty("contentY", 0);

        QVERIFY(click(root, "mcpJsonButton"));
        QVERIFY(visible(root, "mcpJsonText"));
        QString members;
        for (int i = 0; i < 65; ++i)
            members += QStringLiteral("\"bad%1\": {\"url\": \"file:///etc/passwd\"},").arg(i);
        // Each entry was added with a comma after it, and JSON allows none after the last, so the
        // final character is chopped off. The document therefore parses, and the entries are
        // refused one by one for their file addresses, not all at once for broken syntax.
        findItem(root, "mcpJsonText")->setProperty("text", "{\"mcpServers\": {" + members.chopped(1) + "}}");
        QVERIFY(click(root, "saveJsonButton"));
        // After a refused save the sheet stays open and shows the reasons; the measurements below
        // depend on that.
        QVERIFY(visible(root, "mcpJsonResultScroll"));
        save(window, "mcp_json_editor_refusals_" + suffix); // also lays the sheet out anew
        QQuickItem* refusals = findItem(root, "mcpJsonResultScroll");
        QVERIFY(findItem(root, "mcpJsonResult")->height() > refusals->height()); // it scrolls
        for (const char* name : {"cancelJsonButton", "saveJsonButton", "mcpJsonResultScroll", "mcpJsonTextScroll"}) {
            // Checked with the refusals on show, when the sheet needs the most room. The message
            // prints the rectangle, so a failure tells which edge left the window.
            const QRect rect = test::sceneRect(findItem(root, name));
            QVERIFY2(inside.contains(rect), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                           .arg(name)
                                                           .arg(rect.x())
                                                           .arg(rect.y())
                                                           .arg(rect.width())
                                                           .arg(rect.height())));
        }
        QVERIFY(click(root, "cancelJsonButton"));
        QVERIFY(gone(root, "mcpJsonText"));
        // Cancelling after a refused save leaves the two stored services as they were: none of the
        // 65 entries came in and nothing was removed.
        QCOMPARE(m_state->mcpServices().size(), 2);
    }

    void generalPage_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void generalPage()
    {
        QFETCH(bool, dark);
        const QString suffix = dark ? "dark" : "light";
        const QString root = qEnvironmentVariable("XDG_CACHE_HOME") + "/com.tegu/";
        // Empties the app's whole folder under XDG_CACHE_HOME, so the run needs that variable to
        // name a folder of its own. Files left by an earlier row would otherwise be counted in the
        // image row.
        QDir(root).removeRecursively();
        const QString session = root + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // Two images of 2000 bytes make 4000 bytes, shown as 2 files and 4 KB. The video further
        // down must not be counted with them and has to survive the clearing.
        QVERIFY(test::writeFile(session + "/img/a.png", QByteArray(2000, 'a')));
        QVERIFY(test::writeFile(session + "/img/b.png", QByteArray(2000, 'b')));
        QVERIFY(test::writeFile(session + "/video/v.mp4", "video"));
        // Both start values differ from the ones pressed below, so a press that wrote nothing
        // would be noticed.
        m_state->setTheme(AppState::Theme::light);
        m_state->setUiMode(AppState::UIMode::regular);

        QQmlApplicationEngine engine;
        QQuickWindow* window = test::showSettings(engine, dark, {1100, 900});
        QVERIFY(window);
        QQuickItem* item = window->contentItem();
        QVERIFY(click(item, "section_general"));
        QVERIFY(visible(item, "generalPage"));
        // Polled, as the count may arrive after the page itself is visible.
        QTRY_COMPARE(findItem(item, "imageCacheRow")->property("value").toString(), "2 个文件，4 KB");

        // Theme and layout: a press writes the state.
        QVERIFY(click(findItem(item, "themeSelector"), "tab_跟随系统"));
        QCOMPARE(m_state->theme(), AppState::Theme::system);
        QVERIFY(click(findItem(item, "uiModeSelector"), "tab_简洁模式"));
        QCOMPARE(m_state->uiMode(), AppState::UIMode::compact);

        // The proxy: the fields show while it is on; a refused address says why.
        QVERIFY(!findItem(item, "proxyAddressField")->isVisible());
        QQuickItem* proxySwitch = findItem(item, "proxySwitch");
        // The click goes to the window at the middle of the switch, so it passes through the
        // normal mouse handling instead of setting a property.
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(proxySwitch).center());
        QTRY_VERIFY(m_state->networkProxy().isEnabled);
        QVERIFY(visible(item, "proxyAddressField"));
        QQuickItem* address = findItem(item, "proxyAddressField");
        address->setProperty("text", "127.0.0.1:7890");
        QMetaObject::invokeMethod(address, "textEdited");
        QVERIFY(visible(item, "proxyAddressError"));
        QVERIFY(!m_state->networkProxy().address.contains("7890"));
        save(window, "general_page_" + suffix);
        address->setProperty("text", "socks5://127.0.0.1:7890");
        QMetaObject::invokeMethod(address, "textEdited");
        QVERIFY(gone(item, "proxyAddressError"));
        QCOMPARE(m_state->networkProxy().port, "7890");

        // 清理图片缓存 asks first: 取消 deletes nothing, 清理 the images and nothing else.
        QVERIFY(click(item, "cacheButton_清理图片缓存"));
        QVERIFY(visible(item, "clearImageCacheAlert_message"));
        QVERIFY(click(item, "clearImageCacheAlert_cancel"));
        QVERIFY(gone(item, "clearImageCacheAlert_message"));
        // Checked after the alert has closed, so the answer to the question has already been dealt
        // with.
        QVERIFY(QFileInfo::exists(session + "/img/a.png"));
        QVERIFY(click(item, "cacheButton_清理图片缓存"));
        QVERIFY(visible(item, "clearImageCacheAlert_message"));
        save(window, "general_clear_alert_" + suffix);
        QVERIFY(click(item, "clearImageCacheAlert_confirm"));
        QVERIFY(gone(item, "clearImageCacheAlert_message"));
        // Waits for the row to read zero before looking at the disk, so the checks below do not
        // run ahead of the clearing.
        QTRY_COMPARE(findItem(item, "imageCacheRow")->property("value").toString(), "0 个文件，0 KB");
        QVERIFY(QFileInfo::exists(session + "/video/v.mp4"));
        QVERIFY(!QFileInfo::exists(session + "/img/a.png"));

        // The state is shared with the next row, which begins by expecting the proxy fields to be
        // hidden; a proxy left on would show them.
        m_state->setNetworkProxy(NetworkProxy());
        m_state->setUiMode(AppState::UIMode::regular);
        m_state->setTheme(AppState::Theme::light);
    }
};

TEGU_TEST_GUI_MAIN(TestSettingsPagesWindow)
#include "test_settings_pages_window.moc"
