// The rules of one message row without a window: what it shows by role and state, its
// action bar, popovers and menu, the edit dialog, speech, and its write-backs into AppState.

#include "common/test_main.h"
#include "markdown/markdown_json_parser.h"
#include "message_test_support.h"
#include "state/action_records.h"
#include "views/message/message_formats.h"
#include "views/message/message_row_model.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>

using namespace tegu;
using test::upper;
using Role = Message::MessageRole;

namespace {
Message msg(Role role, const QString& content) { return test::message(role, content); }

// The row's visible pieces, as one text: "main:bubble loading side collapse tools reasoning runs bar".
QString pieces(const MessageRowModel& row)
{
    // The main piece comes first and the rest follow in the fixed order of these checks, so an
    // expected string has to list its words in the same order: a tool answer with sub-agent runs
    // reads "main:bubble side runs bar", and "side bar runs" would fail although the same pieces
    // show.
    QStringList out{QStringLiteral("main:") + row.mainPiece()};
    if (row.showsLoadingBubble())
        out << QStringLiteral("loading");
    if (row.showsSideControls())
        out << QStringLiteral("side");
    if (row.showsCollapseButton())
        out << QStringLiteral("collapse");
    if (row.toolCallRows()->count() > 0)
        out << QStringLiteral("tools");
    if (row.showsReasoningPreview())
        out << QStringLiteral("reasoning");
    if (!row.executions().isEmpty())
        out << QStringLiteral("runs");
    if (row.showsActionBar())
        out << QStringLiteral("bar");
    return out.join(QLatin1Char(' '));
}

// The action bar's items after the time, in order.
QString barItems(const MessageRowModel& row)
{
    // An empty result has two meanings: neither group shows, or the user group shows with nothing
    // on offer. The answer group cannot give an empty text, since "more" is added to it without a
    // condition.
    QStringList out;
    if (row.showsUserGroup()) {
        if (row.canEdit())
            out << QStringLiteral("edit");
        if (row.canRegenerate())
            out << QStringLiteral("regenerate");
    }
    if (row.showsAnswerGroup()) {
        // The two labels serve as their own switch: an empty label means the item is not drawn, so
        // there is no separate flag to ask for it. The reasoning button has a flag because its
        // caption is fixed.
        if (!row.tokenCountLabel().isEmpty())
            out << row.tokenCountLabel();
        if (row.showsReasoningButton())
            out << QStringLiteral("深度思考");
        if (!row.memoryCountLabel().isEmpty())
            out << row.memoryCountLabel();
        out << QStringLiteral("more");
    }
    return out.join(QLatin1Char('|'));
}

// A record with a start and no end or duration. executionDetail relies on this: it expects an
// empty end and the running text as the duration. The ids are new on each call, so two records
// made here differ even with the same status.
ActionExecution run(ActionExecution::ExecutionStatus status)
{
    ActionExecution e;
    e.id = QUuid::createUuid();
    e.actionId = QUuid::createUuid();
    e.startTime = test::at(test::kCreatedAtMs);
    e.status = status;
    return e;
}

// The confirmation state is passed as an optional because "no state" is a case of its own, apart
// from pending, approved and rejected. The id is new on each call; a test that needs the same call
// twice must copy the record.
Message::ToolCallInfo call(const QString& toolName, std::optional<Message::ToolCallInfo::ConfirmationState> state)
{
    Message::ToolCallInfo c;
    c.id = QUuid::createUuid();
    c.toolName = toolName;
    c.query = QStringLiteral("ls");
    c.confirmationState = state;
    return c;
}
} // namespace

// Two answer rows on a state of their own, speaking through a scripted speech service.
struct SpeechRows {
    // The order of the members matters. The rows are built on the fixture's state and the
    // registration on the address of the speech service, so those come first, and destruction in
    // reverse order ends the rows and the registration before what they refer to. The structured
    // bindings in the speech tests name the members by this order too, so a member moved or added
    // here must be moved or added there.
    test::MessageFixture f{{}};
    test::FakeSpeech speech;
    test::SpeechRegistration registration{&speech};
    MessageRowModel first{*f.state};
    MessageRowModel second{*f.state};
    SpeechRows()
    {
        // The two texts differ so that the service's call list tells which row spoke: "speak:one"
        // can only come from the first.
        first.setMessage(msg(Role::assistant, "one"));
        second.setMessage(msg(Role::assistant, "two"));
    }
};

// Qt Test runs each private slot as a test; a slot whose name ends in _data instead fills the
// table for the slot it is named after, which then runs once per table row. Tests that need state
// build their own fixture and rows, so they don't depend on each other's sessions. The clipboard
// writer and the default locale are shared by the whole process and are set explicitly where a
// test needs them.
class TestMessageRowModel : public QObject {
    Q_OBJECT

private slots:
    void displayText_data()
    {
        QTest::addColumn<bool>("withRuns");
        // The streamed text is a QVariant so that "no stream" (invalid) can be told from "a stream
        // with no text yet" (a valid empty string). The tables below use the same convention.
        QTest::addColumn<QVariant>("streaming");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expected");
        // Stored content comes out with its outer blanks; trimming applies to streamed text alone,
        // as the next row shows with "\n  so far \n" becoming "so far".
        QTest::newRow("content as stored") << false << QVariant() << " answer \n" << " answer \n";
        QTest::newRow("streamed text trimmed") << false << QVariant("\n  so far \n") << "old" << "so far";
        // A stream of blanks counts as no text after trimming, so the row falls back to the stored
        // content and does not go empty while the first words are on their way.
        QTest::newRow("blank stream: the content") << false << QVariant(" \n\t") << "old" << "old";
        QTest::newRow("empty stream: the content") << false << QVariant("") << "old" << "old";
        // Sub-agent runs win over both sources: neither "streamed" nor "text" is shown, because
        // such a row presents its runs in place of the text.
        QTest::newRow("sub-agent runs: empty") << true << QVariant("streamed") << "text" << "";
    }

    void displayText()
    {
        QFETCH(bool, withRuns);
        QFETCH(QVariant, streaming);
        QFETCH(QString, content);
        QFETCH(QString, expected);
        test::MessageFixture f({});
        Message m = msg(Role::assistant, content);
        if (withRuns)
            m.actions = QList<ActionExecution>{run(ActionExecution::ExecutionStatus::success)};
        MessageRowModel row(*f.state);
        row.setMessage(m);
        row.setStreamingContentVariant(streaming);
        QCOMPARE(row.displayText(), expected);
    }

