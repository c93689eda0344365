// The statistics pages' view models against a real state on a store of its own: the period
// controls and their texts, the cards' figures, recomputing when records change, serving a
// period shown before from the cache, clearing a period, and the screen's sections.
#include "common/test_main.h"

#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/statistics/statistics_page_model.h"

#include <QSignalSpy>
#include <memory>

using namespace tegu;
using Type = StatisticsRecord::RecordType;
using Kind = StatisticsPageModel::Kind;

namespace {

// One zone serves both the record times and the calendar given to the pages, so local days in the
// records and in the periods line up.
const QTimeZone kZone("Asia/Shanghai");
// Wednesday 19 March 2025, 15:00 in Shanghai.
const QDateTime kNow = QDateTime(QDate(2025, 3, 19), QTime(15, 0), kZone);

// Builds one record with a fresh id and its time turned to UTC. The two token fields are set
// together as soon as either count is nonzero; a chatCreated record made with the default zeros
// leaves both unset.
StatisticsRecord record(Type type, const QDateTime& at, std::optional<QString> model = std::nullopt, qint64 in = 0,
                        qint64 out = 0)
{
    StatisticsRecord r;
    r.id = QUuid::createUuid();
    r.timestamp = at.toUTC();
    r.type = type;
    r.modelName = std::move(model);
    if (in || out) {
        r.inputTokens = in;
        r.outputTokens = out;
    }
    return r;
}

// Gives a test its own store, state and clock, and installs the calendar the pages read. Member
// order matters: destruction runs backwards, so the state goes before the store it was built on,
// and the store before the directory holding its file. Pages are declared after the fixture in the
// tests, so they are gone before the state they refer to.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    Fixture()
    {
        // The file lies in the temporary directory, so no figures carry over from one test to the
        // next.
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        // The clock holds UTC, while the calendar's zone decides what the local day is. Nothing in
        // these tests advances it, so expected figures can be fixed numbers.
        clock->nowValue = kNow.toUTC();
        // The calendar is set on the class, not on one page, so it has to be in place before a
        // test builds its page. The en_US locale makes weeks start on Sunday.
        StatisticsPageModel::setCalendar(StatisticsCalendar{clock, kZone, QLocale(QStringLiteral("en_US"))});
        // Two days ago, yesterday and today; one record from the week before.
        state->setStatisticsRecords({
            record(Type::chatCreated, kNow.addDays(-9)),
            record(Type::messageExchange, kNow.addDays(-9), QStringLiteral("old"), 1000, 1000),
            record(Type::chatCreated, kNow.addDays(-2)),
            record(Type::messageExchange, kNow.addDays(-2), QStringLiteral("GLM-4"), 1200, 300),
            record(Type::messageExchange, kNow.addDays(-1), QStringLiteral("DeepSeek"), 4000, 2500),
            record(Type::actionExecuted, kNow.addDays(-1), QStringLiteral("GLM-4"), 700, 100),
            record(Type::messageExchange, kNow.addSecs(-3600), std::nullopt, 10, 5),
        });
    }
    // Takes the class-wide calendar away again, so that this fixture's clock does not stay in
    // force after the test.
    ~Fixture() { StatisticsPageModel::setCalendar(std::nullopt); }
};

// The cards as {title: value}.
QMap<QString, QString> cards(const StatisticsPageModel& page)
{
    // Rows are merged into one map, so a title used in two rows would keep the later value alone.
    // The tests rely on titles being unique on a page.
    QMap<QString, QString> out;
    for (const QVariant& row : page.cardRows())
        for (const QVariant& card : row.toList())
            out.insert(card.toMap().value(QStringLiteral("title")).toString(),
                       card.toMap().value(QStringLiteral("value")).toString());
    return out;
}

QStringList titlesOfRow(const StatisticsPageModel& page, int row)
{
    // A row that does not exist yields an empty list through value(), so a missing row shows up as
    // a failed comparison and not as an index out of range.
    QStringList titles;
    for (const QVariant& card : page.cardRows().value(row).toList())
        titles.append(card.toMap().value(QStringLiteral("title")).toString());
    return titles;
}

} // namespace

