#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "state/action_records.h"
#include "views/chat/message_list_controller.h"
#include "views/common/message_list_model.h"

#include <QAbstractItemModelTester>
#include <algorithm>

using namespace tegu;
using Role = Message::MessageRole;

class TestMessageList : public QObject, tegu::test::AppStateHarness {
    Q_OBJECT

    // The engine's streaming state as the list sees it.
    struct Engine {
        std::optional<QUuid> streamingId;
        QString content;
        QStringList sent;
        MessageListController::Streaming hooks()
        {
            return {[this] { return streamingId; }, [this] { return content; },
                    [this](std::optional<QUuid> id, const QString& text) {
                        streamingId = id;
                        content = text;
                    },
                    [this](const QString& text) { sent << text; }};
        }
    };

    // in the session's order: the rows are the newest first
    static QStringList roles(const MessageListController& list)
    {
        QStringList out;
        for (int r = list.rowCount() - 1; r >= 0; --r)
            out << list.data(list.index(r), MessageListController::RoleRole).toString();
        return out;
    }

private slots:
    void visibility_data()
    {
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("actions"); // -1: absent
        QTest::addColumn<bool>("debug");
        QTest::addColumn<bool>("shown");
        QTest::newRow("assistant") << int(Role::assistant) << -1 << false << true;
        QTest::newRow("system") << int(Role::system) << -1 << false << true;
        QTest::newRow("tool hidden") << int(Role::tool) << -1 << false << false;
        QTest::newRow("tool with empty actions hidden") << int(Role::tool) << 0 << false << false;
        QTest::newRow("tool with actions") << int(Role::tool) << 1 << false << true;
        QTest::newRow("tool in debug") << int(Role::tool) << -1 << true << true;
    }
    void visibility()
    {
        QFETCH(int, role);
        QFETCH(int, actions);
        QFETCH(bool, debug);
        QFETCH(bool, shown);
        Message m = test::message(Role(role), "x");
        if (actions >= 0)
            m.actions = QList<ActionExecution>(actions);
        QCOMPARE(MessageListController::isMessageVisible(m, debug), shown);
    }

    // An answer streamed in many pieces: its rows are cut from a text of the list's own, which
    // takes what each piece adds, so that a piece appended to the engine's text copies nothing
    // the list holds (a new buffer only now and then, as its room runs out); each row of it is
    // handed its own piece as its streamed text, the newest row the newest end.
    void aStreamedAnswerGrowsWithoutWholeCopies()
    {
        auto s1 = test::session("a", {test::message(Role::user, "q")});
        AppState& s = stateWithSessions({s1}, true);
        Engine engine;
        MessageListController list(s, engine.hooks());
        s.addMessage(Role::assistant, "", std::nullopt, true);
        engine.streamingId = s.currentSession()->messages.last().id;
        list.streamingChanged();
        constexpr int kPieces = 3000;
        int newBuffers = 0;
        for (int i = 0; i < kPieces; ++i) {
            const QString more = QStringLiteral("%1Paragraph %2 of the streamed answer.").arg(i > 0 ? "\n\n" : "").arg(i);
            const QChar* before = engine.content.constData();
            engine.content += more;
            newBuffers += i > 0 && engine.content.constData() != before;
            s.appendToLastMessage(s1.id, more);
            list.streamingChanged();
        }
        QVERIFY2(newBuffers * 10 < kPieces, qPrintable(QStringLiteral("%1 of %2 pieces").arg(newBuffers).arg(kPieces)));
        QVERIFY(list.rowCount() > 10);
        const QString newest = list.data(list.index(0), MessageListController::StreamingContentRole).toString();
        QCOMPARE(newest, list.data(list.index(0), MessageListController::PieceTextRole).toString());
        QVERIFY(newest.endsWith(QStringLiteral("Paragraph %1 of the streamed answer.").arg(kPieces - 1)));
        QVERIFY2(newest.size() <= 2 * markdown_pieces::kPieceChars, qPrintable(QString::number(newest.size())));
        const QString first = list.data(list.index(list.rowCount() - 2), MessageListController::StreamingContentRole).toString();
        QVERIFY(first.startsWith(QStringLiteral("Paragraph 0 of")));
    }