    void layoutByRoleAndState_data()
    {
        QTest::addColumn<Message>("message");
        QTest::addColumn<QVariant>("streaming");
        QTest::addColumn<QString>("expected");

        // The reference case for the table: a finished answer has its side controls and its action
        // bar. The other rows show what adds to this or takes from it.
        QTest::newRow("finished answer") << msg(Role::assistant, "hi") << QVariant() << "main:bubble side bar";
        QTest::newRow("user message") << msg(Role::user, "hi") << QVariant() << "main:bubble bar";
        // Three line breaks make four lines, the first count that folds. The next case, with two
        // breaks and three lines, stays open, so the pair pins the limit from both sides. They
        // also show that tool and system messages are laid out like answers, with side controls.
        Message fourLines = msg(Role::tool, "a\nb\nc\nd");
        QTest::newRow("four lines collapse") << fourLines << QVariant() << "main:bubble side collapse bar";
        QTest::newRow("three lines do not") << msg(Role::system, "a\nb\nc") << QVariant() << "main:bubble side bar";
        Message loading = msg(Role::assistant, "");
        loading.isLoading = true;
        // Two blanks have been streamed, which is still nothing to read, so the loading bubble
        // stays. One visible character, as in the next row, removes it. Side controls and action
        // bar are absent in both, since the message is still loading.
        QTest::newRow("loading, nothing streamed") << loading << QVariant("  ") << "main:bubble loading";
        QTest::newRow("loading, text streamed") << loading << QVariant("x") << "main:bubble";
        // Copied from the loading message, so isLoading stays true; the preview needs that. The
        // finished message below carries the same reasoning and shows no preview.
        Message thinking = loading;
        thinking.reasoningContent = QStringLiteral("hmm");
        QTest::newRow("thinking") << thinking << QVariant() << "main:bubble loading reasoning";
        Message thought = msg(Role::assistant, "done");
        thought.reasoningContent = QStringLiteral("hmm");
        QTest::newRow("finished reasoning: no preview") << thought << QVariant() << "main:bubble side bar";
        // With no content the notice takes the place of the bubble, and the row has neither side
        // controls nor an action bar. Without a notice the main piece is "none".
        Message notice = msg(Role::assistant, "");
        notice.displayMsg = QStringLiteral("无内容响应（200）");
        QTest::newRow("empty with notice") << notice << QVariant() << "main:notice";
        QTest::newRow("empty without notice") << msg(Role::assistant, "") << QVariant() << "main:none";
        // When there is text as well, the bubble and the side controls stay, yet the notice still
        // keeps the action bar away. Compare the finished answer above, which differs only in
        // having no notice.
        Message noticeWithText = msg(Role::assistant, "text");
        noticeWithText.displayMsg = QStringLiteral("工具调用需要您的确认");
        QTest::newRow("notice over content") << noticeWithText << QVariant() << "main:bubble side";
        // Media alone is enough for a bubble even though there is no text, but not for side
        // controls or an action bar.
        Message cachedOnly = msg(Role::assistant, "");
        cachedOnly.cachedImages = QList<Message::CachedImage>{{QStringLiteral("/a.png"), QStringLiteral("/a_t.png")}};
        QTest::newRow("only cached media: bubble") << cachedOnly << QVariant() << "main:bubble";
        // The cards do not depend on the main piece: a message that only calls tools has no bubble
        // and still lists its calls.
        Message withTools = msg(Role::assistant, "");
        withTools.toolCalls = QList<Message::ToolCallInfo>{call(QStringLiteral("网页截图"), std::nullopt)};
        QTest::newRow("empty with tool calls") << withTools << QVariant() << "main:none tools";
        Message userTools = msg(Role::user, "q");
        userTools.toolCalls = withTools.toolCalls;
        QTest::newRow("user rows list no tool calls") << userTools << QVariant() << "main:bubble bar";
        // The runs empty displayText, but the content is still there, and the side controls and
        // the action bar remain. Whether those show therefore can't be decided from displayText.
        Message runs = msg(Role::tool, "result");
        runs.actions = QList<ActionExecution>{run(ActionExecution::ExecutionStatus::failed)};
        QTest::newRow("sub-agent runs") << runs << QVariant() << "main:bubble side runs bar";
    }

    void layoutByRoleAndState()
    {
        QFETCH(Message, message);
        QFETCH(QVariant, streaming);
        QFETCH(QString, expected);
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.setMessage(message);
        row.setStreamingContentVariant(streaming);
        QCOMPARE(pieces(row), expected);
    }

    void reasoningPreview_data()
    {
        QTest::addColumn<QString>("reasoning");
        QTest::addColumn<QString>("expected");
        // The preview is the first five characters and, if there are more than five, three dots
        // and the last fifteen. Five characters fit whole, so nothing follows them. With six, the
        // tail reaches back over the head: "abcde" and then all of "abcdef".
        QTest::newRow("five characters, no tail") << "abcde" << "思考中：abcde";
        QTest::newRow("six characters") << "abcdef" << "思考中：abcde...abcdef";
        // Here the tail is shorter than the text for the first time: the last fifteen of twenty
        // characters are "56789abcdefghij", which begin right after the five of the head.
        QTest::newRow("twenty characters") << "0123456789abcdefghij" << "思考中：01234...56789abcdefghij";
        // The cut comes before the line breaks are taken out. The first five characters are "ab",
        // a break and "cd", which leaves "abcd" and not "abcde". The tail takes the whole ten
        // characters and loses both breaks, giving "abcdefgh". Removing the breaks first would
        // change the head.
        QTest::newRow("line breaks removed") << "ab\ncd\nefgh" << "思考中：abcd...abcdefgh";
        // Each hand with its skin tone is two code points and four UTF-16 units but one character
        // to the reader. Six of them exceed the head of five by one. Counting units would cut a
        // hand in the middle.
        QTest::newRow("emoji count once") << "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽" << "思考中：👍🏽👍🏽👍🏽👍🏽👍🏽...👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽";
    }

    void reasoningPreview()
    {
        QFETCH(QString, reasoning);
        QFETCH(QString, expected);
        QCOMPARE(message_formats::reasoningPreview(reasoning), expected);
    }

