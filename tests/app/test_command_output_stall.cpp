// A command printing megabytes in the application's window: the model's call runs through the
// real engine, dispatcher and executor into the shown card, and the main thread keeps turning
// its events the whole time; what the session keeps of the output is its bounded end; a quit
// while a command still floods its output is handled at once and keeps what it printed.

#include "common/busy_limit.h"
#include "common/command_round.h"
#include "common/qt_warnings.h"
#include "common/test_main.h"

#include "common/quick_items.h"

#include "state/json_codec.h"
#include "state/save_policy.h"
#include "state/tools_config.h"
#include "tools/dispatch/tool_dispatcher.h"
#include "views/message/tool_call_card_model.h"
#include "tools/executors/command_executor.h"
#include "tools/tool_services.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::test;

namespace {
// Longer than any stretch the window's own work takes (the first draw of a new kind of card
// compiles its shaders on the software renderer: up to a second here under load), far shorter
// than laying out or copying megabytes (tens of seconds).
constexpr qint64 kLongestStallMs = busyLimitMs(2000);
const QString kCutNote = QStringLiteral("[输出过长，只保留最后 30000 个字符]\n");
} // namespace

class TestCommandOutputStall : public QObject {
    Q_OBJECT

    // Sends the user's message and waits for the model's last answer, the main thread's longest
    // stall meanwhile bounded.
    static bool roundAnsweredWithoutStall(CommandRound& round)
    {
        MainThreadProbe probe;
        probe.start();
        round.send();
        const bool answered = QTest::qWaitFor([&] { return round.answered(); }, 120000);
        probe.stop();
        qInfo() << "longest stall" << probe.longestStallMs() << "ms, of the main thread's own time"
                << probe.longestOwnMs() << "ms";
        return answered && probe.longestOwnMs() < kLongestStallMs;
    }

private slots:
    void initTestCase() { failOnQtWarnings(); }

