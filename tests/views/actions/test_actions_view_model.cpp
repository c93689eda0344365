// The actions screen's rules without a window: the history row's texts, the sheets' enabling,
// renaming, deleting, the triggers' edit/toggle/delete, the running mark, the history and the
// list of actions updated by row, and what each change announces.

#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "tools/executors/action_execution_interface.h"
#include "views/actions/actions_view_model.h"
#include "views/actions/execution_row_text.h"

#include <QAbstractItemModelTester>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace tegu;
using namespace tegu::test;
using Status = ActionExecution::ExecutionStatus;

// Lets summaryLine_data() put a whole ActionExecution in a test column and summaryLine() fetch it
// back by type. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(tegu::ActionExecution)

namespace {

// Holds each run's completion until the test releases it.
class HeldExecutor : public ActionExecutionInterface {
public:
    // Ids in the order the runs were asked for; finishFirst() leaves them, so the full sequence
    // can be compared at the end.
    QList<QUuid> started;
    QList<Completion> pending;
    // Returns without calling the completion and without touching the AppState, so a run started
    // through it adds nothing to the stored history. That is why the "execute" case below expects
    // executingChanged alone.
    void executeAction(const Action& action, AppState&, bool, Completion completion) override
    {
        started.append(action.id);
        pending.append(std::move(completion));
    }
    // Ends the oldest run still held; at least one must be pending, since takeFirst() needs a
    // non-empty list.
    void finishFirst()
    {
        // A default record is enough, as the tests look at the completion's arrival and not at
        // what it carries.
        ActionExecution e;
        pending.takeFirst()(e);
    }
};

// Sets the identity, role and text; token counts, duration, memories and tool calls keep their
// defaults until a test fills them in.
ActionExecution::MessageResult result(Message::MessageRole role, const QString& content)
{
    ActionExecution::MessageResult r;
    r.id = QUuid::createUuid();
    r.role = role;
    r.content = content;
    return r;
}

// The duration is passed in instead of being worked out from times, so a test can pick values that
// show the rounding. Pass std::nullopt for a run that has none yet; results gives the number of
// assistant results.
ActionExecution execution(Status status, std::optional<double> duration, int results)
{
    ActionExecution e;
    e.id = QUuid::createUuid();
    e.startTime = at(kCreatedAtMs);
    e.status = status;
    e.duration = duration;
    for (int i = 0; i < results; ++i)
        e.messageResults.append(result(Message::MessageRole::assistant, "r"));
    return e;
}

// Three messages make two rounds, the second one unanswered. There are no triggers, runs or
// selected model, and several expectations below rest on those being empty.
Action action(const QString& name)
{
    Action a;
    a.id = QUuid::createUuid();
    a.name = name;
    a.createdAt = at(kCreatedAtMs);
    a.messages = {message(Message::MessageRole::user, "第一问"), message(Message::MessageRole::assistant, "答"),
                  message(Message::MessageRole::user, "第二问")};
    return a;
}

} // namespace

// Each test starts its own state with startState(), and Qt Test calls cleanup() after every test
// function and every data row. The view models are locals, so they are gone before closeState()
// runs, even when a check fails and returns early.
class TestActionsViewModel : public QObject, AppStateHarness {
    Q_OBJECT

private slots:
    void cleanup() { closeState(); }

    // The parts are joined by a bullet and a part with nothing to say is left out: no duration
    // drops the seconds, zero results drop the steps. Seconds are rounded to one decimal, so 2.34
    // reads 2.3s and 0.05 reads 0.1s.
    void summaryLine_data()
    {
        QTest::addColumn<ActionExecution>("execution");
        QTest::addColumn<QString>("expected");
        QTest::newRow("success") << execution(Status::success, 2.34, 3) << "成功 • 2.3s • 3个步骤";
        QTest::newRow("running: no duration, no steps") << execution(Status::running, std::nullopt, 0) << "执行中";
        QTest::newRow("failed without results") << execution(Status::failed, 0.05, 0) << "失败 • 0.1s";
    }
    void summaryLine()
    {
        QFETCH(ActionExecution, execution);
        QTEST(ExecutionRowText::summaryLine(execution), "expected");
    }

