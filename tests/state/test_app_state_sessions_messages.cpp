// Message operations: adding (tool depth, the title rule, diagnostics), resetting the
// depth, the first-response stamp, completing a reply with its parsed Markdown, and
// streaming into the message named by its id while other messages arrive.

#include "common/records.h"
#include "common/test_main.h"
#include "app_state_test_support.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/json_codec.h"
#include "state/service_registry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace tegu;
using namespace tegu::test;

namespace {

using Role = Message::MessageRole;

// Stands in for the Markdown parser. It keeps the texts it was given, in call order, so a test can
// prove both which text was parsed and that no parsing took place at all.
struct FakeMarkdown : MarkdownParserInterface {
    QStringList parsed;
    QByteArray answer; // empty: the text's own heading JSON
    QByteArray parseToJSON(const QString& text) override
    {
        parsed.append(text);
        // The check is for null, not for empty. QByteArray("") is handed back as it is, which the
        // "empty answer" row relies on, while a default-constructed QByteArray() selects the
        // heading form below.
        if (!answer.isNull())
            return answer;
        // The text is wrapped in an array because QJsonDocument holds an array or an object at its
        // top, and Qt then does the escaping. "# Title" therefore gives
        // [{"type":"heading","text":["# Title"]}], with the text inside brackets.
        return QByteArray("[{\"type\":\"heading\",\"text\":") + QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact)
               + "}]";
    }
};

// Repeats the whole unit, so a character made of several code points stays intact. One "👍🏽" is two
// code points and four UTF-16 units, so 25 of them make a string of size 100.
QString repeated(const QString& unit, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

} // namespace

class TestAppStateMessages : public QObject, protected AppStateHarness {
    Q_OBJECT

    FakeMarkdown m_markdown;

    // The order of the list is the row order later read back from the store: with {other, cs}, the
    // session under test is found at storedSessions(*m_store).at(1).
    AppState& fresh(const QList<ChatSession>& sessions) { return stateWithSessions(sessions, true); }

    // The id must belong to a session of the current state, since the result of findSession() is
    // dereferenced unchecked. What comes back is a reference to the state's own session, not a
    // copy, so the tests call this again after a change instead of keeping an old reference.
    const ChatSession& held(const QUuid& id) { return *m_state->findSession(id); }

private Q_SLOTS:
    // Runs before each test and each data row. The one parser object serves them all, so texts or
    // an answer left by an earlier row would otherwise falsify the checks on m_markdown.parsed.
    void init()
    {
        m_markdown.parsed.clear();
        m_markdown.answer = QByteArray();
        ServiceRegistry::markdown = &m_markdown;
    }

    void cleanup()
    {
        // The state is closed while the parser is still registered, and only then is the pointer
        // cleared. The registry must not keep the pointer, because m_markdown ends with this test
        // object.
        closeState();
        ServiceRegistry::markdown = nullptr;
    }

    // --- adding ------------------------------------------------------------------------------

    void toolDepth_data()
    {
        QTest::addColumn<Role>("role");
        QTest::addColumn<std::optional<qint64>>("before");
        QTest::addColumn<qint64>("after");
        using oi = std::optional<qint64>;
        // A user message leaves the depth alone and the other roles add one to it, with an absent
        // depth counted as 0. So a tool message takes 3 to 4, and an assistant message takes both
        // absent and 0 to 1.
        QTest::newRow("user keeps 3") << Role::user << oi(3) << qint64(3);
        QTest::newRow("user keeps absent") << Role::user << oi() << qint64(0);
        QTest::newRow("assistant from absent") << Role::assistant << oi() << qint64(1);
        QTest::newRow("system from absent") << Role::system << oi() << qint64(1);
        QTest::newRow("tool from 3") << Role::tool << oi(3) << qint64(4);
        QTest::newRow("assistant from 0") << Role::assistant << oi(0) << qint64(1);
    }

