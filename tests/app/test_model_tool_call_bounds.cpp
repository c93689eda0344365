// Tool calls no window should take in whole, asked for by a loopback model through the real
// application (window, engine, dispatcher): a tool name or a call id of megabytes, and more
// calls in one answer than may run (arguments of tens of megabytes: test_large_arguments_restart). The main thread keeps turning,
// the cards show what they show cut, the model's calls are each answered under their own ids,
// and the conversation goes on.

#include "common/busy_limit.h"
#include "common/command_round.h"
#include "common/qt_warnings.h"
#include "common/quick_items.h"
#include "common/test_main.h"

#include "conversation/conversation_engine.h"
#include "model_client/api_response.h"
#include "state/save_policy.h"
#include "tools/dispatch/tool_dispatcher.h"
#include "views/message/tool_call_card_model.h"

#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <atomic>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {
// Longer than any stretch the window's own work takes (the first draw of a new kind of card
// compiles its shaders on the software renderer), far shorter than laying out megabytes.
constexpr qint64 kLongestStallMs = busyLimitMs(2000);

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

// The messages of a request the model received.
QJsonArray sentMessages(const RecordedRequest& r) { return r.json().value(QStringLiteral("messages")).toArray(); }
} // namespace

class TestModelToolCallBounds : public QObject {
    Q_OBJECT

    // Sends the user's message and waits for the model's last answer, the main thread's longest
    // stretch of its own work meanwhile bounded.
    static bool answeredWithoutStall(CommandRound& round, qint64 longestMs = kLongestStallMs, int timeoutMs = 120000)
    {
        MainThreadProbe probe;
        probe.start();
        round.send();
        const bool answered = QTest::qWaitFor([&] { return round.answered(); }, timeoutMs);
        probe.stop();
        qInfo() << "answered" << answered << "longest stall" << probe.longestStallMs()
                << "ms, of the main thread's own time" << probe.longestOwnMs() << "ms";
        return answered && probe.longestOwnMs() < longestMs;
    }

private slots:
    void initTestCase() { failOnQtWarnings(); }

    // A call of an unknown tool whose name or id is megabytes: the card shows the name cut, the
    // record and the store hold it bounded, and the model gets its call answered under the id
    // its call is echoed with, without megabytes sent back.
    void megabytesOfNameOrId_data()
    {
        QTest::addColumn<int>("nameChars");
        QTest::addColumn<int>("idChars");
        QTest::newRow("name of 1 MB") << 1'000'000 << 0;
        QTest::newRow("name of 10 MB") << 10'000'000 << 0;
        QTest::newRow("id of 10 MB") << 0 << 10'000'000;
    }

