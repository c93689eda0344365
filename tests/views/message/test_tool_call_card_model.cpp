// The tool-call card without a window: its texts by tool and state, and the running
// command's control on a fake clock and a fake process table.

#include "common/test_main.h"
#include "message_test_support.h"
#include "views/message/tool_call_card_model.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace tegu;
using CS = Message::ToolCallInfo::ConfirmationState;

namespace {
// Each record gets a fresh random id, so two records built here differ even with the same tool and
// query; tests that need the same call again copy the record instead of building another.
Message::ToolCallInfo call(const QString& name, const QString& query = QStringLiteral("q"))
{
    Message::ToolCallInfo c;
    c.id = QUuid::createUuid();
    c.toolName = name;
    c.query = query;
    return c;
}

// A command the executor launched `ago` seconds before the clock's now.
Message::ToolCallInfo runningCommand(const test::FakeClock& clock, double ago, bool waiting = true)
{
    // The start time is stored as text with three decimals because infos maps strings to strings.
    // With the clock at 1000 and ago at 2.9 it becomes "997.100". The pid is given both as a
    // number and inside infos.
    Message::ToolCallInfo c = call(QStringLiteral("命令执行"), QStringLiteral("make"));
    c.isLoading = true;
    c.processId = 4242;
    c.infos = QMap<QString, QString>{{"pid", "4242"}, {"messageid", "call_1"},
                                     {"startTime", QString::number(clock.now - ago, 'f', 3)},
                                     {"cmd", "make"}, {"status", "running"}, {"output", ""},
                                     {"waitingForCompletion", waiting ? "true" : "false"}};
    return c;
}

// Reads the record carried by emission i of a signal whose argument is a QVariant. The inner
// value<QVariant>() yields the record's variant whether or not the spy wrapped it once more. at(i)
// asserts on a missing emission, so callers check the spy's size first.
Message::ToolCallInfo recordOf(const QSignalSpy& spy, int i = 0)
{
    return spy.at(i).at(0).value<QVariant>().value<Message::ToolCallInfo>();
}
} // namespace

