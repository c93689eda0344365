// The built-in tools page without a window: the sections and dividers, the short
// descriptions, what the tool fields and switches store, the search engines with their detail
// and add sheets, the tool detail, the sub-agent count, and the notification permission asked
// of a notification server (python3-dbusmock's template on a private session bus).

#include "common/session_bus.h"
#include "common/test_main.h"
#include "common/wait.h"
#include "platform/desktop_notifications.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/save_policy.h"
#include "tools/executors/system_notification_service.h"
#include "views/settings/tools_settings_page.h"
#include "web/web_search_types.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

using namespace tegu;

namespace {

// The name repeats the id, and the description has a recognisable start, so a test can tell the
// tool's own text from one the page supplies. The remaining fields keep their defaults, and
// toolRows() relies on the switches being off.
Tool builtInTool(const QString& id)
{
    Tool t;
    t.id = id;
    t.name = id;
    t.description = QStringLiteral("own description of ") + id;
    t.source = Tool::ToolSource::builtin();
    return t;
}

// Keeps the order of the ids, which matters to tests that remove the last tool.
QList<Tool> tools(const QStringList& ids)
{
    QList<Tool> out;
    for (const QString& id : ids)
        out << builtInTool(id);
    return out;
}

// The layout as "id" and "|" for a divider.
QStringList layoutOf(const QVariantList& layout)
{
    QStringList out;
    for (const QVariant& entry : layout) {
        const QVariantMap m = entry.toMap();
        // Whatever is not a divider is taken as a section, so an entry without an id would show up
        // as an empty string in the comparison. A section, a divider and a section give for
        // example {"web-content", "|", "skills"}.
        out << (m.value("kind") == "divider" ? QStringLiteral("|") : m.value("id").toString());
    }
    return out;
}

} // namespace