    // A reasoning and an answer of megabytes streaming into the row: what the row reads
    // again at each piece (the preview line, the fold button, whether text streams) looks
    // at the ends of the texts only, never through all of them.
    void aStreamingRowOfMegabytesIsReadAtOnce()
    {
        Message message = msg(Role::assistant, "");
        message.isLoading = true;
        // Nine characters a million times, so nine million UTF-16 units, closed by two characters
        // that occur nowhere else in the text. Finding them at the end of the preview proves that
        // it was taken from the true end.
        message.reasoningContent = QStringLiteral("先想一想这个问题。").repeated(1000 * 1000) + QStringLiteral("最后");
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.setMessage(message);
        // Five million UTF-16 units in a million lines. The fold button needs to know only that
        // there are more than three lines, which the beginning of the text already tells.
        row.setStreamingContentVariant(QStringLiteral("一行答案\n").repeated(1000 * 1000));
        QElapsedTimer clock;
        clock.start();
        for (int piece = 0; piece < 10; ++piece) {
            QVERIFY(row.reasoningPreviewText().endsWith(QStringLiteral("最后")));
            QVERIFY(row.showsCollapseButton());
            QVERIFY(row.isStreamingText());
            QVERIFY(row.showsText());
        }
        // The limit covers ten rounds of four reads, so a round has 20 ms on average. It is
        // measured on the wall clock, hence the generous margin, and the message prints the time
        // actually taken.
        QVERIFY2(clock.elapsed() < 200, qPrintable(QStringLiteral("%1 ms for ten pieces").arg(clock.elapsed())));
        // its sheet shows its first part, and says so; a short one whole
        const QString sheet = row.reasoningText();
        // The bound leaves a hundred units over 100,000 for the closing note, against nine million
        // in the text. The next check wants the start of the text and the end of the note, so a
        // sheet that was merely cut without saying so would fail too.
        QVERIFY2(sheet.size() < 100'100, qPrintable(QString::number(sheet.size())));
        QVERIFY(sheet.startsWith(QStringLiteral("先想一想")) && sheet.endsWith(QStringLiteral("“复制全部”取得）")));
        // A short text must come back exactly, with no note added to it.
        message.reasoningContent = QStringLiteral("短的思考");
        row.setMessage(message);
        QCOMPARE(row.reasoningText(), QStringLiteral("短的思考"));
    }

    // A streaming reply of any length: the row holds its head alone (the list draws a long reply
    // from pieces of its own, and hands the row the piece it draws), so that the session's text,
    // which grows a piece at a time, is held by the session alone; the head it keeps once it has
    // it, and copying takes the whole text from the session. The ended reply is whole.
    void aLongStreamingReplyIsHeldInPart()
    {
        // The line is ten UTF-16 units long, so the repetition below gives about three times
        // kHeldStreamChars. The reply has to be well over that limit, or the head would be the
        // whole text and the checks would prove nothing.
        const QString line = QStringLiteral("蜥蜴 lizard\n");
        QString text = line.repeated(3 * MessageRowModel::kHeldStreamChars / line.size());
        Message reply = msg(Role::assistant, "");
        reply.content = text;
        reply.isLoading = true;
        reply.firstResponseTime = QDateTime::currentDateTimeUtc();
        test::MessageFixture f({msg(Role::user, "问"), reply});
        // Grows the local text and the session's message by the same piece and returns the message
        // as the session now stores it. The local text is thus the reference for what the whole
        // reply should be. An empty piece just reads the stored message.
        const auto grow = [&](const QString& more) {
            text += more;
            f.state->appendToLastMessage(f.session.id, more, reply.id);
            return f.stored(1);
        };
        MessageRowModel row(*f.state);
        row.setMessage(grow(QString()));
        QCOMPARE(row.message().content, text.left(MessageRowModel::kHeldStreamChars));
        // QString shares its buffer between copies and duplicates it when a shared one is changed.
        // If the row shared the session's buffer, the session's next append would have to copy the
        // whole reply first, so the head must live in a buffer of its own.
        QVERIFY(!row.message().content.isSharedWith(f.stored(1).content));
        // The address of the head's characters. If it is the same after five more pieces, the row
        // has kept its buffer and not cut a new head from the growing text each time.
        const QChar* part = row.message().content.constData();
        QSignalSpy changed(&row, &MessageRowModel::messageChanged);
        for (int piece = 0; piece < 5; ++piece) {
            row.setMessage(grow(line));
            QCOMPARE(row.message().content.constData(), part);
        }
        // The head did not change, so the row has nothing to announce; a signal per piece would
        // make its listeners work for no visible difference.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(row.displayText(), text.left(MessageRowModel::kHeldStreamChars));

        QStringList clipboard;
        MessageRowModel::setClipboardWriter([&](const QString& t) { clipboard << t; });
        // The writer is set for all rows at once and holds a reference to the local list. A
        // failing QCOMPARE returns from the function early, so the writer is replaced by a guard,
        // which runs on every way out; otherwise a later copy would write into a list that is
        // gone.
        const auto restore = qScopeGuard([] { MessageRowModel::setClipboardWriter([](const QString&) {}); });
        row.copyMarkdown();
        // handed the piece it draws, it shows that piece, and still copies the whole reply
        const QString drawn = QStringLiteral("\n最后一段 the newest piece\n");
        row.setStreamingContentVariant(drawn);
        // The piece is handed over with a line break at both ends and shown without them, as any
        // streamed text is.
        QCOMPARE(row.displayText(), drawn.trimmed());
        row.copyMarkdown();
        // Both entries are the whole reply, though the row holds only its head and then only the
        // drawn piece. They differ by the final line break: the first copy takes the text as
        // stored, the second, made while a streamed text is set, takes it trimmed.
        QCOMPARE(clipboard, (QStringList{text, text.trimmed()}));

        // Only the id and the end of loading are set here; the content is left alone, and the last
        // check of the test confirms that the reply kept its full text.
        AppState::MessageUpdate ended;
        ended.messageId = reply.id;
        ended.isLoading = false;
        f.state->updateMessageContent(f.session.id, ended);
        // the screen keeps the ended reply a moment longer: the row still copies it whole
        row.setMessage(f.stored(1));
        row.copyMarkdown();
        // The drawn piece is still set at this point, so the copy follows the streaming case and
        // comes trimmed.
        QCOMPARE(clipboard.last(), text.trimmed());
        // Clearing the stream makes the row an ordinary finished one. It now may share the
        // session's buffer, since the text has stopped growing, and a separate copy would only
        // cost memory.
        row.setStreamingContentVariant(QVariant());
        QVERIFY(row.message().content.isSharedWith(f.stored(1).content));
        QCOMPARE(row.displayText(), text);
    }

    void actionBarItems_data()
    {
        QTest::addColumn<Message>("message");
        QTest::addColumn<QVariant>("streaming");
        QTest::addColumn<bool>("edit");
        QTest::addColumn<bool>("regenerate");
        QTest::addColumn<bool>("replyStreaming");
        QTest::addColumn<QString>("expected");

        const Message user = msg(Role::user, "q");
        // For a user message the two items come from the two availability flags. The next three
        // rows take them away one way each: no callbacks, a reply still streaming in the session,
        // and the message itself still loading.
        QTest::newRow("user with both") << user << QVariant() << true << true << false << "edit|regenerate";
        QTest::newRow("user without callbacks") << user << QVariant() << false << false << false << "";
        QTest::newRow("user while the reply streams") << user << QVariant() << true << true << true << "";
        Message loadingUser = user;
        loadingUser.isLoading = true;
        QTest::newRow("loading user") << loadingUser << QVariant() << true << true << false << "";

        // Each optional part is filled in so that all the items appear: 1000 and 234 tokens add up
        // to "1234 tokens", and three memories give "3条记忆". Regenerating is available here as well
        // but is not a bar item for an answer; it sits in the menu behind "more".
        Message full = msg(Role::assistant, "a");
        full.inputTokens = 1000;
        full.outputTokens = 234;
        full.reasoningContent = QStringLiteral("r");
        full.usedMemories = QList<Message::UsedMemory>{{QStringLiteral("x"), 0.5}, {QStringLiteral("y"), 0.4},
                                                       {QStringLiteral("z"), 0.3}};
        QTest::newRow("full answer") << full << QVariant() << false << true << false
                                     << "1234 tokens|深度思考|3条记忆|more";
        // A valid but empty stream already counts as streaming and hides the bar, although the
        // message has its content. displayText treats the same value differently and falls back to
        // the content.
        QTest::newRow("answer still streaming") << full << QVariant("") << false << true << false << "";
        // The token label needs both counts, so an output count alone gives none. Reasoning and
        // memories are present but empty, which must be treated as if they were absent; only
        // "more" is left.
        Message oneCount = msg(Role::system, "a");
        oneCount.outputTokens = 5;
        oneCount.reasoningContent = QString();
        oneCount.usedMemories = QList<Message::UsedMemory>{};
        QTest::newRow("one count, empty reasoning and memories") << oneCount << QVariant() << false << false << false
                                                                 << "more";
        // Zero is a count, unlike an absent one: both are given, so the label appears as "0
        // tokens". A test for non-zero values in place of presence would lose it.
        Message zero = msg(Role::tool, "a");
        zero.inputTokens = 0;
        zero.outputTokens = 0;
        QTest::newRow("zero tokens") << zero << QVariant() << false << false << false << "0 tokens|more";
    }

    void actionBarItems()
    {
        QFETCH(Message, message);
        QFETCH(QVariant, streaming);
        QFETCH(bool, edit);
        QFETCH(bool, regenerate);
        QFETCH(bool, replyStreaming);
        QFETCH(QString, expected);
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.setMessage(message);
        row.setStreamingContentVariant(streaming);
        row.setEditAvailable(edit);
        row.setRegenerateAvailable(regenerate);
        row.setReplyStreaming(replyStreaming);
        QCOMPARE(barItems(row), expected);
    }

    void timeShown()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        Message answer = msg(Role::assistant, "a");
        // The times are built in local time because the row shows local time; this way the
        // expected text holds in any time zone the test runs in. The hour is padded, 9:05 becoming
        // "09:05".
        answer.timestamp = QDateTime(QDate(2024, 1, 2), QTime(9, 5), Qt::LocalTime);
        row.setMessage(answer);
        QCOMPARE(row.timeText(), QStringLiteral("09:05"));
        // An answer shows when its first response came, once that is known, and not its timestamp.
        answer.firstResponseTime = QDateTime(QDate(2024, 1, 2), QTime(14, 6), Qt::LocalTime);
        row.setMessage(answer);
        QCOMPARE(row.timeText(), QStringLiteral("14:06"));
        // The same message turned into a user's goes back to the timestamp although
        // firstResponseTime is still set, so the choice depends on the role too.
        answer.role = Role::user;
        row.setMessage(answer);
        QCOMPARE(row.timeText(), QStringLiteral("09:05"));
    }