    // The card's and the history's dates read the same whatever the system's locale.
    void datesAreChineseWhateverTheLocale()
    {
        // Set before the view model exists, so that a text formatted as early as its construction
        // would also show the English locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
        AppState& s = startState();
        Action a = action("A");
        a.executions.append(execution(Status::success, 1.0, 1));
        s.setActions({a});
        // These tests can pass no executor, because they never start a run through the view model.
        ActionsViewModel vm(s, nullptr);
        const QString created = vm.createdText();
        const QString start = vm.executions()->data(vm.executions()->index(0), ExecutionListModel::StartTextRole).toString();
        // Both texts have been read by now. The default is process-wide, so it is put back before
        // the checks, which leave the function when they fail.
        QLocale::setDefault(QLocale::c());
        const QRegularExpression date(QStringLiteral("^\\d{4}年\\d{1,2}月\\d{1,2}日"));
        // The prefix is four UTF-16 units, three characters and a space, so mid(4) starts at the
        // year.
        QVERIFY2(created.startsWith("创建于 ") && date.match(created.mid(4)).hasMatch(), qPrintable(created));
        // The date pattern already begins with ^ and this adds the time and $, so the whole text
        // must be a date, one space and hh:mm:ss.
        QVERIFY2(QRegularExpression(date.pattern() + QStringLiteral(" \\d\\d:\\d\\d:\\d\\d$")).match(start).hasMatch(),
                 qPrintable(start));
    }

    // The card counts the tools a run can offer, as the chat's tool pill does: a row that no
    // longer exists (a disconnected service's) and a tool switched off elsewhere do not count.
    void toolCountIsWhatARunCanOffer()
    {
        AppState& s = startState();
        s.setTools({tool("web-search", true, true), tool("task-list", true, false), tool("read-page", true, false)});
        s.setTaskManagementEnabled(false);
        Action a = action("A");
        // Four ids are selected. SERVICE_gone matches no tool in the list and task-list depends on
        // the task management setting, which leaves two; switching that setting on makes it three.
        a.selectedToolIds = {"web-search", "read-page", "task-list", "SERVICE_gone"};
        s.setActions({a});
        ActionsViewModel vm(s, nullptr);
        QStringList texts;
        for (const QVariant& row : vm.settingsRows())
            texts << row.toMap().value("text").toString();
        QVERIFY2(texts.contains("工具: 2个"), qPrintable(texts.join(" | ")));
        // Changed while the view model is alive, so the count must follow the current setting and
        // not the one found at construction.
        s.setTaskManagementEnabled(true);
        texts.clear();
        for (const QVariant& row : vm.settingsRows())
            texts << row.toMap().value("text").toString();
        QVERIFY2(texts.contains("工具: 3个"), qPrintable(texts.join(" | ")));
    }