    void toolDepth()
    {
        QFETCH(Role, role);
        QFETCH(std::optional<qint64>, before);
        QFETCH(qint64, after);
        ChatSession cs = session(QStringLiteral("t"));
        cs.toolDepth = before;
        // The session under test is placed second, so a change that landed in the first row by
        // mistake would show up in the comparison with the stored row 1.
        AppState& s = fresh({session(QStringLiteral("other")), cs});
        // Capturing starts only once the state is built, because the check below compares the
        // complete list of lines and not just a part of it.
        LogCapture log;
        const qint64 saves = s.saveCount();
        const auto id = s.addMessageToSession(cs.id, role, QStringLiteral("hello"));
        QVERIFY(id);
        QCOMPARE(s.saveCount(), saves + 1);
        const ChatSession& changed = held(cs.id);
        QCOMPARE(changed.messages.size(), 1);
        QCOMPARE(changed.messages.last().id, *id);
        QCOMPARE(changed.messages.last().role, role);
        if (role == Role::user && !before)
            QVERIFY(!changed.toolDepth); // left absent, counted as 0
        else
            QCOMPARE(changed.toolDepth, std::optional<qint64>(after));
        // Exactly these two lines are expected, in this order. The second prints a number even
        // when the field has no value: the row "user keeps absent" ends in 0 while toolDepth
        // itself stays empty.
        QCOMPARE(log.lines(),
                 (QStringList{QStringLiteral("[AppState] addMessageToSession appended message id:") + json::uuidText(*id)
                                  + QStringLiteral(" role:") + Message::rawValue(role) + QStringLiteral(" to session ")
                                  + json::uuidText(cs.id),
                              QStringLiteral("toolDepth after adding message: %1").arg(after)}));
        // Whole sessions are compared, so the single save must already contain both the new
        // message and the new depth.
        QCOMPARE(storedSessions(*m_store).at(1), changed);
    }

    void newMessageFields()
    {
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({cs});
        const QUuid modelId = QUuid::createUuid();
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const auto first = s.addMessageToSession(cs.id, Role::tool, QStringLiteral("result"), QStringLiteral("shown"), true,
                                                 QStringList{QStringLiteral("data:image/png;base64,AAAA")},
                                                 QStringLiteral("call_1"), modelId);
        // The same role and content once more, with the optional arguments left out. It shows that
        // equal messages still get different ids, and that the display text of the first does not
        // carry over to the second.
        const auto second = s.addMessageToSession(cs.id, Role::tool, QStringLiteral("result"));
        QVERIFY(first && second && *first != *second);
        // The reference is taken after the second add, since appending to the list can move its
        // elements and leave an earlier reference dangling.
        const Message& m = held(cs.id).messages.first();
        QCOMPARE(m.content, QStringLiteral("result"));
        QCOMPARE(m.displayMsg, std::optional<QString>(QStringLiteral("shown")));
        QVERIFY(m.isLoading);
        QCOMPARE(m.images, std::optional<QStringList>(QStringList{QStringLiteral("data:image/png;base64,AAAA")}));
        QCOMPARE(m.tool_call_id, std::optional<QString>(QStringLiteral("call_1")));
        QCOMPARE(m.modelId, std::optional<QUuid>(modelId));
        // The new message is stamped between the two clock readings. The lower bound has one
        // millisecond of slack because the times are held in whole milliseconds.
        QVERIFY(m.timestamp >= before.addMSecs(-1) && m.timestamp <= QDateTime::currentDateTimeUtc());
        // Whatever the call did not pass must be absent, not empty or zero, so that a later update
        // can be told from a default.
        QVERIFY(!m.reasoningContent && !m.inputTokens && !m.outputTokens && !m.duration && !m.status);
        QVERIFY(!m.firstResponseTime && !m.usedMemories && !m.toolCalls && !m.originToolCalls);
        QVERIFY(!m.responseImages && !m.cachedImages && !m.cachedVideos && !m.videoUrls);
        QVERIFY(!m.parsedMarkdownJSON && !m.actions && !m.name);
        QVERIFY(!held(cs.id).messages.last().displayMsg);
    }

