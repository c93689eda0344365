// Resident memory of the application's window with the actions tab shown over 1,000 actions
// (run under xvfb-run): three of them due every minute, the others with triggers that never
// fire, answered by a loopback model. The scheduler runs on a stepped clock through an hour of
// minutes (BM_ActionsScreenHourOfTicks), and a trigger is switched 200 times
// (BM_ActionsScreenTriggerToggles). Figures: rss_start_mb and rss_end_mb around the run,
// growth_kb of resident memory per tick or per toggle, heap_kb of the allocator's blocks in
// use per tick or toggle (less noisy), and rss_left_mb once the chat tab is shown again.

#include "common/action_fixtures.h"
#include "common/app_window.h"
#include "common/bench_main.h"
#include "common/records.h"
#include "common/resident_memory.h"
#include "common/strict_chat_server.h"

#include "actions/action_scheduler_service.h"
#include "platform/clock.h"
#include "recorded_run.h"

#include <QApplication>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;

namespace {

constexpr int kActions = 1000;
constexpr int kEveryMinute = 3;
constexpr int kHourOfTicks = 60;
constexpr qint64 kMinuteMs = 60000;

double residentMB() { return double(test::residentBytes()) / (1024.0 * 1024.0); }

// 1,000 actions of a few rounds and a short history; the first few due at second 0 of every
// minute, the rest on expressions that fit no minute of the run.
void fill(AppState& state, const QString& modelURL)
{
    AIModel m = test::model(QStringLiteral("bench-model"));
    m.address = modelURL;
    state.setModels({m});
    QList<Action> actions;
    for (int i = 0; i < kActions; ++i) {
        Action a;
        a.id = QUuid::createUuid();
        a.name = QStringLiteral("动作 %1").arg(i);
        a.selectedModelId = m.id;
        a.createdAt = test::at(test::kCreatedAtMs);
        for (int r = 0; r < 3; ++r)
            a.messages << test::message(Message::MessageRole::user, QStringLiteral("第 %1 个问题").arg(r))
                       << test::message(Message::MessageRole::assistant, QStringLiteral("回答 %1").arg(r));
        for (int e = 0; e < 20; ++e)
            a.executions.append(recordedRun(e));
        a.triggers = test::fiveTriggers(i, kEveryMinute, a.createdAt);
        actions.append(a);
    }
    state.setActions(actions);
}

struct Screen {
    test::StrictChatServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<AppWindow> window;

    bool open(benchmark::State& st)
    {
        if (!server.listen()) {
            st.SkipWithError("no loopback server");
            return false;
        }
        clock->nowValue = QDateTime(QDate(2026, 12, 14), QTime(9, 0, 30), Qt::UTC);
        ActionSchedulerService::shared().setClock(clock);
        window = std::make_unique<AppWindow>(QSize(1200, 800), AppState::Initialisation::loadOnly,
                                             [&](AppState& state) { fill(state, server.url()); });
        if (!window->window) {
            st.SkipWithError("window not shown");
            return false;
        }
        QQuickItem* tab = window->waitForShown(QStringLiteral("sidebarButton1"));
        if (!tab) {
            st.SkipWithError("no actions tab button");
            return false;
        }
        window->click(tab);
        if (!window->waitForShown(QStringLiteral("triggerList"), 30000)) {
            st.SkipWithError("actions tab not shown");
            return false;
        }
        return true;
    }
    // One minute on: the due actions run and their runs finish.
    bool tick()
    {
        const int before = test::finishedRuns(*window->state);
        clock->advance(kMinuteMs);
        return waitUntil([&] { return test::finishedRuns(*window->state) >= before + kEveryMinute; }, 30000);
    }
    double leave()
    {
        if (QQuickItem* chat = window->find(QStringLiteral("sidebarButton0")))
            window->click(chat);
        settle(2000);
        return residentMB();
    }
    ~Screen()
    {
        window.reset();
        ActionSchedulerService::shared().setClock({});
    }
};

void BM_ActionsScreenHourOfTicks(benchmark::State& st)
{
    Screen screen;
    if (!screen.open(st))
        return;
    // the minute it opened in, and a few more for caches that fill once
    for (int i = 0; i < 5; ++i)
        if (!screen.tick()) {
            st.SkipWithError("runs did not finish");
            return;
        }
    settle(1000);
    const double start = residentMB();
    const qint64 heapStart = test::heapInUseBytes();
    for (auto _ : st) {
        for (int i = 0; i < kHourOfTicks; ++i)
            if (!screen.tick()) {
                st.SkipWithError("runs did not finish");
                return;
            }
    }
    settle(1000);
    const double end = residentMB();
    st.counters["rss_start_mb"] = start;
    st.counters["rss_end_mb"] = end;
    st.counters["growth_kb"] = (end - start) * 1024.0 / kHourOfTicks;
    st.counters["heap_kb"] = double(test::heapInUseBytes() - heapStart) / 1024.0 / kHourOfTicks;
    st.counters["rss_left_mb"] = screen.leave();
}
BENCHMARK(BM_ActionsScreenHourOfTicks)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ActionsScreenTriggerToggles(benchmark::State& st)
{
    constexpr int kToggles = 200;
    Screen screen;
    if (!screen.open(st))
        return;
    auto toggle = [&] {
        const Action& a = screen.window->state->actions().first();
        const ActionTrigger& t = a.triggers.last();
        screen.window->state->updateActionTrigger(a.id, t.id, t.cronExpression, !t.isEnabled);
        settle(20);
    };
    for (int i = 0; i < 10; ++i)
        toggle();
    settle(1000);
    const double start = residentMB();
    const qint64 heapStart = test::heapInUseBytes();
    for (auto _ : st)
        for (int i = 0; i < kToggles; ++i)
            toggle();
    settle(1000);
    const double end = residentMB();
    st.counters["rss_start_mb"] = start;
    st.counters["rss_end_mb"] = end;
    st.counters["growth_kb"] = (end - start) * 1024.0 / kToggles;
    st.counters["heap_kb"] = double(test::heapInUseBytes() - heapStart) / 1024.0 / kToggles;
    st.counters["rss_left_mb"] = screen.leave();
}
BENCHMARK(BM_ActionsScreenTriggerToggles)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