    // Checks the card built from one result, with numbers that show each rounding: 1.26 s reads
    // 1.3s, 0.42 s reads 0.4s and similarity 0.876 reads 0.88. The token line adds 100 and 23 to
    // 123.
    void resultCards()
    {
        ActionExecution::MessageResult answer = result(Message::MessageRole::assistant, "答案");
        answer.inputTokens = 100;
        answer.outputTokens = 23;
        answer.duration = 1.26;
        answer.usedMemories = QList<Message::UsedMemory>{{"m1", 0.876}, {"m2", 0.5}};
        Message::ToolCallInfo search;
        search.id = QUuid::createUuid();
        search.toolName = "网络搜索";
        search.query = "tegu";
        search.duration = 0.42;
        // Copied before search gets its results, so this call has no results list at all. It does
        // keep the 0.42 s duration, which shows that the missing duration text comes from the kind
        // of tool and not from a missing value.
        Message::ToolCallInfo notify = search;
        notify.toolName = "系统消息提示";
        // The second result has an empty text and address, and must still take its row in the
        // list.
        search.results = QList<Message::SearchResult>{{"t1", "d1", "https://a.test"}, {"t2", "", ""}};
        answer.toolCalls = QList<Message::ToolCallInfo>{search, notify};
        const QVariantMap card = ExecutionRowText::resultCard(answer);
        QCOMPARE(card["speaker"].toString(), "AI");
        QCOMPARE(card["tokenLine"].toString(), "123 tokens (100↑ 23↓)");
        QCOMPARE(card["durationLine"].toString(), "耗时: 1.3s");
        QCOMPARE(card["memoryCount"].toString(), "2条记忆");
        QCOMPARE(card["memories"].toList().first().toMap()["similarity"].toString(), "0.88");
        const QVariantList tools = card["tools"].toList();
        QCOMPARE(tools.at(0).toMap()["label"].toString(), "网络搜索(0.4s)");
        QCOMPARE(tools.at(0).toMap()["title"].toString(), "搜索结果");
        // The tool's name is what differs here: it removes the duration from the label and changes
        // the caption of the query.
        QCOMPARE(tools.at(1).toMap()["label"].toString(), "系统消息提示");
        QCOMPARE(tools.at(1).toMap()["queryLabel"].toString(), "消息：");
        // the popover: a results pane only when the call has a results list; dividers between
        QVERIFY(tools.at(0).toMap()["hasResults"].toBool());
        QVERIFY(!tools.at(1).toMap()["hasResults"].toBool());
        const QVariantList results = tools.at(0).toMap()["results"].toList();
        QCOMPARE(results.size(), 2);
        QCOMPARE(results.at(0).toMap()["url"].toString(), "https://a.test");
        // A divider follows each row but the last, so of two rows the first has one and the second
        // does not. The memories below keep the same rule.
        QVERIFY(results.at(0).toMap()["divider"].toBool());
        QVERIFY(!results.at(1).toMap()["divider"].toBool());
        QCOMPARE(tools.at(1).toMap()["durationText"].toString(), QString()); // never for a notification
        QCOMPARE(tools.at(0).toMap()["durationText"].toString(), "(0.4s)");
        QVERIFY(card["memories"].toList().first().toMap()["divider"].toBool());
        QVERIFY(!card["memories"].toList().last().toMap()["divider"].toBool());

        // a user result shows neither badges nor a token line without both counts
        ActionExecution::MessageResult user = answer;
        // The copy still holds two tool calls and two memories, so their absence from the card is
        // due to the role.
        user.role = Message::MessageRole::user;
        // The input count of 100 stays, so one count alone must not produce a token line.
        user.outputTokens.reset();
        const QVariantMap userCard = ExecutionRowText::resultCard(user);
        QCOMPARE(userCard["speaker"].toString(), "用户");
        QVERIFY(userCard["tools"].toList().isEmpty());
        QVERIFY(userCard["memoryCount"].toString().isEmpty());
        QVERIFY(userCard["tokenLine"].toString().isEmpty());
    }

