// One streaming tick of a growing answer in the real MarkdownView: the renderer takes the
// longer text, parses it, folds and updates its blocks, and the window polishes and
// synchronises its items, as the render loop does on the main thread before each frame.
// The answer grows by 100 characters per tick through its last tenth, up to 20 K or 100 K
// characters (the argument).

#include "common/bench_main.h"
#include "markdown_corpus.h"
#include "markdown/markdown_clock.h"
#include "markdown/markdown_pieces.h"
#include "markdown/markdown_renderer.h"
#include "markdown/table_column_widths.h"
#include "platform/symbol_image_provider.h"

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Tegu_MarkdownPlugin)

using namespace tegu;

namespace {

// Every reading is one parse interval later than the last, so each new text parses at once.
// It starts a minute past the system clock, which the renderer read when it appeared: the
// first text set parses at once too (else the first timed tick built the whole view).
class SteppingClock : public MarkdownClock {
public:
    qint64 nowMs() const override { return m_now += MarkdownRenderer::kMinParseIntervalMs; }
    std::unique_ptr<MarkdownTimer> startTimer(qint64, std::function<void()>) override { return nullptr; }

private:
    mutable qint64 m_now = MarkdownClock::system()->nowMs() + 60'000;
};

struct ViewFixture {
    QQuickRenderControl control;
    QQuickWindow window{&control};
    QQmlEngine engine;
    std::unique_ptr<QQuickItem> view;
    MarkdownRenderer* renderer = nullptr;
    SteppingClock clock;

    bool load()
    {
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        // the code blocks' symbols, as the application draws them
        engine.addImageProvider(QStringLiteral("symbols"), new SymbolImageProvider);
        QQmlComponent component(&engine);
        component.setData("import Tegu.Markdown\nMarkdownView { width: 600; isStreaming: true }", QUrl());
        view.reset(qobject_cast<QQuickItem*>(component.create()));
        if (!view)
            return false;
        renderer = view->property("renderer").value<MarkdownRenderer*>();
        if (!renderer)
            return false;
        renderer->setClock(&clock);
        window.resize(640, 800);
        view->setParentItem(window.contentItem());
        return control.initialize();
    }

    // The main thread's share of a frame: polishing the items and copying them to the
    // scene graph. Drawing it is the render thread's work and is left out.
    void frame()
    {
        control.polishItems();
        control.beginFrame();
        control.sync();
        control.endFrame();
    }
};

// One timed tick; kept out of line so that a profile can single it out.
[[gnu::noinline]] void streamingTick(ViewFixture& f, const QString& text)
{
    f.view->setProperty("content", text);
    f.frame();
}

// An answer of exactly `characters` UTF-16 units (its mixed Chinese and English text would
// be fewer characters than bytes), from 90 % of it to all of it in steps of 100.
QList<QString> growingAnswer(qsizetype characters)
{
    const QString answer = QString::fromUtf8(tegu::bench::makeAnswer(characters * 2, 7)).left(characters);
    QList<QString> prefixes;
    for (qsizetype n = answer.size() * 9 / 10; n < answer.size(); n += 100)
        prefixes.append(answer.left(n));
    prefixes.append(answer);
    return prefixes;
}

// The renderer's share alone: parse, fold and update the block model, with no view.
void BM_StreamingTickRenderer(benchmark::State& state)
{
    const QList<QString> prefixes = growingAnswer(state.range(0));
    MarkdownRenderer renderer;
    SteppingClock clock;
    renderer.setClock(&clock);
    renderer.setStreaming(true);
    renderer.setContent(prefixes.first());
    renderer.appear();
    qsizetype i = 1;
    for (auto _ : state) {
        renderer.setContent(prefixes[i]);
        if (++i == prefixes.size()) {
            state.PauseTiming();
            renderer.setContent(prefixes.first());
            i = 1;
            state.ResumeTiming();
        }
    }
    state.counters["blocks"] = double(renderer.blocks().rowCount());
}
BENCHMARK(BM_StreamingTickRenderer)->Arg(20 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond)->MinTime(1);

void BM_StreamingTickView(benchmark::State& state)
{
    const QList<QString> prefixes = growingAnswer(state.range(0));
    const QString& answer = prefixes.last();

    ViewFixture f;
    if (!f.load()) {
        state.SkipWithError("the view did not load");
        return;
    }
    f.view->setProperty("content", prefixes.first());
    f.frame();
    if (f.renderer->blocks().rowCount() < 10) {
        state.SkipWithError("the first text did not parse: the first tick would build the whole view");
        return;
    }
    // Rows the view had to update or create, over the timed ticks.
    double changedRows = 0, insertedRows = 0;
    bool timed = true;
    const QAbstractItemModel* model = qobject_cast<QAbstractItemModel*>(f.renderer->blockModel());
    QObject::connect(model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex& b) {
        changedRows += timed ? b.row() - a.row() + 1 : 0;
    });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        insertedRows += timed ? last - first + 1 : 0;
    });
    qsizetype i = 1;
    qsizetype blocks = 0;
    for (auto _ : state) {
        streamingTick(f, prefixes[i]);
        blocks = f.renderer->blocks().rowCount();
        if (++i == prefixes.size()) {
            // Start again at 90 %; the shrink is no streaming tick.
            state.PauseTiming();
            timed = false;
            f.view->setProperty("content", prefixes.first());
            f.frame();
            timed = true;
            i = 1;
            state.ResumeTiming();
        }
    }
    state.counters["blocks"] = double(blocks);
    state.counters["answer_chars"] = double(answer.size());
    state.counters["changed_rows"] = benchmark::Counter(changedRows, benchmark::Counter::kAvgIterations);
    state.counters["inserted_rows"] = benchmark::Counter(insertedRows, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamingTickView)->Arg(20 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond)->MinTime(2);

