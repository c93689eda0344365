// The statistics tab's work that grows with history: the sums of one period over 10k, 100k
// and 1M records (a week found by binary search, a whole year, and records out of time order
// that need a scan), rebuilding the index after the records change, and the main-thread work
// of switching the period on a page over 100k records, each switch to a range not shown yet.

#include "common/bench_main.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/statistics/statistics_page_model.h"
#include "views/statistics/statistics_sums.h"
#include "views/statistics_history.h"

#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using Type = StatisticsRecord::RecordType;

namespace {

const QDateTime kNow = QDateTime(QDate(2025, 3, 19), QTime(15, 0), Qt::UTC);

QList<StatisticsRecord> history(qsizetype n, bool shuffled = false)
{
    return bench::statisticsHistory(n, kNow, shuffled);
}

void sums(benchmark::State& st, qint64 periodDays, bool shuffled)
{
    const QList<StatisticsRecord> records = history(st.range(0), shuffled);
    StatisticsRecordIndex index;
    index.rebuild(records);
    const StatisticsRange range{kNow.addDays(-periodDays), kNow};
    for (auto _ : st) {
        auto chat = computeChatStatistics(records, index, range);
        auto actions = computeActionStatistics(records, index, range);
        benchmark::DoNotOptimize(chat);
        benchmark::DoNotOptimize(actions);
    }
}

void BM_StatisticsSums_Week(benchmark::State& st) { sums(st, 7, false); }
void BM_StatisticsSums_Year(benchmark::State& st) { sums(st, 366, false); }
void BM_StatisticsSums_WeekOutOfOrder(benchmark::State& st) { sums(st, 7, true); }
BENCHMARK(BM_StatisticsSums_Week)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsSums_Year)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsSums_WeekOutOfOrder)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// What a change of the records costs a shown page before its next sums.
void BM_StatisticsIndexRebuild(benchmark::State& st)
{
    const QList<StatisticsRecord> records = history(st.range(0));
    StatisticsRecordIndex index;
    for (auto _ : st) {
        index.rebuild(records);
        benchmark::DoNotOptimize(index);
    }
}
BENCHMARK(BM_StatisticsIndexRebuild)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A press of a period button on the chat page: range, label, sums (never cached here: the
// clock moves between presses, so every rolling range is new) and the cards' rows.
void BM_StatisticsPeriodSwitch(benchmark::State& st)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath("defaults.sqlite3"));
    AppState state(store, AppState::Initialisation::loadOnly);
    state.setStatisticsRecords(history(st.range(0)));
    auto clock = std::make_shared<ManualClock>();
    clock->nowValue = kNow;
    StatisticsPageModel::setCalendar(StatisticsCalendar{clock, QTimeZone::utc(), QLocale(QStringLiteral("zh_CN"))});
    StatisticsPageModel page(state, StatisticsPageModel::Kind::Chat);
    int period = 1;
    for (auto _ : st) {
        clock->advance(1);
        page.selectPeriod(period);
        period = period % 3 + 1; // 周, 月, 年
        benchmark::DoNotOptimize(page.cardRows());
    }
    StatisticsPageModel::setCalendar(std::nullopt);
}
BENCHMARK(BM_StatisticsPeriodSwitch)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

TEGU_BENCH_MAIN()