    // Text can be confirmed once it holds something besides white space; blanks around it do not
    // matter.
    void confirmable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("confirmable");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blanks and line breaks") << " \t\n " << false;
        QTest::newRow("text with spaces") << "  0 0 9 * *  " << true;
    }
    void confirmable()
    {
        QFETCH(QString, text);
        QTEST(ActionsViewModel::isConfirmable(text), "confirmable");
    }

    // Walks one view model through a rename and two deletions, so each step relies on the
    // selection left by the one before.
    void renameStoresTheTextAsTypedAndDeleteSelectsTheFirst()
    {
        AppState& s = startState();
        const Action a = action("A"), b = action("B");
        s.setActions({a, b});
        HeldExecutor executor;
        ActionsViewModel vm(s, &executor);
        // The first action is chosen at construction. The id comes without braces, while select()
        // below is given one with braces, so both spellings must name the same action.
        QCOMPARE(vm.selectedActionId(), a.id.toString(QUuid::WithoutBraces));
        QCOMPARE(vm.rounds().size(), 2);
        QCOMPARE(vm.rounds().at(1).toMap()["title"].toString(), "第 2 轮对话");
        vm.select(b.id.toString());
        vm.editActionName();
        QVERIFY(vm.showingEditActionName());
        QCOMPARE(vm.editingActionName(), "B");
        // Blanks alone block saving, yet blanks around a real name are kept in the store: the
        // check looks past them and the stored text does not lose them.
        vm.setEditingActionName("   ");
        QVERIFY(!vm.canSaveName());
        vm.setEditingActionName("  新名字 ");
        QVERIFY(vm.canSaveName());
        vm.saveActionName();
        QVERIFY(!vm.showingEditActionName());
        QCOMPARE(s.actions().at(1).name, "  新名字 ");
        // Deletes the chosen action, B, after which the choice falls back to A. Deleting A as well
        // empties the list and must leave no selection behind.
        vm.deleteAction();
        QCOMPARE(s.actions().size(), 1);
        QCOMPARE(vm.selectedActionId(), a.id.toString(QUuid::WithoutBraces));
        vm.deleteAction();
        QVERIFY(!vm.hasActions());
        QVERIFY(!vm.hasSelection());
    }

    // Takes one trigger through its whole life on the action chosen at construction. Each step is
    // checked in the stored actions, not just in what the view model shows.
    void triggersAddEditToggleDelete()
    {
        AppState& s = startState();
        const Action a = action("A");
        s.setActions({a});
        ActionsViewModel vm(s, nullptr);
        vm.openAddTrigger();
        vm.setNewCronExpression(" 0 0 9 * * ");
        vm.addTrigger();
        QVERIFY(!vm.showingAddTriggerModal());
        // The input is emptied after adding, so the next time the sheet opens it does not start
        // with the old expression.
        QCOMPARE(vm.newCronExpression(), QString());
        QCOMPARE(s.actions().first().triggers.first().cronExpression, " 0 0 9 * * "); // as typed
        // The same id is used for every later step, so toggling and editing must change the
        // trigger in place and not replace it with a new one.
        const QString id = vm.triggers().first().toMap()["id"].toString();
        // A new trigger starts enabled, so one toggle switches it off; the expression with its
        // outer blanks has to survive that.
        vm.toggleTrigger(id);
        QVERIFY(!s.actions().first().triggers.first().isEnabled);
        QCOMPARE(s.actions().first().triggers.first().cronExpression, " 0 0 9 * * ");
        vm.startEditingTrigger(id);
        QVERIFY(vm.triggers().first().toMap()["editing"].toBool());
        // Written by property name through the meta-object, which is also how a QML binding
        // reaches it.
        vm.setProperty("editingCronExpression", "*/5 * * * *");
        vm.updateTrigger(id);
        QCOMPARE(s.actions().first().triggers.first().cronExpression, "*/5 * * * *");
        QVERIFY(!s.actions().first().triggers.first().isEnabled); // editing keeps the switch
        QVERIFY(vm.editingTriggerId().isEmpty());
        vm.deleteTrigger(id);
        QVERIFY(s.actions().first().triggers.isEmpty());
    }

    // The mark follows the latest run started here and any completion clears it.
    void runningMark()
    {
        AppState& s = startState();
        const Action a = action("A"), b = action("B");
        s.setActions({a, b});
        // Declared before the view model, which holds a pointer to it, so it is destroyed after
        // it. The completion of B is still pending then and is dropped without being called.
        HeldExecutor executor;
        ActionsViewModel vm(s, &executor);
        vm.executeAction();
        QVERIFY(vm.isExecuting());
        vm.select(b.id.toString());
        vm.executeAction();
        QVERIFY(vm.isExecuting());
        // There is one mark and not a count of runs: two starts followed by one completion leave
        // it cleared.
        executor.finishFirst(); // A ends while B runs
        QVERIFY(!vm.isExecuting());
        QCOMPARE(executor.started, (QList<QUuid>{a.id, b.id}));
    }

    // The list of actions changes by row: a rename or a choice reports its rows, a run or a
    // trigger none; actions added and removed are rows inserted and removed, never a reset.
    void actionListIsUpdatedByRow()
    {
        AppState& s = startState();
        const Action a = action("A"), b = action("B"), c = action("C");
        s.setActions({a, b, c});
        ActionsViewModel vm(s, nullptr);
        ActionListModel* rows = vm.actionList();
        // Watches the model's signals during the whole test and fails it when rows are inserted or
        // removed inconsistently, which the final contents alone would not reveal.
        QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Reads one role from every row as text, so a boolean role shows as "true" or "false".
        const auto column = [&](int role) {
            QStringList out;
            for (int r = 0; r < rows->rowCount(); ++r)
                out << rows->data(rows->index(r), role).toString();
            return out;
        };
        QCOMPARE(column(ActionListModel::NameRole), (QStringList{"A", "B", "C"}));
        QCOMPARE(column(ActionListModel::SelectedRole), (QStringList{"true", "false", "false"}));
        QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
        // Spreads every reported range into single rows and empties the spy, so each call covers
        // what happened since the previous one. A report from row 0 to row 2 would give 0, 1, 2.
        const auto changedRows = [&] {
            QList<int> out;
            for (const QList<QVariant>& args : std::as_const(changed))
                for (int r = args.at(0).toModelIndex().row(); r <= args.at(1).toModelIndex().row(); ++r)
                    out << r;
            changed.clear();
            return out;
        };

        // B gets a complete run and A a trigger. Both alter the stored actions but nothing the
        // list shows, so no row may be reported.
        const std::optional<QUuid> run = s.startActionExecution(b.id);
        s.finishActionExecution(b.id, *run, Status::success, std::nullopt, QDateTime::currentDateTimeUtc());
        s.addActionTrigger(a.id, "0 0 9 * *");
        QCOMPARE(changedRows(), QList<int>());

        QList<Action> list = s.actions();
        list[2].name = "C2";
        s.setActions(list);
        QCOMPARE(changedRows(), QList<int>{2});
        QCOMPARE(column(ActionListModel::NameRole), (QStringList{"A", "B", "C2"}));

        vm.select(c.id.toString());
        // The row losing the choice and the row gaining it are reported separately, in that order;
        // row 1 between them must stay out.
        QCOMPARE(changedRows(), (QList<int>{0, 2}));
        QCOMPARE(column(ActionListModel::SelectedRole), (QStringList{"false", "false", "true"}));

        // One setActions() both removes and adds: A, B, C2 loses B and gets D in front, giving D,
        // A, C2. That must arrive as one removal and one insertion.
        const Action d = action("D");
        list = s.actions();
        list.removeAt(1);
        list.prepend(d);
        s.setActions(list);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(column(ActionListModel::NameRole), (QStringList{"D", "A", "C2"}));
        QCOMPARE(column(ActionListModel::IdRole).last(), c.id.toString(QUuid::WithoutBraces));
        // A has moved from row 0 to row 1 and C2 is still the chosen one, but their contents are
        // the same, so shifted rows are not reported as changed.
        QCOMPARE(changedRows(), QList<int>());
        QCOMPARE(resets.size(), 0);
    }

    // Each change announces what it altered of the chosen action's screen and nothing else:
    // a list announced again is a new copy of it in the screen's script.
    void eachChangeAnnouncesWhatItAltered_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("announced");
        QTest::newRow("another action's run") << "runOther" << QStringList{};
        QTest::newRow("another action renamed") << "renameOther" << QStringList{};
        QTest::newRow("the chosen one's first run") << "runChosen" << QStringList{"historyChanged"};
        QTest::newRow("the chosen one's trigger added") << "addTrigger" << QStringList{"triggersChanged"};
        QTest::newRow("the chosen one renamed") << "renameChosen" << QStringList{"cardChanged"};
        QTest::newRow("the other chosen") << "chooseOther" << QStringList{"actionsChanged", "cardChanged"};
        QTest::newRow("a model renamed") << "renameModel" << QStringList{"cardChanged"};
        QTest::newRow("another model added") << "addModel" << QStringList{};
        QTest::newRow("the chosen one run here") << "execute" << QStringList{"executingChanged"};
    }
    void eachChangeAnnouncesWhatItAltered()
    {
        QFETCH(QString, change);
        AppState& s = startState();
        AIModel m = model("模型");
        s.setModels({m});
        Action a = action("A");
        // Ties the chosen action to the model, so renaming the model alters a text on the card
        // while adding an unrelated model does not.
        a.selectedModelId = m.id;
        const Action b = action("B");
        s.setActions({a, b});
        HeldExecutor executor;
        ActionsViewModel vm(s, &executor);
        const QStringList names{"actionsChanged", "cardChanged", "executingChanged", "triggersChanged", "historyChanged"};
        QList<std::shared_ptr<QSignalSpy>> spies;
        // The leading 2 is what Qt's SIGNAL() macro puts before a signature. The macro cannot take
        // a name known at run time, so the string, such as "2cardChanged()", is put together here.
        for (const QString& name : names)
            spies << std::make_shared<QSignalSpy>(&vm, QByteArray("2" + name.toLatin1() + "()").constData());
        // Hands the complete list back with one name altered, so the view model has to find out by
        // comparison whose action changed.
        const auto renamed = [&](const QUuid& id) {
            QList<Action> list = s.actions();
            for (Action& x : list)
                if (x.id == id)
                    x.name += "·";
            s.setActions(list);
        };
        if (change == "runOther") {
            const std::optional<QUuid> run = s.startActionExecution(b.id);
            s.finishActionExecution(b.id, *run, Status::failed, std::nullopt, QDateTime::currentDateTimeUtc());
        } else if (change == "renameOther") {
            renamed(b.id);
        } else if (change == "runChosen") {
            // The run is left unfinished: its start alone turns an empty history into one with a
            // row.
            s.startActionExecution(a.id);
        } else if (change == "addTrigger") {
            s.addActionTrigger(a.id, "0 0 9 * *");
        } else if (change == "renameChosen") {
            renamed(a.id);
        } else if (change == "chooseOther") {
            vm.select(b.id.toString());
        } else if (change == "renameModel") {
            m.name = "新模型";
            // Same id with a new name, so the chosen action still refers to this model.
            s.setModels({m});
        } else if (change == "addModel") {
            s.setModels({m, model("另一个")});
        } else if (change == "execute") {
            vm.executeAction();
        }
        // The spies are read without running the event loop, so an announcement has to be sent
        // during the change itself. A signal sent twice is listed once.
        QStringList announced;
        for (qsizetype i = 0; i < names.size(); ++i)
            if (!spies.at(i)->isEmpty())
                announced << names.at(i);
        QTEST(announced, "announced");
    }

    // Follows one run through a history that already has three rows: its start inserts a row at
    // the top, its end changes that row, and neither resets the list.
    void historyIsUpdatedByRow()
    {
        AppState& s = startState();
        Action a = action("A");
        for (int i = 0; i < 3; ++i)
            a.executions.append(execution(Status::success, 1.0, 2));
        s.setActions({a});
        ActionsViewModel vm(s, nullptr);
        ExecutionListModel* rows = vm.executions();
        QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(rows->rowCount(), 3);
        QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        const std::optional<QUuid> runId = s.startActionExecution(a.id);
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(rows->data(rows->index(0), ExecutionListModel::SummaryRole).toString(), "执行中");
        s.finishActionExecution(a.id, *runId, Status::success, QList<ActionExecution::MessageResult>{result(Message::MessageRole::user, "u")},
                                QDateTime::currentDateTimeUtc());
        QCOMPARE(changed.size(), 1);
        // The duration depends on how long the test took, so just the beginning is compared; the
        // bullet shows that more follows the status.
        QVERIFY(rows->data(rows->index(0), ExecutionListModel::SummaryRole).toString().startsWith("成功 • "));
        QCOMPARE(resets.size(), 0);
        // a row opens with its result cards
        const QString id = rows->data(rows->index(0), ExecutionListModel::IdRole).toString();
        // Result cards are given out for an open row and are empty for a closed one, though this
        // run already has a result stored. Opening it yields the one card.
        QVERIFY(rows->data(rows->index(0), ExecutionListModel::ResultsRole).toList().isEmpty());
        rows->toggle(id);
        QVERIFY(rows->data(rows->index(0), ExecutionListModel::ExpandedRole).toBool());
        QCOMPARE(rows->data(rows->index(0), ExecutionListModel::ResultsRole).toList().size(), 1);
        // Comes after the check on resets, so the way the rows disappear is left open and just the
        // empty outcome counts.
        vm.clearHistory();
        QCOMPARE(rows->rowCount(), 0);
    }
};

// The test class with its Q_OBJECT is defined in this .cpp, so the generated .moc has to be
// included after it to supply the meta-object.
TEGU_TEST_MAIN(TestActionsViewModel)
#include "test_actions_view_model.moc"
