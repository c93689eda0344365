// The two prompts written out in full for a small fixture, and the readers of the answers
// as tables: what normalises to no reply, what the strict name parser accepts, and which
// members a list of names selects.

#include "common/test_main.h"
#include "group_chat/group_chat_prompts.h"
#include "platform/log.h"

#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::group_chat;

namespace {

// Gives a new random id on each call, so two members made with one name are still different
// members. Without a prompt the persona stays empty, which the prompt tests use for 小红.
ChatMember member(const QString& name, const QString& prompt = {})
{
    ChatMember m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.systemPrompt = prompt;
    return m;
}

// An omitted name is nullopt, while passing QString() stores a present but empty name. The
// transcript table depends on that difference, because the two are labelled differently.
Message msg(Message::MessageRole role, const QString& content, std::optional<QString> name = std::nullopt)
{
    Message m;
    m.id = QUuid::createUuid();
    m.role = role;
    m.content = content;
    m.name = name;
    return m;
}

// Covers a member with a persona, one without, and the user member 用户. The ids are new on each
// call, so a test takes the list once and indexes into it instead of calling this again for a
// single member.
QList<ChatMember> fixtureMembers()
{
    return {member(QStringLiteral("小明"), QStringLiteral("活泼的学生")), member(QStringLiteral("小红")),
            member(QStringLiteral("用户"), QStringLiteral("真人"))};
}

} // namespace

// Each slot that has a _data partner runs once per row of that table, and Qt Test pairs the two by
// name. No state is held between slots, so they can run alone or in any order.
class TestGroupChatPrompts : public QObject {
    Q_OBJECT
private slots:
    void transcript_data();
    void transcript();
    void autoReplyPromptIsExact();
    void arbitrationPromptIsExact();
    void normalizeReply_data();
    void normalizeReply();
    void parseMemberNames_data();
    void parseMemberNames();
    void membersNamed_data();
    void membersNamed();
    void nameListForm();
};

// One message list is rendered in both styles, hence two expected columns. The styles differ only
// in how an assistant message that carries a name is labelled.
void TestGroupChatPrompts::transcript_data()
{
    QTest::addColumn<QList<Message>>("messages");
    QTest::addColumn<QString>("selfJudgement");
    QTest::addColumn<QString>("arbitration");
    using R = Message::MessageRole;

    QTest::newRow("empty") << QList<Message>{} << QString() << QString();
    // The named reply shows the whole line format: label, 说：, then the content between quotes with
    // one space on each side, and lines joined by "；". Self-judgement prints 小明, arbitration
    // prints AI成员 in its place.
    QTest::newRow("user then named member")
        << QList<Message>{msg(R::user, QStringLiteral("你好")), msg(R::assistant, QStringLiteral("嗨"), QStringLiteral("小明"))}
        << QStringLiteral("用户说：\" 你好 \"；小明说：\" 嗨 \"") << QStringLiteral("用户说：\" 你好 \"；AI成员说：\" 嗨 \"");
    QTest::newRow("assistant without name")
        << QList<Message>{msg(R::assistant, QStringLiteral("好的"))} << QStringLiteral("AI成员说：\" 好的 \"")
        << QStringLiteral("AI成员说：\" 好的 \"");
    // The optional is set but holds an empty string, so the AI成员 fallback does not apply in
    // self-judgement style and the line starts directly with 说：.
    QTest::newRow("assistant with empty name keeps the empty label")
        << QList<Message>{msg(R::assistant, QStringLiteral("x"), QString())} << QStringLiteral("说：\" x \"")
        << QStringLiteral("AI成员说：\" x \"");
    // Content goes in raw. The inner quote of a"b is not escaped and the line feed between 1 and 2
    // stays, although both could be taken for part of the line format.
    QTest::newRow("system and tool, quotes and line breaks unchanged")
        << QList<Message>{msg(R::system, QStringLiteral("a\"b")), msg(R::tool, QStringLiteral("1\n2"))}
        << QStringLiteral("系统说：\" a\"b \"；工具说：\" 1\n2 \"") << QStringLiteral("系统说：\" a\"b \"；工具说：\" 1\n2 \"");
    // Messages that say nothing (an interrupted reply's notice, a waiting placeholder, blank
    // text) give no line, wherever they stand.
    QTest::newRow("only empty content (a notice or a waiting placeholder)")
        << QList<Message>{msg(R::user, QString()), msg(R::assistant, QString(), QStringLiteral("小红"))} << QString()
        << QString();
    // Five messages give two lines: the empty ones and the one holding only " \n" are dropped
    // before joining, so no doubled "；" appears between the remaining lines and none trails after
    // 小明.
    QTest::newRow("empty content between lines")
        << QList<Message>{msg(R::user, QStringLiteral("你好")), msg(R::assistant, QString(), QStringLiteral("小红")),
                          msg(R::assistant, QStringLiteral(" \n"), QStringLiteral("小刚")),
                          msg(R::assistant, QStringLiteral("嗨"), QStringLiteral("小明")),
                          msg(R::assistant, QString(), QStringLiteral("小丽"))}
        << QStringLiteral("用户说：\" 你好 \"；小明说：\" 嗨 \"") << QStringLiteral("用户说：\" 你好 \"；AI成员说：\" 嗨 \"");
}

