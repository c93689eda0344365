// Start-up of the state object: the built-in tools and search engines completed against
// their catalogues, the open session, nothing written but the "uiMode" repair, the delayed
// MCP reconnection and the handler of new agent sessions.

#include "common/records.h"
#include "common/test_main.h"
#include "app_state_test_support.h"
#include "platform/notification_hub.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/service_registry.h"
#include "state/tools_config.h"

#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

// Stands in for the real MCP service and only counts calls, so a test can tell no reconnection,
// one and several apart.
struct FakeMCP : MCPServiceInterface {
    int calls = 0;
    void autoReconnectMCPServices() override { ++calls; }
};

// The "stored " prefix in the description lets a record taken from the store be told from one
// filled with the catalogue's texts.
Tool storedTool(const QString& id, const QString& name, bool enabled)
{
    Tool t;
    t.id = id;
    t.name = name;
    t.description = QStringLiteral("stored ") + name;
    t.isEnabled = enabled;
    t.isDefaultEnabled = false;
    t.source = Tool::ToolSource::builtin();
    return t;
}

// Each call makes a new service UUID, and that same UUID goes into both the id and the source, so
// the record is consistent as an MCP tool.
Tool mcpTool(const QString& name)
{
    const QUuid service = QUuid::createUuid();
    Tool t = storedTool(MCPTool::makeId(service, name), name, true);
    t.isDefaultEnabled = true;
    t.source = Tool::ToolSource::mcp(service);
    return t;
}

SearchEngine engine(const QString& id, SearchEngine::EngineType type, bool enabled,
                    std::optional<QString> token = std::nullopt)
{
    SearchEngine e;
    e.id = id;
    e.name = QStringLiteral("stored ") + id;
    e.engineType = type;
    e.isEnabled = enabled;
    e.apiToken = token;
    // The address follows the token: an engine built with a token also gets a base URL, one built
    // without has neither. A default engine stored with a token therefore carries two fields that
    // the merge must drop.
    e.baseURL = token ? std::optional<QString>(QStringLiteral("https://api.example.test")) : std::nullopt;
    return e;
}

// Keeps order and duplicates, so one comparison of the result checks which tools are present, how
// often and in what sequence.
QStringList ids(const QList<Tool>& tools)
{
    QStringList out;
    for (const Tool& t : tools)
        out.append(t.id);
    return out;
}

// The order matters as much as the content. The tests compare whole id lists with it, and
// emptyStore reads tools by position: 1 is web-content, 2 is web-screenshot, 7 is memory-update.
const QStringList kBuiltInIds = {
    QStringLiteral("web-search"),  QStringLiteral("web-content"), QStringLiteral("web-screenshot"),
    QStringLiteral("system-notification"), QStringLiteral("skills"), QStringLiteral("todo_write"),
    QStringLiteral("cmd-execute"), QStringLiteral("memory-update"), QStringLiteral("delegate-to-subagent"),
};

} // namespace

// Each test prepares a store, starts a state on it through start() and then looks at the state, at
// the store behind it, or at both. The harness base supplies the state, the store and the helpers
// that open and close them; the fake MCP service is a member, so it outlives every state started
// here.
class TestAppStateStartUp : public QObject, protected AppStateHarness {
    Q_OBJECT

    FakeMCP m_mcp;

    // A store prepared by fill, then a state started on it.
    AppState& start(const std::function<void(UserDefaults&)>& fill = {})
    {
        // A test may call start() twice. The earlier state is closed first, so references to it
        // must not be used after the second call.
        closeState();
        const QString path = newStorePath();
        {
            // The block ends the preparing store before the state is started on the same path. An
            // absent fill leaves the store empty.
            UserDefaults prepared(path);
            if (fill)
                fill(prepared);
        }
        return startState(path, AppState::Initialisation::complete);
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test runs init() before each test function and each data row, while m_mcp lives as
        // long as the whole class, so its count has to be reset here.
        m_mcp.calls = 0;
        ServiceRegistry::mcp = &m_mcp;
    }

    void cleanup()
    {
        // The state is closed while the service is still registered; only then is the pointer
        // cleared.
        closeState();
        ServiceRegistry::mcp = nullptr;
    }

