// The settings tab in the application's window at 1100×720 (run under xvfb-run), on a state
// started as the application starts it (built-in tools and engines), one benchmark per section: the section's sidebar entry clicked while another section is shown, until the
// first frame that shows its page (goal: at most 100 ms). The MCP, models and memory sections
// once more over ten thousand services, models and memories. The time column is the main thread's
// CPU time over that span, averaged over the openings; first_ms is the first opening in the
// window (the page's view model and its types made for the first time), max_ms the slowest,
// wall_max_ms the slowest in wall time (a main thread that waits shows only there).

#include "common/app_window.h"
#include "common/bench_main.h"

#include "app/content_view_model.h"
#include "views/settings/settings_view_model.h"

#include <QApplication>
#include <QDateTime>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <functional>
#include <string>
#include <tuple>

Q_IMPORT_QML_PLUGIN(Tegu_AppPlugin)
Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;
using namespace tegu::bench;

namespace {

using Fill = std::function<void(AppState&)>;

QString numbered(const char* kind, int i) { return QStringLiteral("%1-%2").arg(QLatin1String(kind)).arg(i, 5, 10, QChar('0')); }

// Ten thousand of a list, as a large import leaves them.
constexpr int kLongList = 10000;
void manyServices(AppState& state)
{
    QList<MCPService> services;
    for (int i = 0; i < kLongList; ++i) {
        MCPService s;
        s.id = QUuid::createUuid();
        s.name = numbered("service", i);
        s.url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(1000 + i);
        s.createdAt = QDateTime::currentDateTimeUtc();
        services.append(s);
    }
    state.setMCPServices(services);
}
void manyModels(AppState& state)
{
    QList<AIModel> models;
    for (int i = 0; i < kLongList; ++i) {
        AIModel m;
        m.id = QUuid::createUuid();
        m.name = numbered("model", i);
        m.model = QStringLiteral("chat-%1").arg(i);
        m.address = QStringLiteral("http://127.0.0.1:9/v1/chat/completions");
        m.supports = {QStringLiteral("text")};
        models.append(m);
    }
    state.setModels(models);
}
void manyMemories(AppState& state)
{
    EmbeddingModel model;
    model.id = QUuid::createUuid();
    model.name = QStringLiteral("embedding");
    model.address = QStringLiteral("http://127.0.0.1:9/v1/embeddings");
    model.model = QStringLiteral("emb");
    state.setEmbeddingModel(model);
    QList<Memory> memories;
    for (int i = 0; i < kLongList; ++i) {
        Memory m;
        m.id = QUuid::createUuid();
        m.content = numbered("memory", i);
        m.isGlobal = true;
        m.createdAt = m.updatedAt = QDateTime::currentDateTimeUtc();
        memories.append(m);
    }
    state.setMemories(memories);
}

void openSection(benchmark::State& st, int section, const Fill& fill)
{
    const auto& sections = SettingsViewModel::sections();
    const QString key = sections.at(section).key;
    // where each opening starts from: another section, whose page is made before the span
    const QString other = sections.at(section == 0 ? 1 : 0).key;
    AppWindow w({1100, 720}, AppState::Initialisation::complete, fill);
    if (!w.window) {
        st.SkipWithError("no window");
        return;
    }
    w.app->contentViewModel().selectTab(int(ContentViewModel::Tab::Settings));
    QQuickItem* view = w.waitForShown(QStringLiteral("settingsView"));
    QQuickItem* target = w.waitForShown(QStringLiteral("section_") + key);
    QQuickItem* start = w.waitForShown(QStringLiteral("section_") + other);
    QQuickItem* loader = w.find(QStringLiteral("settingsPageLoader"));
    if (!view || !target || !start || !loader) {
        st.SkipWithError("no settings tab");
        return;
    }
    const auto selected = [&] { return view->property("viewModel").value<QObject*>()->property("selectedSection").toInt(); };
    // the page is made (Loader.Ready) and laid out in the section now chosen
    const auto pageShown = [&] {
        auto* page = loader->property("item").value<QQuickItem*>();
        return selected() == section && loader->property("status").toInt() == 1 && page && page->isVisible();
    };
    std::vector<double> cpu;
    double wallMax = 0;
    for (auto _ : st) {
        w.click(start);
        settle(300);
        const FrameCost cost = costToFrame(w.window, [&] { w.click(target); }, pageShown);
        if (!cost.shown) {
            st.SkipWithError("page not shown");
            return;
        }
        st.SetIterationTime(cost.cpuMs / 1e3);
        cpu.push_back(cost.cpuMs);
        wallMax = std::max(wallMax, cost.wallMs);
        settle(20); // the display's next tick, outside the span
    }
    st.SetLabel(key.toStdString());
    st.counters["first_ms"] = cpu.empty() ? 0 : cpu.front();
    st.counters["max_ms"] = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
    st.counters["wall_max_ms"] = wallMax;
}

} // namespace

int main(int argc, char** argv)
{
    const auto& sections = SettingsViewModel::sections();
    const auto add = [&](int i, const std::string& name, const Fill& fill) {
        benchmark::RegisterBenchmark(("BM_SettingsSectionOpen/" + name).c_str(),
                                     [i, fill](benchmark::State& st) { openSection(st, i, fill); })
            ->Iterations(6)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (int i = 0; i < int(sections.size()); ++i)
        add(i, sections.at(i).key.toStdString(), [](AppState&) {});
    for (const auto& [key, name, fill] : {std::tuple{"mcp", "mcp_10000_services", Fill(manyServices)},
                                          std::tuple{"models", "models_10000_models", Fill(manyModels)},
                                          std::tuple{"memory", "memory_10000_memories", Fill(manyMemories)}}) {
        for (int i = 0; i < int(sections.size()); ++i)
            if (sections.at(i).key == QLatin1String(key))
                add(i, name, fill);
    }
    return tegu::bench::run<QApplication>(argc, argv, true);
}