    void rowsFollowTheSessionRowByRow()
    {
        auto s1 = test::session("a", {test::message(Role::user, "q"), test::message(Role::tool, "t"),
                                      test::message(Role::assistant, "a")});
        AppState& s = stateWithSessions({s1}, true);
        Engine engine;
        MessageListController list(s, engine.hooks());
        QAbstractItemModelTester tester(&list, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(roles(list), (QStringList{"user", "assistant"}));
        QVERIFY(list.hasMessages());
        // the debug mode shows the tool message in its place, and hides it again
        s.setContentRenderMode(ContentRenderMode::debug);
        QCOMPARE(roles(list), (QStringList{"user", "tool", "assistant"}));
        s.setContentRenderMode(ContentRenderMode::markdown);
        QCOMPARE(roles(list), (QStringList{"user", "assistant"}));

        // a new message is one inserted row, the first, and the list scrolls to it
        QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
        QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
        QSignalSpy scrolls(&list, &MessageListController::scrollToRow);
        s.addMessage(Role::assistant, "", std::nullopt, true);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.first().at(1).toInt(), 0);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(scrolls.count(), 1);
        QCOMPARE(scrolls.first().first().toInt(), 0);

        // a streamed chunk redraws only its own row and does not scroll
        const QUuid streaming = s.currentSession()->messages.last().id;
        engine.streamingId = streaming;
        engine.content = "partial";
        list.streamingChanged();
        QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
        s.appendToLastMessage(s1.id, "chunk");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 0);
        QCOMPARE(changed.first().at(1).toModelIndex().row(), 0);
        QCOMPARE(scrolls.count(), 1);
        // only that row gets the streamed text
        QCOMPARE(list.data(list.index(0), MessageListController::StreamingContentRole).toString(), QStringLiteral("partial"));
        QVERIFY(!list.data(list.index(2), MessageListController::StreamingContentRole).isValid());
        QCOMPARE(list.data(list.index(0), MessageListController::TextRole).toString(), QStringLiteral("partial"));
        // the row's message is the session's message as it now stands, by value and by handle
        const Message rowMessage = list.data(list.index(0), MessageListController::MessageRole).value<Message>();
        QCOMPARE(rowMessage.id, streaming);
        QCOMPARE(rowMessage.content, QStringLiteral("chunk"));
        for (int row = 0; row < list.rowCount(); ++row) {
            const auto handle = list.data(list.index(row), MessageListController::MessageHandleRole).value<MessageHandle>();
            QVERIFY(handle.message());
            QCOMPARE(handle.message()->id.toString(QUuid::WithoutBraces).toUpper(), list.keys().at(row));
        }

