// The group members sheet's rules without a window: the user member hidden and put first
// again on saving, new members numbered after the working copy, edits kept in the working
// copy until "保存", "取消" writing nothing, and what the cards show.
#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "views/group_chat/group_members_editor.h"

#include <QAbstractItemModelTester>
#include <QLocale>

using namespace tegu;
using Role = GroupMembersEditor::Role;

namespace {

ChatMember member(const QString& name, double temperature = 0.7, const QString& prompt = {})
{
    return test::chatMember(name, prompt, temperature);
}

// The presenter's side: the members it holds, what the sheet wrote and whether it closed.
struct Presenter {
    QList<ChatMember> members;
    int writes = 0;
    int closes = 0;
    GroupMembersEditor::Binding binding()
    {
        return {[this] { return members; },
                [this](const QList<ChatMember>& list) {
                    members = list;
                    ++writes;
                },
                [this] { ++closes; }};
    }
};

} // namespace

class TestGroupMembersEditor : public QObject, private test::AppStateHarness {
    Q_OBJECT

    QVariant shown(GroupMembersEditor& e, int row, Role role) { return e.data(e.index(row), role); }

private slots:
    void initTestCase() { QLocale::setDefault(QLocale::c()); }

    // Opening leaves out every member named "用户"; saving puts a fresh one first unless a
    // card is named "用户"; the others keep their order and values.
    void saveKeepsTheOrderWithTheUserFirst_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("shownNames");
        QTest::addColumn<QStringList>("saved");
        QTest::newRow("only the user") << QStringList{"用户"} << QStringList{} << QStringList{"用户"};
        QTest::newRow("nobody") << QStringList{} << QStringList{} << QStringList{"用户"};
        QTest::newRow("user first") << QStringList{"用户", "甲", "乙"} << QStringList{"甲", "乙"}
                                    << QStringList{"用户", "甲", "乙"};
        QTest::newRow("user in the middle") << QStringList{"丙", "用户", "甲"} << QStringList{"丙", "甲"}
                                            << QStringList{"用户", "丙", "甲"};
        QTest::newRow("two users") << QStringList{"用户", "甲", "用户"} << QStringList{"甲"}
                                   << QStringList{"用户", "甲"};
        QTest::newRow("no user, names repeated") << QStringList{"甲", "甲", "用户 "} << QStringList{"甲", "甲", "用户 "}
                                                 << QStringList{"用户", "甲", "甲", "用户 "};
    }
    void saveKeepsTheOrderWithTheUserFirst()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, shownNames);
        QFETCH(QStringList, saved);
        AppState& state = startState();
        Presenter p;
        for (const QString& n : stored)
            p.members.append(member(n, n == QStringLiteral("用户") ? 1.5 : 0.3, QStringLiteral("旧")));
        const QList<ChatMember> before = p.members;
        GroupMembersEditor e(state, p.binding());
        QAbstractItemModelTester tester(&e, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(test::memberNames(e.editedMembers()), shownNames);
        QCOMPARE(e.property("count").toInt(), shownNames.size());
        e.save();
        QCOMPARE(p.writes, 1);
        QCOMPARE(p.closes, 1);
        QCOMPARE(test::memberNames(p.members), saved);
        // the user member is a new one with the defaults, whatever the old one held
        const ChatMember& user = p.members.first();
        QVERIFY(!user.id.isNull());
        for (const ChatMember& old : before)
            QVERIFY(old.id != user.id);
        QCOMPARE(user.systemPrompt, QString());
        QCOMPARE(user.temperature, 0.7);
        QCOMPARE(user.selectedModelId, std::nullopt);
        // everyone else is stored as they were, ids included
        for (int i = 1; i < p.members.size(); ++i)
            QCOMPARE(p.members.at(i), e.editedMembers().at(i - 1));
    }

    // Added members are numbered by the working copy's size, past any name another member
    // holds (typed too), so that no two share one; removing takes the row it is given; the
    // scroll list is 120 high per member, at most 300; the empty list shows.
    void addAndRemoveNumberByTheWorkingCopy()
    {
        AppState& state = startState();
        Presenter p;
        p.members = {member("用户")};
        GroupMembersEditor e(state, p.binding());
        QAbstractItemModelTester tester(&e, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(e.listHeight(), 0);
        e.addMember();
        QCOMPARE(e.listHeight(), 120);
        e.addMember();
        QCOMPARE(test::memberNames(e.editedMembers()), (QStringList{"新成员1", "新成员2"}));
        QCOMPARE(e.listHeight(), 240);
        const ChatMember& added = e.editedMembers().first();
        QCOMPARE(added.temperature, 0.7);
        QCOMPARE(added.systemPrompt, QString());
        QCOMPARE(added.selectedModelId, std::nullopt);
        QVERIFY(added.id != e.editedMembers().at(1).id);
        e.removeMember(0);
        e.addMember();
        QCOMPARE(test::memberNames(e.editedMembers()), (QStringList{"新成员2", "新成员3"}));
        e.setName(0, QStringLiteral("新成员4"));
        e.addMember();
        e.addMember();
        QCOMPARE(test::memberNames(e.editedMembers()), (QStringList{"新成员4", "新成员3", "新成员5", "新成员6"}));
        QCOMPARE(e.listHeight(), 300);
        e.removeMember(2);
        QCOMPARE(test::memberNames(e.editedMembers()), (QStringList{"新成员4", "新成员3", "新成员6"}));
        e.removeMember(3);  // no such row
        e.removeMember(-1);
        QCOMPARE(e.rowCount(), 3);
        QCOMPARE(p.writes, 0); // nothing reaches the session before "保存"
        e.save();
        QCOMPARE(test::memberNames(p.members), (QStringList{"用户", "新成员4", "新成员3", "新成员6"}));
    }

    // Edits change the working copy only: "取消" closes and writes nothing.
    void cancelWritesNothing()
    {
        AppState& state = startState();
        Presenter p;
        p.members = {member("用户"), member("甲", 0.3, QStringLiteral("热情"))};
        const QList<ChatMember> before = p.members;
        GroupMembersEditor e(state, p.binding());
        e.addMember();
        e.setName(0, QStringLiteral("乙"));
        e.setSystemPrompt(0, QStringLiteral("冷静"));
        e.setTemperature(0, 1.9);
        e.removeMember(1);
        QCOMPARE(test::memberNames(e.editedMembers()), QStringList{"乙"});
        e.cancel();
        QCOMPARE(p.closes, 1);
        QCOMPARE(p.writes, 0);
        QCOMPARE(p.members, before);
    }

    // A card renamed to "用户" counts as the user member: none is added, and it is hidden
    // the next time the sheet opens.
    void aCardRenamedToTheUserIsTheUser()
    {
        AppState& state = startState();
        Presenter p;
        p.members = {member("用户"), member("甲"), member("乙")};
        GroupMembersEditor e(state, p.binding());
        e.setName(1, QStringLiteral("用户"));
        e.setSystemPrompt(1, QStringLiteral("我就是用户"));
        e.save();
        QCOMPARE(test::memberNames(p.members), (QStringList{"甲", "用户"}));
        QCOMPARE(p.members.at(1).systemPrompt, QStringLiteral("我就是用户"));
        GroupMembersEditor again(state, p.binding());
        QCOMPARE(test::memberNames(again.editedMembers()), QStringList{"甲"});
    }

    // Every control edits its own member: the roles show the edit and the save stores it.
    void editsReachTheirMemberOnly()
    {
        AppState& state = startState();
        AIModel first = test::model("GPT");
        AIModel second = test::model("Claude");
        state.setModels({first, second});
        Presenter p;
        p.members = {member("甲"), member("乙")};
        GroupMembersEditor e(state, p.binding());
        QAbstractItemModelTester tester(&e, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy changes(&e, &QAbstractItemModel::dataChanged);
        e.setName(1, QStringLiteral("丙"));
        e.setSystemPrompt(1, QStringLiteral("一位诗人"));
        e.setModelIndex(1, 2);
        QVERIFY(e.setTemperatureText(1, QStringLiteral("1.25")));
        QCOMPARE(changes.size(), 4);
        for (const QList<QVariant>& change : changes)
            QCOMPARE(change.at(0).toModelIndex().row(), 1);
        QCOMPARE(shown(e, 1, Role::NameRole).toString(), QStringLiteral("丙"));
        QCOMPARE(shown(e, 1, Role::SystemPromptRole).toString(), QStringLiteral("一位诗人"));
        QCOMPARE(shown(e, 1, Role::ModelIndexRole).toInt(), 2);
        QCOMPARE(shown(e, 1, Role::ModelTextRole).toString(), QStringLiteral("Claude"));
        QCOMPARE(shown(e, 1, Role::TemperatureRole).toDouble(), 1.25);
        QCOMPARE(shown(e, 0, Role::NameRole).toString(), QStringLiteral("甲"));
        QCOMPARE(shown(e, 0, Role::ModelTextRole).toString(), QStringLiteral("默认模型"));
        e.save();
        QCOMPARE(p.members.at(2).name, QStringLiteral("丙"));
        QCOMPARE(p.members.at(2).systemPrompt, QStringLiteral("一位诗人"));
        QCOMPARE(p.members.at(2).selectedModelId, std::optional<QUuid>(second.id));
        QCOMPARE(p.members.at(2).temperature, 1.25);
        QCOMPARE(p.members.at(1), e.editedMembers().at(0));
    }

    // The picker: "默认模型" first, then the models in order; choosing it clears the model;
    // a model no longer configured stays the member's and is shown as removed.
    void modelPicker()
    {
        AppState& state = startState();
        AIModel first = test::model("GPT");
        AIModel second = test::model("Claude");
        state.setModels({first, second});
        Presenter p;
        ChatMember gone = member("甲");
        gone.selectedModelId = QUuid::createUuid();
        ChatMember chosen = member("乙");
        chosen.selectedModelId = first.id;
        p.members = {gone, chosen};
        GroupMembersEditor e(state, p.binding());
        QCOMPARE(e.modelNames(), (QStringList{"默认模型", "GPT", "Claude"}));
        QCOMPARE(shown(e, 0, Role::ModelIndexRole).toInt(), -1);
        QCOMPARE(shown(e, 0, Role::ModelTextRole).toString(), QStringLiteral("模型已删除"));
        QCOMPARE(shown(e, 1, Role::ModelIndexRole).toInt(), 1);
        e.setModelIndex(1, 0);
        QCOMPARE(e.editedMembers().at(1).selectedModelId, std::nullopt);
        e.setModelIndex(1, 3); // past the list: nothing
        QCOMPARE(e.editedMembers().at(1).selectedModelId, std::nullopt);
        QSignalSpy names(&e, &GroupMembersEditor::modelNamesChanged);
        state.setModels({second});
        QCOMPARE(names.size(), 1);
        QCOMPARE(e.modelNames(), (QStringList{"默认模型", "Claude"}));
        e.save();
        QCOMPARE(p.members.at(1).selectedModelId, gone.selectedModelId); // kept as it was
    }

    // The temperature: the label with one decimal, the field as typed in the user's locale,
    // stored as typed also outside the slider's range; text that is no number changes nothing.
    void temperatureTexts_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<double>("stored");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("field");
        QTest::newRow("plain") << "C" << "0.7" << true << 0.7 << "0.7" << "0.7";
        QTest::newRow("rounded label") << "C" << "1.26" << true << 1.26 << "1.3" << "1.26";
        QTest::newRow("above the slider") << "C" << "3.5" << true << 3.5 << "3.5" << "3.5";
        QTest::newRow("negative") << "C" << "-1" << true << -1.0 << "-1.0" << "-1";
        QTest::newRow("German comma") << "de_DE" << "0,9" << true << 0.9 << "0.9" << "0,9";
        QTest::newRow("no number") << "C" << "warm" << false << 0.5 << "0.5" << "0.5";
        QTest::newRow("empty") << "C" << "" << false << 0.5 << "0.5" << "0.5";
    }
    void temperatureTexts()
    {
        QFETCH(QString, locale);
        QFETCH(QString, typed);
        QFETCH(bool, accepted);
        QFETCH(double, stored);
        QFETCH(QString, label);
        QFETCH(QString, field);
        QLocale::setDefault(QLocale(locale));
        AppState& state = startState();
        Presenter p;
        p.members = {member("甲", 0.5)};
        GroupMembersEditor e(state, p.binding());
        QCOMPARE(e.setTemperatureText(0, typed), accepted);
        QCOMPARE(e.editedMembers().first().temperature, stored);
        QCOMPARE(shown(e, 0, Role::TemperatureLabelRole).toString(), label);
        QCOMPARE(shown(e, 0, Role::TemperatureTextRole).toString(), field);
        QLocale::setDefault(QLocale::c());
    }
};

TEGU_TEST_MAIN(TestGroupMembersEditor)
#include "test_group_members_editor.moc"