    void emptyStore()
    {
        AppState& s = start();
        QVERIFY(!s.isInitializing());
        // Zero even though start-up has just added a session and a statistics record, as the
        // checks below show.
        QCOMPARE(s.saveCount(), 0);

        // Nine built-in tools from the catalogue, in their fixed order.
        QCOMPARE(ids(s.tools()), kBuiltInIds);
        for (const Tool& t : s.tools()) {
            const auto info = ToolsConfig::toolInfo(t.id);
            // QVERIFY leaves the function on failure, so the lines below never dereference an
            // empty lookup result.
            QVERIFY(info);
            QCOMPARE(t.name, info->name);
            QCOMPARE(t.description, info->cnDescription);
            QVERIFY(t.isEnabled);
            QCOMPARE(t.source, std::optional<Tool::ToolSource>(Tool::ToolSource::builtin()));
            QVERIFY(!t.requireConfirmation);
            QVERIFY(!t.attrs);
        }
        const QList<Tool>& tools = s.tools();
        // Limits and sizes are filled in per tool. The check on tool 0 further down makes sure
        // they are not given to tools they do not belong to.
        QCOMPARE(tools.at(1).maxContentLength, std::optional<qint64>(5000));
        QCOMPARE(tools.at(2).screenshotWidth, std::optional<qint64>(1024));
        QCOMPARE(tools.at(2).screenshotHeight, std::optional<qint64>(768));
        QCOMPARE(tools.at(7).replaceSimilarity, std::optional<double>(0.9));
        QVERIFY(!tools.at(0).maxContentLength && !tools.at(0).screenshotWidth && !tools.at(0).replaceSimilarity);

        QCOMPARE(s.searchEngines(), SearchEngine::defaultEngines());

        // One new session, open at once, made from the completed tool list.
        QCOMPARE(s.chatSessionCount(), 1);
        const ChatSession& first = s.chatSessionAt(0);
        QCOMPARE(first.title, QStringLiteral("新的聊天"));
        QCOMPARE(first.selectedToolIds,
                 (QStringList{QStringLiteral("web-search"), QStringLiteral("web-content"),
                              QStringLiteral("web-screenshot"), QStringLiteral("system-notification"),
                              QStringLiteral("delegate-to-subagent")}));
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(first.id));
        QCOMPARE(s.statisticsRecords().size(), 1);
        QCOMPARE(s.statisticsRecords().first().type, StatisticsRecord::RecordType::chatCreated);

        // The start-up wrote nothing but the repair of "uiMode".
        m_store->flush();
        QCOMPARE(m_store->keys(), QStringList{QStringLiteral("uiMode")});
        // This is the mode written when none is stored. storedDataIsNotRewrittenAtStartUp stores a
        // mode beforehand and expects no write at all.
        QCOMPARE(m_store->string(QStringLiteral("uiMode")), QStringLiteral("常规模式"));

