/*
 * Checks the chat sidebar and the session search through what they change in an AppState and what
 * they report back. The stateful cases hand a few sessions to the state, build a sidebar or a
 * search on it, act as the interface would, then read the state, the signals or the view. Row
 * menus, matching and relative times are static calls that need no state. The search answers
 * later, so those cases let the event loop run until searching() is false before they read
 * results. A slot ending in _data fills the table for its namesake, which runs once per row.
 */
#include "common/pool_gate.h"
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "views/chat/session_search.h"
#include "views/chat/session_sidebar.h"

#include <QThreadPool>

using namespace tegu;
using Role = Message::MessageRole;

// QObject has to stay the first base, because moc requires it of a class with several bases.
class TestSessionSidebarSearch : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    static QStringList actions(const QList<SessionSidebar::MenuItem>& items)
    {
        // Flattens a menu to its titles, with "-" for a divider, so that one comparison covers the
        // labels, their order and where the divider sits.
        QStringList out;
        for (const auto& i : items)
            out << (i.divider ? QStringLiteral("-") : i.title);
        return out;
    }

private slots:
    void rowMenus()
    {
        ChatSession plain = test::session("p");
        QCOMPARE(actions(SessionSidebar::menuFor(plain)),
                 (QStringList{"配置聊天", "保存为动作", "开启群聊模式", "-", "置顶", "删除聊天", "删除下面的会话"}));
        // Two flags change together: the group flag drops the two entries "保存为动作" and "开启群聊模式",
        // seven down to five, and the pinned flag turns "置顶" into "取消置顶".
        ChatSession group = plain;
        group.isGroupChat = true;
        group.isPinned = true;
        QCOMPARE(actions(SessionSidebar::menuFor(group)),
                 (QStringList{"配置聊天", "-", "取消置顶", "删除聊天", "删除下面的会话"}));
    }

    // The steps build on each other: four sessions, three once d is deleted, two once a is. Moving
    // a deletion changes the counts expected after it.
    void menuActionsReachTheStateAndTheDialogs()
    {
        auto a = test::session("a"), b = test::session("b"), c = test::session("c");
        c.isPinned = true;
        auto d = test::session("d");
        AppState& s = stateWithSessions({a, b, c, d}, true);
        // Empty until a callback runs, so a callback that was never called fails the check just as
        // a wrong session does. Both are declared before the sidebar because its callbacks hold
        // references to them.
        std::optional<ChatSession> configured, savedAsAction;
        SessionSidebar bar(s, {[&](const ChatSession& x) { configured = x; },
                               [&](const ChatSession& x) { savedAsAction = x; }, {}, {}});
        const auto key = [](const ChatSession& x) { return x.id.toString(); };
        bar.trigger("configure", key(b));
        QVERIFY(configured && configured->id == b.id);
        bar.trigger("saveAsAction", key(a));
        QVERIFY(savedAsAction && savedAsAction->id == a.id);
        bar.trigger("groupChat", key(a));
        QVERIFY(s.findSession(a.id)->isGroupChat);
        // below b: d goes, the pinned c stays
        bar.trigger("deleteBelow", key(b));
        QCOMPARE(s.chatSessionCount(), 3);
        QVERIFY(s.findSession(c.id));
        QVERIFY(!s.findSession(d.id));
        bar.trigger("delete", key(a));
        QVERIFY(!s.findSession(a.id));
        // The sidebar's own model must have followed the deletions made in the state: b and c are
        // left.
        QCOMPARE(bar.sessions()->rowCount(), 2);
    }

    // "+": the new chat is current at once, so that input queued behind the click reaches it;
    // the switch's pause (its placeholder) still runs and ends, and the current session moves
    // only to what was asked last, never back to an earlier new chat.
    void newChatIsCurrentAtOnceAndThePauseStillEnds_data()
    {
        QTest::addColumn<int>("chats");  // "+" clicked this many times, one right after the other
        QTest::addColumn<bool>("pick");  // then the older session's row chosen within the pause
        QTest::newRow("one new chat") << 1 << false;
        QTest::newRow("two new chats within the pause") << 2 << false;
        QTest::newRow("a row chosen within the pause") << 1 << true;
    }
    void newChatIsCurrentAtOnceAndThePauseStillEnds()
    {
        QFETCH(int, chats);
        QFETCH(bool, pick);
        const ChatSession old = test::session("old");
        AppState& s = stateWithSessions({old}, true);
        SessionSidebar bar(s, {});
        QList<std::optional<QUuid>> shown;
        // Notes the current session at the moment of every change, so a brief jump to a wrong
        // session is caught even if it is corrected later.
        connect(&s, &AppState::currentSessionIdChanged, this, [&] { shown << s.currentSessionId(); });
        QList<std::optional<QUuid>> asked;
        for (int i = 0; i < chats; ++i) {
            bar.newChat();
            // The older session plus the chats made so far: 2 after the first click, 3 after the
            // second.
            QCOMPARE(s.chatSessionCount(), qsizetype(2 + i));
            // A new chat goes to the front of the list, so index 0 is the one just made. No event
            // loop runs between the click and these checks, so the switch has to be immediate.
            const QUuid made = s.chatSessionSummaryAt(0).id;
            QVERIFY(made != old.id);
            QCOMPARE(s.currentSessionId(), std::optional<QUuid>(made));
            QVERIFY(s.isSwitchingSession());
            asked << made;
        }
        if (pick) {
            // Choosing an existing row ends the pause at once, with nothing to wait for.
            bar.selectSession(old.id.toString());
            QVERIFY(!s.isSwitchingSession());
            asked << old.id;
        }
        QTRY_VERIFY_WITH_TIMEOUT(!s.isSwitchingSession(), 2000);
        // Keeps the event loop running past the end of the pause, so that a late timer of an
        // earlier switch would show up as one more entry in the list or as a new pause.
        QTest::qWait(300);
        QVERIFY(!s.isSwitchingSession());
        // Equal in length and order: two clicks must give exactly two changes, and a return to the
        // first chat would add a third.
        QCOMPARE(shown, asked);
        // The lambda refers to locals of this function, while its context object, the test, lives
        // on. Without this a later change of session would write to a list that is gone.
        disconnect(&s, nullptr, this, nullptr);
    }

    void backgroundAndHeader_data()
    {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QColor>("colour");
        QColor grey(Qt::gray);
        grey.setAlphaF(0.05f);
        QTest::newRow("dark") << int(AppState::Theme::dark) << QColor(0x2A, 0x2A, 0x2A);
        QTest::newRow("light") << int(AppState::Theme::light) << grey;
        // The probe reports dark, yet the light colour is expected, which shows that the system
        // theme does not follow it here.
        QTest::newRow("system is never asked") << int(AppState::Theme::system) << grey;
    }
    void backgroundAndHeader()
    {
        QFETCH(int, theme);
        QFETCH(QColor, colour);
        AppState& s = startState();
        AppState::setDarkAppearanceProbe([] { return true; });
        s.setTheme(AppState::Theme(theme));
        SessionSidebar bar(s, {});
        QCOMPARE(bar.backgroundColor(), colour);
        // Set after the sidebar was built, so compact() has to follow the state rather than a
        // value read at construction.
        s.setUiMode(UIMode::compact);
        QVERIFY(bar.compact());
        // The probe is static and outlives this case; clearing it keeps the forced dark answer
        // from the cases that follow.
        AppState::setDarkAppearanceProbe({});
    }

    void matchesAndSnippets_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QList<Message>>("messages");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("snippet"); // "<none>": no snippet
        const QString hundred(100, QChar('x'));
        QTest::newRow("case ignored both ways") << "Hello World" << QList<Message>{} << "WORLD" << true << "<none>";
        QTest::newRow("title match shows the first message")
            << "Trip" << QList<Message>{test::message(Role::user, "  plan it \n"), test::message(Role::assistant, "ok")}
            << "trip" << true << "plan it";
        QTest::newRow("system and tool messages are not searched")
            << "t" << QList<Message>{test::message(Role::system, "secret"), test::message(Role::tool, "secret")}
            << "secret" << false << "";
        // The tool message alone would not list the session; the assistant's does. Once listed,
        // the snippet is taken from the earliest message with the text, here the tool's.
        QTest::newRow("snippet from the first holder of any role")
            << "t" << QList<Message>{test::message(Role::tool, "find me in tool"), test::message(Role::assistant, "find me")}
            << "find" << true << "find me in tool";
        // The message is 102 characters long with its outer spaces. They are trimmed before the
        // limit applies, so 100 remain and no dots are added.
        QTest::newRow("100 characters stay whole")
            << "t" << QList<Message>{test::message(Role::user, " " + hundred + " ")} << "xx" << true << hundred;
        // The match is the 101st character, so it falls in the part cut off: the snippet always
        // starts at the beginning of the message, not around the match.
        QTest::newRow("101 are cut") << "t" << QList<Message>{test::message(Role::user, hundred + "y")} << "y" << true
                                     << hundred + "...";
        QTest::newRow("spaces searched as typed") << "a b" << QList<Message>{} << " " << true << "<none>";
        // The emoji with its skin tone is four UTF-16 units but counts as one character: 99 + 1
        // makes 100, so only the b is cut. Counting units would split the emoji.
        QTest::newRow("emoji count as one") << "t"
                                            << QList<Message>{test::message(Role::user, QString(99, 'a') + "👍🏽b")}
                                            << "b" << true << QString(99, 'a') + "👍🏽...";
    }
    void matchesAndSnippets()
    {
        QFETCH(QString, title);
        QFETCH(QList<Message>, messages);
        QFETCH(QString, typed);
        QFETCH(bool, listed);
        QFETCH(QString, snippet);
        const auto found = SessionSearch::search({test::session(title, messages)}, typed);
        QCOMPARE(found.size(), listed ? 1 : 0);
        // An unlisted row has no first result to read, so its snippet column is not compared.
        if (listed)
            QCOMPARE(found.first().snippet.value_or("<none>"), snippet);
    }

    void searchRunsOffTheMainThreadAndKeepsOrder()
    {
        auto pinned = test::session("b apple");
        pinned.isPinned = true;
        AppState& s = stateWithSessions({test::session("a apple"), pinned, test::session("pear")}, true);
        SessionSearch search(s);
        QCOMPARE(search.emptyText(), QStringLiteral("输入关键词搜索聊天"));
        search.setSearchText("APP");
        QVERIFY(search.searching());
        QTRY_VERIFY(!search.searching());
        QCOMPARE(search.resultList().size(), 2);
        // "b apple" is pinned and still comes second: results keep the order the sessions were
        // given in and do not lift pinned ones.
        QCOMPARE(search.resultList().at(0).title, QStringLiteral("a apple"));
        QCOMPARE(search.resultList().at(1).title, QStringLiteral("b apple"));
        // an older answer never overwrites a newer text
        search.setSearchText("apple");
        // Follows with no event loop turn in between, so the answer for "apple" cannot have been
        // taken in yet. It would bring two hits, where "zzz" must end with none.
        search.setSearchText("zzz");
        QTRY_VERIFY(!search.searching());
        QVERIFY(search.resultList().isEmpty());
        QCOMPARE(search.emptyText(), QStringLiteral("未找到匹配的聊天"));
        QSignalSpy closed(&search, &SessionSearch::closeRequested);
        search.choose(pinned.id.toString());
        QCOMPARE(closed.count(), 1);
        // the pick shows at once, without the pause of a new session's switch
        QVERIFY(!s.isSwitchingSession());
        QCOMPARE(s.currentSessionId(), std::optional<QUuid>(pinned.id));
        search.reset();
        QCOMPARE(search.searchText(), QString());
        QVERIFY(search.resultList().isEmpty());
    }

    // Typing a word key by key while the scans wait for a thread: each key stops the scan of
    // the text before it, which then looks at no session, and until the last text's scan is
    // done the search says it is searching, not that nothing matched.
    void eachKeyStopsTheScanBefore()
    {
        constexpr int kSessions = 50;
        QList<ChatSession> sessions;
        for (int i = 0; i < kSessions; ++i)
            sessions.append(test::session(QStringLiteral("s%1").arg(i), test::messages(4)));
        AppState& s = stateWithSessions(sessions, true);
        SessionSearch search(s);
        const QString word = QStringLiteral("nothing at all");
        {
            // Holds the scans back while the keys are typed; leaving the block lets them run. The
            // waiting below therefore has to stay outside it.
            test::PoolGate gate;
            for (qsizetype n = 1; n <= word.size(); ++n) {
                search.setSearchText(word.left(n));
                QVERIFY(search.searching());
                QCOMPARE(search.emptyText(), SessionSearch::kSearchingText);
            }
        }
        QTRY_VERIFY(!search.searching());
        QCOMPARE(search.emptyText(), QStringLiteral("未找到匹配的聊天"));
        // The last scan may finish while stopped ones are still in the pool, so the count is read
        // only after the pool is empty.
        backgroundPool(BackgroundPool::compute).waitForDone();
        // Fourteen texts were set, which would be 700 looks at a session if every scan ran
        // through. Only the last one may count, so 50.
        QCOMPARE(search.sessionsScanned(), kSessions);
    }

    // A hit names the first user or assistant message that holds the text; choosing it
    // hands that message on, to be shown.
    void aHitNamesItsMessage()
    {
        // Holds the text and comes first, but a tool message is never the one named; the user
        // message after it is.
        const Message tool = test::message(Role::tool, "apple in a tool");
        const Message user = test::message(Role::user, "an APPLE a day");
        const Message later = test::message(Role::assistant, "apple again");
        auto withHit = test::session("fruit", {tool, user, later});
        auto titleOnly = test::session("apple title", {test::message(Role::user, "nothing here")});
        AppState& s = stateWithSessions({withHit, titleOnly}, true);
        SessionSearch search(s);
        search.setSearchText("apple");
        QTRY_VERIFY(!search.searching());
        QCOMPARE(search.resultList().size(), 2);
        QCOMPARE(search.resultList().at(0).messageId, std::optional<QUuid>(user.id));
        QCOMPARE(search.resultList().at(1).messageId, std::nullopt);
        QSignalSpy chosen(&search, &SessionSearch::messageChosen);
        search.choose(withHit.id.toString());
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.first().at(0).value<QUuid>(), withHit.id);
        QCOMPARE(chosen.first().at(1).value<QUuid>(), user.id);
        // A hit by title alone has no message to hand on, so choosing it must leave the signal
        // count at 1.
        search.choose(titleOnly.id.toString());
        QCOMPARE(chosen.count(), 1);
    }

    void relativeTimes_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << qint64(5) << "5秒前";
        QTest::newRow("minutes") << qint64(180) << "3分钟前";
        QTest::newRow("hours") << qint64(7200) << "2小时前";
        QTest::newRow("days") << qint64(3 * 86400) << "3天前";
        // 400 days are one year, with the 35 days left over dropped.
        QTest::newRow("years") << qint64(400 * 86400) << "1年前";
        QTest::newRow("future") << qint64(-120) << "2分钟后";
    }
    void relativeTimes()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        const QDateTime now = test::at(test::kCreatedAtMs);
        // The column is an age, so it is subtracted: 180 lies three minutes back, and -120 becomes
        // two minutes ahead. Passing a fixed now keeps the texts independent of the clock.
        QCOMPARE(SessionSearch::relativeTime(now.addSecs(-seconds), now), text);
    }
};

// The class is declared in a .cpp file, so its moc output has to be included after it, as the next
// line does.
TEGU_TEST_MAIN(TestSessionSidebarSearch)
#include "test_session_sidebar_search.moc"