    void titleRule_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<Role>("role");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expected");
        // These are 41 characters of one UTF-16 unit each, so left(20) gives the same result as
        // counting 20 visible characters: the ten numerals followed by "abcdefghij".
        const QString text41 = QStringLiteral("一二三四五六七八九十abcdefghij一二三四五六七八九十abcdefghijk");
        // The blanks go before the cut is made. Cutting first would spend three of the 20 places
        // on the leading blanks and leave a title of 17 characters.
        QTest::newRow("first 20 of trimmed")
            << QStringLiteral("新的聊天") << Role::user << (QStringLiteral("   ") + text41 + QStringLiteral("  "))
            << text41.left(20);
        QTest::newRow("shorter kept whole")
            << QStringLiteral("新的聊天") << Role::user << QStringLiteral("\n 十二个字符的消息内容正好 \n")
            << QStringLiteral("十二个字符的消息内容正好");
        QTest::newRow("line breaks inside count")
            << QStringLiteral("新的聊天") << Role::user << QStringLiteral("a\r\nb") << QStringLiteral("a\r\nb");
        // Each thumb takes four UTF-16 units, so the expected title is 80 units long. A cut at 20
        // units would keep only five thumbs, and one at 20 code points only ten.
        QTest::newRow("graphemes, not code units")
            << QStringLiteral("新的聊天") << Role::user << repeated(QStringLiteral("👍🏽"), 25)
            << repeated(QStringLiteral("👍🏽"), 20);
        // A flag is a pair of code points that only together make one visible character. Of 21
        // flags 20 remain, where counting code points would leave ten.
        QTest::newRow("flags") << QStringLiteral("新的聊天") << Role::user << repeated(QStringLiteral("🇨🇳"), 21)
                               << repeated(QStringLiteral("🇨🇳"), 20);
        // Trimming leaves nothing here, and an empty result must not replace the default title.
        QTest::newRow("only blanks and breaks")
            << QStringLiteral("新的聊天") << Role::user << QStringLiteral(" \n\t \r\n ") << QStringLiteral("新的聊天");
        QTest::newRow("user-set title") << QStringLiteral("我的标题") << Role::user << QStringLiteral("hello")
                                        << QStringLiteral("我的标题");
        // The title is compared with the default exactly. One trailing blank is enough to make it
        // a title of the user's own, which is kept.
        QTest::newRow("title with a space") << QStringLiteral("新的聊天 ") << Role::user << QStringLiteral("hello")
                                            << QStringLiteral("新的聊天 ");
        QTest::newRow("assistant never names")
            << QStringLiteral("新的聊天") << Role::assistant << QStringLiteral("hello") << QStringLiteral("新的聊天");
    }

    void titleRule()
    {
        QFETCH(QString, title);
        QFETCH(Role, role);
        QFETCH(QString, content);
        const ChatSession cs = session(title);
        AppState& s = fresh({cs});
        s.addMessageToSession(cs.id, role, content);
        // QTEST fetches the "expected" column itself, which is why that column has no QFETCH
        // above.
        QTEST(held(cs.id).title, "expected");
        QCOMPARE(held(cs.id).messages.last().content, content); // the message itself is untrimmed
    }

    void onlyTheFirstUserMessageNames()
    {
        const ChatSession cs = session(QStringLiteral("新的聊天"));
        AppState& s = fresh({cs});
        // A blank message does not use up the naming: the title is still the default, so the next
        // message with text sets it. From then on the title differs from the default, and "第二" no
        // longer changes it.
        s.addMessageToSession(cs.id, Role::user, QStringLiteral("   "));
        QCOMPARE(held(cs.id).title, QStringLiteral("新的聊天"));
        s.addMessageToSession(cs.id, Role::user, QStringLiteral("第一"));
        s.addMessageToSession(cs.id, Role::user, QStringLiteral("第二"));
        QCOMPARE(held(cs.id).title, QStringLiteral("第一"));
        QCOMPARE(storedSessions(*m_store).first().title, QStringLiteral("第一"));
    }

    void addWithoutASession()
    {
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({cs});
        const qint64 saves = s.saveCount();
        // Three ways of having no target follow: an unknown session id, no current session, and a
        // current id that names no session. Each add returns an empty optional, and neither the
        // failed adds nor the changes of the current id count as a save.
        QVERIFY(!s.addMessageToSession(QUuid::createUuid(), Role::user, QStringLiteral("x")));
        s.setCurrentSessionId(std::nullopt);
        QVERIFY(!s.addMessage(Role::user, QStringLiteral("x")));
        s.setCurrentSessionId(QUuid::createUuid());
        QVERIFY(!s.addMessage(Role::user, QStringLiteral("x")));
        QCOMPARE(s.saveCount(), saves);
        QVERIFY(held(cs.id).messages.isEmpty());

        s.setCurrentSessionId(cs.id);
        QVERIFY(s.addMessage(Role::user, QStringLiteral("to the current one")));
        QCOMPARE(held(cs.id).messages.last().content, QStringLiteral("to the current one"));
        QCOMPARE(s.saveCount(), saves + 1);
    }

    void resetToolDepth()
    {
        ChatSession cs = session(QStringLiteral("t"));
        cs.toolDepth = 6;
        AppState& s = fresh({cs});
        const qint64 saves = s.saveCount();
        s.resetToolDepth(QUuid::createUuid());
        QCOMPARE(s.saveCount(), saves);
        s.resetToolDepth(cs.id);
        QCOMPARE(s.saveCount(), saves + 1);
        // The reset stores the value 0 and does not clear the field. An unknown id, tried first,
        // causes no save.
        QCOMPARE(held(cs.id).toolDepth, std::optional<qint64>(0));
        QCOMPARE(storedSessions(*m_store).first().toolDepth, std::optional<qint64>(0));
    }

    // --- the reply ----------------------------------------------------------------------------

    void markFirstResponseTime()
    {
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({cs});
        qint64 saves = s.saveCount();
        s.markFirstResponseTime(cs.id); // no messages
        QCOMPARE(s.saveCount(), saves);

        const QUuid reply = *s.addMessageToSession(cs.id, Role::assistant, QString(), std::nullopt, true);
        // Adding the reply has saved as well, so the base count is read again before the stamp is
        // measured.
        saves = s.saveCount();
        s.markFirstResponseTime(cs.id);
        QCOMPARE(s.saveCount(), saves + 1);
        const auto stamped = held(cs.id).messages.last().firstResponseTime;
        QVERIFY(stamped);
        // The pause makes a second stamp differ from the first by some milliseconds. Without it an
        // overwritten time could be equal by chance and the check below would miss it.
        QTest::qWait(5);
        s.markFirstResponseTime(cs.id);
        s.markFirstResponseTime(cs.id, reply);
        QCOMPARE(s.saveCount(), saves + 1);
        QCOMPARE(held(cs.id).messages.last().firstResponseTime, stamped);

        // By id: the reply, not a message added after it.
        const QUuid second = *s.addMessageToSession(cs.id, Role::assistant, QString(), std::nullopt, true);
        // The list is now reply, second, tool at indexes 0, 1 and 2. Stamping "second" by its id
        // must reach index 1 although the tool message is the last one.
        const QUuid tool = *s.addMessageToSession(cs.id, Role::tool, QStringLiteral("r"));
        s.markFirstResponseTime(cs.id, second);
        QVERIFY(held(cs.id).messages.at(1).firstResponseTime);
        QVERIFY(!held(cs.id).messages.at(2).firstResponseTime);
        QCOMPARE(held(cs.id).messages.at(2).id, tool);
        saves = s.saveCount();
        // An unknown message id does not fall back to the last message. That one still has no
        // stamp, so a fallback would have shown as one more save.
        s.markFirstResponseTime(cs.id, QUuid::createUuid());
        QCOMPARE(s.saveCount(), saves);
    }

    void completion_data()
    {
        QTest::addColumn<Role>("role");
        QTest::addColumn<std::optional<bool>>("isLoading");
        QTest::addColumn<bool>("parsed");
        using ob = std::optional<bool>;
        // Parsing needs both an assistant message and an update that says isLoading is false. When
        // the update does not mention the flag, the message goes on loading and is not parsed.
        QTest::newRow("assistant done") << Role::assistant << ob(false) << true;
        QTest::newRow("assistant still loading") << Role::assistant << ob(true) << false;
        QTest::newRow("assistant, loading not given") << Role::assistant << ob() << false;
        QTest::newRow("user done") << Role::user << ob(false) << false;
        QTest::newRow("tool done") << Role::tool << ob(false) << false;
    }

    void completion()
    {
        QFETCH(Role, role);
        QFETCH(std::optional<bool>, isLoading);
        QFETCH(bool, parsed);
        ChatSession cs = session(QStringLiteral("t"));
        cs.toolDepth = 1;
        AppState& s = fresh({cs});
        s.addMessageToSession(cs.id, role, QStringLiteral("partial"), std::nullopt, true);
        // Plants an older cached form. With it the unparsed rows can tell "kept" from "cleared",
        // and the parsed row proves that a new result replaces the old one.
        s.modifySession(cs.id, AppState::SessionChange::tail,
                        [](ChatSession& c) { c.messages.last().parsedMarkdownJSON = QStringLiteral("[\"old\"]"); });
        const qint64 saves = s.saveCount();

        // The messageId of the update stays unset, so the change goes to the last message, which
        // is the only one here.
        AppState::MessageUpdate u;
        u.content = QStringLiteral("# Title");
        u.isLoading = isLoading;
        u.inputTokens = 11;
        u.outputTokens = 22;
        u.duration = 1.5;
        u.firstResponseTime = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
        u.modelId = QUuid::createUuid();
        u.toolDepth = 7;
        Message::ToolCallInfo call;
        call.id = QUuid::createUuid();
        call.toolName = QStringLiteral("web-search");
        u.toolCalls = QList<Message::ToolCallInfo>{call};
        u.originToolCalls = QList<Message::OriginToolCall>{{QStringLiteral("c1"), QStringLiteral("web_search"), {}}};
        u.reasoningContent = QStringLiteral("why");
        u.displayMsg = QStringLiteral("shown");
        u.status = 200;
        s.updateMessageContent(cs.id, u);
        QCOMPARE(s.saveCount(), saves + 1);

        const ChatSession& done = held(cs.id);
        const Message& m = done.messages.last();
        QCOMPARE(m.content, QStringLiteral("# Title"));
        // A flag that was not given leaves the true set when the message was added, hence
        // value_or(true).
        QCOMPARE(m.isLoading, isLoading.value_or(true));
        QCOMPARE(m.inputTokens, u.inputTokens);
        QCOMPARE(m.outputTokens, u.outputTokens);
        QCOMPARE(m.duration, u.duration);
        QCOMPARE(m.firstResponseTime, u.firstResponseTime);
        QCOMPARE(m.modelId, u.modelId);
        // The depth in an update replaces the session's value and is not added to it: the session
        // started with 1 and ends with exactly 7.
        QCOMPARE(done.toolDepth, std::optional<qint64>(7));
        QCOMPARE(m.toolCalls, u.toolCalls);
        QCOMPARE(m.originToolCalls, u.originToolCalls);
        QCOMPARE(m.reasoningContent, u.reasoningContent);
        QCOMPARE(m.displayMsg, u.displayMsg);
        QCOMPARE(m.status, u.status);
        if (parsed) {
            // The completed text, not the partial one, is parsed.
            QCOMPARE(m_markdown.parsed, QStringList{QStringLiteral("# Title")});
            QCOMPARE(m.parsedMarkdownJSON,
                     std::optional<QString>(QStringLiteral("[{\"type\":\"heading\",\"text\":[\"# Title\"]}]")));
        } else {
            QVERIFY(m_markdown.parsed.isEmpty());
            QCOMPARE(m.parsedMarkdownJSON, std::optional<QString>(QStringLiteral("[\"old\"]")));
        }
        QCOMPARE(storedSessions(*m_store).first(), done);
    }

    void completionChangesOnlyWhatIsGiven()
    {
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({cs});
        qint64 saves = s.saveCount();
        s.updateMessageContent(cs.id, {}); // no messages
        QCOMPARE(s.saveCount(), saves);
        s.addMessageToSession(cs.id, Role::assistant, QStringLiteral("text"), QStringLiteral("d"), true);
        const Message before = held(cs.id).messages.last();
        const auto depth = held(cs.id).toolDepth;
        saves = s.saveCount();
        AppState::MessageUpdate u;
        u.inputTokens = 5;
        s.updateMessageContent(cs.id, u);
        QCOMPARE(s.saveCount(), saves + 1);
        // The expected message is the earlier one with a single field changed. Comparing whole
        // messages catches any other field that the update might touch.
        Message expected = before;
        expected.inputTokens = 5;
        QCOMPARE(held(cs.id).messages.last(), expected);
        QCOMPARE(held(cs.id).toolDepth, depth);
        // First an unknown session, then the right session with an unknown message id. Both do
        // nothing, so the count stays one above the base.
        s.updateMessageContent(QUuid::createUuid(), u);
        u.messageId = QUuid::createUuid();
        s.updateMessageContent(cs.id, u);
        QCOMPARE(s.saveCount(), saves + 1);
    }

    // Without a parser, or when it gives nothing or bytes that are not UTF-8, the cached
    // form keeps its previous value and the rest of the completion still happens.
    void completionWithoutUsableMarkdown_data()
    {
        QTest::addColumn<bool>("registered");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("no parser") << false << QByteArray();
        QTest::newRow("empty answer") << true << QByteArray("");
        // The bytes 0xff and 0xfe cannot occur in UTF-8. The brackets and quotes around them look
        // like JSON, so it is the decoding that has to fail.
        QTest::newRow("not UTF-8") << true << QByteArray("[\"\xff\xfe\"]");
    }

    void completionWithoutUsableMarkdown()
    {
        QFETCH(bool, registered);
        QFETCH(QByteArray, answer);
        // Replaces what init() registered, for this row only. It has to happen before the update,
        // as the parser is wanted when the reply is completed.
        ServiceRegistry::markdown = registered ? &m_markdown : nullptr;
        m_markdown.answer = answer;
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({cs});
        s.addMessageToSession(cs.id, Role::assistant, QString(), std::nullopt, true);
        AppState::MessageUpdate u;
        u.content = QStringLiteral("text");
        u.isLoading = false;
        u.outputTokens = 3;
        s.updateMessageContent(cs.id, u);
        const Message& m = held(cs.id).messages.last();
        QVERIFY(!m.parsedMarkdownJSON);
        QVERIFY(!m.isLoading);
        QCOMPARE(m.outputTokens, std::optional<qint64>(3));
    }

    // --- streaming -----------------------------------------------------------------------------

    void streamingAppends()
    {
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({cs});
        s.appendToLastMessage(cs.id, QStringLiteral("x"));        // no message: nothing
        s.appendReasoningToLastMessage(cs.id, QStringLiteral("x"));
        QVERIFY(held(cs.id).messages.isEmpty());

        s.addMessageToSession(cs.id, Role::assistant, QString(), std::nullopt, true);
        const qint64 saves = s.saveCount();
        s.appendReasoningToLastMessage(cs.id, QStringLiteral("think"));
        QCOMPARE(held(cs.id).messages.last().reasoningContent, std::optional<QString>(QStringLiteral("think")));
        // Reasoning text does not count as the first response. The first piece of content, "Hel",
        // sets the time, and the later pieces of either kind leave it unchanged.
        QVERIFY(!held(cs.id).messages.last().firstResponseTime);
        s.appendToLastMessage(cs.id, QStringLiteral("Hel"));
        const auto stamped = held(cs.id).messages.last().firstResponseTime;
        QVERIFY(stamped);
        QTest::qWait(5);
        s.appendToLastMessage(cs.id, QStringLiteral("lo"));
        s.appendReasoningToLastMessage(cs.id, QStringLiteral(" more"));
        QCOMPARE(held(cs.id).messages.last().content, QStringLiteral("Hello"));
        QCOMPARE(held(cs.id).messages.last().reasoningContent, std::optional<QString>(QStringLiteral("think more")));
        QCOMPARE(held(cs.id).messages.last().firstResponseTime, stamped);
        // Four pieces have been added since the base count was taken, and none of them saved.
        QCOMPARE(s.saveCount(), saves);
        s.appendToLastMessage(QUuid::createUuid(), QStringLiteral("x"));
        QCOMPARE(held(cs.id).messages.last().content, QStringLiteral("Hello"));
    }

    // Chunks of a reply go to its own message even when other messages arrive meanwhile;
    // they change the held session in place, signal one message, never save, and the next
    // save writes them although the message is no longer the last one.
    void streamingByIdWithAnInterleavedMessage()
    {
        const ChatSession other = session(QStringLiteral("other"));
        const ChatSession cs = session(QStringLiteral("t"));
        AppState& s = fresh({other, cs});
        s.addMessageToSession(cs.id, Role::user, QStringLiteral("question"));
        const QUuid reply = *s.addMessageToSession(cs.id, Role::assistant, QString(), std::nullopt, true);
        s.appendToLastMessage(cs.id, QStringLiteral("An"), reply);
        // Saves the reply while it is only "An". The pieces that follow therefore change a message
        // that has already been stored, and a later save must notice that it needs writing again.
        s.saveData();
        const QUuid interleaved = *s.addMessageToSession(cs.id, Role::user, QStringLiteral("meanwhile"));
        // Taken after the last add. The same address after the pieces have arrived shows that the
        // session was edited in place and not replaced by a changed copy.
        const ChatSession* address = &held(cs.id);
        const qint64 saves = s.saveCount();
        QSignalSpy messageSpy(&s, &AppState::messageChanged);
        QSignalSpy sessionSpy(&s, &AppState::chatSessionChanged);
        QSignalSpy resetSpy(&s, &AppState::chatSessionsReset);

        s.appendToLastMessage(cs.id, QStringLiteral("swer"), reply);
        s.appendReasoningToLastMessage(cs.id, QStringLiteral("r"), reply);
        s.appendToLastMessage(cs.id, QStringLiteral("!"), QUuid::createUuid()); // gone: nothing
        QCOMPARE(s.saveCount(), saves);
        QCOMPARE(&held(cs.id), address);
        // One signal for each piece that found its message. The piece for the unknown id sends
        // none. The session sits at row 1 and the reply at index 1, so both arguments are 1.
        QCOMPARE(messageSpy.count(), 2);
        for (const auto& args : messageSpy) {
            QCOMPARE(args.at(0).value<qsizetype>(), qsizetype(1));
            QCOMPARE(args.at(1).value<qsizetype>(), qsizetype(1));
        }
        QCOMPARE(sessionSpy.count(), 0);
        QCOMPARE(resetSpy.count(), 0);

        const QList<Message>& messages = held(cs.id).messages;
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages.at(1).id, reply);
        QCOMPARE(messages.at(1).content, QStringLiteral("Answer"));
        QCOMPARE(messages.at(1).reasoningContent, std::optional<QString>(QStringLiteral("r")));
        QCOMPARE(messages.at(2).id, interleaved);
        QCOMPARE(messages.at(2).content, QStringLiteral("meanwhile"));
        QVERIFY(!messages.at(2).reasoningContent);

        // Completion by id, too.
        AppState::MessageUpdate u;
        u.messageId = reply;
        u.isLoading = false;
        s.updateMessageContent(cs.id, u);
        QVERIFY(!held(cs.id).messages.at(1).isLoading);
        QCOMPARE(held(cs.id).messages.at(1).parsedMarkdownJSON.has_value(), true);
        QCOMPARE(held(cs.id).messages.at(2).content, QStringLiteral("meanwhile"));
        QVERIFY(!held(cs.id).messages.at(2).parsedMarkdownJSON);
        QCOMPARE(storedSessions(*m_store).at(1), held(cs.id));

        // More chunks after that save still reach the store with the next one.
        s.appendToLastMessage(cs.id, QStringLiteral(" (edited)"), reply);
        s.saveData();
        QCOMPARE(storedSessions(*m_store).at(1).messages.at(1).content, QStringLiteral("Answer (edited)"));
        // Of the three messages only those from the first changed one onwards are encoded, here
        // indexes 1 and 2. The question at index 0 is not encoded again.
        QCOMPARE(s.lastSaveStats().messagesEncoded, 2); // the reply and what follows it

        // Without an id, the last message is meant.
        s.appendToLastMessage(cs.id, QStringLiteral("?"));
        QCOMPARE(held(cs.id).messages.at(2).content, QStringLiteral("meanwhile?"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc output has to be included here, after the
// class definition.
TEGU_TEST_MAIN(TestAppStateMessages)
#include "test_app_state_sessions_messages.moc"