void TestGroupChatPrompts::transcript()
{
    QFETCH(QList<Message>, messages);
    QFETCH(QString, selfJudgement);
    QFETCH(QString, arbitration);
    // The namespace qualifier is needed here: inside this class the bare name transcript finds the
    // test slot, which hides the free function.
    QCOMPARE(group_chat::transcript(messages, TranscriptStyle::selfJudgement), selfJudgement);
    QCOMPARE(group_chat::transcript(messages, TranscriptStyle::arbitration), arbitration);
}

// Compares the prompt as a whole, so a changed comma or quote mark fails. The asked member is also
// counted in the member list: three names give 这3个成员, and 小明 is one of them.
void TestGroupChatPrompts::autoReplyPromptIsExact()
{
    using R = Message::MessageRole;
    const QList<ChatMember> members = fixtureMembers();
    const QList<Message> messages{msg(R::user, QStringLiteral("你好")),
                                  msg(R::assistant, QStringLiteral("嗨"), QStringLiteral("小明"))};

    QCOMPARE(autoReplyPrompt(messages, members[0], members),
             QStringLiteral("当前正在一个群聊对话中，包含小明、小红、用户这3个成员，你的角色名称是小明，你的身份描述为：“活泼的学生”，"
                            "之前的对话内容为：用户说：\" 你好 \"；小明说：\" 嗨 \""
                            "，根据以上信息和你的身份角色，判断你是否需要回复，如果需要回复，则直接响应回复的内容（回复的内容不能包含是否需要回复的判断，"
                            "也不包含你的身份描述），否则响应 null。"));
    // An empty persona leaves the curly quotes empty.
    QVERIFY(autoReplyPrompt(messages, members[1], members).contains(QStringLiteral("你的角色名称是小红，你的身份描述为：“”，")));
    // With no messages nothing stands between "之前的对话内容为：" and the following comma; the sentence
    // around it is unchanged. The count follows the list passed in, here 1.
    QCOMPARE(autoReplyPrompt({}, members[1], {members[1]}),
             QStringLiteral("当前正在一个群聊对话中，包含小红这1个成员，你的角色名称是小红，你的身份描述为：“”，之前的对话内容为："
                            "，根据以上信息和你的身份角色，判断你是否需要回复，如果需要回复，则直接响应回复的内容（回复的内容不能包含是否需要回复的判断，"
                            "也不包含你的身份描述），否则响应 null。"));
}

