// The settings tab in the application's window at 1100×720 (run under xvfb-run), on a state
// started as the application starts it (built-in tools and engines), one benchmark per section: the section's sidebar entry clicked while another section is shown, until the
// first frame that shows its page (goal: at most 100 ms). The MCP, models and memory sections
// once more over ten thousand services, models and memories. The time column is the main thread's
// CPU time over that span, averaged over the openings; first_ms is the first opening in the
// window (the page's view model and its types made for the first time), max_ms the slowest,
// wall_max_ms the slowest in wall time (a main thread that waits shows only there).
// BM_SettingsSkillFolderScrollBack: the skills page with a folder of ten thousand skills among
// twenty small ones (the first, whose card is made as the page opens; or the eleventh, whose card
// is first made as the list scrolls back up to it), scrolled to its end (where the big folder's
// card is let go of) and back up to the big folder in steps of a wheel's notch. The time column
// is the slowest step's main-thread CPU time up to the frame that shows it (goal: at most 100 ms),
// max_ms the slowest over the runs, steps how many there were.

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

// Twenty-one skill folders of three skills, but the one at bigAt holds ten thousand.
void skillFolders(AppState& state, int bigAt)
{
    QList<SkillDirectory> directories;
    for (int i = 0; i < 21; ++i) {
        SkillDirectory d;
        d.id = QUuid::createUuid();
        d.path = numbered("directory", i);
        d.createdAt = QDateTime::currentDateTimeUtc();
        for (int k = 0; k < (i == bigAt ? kLongList : 3); ++k)
            d.skills.append(Skill{QUuid::createUuid(), numbered("skill", k), QStringLiteral("Turns notes into a summary"),
                                  d.path + QStringLiteral("/%1/SKILL.md").arg(k), d.id, k % 2 == 0});
        directories.append(d);
    }
    state.setSkillDirectories(directories);
}

// Frames shown until two have been swapped since now: the change and its polish drawn.
template <typename Act>
FrameCost costToDrawn(QQuickWindow* window, Act act)
{
    int swaps = 0;
    return costToFrame(window, [&] {
        act();
        window->update();
    }, [&swaps, window] {
        if (++swaps >= 2)
            return true;
        window->update(); // a second frame, whether or not the first changed more
        return false;
    });
}

void scrollBackToSkillFolder(benchmark::State& st, int bigAt)
{
    AppWindow w({1100, 720}, AppState::Initialisation::loadOnly, [bigAt](AppState& state) { skillFolders(state, bigAt); });
    if (!w.window) {
        st.SkipWithError("no window");
        return;
    }
    const QString bigCard = QStringLiteral("skillDirectoryCard_") + w.state->skillDirectories().at(bigAt).id.toString(QUuid::WithoutBraces).toUpper();
    w.app->contentViewModel().selectTab(int(ContentViewModel::Tab::Settings));
    QQuickItem* section = w.waitForShown(QStringLiteral("section_skills"));
    QQuickItem* scroll = w.find(QStringLiteral("settingsScroll"));
    if (!section || !scroll) {
        st.SkipWithError("no settings tab");
        return;
    }
    w.click(section);
    auto* flick = scroll->property("contentItem").value<QQuickItem*>();
    if (!w.waitForShown(QStringLiteral("skillDirectoryList")) || !flick) {
        st.SkipWithError("no skills page");
        return;
    }
    const auto y = [&] { return flick->property("contentY").toReal(); };
    const auto endY = [&] { return flick->property("contentHeight").toReal() - flick->height(); };
    std::vector<double> cpu;
    double wallMax = 0;
    int steps = 0;
    for (auto _ : st) {
        // to the end, until the end stays and the big folder's card is gone
        for (int i = 0; i < 50 && !(flick->property("atYEnd").toBool() && !w.find(bigCard)); ++i) {
            costToDrawn(w.window, [&] { flick->setProperty("contentY", endY()); });
            settle(20);
        }
        if (w.find(bigCard)) {
            st.SkipWithError("the big folder's card was kept");
            return;
        }
        settle(300);
        // up a notch at a time, until the big folder's card fills the view
        double slowest = 0;
        steps = 0;
        for (; steps < 400; ++steps) {
            QQuickItem* card = w.find(bigCard);
            if (card && card->mapToItem(flick, QPointF(0, 0)).y() < -flick->height())
                break;
            const FrameCost cost = costToDrawn(w.window, [&] { flick->setProperty("contentY", std::max<qreal>(0, y() - 120)); });
            if (!cost.shown) {
                st.SkipWithError("no frame");
                return;
            }
            slowest = std::max(slowest, cost.cpuMs);
            wallMax = std::max(wallMax, cost.wallMs);
        }
        st.SetIterationTime(slowest / 1e3);
        cpu.push_back(slowest);
    }
    st.counters["max_ms"] = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
    st.counters["wall_max_ms"] = wallMax;
    st.counters["steps"] = steps;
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
    for (const auto& [bigAt, name] : {std::pair{0, "first_of_21"}, std::pair{10, "middle_of_21"}})
        benchmark::RegisterBenchmark((std::string("BM_SettingsSkillFolderScrollBack/10000_skills_") + name).c_str(),
                                     [bigAt = bigAt](benchmark::State& st) { scrollBackToSkillFolder(st, bigAt); })
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return tegu::bench::run<QApplication>(argc, argv, true);
}