// The main thread's work for a table over several pieces when its first row is made: the
// column widths from the table's first part, whatever the table's length (rows: the argument).
void BM_TableInPartsColumnWidths(benchmark::State& state)
{
    QString text = QStringLiteral("Intro.\n\n| id | name | note |\n|---|---|---|\n");
    for (int i = 0; i < state.range(0); ++i)
        text += QStringLiteral("| %1 | row %1 of the table | a note |\n").arg(i);
    const QList<markdown_pieces::Piece> pieces = markdown_pieces::split(text);
    const qsizetype last = pieces.size() - 1;
    for (auto _ : state) {
        const markdown_pieces::TablePart part = markdown_pieces::tableFirstPart(pieces, last, false);
        benchmark::DoNotOptimize(markdown_tables::columnWidths(QStringView(text).sliced(part.from, part.to - part.from)));
    }
    state.counters["pieces"] = double(pieces.size());
}
BENCHMARK(BM_TableInPartsColumnWidths)->Arg(600)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A code block of 100,000 lines over several pieces: its line count, read as each of its rows is
// made, and its whole code, looked up when its copy button is pressed.
void codeInParts(benchmark::State& state, bool whole)
{
    QString text = QStringLiteral("Some code:\n\n```python\n");
    for (int i = 0; i < 100'000; ++i)
        text += QStringLiteral("print(%1)  # a line of the code\n").arg(i);
    text += QStringLiteral("```\n");
    const QList<markdown_pieces::Piece> pieces = markdown_pieces::split(text);
    for (auto _ : state) {
        if (whole)
            benchmark::DoNotOptimize(markdown_pieces::codeRunCode(text, pieces, 0));
        else
            benchmark::DoNotOptimize(markdown_pieces::codeRunLines(pieces, 0));
    }
    state.counters["pieces"] = double(pieces.size());
}
void BM_CodeInPartsLineCount(benchmark::State& state) { codeInParts(state, false); }
void BM_CodeInPartsWholeCode(benchmark::State& state) { codeInParts(state, true); }
BENCHMARK(BM_CodeInPartsLineCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodeInPartsWholeCode)->Unit(benchmark::kMillisecond);

// One line of words of 20 MB without a line feed cut into pieces, as a stored answer holding it
// is when its session opens (megabytes: the argument).
void BM_CutOneLongLine(benchmark::State& state)
{
    const QString text = QStringLiteral("word ").repeated(int(state.range(0) << 20) / 5);
    qsizetype pieces = 0;
    for (auto _ : state)
        pieces = markdown_pieces::split(text).size();
    state.counters["pieces"] = double(pieces);
}
BENCHMARK(BM_CutOneLongLine)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return tegu::bench::run<QGuiApplication>(argc, argv);
}