        // The first later save writes the completed state.
        QTRY_VERIFY_WITH_TIMEOUT(!s.isSwitchingSession(), 2000);
        s.saveData();
        // The list is decoded from the store and compared with the one in memory, which checks
        // that the completed tools survive encoding unchanged.
        QCOMPARE(json::decodeList<Tool>(m_store->data(QStringLiteral("tools")).value()).value(), s.tools());
        QCOMPARE(json::decodeList<StatisticsRecord>(m_store->data(QStringLiteral("statisticsRecords")).value())
                     .value()
                     .size(),
                 1);
        QCOMPARE(m_store->string(QStringLiteral("currentSessionId")), json::uuidText(first.id));
    }

    void builtInToolMerge_data()
    {
        QTest::addColumn<QList<Tool>>("stored");
        QTest::addColumn<QList<Tool>>("kept"); // stored records expected to survive whole
        // Differs from the catalogue in name, enabled state, content limit (3000 instead of 5000),
        // confirmation and attributes, so a merge that took any of these from the catalogue would
        // be noticed.
        Tool webContent = storedTool(QStringLiteral("web-content"), QStringLiteral("旧名称"), false);
        webContent.maxContentLength = 3000;
        webContent.requireConfirmation = true;
        webContent.attrs = QMap<QString, QString>{{QStringLiteral("k"), QStringLiteral("v")}};
        QTest::newRow("MCP tool dropped, stored built-in kept whole")
            << QList<Tool>{mcpTool(QStringLiteral("read_file")), webContent} << QList<Tool>{webContent};
        // Same id, but different names and enabled flags, so the result shows which record was
        // used.
        const Tool cmdFirst = storedTool(QStringLiteral("cmd-execute"), QStringLiteral("first"), true);
        const Tool cmdLater = storedTool(QStringLiteral("cmd-execute"), QStringLiteral("later"), false);
        QTest::newRow("later duplicate wins") << QList<Tool>{cmdFirst, cmdLater} << QList<Tool>{cmdLater};
        QTest::newRow("only MCP tools") << QList<Tool>{mcpTool(QStringLiteral("a")), mcpTool(QStringLiteral("b"))}
                                        << QList<Tool>{};
        // The record claims the built-in source, but its id is not in the catalogue. The source
        // alone does not keep a tool.
        QTest::newRow("unknown id dropped")
            << QList<Tool>{storedTool(QStringLiteral("task-old"), QStringLiteral("old"), true)} << QList<Tool>{};
        QList<Tool> reversed;
        // Runs from index 8 down to 0: "n8" enabled, "n7" disabled and so on. The index is signed,
        // so the loop can end at -1.
        for (qsizetype i = kBuiltInIds.size() - 1; i >= 0; --i)
            reversed.append(storedTool(kBuiltInIds.at(i), QStringLiteral("n%1").arg(i), i % 2 == 0));
        // Every record is expected back whole, but in the catalogue's order: the stored data
        // decides the content, never the sequence.
        QTest::newRow("all stored in another order") << reversed << reversed;
    }

    void builtInToolMerge()
    {
        QFETCH(QList<Tool>, stored);
        QFETCH(QList<Tool>, kept);
        AppState& s = start([&](UserDefaults& store) { store.setData(QStringLiteral("tools"), json::encodeList(stored)); });
        const QList<Tool>& tools = s.tools();
        // Holds for every row: whatever was stored, the result is the same nine ids, without
        // extras, gaps or duplicates.
        QCOMPARE(ids(tools), kBuiltInIds);
        for (const Tool& t : tools) {
            // Tools with a record in kept must equal it in every field; the others must show that
            // they were filled from the catalogue.
            const auto it = std::find_if(kept.cbegin(), kept.cend(), [&](const Tool& k) { return k.id == t.id; });
            if (it != kept.cend()) {
                QCOMPARE(t, *it);
            } else {
                QCOMPARE(t.name, ToolsConfig::toolInfo(t.id)->name); // the catalogue's current texts
                QCOMPARE(t.description, ToolsConfig::toolInfo(t.id)->cnDescription);
            }
        }
    }

    void searchEngineMerge_data()
    {
        using ET = SearchEngine::EngineType;
        QTest::addColumn<QList<SearchEngine>>("stored");
        QTest::addColumn<QList<bool>>("enabled");           // of the five defaults, in order
        QTest::addColumn<QList<SearchEngine>>("custom");    // what follows them
        const SearchEngine tavily = engine(QStringLiteral("tavily"), ET::tavily, true, QStringLiteral("tvly-secret"));
        // The fourth flag is google's. It is off by default, as the next two rows show, so true
        // here can only come from the stored record.
        QTest::newRow("google enabled with token, custom engine kept")
            << QList<SearchEngine>{engine(QStringLiteral("google"), ET::google, true, QStringLiteral("tok")), tavily}
            << QList<bool>{true, true, true, true, false} << QList<SearchEngine>{tavily};
        // sogou is on by default, so if the first record won, a false would appear among the first
        // three flags.
        QTest::newRow("two sogou records, later wins")
            << QList<SearchEngine>{engine(QStringLiteral("sogou"), ET::sogou, false),
                                   engine(QStringLiteral("sogou"), ET::sogou, true)}
            << QList<bool>{true, true, true, false, false} << QList<SearchEngine>{};
        const SearchEngine exaA = engine(QUuid::createUuid().toString(QUuid::WithoutBraces), ET::exa, false,
                                         QStringLiteral("a"));
        // The second flag is baidu's, switched off by its stored record. That record stands
        // between two custom ones and must vanish from the tail, while exaA stays there twice:
        // duplicates are resolved for defaults, not for custom engines.
        QTest::newRow("defaults disabled, customs keep order and duplicates")
            << QList<SearchEngine>{exaA, engine(QStringLiteral("baidu"), ET::baidu, false), tavily, exaA}
            << QList<bool>{true, false, true, false, false} << QList<SearchEngine>{exaA, tavily, exaA};
    }

    void searchEngineMerge()
    {
        QFETCH(QList<SearchEngine>, stored);
        QFETCH(QList<bool>, enabled);
        QFETCH(QList<SearchEngine>, custom);
        AppState& s = start(
            [&](UserDefaults& store) { store.setData(QStringLiteral("searchEngines"), json::encodeList(stored)); });
        const QList<SearchEngine>& engines = s.searchEngines();
        const QList<SearchEngine>& defaults = SearchEngine::defaultEngines();
        // Checked before the loop, so that the positions read below exist.
        QCOMPARE(engines.size(), defaults.size() + custom.size());
        for (qsizetype i = 0; i < defaults.size(); ++i) {
            // The expected engine is a copy of the default with only the enabled flag replaced,
            // since that flag is all a stored default record may contribute.
            SearchEngine expected = defaults.at(i);
            expected.isEnabled = enabled.at(i);
            QCOMPARE(engines.at(i), expected); // the default's name and type, no address or token
        }
        QCOMPARE(engines.mid(defaults.size()), custom);
    }

    void openSession_data()
    {
        QTest::addColumn<int>("currentKind"); // 0 absent, 1 the second session, 2 an unknown id
        QTest::addColumn<int>("expectedRow");
        QTest::newRow("absent: the first") << 0 << 0;
        QTest::newRow("stored one kept") << 1 << 1;
        // No session has it (the one it named was set aside as unreadable): the chat would have
        // none to send to.
        QTest::newRow("unknown id: the first") << 2 << 0;
    }

    void openSession()
    {
        QFETCH(int, currentKind);
        QFETCH(int, expectedRow);
        const QList<ChatSession> sessions{session(QStringLiteral("a")), session(QStringLiteral("b"))};
        const QUuid unknown = QUuid::createUuid();
        AppState& s = start([&](UserDefaults& store) {
            store.setData(QStringLiteral("chatSessions"), json::encodeList(sessions));
            // Kind 0 writes neither id, so the key is absent from the store.
            if (currentKind == 1)
                store.setString(QStringLiteral("currentSessionId"), json::uuidText(sessions.at(1).id));
            if (currentKind == 2)
                store.setString(QStringLiteral("currentSessionId"), json::uuidText(unknown));
        });
        QCOMPARE(s.chatSessionCount(), 2); // no new session
        // A statistics record accompanies the creation of a session. None here confirms that the
        // stored sessions were used as they are.
        QVERIFY(s.statisticsRecords().isEmpty());
        // Unlike in emptyStore, a stored session is open as soon as start-up returns, with no
        // switch to wait for.
        QVERIFY(!s.isSwitchingSession());
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(sessions.at(expectedRow).id));
        // The id alone is not enough: it must also lead to an actual session.
        QVERIFY(s.currentSession());
    }

    // Saves asked for by the steps (the new session, its statistics record) are dropped.
    void storedDataIsNotRewrittenAtStartUp()
    {
        QByteArray storedTools;
        AppState& s = start([&](UserDefaults& store) {
            // The bytes are kept outside the lambda so that the stored value can be compared
            // exactly at the end, not just its decoded meaning.
            storedTools = json::encodeList(QList<Tool>{mcpTool(QStringLiteral("x"))});
            store.setData(QStringLiteral("tools"), storedTools);
            // With a mode already stored, the "uiMode" repair has nothing to do, so the expected
            // number of writes is zero rather than one.
            store.setString(QStringLiteral("uiMode"), QStringLiteral("简洁模式"));
        });
        // Nine tools in memory against one MCP tool in the store: the two differ at this point,
        // and start-up must still leave the store alone.
        QCOMPARE(s.tools().size(), 9);
        m_store->flush();
        QCOMPARE(m_store->stats().rowsWritten, 0);
        QCOMPARE(m_store->data(QStringLiteral("tools")), std::optional<QByteArray>(storedTools));
        QVERIFY(!m_store->contains(QStringLiteral("chatSessions")));
    }

    // --- MCP reconnection ----------------------------------------------------------------------

    void mcpReconnectionOneSecondLater()
    {
        start();
        // Start-up itself must not call the service, not even before it returns.
        QCOMPARE(m_mcp.calls, 0);
        // 600 ms is well short of the one-second delay, so a call that comes too early is caught
        // even on a somewhat slow machine.
        QTest::qWait(600);
        QCOMPARE(m_mcp.calls, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_mcp.calls, 1, 3000);
        // Some more time after the first call shows that the reconnection is not repeated.
        QTest::qWait(300);
        QCOMPARE(m_mcp.calls, 1);
    }

    void mcpReconnectionDroppedWithTheState()
    {
        start();
        // Only the state is destroyed; the service stays registered. A call that still arrived
        // would be counted, so zero means that the pending reconnection went with the state.
        m_state.reset();
        QTest::qWait(1500);
        QCOMPARE(m_mcp.calls, 0);
    }

    // The service is looked up when the moment comes: one registered in the meantime is
    // called, one registered after the moment is not (nothing waits for it).
    void mcpReconnectionWithoutAService_data()
    {
        QTest::addColumn<int>("registeredAfterMs");
        QTest::addColumn<int>("calls");
        // Both rows wait 2000 ms in total, 400 + 1600 here and 1500 + 500 in the next. Only the
        // side of the one-second moment on which the service appears differs.
        QTest::newRow("registered before the moment") << 400 << 1;
        QTest::newRow("none at the moment") << 1500 << 0;
    }

    void mcpReconnectionWithoutAService()
    {
        QFETCH(int, registeredAfterMs);
        QFETCH(int, calls);
        // Undoes the registration made by init(), so that the state starts with no service.
        ServiceRegistry::mcp = nullptr;
        start();
        QTest::qWait(registeredAfterMs);
        ServiceRegistry::mcp = &m_mcp;
        QTest::qWait(2000 - registeredAfterMs);
        QCOMPARE(m_mcp.calls, calls);
    }

    // --- "ACPService.sessionCreated" -----------------------------------------------------------

    void agentSessionNotification_data()
    {
        QTest::addColumn<int>("sessionIdKind"); // 0 the second session, 1 unknown, 2 not a UUID, 3 missing, 4 lower case
        QTest::addColumn<QVariant>("acpValue"); // invalid: key missing
        QTest::addColumn<bool>("extraNonText");
        QTest::addColumn<bool>("applied");
        const QVariant text(QStringLiteral("agent-session-7"));
        QTest::newRow("stored and saved") << 0 << text << false << true;
        // The id must be matched as a UUID, not as a text with a particular letter case.
        QTest::newRow("lower-case id") << 4 << text << false << true;
        QTest::newRow("unknown session") << 1 << text << false << false;
        QTest::newRow("not a UUID") << 2 << text << false << false;
        QTest::newRow("no sessionId") << 3 << text << false << false;
        QTest::newRow("no acpSessionId") << 0 << QVariant() << false << false;
        QTest::newRow("value not a text") << 0 << QVariant(42) << false << false;
        // Both needed entries are valid here, but one further entry that is not a text makes the
        // handler ignore the whole notification.
        QTest::newRow("another entry not a text") << 0 << text << true << false;
    }

    void agentSessionNotification()
    {
        QFETCH(int, sessionIdKind);
        QFETCH(QVariant, acpValue);
        QFETCH(bool, extraNonText);
        QFETCH(bool, applied);
        ChatSession target = session(QStringLiteral("b"));
        // An earlier value makes both outcomes visible: an accepted notification replaces it, an
        // ignored one leaves it as it was.
        target.acpSessionId = QStringLiteral("earlier");
        const QList<ChatSession> sessions{session(QStringLiteral("a")), target};
        AppState& s = start(
            [&](UserDefaults& store) { store.setData(QStringLiteral("chatSessions"), json::encodeList(sessions)); });
        QVariantMap info;
        switch (sessionIdKind) {
        case 0:
            info.insert(QStringLiteral("sessionId"), json::uuidText(target.id));
            break;
        case 1:
            info.insert(QStringLiteral("sessionId"), json::uuidText(QUuid::createUuid()));
            break;
        case 2:
            info.insert(QStringLiteral("sessionId"), QStringLiteral("session-1"));
            break;
        case 4:
            info.insert(QStringLiteral("sessionId"), json::uuidText(target.id).toLower());
            break;
        // Kind 3 ends here, leaving "sessionId" out.
        default:
            break;
        }
        // An invalid QVariant stands for a missing key. Inserting it would create the key with an
        // empty value, which is a different case.
        if (acpValue.isValid())
            info.insert(QStringLiteral("acpSessionId"), acpValue);
        if (extraNonText)
            info.insert(QStringLiteral("extra"), QVariant(true));
        // The count and the spy are taken before posting, so only what the notification causes is
        // measured.
        const qint64 saves = s.saveCount();
        QSignalSpy changed(&s, &AppState::chatSessionChanged);
        NotificationHub::instance().post(AppState::kACPSessionCreatedNotification, info);
        QCOMPARE(changed.count(), 0); // delivered later, on the main thread
        // Runs the event loop so that the queued delivery can happen. The ignored rows need the
        // wait too, or their checks would pass before the handler had a chance to act.
        QTest::qWait(50);
        if (applied) {
            QCOMPARE(s.chatSessionAt(1).acpSessionId, std::optional<QString>(QStringLiteral("agent-session-7")));
            QCOMPARE(s.saveCount(), saves + 1);
            // Read back from the store, not from the state, to show that the new id was really
            // saved and not just held in memory.
            const auto stored = json::decodeList<ChatSession>(m_store->data(QStringLiteral("chatSessions")).value());
            QCOMPARE(stored.value().at(1).acpSessionId, std::optional<QString>(QStringLiteral("agent-session-7")));
        } else {
            QCOMPARE(s.chatSessionAt(1).acpSessionId, std::optional<QString>(QStringLiteral("earlier")));
            // An ignored notification must leave no trace: no changed id, no save and no signal.
            QCOMPARE(s.saveCount(), saves);
            QCOMPARE(changed.count(), 0);
        }
    }

    // Other notification names are not this handler's; a destroyed state no longer observes:
    // the state that follows it (often in the same memory) handles a notification once.
    // Under the sanitizer build an observer that outlived its state would also be reported
    // as a use of freed memory.
    void notificationObserverScope()
    {
        const ChatSession target = session(QStringLiteral("t"));
        // Both states are started with a session of the same id, so a leftover observer of the
        // first would find a match as well.
        const auto fill = [&](UserDefaults& store) {
            store.setData(QStringLiteral("chatSessions"), json::encodeList(QList<ChatSession>{target}));
        };
        AppState& s = start(fill);
        const QVariantMap info{{QStringLiteral("sessionId"), json::uuidText(target.id)},
                               {QStringLiteral("acpSessionId"), QStringLiteral("x")}};
        // The content is valid and names an existing session, so only the notification's name can
        // keep it from being applied.
        NotificationHub::instance().post(QStringLiteral("ACPService.somethingElse"), info);
        QTest::qWait(30);
        QVERIFY(!s.chatSessionAt(0).acpSessionId);

        // From here on s refers to a closed state and must not be used.
        AppState& next = start(fill);
        const qint64 saves = next.saveCount();
        QSignalSpy changed(&next, &AppState::chatSessionChanged);
        NotificationHub::instance().post(AppState::kACPSessionCreatedNotification, info);
        QTest::qWait(30);
        QCOMPARE(next.chatSessionAt(0).acpSessionId, std::optional<QString>(QStringLiteral("x")));
        // Exactly one signal and, below, one save: a second observer still acting on this state
        // would raise both counts.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(next.saveCount(), saves + 1);
    }
};

// The .moc include has to follow the class, because a Q_OBJECT class defined in a .cpp file needs
// its generated code compiled in the same file.
TEGU_TEST_MAIN(TestAppStateStartUp)
#include "test_app_state_startup.moc"