// Each member gets one "name：persona" line, with the user member included and 小红 left with nothing
// after the colon. The transcript is in arbitration style, so the reply by 小明 appears under AI成员.
void TestGroupChatPrompts::arbitrationPromptIsExact()
{
    using R = Message::MessageRole;
    const QList<ChatMember> members = fixtureMembers();
    const QList<Message> messages{msg(R::user, QStringLiteral("你好")),
                                  msg(R::assistant, QStringLiteral("嗨"), QStringLiteral("小明"))};

    QCOMPARE(arbitrationPrompt(messages, members),
             QStringLiteral("当前正在一个群聊对话中，包含小明、小红、用户这3个成员，每个成员的角色描述为：\n"
                            "小明：活泼的学生\n"
                            "小红：\n"
                            "用户：真人\n"
                            "\n"
                            "之前的对话内容为：用户说：\" 你好 \"；AI成员说：\" 嗨 \""
                            "，请判断接下来回复需要让哪几个ai成员进行回答，返回成员姓名的 json 列表，不需要返回原因和其他信息，"
                            "例如 [\"xxx3\", \"xxx2\"]。"));
}

// The expected value separates two outcomes: nullopt means the member stays silent, a set optional
// is a reply to show, even when its text is empty.
void TestGroupChatPrompts::normalizeReply_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QString>>("expected");
    const std::optional<QString> none;

    QTest::newRow("plain") << QStringLiteral("你好") << std::optional<QString>(QStringLiteral("你好"));
    QTest::newRow("trimmed, case kept") << QStringLiteral("  \n Hello World\t\n")
                                        << std::optional<QString>(QStringLiteral("Hello World"));
    // U+3000, the full-width space common in Chinese text, counts as white space and is trimmed
    // like an ASCII blank.
    QTest::newRow("ideographic space trimmed") << QStringLiteral("\u3000好\u3000") << std::optional<QString>(QStringLiteral("好"));
    QTest::newRow("null") << QStringLiteral("null") << none;
    QTest::newRow("NULL") << QStringLiteral("NULL") << none;
    QTest::newRow("Null") << QStringLiteral("Null") << none;
    QTest::newRow("null and a line break") << QStringLiteral("null\n") << none;
    QTest::newRow("quoted null") << QStringLiteral(" \"null\" ") << none;
    // The quoted form is matched in lower case only, whereas the bare word is accepted as null,
    // NULL and Null. This text is therefore kept as a reply, quotes included.
    QTest::newRow("quoted NULL stands") << QStringLiteral("\"NULL\"") << std::optional<QString>(QStringLiteral("\"NULL\""));
    QTest::newRow("null inside a sentence stands") << QStringLiteral("null 也可以")
                                                   << std::optional<QString>(QStringLiteral("null 也可以"));
    // Trimming leaves nothing, yet the result is a set optional and not none. QString compares
    // null and empty strings as equal, so the row does not tell those two apart.
    QTest::newRow("blank gives empty text") << QStringLiteral(" \n ") << std::optional<QString>(QString());
}

void TestGroupChatPrompts::normalizeReply()
{
    QFETCH(QString, text);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(group_chat::normalizeReply(text), expected);
}

// The third column holds the log text a rejected answer must produce; an empty value there means
// the parse must not log at all.
void TestGroupChatPrompts::parseMemberNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QStringList>>("expected");
    QTest::addColumn<QString>("logged");
    const std::optional<QStringList> none;
    const QString failed = QStringLiteral("[GroupChatService] Failed to parse AI response: ");

    QTest::newRow("two names") << QStringLiteral("[\"小明\", \"小红\"]")
                               << std::optional<QStringList>(QStringList{QStringLiteral("小明"), QStringLiteral("小红")})
                               << QString();
    QTest::newRow("white space around") << QStringLiteral("\n  [\"小明\"]  \n")
                                        << std::optional<QStringList>(QStringList{QStringLiteral("小明")}) << QString();
    // An empty array is a valid answer that names nobody. It must differ from none, which stands
    // for an answer that could not be read.
    QTest::newRow("empty array") << QStringLiteral("[]") << std::optional<QStringList>(QStringList{}) << QString();
    // The parser keeps repeats as they come. Taking a member only once is left to membersNamed,
    // which has its own row for this.
    QTest::newRow("duplicates kept") << QStringLiteral("[\"a\",\"a\"]")
                                     << std::optional<QStringList>(QStringList{QStringLiteral("a"), QStringLiteral("a")})
                                     << QString();
    // From here on the strictness is pinned: apart from surrounding white space the text must be
    // one JSON array, so a code fence or a few words before or after it reject the answer instead
    // of being stripped.
    QTest::newRow("code fence") << QStringLiteral("```json\n[\"小明\"]\n```") << none << failed;
    QTest::newRow("followed by words") << QStringLiteral("[\"小明\"] 因为他最合适") << none << failed;
    QTest::newRow("preceded by words") << QStringLiteral("答案：[\"小明\"]") << none << failed;
    QTest::newRow("numbers") << QStringLiteral("[1, 2]") << none << failed;
    // One element that is not a string rejects the whole list; the valid "a" beside it is not
    // salvaged.
    QTest::newRow("mixed") << QStringLiteral("[\"a\", null]") << none << failed;
    QTest::newRow("object") << QStringLiteral("{\"names\": [\"a\"]}") << none << failed;
    QTest::newRow("bare string") << QStringLiteral("\"a\"") << none << failed;
    QTest::newRow("empty") << QString() << none << failed;
    // A high surrogate without its partner is not valid Unicode text. It is reported by a log line
    // of its own, ahead of any JSON parsing error.
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << none
                                    << QStringLiteral("[GroupChatService] Failed to convert response to data");
}