    void megabytesOfOutputKeepTheWindowTurning()
    {
        CommandRound round(QStringLiteral("seq 1 300000")); // 2.1 MB
        QVERIFY(round.ready);
        QVERIFY(roundAnsweredWithoutStall(round));

        // the session keeps the end the model got
        const QString output = round.storedOutput();
        QVERIFY2(output.startsWith(kCutNote), qPrintable(output.left(60)));
        QVERIFY(output.endsWith(QStringLiteral("\n299999\n300000\n")));
        QCOMPARE(output.size(), kCutNote.size() + CommandExecutor::kMaxToolOutput);
        QCOMPARE(round.server.requests().size(), 2);
        const QJsonArray sent = round.server.requests().at(1).json().value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.last().toObject().value(QStringLiteral("content")).toString(),
                 QStringLiteral("命令执行成功:\n") + output);
    }

    // A tool answering with an error of megabytes, and a model sending arguments of megabytes:
    // the card shows both cut, the record keeps them whole, and neither stalls the window.
    void megabytesOfErrorAndArguments_data()
    {
        QTest::addColumn<int>("errorBytes");
        QTest::addColumn<int>("queryBytes");
        QTest::newRow("error of 10 MB") << 10'000'000 << 10;
        QTest::newRow("arguments of 10 MB") << 10 << 10'000'000;
    }

    void megabytesOfErrorAndArguments()
    {
        QFETCH(int, errorBytes);
        QFETCH(int, queryBytes);
        const QString error = QStringLiteral("MCP 工具调用失败: ") + QString(errorBytes, QLatin1Char('e'));
        const QString query = QString(queryBytes, QLatin1Char('q'));
        // the tool answers after a moment, while its card is shown loading
        ToolUtils::ScopedExecutorOverride tool(QStringLiteral("web_search"), [error](const ToolCallContext& context) {
            QTimer::singleShot(300, [reporter = context.reporter, error] { reporter.reportFailure(error); });
        });
        const QString arguments = QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("query"), query}})
                                                        .toJson(QJsonDocument::Compact));
        CommandRound round(QStringLiteral("web_search"), arguments, QStringLiteral("web-search"));
        QVERIFY(round.ready);
        QVERIFY(roundAnsweredWithoutStall(round));
        // the record keeps the start, the model got the whole error and its arguments back
        const std::optional<Message::ToolCallInfo> record = round.record();
        QVERIFY(record);
        QCOMPARE(record->error, boundedToolRecordText(error));
        QCOMPARE(record->query, boundedToolRecordText(query));
        // arguments too long for the record are kept only in the model's call, sent back whole
        QCOMPARE(record->args, queryBytes > kMaxToolRecordText ? std::nullopt : std::optional(arguments));
        QCOMPARE(round.server.requests().size(), 2);
        const QJsonArray sent = round.server.requests().at(1).json().value(QStringLiteral("messages")).toArray();
        QCOMPARE(sent.last().toObject().value(QStringLiteral("content")).toString(), error);
        const QJsonObject asked = sent.at(sent.size() - 2).toObject();
        const QString sentArguments = asked.value(QStringLiteral("tool_calls")).toArray().first().toObject()
                                      .value(QStringLiteral("function")).toObject().value(QStringLiteral("arguments")).toString();
        QCOMPARE(QJsonDocument::fromJson(sentArguments.toUtf8()).object().value(QStringLiteral("query")).toString(), query);
        // the card's error line in the window
        QQuickItem* row = findItem(round.app->mainWindow()->contentItem(), QStringLiteral("errorRow"));
        QVERIFY(row && row->isVisible());
        const QString shown = findItem(row, QStringLiteral("errorText"))->property("text").toString();
        QVERIFY2(shown.size() < 2 * ToolCallCardModel::kMaxShownCharacters, qPrintable(QString::number(shown.size())));
        QVERIFY(shown.startsWith(QStringLiteral("网络搜索执行失败: MCP 工具调用失败: ")));
    }

    // The quit while a command prints without end: the loop gets to it at once, the executor's
    // part of the quit ends the command and the session, saved, holds the end of what it printed.
    void quitWhileACommandFloods()
    {
        CommandRound round(QStringLiteral("seq 1 1000000000"));
        QVERIFY(round.ready);
        MainThreadProbe probe;
        probe.start();
        round.send();
        QVERIFY(QTest::qWaitFor([&] { return round.storedOutput().size() > CommandExecutor::kMaxToolOutput; }, 60000));
        QTest::qWait(1000);
        probe.stop();
        QVERIFY2(probe.longestOwnMs() < kLongestStallMs, qPrintable(QString::number(probe.longestOwnMs())));
        QCOMPARE(CommandExecutor::shared().runningCommands().size(), 1);

        // the quit as the application's loop receives it, then its steps
        QElapsedTimer quit;
        quit.start();
        qint64 handledAfterMs = -1;
        QEventLoop loop;
        QMetaObject::invokeMethod(
            &loop,
            [&] {
                handledAfterMs = quit.elapsed();
                ToolServices::uninstall();
                round.state->savePolicy().flush();
                round.store->flush();
                loop.quit();
            },
            Qt::QueuedConnection);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY2(handledAfterMs >= 0 && handledAfterMs < kLongestStallMs, qPrintable(QString::number(handledAfterMs)));
        QVERIFY2(quit.elapsed() < 3000, qPrintable(QString::number(quit.elapsed())));
        QVERIFY(CommandExecutor::shared().runningCommands().isEmpty());

        // what the store holds of the record: the end of the output, bounded
        const auto stored = json::decodeList<ChatSession>(*round.store->data(QStringLiteral("chatSessions")));
        QVERIFY(stored.isOk());
        QString output;
        for (const Message& m : stored.value().first().messages)
            for (const Message::ToolCallInfo& c : m.toolCalls.value_or(QList<Message::ToolCallInfo>{}))
                output = c.infos ? c.infos->value(QStringLiteral("output")) : output;
        QVERIFY2(output.startsWith(kCutNote), qPrintable(output.left(60)));
        QCOMPARE(output.size(), kCutNote.size() + CommandExecutor::kMaxToolOutput);
        // lines of the flood's late part, in order
        const QStringList lines = output.mid(kCutNote.size()).split(QLatin1Char('\n'));
        QVERIFY(lines.size() > 100);
        QCOMPARE(lines.at(50).toLongLong(), lines.at(49).toLongLong() + 1);
        QVERIFY(lines.at(50).toLongLong() > 10000);
    }
};

TEGU_TEST_GUI_MAIN(TestCommandOutputStall)
#include "test_command_output_stall.moc"