// Qt Test runs each private slot as a test, and a slot named with _data fills the table for its
// namesake, which then runs once per row. Every test builds its own model, clock and process
// table, so no state passes from one to the next.
class TestToolCallCardModel : public QObject {
    Q_OBJECT

private slots:
    void verbs_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("loading");
        QTest::addColumn<QString>("finished");
        QTest::addColumn<QString>("failed");
        QTest::newRow("page content") << "网页内容获取" << "正在浏览内容" << "内容获取完成" << "内容获取失败";
        QTest::newRow("screenshot") << "网页截图" << "正在截图" << "截图完成" << "截图失败";
        QTest::newRow("notification") << "系统消息提示" << "正在提示" << "已提示" << "提示失败";
        // The loading verb is special for this tool, but the other two follow the general pattern
        // of tool name plus suffix. The name already ends in 执行, so adding 执行失败 doubles the word,
        // and that doubled text is what the row expects.
        QTest::newRow("command") << "命令执行" << "正在执行命令" << "命令执行已完成" << "命令执行执行失败";
        QTest::newRow("any other") << "网络搜索" << "正在处理" << "网络搜索已完成" << "网络搜索执行失败";
    }

    void verbs()
    {
        QFETCH(QString, tool);
        QFETCH(QString, loading);
        QFETCH(QString, finished);
        QFETCH(QString, failed);
        QCOMPARE(ToolCallCardModel::loadingVerb(tool), loading);
        QCOMPARE(ToolCallCardModel::finishedVerb(tool), finished);
        QCOMPARE(ToolCallCardModel::failedVerb(tool), failed);
        // The same failure verb must also head the text of a card that holds an error: verb,
        // colon, blank, then the record's own error message.
        ToolCallCardModel card;
        Message::ToolCallInfo c = call(tool, QStringLiteral("x"));
        c.error = QStringLiteral("超时");
        card.setToolCall(c);
        QCOMPARE(card.errorText(), failed + QStringLiteral(": 超时"));
    }

    void loadingLabelCut_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("detail");
        // "正在处理 \"" + query + "\"": 7 characters around the query.
        QTest::newRow("30 characters whole") << QString(23, 'a') << "正在处理 \"" + QString(23, 'a') + "\"" << false;
        // Six characters stand before the query, so 6 + 24 fills the limit of 30 and the closing
        // quote is the one that no longer fits. "..." takes its place, and the cut makes the
        // detail button appear.
        QTest::newRow("31 characters cut") << QString(24, 'a') << "正在处理 \"" + QString(24, 'a') + "..." << true;
        // The thumb with its skin tone takes four UTF-16 units but counts as one character: 1 + 22
        // + 7 = 30, so nothing is cut. Counting with QString::size() would give 33 and cut the
        // label.
        QTest::newRow("emoji count once") << QString(23, 'a').replace(0, 1, "👍🏽") << "正在处理 \"👍🏽" + QString(22, 'a') + "\"" << false;
    }

    void loadingLabelCut()
    {
        QFETCH(QString, query);
        QFETCH(QString, shown);
        QFETCH(bool, detail);
        ToolCallCardModel card;
        Message::ToolCallInfo c = call(QStringLiteral("网络搜索"), query);
        c.isLoading = true;
        card.setToolCall(c);
        QCOMPARE(card.statusRow(), QStringLiteral("loading"));
        QCOMPARE(card.loadingLabel(), shown);
        QCOMPARE(card.showsDetailButton(), detail);
        // Opening the detail works in every row, including those whose label is whole and which
        // show no button. The detail then holds the entire query with its closing quote.
        card.openLoadingDetail();
        QVERIFY(card.showLoadingDetail());
        QCOMPARE(card.loadingDetailText(), "正在处理 \"" + query + "\"");
    }

    void outputPreview_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("preview");
        QTest::newRow("one line") << "done" << "done";
        // There is output but no line with text in it, so the preview is the bare ellipsis and not
        // an empty string.
        QTest::newRow("only line breaks") << "\n\r\n" << "...";
        QTest::newRow("a, empty, b") << "a\n\nb" << "a...b";
        QTest::newRow("three lines") << "first\nsecond\nthird" << "first...third";
        // A line separator (U+2028) and a lone carriage return split lines just as "\n" does. Here
        // they give the three lines a, b and c, of which the first and last are shown.
        QTest::newRow("other line separators") << "a\u2028b\rc" << "a...c";
        QTest::newRow("20 characters whole") << QString(20, 'x') << QString(20, 'x');
        QTest::newRow("21 characters cut") << QString(21, 'x') << QString(20, 'x') + "...";
        // Empty lines at either end are passed over before the first and last line are chosen;
        // otherwise this preview would have nothing on either side of its dots.
        QTest::newRow("breaks around the lines") << "\r\n\na\nb\n\n" << "a...b";
        // The trailing break does not make a second line, so this follows the rule for a single
        // line: the first 20 characters and then the dots.
        QTest::newRow("one long line") << QString(100000, 'y') + "\n" << QString(20, 'y') + "...";
        QTest::newRow("a megabyte of lines") << "1\n" + QStringLiteral("line\n").repeated(200000) + "2\n" << "1...2";
    }

    void outputPreview()
    {
        QFETCH(QString, output);
        QFETCH(QString, preview);
        QCOMPARE(ToolCallCardModel::previewOfOutput(output), preview);
    }

    // A peer's or a model's text of megabytes (an MCP error, streamed arguments, a command's
    // output) is shown cut; the record the card holds keeps it whole.
    void longTextsAreShownCut_data()
    {
        QTest::addColumn<Message::ToolCallInfo>("record");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("expectedStart");
        QTest::addColumn<QString>("expectedEnd");
        // Four characters repeated 262,144 times make 1,048,576 characters, far above the limit
        // for shown text.
        const QString megabyte = QStringLiteral("错误信息").repeated(256 * 1024);
        const qsizetype max = ToolCallCardModel::kMaxShownCharacters;

        // The limit applies to the error message alone and the failure verb is put in front
        // afterwards. The expected end is therefore taken from the first max characters of the
        // message, which keeps the row right whatever point of the repeated four characters the
        // cut falls on.
        Message::ToolCallInfo failed = call("mcp_tool");
        failed.error = QStringLiteral("MCP 工具调用失败: ") + megabyte;
        QTest::newRow("error") << failed << "errorText" << "mcp_tool执行失败: MCP 工具调用失败: 错误信息"
                               << failed.error->left(max).right(4) + "...";

        // The query is cut before it is quoted, so the closing quote still follows the dots. This
        // differs from the short loading label, where the cut drops the quote.
        Message::ToolCallInfo arguments = call("mcp_tool", megabyte);
        arguments.isLoading = true;
        QTest::newRow("loading detail") << arguments << "detailText" << "正在处理 \"错误信息"
                                        << megabyte.left(max).right(4) + "...\"";
        // The row above already holds its own copy of the record, so changing the flag here
        // affects just the next row, where the same query appears in the finished call's label.
        arguments.isLoading = false;
        QTest::newRow("result label") << arguments << "resultLabel" << "mcp_tool已完成 \"错误信息"
                                      << megabyte.left(max).right(4) + "...\"";

        Message::ToolCallInfo results = call("网络搜索");
        // One search result serves two rows, with the long text as its title and as the tail of
        // its address, because each of the two is cut separately.
        results.results = QList<Message::SearchResult>{{megabyte, "d", "https://x/" + megabyte}};
        QTest::newRow("result title") << results << "resultTitle" << "错误信息" << megabyte.left(max).right(4) + "...";
        QTest::newRow("result address") << results << "resultURL" << "https://x/错误信息" << "...";

        // as a version that kept all of it stored it: the sheet shows its end
        Message::ToolCallInfo command = call("命令执行", "seq 1 2000000");
        // The numbers and their line breaks come to 14,888,896 characters. Command output is cut
        // at the front, unlike the other texts: a notice line opens what is shown and the last
        // lines, 1999999 and 2000000, must survive.
        QString output;
        for (int i = 1; i <= 2000000; ++i)
            output += QString::number(i) + QLatin1Char('\n');
        command.infos = QMap<QString, QString>{{"output", output}, {"status", "stopped"}};
        QTest::newRow("command output") << command << "outputText" << "[输出过长，只保留最后 30000 个字符]\n"
                                        << "1999999\n2000000\n";
    }

    void longTextsAreShownCut()
    {
        QFETCH(Message::ToolCallInfo, record);
        QFETCH(QString, property);
        QFETCH(QString, expectedStart);
        QFETCH(QString, expectedEnd);
        ToolCallCardModel card;
        // The clock starts before the record is set, so work done while taking the record in
        // counts against the time limit as well as work done when a text is read.
        QElapsedTimer timer;
        timer.start();
        card.setToolCall(record);
        QString shown;
        // The detail text needs the detail opened first, and the result texts sit in maps inside a
        // list, so these cases cannot go through the plain property read used for the rest.
        if (property == QLatin1String("detailText")) {
            QVERIFY(card.showsDetailButton());
            card.openLoadingDetail();
            shown = card.loadingDetailText();
        } else if (property == QLatin1String("resultTitle") || property == QLatin1String("resultURL")) {
            // value(0) on an empty list gives an invalid variant and so an empty map; a missing
            // result then fails the start check below and does not crash the test.
            const QVariantMap first = card.results().value(0).toMap();
            shown = first.value(property == QLatin1String("resultTitle") ? "title" : "url").toString();
        } else {
            shown = card.property(qPrintable(property)).toString();
        }
        // The 40 extra characters leave room for what is put around a cut text, such as the verb,
        // quotes and dots. Command output has its own bound: 30,000 kept characters plus up to 100
        // for the notice line.
        QVERIFY2(shown.size() <= ToolCallCardModel::kMaxShownCharacters + 40
                     || (property == QLatin1String("outputText") && shown.size() <= 30100),
                 qPrintable(QString::number(shown.size())));
        QVERIFY2(shown.startsWith(expectedStart), qPrintable(shown.left(60)));
        QVERIFY2(shown.endsWith(expectedEnd), qPrintable(shown.right(60)));
        // the card's texts are read at every change of the record: none costs by the text's size
        for (const char* name : {"statusRow", "loadingLabel", "showsDetailButton", "outputPreview", "errorText",
                                 "resultLabel", "results", "outputText", "screenshotLabel"})
            card.property(name);
        // The half second covers setting the record, the read above and one read of each property
        // in the loop. A property that walked or copied the whole megabytes several times over
        // would use it up.
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        // the record itself is kept whole
        QCOMPARE(card.toolCall(), record);
    }

    // The rows fix which state wins when a record qualifies for several. A new state has to be
    // placed in this order: loading comes before error, error before task, refusal before
    // screenshot, and the user's abort before error.
    void statusRow_data()
    {
        QTest::addColumn<Message::ToolCallInfo>("record");
        QTest::addColumn<QString>("row");
        Message::ToolCallInfo loadingWithError = call("网页截图");
        loadingWithError.isLoading = true;
        loadingWithError.error = QStringLiteral("x");
        QTest::newRow("loading wins over error") << loadingWithError << "loading";
        Message::ToolCallInfo error = call("网页截图");
        error.error = QStringLiteral("x");
        // A default TaskInfo is enough to make the record a task, since it is the presence of the
        // optional that counts and not its contents. The error still wins here.
        error.taskInfo = Message::ToolCallInfo::TaskInfo();
        QTest::newRow("error wins over task") << error << "error";
        Message::ToolCallInfo task = call("创建任务");
        task.taskInfo = Message::ToolCallInfo::TaskInfo();
        // Results on a created task do not turn its row into a plain result row.
        task.results = QList<Message::SearchResult>{{"t", "d", "u"}};
        QTest::newRow("task with results") << task << "task";
        QTest::newRow("plain result") << call("网络搜索") << "result";
        Message::ToolCallInfo shot = call("网页截图");
        shot.screenshotData = QStringLiteral("data:image/png;base64,AA");
        QTest::newRow("screenshot") << shot << "screenshot";
        // a refused call shows no success, whatever else its record holds
        Message::ToolCallInfo rejectedCommand = call("命令执行");
        rejectedCommand.confirmationState = Message::ToolCallInfo::ConfirmationState::rejected;
        QTest::newRow("rejected command") << rejectedCommand << "rejected";
        // The copy keeps its image data, so the row shows that a refusal hides a screenshot
        // already taken.
        Message::ToolCallInfo rejectedShot = shot;
        rejectedShot.confirmationState = Message::ToolCallInfo::ConfirmationState::rejected;
        QTest::newRow("rejected screenshot") << rejectedShot << "rejected";
        Message::ToolCallInfo waitingCommand = call("命令执行");
        waitingCommand.confirmationState = Message::ToolCallInfo::ConfirmationState::pending;
        QTest::newRow("command waiting for the user") << waitingCommand << "pending";
        Message::ToolCallInfo approvedCommand = call("命令执行");
        approvedCommand.confirmationState = Message::ToolCallInfo::ConfirmationState::approved;
        QTest::newRow("approved command") << approvedCommand << "result";
        Message::ToolCallInfo failedCommand = approvedCommand;
        failedCommand.error = QStringLiteral("命令执行失败: 命令返回错误代码: 2");
        QTest::newRow("approved command that failed") << failedCommand << "error";
        // a command ends "stopped" however it ended: only the user's abort reads as stopped,
        // also once the killed process has reported its failure
        Message::ToolCallInfo ended = approvedCommand;
        // Neither the "stopped" status nor the cleared waiting flag is enough for the stopped row.
        // Without the "aborted" key this counts as a normal end.
        ended.infos = QMap<QString, QString>{{"status", "stopped"}, {"waitingForCompletion", "false"}};
        ended.results = QList<Message::SearchResult>{{"命令执行成功", "make", ""}};
        QTest::newRow("command that ended by itself") << ended << "result";
        Message::ToolCallInfo background = ended;
        background.results = QList<Message::SearchResult>{{"命令执行完成(后台)", "make", ""}};
        QTest::newRow("command that ended in the background") << background << "result";
        Message::ToolCallInfo aborted = approvedCommand;
        aborted.infos = QMap<QString, QString>{{"status", "stopped"}, {"waitingForCompletion", "false"}, {"aborted", "true"}};
        QTest::newRow("command aborted") << aborted << "stopped";
        // Killing the process makes it report a non-zero exit, which fills in the error and a
        // failure result after the abort. An error normally takes the row, but here "aborted" has
        // to outrank it.
        Message::ToolCallInfo abortedThenFailed = aborted;
        abortedThenFailed.error = QStringLiteral("命令执行失败: 命令返回错误代码: 15");
        abortedThenFailed.results = QList<Message::SearchResult>{{"命令执行失败", "make", ""}};
        QTest::newRow("command aborted, its process reported failing") << abortedThenFailed << "stopped";
    }

    void statusRow()
    {
        QFETCH(Message::ToolCallInfo, record);
        QFETCH(QString, row);
        ToolCallCardModel card;
        card.setToolCall(record);
        QCOMPARE(card.statusRow(), row);
    }

    void resultRow()
    {
        // One card takes all the records in turn, so each setToolCall must also replace the texts
        // that came from the record before it.
        ToolCallCardModel card;
        card.setMaxResultDescLength(5);
        Message::ToolCallInfo search = call("网络搜索", "天气");
        search.duration = 3;
        // With a limit of 5, "12345" fits and stays whole while "123456" becomes "12345...". A
        // divider follows each result but the last, which is why the third entry ends without the
        // bar that the test adds for it.
        search.results = QList<Message::SearchResult>{{"a", "12345", "u1"}, {"b", "123456", "u2"}, {"c", "", "u3"}};
        card.setToolCall(search);
        QCOMPARE(card.resultLabel(), QStringLiteral("网络搜索已完成 \"天气\""));
        QCOMPARE(card.durationText(), QStringLiteral("3.0s"));
        QCOMPARE(card.resultCountText(), QStringLiteral("3个结果"));
        QVERIFY(card.showsSearchHeading() && card.showsResultExtras());
        QStringList descriptions;
        for (const QVariant& r : card.results())
            descriptions << r.toMap().value("description").toString() + (r.toMap().value("divider").toBool() ? "|" : "");
        QCOMPARE(descriptions, (QStringList{"12345|", "12345...|", ""}));

        Message::ToolCallInfo quick = call("网页内容获取");
        // Durations are shown with one decimal, so 0.04 s reads as "0.0s" and is not hidden. With
        // no results the count text is empty and not a count of zero.
        quick.duration = 0.04;
        card.setToolCall(quick);
        QCOMPARE(card.durationText(), QStringLiteral("0.0s"));
        QVERIFY(card.resultCountText().isEmpty());

        Message::ToolCallInfo notify = call("系统消息提示", "完成");
        notify.duration = 1;
        // This record has both a duration and results, yet the extras stay hidden, so the tool
        // decides here and not the data.
        notify.results = search.results;
        card.setToolCall(notify);
        QCOMPARE(card.resultLabel(), QStringLiteral("已提示 \"完成\""));
        QVERIFY(!card.showsResultExtras());

        // When a record has both a file path and inline image data, the path is used as the
        // source.
        Message::ToolCallInfo both = call("网页截图");
        both.screenshotPath = QStringLiteral("/p.png");
        both.screenshotData = QStringLiteral("data:x");
        card.setToolCall(both);
        QCOMPARE(card.screenshotSource(), QStringLiteral("/p.png"));

        Message::ToolCallInfo task = call("创建任务");
        Message::ToolCallInfo::TaskInfo info;
        info.taskName = QStringLiteral("整理");
        info.nodeCount = 2;
        info.nodes = {{QStringLiteral("甲"), TaskStatus::pending, QString()}, {QStringLiteral("乙"), TaskStatus::pending, QString()}};
        task.taskInfo = info;
        card.setToolCall(task);
        QCOMPARE(card.taskTitle(), QStringLiteral("已创建任务 \"整理\"，共 2 个步骤"));
        QCOMPARE(card.taskNodes(), (QStringList{"1. 甲", "2. 乙"}));
    }

    void confirmationArea_data()
    {
        QTest::addColumn<int>("state"); // -1: absent
        QTest::addColumn<bool>("actions");
        QTest::addColumn<QString>("area");
        QTest::newRow("absent") << -1 << true << "none";
        QTest::newRow("pending with actions") << int(CS::pending) << true << "bar";
        // A pending question without actions has no one to answer to, so no bar is drawn. An
        // answer already given stays visible without actions, as the approved row shows.
        QTest::newRow("pending without actions") << int(CS::pending) << false << "none";
        QTest::newRow("approved") << int(CS::approved) << false << "approved";
        QTest::newRow("rejected") << int(CS::rejected) << true << "rejected";
    }

    void confirmationArea()
    {
        QFETCH(int, state);
        QFETCH(bool, actions);
        QFETCH(QString, area);
        ToolCallCardModel card;
        Message::ToolCallInfo c = call("网页截图");
        if (state >= 0)
            c.confirmationState = CS(state);
        card.setToolCall(c);
        card.setActions(actions, false, actions, true, true);
        QCOMPARE(card.confirmationArea(), area);
        // This is the question used for a screenshot when the record has no message of its own. It
        // is the same in every state, and a message in the record replaces it.
        QCOMPARE(card.confirmationMessage(), QStringLiteral("是否将截图回传给AI？"));
        c.confirmationMessage = QStringLiteral("允许执行？");
        card.setToolCall(c);
        QCOMPARE(card.confirmationMessage(), QStringLiteral("允许执行？"));
    }

    void confirmationBarAnswersOnce_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("fired");
        QTest::newRow("allow") << "approve" << "approved" << "approved";
        // Always allowing ends in the same state as allowing once; the two can be told apart only
        // by the signal that fires.
        QTest::newRow("always allow") << "alwaysApprove" << "approved" << "alwaysApproved";
        QTest::newRow("refuse") << "reject" << "rejected" << "rejected";
    }

    void confirmationBarAnswersOnce()
    {
        QFETCH(QString, press);
        QFETCH(QString, state);
        QFETCH(QString, fired);
        ConfirmationBarModel bar;
        QStringList calls;
        // Each handler notes the bar's state at the moment of the signal, so a signal sent before
        // the state changed would leave "approved:pending" in the list.
        connect(&bar, &ConfirmationBarModel::approved, this, [&] { calls << QStringLiteral("approved:") + bar.state(); });
        connect(&bar, &ConfirmationBarModel::alwaysApproved, this, [&] { calls << QStringLiteral("alwaysApproved:") + bar.state(); });
        connect(&bar, &ConfirmationBarModel::rejected, this, [&] { calls << QStringLiteral("rejected:") + bar.state(); });
        QCOMPARE(bar.state(), QStringLiteral("pending"));
        // The slot is called by name so that one test body can serve all three buttons. The bar
        // lives in this thread, so the call finishes before the next presses are made.
        QMetaObject::invokeMethod(&bar, press.toLatin1().constData());
        // Further presses of any button change nothing.
        bar.approve();
        bar.reject();
        QCOMPARE(bar.state(), state);
        QCOMPARE(calls, QStringList{fired + ":" + state}); // the state is set before the call
    }

    void elapsedTimeAndBackgroundButton()
    {
        // The clock is declared before the card and so outlives it; the card is handed its
        // address. It is set before the record so that the times come from it from the start.
        test::FakeClock clock;
        ToolCallCardModel card;
        card.setClock(&clock);
        card.setToolCall(runningCommand(clock, 2.9));
        card.appear();
        QCOMPARE(card.currentElapsedTime(), 2); // cut toward zero
        QVERIFY(!card.showsBackgroundButton());
        // The timer fires every half second after the card appears at 2.9 s, so the last firing so
        // far was at 4.9 s and shows 4. The button needs 5 full seconds and stays hidden.
        clock.advance(2.05); // 4.95 s
        QCOMPARE(card.currentElapsedTime(), 4);
        QVERIFY(!card.showsBackgroundButton());
        clock.advance(0.5); // the next firing, at 5.4 s
        QCOMPARE(card.currentElapsedTime(), 5);
        QVERIFY(card.showsBackgroundButton());
        Message::ToolCallInfo background = card.toolCall();
        // The change is made on a copy and handed back with setToolCall, since the card takes its
        // state from the record it is given. A command no longer waited for has nothing left to
        // move to the background.
        background.infos->insert("waitingForCompletion", "false");
        card.setToolCall(background);
        QVERIFY(!card.showsBackgroundButton());
        QCOMPARE(card.elapsedText(), QStringLiteral("5s"));
        QCOMPARE(card.pidText(), QStringLiteral("PID: 4242"));
    }

    // The time comes from the record's start time and not from counting firings: a command already
    // running for 10 s shows 10 as soon as the card appears.
    void comesOnScreenLate()
    {
        test::FakeClock clock;
        ToolCallCardModel card;
        card.setClock(&clock);
        card.setToolCall(runningCommand(clock, 10));
        card.appear();
        QCOMPARE(card.currentElapsedTime(), 10);
        clock.advance(1);
        QCOMPARE(card.currentElapsedTime(), 11);
    }

    void noTimerWithout_data()
    {
        QTest::addColumn<QString>("startTime"); // "-": key absent
        QTest::addColumn<bool>("loading");
        QTest::addColumn<QString>("tool");
        QTest::newRow("no start time") << "-" << true << "命令执行";
        // The number itself would be valid, so it is the leading blank alone that makes the start
        // time unusable.
        QTest::newRow("blank before the number") << " 1700000000" << true << "命令执行";
        QTest::newRow("not a number") << "soon" << true << "命令执行";
        QTest::newRow("empty") << "" << true << "命令执行";
        // The start time is good in this row and the next, which leaves the loading flag and the
        // tool name as the sole reasons for having no timer.
        QTest::newRow("not loading") << "1700000000" << false << "命令执行";
        QTest::newRow("another tool") << "1700000000" << true << "网络搜索";
    }

    void noTimerWithout()
    {
        QFETCH(QString, startTime);
        QFETCH(bool, loading);
        QFETCH(QString, tool);
        test::FakeClock clock;
        ToolCallCardModel card;
        card.setClock(&clock);
        // Start from a record that would run the timer, then change one condition per row, so a
        // timer found running points at that condition.
        Message::ToolCallInfo c = runningCommand(clock, 3);
        c.toolName = tool;
        c.isLoading = loading;
        if (startTime == QLatin1String("-"))
            c.infos->remove("startTime");
        else
            c.infos->insert("startTime", startTime);
        card.setToolCall(c);
        card.appear();
        QVERIFY(!card.timerRunning());
        QCOMPARE(card.currentElapsedTime(), 0);
    }

    // No process check while the conversation waits; once it no longer waits, the check
    // runs at the next tenth firing and every 5 s; a process gone ends the call.
    void backgroundCommandThatEnds()
    {
        test::FakeClock clock;
        test::FakeProcessTable table;
        // The registration is declared after the table and is therefore destroyed before it, so
        // the table outlives its registration.
        test::ProcessTableRegistration registration(&table);
        table.running.insert(4242);
        ToolCallCardModel card;
        card.setClock(&clock);
        QSignalSpy aborted(&card, &ToolCallCardModel::abort);
        QSignalSpy checked(&card, &ToolCallCardModel::processChecked);
        card.setToolCall(runningCommand(clock, 0));
        card.appear();
        // Six seconds is longer than the 5 s between checks, so a check that ignored the waiting
        // flag would have happened by now. The short wait then lets the event loop deliver one
        // that was started in the background.
        clock.advance(6);
        QTest::qWait(50);
        QCOMPARE(table.checks, 0);

        QSignalSpy backgrounded(&card, &ToolCallCardModel::backgroundExecution);
        card.stopWaiting();
        QCOMPARE(backgrounded.size(), 1);
        const Message::ToolCallInfo moved = recordOf(backgrounded);
        QCOMPARE(moved.infos->value("waitingForCompletion"), QStringLiteral("false"));
        QVERIFY(moved.isLoading);
        QCOMPARE(moved.infos->value("messageid"), QStringLiteral("call_1"));
        card.setToolCall(moved); // the row hands the stored record back

        clock.advance(3.5); // the tenth firing after 6 s came at 9.5 s
        // The check answers through the event loop, so the test waits for processChecked before it
        // counts. The process is still in the table and the call must not end.
        QTRY_COMPARE(checked.size(), 1);
        QCOMPARE(table.checks, 1);
        QCOMPARE(aborted.size(), 0);
        // The check at 9.5 s puts the next one at 14.5 s. This step stops at 14.4 s, just short of
        // it, and the 0.2 s step further down passes it.
        clock.advance(4.9);
        QTest::qWait(50);
        QCOMPARE(table.checks, 1);
        // Output that arrives between two checks must be in the final record, so the end has to be
        // built from the record the card holds then and not from the one it held when the command
        // moved to the background.
        Message::ToolCallInfo withOutput = moved;
        withOutput.infos->insert("output", "built\n");
        card.setToolCall(withOutput);
        table.running.remove(4242);
        clock.advance(0.2);
        QTRY_COMPARE(aborted.size(), 1);
        const Message::ToolCallInfo ended = recordOf(aborted);
        QVERIFY(!ended.isLoading);
        QCOMPARE(ended.infos->value("status"), QStringLiteral("stopped"));
        QCOMPARE(ended.infos->value("waitingForCompletion"), QStringLiteral("false"));
        QCOMPARE(ended.infos->value("output"), QStringLiteral("built\n"));
        QCOMPARE(ended.results, (std::optional<QList<Message::SearchResult>>(
                                    QList<Message::SearchResult>{{"命令执行完成(后台)", "make", ""}})));
        QVERIFY(!card.timerRunning());
        card.setToolCall(ended);
        // A process that went away by itself reads as completed although its status is "stopped",
        // because this path does not mark the record as aborted.
        QCOMPARE(card.resultLabel(), QStringLiteral("命令执行已完成 \"make\""));
    }

    // Abort goes through the process table; the record keeps what the executor wrote and
    // reads as aborted, never as finished.
    void abortThroughTheProcessTable()
    {
        test::FakeClock clock;
        test::FakeProcessTable table;
        test::ProcessTableRegistration registration(&table);
        table.running.insert(4242);
        ToolCallCardModel card;
        card.setClock(&clock);
        QSignalSpy aborted(&card, &ToolCallCardModel::abort);
        Message::ToolCallInfo running = runningCommand(clock, 1);
        card.setToolCall(running);
        card.appear();
        card.abortCommand();
        // abortCommand returns before the kill has reported back. The final record must take up
        // what was written in between, so it has to start from the card's current record and not
        // from a copy taken at the press.
        running.infos->insert("output", "partial");
        card.setToolCall(running); // the executor wrote more while the kill ran
        QTRY_COMPARE(aborted.size(), 1);
        QCOMPARE(table.aborted, QList<qint64>{4242});
        // The timer is already stopped when the abort is reported, before the stopped record has
        // been handed back to the card.
        QVERIFY(!card.timerRunning());
        const Message::ToolCallInfo stopped = recordOf(aborted);
        QVERIFY(!stopped.isLoading);
        QCOMPARE(stopped.infos->value("status"), QStringLiteral("stopped"));
        QCOMPARE(stopped.infos->value("waitingForCompletion"), QStringLiteral("false"));
        QCOMPARE(stopped.infos->value("output"), QStringLiteral("partial"));
        card.setToolCall(stopped);
        QCOMPARE(card.statusRow(), QStringLiteral("stopped"));
        QCOMPARE(card.resultLabel(), QStringLiteral("命令执行已中止 \"make\""));
        QVERIFY(card.showsOutputButton());

        // Once the stored record says stopped, abort does nothing.
        card.abortCommand();
        // A signal that must not come cannot be waited for, so the event loop gets a fixed 100 ms
        // in which a second abort would show up.
        QTest::qWait(100);
        QCOMPARE(aborted.size(), 1);
        QCOMPARE(table.aborted.size(), 1);
    }

    // A process that ended already: nothing to signal, the call is still marked stopped.
    void abortOfAnEndedProcess()
    {
        test::FakeClock clock;
        test::FakeProcessTable table;
        test::ProcessTableRegistration registration(&table);
        // The table is left empty, so process 4242 does not exist for it. The card is never told
        // to appear either: aborting does not depend on the card being on screen or its timer
        // running.
        ToolCallCardModel card;
        card.setClock(&clock);
        QSignalSpy aborted(&card, &ToolCallCardModel::abort);
        card.setToolCall(runningCommand(clock, 1));
        card.abortCommand();
        card.abortCommand(); // pressed twice before the first came back: both run
        QTRY_COMPARE(aborted.size(), 2);
        // The table notes each request even though the process is gone. Both presses get through
        // because the card still holds the running record; it takes a stopped record handed back
        // to block a further abort.
        QCOMPARE(table.aborted, (QList<qint64>{4242, 4242}));
        QCOMPARE(recordOf(aborted).infos->value("status"), QStringLiteral("stopped"));
    }

    void stopsTimerWhenTheCallEnds()
    {
        test::FakeClock clock;
        ToolCallCardModel card;
        card.setClock(&clock);
        Message::ToolCallInfo c = runningCommand(clock, 1);
        card.setToolCall(c);
        card.appear();
        QVERIFY(card.timerRunning());
        c.isLoading = false;
        card.setToolCall(c);
        QVERIFY(!card.timerRunning());
        // The timer must be gone from the clock and not merely ignored by the card.
        QCOMPARE(clock.liveTimers(), 0);
        card.setToolCall(runningCommand(clock, 1));
        card.appear();
        // Here the command is still running, so leaving the screen is enough by itself to drop the
        // timer.
        card.disappear();
        QCOMPARE(clock.liveTimers(), 0);
    }

    // The card stays while its record changes: shown as the call's placeholder, it counts from
    // the record of the command that starts running, with one timer through the output's
    // updates, and none once it left the screen.
    void countsOnceTheCommandRunsOnAShownCard()
    {
        test::FakeClock clock;
        ToolCallCardModel card;
        card.setClock(&clock);
        // The placeholder is loading but has no infos and so no start time, which is why appearing
        // does not start a timer yet.
        Message::ToolCallInfo placeholder = call(QStringLiteral("命令执行"), QStringLiteral("make"));
        placeholder.isLoading = true;
        card.setToolCall(placeholder);
        card.appear();
        QVERIFY(!card.timerRunning());

        Message::ToolCallInfo running = runningCommand(clock, 3);
        // The card is already on screen and appear() is not called again, so setting the record
        // has to start the timer itself and show the 3 s already passed.
        card.setToolCall(running);
        QVERIFY(card.timerRunning());
        QCOMPARE(card.currentElapsedTime(), 3);
        clock.advance(1);
        running.infos->insert("output", "building");
        card.setToolCall(running);
        // An output update must keep the running timer. Starting another at each update would pile
        // up timers for as long as the command writes.
        QCOMPARE(clock.liveTimers(), 1);
        clock.advance(1);
        // 3 s at the start plus two steps of 1 s gives 5, so the update in between did not restart
        // the count.
        QCOMPARE(card.currentElapsedTime(), 5);

        card.disappear();
        // The record alone would start a timer, as it did above; the card is off screen now, so it
        // must not.
        card.setToolCall(runningCommand(clock, 1));
        QCOMPARE(clock.liveTimers(), 0);
    }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in this source
// file and not in a header, so its meta-object code has to be compiled here.
TEGU_TEST_MAIN(TestToolCallCardModel)
#include "test_tool_call_card_model.moc"