    void megabytesOfNameOrId()
    {
        QFETCH(int, nameChars);
        QFETCH(int, idChars);
        const QString name = nameChars > 0 ? QString(nameChars, QLatin1Char('n')) : QStringLiteral("no_such_tool");
        const QString id = idChars > 0 ? QString(idChars, QLatin1Char('i')) : CommandRound::kCallId;
        CommandRound round(name, QStringLiteral("{}"), QStringLiteral("web-search"), id);
        QVERIFY(round.ready);
        // the test's own server encodes the megabytes on this thread too: the bound tells a
        // layout of the whole name (minutes) from that
        QVERIFY(answeredWithoutStall(round, busyLimitMs(5000)));

        // the card's error line names the tool, cut
        QQuickItem* row = findItem(round.app->mainWindow()->contentItem(), QStringLiteral("errorRow"));
        QVERIFY(row && row->isVisible());
        const QString shown = findItem(row, QStringLiteral("errorText"))->property("text").toString();
        QVERIFY2(shown.size() < 3 * ToolCallCardModel::kMaxShownCharacters, qPrintable(QString::number(shown.size())));
        QVERIFY2(shown.startsWith(name.left(100)), qPrintable(shown.left(120)));

        // the record keeps a bounded name
        const std::optional<Message::ToolCallInfo> record = round.record();
        QVERIFY(record);
        QVERIFY(record->toolName.startsWith(name.left(100)));
        QVERIFY2(record->toolName.size() <= APIResponse::kMaxToolNameChars + 3, qPrintable(QString::number(record->toolName.size())));

        // the model: its call and the answer pair, and nothing of megabytes goes back
        QCOMPARE(round.server.requests().size(), 2);
        const RecordedRequest& next = round.server.requests().at(1);
        QVERIFY2(next.body.size() < 100'000, qPrintable(QString::number(next.body.size())));
        const QJsonArray sent = sentMessages(next);
        const QJsonObject answer = sent.last().toObject();
        const QJsonObject asked = sent.at(sent.size() - 2).toObject();
        const QJsonArray calls = asked.value(QStringLiteral("tool_calls")).toArray();
        QCOMPARE(calls.size(), 1);
        const QString echoedId = calls.first().toObject().value(QStringLiteral("id")).toString();
        QVERIFY(!echoedId.isEmpty());
        QCOMPARE(answer.value(QStringLiteral("role")).toString(), QStringLiteral("tool"));
        QCOMPARE(answer.value(QStringLiteral("tool_call_id")).toString(), echoedId);
        QVERIFY2(answer.value(QStringLiteral("content")).toString().endsWith(QStringLiteral("工具不存在")),
                 qPrintable(answer.value(QStringLiteral("content")).toString().right(40)));
        if (idChars == 0)
            QCOMPARE(echoedId, id); // an id of a usual size goes back as it came

        // what the store holds of the session is bounded too
        round.state->savePolicy().flush();
        round.store->flush();
        const std::optional<QByteArray> stored = round.store->data(QStringLiteral("chatSessions"));
        QVERIFY(stored);
        QVERIFY2(stored->size() < 200'000, qPrintable(QString::number(stored->size())));
    }

    // An answer calling more tools than may run: the calls past the limit run nothing and get
    // no card; the message says so, and the model gets every call answered, those past the
    // limit as refused.
    void callsPastTheLimitAreRefusedAndTold_data()
    {
        QTest::addColumn<int>("calls");
        QTest::newRow("130 calls") << 130;
        QTest::newRow("128 calls") << 128;
        QTest::newRow("2,000 calls") << 2000;
    }

    void callsPastTheLimitAreRefusedAndTold()
    {
        QFETCH(int, calls);
        const int limit = int(APIResponse::kMaxToolCalls);
        auto ran = std::make_shared<std::atomic<int>>(0);
        ToolUtils::ScopedExecutorOverride tool(QStringLiteral("web_search"), [ran](const ToolCallContext& context) {
            ++*ran;
            context.reporter.reportFailure(QStringLiteral("没有找到结果"));
        });
        CommandRound round(QStringLiteral("web_search"), QStringLiteral("{}"), QStringLiteral("web-search"));
        QVERIFY(round.ready);
        round.state->setMaxCallDepth(10 * calls); // each tool message counts towards the depth
        round.server.answerWith([calls](const RecordedRequest& r) {
            const QJsonArray sent = sentMessages(r);
            if (sent.last().toObject().value(QStringLiteral("role")).toString() == QLatin1String("tool"))
                return ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{QStringLiteral("content"), CommandRound::kDone}})});
            QList<QJsonObject> events;
            for (int i = 0; i < calls; ++i)
                events << ScriptedReply::toolCallChunk(i, QStringLiteral("call_%1").arg(i), QStringLiteral("web_search"),
                                                       compact(QJsonObject{{QStringLiteral("query"), QString::number(i)}}));
            return ScriptedReply::sse(events);
        });
        // the 128 cards are made in one go (a few ms each, seconds under load)
        QVERIFY(answeredWithoutStall(round, busyLimitMs(8000)));

        // the calls that ran, their cards, and the message's notice
        QCOMPARE(ran->load(), std::min(calls, limit));
        const QList<Message>& messages = round.chat().messages;
        const auto isAsking = [](const Message& m) { return m.toolCalls && !m.toolCalls->isEmpty(); };
        const auto found = std::find_if(messages.cbegin(), messages.cend(), isAsking);
        QVERIFY(found != messages.cend());
        const Message& asking = *found;
        QCOMPARE(asking.toolCalls.value_or(QList<Message::ToolCallInfo>()).size(), std::min(calls, limit));
        QQuickItem* content = round.app->mainWindow()->contentItem();
        QVERIFY(QTest::qWaitFor([&] { return findItem(content, QStringLiteral("toolCallCard_%1").arg(std::min(calls, limit) - 1)); }, 10000));
        QVERIFY(!findItem(content, QStringLiteral("toolCallCard_%1").arg(limit)));
        if (calls > limit) {
            QCOMPARE(asking.displayMsg.value_or(QString()), ConversationEngine::refusedCallsNotice(calls, calls - limit));
            QVERIFY(findShownText(content, *asking.displayMsg));
        } else {
            QVERIFY(!asking.displayMsg);
            QVERIFY(shownItems(content, QStringLiteral("noticeOnly")).isEmpty());
        }

        // the model: every call it asked for echoed and answered once under its id, in order
        QCOMPARE(round.server.requests().size(), 2);
        const QJsonArray sent = sentMessages(round.server.requests().at(1));
        qsizetype at = -1;
        for (qsizetype i = 0; i < sent.size(); ++i)
            if (sent.at(i).toObject().contains(QStringLiteral("tool_calls")))
                at = i;
        QVERIFY(at >= 0);
        const QJsonArray echoed = sent.at(at).toObject().value(QStringLiteral("tool_calls")).toArray();
        QCOMPARE(echoed.size(), calls);
        QCOMPARE(sent.size() - 1 - at, calls);
        for (int i = 0; i < calls; ++i) {
            const QJsonObject answer = sent.at(at + 1 + i).toObject();
            QCOMPARE(echoed.at(i).toObject().value(QStringLiteral("id")).toString(), QStringLiteral("call_%1").arg(i));
            QCOMPARE(answer.value(QStringLiteral("tool_call_id")).toString(), QStringLiteral("call_%1").arg(i));
            QCOMPARE(answer.value(QStringLiteral("content")).toString(),
                     i < limit ? QStringLiteral("没有找到结果") : ConversationEngine::kRefusedOverLimit);
        }
    }
};

TEGU_TEST_GUI_MAIN(TestModelToolCallBounds)
#include "test_model_tool_call_bounds.moc"
