// The statistics tab in the application's main window (TeguApp and its QML) over 100,000
// records, drawn on the display (run under xvfb-run). BM_StatisticsWindowPeriodSwitch: a
// press of a period button (周, 月, 年 in turn, each a range not shown before) until the next
// frame is shown; the time column is the main thread's CPU time over that span (the handler,
// the sums, the bindings, polish and, with the basic render loop, the drawing as well).

#include "common/bench_main.h"
#include "common/quick_items.h"

#include "app/content_view_model.h"
#include "app/tegu_app.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/statistics_history.h"

#include <QApplication>
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest/QTest>
#include <ctime>
#include <memory>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;

namespace {

qint64 threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void BM_StatisticsWindowPeriodSwitch(benchmark::State& st)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
    AppState state(store, AppState::Initialisation::loadOnly);
    state.setStatisticsRecords(bench::statisticsHistory(st.range(0), QDateTime::currentDateTimeUtc()));
    TeguApp app(state);
    if (!app.createWindow()) {
        st.SkipWithError("no window");
        return;
    }
    QQuickWindow* window = app.mainWindow();
    window->resize(1100, 820);
    app.show();
    if (!QTest::qWaitForWindowExposed(window)) {
        st.SkipWithError("window not shown");
        return;
    }
    app.contentViewModel().selectTab(2);
    const auto item = [&](const QString& name) { return test::findItem(window->contentItem(), name); };
    if (!QTest::qWaitFor([&] { return item(QStringLiteral("period_年")) != nullptr; }, 10000)) {
        st.SkipWithError("no period buttons");
        return;
    }
    QTest::qWait(300);

    const QStringList periods{QStringLiteral("period_周"), QStringLiteral("period_月"), QStringLiteral("period_年")};
    int next = 1;
    for (auto _ : st) {
        QQuickItem* button = item(periods[next]);
        next = (next + 1) % periods.size();
        QEventLoop frame;
        const auto shown = QObject::connect(window, &QQuickWindow::frameSwapped, &frame, &QEventLoop::quit,
                                            Qt::QueuedConnection);
        QTimer::singleShot(2000, &frame, &QEventLoop::quit);
        const qint64 start = threadCpuNs();
        QTest::mouseClick(window, Qt::LeftButton, {}, test::sceneRect(button).center());
        frame.exec();
        const qint64 used = threadCpuNs() - start;
        QObject::disconnect(shown);
        st.SetIterationTime(double(used) / 1e9);
        QTest::qWait(20); // the display's next tick, outside the measured span
    }
}
BENCHMARK(BM_StatisticsWindowPeriodSwitch)->Arg(100000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run<QApplication>(argc, argv, true); }