// Tests ToolsSettingsPage against a real AppState, with edits going in through the page's rows,
// sheets and forms and the results read back from the state. init() builds a new store, state,
// clock, notification service and page before each test row, so no row sees another's settings.
// Only the private session bus and its notification mock last for the whole run. Saving runs on a
// manual clock, so delayed saves need no real waiting, while answers from the bus do arrive later
// and are polled.
class TestToolsSettings : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Raised once per init(). It numbers both the database file and the bus connection, so the
    // first row gets s1.sqlite3 and bus1 and no two rows share either.
    int m_count = 0;
    // Declared before the objects that connect to it, so at the end it is destroyed after them.
    test::PrivateSessionBus m_bus;
    std::unique_ptr<UserDefaults> m_store;
    std::unique_ptr<AppState> m_state;
    std::shared_ptr<ManualClock> m_clock;
    std::unique_ptr<DesktopNotifications> m_desktop;
    std::unique_ptr<SystemNotificationService> m_notifications;
    std::unique_ptr<ToolsSettingsPage> m_page;

    SettingsPage& rows() { return *m_page->rows(); }
    // Gives null for an id that is not in the list, and callers dereference without checking, so
    // they must ask for a tool that init() has set. They look it up anew for each check rather
    // than keep the pointer across a change.
    const Tool* tool(const QString& id) const
    {
        for (const Tool& t : m_state->tools())
            if (t.id == id)
                return &t;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        // If either step fails here, Qt Test runs none of the test functions, so a missing D-Bus
        // tool is reported once and not as a series of timeouts.
        QVERIFY2(!m_bus.start().isEmpty(), "dbus-daemon did not start");
        QVERIFY2(m_bus.startNotificationMock(), "the notification mock did not start");
    }

    void init()
    {
        // Taken down from the user to the used: the page reaches the service, the service was
        // built on the desktop object, and that and the state were built on the store. Only then
        // is the old store replaced below; replacing it first would leave them with a dangling
        // reference.
        m_page.reset();
        m_notifications.reset();
        m_desktop.reset();
        m_state.reset();
        m_store = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("s%1.sqlite3").arg(++m_count)));
        m_state = std::make_unique<AppState>(*m_store, AppState::Initialisation::loadOnly);
        m_clock = std::make_shared<ManualClock>();
        // Set before the first change to the state, so all saves of this row are timed by the
        // manual clock.
        m_state->savePolicy().setClock(m_clock);
        m_state->setTools(tools(ToolsSettingsPage::pageToolIds()));
        m_state->setSearchEngines(SearchEngine::defaultEngines());
        // m_count was already raised for the database name, so both names carry the same number.
        m_desktop = std::make_unique<DesktopNotifications>(*m_store, m_bus.connect(QStringLiteral("bus%1").arg(m_count)));
        m_notifications = std::make_unique<SystemNotificationService>(*m_desktop);
        // The page gets a function rather than the service itself, and so reaches the service only
        // at the moment it calls it.
        m_page = std::make_unique<ToolsSettingsPage>(
            *m_state, [this]() -> SystemNotificationService& { return *m_notifications; });
    }

    void sectionsAndDividers_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QStringList>("layout");
        // Dividers stand only between sections: nine sections have eight dividers, none before the
        // first or after the last.
        QTest::newRow("all nine") << ToolsSettingsPage::pageToolIds()
                                  << QStringList{"web-search", "|", "web-content", "|", "web-screenshot", "|", "skills",
                                                 "|", "system-notification", "|", "todo_write", "|", "cmd-execute", "|",
                                                 "memory-update", "|", "delegate-to-subagent"};
        // The usual first section is missing, and no divider may be left over at the top.
        QTest::newRow("no web search") << QStringList{"web-content", "skills"}
                                       << QStringList{"web-content", "|", "skills"};
        QTest::newRow("last one missing") << QStringList{"skills", "memory-update"}
                                          << QStringList{"skills", "|", "memory-update"};
        // Sections go by the exact id. "mcp-web-search" ends like a page tool but gets no section,
        // although builtInTool() marks it as built in, so the source can't be what leaves it out.
        QTest::newRow("an MCP tool with a built-in's name") << QStringList{"mcp-web-search", "cmd-execute"}
                                                            << QStringList{"cmd-execute"};
        QTest::newRow("none") << QStringList{} << QStringList{};
    }
    void sectionsAndDividers()
    {
        QFETCH(QStringList, ids);
        QFETCH(QStringList, layout);
        m_state->setTools(tools(ids));
        QCOMPARE(layoutOf(m_page->layout()), layout);
    }

    // A changed field of a tool leaves the sections as they are (a field being typed in is
    // not made again); a tool that goes changes them.
    void layoutChangesOnlyWithTheSections()
    {
        // The counts are read straight after the edits with no event loop in between, so these
        // signals have to be emitted synchronously. The second spy hides the helper function
        // tools() for the rest of this test.
        QSignalSpy layout(m_page.get(), &ToolsSettingsPage::layoutChanged);
        QSignalSpy tools(m_page.get(), &ToolsSettingsPage::toolsChanged);
        rows().editText("maxContentLength", "12");
        rows().setValue("default:skills", true);
        // One signal for each edit, the typed number and the switch.
        QCOMPARE(tools.count(), 2);
        QCOMPARE(layout.count(), 0);
        QList<Tool> fewer = m_state->tools();
        // The last of the page's tools is "delegate-to-subagent". Its divider has to go with it,
        // which leaves "memory-update" as the final entry.
        fewer.removeLast();
        m_state->setTools(fewer);
        QCOMPARE(layout.count(), 1);
        QCOMPARE(layoutOf(m_page->layout()).last(), "memory-update");
    }

    void shortDescription_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        const QString twenty = QString(20, QChar(u'字'));
        QTest::newRow("20 whole") << twenty << twenty;
        // 20 characters is the longest text shown whole. From 21 on, the first 20 stay and "..."
        // is added to them, so the result is longer than the limit.
        QTest::newRow("21 cut") << twenty + "尾" << twenty + "...";
        // A flag and an emoji with a skin tone count as one character each.
        const QString flags = QString("🇨🇳").repeated(20);
        // A flag takes four UTF-16 units, so this text has a QString length of 80. Counting by
        // QChar would cut it after the fifth flag.
        QTest::newRow("20 flags whole") << flags << flags;
        // 21 × 4 = 84 units go in, and the first 80 stay, followed by the dots. A cut inside a
        // group would separate the skin tone from its hand.
        QTest::newRow("21 graphemes cut between them") << QString("👍🏽").repeated(21) << QString("👍🏽").repeated(20) + "...";
        QTest::newRow("empty") << "" << "";
    }
    void shortDescription()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ToolsSettingsPage::shortDescription(text), shown);
    }

    void toolHeader()
    {
        const QVariantMap search = m_page->tool("web-search");
        QCOMPARE(search.value("present").toBool(), true);
        QCOMPARE(search.value("name").toString(), "web-search");
        // The catalogue's Chinese text, not the tool's own.
        QVERIFY(!search.value("description").toString().startsWith("own description"));
        QVERIFY(!search.value("description").toString().isEmpty());
        // A tool that is gone gives a header marked as not present, so asking for it is allowed
        // and not an error.
        m_state->setTools({});
        QCOMPARE(m_page->tool("web-search").value("present").toBool(), false);
    }

    // Each switch and field changes its one field of its one tool.
    void toolRows()
    {
        // The part after "default:" picks the tool, and the switch sets isDefaultEnabled, which is
        // separate from isEnabled.
        rows().setValue("default:cmd-execute", true);
        QVERIFY(tool("cmd-execute")->isDefaultEnabled);
        QVERIFY(!tool("cmd-execute")->isEnabled); // untouched
        QVERIFY(!tool("todo_write")->isDefaultEnabled);
        // This key names no tool, yet it belongs to "skills" alone.
        rows().setValue("requireConfirmation", true);
        QVERIFY(tool("skills")->requireConfirmation);
        QVERIFY(!tool("skills")->isDefaultEnabled);
        rows().setValue("markdownForAgents", true);
        // Comparing the whole map also shows that no other attribute is written. Attributes are
        // strings, and switching off stores "false" rather than removing the entry.
        QCOMPARE(tool("web-content")->attrs, (QMap<QString, QString>{{"markdownForAgents", "true"}}));
        rows().setValue("markdownForAgents", false);
        QCOMPARE(tool("web-content")->attrs, (QMap<QString, QString>{{"markdownForAgents", "false"}}));
        rows().setValue("replaceSimilarity", 0.85);
        // The field is an optional and is dereferenced, so it must have been set by the line
        // above. The tolerance allows for rounding in the double.
        QVERIFY(qAbs(*tool("memory-update")->replaceSimilarity - 0.85) < 1e-9);
        QCOMPARE(rows().text("replaceSimilarity"), "0.85");
        // A new session starts with the tools switched on by default.
        m_state->createNewSession();
        QVERIFY(m_state->chatSessionAt(0).selectedToolIds.contains("cmd-execute"));
        QVERIFY(!m_state->chatSessionAt(0).selectedToolIds.contains("todo_write"));
    }

    void numberFields_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<qint64>("stored");
        QTest::newRow("letters dropped") << "maxContentLength" << "12a3" << "123" << qint64(123);
        QTest::newRow("upper bound") << "maxContentLength" << "100000" << "100000" << qint64(100000);
        // A number out of range is not clamped. The field keeps showing what was typed, while the
        // value falls back to the default: 100001 stays on screen and 5000 is stored. Zero is
        // treated in the same way.
        QTest::newRow("above") << "maxContentLength" << "100001" << "100001" << qint64(5000);
        QTest::newRow("zero") << "maxContentLength" << "0" << "0" << qint64(5000);
        QTest::newRow("width above") << "screenshotWidth" << "4097" << "4097" << qint64(1024);
        QTest::newRow("width zero") << "screenshotWidth" << "0" << "0" << qint64(1024);
        // Non-digits are dropped while typing, so "1080px" becomes 1080, which is in range and is
        // kept.
        QTest::newRow("height") << "screenshotHeight" << "1080px" << "1080" << qint64(1080);
    }
    void numberFields()
    {
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(qint64, stored);
        // An untouched field shows the same number as its placeholder, which is its default.
        QCOMPARE(rows().text(key), rows().index(rows().rowOf(key)).data(SettingsPage::PlaceholderRole).toString());
        rows().editText(key, typed);
        QCOMPARE(rows().text(key), shown);
        QCOMPARE(rows().value(key).toLongLong(), stored);
        // Typed numbers reach the store once settled.
        m_clock->advance(SavePolicy::kSettleMs);
        // Time moves only through advance(), so exactly the settling period has passed here
        // without any real delay.
        QVERIFY(!m_state->savePolicy().hasPendingSave());
    }

    void resultCount_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("stored");
        // Unlike the fields above, the result count is clamped to 1 to 6 on commit: 0 becomes 1
        // and 7 becomes 6. Text without a number ends as 3 on a fresh state.
        QTest::newRow("0") << "0" << qint64(1);
        QTest::newRow("7") << "7" << qint64(6);
        QTest::newRow("5") << "5" << qint64(5);
        QTest::newRow("not a number") << "abc" << qint64(3);
    }
    void resultCount()
    {
        QFETCH(QString, typed);
        QFETCH(qint64, stored);
        rows().editText("searchResultCount", typed);
        // Committing is what rewrites the field, so after typing "7" both the state and the field
        // say 6.
        rows().commitText("searchResultCount");
        QCOMPARE(m_state->searchResultCount(), stored);
        QCOMPARE(rows().text("searchResultCount"), QString::number(stored));
    }

    void shownAgainReadsTheState()
    {
        m_state->setSearchResultCount(5);
        m_state->setSearchExcludedHostnames("a.com\nb.org");
        rows().editText("searchExcludedHostnames", " c.net \n\n");
        QCOMPARE(m_state->searchExcludedHostnames(), " c.net \n\n"); // as typed
        // The count was set in the state behind the page's back, and reload() has to bring it into
        // the row. The host names are neither trimmed nor stripped of blank lines on the way.
        m_page->reload();
        QCOMPARE(rows().text("searchResultCount"), "5");
        QCOMPARE(rows().text("searchExcludedHostnames"), " c.net \n\n");
    }

    // --- search engines ----------------------------------------------------------------------

    void engineSwitchesByPosition()
    {
        m_page->setEngineEnabled(1, false);
        QCOMPARE(m_state->searchEngines().at(1).isEnabled, false);
        // The manual clock has not moved, so this save can't have come from the settling delay.
        QCOMPARE(m_store->contains("searchEngines"), true); // saved at once
        const QList<SearchEngine> before = m_state->searchEngines();
        // Positions count from 0 and there are five engines, so 5 is the first one past the end.
        // Both this and -1 are ignored without changing the list.
        m_page->setEngineEnabled(5, true); // no such position
        m_page->setEngineEnabled(-1, true);
        QCOMPARE(m_state->searchEngines(), before);
    }

    void engineDetail_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("shown");
        // Above eight characters the first four and last four stay, with four asterisks between
        // them whatever the length, so the 17 characters here show as 12.
        QTest::newRow("long") << "tvly-abcdef123456" << "tvly****3456";
        QTest::newRow("nine") << "123456789" << "1234****6789";
        // With eight characters, four from each end would reveal the whole token, so every
        // character becomes an asterisk.
        QTest::newRow("short is hidden whole") << "abcdefgh" << "********";
        QTest::newRow("three") << "abc" << "***";
        QTest::newRow("none") << "" << "";
    }
    void engineDetail()
    {
        QFETCH(QString, token);
        QFETCH(QString, shown);
        SearchEngine e;
        e.id = "E1";
        e.name = "我的 Tavily";
        e.engineType = SearchEngine::EngineType::tavily;
        e.isEnabled = false;
        e.baseURL = "https://search.example/search";
        // For the row "none" the token stays unset, which is not the same as setting it to an
        // empty string.
        if (!token.isEmpty())
            e.apiToken = token;
        QList<SearchEngine> engines = m_state->searchEngines();
        engines << e;
        m_state->setSearchEngines(engines);

        // The engine was appended after the five defaults, so its position is 5.
        m_page->showEngineDetail(5);
        QVERIFY(m_page->showingEngineDetail());
        const QVariantMap d = m_page->engineDetail();
        QCOMPARE(d.value("name").toString(), "我的 Tavily");
        QCOMPARE(d.value("type").toString(), "Tavily");
        QCOMPARE(d.value("isEnabled").toBool(), false);
        QCOMPARE(d.value("baseURL").toString(), "https://search.example/search");
        QCOMPARE(d.value("token").toString(), shown);
        QCOMPARE(d.value("deletable").toBool(), true);

        m_page->deleteDetailEngine();
        QVERIFY(!m_page->showingEngineDetail());
        QCOMPARE(m_state->searchEngines().size(), 5);
        // The copy stays after the engine went.
        QCOMPARE(m_page->engineDetail().value("name").toString(), "我的 Tavily");
    }

    void defaultEngineDetail()
    {
        m_page->showEngineDetail(4);
        const QVariantMap d = m_page->engineDetail();
        QCOMPARE(d.value("type").toString(), "Duckduckgo");
        QCOMPARE(d.value("deletable").toBool(), false);
        QCOMPARE(d.value("baseURL").toString(), "");
        QCOMPARE(d.value("token").toString(), "");
        m_page->deleteDetailEngine(); // refused by the state as well
        QCOMPARE(m_state->searchEngines().size(), 5);
    }

    void addEngine()
    {
        AddSearchEngineForm& form = *m_page->addEngine();
        form.open();
        QVERIFY(form.showing());
        QCOMPARE(form.name, "Tavily");
        QCOMPARE(form.baseURL, search_engines::defaultAPIEndpoint(SearchEngine::EngineType::tavily));
        // The preset has filled in the name and address, so the empty token is what holds the
        // button back.
        QVERIFY(!form.canAdd());
        form.name = "乱写的名字";
        // Choosing a type overwrites the name and address, including a name typed by hand.
        form.setTypeIndex(1);
        QCOMPARE(form.name, "Exa");
        QCOMPARE(form.baseURL, search_engines::defaultAPIEndpoint(SearchEngine::EngineType::exa));
        form.setTypeIndex(0);
        QCOMPARE(form.name, "Tavily");

        // Blanks count as filled for the button, but add nothing.
        form.name = "   ";
        form.token = "key-123";
        QVERIFY(form.canAdd());
        form.add();
        // The form stays open when add() turns the input down, so what was typed is not lost.
        QVERIFY(form.showing());
        QCOMPARE(m_state->searchEngines().size(), 5);

        form.name = " 搜索 ";
        // The address may be left empty, unlike the name and token. It is stored as an empty
        // string, and the name below keeps its surrounding spaces.
        form.baseURL = "";
        form.add();
        QVERIFY(!form.showing());
        QCOMPARE(m_state->searchEngines().size(), 6);
        const SearchEngine added = m_state->searchEngines().last();
        QCOMPARE(added.name, " 搜索 ");
        QVERIFY(added.isEnabled);
        QCOMPARE(added.engineType, SearchEngine::EngineType::tavily);
        QCOMPARE(added.baseURL, QString(""));
        QCOMPARE(added.apiToken, QString("key-123"));
        // The id is a UUID in capitals. QUuid gives a null value for text it can't parse, so the
        // next check proves the format.
        QCOMPARE(added.id, added.id.toUpper());
        QVERIFY(!QUuid(added.id).isNull());
        QVERIFY(m_store->contains("searchEngines"));

        // Its detail has no address row and can be deleted.
        m_page->showEngineDetail(5);
        QCOMPARE(m_page->engineDetail().value("baseURL").toString(), "");
        QCOMPARE(m_page->engineDetail().value("deletable").toBool(), true);

        // Typed, closed, opened again: the defaults once more.
        form.open();
        form.name = "x";
        form.close();
        form.open();
        QCOMPARE(form.name, "Tavily");
        QCOMPARE(form.token, "");
    }

    // --- detail sheet ---------------------------------------------------------------------

    void toolDetail()
    {
        m_page->showToolDetail("web-screenshot");
        QVERIFY(m_page->showingToolDetail());
        QVariantMap d = m_page->toolDetail();
        QCOMPARE(d.value("hasInfo").toBool(), true);
        QVERIFY(d.value("successPrompt").toString().contains("{{url}}"));
        m_page->closeToolDetail();
        m_page->showToolDetail("skills");
        d = m_page->toolDetail();
        QVERIFY(!d.value("successPrompt").toString().contains("{{url}}"));
        for (const char* key : {"systemPrompt", "successPrompt", "failPrompt"})
            QVERIFY(!d.value(key).toString().isEmpty()); // "-" stands for an empty prompt
        // An id without an entry is accepted, and the sheet is told through hasInfo that it has
        // nothing to show.
        m_page->showToolDetail("mcp-tool");
        QCOMPARE(m_page->toolDetail().value("hasInfo").toBool(), false);
    }

    void subAgents()
    {
        const std::optional<QString> file = CacheManager::shared().customAgentsCacheFile();
        QVERIFY(file);
        // The agents come from a file of the shared cache manager and not from this test's own
        // store, so one left by an earlier run would spoil the count of 0. The result is ignored
        // because the file may not exist.
        QFile::remove(*file);
        QCOMPARE(m_page->subAgentCount(), 0);
        Agent a{"甲", "p", std::nullopt, SubAgentConfig{true, {}, 10}};
        Agent b{"乙", "p", std::nullopt, SubAgentConfig{false, {}, 10}};
        Agent c{"丙", "p", std::nullopt, std::nullopt};
        Agent d{"丁", "p", std::nullopt, SubAgentConfig{true, {}, 5}};
        CacheManager::shared().saveCustomAgents({a, b, c, d});
        // Only agents whose sub-agent config is switched on count: 甲 and 丁. 乙 has it switched off
        // and 丙 has no config at all.
        QCOMPARE(m_page->subAgentCount(), 2);
    }

    // --- notifications ----------------------------------------------------------------------

    void notificationPermission()
    {
        m_page->refreshNotificationStatus();
        QVERIFY(!m_page->notificationAuthorized());
        // A server answers: granted, and the status says so from then on.
        m_page->requestNotificationPermission();
        QTRY_VERIFY_WITH_TIMEOUT(m_page->notificationAuthorized(), 15000);
        QCOMPARE(m_page->notificationError(), "");
        // The second page has its own status but shares the service, so a permission granted
        // through the first page has to be found by asking the service.
        ToolsSettingsPage again(*m_state, [this]() -> SystemNotificationService& { return *m_notifications; });
        again.refreshNotificationStatus();
        QTRY_VERIFY_WITH_TIMEOUT(again.notificationAuthorized(), 5000);
    }

    void notificationRefused()
    {
        // The bus itself keeps running, and only the notification server is gone, so the request
        // gets an answer that counts as a refusal.
        m_bus.stopNotificationMock();
        m_page->requestNotificationPermission();
        QTRY_COMPARE_WITH_TIMEOUT(m_page->notificationError(), ToolsSettingsPage::kNotificationRefused, 15000);
        QVERIFY(!m_page->notificationAuthorized());
        // Created after the refusal has arrived, so it counts only the signal from the status
        // query.
        QSignalSpy answered(m_page.get(), &ToolsSettingsPage::notificationChanged);
        m_page->refreshNotificationStatus();
        QTRY_COMPARE(answered.count(), 1);
        QCOMPARE(m_page->notificationError(), ToolsSettingsPage::kNotificationRefused); // the query keeps it
        // The mock is shared by the whole class, so it is started again here for the second
        // request and for whatever runs afterwards.
        QVERIFY(m_bus.startNotificationMock());
        m_page->requestNotificationPermission();
        // Read without waiting: the old message has to be cleared within the call itself, before
        // the server's answer can arrive.
        QCOMPARE(m_page->notificationError(), ""); // cleared when asked again
        QTRY_VERIFY_WITH_TIMEOUT(m_page->notificationAuthorized(), 15000);
    }
};

TEGU_TEST_MAIN(TestToolsSettings)
#include "test_tools_settings.moc"
