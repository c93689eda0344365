// Session operations: creating (default model, tools and libraries), the delayed switch,
// group chat conversion, settings clamps, pinning, deleting one session or those below,
// forking with the media files it refers to, clearing, token count and response times.

#include "common/files.h"
#include "common/records.h"
#include "common/test_main.h"
#include "app_state_test_support.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/session_manager.h"
#include "state/cache_manager.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cmath>
#include <limits>

using namespace tegu;
using namespace tegu::test;

namespace {

using Role = Message::MessageRole;

// Keeps the ids passed to stop() in call order, so a test can check which agents a deletion
// stopped and that none was stopped twice.
struct FakeACP : ACPServiceInterface {
    QStringList stopped;
    void stop(const QString& agentId) override { stopped.append(agentId); }
};

// Keeps the ids whose group chat status was dropped. Both deleting and clearing a session are
// expected to report here, each exactly once.
struct FakeGroupChat : GroupChatStatusInterface {
    QList<QUuid> removed;
    void removeSession(const QUuid& sessionId) override { removed.append(sessionId); }
};

// Settings other than a new chat's, so that copies and resets show.
ChatSession sampleSession(const QString& title, int messageCount = 0)
{
    // With the default count of 0 the session has no messages. Tests that need distinct message
    // ids to fork at, or token counts to add up, ask for more.
    ChatSession s = test::session(title, messages(messageCount));
    // The prompt is derived from the title, so two sample sessions with different titles can't be
    // mistaken for each other when a copied or untouched prompt is compared.
    s.systemPrompt = QStringLiteral("prompt of ") + title;
    s.contextCount = 7;
    s.memorySimilarityThreshold = 0.5;
    s.maxMemoryCount = 9;
    s.temperature = 1.1;
    s.toolDepth = 4;
    return s;
}

// Lists the titles in list order, so one comparison checks both which sessions are left and that
// their order has not changed.
QStringList titles(const AppState& s)
{
    QStringList out;
    for (qsizetype i = 0; i < s.chatSessionCount(); ++i)
        out.append(s.chatSessionAt(i).title);
    return out;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that can't be opened reads as empty. The callers compare with non-empty contents, so
    // a missing copy shows up as a failed comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Most tests follow one pattern: build a state with fresh(), note saveCount(), run one operation,
// then compare the number of saves, the sessions in memory and those read back from m_store. The
// count is taken after the setup because setup calls may save too. Operations that switch sessions
// late need a running event loop, which the QTRY macros and qWait provide.
class TestAppStateSessions : public QObject, protected AppStateHarness {
    Q_OBJECT

    FakeACP m_acp;
    FakeGroupChat m_groupChat;

    // A loaded, empty state with the given sessions; the first becomes current.
    AppState& fresh(const QList<ChatSession>& sessions = {}) { return stateWithSessions(sessions, true); }

    // Parent of the per-session and per-action folders. Tests append a slash and the id's text to
    // get the folder where copied media must end up.
    static QString cacheRoot() { return CacheManager::shared().cacheDirectory().value(); }

private Q_SLOTS:
    // Qt Test runs this before every test function and again for every data row, so the recorded
    // calls of one row don't leak into the next.
    void init()
    {
        m_acp.stopped.clear();
        m_groupChat.removed.clear();
        ServiceRegistry::acp = &m_acp;
        ServiceRegistry::groupChat = &m_groupChat;
    }

    void cleanup()
    {
        // The state is closed while the fakes are still registered. Clearing the registry first
        // would leave a living state with null services.
        closeState();
        ServiceRegistry::acp = nullptr;
        ServiceRegistry::groupChat = nullptr;
    }

    // --- creating ------------------------------------------------------------------------------

    void newSessionModelChoice_data()
    {
        // The expectation is an index, because the models get their ids when the rows are built
        // and the test can look the id up in the fetched list.
        QTest::addColumn<QList<AIModel>>("models");
        QTest::addColumn<int>("expected"); // index into models, -1 for none
        const AIModel plainA = model(QStringLiteral("gpt"));
        const AIModel plainB = model(QStringLiteral("claude"));
        // An agent that is also marked as the default. It must be passed over for a new session,
        // which the row with a plain model behind two agents shows: index 2 is expected, not 0.
        const AIModel agentDefault = model(QStringLiteral("acp-1234"), true);
        const AIModel agent = model(QStringLiteral("acp-5678"));
        AIModel plainDefault = model(QStringLiteral("qwen"), true);
        QTest::newRow("no models") << QList<AIModel>{} << -1;
        QTest::newRow("default model") << QList<AIModel>{plainA, plainDefault} << 1;
        QTest::newRow("no default: first model") << QList<AIModel>{plainA, plainB} << 0;
        QTest::newRow("agent default: first plain model") << QList<AIModel>{agentDefault, agent, plainB} << 2;
        // Without a plain model the session gets no model at all; it doesn't fall back to an
        // agent.
        QTest::newRow("only agents") << QList<AIModel>{agentDefault, agent} << -1;
    }

    void newSessionModelChoice()
    {
        QFETCH(QList<AIModel>, models);
        QFETCH(int, expected);
        AppState& s = fresh();
        // The models are set before the session is created, since the choice is made once, at
        // creation, from the list as it is then.
        s.setModels(models);
        s.createNewSession();
        // New sessions go to the front of the list, so index 0 is the one just created.
        const auto chosen = s.chatSessionAt(0).selectedModelId;
        if (expected < 0)
            QVERIFY(!chosen);
        else
            QCOMPARE(chosen, models.at(expected).id);
    }

    void newSessionFieldsAndSaves()
    {
        const ChatSession old = sampleSession(QStringLiteral("old"));
        AppState& s = fresh({old});
        // The three tools differ in their two flags. The second flag alone decides the
        // preselection: "off-but-default" is chosen with its first flag false, and "not-default"
        // is left out with its first flag true.
        s.setTools({tool(QStringLiteral("a"), true, true), tool(QStringLiteral("off-but-default"), false, true),
                    tool(QStringLiteral("not-default"), true, false)});
        // The last field is the default flag here: lib1 has it set and is preselected, lib2 has
        // not and must be missing from the new session.
        MemoryLibrary lib1{QUuid::createUuid(), QStringLiteral("l1"), {}, true};
        MemoryLibrary lib2{QUuid::createUuid(), QStringLiteral("l2"), {}, false};
        s.setMemoryLibraries({lib1, lib2});
        // Taken after setTools and setMemoryLibraries, so that saves made by the setup don't count
        // towards the two expected below.
        const qint64 saves = s.saveCount();
        QSignalSpy inserted(&s, &AppState::chatSessionInserted);

        s.createNewSession();
        QCOMPARE(s.saveCount(), saves + 2); // the statistics record and the end
        QCOMPARE(inserted.count(), 1);
        // The signal carries the insertion index, which must match the front position the session
        // gets.
        QCOMPARE(inserted.at(0).at(0).value<qsizetype>(), qsizetype(0));
        QCOMPARE(s.chatSessionCount(), 2);
        // This reference stays in use until the end of the test, also while the event loop runs.
        // Don't add or remove sessions in between, as that could move the list's elements.
        const ChatSession& created = s.chatSessionAt(0);
        QCOMPARE(created.title, QStringLiteral("新的聊天"));
        QCOMPARE(created.systemPrompt, QString());
        QVERIFY(created.messages.isEmpty());
        // Depth is present and zero. An absent value would fail here, because an empty optional
        // never equals optional(0).
        QCOMPARE(created.toolDepth, std::optional<qint64>(0));
        QCOMPARE(created.selectedToolIds, (QStringList{QStringLiteral("a"), QStringLiteral("off-but-default")}));
        QCOMPARE(created.selectedMemoryLibraryIds, QList<QUuid>{lib1.id});
        QCOMPARE(created.contextCount, qint64(3));
        QCOMPARE(created.memorySimilarityThreshold, 0.3);
        QCOMPARE(created.maxMemoryCount, qint64(5));
        QCOMPARE(created.temperature, 0.7);
        // Creation time can't be known exactly, so five seconds either way are allowed, which
        // leaves room for a slow machine.
        QVERIFY(qAbs(created.createdAt.msecsTo(QDateTime::currentDateTimeUtc())) < 5000);
        QVERIFY(!created.isPinned && !created.isGroupChat && created.members.isEmpty());
        QVERIFY(created.authorizedToolTypes.isEmpty());
        QVERIFY(!created.acpSessionId);

        // Creating a session leaves one record of type chatCreated. Its model, token and tool
        // fields stay unset, as nothing has been sent yet.
        QCOMPARE(s.statisticsRecords().size(), 1);
        const StatisticsRecord& record = s.statisticsRecords().first();
        QCOMPARE(record.type, StatisticsRecord::RecordType::chatCreated);
        QVERIFY(!record.modelId && !record.modelName && !record.inputTokens && !record.toolCallCount);

        // Stored with its depth of 0; the switch has not happened yet when it saves.
        const QList<ChatSession> stored = storedSessions(*m_store);
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.first().toolDepth, std::optional<qint64>(0));
        // The stored current id is still the old session's. Reading the store before the event
        // loop runs is what makes this check meaningful.
        QCOMPARE(m_store->string(QStringLiteral("currentSessionId")), json::uuidText(old.id));

        // In memory, too, the old session stays current until the event loop runs. The flag tells
        // that a switch is pending.
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(old.id));
        QVERIFY(s.isSwitchingSession());
        // Waits for the flag and not for the id, then checks the id: once the flag drops, the new
        // session has to be current already.
        QTRY_VERIFY_WITH_TIMEOUT(!s.isSwitchingSession(), 2000);
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(created.id));
    }

    void newSessionWithPrompt()
    {
        AppState& s = fresh();
        Agent agent{QStringLiteral("翻译助手"), QStringLiteral("你是一名翻译。"), QStringLiteral("d"), std::nullopt};
        // An agent supplies only the title and the prompt. The other settings are a new chat's, as
        // the context count of 3 shows, and the creation is recorded in the statistics as well.
        s.createNewSessionWithPrompt(agent);
        QCOMPARE(s.chatSessionCount(), 1);
        QCOMPARE(s.chatSessionAt(0).title, agent.title);
        QCOMPARE(s.chatSessionAt(0).systemPrompt, agent.prompt);
        QCOMPARE(s.chatSessionAt(0).contextCount, qint64(3));
        QCOMPARE(s.statisticsRecords().size(), 1);
    }

    // --- switching ------------------------------------------------------------------------------

    void switchIsDelayedAndLastWins()
    {
        const ChatSession a = sampleSession(QStringLiteral("a"));
        const ChatSession b = sampleSession(QStringLiteral("b"));
        const ChatSession c = sampleSession(QStringLiteral("c"));
        AppState& s = fresh({a, b, c});
        const qint64 saves = s.saveCount();
        QSignalSpy switching(&s, &AppState::isSwitchingSessionChanged);
        // Both calls are made without returning to the event loop, so the first switch is still
        // pending when the second replaces it. Only c may ever become current.
        s.switchToSession(b.id);
        s.switchToSession(c.id);
        QVERIFY(s.isSwitchingSession());
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(a.id));
        // Lets the event loop run for less than the delay. A switch that ran at once on the next
        // loop pass, or one with a delay below 50 ms, would fail the check after this.
        QTest::qWait(50);
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(a.id));
        QTRY_COMPARE_WITH_TIMEOUT(s.currentSessionId(), std::optional<QUuid>(c.id), 2000);
        QTRY_VERIFY(!s.isSwitchingSession());
        // Changing the current session this way writes nothing; the count is the same as before
        // both calls.
        QCOMPARE(s.saveCount(), saves);
    }

    // A user's pick is current at once; a switch asked before it (a new session's) no
    // longer runs, and an id no session has changes nothing.
    void openSessionIsImmediateAndWinsOverAPendingSwitch()
    {
        const ChatSession a = sampleSession(QStringLiteral("a"));
        const ChatSession b = sampleSession(QStringLiteral("b"));
        const ChatSession c = sampleSession(QStringLiteral("c"));
        AppState& s = fresh({a, b, c});
        const qint64 saves = s.saveCount();
        // Leaves a switch to b pending, so that the pick of c right after it has something to
        // cancel.
        s.switchToSession(b.id);
        QVERIFY(s.isSwitchingSession());
        SessionManager::openSession(s, c.id);
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(c.id));
        // The flag must drop together with the immediate change. If it stayed set, the state would
        // still look as if a switch were on its way.
        QVERIFY(!s.isSwitchingSession());
        // Long enough for the cancelled switch to have fired. Without the wait, a switch to b that
        // was still alive would go unnoticed.
        QTest::qWait(300);
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(c.id));
        SessionManager::openSession(s, QUuid::createUuid());
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(c.id));
        // a switch asked after the pick runs as before
        s.switchToSession(a.id);
        // Cancelling must not block later switches: this one still goes through the delay and ends
        // with a current and the flag down.
        QTRY_COMPARE_WITH_TIMEOUT(s.currentSessionId(), std::optional<QUuid>(a.id), 2000);
        QVERIFY(!s.isSwitchingSession());
        QCOMPARE(s.saveCount(), saves);
    }

    // A session deleted before the delayed switch runs never becomes current.
    void switchToASessionDeletedMeanwhile()
    {
        const ChatSession a = sampleSession(QStringLiteral("a"));
        const ChatSession b = sampleSession(QStringLiteral("b"));
        AppState& s = fresh({a, b});
        s.switchToSession(b.id);
        // Index 1 is b, the target of the pending switch. The session is removed directly, without
        // deleteSession, so nothing but the late check for the id can stop the switch.
        s.removeChatSessionAt(1);
        // The flag has to be reset even though the switch finds no session to go to; otherwise the
        // state would be stuck in switching.
        QTRY_VERIFY_WITH_TIMEOUT(!s.isSwitchingSession(), 2000);
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(a.id));
    }

    // A destroyed state drops its pending switch: the state that follows it (often in the
    // same memory) keeps its own current session. Under the sanitizer build a switch that
    // still ran would also be reported as a use of freed memory.
    void switchPendingWhenDestroyed()
    {
        const ChatSession a = sampleSession(QStringLiteral("a"));
        const ChatSession b = sampleSession(QStringLiteral("b"));
        // The returned reference is used only within this statement, because the next fresh()
        // replaces the state it refers to.
        fresh({a, b}).switchToSession(b.id);
        // The second state holds sessions with the same ids. A leftover switch to b would
        // therefore find a valid target here and show as a wrong current session.
        AppState& next = fresh({a, b});
        // Gives a leftover switch the time to fire. The checks after it would otherwise pass
        // before anything could go wrong.
        QTest::qWait(200);
        QCOMPARE(next.currentSessionId(), std::optional<QUuid>(a.id));
        QVERIFY(!next.isSwitchingSession());
    }

    // --- changing one session ---------------------------------------------------------------------

    void convertToGroupChat()
    {
        ChatSession plain = sampleSession(QStringLiteral("plain"));
        ChatSession group = sampleSession(QStringLiteral("group"));
        group.isGroupChat = true;
        // The members have names, prompts and temperatures unlike those of the member a conversion
        // creates, so a conversion that replaced them would be noticed.
        group.members = {ChatMember{QUuid::createUuid(), QStringLiteral("A"), QStringLiteral("p"), 1.0, std::nullopt},
                         ChatMember{QUuid::createUuid(), QStringLiteral("B"), QStringLiteral("q"), 0.2, std::nullopt}};
        AppState& s = fresh({plain, group});
        qint64 saves = s.saveCount();

        // Converting a session that already is a group chat changes nothing and doesn't save. Its
        // members must survive.
        s.convertToGroupChat(group.id);
        QCOMPARE(s.saveCount(), saves);
        QCOMPARE(s.chatSessionAt(1).members, group.members);

        // An id no session has is ignored, again without a save.
        s.convertToGroupChat(QUuid::createUuid());
        QCOMPARE(s.saveCount(), saves);

        s.convertToGroupChat(plain.id);
        QCOMPARE(s.saveCount(), saves + 1);
        const ChatSession& converted = s.chatSessionAt(0);
        QVERIFY(converted.isGroupChat);
        // A converted session starts with a single member, the user, with an empty prompt, no
        // model of its own and a fresh non-null id.
        QCOMPARE(converted.members.size(), 1);
        QCOMPARE(converted.members.first().name, QStringLiteral("用户"));
        QCOMPARE(converted.members.first().systemPrompt, QString());
        QCOMPARE(converted.members.first().temperature, 0.7);
        QVERIFY(!converted.members.first().selectedModelId);
        QVERIFY(!converted.members.first().id.isNull());
        // Comparing whole members also checks that the generated id is the one stored, not a new
        // one made while saving.
        QCOMPARE(storedSessions(*m_store).first().members, converted.members);
    }

    void updateSessionSettingsClamps_data()
    {
        // The first four columns are what is passed in, the last four what the session must hold
        // afterwards. The context count is always given; the other three may be absent.
        QTest::addColumn<qint64>("contextCount");
        QTest::addColumn<std::optional<double>>("threshold");
        QTest::addColumn<std::optional<qint64>>("maxMemories");
        QTest::addColumn<std::optional<double>>("temperature");
        QTest::addColumn<qint64>("expectedContext");
        QTest::addColumn<double>("expectedThreshold");
        QTest::addColumn<qint64>("expectedMaxMemories");
        QTest::addColumn<double>("expectedTemperature");
        using od = std::optional<double>;
        using oi = std::optional<qint64>;
        // A comparison with NaN is always false, so a clamp gives it no natural result. The row
        // below fixes the outcome: NaN ends at the upper limit, 1.0 for the threshold and 2.0 for
        // the temperature.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The session starts with threshold 0.5, nine memories and temperature 1.1.
        QTest::newRow("in range") << qint64(50) << od(0.6) << oi(20) << od(1.5) << qint64(50) << 0.6 << qint64(20) << 1.5;
        // Every value exceeds its range and is cut to the top: 150 becomes 100 for both counts,
        // 1.5 becomes 1.0 for the threshold and 2.5 becomes 2.0 for the temperature.
        QTest::newRow("above") << qint64(150) << od(1.5) << oi(150) << od(2.5) << qint64(100) << 1.0 << qint64(100) << 2.0;
        // Negative values are raised to 0 in all four settings.
        QTest::newRow("below") << qint64(-3) << od(-0.2) << oi(-1) << od(-1.0) << qint64(0) << 0.0 << qint64(0) << 0.0;
        // The limits themselves are valid values and pass unchanged, among them 0 memories, which
        // must not be taken for an absent value.
        QTest::newRow("limits") << qint64(100) << od(1.0) << oi(0) << od(2.0) << qint64(100) << 1.0 << qint64(0) << 2.0;
        QTest::newRow("not a number") << qint64(3) << od(nan) << oi() << od(nan) << qint64(3) << 1.0 << qint64(9) << 2.0;
        // An absent optional leaves the setting alone, so the sample session's own 0.5, 9 and 1.1
        // come back.
        QTest::newRow("absent keep old") << qint64(3) << od() << oi() << od() << qint64(3) << 0.5 << qint64(9) << 1.1;
    }

    void updateSessionSettingsClamps()
    {
        QFETCH(qint64, contextCount);
        QFETCH(std::optional<double>, threshold);
        QFETCH(std::optional<qint64>, maxMemories);
        QFETCH(std::optional<double>, temperature);
        const ChatSession target = sampleSession(QStringLiteral("t"));
        // The target is second in the list, so an update that went to the first or the current
        // session instead of the given id would fail.
        AppState& s = fresh({sampleSession(QStringLiteral("other")), target});
        const qint64 saves = s.saveCount();
        s.updateSessionSettings(target.id, QString(), QStringLiteral("new prompt"), contextCount, threshold, maxMemories,
                                temperature);
        QCOMPARE(s.saveCount(), saves + 1);
        const ChatSession& changed = s.chatSessionAt(1);
        QCOMPARE(changed.title, QString()); // replaced even when empty
        QCOMPARE(changed.systemPrompt, QStringLiteral("new prompt"));
        // QTEST compares with the named column of the current row, so one body serves all rows.
        QTEST(changed.contextCount, "expectedContext");
        QTEST(changed.memorySimilarityThreshold, "expectedThreshold");
        QTEST(changed.maxMemoryCount, "expectedMaxMemories");
        QTEST(changed.temperature, "expectedTemperature");
        // Compares the whole session, which shows that the clamped values were stored and not the
        // ones passed in.
        QCOMPARE(storedSessions(*m_store).at(1), changed);
        QCOMPARE(s.chatSessionAt(0).title, QStringLiteral("other"));
    }

    void updateSessionSettingsMembersAndUnknownId()
    {
        const ChatSession target = sampleSession(QStringLiteral("t"));
        AppState& s = fresh({target});
        // The second member has a model and a prompt, the first has neither, so both the set and
        // the unset fields are compared.
        const QList<ChatMember> members{
            ChatMember{QUuid::createUuid(), QStringLiteral("用户"), QString(), 0.7, std::nullopt},
            ChatMember{QUuid::createUuid(), QStringLiteral("专家"), QStringLiteral("p"), 0.3, QUuid::createUuid()}};
        s.updateSessionSettings(target.id, QStringLiteral("t2"), QString(), 3, std::nullopt, std::nullopt, std::nullopt,
                                members);
        QCOMPARE(s.chatSessionAt(0).members, members);
        // The member list is left out here, unlike in the call before. Absent means keep; it
        // doesn't mean an empty list.
        s.updateSessionSettings(target.id, QStringLiteral("t3"), QString(), 3);
        QCOMPARE(s.chatSessionAt(0).members, members); // absent: unchanged

        const qint64 saves = s.saveCount();
        // Three operations with ids no session has, covered by one check: if any of them saved,
        // the count would differ. The empty member list must not reach the existing session
        // either.
        s.updateSessionSettings(QUuid::createUuid(), QStringLiteral("x"), QString(), 3);
        s.updateSessionMembers(QUuid::createUuid(), {});
        s.setSessionPinned(QUuid::createUuid(), true);
        QCOMPARE(s.saveCount(), saves);

        // Replaces the list as a whole. The first member is gone afterwards, nothing is merged.
        s.updateSessionMembers(target.id, {members.at(1)});
        QCOMPARE(s.saveCount(), saves + 1);
        QCOMPARE(s.chatSessionAt(0).members, QList<ChatMember>{members.at(1)});
    }

    void pinningKeepsTheOrder()
    {
        const ChatSession a = sampleSession(QStringLiteral("a"));
        const ChatSession b = sampleSession(QStringLiteral("b"));
        AppState& s = fresh({a, b});
        const qint64 saves = s.saveCount();
        s.pinSession(b.id);
        QVERIFY(s.chatSessionAt(1).isPinned);
        // Pinning sets a flag and leaves the list as it is: b stays second although it is now the
        // pinned one.
        QCOMPARE(titles(s), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        s.unpinSession(b.id);
        QVERIFY(!s.chatSessionAt(1).isPinned);
        s.setSessionPinned(a.id, true);
        QVERIFY(s.chatSessionAt(0).isPinned);
        // One save each for pinning, unpinning and pinning through setSessionPinned.
        QCOMPARE(s.saveCount(), saves + 3);
        QVERIFY(storedSessions(*m_store).first().isPinned);
    }

    // --- deleting -------------------------------------------------------------------------------

    void deleteSession_data()
    {
        // current and victim are indexes into the original list, while expectedCurrent counts in
        // the list that is left.
        QTest::addColumn<int>("sessionCount");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("victim"); // -1: an id no session has
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<int>("expectedCurrent"); // index into the remaining titles
        QTest::newRow("current, first becomes current")
            << 3 << 1 << 1 << QStringList{QStringLiteral("s0"), QStringLiteral("s2")} << 0;
        QTest::newRow("current is first") << 3 << 0 << 0 << QStringList{QStringLiteral("s1"), QStringLiteral("s2")} << 0;
        // s2 is current and s0 is deleted. The current session stays the same, but its index moves
        // from 2 to 1 because the list got shorter.
        QTest::newRow("not current") << 3 << 2 << 0 << QStringList{QStringLiteral("s1"), QStringLiteral("s2")} << 1;
        QTest::newRow("unknown id")
            << 2 << 1 << -1 << QStringList{QStringLiteral("s0"), QStringLiteral("s1")} << 1;
    }

    void deleteSession()
    {
        QFETCH(int, sessionCount);
        QFETCH(int, current);
        QFETCH(int, victim);
        QFETCH(QStringList, remaining);
        QFETCH(int, expectedCurrent);
        QList<ChatSession> sessions;
        for (int i = 0; i < sessionCount; ++i)
            sessions.append(sampleSession(QStringLiteral("s%1").arg(i), 2));
        AppState& s = fresh(sessions);
        // fresh() makes the first session current, so the row's choice has to be set afterwards,
        // and before the saves are counted.
        s.setCurrentSessionId(sessions.at(current).id);
        const QUuid victimId = victim < 0 ? QUuid::createUuid() : sessions.at(victim).id;
        // The folder goes, also for an id no session has.
        const QString folder = CacheManager::shared().sessionCacheDirectory(victimId).value();
        // The file lies one level down, so the folder is neither empty nor flat; deleting the
        // session has to remove it with all its contents.
        QVERIFY(writeFile(folder + QStringLiteral("/img/x.png"), "png"));
        const qint64 saves = s.saveCount();

        s.deleteSession(victimId);
        // One save in every row, also for the unknown id, where no session is removed.
        QCOMPARE(s.saveCount(), saves + 1);
        QCOMPARE(titles(s), remaining);
        QVERIFY(!QFileInfo::exists(folder));
        // The group chat service is told the id in any case, whether or not a session had it, and
        // only once.
        QCOMPARE(m_groupChat.removed, QList<QUuid>{victimId});
        QVERIFY(!s.isSwitchingSession()); // set at once, no delayed switch
        // Looked up after the deletion, because expectedCurrent refers to the shortened list.
        const QUuid expected = s.chatSessionAt(expectedCurrent).id;
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(expected));
        QCOMPARE(m_store->string(QStringLiteral("currentSessionId")), json::uuidText(expected));
        QCOMPARE(storedSessions(*m_store).size(), remaining.size());
        // The sample sessions have no model selected, so there is no agent to stop.
        QVERIFY(m_acp.stopped.isEmpty());
    }

    void deleteTheOnlySessionMakesANewOne()
    {
        const ChatSession only = sampleSession(QStringLiteral("only"), 2);
        AppState& s = fresh({only});
        s.deleteSession(only.id);
        // The list is never left empty: a new session takes the place of the last one deleted.
        QCOMPARE(s.chatSessionCount(), 1);
        const QUuid created = s.chatSessionAt(0).id;
        QVERIFY(created != only.id);
        QCOMPARE(s.chatSessionAt(0).title, QStringLiteral("新的聊天"));
        // Meanwhile the current id names a session that is no longer in the list, so code running
        // before the switch can't count on finding it.
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(only.id)); // until the switch runs
        QTRY_COMPARE_WITH_TIMEOUT(s.currentSessionId(), std::optional<QUuid>(created), 2000);
        // The one record comes from creating the replacement. The deletion itself adds none.
        QCOMPARE(s.statisticsRecords().size(), 1);
    }

    // A model counts as an agent when its name or its model name starts with "acp-". The id passed
    // on is taken from the name: "acp-ABC" gives "ABC", while "my agent" has no prefix and is
    // passed whole.
    void deleteStopsTheAgent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("modelName");
        QTest::addColumn<QStringList>("stopped");
        QTest::newRow("agent by name") << QStringLiteral("acp-ABC") << QStringLiteral("acp-ABC")
                                       << QStringList{QStringLiteral("ABC")};
        QTest::newRow("agent by model only") << QStringLiteral("my agent") << QStringLiteral("acp-XYZ")
                                             << QStringList{QStringLiteral("my agent")};
        QTest::newRow("plain model") << QStringLiteral("gpt") << QStringLiteral("gpt-4o") << QStringList{};
    }

    void deleteStopsTheAgent()
    {
        QFETCH(QString, name);
        QFETCH(QString, modelName);
        QFETCH(QStringList, stopped);
        AIModel m = model(name);
        // Set separately from the name, because the rows need the two to differ.
        m.model = modelName;
        ChatSession a = sampleSession(QStringLiteral("a"));
        a.selectedModelId = m.id;
        ChatSession b = sampleSession(QStringLiteral("b"));
        b.selectedModelId = m.id;
        ChatSession keep = sampleSession(QStringLiteral("keep"));
        // Both a and b use the agent, so one session is left for each of the two ways of deleting.
        // "keep" has no model and must not cause a stop.
        AppState& s = fresh({keep, a, b});
        s.setModels({m});
        s.deleteSession(a.id);
        // The agent is stopped although b still has the same model selected; the deletion doesn't
        // look at the other sessions.
        QCOMPARE(m_acp.stopped, stopped);
        // Cleared so that the second check sees only the stop caused by deleting b through
        // deleteSessionsBelow.
        m_acp.stopped.clear();
        s.deleteSessionsBelow(keep.id);
        QCOMPARE(m_acp.stopped, stopped);
        QCOMPARE(titles(s), QStringList{QStringLiteral("keep")});
    }

    void deleteSessionsBelow_data()
    {
        // given and current are indexes into s0 to s4, but the expected current session is named
        // by title, since its index may change.
        QTest::addColumn<int>("given");
        QTest::addColumn<int>("current");
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<QString>("expectedCurrent");
        // Sessions s0..s4; s3 is pinned.
        QTest::newRow("first: unpinned below go")
            << 0 << 0 << QStringList{QStringLiteral("s0"), QStringLiteral("s3")} << QStringLiteral("s0");
        // s2 and s4 go, s3 is spared by its pin. The current session s4 is among the deleted, so
        // the given one, s1, becomes current, not the first of the list.
        QTest::newRow("current among victims")
            << 1 << 4 << QStringList{QStringLiteral("s0"), QStringLiteral("s1"), QStringLiteral("s3")}
            << QStringLiteral("s1");
        // Only s4 goes, as s3 is pinned. The current session s0 is not affected and keeps its
        // place, although another session was given.
        QTest::newRow("current above stays")
            << 2 << 0 << QStringList{QStringLiteral("s0"), QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("s3")}
            << QStringLiteral("s0");
        QTest::newRow("last: nothing deleted")
            << 4 << 2
            << QStringList{QStringLiteral("s0"), QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("s3"),
                           QStringLiteral("s4")}
            << QStringLiteral("s2");
    }

    void deleteSessionsBelow()
    {
        QFETCH(int, given);
        QFETCH(int, current);
        QFETCH(QStringList, remaining);
        QFETCH(QString, expectedCurrent);
        QList<ChatSession> sessions;
        for (int i = 0; i < 5; ++i)
            sessions.append(sampleSession(QStringLiteral("s%1").arg(i), 1));
        // Sits below the given session in three of the four rows, where the pin is the only thing
        // that keeps it.
        sessions[3].isPinned = true;
        AppState& s = fresh(sessions);
        s.setCurrentSessionId(sessions.at(current).id);
        QStringList folders;
        // Every session gets a folder with a file in it. Without one, the later check for a folder
        // that is gone would pass even if nothing had been deleted.
        for (const ChatSession& cs : sessions) {
            folders.append(CacheManager::shared().sessionCacheDirectory(cs.id).value());
            QVERIFY(writeFile(folders.last() + QStringLiteral("/f.txt"), "x"));
        }
        const qint64 saves = s.saveCount();
        s.deleteSessionsBelow(sessions.at(given).id);
        // Saves once even in the row where nothing lies below the given session.
        QCOMPARE(s.saveCount(), saves + 1);
        QCOMPARE(titles(s), remaining);
        QCOMPARE(s.currentSession()->title, expectedCurrent);
        // Checks both directions: folders of deleted sessions are gone, and those of the remaining
        // ones, the pinned one included, are still there.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(QFileInfo::exists(folders.at(i)), remaining.contains(QStringLiteral("s%1").arg(i)));
        QCOMPARE(storedSessions(*m_store).size(), remaining.size());
    }

    void deleteSessionsBelowUnknownId()
    {
        AppState& s = fresh({sampleSession(QStringLiteral("a")), sampleSession(QStringLiteral("b"))});
        const qint64 saves = s.saveCount();
        s.deleteSessionsBelow(QUuid::createUuid());
        // An unknown id ends the operation before it saves. This differs from deleteSession, which
        // saves once for an unknown id as well.
        QCOMPARE(s.saveCount(), saves);
        QCOMPARE(s.chatSessionCount(), 2);
    }

    // --- forking --------------------------------------------------------------------------------

    void forkAtAMessage()
    {
        ChatSession source = sampleSession(QStringLiteral("源"), 5);
        // From here on each field gets a value a new chat would not have, so that the test can
        // tell what the fork takes over from what it resets.
        source.selectedModelId = QUuid::createUuid();
        source.selectedToolIds = {QStringLiteral("web-search")};
        source.selectedMemoryLibraryIds = {QUuid::createUuid()};
        source.authorizedToolTypes = {QStringLiteral("cmd-execute")};
        source.isPinned = true;
        source.isGroupChat = true;
        source.members = {ChatMember{QUuid::createUuid(), QStringLiteral("用户"), QString(), 0.7, std::nullopt}};
        source.acpSessionId = QStringLiteral("acp-session");
        AppState& s = fresh({sampleSession(QStringLiteral("other")), source});
        // forkSession is called below without a session id and then works on the current session.
        // fresh() made "other" current, where the message would not be found.
        s.setCurrentSessionId(source.id);
        const qint64 saves = s.saveCount();

        // The chosen message is included: forking at index 2 gives the first three of the five
        // messages.
        s.forkSession(source.messages.at(2).id);
        QCOMPARE(s.saveCount(), saves + 2);
        QCOMPARE(s.chatSessionCount(), 3);
        // The fork goes to the front, which moves "other" to index 1 and the source to index 2.
        // The last check of the test relies on that.
        const ChatSession& fork = s.chatSessionAt(0);
        QCOMPARE(fork.title, QStringLiteral("分叉：源"));
        QCOMPARE(fork.messages, source.messages.mid(0, 3)); // same ids and contents
        QCOMPARE(fork.systemPrompt, source.systemPrompt);
        QCOMPARE(fork.selectedModelId, source.selectedModelId);
        QCOMPARE(fork.selectedToolIds, source.selectedToolIds);
        QCOMPARE(fork.selectedMemoryLibraryIds, source.selectedMemoryLibraryIds);
        QCOMPARE(fork.contextCount, source.contextCount);
        QCOMPARE(fork.memorySimilarityThreshold, source.memorySimilarityThreshold);
        QCOMPARE(fork.maxMemoryCount, source.maxMemoryCount);
        QCOMPARE(fork.temperature, source.temperature);
        // The source has depth 4, but the fork starts at 0 again. Tool permissions, pin, group
        // chat data and the agent's session id are not taken over either.
        QCOMPARE(fork.toolDepth, std::optional<qint64>(0));
        QVERIFY(fork.authorizedToolTypes.isEmpty());
        QVERIFY(!fork.isPinned && !fork.isGroupChat && fork.members.isEmpty() && !fork.acpSessionId);
        QVERIFY(fork.id != source.id);
        QCOMPARE(s.statisticsRecords().size(), 1);
        QCOMPARE(s.statisticsRecords().first().type, StatisticsRecord::RecordType::chatCreated);
        // The fork becomes current through the same delayed switch as a new session.
        QTRY_COMPARE_WITH_TIMEOUT(s.currentSessionId(), std::optional<QUuid>(fork.id), 2000);
        QCOMPARE(s.chatSessionAt(2).messages.size(), 5); // the source is untouched
    }

    void forkThatDoesNothing_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("unknown message") << 0;
        QTest::newRow("message of another session") << 1;
        QTest::newRow("no current session") << 2;
        QTest::newRow("source without messages") << 3;
        QTest::newRow("unknown session") << 4;
    }

    void forkThatDoesNothing()
    {
        QFETCH(int, kind);
        const ChatSession a = sampleSession(QStringLiteral("a"), 3);
        const ChatSession b = sampleSession(QStringLiteral("b"), 3);
        const ChatSession empty = sampleSession(QStringLiteral("empty"));
        // The first session is current, so the unknown message in case 0 is looked for in a
        // session that does have messages.
        AppState& s = fresh({a, b, empty});
        const qint64 saves = s.saveCount();
        switch (kind) {
        case 0:
            s.forkSession(QUuid::createUuid());
            break;
        case 1:
            // The message exists, but in b. The session given decides where to look, and the
            // others are not searched.
            s.forkSession(b.messages.first().id, a.id);
            break;
        case 2:
            // Neither a session id nor a current session, so there is nothing to fork from even
            // though the message exists.
            s.setCurrentSessionId(std::nullopt);
            s.forkSession(a.messages.first().id);
            break;
        case 3:
            s.forkSession(a.messages.first().id, empty.id);
            break;
        case 4:
            s.forkSession(a.messages.first().id, QUuid::createUuid());
            break;
        }
        QCOMPARE(s.chatSessionCount(), 3);
        QCOMPARE(s.saveCount(), saves);
        // A fork that fails must not leave a switch pending either.
        QVERIFY(!s.isSwitchingSession());
    }

    // The fork gets its own copies of the media its messages refer to, so deleting the
    // source (which removes its folder) loses nothing.
    void forkCopiesMedia()
    {
        ChatSession source = sampleSession(QStringLiteral("src"), 3);
        AppState& s = fresh({source});
        const QString src = CacheManager::shared().sessionCacheDirectory(source.id).value();
        const QString image = src + QStringLiteral("/img/abc.png");
        const QString thumb = src + QStringLiteral("/img/abc_thumb.png");
        const QString video = src + QStringLiteral("/video/clip.mp4");
        const QString shot = src + QStringLiteral("/img/shot.png");
        // Each file has contents of its own, so a copy that ended up under the wrong name would be
        // noticed, not just a missing one.
        QVERIFY(writeFile(image, "IMAGE"));
        QVERIFY(writeFile(thumb, "THUMB"));
        QVERIFY(writeFile(video, "VIDEO"));
        QVERIFY(writeFile(shot, "SHOT"));
        // A folder outside the cache root. It lives until the end of the test, so the foreign file
        // still exists when the fork is made.
        QTemporaryDir outside;
        const QString foreign = outside.filePath(QStringLiteral("elsewhere.png"));
        QVERIFY(writeFile(foreign, "FOREIGN"));
        // Lies in the session's folder but is never written, so there is nothing to copy.
        const QString missing = src + QStringLiteral("/img/gone.png");

        // The paths contain the session's id, so the media can be attached only once the session's
        // folder is known; the change is made in the state, not in the local copy.
        s.modifySession(source.id, AppState::SessionChange::whole, [&](ChatSession& cs) {
            Message& m = cs.messages[1];
            // The second image covers both exceptions at once: its original lies outside the cache
            // and its thumbnail doesn't exist.
            m.cachedImages = QList<Message::CachedImage>{{image, thumb}, {foreign, missing}};
            m.cachedVideos = QList<Message::CachedVideo>{{video, 0}};
            Message::ToolCallInfo call;
            call.id = QUuid::createUuid();
            call.toolName = QStringLiteral("web-screenshot");
            call.screenshotPath = shot;
            m.toolCalls = QList<Message::ToolCallInfo>{call};
        });
        // Message 1 is the last one included, so the fork has two messages and the one with the
        // media is among them.
        s.forkSession(s.chatSessionAt(0).messages.at(1).id, source.id);
        // Copied by value. The deletion below removes a list element, which would make a reference
        // into the list unreliable.
        const QUuid forkId = s.chatSessionAt(0).id;
        const QString dst = cacheRoot() + QLatin1Char('/') + json::uuidText(forkId);
        // The source goes before any copy is read, so the checks below can't be satisfied by the
        // original files.
        s.deleteSession(source.id);
        QVERIFY(!QFileInfo::exists(src));

        const Message& copied = s.findSession(forkId)->messages.at(1);
        // Only the session part of the path changes. The subfolder and the file name stay, so an
        // original and its thumbnail remain side by side.
        QCOMPARE(copied.cachedImages->at(0).originalPath, dst + QStringLiteral("/img/abc.png"));
        QCOMPARE(copied.cachedImages->at(0).thumbnailPath, dst + QStringLiteral("/img/abc_thumb.png"));
        QCOMPARE(copied.cachedVideos->at(0).videoPath, dst + QStringLiteral("/video/clip.mp4"));
        QCOMPARE(copied.toolCalls->at(0).screenshotPath, std::optional<QString>(dst + QStringLiteral("/img/shot.png")));
        QCOMPARE(readFile(copied.cachedImages->at(0).originalPath), QByteArray("IMAGE"));
        QCOMPARE(readFile(copied.cachedImages->at(0).thumbnailPath), QByteArray("THUMB"));
        QCOMPARE(readFile(copied.cachedVideos->at(0).videoPath), QByteArray("VIDEO"));
        QCOMPARE(readFile(*copied.toolCalls->at(0).screenshotPath), QByteArray("SHOT"));
        // Outside the cache root, or a file that is not there: the path stays.
        QCOMPARE(copied.cachedImages->at(1).originalPath, foreign);
        QCOMPARE(copied.cachedImages->at(1).thumbnailPath, missing);
        // The stored fork carries the new paths.
        s.saveData();
        QCOMPARE(storedSessions(*m_store).first().messages.at(1), copied);
    }

    // Screenshots taken by an action's tools, shown under a message's action results, move
    // with the fork like the message's own media.
    void forkCopiesMediaOfActionResults()
    {
        ChatSession source = sampleSession(QStringLiteral("src"), 2);
        AppState& s = fresh({source});
        const QString src = CacheManager::shared().sessionCacheDirectory(source.id).value();
        const QString shot = src + QStringLiteral("/img/action-shot.png");
        // This file is referred to only from an action result, not from the message itself, so a
        // copy step that stopped at the message's own media would miss it.
        QVERIFY(writeFile(shot, "ACTION SHOT"));

        s.modifySession(source.id, AppState::SessionChange::whole, [&](ChatSession& cs) {
            Message::ToolCallInfo call;
            call.id = QUuid::createUuid();
            call.toolName = QStringLiteral("web-screenshot");
            call.screenshotPath = shot;
            ActionExecution::MessageResult result;
            result.id = QUuid::createUuid();
            result.content = QStringLiteral("done");
            // The path sits four levels down: message, action run, message result, tool call. The
            // fork has to walk all of them to rewrite it.
            result.toolCalls = QList<Message::ToolCallInfo>{call};
            ActionExecution run;
            run.id = QUuid::createUuid();
            run.actionId = QUuid::createUuid();
            run.startTime = QDateTime::currentDateTimeUtc();
            run.status = ActionExecution::ExecutionStatus::success;
            run.messageResults = {result};
            cs.messages[1].actions = QList<ActionExecution>{run};
        });
        s.forkSession(s.chatSessionAt(0).messages.at(1).id, source.id);
        const QUuid forkId = s.chatSessionAt(0).id;
        s.deleteSession(source.id);
        QVERIFY(!QFileInfo::exists(src));

        const Message& copied = s.findSession(forkId)->messages.at(1);
        // Refers into the fork's message, so the fork must not be changed or deleted while the
        // path is in use.
        const auto& path = copied.actions->at(0).messageResults.at(0).toolCalls->at(0).screenshotPath;
        QCOMPARE(path, std::optional<QString>(cacheRoot() + QLatin1Char('/') + json::uuidText(forkId)
                                              + QStringLiteral("/img/action-shot.png")));
        QCOMPARE(readFile(*path), QByteArray("ACTION SHOT"));
    }

    // Saving a session as an action copies its media the same way, into the action's folder.
    void saveAsActionCopiesMedia()
    {
        ChatSession source = sampleSession(QStringLiteral("src"), 3);
        AppState& s = fresh({source});
        const QString src = CacheManager::shared().sessionCacheDirectory(source.id).value();
        const QString image = src + QStringLiteral("/img/abc.png");
        QVERIFY(writeFile(image, "IMAGE"));
        s.modifySession(source.id, AppState::SessionChange::whole, [&](ChatSession& cs) {
            // Original and thumbnail are the same file here, so copying it twice to the same
            // target must not fail or change the name.
            cs.messages[1].cachedImages = QList<Message::CachedImage>{{image, image}};
        });
        s.saveSessionAsAction(QStringLiteral("digest"), source.id);
        QCOMPARE(s.actions().size(), 1);
        // A copy of the action, taken before the session is deleted, so the checks work on what
        // was saved at that moment.
        const Action action = s.actions().first();
        s.deleteSession(source.id);
        QVERIFY(!QFileInfo::exists(src));

        // The action's folder is named after its own id under the same root as the session
        // folders, so it survives the deletion of the session.
        const QString expected = cacheRoot() + QLatin1Char('/') + json::uuidText(action.id) + QStringLiteral("/img/abc.png");
        QCOMPARE(action.messages.at(1).cachedImages->at(0).originalPath, expected);
        QCOMPARE(readFile(expected), QByteArray("IMAGE"));
    }

    // --- clearing and queries ---------------------------------------------------------------------

    void clearCurrentSession()
    {
        ChatSession current = sampleSession(QStringLiteral("current"), 4);
        // Permissions are reset by clearing, while the pin and the selected tools are settings
        // that must stay; all three are set so that either mistake would show.
        current.authorizedToolTypes = {QStringLiteral("skills")};
        current.isPinned = true;
        current.selectedToolIds = {QStringLiteral("web-search")};
        AppState& s = fresh({current, sampleSession(QStringLiteral("other"), 2)});
        const qint64 saves = s.saveCount();
        s.clearCurrentSessionMessages();
        QCOMPARE(s.saveCount(), saves + 1);
        const ChatSession& cleared = s.chatSessionAt(0);
        QVERIFY(cleared.messages.isEmpty());
        QVERIFY(cleared.authorizedToolTypes.isEmpty());
        QCOMPARE(cleared.toolDepth, std::optional<qint64>(0));
        QCOMPARE(cleared.title, current.title);
        QCOMPARE(cleared.systemPrompt, current.systemPrompt);
        QCOMPARE(cleared.selectedToolIds, current.selectedToolIds);
        QVERIFY(cleared.isPinned);
        // The session stays, but its group chat status refers to messages that are gone, so the
        // service is told to drop it.
        QCOMPARE(m_groupChat.removed, QList<QUuid>{current.id});
        QVERIFY(storedSessions(*m_store).first().messages.isEmpty());
        QCOMPARE(s.chatSessionAt(1).messages.size(), 2);

        // First an id no session has, then no id at all. In both cases clearing finds no session
        // and doesn't save. The count also shows that setCurrentSessionId alone doesn't save.
        s.setCurrentSessionId(QUuid::createUuid());
        s.clearCurrentSessionMessages();
        s.setCurrentSessionId(std::nullopt);
        s.clearCurrentSessionMessages();
        QCOMPARE(s.saveCount(), saves + 1);
        QCOMPARE(s.chatSessionAt(1).messages.size(), 2);
    }

    void tokenCount()
    {
        ChatSession a = sampleSession(QStringLiteral("a"), 3);
        // Input and output are added over all messages: 100 + 20 + 300 + 4 = 424. Message 0 has no
        // output count and message 2 no input count, and an unset one adds nothing.
        a.messages[0].inputTokens = 100;
        a.messages[1].inputTokens = 20;
        a.messages[1].outputTokens = 300;
        a.messages[2].outputTokens = 4;
        AppState& s = fresh({a});
        QCOMPARE(s.currentSessionTokenCount(), qint64(424));
        s.setCurrentSessionId(QUuid::createUuid());
        // Without a session to count in, the result is 0, both for an unknown id and for none.
        QCOMPARE(s.currentSessionTokenCount(), qint64(0));
        s.setCurrentSessionId(std::nullopt);
        QCOMPARE(s.currentSessionTokenCount(), qint64(0));
    }

    void responseTimes_data()
    {
        // Roles and times: "u@0" a user message at 0 ms, "a@1200" an assistant message first
        // answering at 1200 ms, "a" one without a first-response time.
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<std::optional<qint64>>("shortest");
        QTest::addColumn<std::optional<qint64>>("longest");
        QTest::addColumn<std::optional<qint64>>("mean");
        using oi = std::optional<qint64>;
        // Both replies are measured from the same question, the second not from the first reply:
        // 1200 and 3001. Their mean is 2100.5, which becomes 2101.
        QTest::newRow("two replies to one question, mean rounds half up")
            << QStringList{QStringLiteral("u@0"), QStringLiteral("a@1200"), QStringLiteral("a@3001")} << oi(1200)
            << oi(3001) << oi(2101);
        // The replies take 500 - 0 = 500 and 10250 - 10000 = 250, with a mean of 375. The tool
        // message has a response time too, but doesn't count; otherwise 100 would be the shortest.
        QTest::newRow("later user message resets the start")
            << QStringList{QStringLiteral("u@0"), QStringLiteral("a@500"), QStringLiteral("u@10000"),
                           QStringLiteral("t@10100"), QStringLiteral("a@10250")}
            << oi(250) << oi(500) << oi(375);
        // Without a question there is no start to measure from, so all three values stay absent
        // and are not 0.
        QTest::newRow("replies before any user message")
            << QStringList{QStringLiteral("a@100"), QStringLiteral("a@200")} << oi() << oi() << oi();
        QTest::newRow("replies without a time") << QStringList{QStringLiteral("u@0"), QStringLiteral("a")} << oi()
                                                << oi() << oi();
        QTest::newRow("no messages") << QStringList{} << oi() << oi() << oi();
    }

    void responseTimes()
    {
        QFETCH(QStringList, messages);
        // A fixed start in milliseconds since the epoch. Only differences enter the results, so
        // the rows can use small offsets.
        const qint64 base = 1700000000000;
        ChatSession cs = sampleSession(QStringLiteral("r"));
        for (const QString& spec : messages) {
            // "a" without an @ gives a single part. Its message is created at the base time and
            // gets no first-response time.
            const QStringList parts = spec.split(QLatin1Char('@'));
            const QChar kind = parts.first().at(0);
            const Role role = kind == QLatin1Char('u') ? Role::user
                              : kind == QLatin1Char('t') ? Role::tool
                                                         : Role::assistant;
            Message m = message(role, spec, base + (parts.size() > 1 ? parts.at(1).toLongLong() : 0));
            // Tool messages get a time as well, so that leaving them out must be due to their role
            // and not to a missing value.
            if (role != Role::user && parts.size() > 1)
                m.firstResponseTime = at(base + parts.at(1).toLongLong());
            cs.messages.append(m);
        }
        AppState& s = fresh({cs});
        const AppState::ResponseTimeSummary summary = s.responseTimeStatistics(cs.id);
        QTEST(summary.shortest, "shortest");
        QTEST(summary.longest, "longest");
        QTEST(summary.mean, "mean");
        // An unknown session gives a summary equal to a default one, the same as for a session
        // without messages.
        QCOMPARE(s.responseTimeStatistics(QUuid::createUuid()), AppState::ResponseTimeSummary{});
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code has to be included here, after the class.
TEGU_TEST_MAIN(TestAppStateSessions)
#include "test_app_state_sessions.moc"