        // a hidden last message scrolls nowhere
        s.addMessage(Role::tool, "quiet");
        QCOMPARE(scrolls.last().first().toInt(), -1);
    }

    void rowActionsByRole()
    {
        auto s1 = test::session("a", {test::message(Role::user, "q"), test::message(Role::assistant, "a"),
                                      test::message(Role::system, "s")});
        AppState& s = stateWithSessions({s1}, true);
        Engine engine;
        MessageListController list(s, engine.hooks());
        // rows newest first
        const auto flag = [&](int row, int role) { return list.data(list.index(row), role).toBool(); };
        QVERIFY(flag(2, MessageListController::CanRegenerateRole) && flag(2, MessageListController::CanEditRole));
        QVERIFY(flag(1, MessageListController::CanRegenerateRole) && !flag(1, MessageListController::CanEditRole));
        QVERIFY(!flag(0, MessageListController::CanRegenerateRole) && !flag(0, MessageListController::CanEditRole));
    }

    void sessionChangeHandsOverTheStreamingState()
    {
        Message loading = test::message(Role::assistant, "");
        loading.isLoading = true;
        auto busy = test::session("busy", {test::message(Role::user, "q"), loading});
        auto idle = test::session("idle", {test::message(Role::user, "q")});
        auto empty = test::session("empty");
        AppState& s = stateWithSessions({idle, busy, empty}, true);
        Engine engine;
        engine.streamingId = QUuid::createUuid();
        engine.content = "old";
        MessageListController list(s, engine.hooks());
        QSignalSpy scrolls(&list, &MessageListController::scrollToRow);
        s.setCurrentSessionId(busy.id);
        QCOMPARE(engine.streamingId, std::optional<QUuid>(loading.id));
        QCOMPARE(engine.content, QString());
        QCOMPARE(scrolls.count(), 1); // 1 message before, 2 now
        s.setCurrentSessionId(idle.id);
        QVERIFY(!engine.streamingId);
        s.setCurrentSessionId(empty.id);
        QVERIFY(!list.hasMessages());
        s.setCurrentSessionId(std::nullopt);
        QVERIFY(!list.hasMessages());
        QCOMPARE(list.rowCount(), 0);
    }

    // A session that becomes current opens at its newest row, whatever its count; a search
    // hit's session opens at the hit instead.
    void aSwitchShowsTheNewestOrTheHit()
    {
        auto a = test::session("a", {test::message(Role::user, "q1"), test::message(Role::assistant, "a1")});
        auto b = test::session("b", {test::message(Role::user, "q2"), test::message(Role::assistant, "a2")});
        AppState& s = stateWithSessions({a, b}, true);
        s.setCurrentSessionId(a.id);
        Engine engine;
        MessageListController list(s, engine.hooks());
        QSignalSpy scrolls(&list, &MessageListController::scrollToRow);
        QSignalSpy reveals(&list, &MessageListController::revealRow);
        s.setCurrentSessionId(b.id); // the same number of messages
        QCOMPARE(scrolls.count(), 1);
        QCOMPARE(scrolls.last().first().toInt(), 0); // the newest row

        // the hit named before its session is current is revealed once it is
        list.revealMessage(a.id, a.messages.first().id);
        QCOMPARE(reveals.count(), 0);
        s.setCurrentSessionId(a.id);
        QCOMPARE(reveals.count(), 1);
        QCOMPARE(reveals.last().first().toInt(), 1);
        QCOMPARE(scrolls.count(), 1);
        // a hit in the session already shown is revealed at once, and choosing that session
        // again (as the search sheet does) moves nothing and keeps its streamed text
        list.revealMessage(a.id, a.messages.last().id);
        QCOMPARE(reveals.count(), 2);
        QCOMPARE(reveals.last().first().toInt(), 0);
        engine.streamingId = a.messages.last().id;
        engine.content = "streamed";
        s.setCurrentSessionId(a.id);
        QCOMPARE(scrolls.count(), 1);
        QCOMPARE(engine.content, QStringLiteral("streamed"));
        // later switches open at the newest rows again
        s.setCurrentSessionId(b.id);
        QCOMPARE(scrolls.count(), 2);
        QCOMPARE(reveals.count(), 2);
    }

    // A code block streamed in after a few thousand characters of text goes on over pieces:
    // the row of its first part, which counts the block's lines, is told at every chunk and
    // counts the lines so far.
    void aStreamedCodeBlockCountsItsLinesOnItsFirstPart()
    {
        Message loading = test::message(Role::assistant, "");
        loading.isLoading = true;
        AppState& s = stateWithSessions({test::session("busy", {test::message(Role::user, "q"), loading})}, true);
        Engine engine;
        MessageListController list(s, engine.hooks());
        engine.streamingId = loading.id;
        const QString key = loading.id.toString(QUuid::WithoutBraces).toUpper();
        QString text = QStringLiteral("A paragraph of the answer, in words.\n\n").repeated(150) + QStringLiteral("```cpp\n");
        QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
        int checked = 0;
        for (int line = 1; line <= 2000; ++line) {
            text += QStringLiteral("int v%1 = %1;\n").arg(line);
            if (line % 50 != 0)
                continue;
            engine.content = text;
            changed.clear();
            list.streamingChanged();
            const QList<markdown_pieces::Piece> cut = markdown_pieces::split(text);
            qsizetype first = -1;
            for (qsizetype k = 0; k < cut.size(); ++k)
                if (cut.at(k).codeGoesOn && !cut.at(k).continuesCode)
                    first = k;
            if (first < 0)
                continue;
            QVERIFY(first > 0);
            const int row = int(list.keys().indexOf(key + QLatin1Char(':') + QString::number(first)));
            QVERIFY(row >= 0);
            QCOMPARE(list.data(list.index(row), MessageListController::CodeLinesRole).toInt(), line);
            bool told = false;
            for (const QList<QVariant>& args : changed)
                told = told || (args.at(0).toModelIndex().row() <= row && row <= args.at(1).toModelIndex().row());
            QVERIFY2(told, qPrintable(QStringLiteral("not told at line %1").arg(line)));
            ++checked;
        }
        QVERIFY2(checked > 20, qPrintable(QString::number(checked)));
    }

    // An answer whose cut would hold the window (megabytes, or one line of them) is cut on a
    // worker: its rows are at once those of its first part, then all of its pieces, each drawing
    // what the whole text's cut gives it.
    void aLongAnswerIsCutOnAWorker_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("one line of 20 MB") << QStringLiteral("word ").repeated(4'000'000) + QStringLiteral("the end");
        QTest::newRow("5 MB of paragraphs")
            << QStringLiteral("A paragraph of the answer, in **plain** words.\n\n").repeated(100'000) + QStringLiteral("the end");
    }
    void aLongAnswerIsCutOnAWorker()
    {
        QFETCH(QString, text);
        const Message answer = test::message(Role::assistant, text);
        AppState& s = stateWithSessions({test::session("long", {test::message(Role::user, "q"), answer})}, true);
        Engine engine;
        const QString key = answer.id.toString(QUuid::WithoutBraces).toUpper();
        const QList<markdown_pieces::Piece> whole = markdown_pieces::split(text);
        MessageListController list(s, engine.hooks());
        const auto answerRows = [&] {
            return std::count_if(list.keys().cbegin(), list.keys().cend(), [&](const QString& k) { return k.startsWith(key); });
        };
        QVERIFY(answerRows() >= 1);
        QVERIFY2(answerRows() < whole.size(), qPrintable(QStringLiteral("%1 rows at once").arg(answerRows())));
        QTRY_COMPARE_WITH_TIMEOUT(answerRows(), whole.size(), 60000);
        for (const qsizetype k : {qsizetype(0), qsizetype(1), whole.size() / 2, whole.size() - 1}) {
            const int row = int(list.keys().indexOf(k == 0 ? key : key + QLatin1Char(':') + QString::number(k)));
            QVERIFY(row >= 0);
            QCOMPARE(list.data(list.index(row), MessageListController::PieceTextRole).toString(),
                     markdown_pieces::pieceText(text, whole.at(k)));
        }
        QVERIFY(list.data(list.index(0), MessageListController::PieceTextRole).toString().endsWith(QStringLiteral("the end")));
    }

    void quickPrompts()
    {
        AppState& s = stateWithSessions({test::session("e")}, true);
        Engine engine;
        MessageListController list(s, engine.hooks());
        QCOMPARE(list.quickPrompts(), (QStringList{"找几条今天的科技新闻", "讲个笑话", "去微博截个图"}));
        list.sendQuickPrompt("讲个笑话");
        QCOMPARE(engine.sent, QStringList{"讲个笑话"});
        s.setIsSwitchingSession(true);
        QVERIFY(list.switching());
    }
};

TEGU_TEST_MAIN(TestMessageList)
#include "test_message_list.moc"