// Each test builds its own Fixture and pages, so the tests can run alone or in another order. Most
// expected figures follow from the seven records there: five in the seven days up to now, two from
// nine days ago.
class TestStatisticsPageModel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Periods are chosen by their index in periods(): 0 day, 1 week, 2 month, 3 year. The offset
    // counts back from the current period and is 0 or negative.
    void periodControls()
    {
        Fixture f;
        StatisticsPageModel page(*f.state, Kind::Chat);
        QCOMPARE(page.periods(), (QStringList{QStringLiteral("日"), QStringLiteral("周"), QStringLiteral("月"), QStringLiteral("年")}));
        QCOMPARE(page.selectedPeriod(), StatisticsPeriod::week);
        QCOMPARE(page.periodOffset(), 0);
        // With Sunday-first weeks, week 1 of 2025 starts on 29 December 2024. Sunday 16 March is
        // 77 days later, eleven full weeks, so the 19th lies in week 12.
        QCOMPARE(page.periodLabel(), QStringLiteral("2025年第12周"));
        QVERIFY(!page.canShowNext());
        QCOMPARE(page.previousTooltip(), QStringLiteral("上一周"));
        QCOMPARE(page.nextTooltip(), QStringLiteral("下一周"));
        QCOMPARE(page.clearButtonText(), QStringLiteral("清除本周统计"));
        QCOMPARE(page.clearTooltip(), QStringLiteral("清除当前周的统计数据"));
        QCOMPARE(page.clearAlertTitle(), QStringLiteral("确认清除统计"));
        QCOMPARE(page.clearAlertText(), QStringLiteral("确定要清除本周的统计数据吗？此操作不可撤销。"));

        page.showNextPeriod(); // never past the current period
        QCOMPARE(page.periodOffset(), 0);
        page.showPreviousPeriod();
        page.showPreviousPeriod();
        QCOMPARE(page.periodOffset(), -2);
        QVERIFY(page.canShowNext());
        // Two weeks back the period ends on 5 March, whose week starts on Sunday the 2nd, 63 days
        // after 29 December: week 10.
        QCOMPARE(page.periodLabel(), QStringLiteral("2025年第10周"));
        page.showNextPeriod();
        QCOMPARE(page.periodOffset(), -1);
        // The shown period's button again starts over at the current one.
        page.selectPeriod(1);
        QCOMPARE(page.periodOffset(), 0);
        page.showPreviousPeriod();
        // Leaves the week at offset -1 on purpose: choosing another period must drop that offset,
        // or the month shown would be February.
        page.selectPeriod(2);
        QCOMPARE(page.selectedPeriod(), StatisticsPeriod::month);
        QCOMPARE(page.periodOffset(), 0);
        QCOMPARE(page.periodLabel(), QStringLiteral("2025年3月"));
        QCOMPARE(page.clearButtonText(), QStringLiteral("清除本月统计"));
        page.selectPeriod(0);
        QCOMPARE(page.periodLabel(), QStringLiteral("3月19日"));
        page.selectPeriod(4); // no such period
        // The day chosen just before stays selected; an index outside the list is ignored, not
        // clamped to the year.
        QCOMPARE(page.selectedPeriod(), StatisticsPeriod::day);
    }

    // Expected sums come from the five records of the last seven days. Input is 1200 + 4000 + 700
    // + 10 = 5910, output is 300 + 2500 + 100 + 5 = 2905, together 8815.
    void chatCards()
    {
        Fixture f;
        StatisticsPageModel page(*f.state, Kind::Chat);
        QCOMPARE(titlesOfRow(page, 0), (QStringList{QStringLiteral("总 Token 消耗"), QStringLiteral("输入 Token"), QStringLiteral("输出 Token")}));
        QCOMPARE(titlesOfRow(page, 1), (QStringList{QStringLiteral("新建聊天"), QStringLiteral("对话轮数")}));
        QCOMPARE(titlesOfRow(page, 2), (QStringList{QStringLiteral("记忆使用次数"), QStringLiteral("工具调用总次数")}));
        const auto c = cards(page);
        // The last seven days: the action record's tokens count on the chat page too.
        QCOMPARE(c.value(QStringLiteral("输入 Token")), QStringLiteral("5910"));
        QCOMPARE(c.value(QStringLiteral("输出 Token")), QStringLiteral("2905"));
        QCOMPARE(c.value(QStringLiteral("总 Token 消耗")), QStringLiteral("8815"));
        // The other chatCreated record is nine days old and falls outside the rolling week.
        QCOMPARE(c.value(QStringLiteral("新建聊天")), QStringLiteral("1"));
        // The three messageExchange records of the week count. The action record adds its tokens
        // to this page but no round.
        QCOMPARE(c.value(QStringLiteral("对话轮数")), QStringLiteral("3"));
        QCOMPARE(c.value(QStringLiteral("工具调用总次数")), QStringLiteral("0"));
        QStringList names;
        for (const QVariant& row : page.modelStatistics())
            names.append(row.toMap().value(QStringLiteral("modelName")).toString());
        // GLM-4 joins its message and its action into one entry of 1500 + 800 = 2300 tokens. The
        // record without a model name still gets an entry, with 15 tokens, under a substitute
        // title.
        QCOMPARE(names, (QStringList{QStringLiteral("DeepSeek"), QStringLiteral("GLM-4"), QStringLiteral("未知模型")}));
        QCOMPARE(page.modelStatistics().first().toMap().value(QStringLiteral("totalTokens")).toString(), QStringLiteral("6500"));
    }

    // The action page takes its figures from the single actionExecuted record, which gives one
    // execution, one round and 700 + 100 = 800 tokens. The chat messages of the same week must not
    // leak in.
    void actionCards()
    {
        Fixture f;
        StatisticsPageModel page(*f.state, Kind::Actions);
        QCOMPARE(titlesOfRow(page, 1), (QStringList{QStringLiteral("动作执行次数"), QStringLiteral("对话轮数")}));
        const auto c = cards(page);
        QCOMPARE(c.value(QStringLiteral("动作执行次数")), QStringLiteral("1"));
        QCOMPARE(c.value(QStringLiteral("对话轮数")), QStringLiteral("1"));
        QCOMPARE(c.value(QStringLiteral("总 Token 消耗")), QStringLiteral("800"));
        // The GLM-4 entry alone, since the other models appear in message records.
        QCOMPARE(page.modelStatistics().size(), 1);
        // A day without actions: zeros and no model cards.
        page.selectPeriod(0);
        // Today's one record is the message at 14:00; the action was yesterday, outside the
        // calendar day.
        QCOMPARE(cards(page).value(QStringLiteral("动作执行次数")), QStringLiteral("0"));
        QVERIFY(page.modelStatistics().isEmpty());
    }

    // The page must follow the state by itself: the test replaces the whole record list and never
    // asks the page to refresh.
    void recordsChangeRecomputes()
    {
        Fixture f;
        StatisticsPageModel page(*f.state, Kind::Chat);
        QSignalSpy figures(&page, &StatisticsPageModel::figuresChanged);
        QList<StatisticsRecord> records = f.state->statisticsRecords();
        records.append(record(Type::chatCreated, kNow.addSecs(-60)));
        f.state->setStatisticsRecords(records);
        // One replacement of the list gives exactly one signal, however many records it holds.
        QCOMPARE(figures.size(), 1);
        QCOMPARE(cards(page).value(QStringLiteral("新建聊天")), QStringLiteral("2"));
    }

    // A record stamped in the very millisecond the page reads now has happened: it counts.
    void recordOfThisMillisecondCounts()
    {
        Fixture f;
        StatisticsPageModel page(*f.state, Kind::Chat);
        QList<StatisticsRecord> records = f.state->statisticsRecords();
        // The week's range ends at now, so this record sits exactly on the end. A comparison that
        // left out the end would keep the count at 1.
        records.append(record(Type::chatCreated, kNow));
        f.state->setStatisticsRecords(records);
        QCOMPARE(cards(page).value(QStringLiteral("新建聊天")), QStringLiteral("2"));
        page.clearStatistics();
        page.confirmClear();
        // Clearing has to use the same inclusive end as counting. Of eight records the two from
        // nine days ago remain; a third would mean the one at the boundary was missed.
        QCOMPARE(f.state->statisticsRecords().size(), 2);
    }

    // Switching back to a period shown before computes nothing again.
    void periodSwitchUsesTheCache()
    {
        // The clock stands still here, so returning to the same period and offset means the same
        // range, and its earlier result can be reused.
        Fixture f;
        StatisticsPageModel page(*f.state, Kind::Chat);
        page.selectPeriod(2);
        page.selectPeriod(1);
        page.showPreviousPeriod();
        // Taken after the current week, the month and the previous week have been shown. The test
        // compares against this baseline, so it does not depend on how many computations the first
        // visits took.
        const qint64 computed = page.computeCount();
        page.showNextPeriod();
        page.selectPeriod(2);
        page.selectPeriod(1);
        page.showPreviousPeriod();
        QCOMPARE(page.computeCount(), computed);
        QCOMPARE(cards(page).value(QStringLiteral("新建聊天")), QStringLiteral("1"));
        // A period not shown yet is computed.
        page.selectPeriod(3);
        // Exactly one more computation, for the year; the cached periods are not computed along
        // with it.
        QCOMPARE(page.computeCount(), computed + 1);
    }

    void clearPeriod_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("确定") << true;
        QTest::newRow("取消") << false;
    }
    // Clearing takes two steps: clearStatistics() just emits the request, and the records go when
    // confirmClear() answers it. The second page watches the same state and shows that the effect
    // reaches pages that did not ask.
    void clearPeriod()
    {
        QFETCH(bool, confirm);
        Fixture f;
        StatisticsPageModel chat(*f.state, Kind::Chat);
        StatisticsPageModel actions(*f.state, Kind::Actions);
        QSignalSpy asked(&chat, &StatisticsPageModel::clearConfirmationRequested);
        // Compared as a difference, because filling the fixture may already have saved.
        const qint64 saves = f.state->saveCount();
        chat.clearStatistics();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(f.state->statisticsRecords().size(), 7); // nothing before the answer
        if (confirm)
            chat.confirmClear();
        else
            chat.cancelClear();
        // The week goes whole, the action record with it; the record of nine days ago stays.
        QCOMPARE(f.state->statisticsRecords().size(), confirm ? 2 : 7);
        // A confirmed clear is one save for the five records together; a cancelled one saves
        // nothing.
        QCOMPARE(f.state->saveCount(), saves + (confirm ? 1 : 0));
        QCOMPARE(cards(chat).value(QStringLiteral("对话轮数")), confirm ? QStringLiteral("0") : QStringLiteral("3"));
        QCOMPARE(cards(actions).value(QStringLiteral("动作执行次数")), confirm ? QStringLiteral("0") : QStringLiteral("1"));
        chat.confirmClear(); // an answer without a question does nothing
        // Also holds after a cancel: cancelClear() withdraws the question, so a late confirmation
        // cannot delete the week.
        QCOMPARE(f.state->statisticsRecords().size(), confirm ? 2 : 7);
        if (confirm) {
            // The previous week still has its message from nine days ago, so clearing the shown
            // period leaves its neighbour's figures intact.
            chat.showPreviousPeriod();
            QCOMPARE(cards(chat).value(QStringLiteral("对话轮数")), QStringLiteral("1"));
        }
    }

    void screenSections()
    {
        Fixture f;
        StatisticsViewModel screen(*f.state);
        QCOMPARE(screen.sections(), (QStringList{QStringLiteral("聊天统计"), QStringLiteral("动作统计")}));
        QCOMPARE(screen.selectedSection(), 0);
        QCOMPARE(screen.sectionTitle(), QStringLiteral("聊天统计"));
        QSignalSpy changed(&screen, &StatisticsViewModel::selectedSectionChanged);
        screen.selectSection(0); // the selected entry: nothing changes
        QCOMPARE(changed.size(), 0);
        screen.selectSection(1);
        QCOMPARE(screen.sectionTitle(), QStringLiteral("动作统计"));
        QCOMPARE(changed.size(), 1);
        screen.selectSection(2);
        // There are two sections, so index 2 is ignored and the second one stays selected.
        QCOMPARE(screen.selectedSection(), 1);
    }

    // The column's colour depends on the chosen theme. Just the explicit dark theme changes it to
    // a solid colour; a fresh state and the system theme both give the translucent gray.
    void sideColumnLook()
    {
        Fixture f;
        StatisticsViewModel screen(*f.state);
        const QColor gray = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.05f);
        QCOMPARE(screen.sideColumnBackground(), gray);
        f.state->setTheme(AppState::Theme::dark);
        QCOMPARE(screen.sideColumnBackground(), QColor(QStringLiteral("#2A2A2A")));
        // The system theme on a dark desktop keeps the gray.
        AppState::setDarkAppearanceProbe([] { return true; });
        f.state->setTheme(AppState::Theme::system);
        QCOMPARE(screen.sideColumnBackground(), gray);
        // The probe is set on the class and would outlive this fixture, so it is emptied before
        // the test goes on.
        AppState::setDarkAppearanceProbe({});
        QVERIFY(!screen.compact());
        f.state->setUiMode(AppState::UIMode::compact);
        QVERIFY(screen.compact());
    }
};

TEGU_TEST_MAIN(TestStatisticsPageModel)
#include "test_statistics_page_model.moc"