    void popoverTexts()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        Message m = msg(Role::assistant, "a");
        m.inputTokens = 0;
        m.outputTokens = 0;
        // The first two texts stand on both sides of the length limit: sixteen characters stay
        // whole, seventeen are cut to sixteen and followed by dots. The scores check the rounding
        // to two places, with -0.126 becoming -0.13 and 0.8765 becoming 0.88.
        m.usedMemories = QList<Message::UsedMemory>{{QStringLiteral("0123456789abcdef"), 1.0},
                                                    {QStringLiteral("0123456789abcdefg"), -0.126},
                                                    {QStringLiteral("👨‍👩‍👧‍👦é"), 0.8765}};
        row.setMessage(m);
        QStringList tokens;
        for (const QVariant& r : row.tokenRows())
            tokens << r.toMap().value("label").toString() + r.toMap().value("value").toString();
        // The token popover lists its three rows for zero counts too, the last being the sum of
        // the other two.
        QCOMPARE(tokens, (QStringList{"输入:0", "输出:0", "总计:0"}));
        QStringList memories;
        for (const QVariant& r : row.memoryRows()) {
            const QVariantMap e = r.toMap();
            memories << QStringLiteral("%1 %2 %3 %4").arg(e.value("header").toString(), e.value("score").toString(),
                                                          e.value("text").toString(),
                                                          e.value("divider").toBool() ? "-" : "");
        }
        // A divider follows every entry but the last, which is why the third line ends in a blank
        // with nothing after it.
        QCOMPARE(memories, (QStringList{"#1 匹配度: 1.00 0123456789abcdef -", "#2 匹配度: -0.13 0123456789abcdef... -",
                                        "#3 匹配度: 0.88 👨‍👩‍👧‍👦é "}));
        // The score keeps its full stop in a locale that writes a comma.
        QLocale::setDefault(QLocale(QLocale::German));
        QCOMPARE(message_formats::memoryScore(0.5), QStringLiteral("匹配度: 0.50"));
        // The default locale belongs to the whole process, so it is put back to the C locale for
        // the tests that run later.
        QLocale::setDefault(QLocale::c());
    }

    // Flags are independent; the popovers toggle, the sheet is set and cleared.
    void popoverFlags()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.toggleTokenPopover();
        row.setReasoningModal(true);
        QVERIFY(row.showTokenPopover() && row.showReasoningModal() && !row.showMemoryPopover());
        row.toggleMemoryPopover();
        row.toggleTokenPopover();
        QVERIFY(!row.showTokenPopover() && row.showMemoryPopover() && row.showReasoningModal());
        row.setReasoningModal(false);
        QVERIFY(!row.showReasoningModal() && row.showMemoryPopover());
    }

    void durationLine_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QVariant>("status");
        QTest::addColumn<QString>("expected");
        // Seconds are cut and not rounded: 12.7 gives 12, and further down 0.9 gives 0 and 59.99
        // gives 59. The status follows in brackets only if there is one.
        QTest::newRow("with status") << 12.7 << QVariant(200) << "耗时 12s (200)";
        QTest::newRow("without status") << 12.7 << QVariant() << "耗时 12s";
        QTest::newRow("under a second") << 0.9 << QVariant() << "耗时 0s";
        QTest::newRow("just under a minute") << 59.99 << QVariant(500) << "耗时 59s (500)";
    }

    void durationLine()
    {
        QFETCH(double, seconds);
        QFETCH(QVariant, status);
        QFETCH(QString, expected);
        const std::optional<qint64> s = status.isValid() ? std::optional<qint64>(status.toLongLong()) : std::nullopt;
        QCOMPARE(message_formats::durationLine(seconds, s), expected);
    }

    void moreMenu_data()
    {
        QTest::addColumn<bool>("regenerate");
        QTest::addColumn<bool>("replyStreaming");
        QTest::addColumn<QVariant>("duration");
        QTest::addColumn<QStringList>("expected");
        // The dividers are items of the list in their own right, so the whole sequence is
        // compared. When regenerating is not possible, its item goes together with one divider,
        // and no two dividers come to stand side by side.
        QTest::newRow("answer") << true << false << QVariant()
                                << QStringList{"复制 Markdown", "-", "复制纯文本", "-", "重新生成", "-", "分叉"};
        // The duration is the last entry and exists only if the message has one; 12.7 seconds
        // appear as 12, as in durationLine.
        QTest::newRow("tool row: no regenerate") << false << false << QVariant(12.7)
                                                 << QStringList{"复制 Markdown", "-", "复制纯文本", "-", "分叉", "-", "耗时 12s"};
        QTest::newRow("while the session streams") << true << true << QVariant()
                                                   << QStringList{"复制 Markdown", "-", "复制纯文本", "-", "分叉"};
    }

    void moreMenu()
    {
        QFETCH(bool, regenerate);
        QFETCH(bool, replyStreaming);
        QFETCH(QVariant, duration);
        QFETCH(QStringList, expected);
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        Message m = msg(Role::assistant, "a");
        if (duration.isValid())
            m.duration = duration.toDouble();
        row.setMessage(m);
        row.setRegenerateAvailable(regenerate);
        row.setReplyStreaming(replyStreaming);
        QStringList titles;
        for (const QVariant& item : row.moreMenuItems()) {
            const QVariantMap e = item.toMap();
            titles << (e.value("kind") == "divider" ? QStringLiteral("-") : e.value("title").toString());
        }
        QCOMPARE(titles, expected);
        QSignalSpy regenerated(&row, &MessageRowModel::regenerate);
        // The item is run by name whether or not the menu lists it. The row must check
        // availability and streaming again at this moment, because a menu opened earlier can be
        // out of date; the signal may come only when both allow it.
        row.runMenuItem(QStringLiteral("regenerate"));
        QCOMPARE(regenerated.size(), regenerate && !replyStreaming ? 1 : 0);
    }

    void copies_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariant>("json"); // "parse": the parse of the content
        QTest::addColumn<bool>("withRuns");
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("plain");
        QTest::newRow("parsed") << "**bold** and `code`" << QVariant("parse") << false << "**bold** and `code`"
                                << "bold and code";
        QTest::newRow("no parse") << "**bold**" << QVariant() << false << "**bold**" << "bold";
        // A stored parse that can't be decoded must not lead to an empty or raw copy: the result
        // is "bold", the same as with no parse at all.
        QTest::newRow("undecodable parse") << "**bold**" << QVariant("{not json") << false << "**bold**" << "bold";
        // Copying still writes to the clipboard, but an empty text both times, in keeping with the
        // empty displayText of a row with runs.
        QTest::newRow("sub-agent runs") << "text" << QVariant() << true << "" << "";
    }

    void copies()
    {
        QFETCH(QString, content);
        QFETCH(QVariant, json);
        QFETCH(bool, withRuns);
        QFETCH(QString, markdown);
        QFETCH(QString, plain);
        test::MessageFixture f({});
        Message m = msg(Role::assistant, content);
        // The word "parse" in the table stands for the real parse of the content, made here; any
        // other text is stored as it is, which is how the undecodable case gets its broken JSON.
        if (json.isValid())
            m.parsedMarkdownJSON = json.toString() == QLatin1String("parse")
                ? QString::fromUtf8(MarkdownJSONParser().parseToJSON(content))
                : json.toString();
        if (withRuns)
            m.actions = QList<ActionExecution>{run(ActionExecution::ExecutionStatus::success)};
        QStringList clipboard;
        MessageRowModel::setClipboardWriter([&](const QString& t) { clipboard << t; });
        MessageRowModel row(*f.state);
        row.setMessage(m);
        row.runMenuItem(QStringLiteral("copyMarkdown"));
        row.runMenuItem(QStringLiteral("copyPlainText"));
        // Compared right after the two calls, without a turn of the event loop: for texts this
        // short both copies are made at once, even where the content has to be parsed first.
        QCOMPARE(clipboard, (QStringList{markdown, plain}));
    }

    // An answer whose parse is not kept with it (a long one drawn in pieces) copies as plain text
    // all the same, the whole of it, as it would with its parse: parsed on a worker when long.
    void copiesPlainTextWithoutAKeptParse_data()
    {
        QTest::addColumn<int>("sections");
        QTest::newRow("short") << 3;
        QTest::newRow("200 KB") << 2600;
    }
    void copiesPlainTextWithoutAKeptParse()
    {
        QFETCH(int, sections);
        QString content;
        // One arg call fills all four places marked %1, so every section carries its own number
        // and a lost or repeated section shows up in the comparison with the first copy.
        for (int i = 0; i < sections; ++i)
            content += QStringLiteral("## Part %1\n\nWords of **part %1** with `code` and a [link](https://example.com/%1).\n\n"
                                      "- one of %1\n- two\n\n").arg(i);
        const QString last = QStringLiteral("two");
        test::MessageFixture f({});
        QStringList clipboard;
        MessageRowModel::setClipboardWriter([&](const QString& t) { clipboard << t; });
        const auto restore = qScopeGuard([] { MessageRowModel::setClipboardWriter([](const QString&) {}); });
        MessageRowModel row(*f.state);
        Message m = msg(Role::assistant, content);
        // The first copy is made with the parse kept with the message and serves as the reference
        // for the second, which has to do without it.
        m.parsedMarkdownJSON = QString::fromUtf8(MarkdownJSONParser().parseToJSON(content));
        row.setMessage(m);
        row.runMenuItem(QStringLiteral("copyPlainText"));
        // With the parse at hand the copy is there at once, so no waiting is needed here.
        QCOMPARE(clipboard.size(), 1);
        m.parsedMarkdownJSON.reset();
        row.setMessage(m);
        row.runMenuItem(QStringLiteral("copyPlainText"));
        // The long text is parsed off the main thread, so its copy arrives later through the event
        // loop. The macro keeps that loop running until there are two entries and gives up after
        // 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(clipboard.size(), 2, 20000);
        const QString plain = clipboard.at(1);
        QVERIFY2(!plain.contains(QStringLiteral("##")) && !plain.contains(QStringLiteral("**")), qPrintable(plain.left(200)));
        // The sections count from zero, so the last is number sections - 1; finding it rules out a
        // copy of the beginning alone.
        QVERIFY(plain.contains(QStringLiteral("Part %1").arg(sections - 1)));
        QVERIFY(plain.endsWith(last));
        // The sizes are compared first so that a difference is reported as two numbers. The texts
        // themselves go through QVERIFY, which doesn't print them.
        QCOMPARE(plain.size(), clipboard.at(0).size());
        QVERIFY(plain == clipboard.at(0));
    }

    // The parse goes into the current session's copy of the message, in memory only.
    void storesParsedMarkdown_data()
    {
        QTest::addColumn<int>("situation");
        QTest::addColumn<bool>("stored");
        QTest::newRow("current session") << 0 << true;
        QTest::newRow("another session is current") << 1 << false;
        QTest::newRow("message deleted") << 2 << false;
        QTest::newRow("no current session") << 3 << false;
    }

    void storesParsedMarkdown()
    {
        QFETCH(int, situation);
        QFETCH(bool, stored);
        test::MessageFixture f(test::messages(3));
        // Taken before the situation is set up: the row shows a message as it was, while the state
        // moves on beneath it. In the deleted case this copy is all that is left of it.
        const Message shown = f.session.messages.at(1);
        if (situation == 1) {
            ChatSession other = test::session(QStringLiteral("other"));
            f.state->insertChatSession(0, other);
            f.state->setCurrentSessionId(other.id);
        } else if (situation == 2) {
            f.state->modifySession(f.session.id, AppState::SessionChange::whole,
                                   [](ChatSession& s) { s.messages.removeAt(1); });
        } else if (situation == 3) {
            f.state->setCurrentSessionId(std::nullopt);
        }
        // The snapshot is taken after the situation is set up, so that any difference found later
        // comes from storing the parse and not from the preparation.
        const QList<ChatSession> before = f.state->chatSessions();
        const qint64 saves = f.state->saveCount();
        MessageRowModel row(*f.state);
        row.setMessage(shown);
        row.storeParsedMarkdown(QStringLiteral("[1]"));
        // Written on the next turn of the event loop, not inside the change that parsed it.
        QCOMPARE(f.state->chatSessions(), before);
        // Runs the deferred write. The conditions are thus judged against the state at that later
        // moment; in the three cases that must not store, the sessions have to equal the snapshot
        // even now.
        QCoreApplication::processEvents();
        if (stored) {
            QCOMPARE(f.stored(1).parsedMarkdownJSON, std::optional<QString>(QStringLiteral("[1]")));
            // The neighbouring message must stay without a parse, which shows that the write found
            // its message and did not touch the session at large.
            QCOMPARE(f.stored(0).parsedMarkdownJSON, std::nullopt);
        } else {
            QCOMPARE(f.state->chatSessions(), before);
        }
        // A parse can be made again from the content, so storing it must not cause a save; the
        // count stays the same in all four situations.
        QCOMPARE(f.state->saveCount(), saves);
    }

    // The row's cards follow its message by place: a record replaced where it stands (a
    // call's result, under a new id) is one changed row, calls added or gone are rows at the
    // end, and the same message again changes nothing; the card model is never reset.
    void toolCallRowsFollowTheMessageByPlace_data()
    {
        QTest::addColumn<QList<Message::ToolCallInfo>>("before");
        QTest::addColumn<QList<Message::ToolCallInfo>>("after");
        QTest::addColumn<bool>("user");
        QTest::addColumn<QString>("expected");
        QList<Message::ToolCallInfo> calls;
        for (int i = 0; i < 4; ++i) {
            Message::ToolCallInfo c = call(QStringLiteral("网页内容获取"), std::nullopt);
            c.isLoading = true;
            calls << c;
        }
        // Gives the four calls with a result at the listed places: a new id and no longer loading.
        // It works on a copy, so the table rows do not affect each other. Since the id changes,
        // the list can't match calls by id and has to go by place.
        const auto answered = [&](QList<int> which) {
            QList<Message::ToolCallInfo> out = calls;
            for (int i : which) {
                out[i].id = QUuid::createUuid();
                out[i].isLoading = false;
            }
            return out;
        };
        QTest::newRow("one result") << calls << answered({2}) << false << "changed 2-2";
        // Changed places next to each other are reported as one range, 0 to 1. In the next row the
        // places 0 and 3 are apart and come as two ranges, so the untouched cards between them are
        // not refreshed.
        QTest::newRow("neighbours") << calls << answered({0, 1}) << false << "changed 0-1";
        QTest::newRow("apart") << calls << answered({0, 3}) << false << "changed 0-0 changed 3-3";
        QTest::newRow("the same again") << calls << calls << false << "";
        QTest::newRow("calls added") << calls.mid(0, 2) << calls << false << "inserted 2-3";
        // The change to an existing place is reported before the new rows: place 1 differs, and
        // places 2 and 3 are then inserted behind it.
        QTest::newRow("a result and calls added") << calls.mid(0, 2) << answered({1}) << false << "changed 1-1 inserted 2-3";
        QTest::newRow("calls gone") << calls << calls.mid(0, 1) << false << "removed 1-3";
        // The calls are the same but the message becomes a user's, and user rows show no cards, so
        // all four rows go.
        QTest::newRow("a user's message shows none") << calls << calls << true << "removed 0-3";
    }

    void toolCallRowsFollowTheMessageByPlace()
    {
        QFETCH(QList<Message::ToolCallInfo>, before);
        QFETCH(QList<Message::ToolCallInfo>, after);
        QFETCH(bool, user);
        QFETCH(QString, expected);
        test::MessageFixture f({});
        Message m = msg(Role::assistant, "");
        m.toolCalls = before;
        MessageRowModel row(*f.state);
        row.setMessage(m);
        ToolCallListModel* rows = row.toolCallRows();
        QCOMPARE(rows->count(), before.size());

        QStringList events;
        const auto range = [&](const char* what, int first, int last) {
            events << QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(first).arg(last);
        };
        // Connected only after the first setMessage, so the events of the initial filling are not
        // recorded. A reset is listened for as well and would appear in the joined text, failing
        // the comparison.
        connect(rows, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex& a, const QModelIndex& b) { range("changed", a.row(), b.row()); });
        connect(rows, &QAbstractItemModel::rowsInserted, this,
                [&](const QModelIndex&, int a, int b) { range("inserted", a, b); });
        connect(rows, &QAbstractItemModel::rowsRemoved, this,
                [&](const QModelIndex&, int a, int b) { range("removed", a, b); });
        connect(rows, &QAbstractItemModel::modelReset, this, [&] { events << "reset"; });
        QSignalSpy messageChanged(&row, &MessageRowModel::messageChanged);
        if (user)
            m.role = Role::user;
        m.toolCalls = after;
        row.setMessage(m);

        QCOMPARE(events.join(' '), expected);
        // A message set again with nothing changed is silent. In every other case there is exactly
        // one signal, however many row events went with it. The user case is named separately
        // because there the role changes as well.
        QCOMPARE(messageChanged.size(), expected.isEmpty() && !user ? 0 : 1);
        const QList<Message::ToolCallInfo> shown = user ? QList<Message::ToolCallInfo>() : after;
        QCOMPARE(rows->calls(), shown);
        for (int i = 0; i < shown.size(); ++i)
            QCOMPARE(rows->data(rows->index(i), ToolCallListModel::CallRole).value<Message::ToolCallInfo>(), shown.at(i));
    }

    void confirmationWiring_data()
    {
        using CS = Message::ToolCallInfo::ConfirmationState;
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("state"); // -1: absent
        QTest::addColumn<bool>("screenshot");
        QTest::addColumn<QString>("actions");
        QTest::addColumn<QString>("approveGoesTo");
        QTest::addColumn<QString>("rejectGoesTo");
        // Commands and skills offer a standing approval besides the single one. A screenshot or a
        // web tool offers only approve and reject, and the remaining tool of the table, even when
        // pending, offers nothing and sends nothing.
        QTest::newRow("pending command") << "命令执行" << int(CS::pending) << false << "approve always reject" << "skill" << "skill";
        QTest::newRow("pending skill") << "load_skill" << int(CS::pending) << false << "approve always reject" << "skill" << "skill";
        QTest::newRow("pending screenshot") << "网页截图" << int(CS::pending) << true << "approve reject" << "screenshot" << "screenshot";
        // The tool is a skill, but its call has a screenshot path, and that decides: no standing
        // approval, and both answers go out on the screenshot signals.
        QTest::newRow("skill with a screenshot") << "load_skill" << int(CS::pending) << true << "approve reject" << "screenshot" << "screenshot";
        QTest::newRow("pending web tool (a local address)") << "网络搜索" << int(CS::pending) << false << "approve reject"
                                                            << "skill" << "skill";
        QTest::newRow("pending other tool") << "记忆更新" << int(CS::pending) << false << "" << "" << "";
        // Buttons depend on the state, the route does not: with the state approved, rejected or
        // absent no button is offered, yet the signal a call would take remains the one its tool
        // and screenshot give.
        QTest::newRow("approved command") << "命令执行" << int(CS::approved) << false << "" << "skill" << "skill";
        QTest::newRow("rejected screenshot") << "网页截图" << int(CS::rejected) << true << "" << "screenshot" << "screenshot";
        QTest::newRow("no state") << "命令执行" << -1 << false << "" << "skill" << "skill";
    }

    void confirmationWiring()
    {
        QFETCH(QString, tool);
        QFETCH(int, state);
        QFETCH(bool, screenshot);
        QFETCH(QString, actions);
        QFETCH(QString, approveGoesTo);
        QFETCH(QString, rejectGoesTo);
        test::MessageFixture f({});
        Message m = msg(Role::assistant, "");
        Message::ToolCallInfo c = call(tool, state < 0 ? std::nullopt
                                                       : std::optional(Message::ToolCallInfo::ConfirmationState(state)));
        if (screenshot)
            c.screenshotPath = QStringLiteral("/tmp/shot.png");
        m.toolCalls = QList<Message::ToolCallInfo>{c};
        MessageRowModel row(*f.state);
        row.setMessage(m);
        // The actions are looked up by the call's place in the message, the same index that the
        // card model uses for its rows.
        const QVariantMap a = row.confirmationActions(0);
        // the card's row gives the same
        QCOMPARE(row.toolCallRows()->data(row.toolCallRows()->index(0), ToolCallListModel::ActionsRole).toMap(), a);
        QStringList present;
        if (a.value("approve").toBool())
            present << "approve";
        if (a.value("alwaysApprove").toBool())
            present << "always";
        if (a.value("reject").toBool())
            present << "reject";
        QCOMPARE(present.join(' '), actions);

        QStringList fired;
        // All four signals write into one list, so a signal sent twice, in the wrong order or on
        // the wrong route shows up. The ids arrive as upper-case text, hence the upper() in the
        // expected lines.
        connect(&row, &MessageRowModel::approveScreenshot, this, [&](const QString& id) { fired << "approve screenshot " + id; });
        connect(&row, &MessageRowModel::approveSkill, this, [&](const QString& id) { fired << "approve skill " + id; });
        connect(&row, &MessageRowModel::rejectScreenshot, this, [&](const QString& id) { fired << "reject screenshot " + id; });
        connect(&row, &MessageRowModel::rejectSkill, this, [&](const QString& id) { fired << "reject skill " + id; });
        row.approveToolCall(0);
        row.rejectToolCall(0);
        QStringList expected;
        if (!approveGoesTo.isEmpty())
            expected << "approve " + approveGoesTo + " " + upper(c.id);
        if (!rejectGoesTo.isEmpty())
            expected << "reject " + rejectGoesTo + " " + upper(c.id);
        QCOMPARE(fired, expected);
    }

    void toolCallWriteBack_data()
    {
        QTest::addColumn<bool>("background");
        QTest::addColumn<bool>("withMessageId");
        QTest::addColumn<bool>("otherSessionCurrent");
        QTest::addColumn<bool>("written");
        QTest::addColumn<bool>("handedOn");
        // Both ways write the call back, but only a background call is handed on, and only if its
        // infos hold a "messageid", since that value is part of the signal. If another session has
        // become current, nothing is written and nothing handed on.
        QTest::newRow("abort") << false << true << false << true << false;
        QTest::newRow("background with messageid") << true << true << false << true << true;
        QTest::newRow("background without messageid") << true << false << false << true << false;
        QTest::newRow("abort, other session current") << false << true << true << false << false;
        QTest::newRow("background, other session current") << true << true << true << false << false;
    }

    void toolCallWriteBack()
    {
        QFETCH(bool, background);
        QFETCH(bool, withMessageId);
        QFETCH(bool, otherSessionCurrent);
        QFETCH(bool, written);
        QFETCH(bool, handedOn);
        Message m = msg(Role::assistant, "");
        Message::ToolCallInfo shown = call(QStringLiteral("命令执行"), std::nullopt);
        shown.isLoading = true;
        shown.infos = QMap<QString, QString>{{"status", "running"}, {"waitingForCompletion", "true"}};
        if (withMessageId)
            shown.infos->insert("messageid", "call_7");
        // The sibling stands before the shown call, so the call to be replaced is not at the first
        // place. An update that went to the wrong place would alter the sibling, which is checked
        // below.
        Message::ToolCallInfo sibling = call(QStringLiteral("网络搜索"), std::nullopt);
        m.toolCalls = QList<Message::ToolCallInfo>{sibling, shown};
        test::MessageFixture f({test::message(Role::user, "q"), m});
        if (otherSessionCurrent) {
            ChatSession other = test::session(QStringLiteral("other"));
            f.state->insertChatSession(0, other);
            f.state->setCurrentSessionId(other.id);
        }
        MessageRowModel row(*f.state);
        row.setMessage(m);
        QSignalSpy handed(&row, &MessageRowModel::backgroundExecution);
        // The copy keeps the id of the shown call while its infos and loading flag change, so the
        // id is what ties the update to the stored call.
        Message::ToolCallInfo updated = shown;
        updated.infos->insert("waitingForCompletion", "false");
        updated.isLoading = background;
        if (background)
            row.storeBackgroundToolCall(QVariant::fromValue(updated));
        else
            row.storeAbortedToolCall(QVariant::fromValue(updated));
        // Read directly after the call with no turn of the event loop: these write-backs take
        // effect at once, unlike storeParsedMarkdown.
        const QList<Message::ToolCallInfo> calls = *f.stored(1).toolCalls;
        QCOMPARE(calls.at(0), sibling);
        QCOMPARE(calls.at(1), written ? updated : shown);
        QCOMPARE(handed.size(), handedOn ? 1 : 0);
        if (handedOn)
            QCOMPARE(handed.at(0), (QVariantList{upper(shown.id), QStringLiteral("call_7")}));
    }

    void toolResultsFlagsPerCall()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        // Two ids, because the flags are kept per call: opening the results of the first must
        // leave the second closed. An id not seen before counts as closed.
        const QString a = upper(QUuid::createUuid());
        const QString b = upper(QUuid::createUuid());
        QVERIFY(!row.toolResultsShown(a));
        row.setToolResultsShown(a, true);
        QVERIFY(row.toolResultsShown(a));
        QVERIFY(!row.toolResultsShown(b));
        row.setToolResultsShown(a, false);
        QVERIFY(!row.toolResultsShown(a));
    }

    void editDialog_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("editAvailable");
        QTest::addColumn<bool>("replyStreaming");
        QTest::addColumn<QStringList>("fired");
        // The text is sent exactly as typed, with its blanks and line break. Trimming serves only
        // to decide whether there is anything to send, which is why the next two rows send
        // nothing.
        QTest::newRow("as typed, untrimmed") << "  new text\n" << true << false << QStringList{"  new text\n"};
        QTest::newRow("blank only") << " \n\t" << true << false << QStringList{};
        QTest::newRow("empty") << "" << true << false << QStringList{};
        QTest::newRow("no edit callback") << "text" << false << false << QStringList{};
        QTest::newRow("while the reply streams") << "text" << true << true << QStringList{};
    }

    void editDialog()
    {
        QFETCH(QString, typed);
        QFETCH(bool, editAvailable);
        QFETCH(bool, replyStreaming);
        QFETCH(QStringList, fired);
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.setMessage(msg(Role::user, "original"));
        row.setEditAvailable(editAvailable);
        row.setReplyStreaming(replyStreaming);
        QStringList edits;
        connect(&row, &MessageRowModel::edit, this, [&](const QString& t) { edits << t; });
        row.startEdit();
        QVERIFY(row.showEditModal());
        QCOMPARE(row.editedContent(), QStringLiteral("original"));
        row.setEditedContent(typed);
        row.confirmEdit();
        // The dialog closes in each of the cases, also when the text was blank or editing is not
        // available and no signal goes out.
        QVERIFY(!row.showEditModal());
        QCOMPARE(edits, fired);
    }

    void editKeepsTextOnCancel()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.setMessage(msg(Role::user, "original"));
        row.startEdit();
        row.setEditedContent(QStringLiteral("draft 👍🏽"));
        // "draft " is six characters and the emoji one more, so seven, although the emoji takes
        // four UTF-16 units.
        QCOMPARE(row.editCharacterCount(), QStringLiteral("7 字符"));
        row.cancelEdit();
        QVERIFY(!row.showEditModal());
        // Cancelling closes the dialog and leaves the text in place. The reset happens in
        // startEdit, which copies the message's content over the old draft, so a cancelled draft
        // does not come back at the next opening.
        QCOMPARE(row.editedContent(), QStringLiteral("draft 👍🏽"));
        row.startEdit();
        QCOMPARE(row.editedContent(), QStringLiteral("original"));
    }

    void speech_data()
    {
        QTest::addColumn<bool>("custom");
        QTest::addColumn<QString>("conversationId");
        QTest::addColumn<QVariant>("json");
        QTest::addColumn<QString>("spoken");
        // With no parse, the system voice gets the display text, markup included; with a parse it
        // gets the plain words. A parse that can't be decoded is treated like none.
        QTest::newRow("system voice, display text") << false << "" << QVariant() << "speak:**hi**";
        QTest::newRow("system voice, parsed text") << false << "" << QVariant("parse") << "speak:hi";
        QTest::newRow("undecodable parse") << false << "" << QVariant("nope") << "speak:**hi**";
        // The custom service is given the message's id and the conversation's id along with the
        // text. MSG is a mark in the table: the id is known only when the message is made, so the
        // test puts it in before comparing.
        QTest::newRow("custom service") << true << "SESSION" << QVariant() << "custom:**hi**|MSG|SESSION";
    }

    void speech()
    {
        QFETCH(bool, custom);
        QFETCH(QString, conversationId);
        QFETCH(QVariant, json);
        QFETCH(QString, spoken);
        test::MessageFixture f({});
        if (custom)
            f.state->setTtsProvider(AppState::TTSProvider::custom);
        test::FakeSpeech speech;
        test::SpeechRegistration registration(&speech);
        Message m = msg(Role::assistant, "**hi**");
        if (json.isValid())
            m.parsedMarkdownJSON = json == QVariant("parse") ? QString::fromUtf8(MarkdownJSONParser().parseToJSON("**hi**"))
                                                             : json.toString();
        MessageRowModel row(*f.state);
        row.setMessage(m);
        row.setConversationId(conversationId);
        row.toggleSpeech();
        QVERIFY(row.isSpeaking());
        QCOMPARE(speech.calls, QStringList{QString(spoken).replace("MSG", upper(m.id))});
        // The service says it finished: the row returns to idle.
        speech.speaking = false;
        speech.onFinish();
        // The wait runs the event loop, so the test holds whether the row resets at once or on a
        // later turn after the service's callback.
        QTRY_VERIFY(!row.isSpeaking());
    }

    // A press stops whatever plays, also another row's speech; turning speech off stops it.
    void speechStops()
    {
        SpeechRows rows;
        auto& [f, speech, registration, first, second] = rows;
        first.toggleSpeech();
        // The second row's press is spent on stopping the first: the call list gains only "stop",
        // and the second row stays idle. It takes another press, below, to make it speak.
        second.toggleSpeech();
        QCOMPARE(speech.calls, (QStringList{"speak:one", "stop"}));
        QVERIFY(!second.isSpeaking());
        second.toggleSpeech();
        QVERIFY(second.isSpeaking());
        // Turning speech off in the state must reach the row by itself, without a press. The next
        // lines check this at once, with no wait.
        f.state->setIsTextToSpeechEnabled(false);
        QCOMPARE(speech.calls.last(), QStringLiteral("stop"));
        QVERIFY(!second.isSpeaking());
    }

    // Without a speech service nothing is spoken, the button returns to idle and the row says why.
    void unavailableVoiceReturnsToIdle()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        row.setMessage(msg(Role::assistant, "hello"));
        // This test registers no speech service, which is the condition it is about.
        row.toggleSpeech();
        QTRY_VERIFY(!row.isSpeaking());
        QCOMPARE(row.speechFailureText(), QStringLiteral("语音服务不可用"));
    }

    // A press that fails shows its line in the row that was pressed, not in another; the row's
    // next press or turning speech off takes it away.
    void failedPressShowsItsLine()
    {
        SpeechRows rows;
        auto& [f, speech, registration, pressed, other] = rows;
        // Listens to the pressed row alone. The start and the end of speaking both change the
        // flag, so at least two signals are expected below; a row that only changed its value
        // would leave its button as it was.
        QSignalSpy changed(&pressed, &MessageRowModel::isSpeakingChanged);
        pressed.toggleSpeech();
        speech.speaking = false;
        speech.onFail(QStringLiteral("没有音频输出设备，无法朗读"));
        QTRY_VERIFY(!pressed.isSpeaking());
        QCOMPARE(pressed.speechFailureText(), QStringLiteral("没有音频输出设备，无法朗读"));
        QVERIFY(changed.count() >= 2);
        QCOMPARE(other.speechFailureText(), QString());

        // The new press removes the old line right away, before it is known whether this attempt
        // will work.
        pressed.toggleSpeech();
        QCOMPARE(pressed.speechFailureText(), QString());
        QVERIFY(pressed.isSpeaking());
        speech.speaking = false;
        // A second failure with another text, so that the line must come from the latest failure
        // and can't be one left over from the first.
        speech.onFail(QStringLiteral("朗读失败：语音合成失败"));
        QTRY_COMPARE(pressed.speechFailureText(), QStringLiteral("朗读失败：语音合成失败"));
        f.state->setIsTextToSpeechEnabled(false);
        QCOMPARE(pressed.speechFailureText(), QString());

        // A run that ends well leaves no line.
        f.state->setIsTextToSpeechEnabled(true);
        pressed.toggleSpeech();
        speech.speaking = false;
        speech.onFinish();
        QTRY_VERIFY(!pressed.isSpeaking());
        QCOMPARE(pressed.speechFailureText(), QString());
    }

    void forks()
    {
        // Four messages with the row on the second. The fork takes everything up to and including
        // that message, so two of four, and stands at the front of the session list.
        test::MessageFixture f(test::messages(4));
        MessageRowModel row(*f.state);
        row.setMessage(f.session.messages.at(1));
        row.forkSession();
        QCOMPARE(f.state->chatSessionCount(), 2);
        const ChatSession& fork = f.state->chatSessionAt(0);
        QCOMPARE(fork.title, QStringLiteral("分叉：会话"));
        QCOMPARE(fork.messages.size(), 2);
        QCOMPARE(fork.messages.at(1).content, QStringLiteral("m1"));
    }

    void executionDuration_data()
    {
        QTest::addColumn<QVariant>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("absent") << QVariant() << "执行中";
        QTest::newRow("45") << QVariant(45.0) << "45s";
        // Seconds are cut as in durationLine, so 59.9 stays in the seconds form. At 60 the form
        // changes to minutes and seconds, and at 3600 to hours and minutes.
        QTest::newRow("59.9") << QVariant(59.9) << "59s";
        QTest::newRow("60") << QVariant(60.0) << "1m 0s";
        QTest::newRow("65") << QVariant(65.0) << "1m 5s";
        QTest::newRow("3599") << QVariant(3599.0) << "59m 59s";
        QTest::newRow("3600") << QVariant(3600.0) << "1h 0m";
        // 7230 seconds are two hours and 30 seconds. From an hour on seconds are left out, so the
        // text is "2h 0m".
        QTest::newRow("7230") << QVariant(7230.0) << "2h 0m";
    }

    void executionDuration()
    {
        QFETCH(QVariant, seconds);
        QFETCH(QString, expected);
        const std::optional<double> s = seconds.isValid() ? std::optional(seconds.toDouble()) : std::nullopt;
        QCOMPARE(message_formats::executionDuration(s), expected);
    }

    void executionDetail()
    {
        test::MessageFixture f({});
        ActionExecution running = run(ActionExecution::ExecutionStatus::running);
        ActionExecution::MessageResult tool;
        tool.role = Role::system;
        // Two blanks and 301 letters. The blanks go first, leaving 301, one over the limit, so 300
        // letters and the dots are expected. If the cut came first, the blanks would use up two of
        // the 300 places.
        tool.content = QStringLiteral("  ") + QString(301, QLatin1Char('x'));
        tool.inputTokens = 3;
        tool.duration = 2.5;
        Message::ToolCallInfo c = call(QStringLiteral("网络搜索"), std::nullopt);
        tool.toolCalls = QList<Message::ToolCallInfo>{c};
        ActionExecution::MessageResult answer;
        answer.role = Role::assistant;
        // Exactly 300 characters, the longest text that is shown whole and without dots.
        answer.content = QString(300, QLatin1Char('y'));
        answer.inputTokens = 3;
        answer.outputTokens = 4;
        running.messageResults = {tool, answer};
        ActionExecution empty = run(ActionExecution::ExecutionStatus::success);
        Message m = msg(Role::tool, "r");
        m.actions = QList<ActionExecution>{running, empty};
        MessageRowModel row(*f.state);
        row.setMessage(m);
        QCOMPARE(row.executions().at(0).toMap().value("outcome").toString(), QStringLiteral("子代理任务执行失败"));
        QCOMPARE(row.executions().at(1).toMap().value("outcome").toString(), QStringLiteral("子代理任务执行完成"));

        row.showExecutionDetail(0);
        QVERIFY(!row.selectedExecution()); // on the next turn of the loop
        // The wait gives the event loop its turn; the detail can be read only after the record has
        // been selected.
        QTRY_VERIFY(row.selectedExecution());
        const QVariantMap d = row.executionDetail();
        QCOMPARE(d.value("status").toString(), QStringLiteral("执行中"));
        QCOMPARE(d.value("success").toBool(), false);
        QCOMPARE(d.value("duration").toString(), QStringLiteral("执行中"));
        QCOMPARE(d.value("end").toString(), QString());
        QCOMPARE(d.value("nodesHeading").toString(), QStringLiteral("对话节点 (2)"));
        const QVariantMap n1 = d.value("nodes").toList().at(0).toMap();
        QCOMPARE(n1.value("heading").toString(), QStringLiteral("第 1 轮"));
        // The badge follows the role of the result: the system role is labelled as a tool here,
        // and the assistant role further down as the assistant.
        QCOMPARE(n1.value("badge").toString(), QStringLiteral("工具"));
        QCOMPARE(n1.value("duration").toString(), QStringLiteral("2.5s"));
        QCOMPARE(n1.value("text").toString(), QString(300, QLatin1Char('x')) + QStringLiteral("..."));
        QCOMPARE(n1.value("inputTokens").toString(), QString()); // one count alone: no line
        QCOMPARE(n1.value("toolHeading").toString(), QStringLiteral("工具调用 (1)"));
        QCOMPARE(n1.value("toolNames").toStringList(), QStringList{"网络搜索"});
        const QVariantMap n2 = d.value("nodes").toList().at(1).toMap();
        QCOMPARE(n2.value("badge").toString(), QStringLiteral("助手"));
        QCOMPARE(n2.value("text").toString(), QString(300, QLatin1Char('y')));
        QCOMPARE(n2.value("inputTokens").toString(), QStringLiteral("输入: 3 tokens"));
        QCOMPARE(n2.value("outputTokens").toString(), QStringLiteral("输出: 4 tokens"));
        // The second result has no duration, so the field is empty, where the first gives "2.5s"
        // with its decimal.
        QCOMPARE(n2.value("duration").toString(), QString());

        // The open sheet keeps the record it was opened with.
        m.actions->clear();
        row.setMessage(m);
        QCOMPARE(row.executionDetail().value("status").toString(), QStringLiteral("执行中"));
        row.closeExecutionDetail();
        QVERIFY(row.executionDetail().isEmpty());

        row.setMessage(msg(Role::tool, "r"));
        Message withEmpty = msg(Role::tool, "r");
        withEmpty.actions = QList<ActionExecution>{empty};
        row.setMessage(withEmpty);
        row.showExecutionDetail(0);
        QTRY_VERIFY(row.selectedExecution());
        // A run without results has no heading for its nodes, and not one with a count of zero.
        QCOMPARE(row.executionDetail().value("nodesHeading").toString(), QString());
        QCOMPARE(row.executionDetail().value("success").toBool(), true);
    }

    void groupNameLabel_data()
    {
        QTest::addColumn<bool>("groupChat");
        QTest::addColumn<Message::MessageRole>("role");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        // The name appears only if the session is a group chat and the message is not the user's;
        // the last two rows drop one condition each and expect an empty label.
        QTest::newRow("member in a group") << true << Role::assistant << "小助手" << "小助手";
        QTest::newRow("empty name") << true << Role::assistant << "" << "";
        QTest::newRow("not a group") << false << Role::assistant << "小助手" << "";
        QTest::newRow("the user") << true << Role::user << "用户" << "";
    }

    void groupNameLabel()
    {
        QFETCH(bool, groupChat);
        QFETCH(Message::MessageRole, role);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        test::MessageFixture f({});
        // The group flag belongs to the session, not to the message, so it is set in the state
        // before the row is made.
        f.state->modifySession(f.session.id, AppState::SessionChange::fields,
                               [&](ChatSession& s) { s.isGroupChat = groupChat; });
        Message m = msg(role, "x");
        m.name = name;
        MessageRowModel row(*f.state);
        row.setMessage(m);
        QCOMPARE(row.groupNameLabel(), expected);
    }

    void mediaByRole()
    {
        test::MessageFixture f({});
        MessageRowModel row(*f.state);
        Message m = msg(Role::assistant, "a");
        // An answer has three sources of pictures and clips: those attached, those generated and
        // the cached videos. Each goes to a list of its own.
        m.images = QStringList{"data:image/png;base64,AAAA"};
        m.responseImages = QStringList{"/gen.png"};
        m.cachedVideos = QList<Message::CachedVideo>{{"/v.mp4", 1.0}};
        row.setMessage(m);
        QCOMPARE(row.attachedImages(), QStringList{"data:image/png;base64,AAAA"});
        QCOMPARE(row.generatedImages(), QStringList{"/gen.png"});
        QCOMPARE(row.videoPaths(), QStringList{"/v.mp4"});
        m.cachedImages = QList<Message::CachedImage>{{"/c.png", "/c_thumb.png"}};
        row.setMessage(m);
        QCOMPARE(row.cachedImagePaths(), QStringList{"/c.png"});
        QVERIFY(row.generatedImages().isEmpty()); // cached previews replace them
        // The same message as a user's keeps only its attached images. The cached, generated and
        // video entries are still in the message, but the row does not hand them out for this
        // role.
        m.role = Role::user;
        row.setMessage(m);
        QCOMPARE(row.attachedImages(), QStringList{"data:image/png;base64,AAAA"});
        QVERIFY(row.cachedImagePaths().isEmpty() && row.videoPaths().isEmpty() && row.generatedImages().isEmpty());
    }
};

TEGU_TEST_GUI_MAIN(TestMessageRowModel)
#include "test_message_row_model.moc"
