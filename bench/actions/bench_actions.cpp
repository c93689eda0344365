// The scheduler's check of one minute over 1,000 actions with 5 triggers each (goal: at most
// 1 ms; the actions carry messages and a history, which the check must not copy), and the
// history list's work for 1,000 executions: filling the rows and reading what a frame shows.

#include "actions/action_scheduler_service.h"
#include "common/bench_main.h"
#include "recorded_run.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/actions/execution_list_model.h"

#include <QTemporaryDir>

using namespace tegu;

namespace {

Message message(Message::MessageRole role, const QString& content)
{
    return Message(QUuid::createUuid(), role, content, std::nullopt, QDateTime::currentDateTimeUtc());
}


QList<Action> actions(int count)
{
    // expressions that fit no minute of the benchmark's day, so the check runs them all
    const QStringList crons{"0 30 3 * * 1-5", "*/15 0,30 4 * *", "0 0 5 1 1", "0 5-10 6 * * 0", "0 0 0 29 2"};
    QList<Action> list;
    for (int i = 0; i < count; ++i) {
        Action a;
        a.id = QUuid::createUuid();
        a.name = QStringLiteral("action %1").arg(i);
        for (int m = 0; m < 10; ++m)
            a.messages.append(message(m % 2 ? Message::MessageRole::assistant : Message::MessageRole::user,
                                      QString(200, QLatin1Char('x'))));
        for (int e = 0; e < 20; ++e)
            a.executions.append(bench::recordedRun(e));
        for (const QString& cron : crons) {
            ActionTrigger t;
            t.id = QUuid::createUuid();
            t.cronExpression = cron;
            a.triggers.append(t);
        }
        list.append(a);
    }
    return list;
}

void BM_SchedulerCheck(benchmark::State& state)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("s.sqlite3")));
    AppState app(store);
    app.setActions(actions(int(state.range(0))));
    auto clock = std::make_shared<ManualClock>();
    clock->nowValue = QDateTime(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC);
    ActionSchedulerService scheduler(clock, nullptr);
    scheduler.setTimeZone(QTimeZone::utc());
    scheduler.start(app);
    for (auto _ : state)
        clock->advance(60000); // one minute: one check
    state.counters["triggers"] = double(state.range(0) * 5);
}
BENCHMARK(BM_SchedulerCheck)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_HistoryRows(benchmark::State& state)
{
    QList<ActionExecution> history;
    for (int i = 0; i < state.range(0); ++i)
        history.append(bench::recordedRun(i));
    for (auto _ : state) {
        ExecutionListModel rows;
        rows.setExecutions(history);
        // what one frame of the list reads: about 15 visible rows
        for (int r = 0; r < 15; ++r)
            for (int role = ExecutionListModel::IdRole; role <= ExecutionListModel::ResultsRole; ++role)
                benchmark::DoNotOptimize(rows.data(rows.index(r), role));
    }
}
BENCHMARK(BM_HistoryRows)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