void TestGroupChatPrompts::parseMemberNames()
{
    QFETCH(QString, text);
    QFETCH(std::optional<QStringList>, expected);
    QFETCH(QString, logged);
    // Has to exist before the parser is called, as the lines to check are written during that
    // call.
    LogCapture log;
    QCOMPARE(group_chat::parseMemberNames(text), expected);
    if (logged.isEmpty())
        QVERIFY(log.lines().isEmpty());
    else
        QVERIFY2(log.contains(logged), qPrintable(log.lines().join(QLatin1Char('\n'))));
}

// Members get random ids when they are built, so the table cannot hold them. It stores positions
// in the list a, b, c, b, 用户 and the test turns them into members.
void TestGroupChatPrompts::membersNamed_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("expected"); // indexes into the member list below

    // The names arrive as c, a and the result is positions 0 and 2, that is a before c.
    QTest::newRow("member-list order, not answer order") << QStringList{QStringLiteral("c"), QStringLiteral("a")}
                                                         << QList<int>{0, 2};
    QTest::newRow("listed twice, taken once") << QStringList{QStringLiteral("a"), QStringLiteral("a")} << QList<int>{0};
    QTest::newRow("unknown names ignored") << QStringList{QStringLiteral("z")} << QList<int>{};
    QTest::newRow("case-sensitive") << QStringList{QStringLiteral("A")} << QList<int>{};
    QTest::newRow("two members with one name both taken") << QStringList{QStringLiteral("b")} << QList<int>{1, 3};
    // Selection by name makes no exception for the user. The service tests expect the user to be
    // dropped at a later step, so that filter must not be assumed here.
    QTest::newRow("the user member can be named") << QStringList{QStringLiteral("用户")} << QList<int>{4};
}

void TestGroupChatPrompts::membersNamed()
{
    QFETCH(QStringList, names);
    QFETCH(QList<int>, expected);
    // The order is tied to the table: b stands at 1 and 3 and 用户 at 4. Inserting or moving a
    // member shifts the expected positions.
    const QList<ChatMember> members{member(QStringLiteral("a")), member(QStringLiteral("b")), member(QStringLiteral("c")),
                                    member(QStringLiteral("b")), member(QStringLiteral("用户"))};
    QList<ChatMember> want;
    for (int i : expected)
        want.append(members[i]);
    QCOMPARE(group_chat::membersNamed(members, names), want);
}

// Each name is quoted and the separator is a comma with a space, the same shape that the service's
// log lines show for lists of members.
void TestGroupChatPrompts::nameListForm()
{
    QCOMPARE(nameList(QStringList{}), QStringLiteral("[]"));
    QCOMPARE(nameList(QStringList{QStringLiteral("小明"), QStringLiteral("b")}), QStringLiteral("[\"小明\", \"b\"]"));
}

// The .moc include below is needed because the Q_OBJECT class is declared in this .cpp file; its
// generated meta-object code would otherwise be missing.
TEGU_TEST_MAIN(TestGroupChatPrompts)
#include "test_group_chat_prompts.moc"
