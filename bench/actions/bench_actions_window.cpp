// The actions tab in the application's window (run under xvfb-run): one action with 1,000
// recorded runs, its history list scrolled from top to bottom at 300 px per 16 ms and back,
// three times. Figures as the chat window's: frame_p95_ms / frame_max_ms between frames shown,
// work_p95_ms for the scene sync and drawing of one frame (goal: at most 8 ms), late_p95_ms for
// the main thread's delays, busy_pct for its CPU time over wall time.

#include "common/bench_main.h"
#include "recorded_run.h"
#include "common/frame_recorder.h"
#include "common/quick_items.h"
#include "common/records.h"

#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QApplication>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest/QTest>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;

namespace {


void BM_ActionsHistoryScroll1000(benchmark::State& st)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
    AppState state(store, AppState::Initialisation::loadOnly);
    Action action;
    action.id = QUuid::createUuid();
    action.name = QStringLiteral("每日早报");
    action.messages.append(test::message(Message::MessageRole::user, QStringLiteral("总结今天的新闻")));
    action.createdAt = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 1000; ++i)
        action.executions.append(recordedRun(i, 3600, true));
    state.setActions({action});
    TeguApp app(state);
    if (!app.createWindow()) {
        st.SkipWithError("no window");
        return;
    }
    QQuickWindow* window = app.mainWindow();
    window->resize(1200, 1000);
    app.show();
    if (!QTest::qWaitForWindowExposed(window)) {
        st.SkipWithError("window not shown");
        return;
    }
    const auto find = [&](const char* name) { return test::findItem(window->contentItem(), QString::fromLatin1(name)); };
    waitUntil([&] { return find("sidebarButton1") != nullptr; }, 10000);
    QQuickItem* tab = find("sidebarButton1");
    if (!tab) {
        st.SkipWithError("no actions tab button");
        return;
    }
    QTest::mouseClick(window, Qt::LeftButton, {}, tab->mapToScene(QPointF(tab->width() / 2, tab->height() / 2)).toPoint());
    QQuickItem* list = nullptr;
    waitUntil([&] { return (list = find("executionList")) != nullptr && list->isVisible(); }, 20000);
    if (!list) {
        st.SkipWithError("no history list");
        return;
    }
    Recorder recorder(window);
    settle(500);
    for (auto _ : st) {
        QElapsedTimer wall;
        wall.start();
        recorder.start();
        for (int pass = 0; pass < 3; ++pass) {
            while (!list->property("atYEnd").toBool()) {
                list->setProperty("contentY", list->property("contentY").toDouble() + 300);
                settle(16);
            }
            while (!list->property("atYBeginning").toBool()) {
                list->setProperty("contentY", std::max(0.0, list->property("contentY").toDouble() - 300));
                settle(16);
            }
        }
        recorder.stop();
        st.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
    }
    recorder.report(st);
}
BENCHMARK(BM_ActionsHistoryScroll1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
