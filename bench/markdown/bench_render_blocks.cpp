// The render-blocks stage (folding a parsed document into blocks) and the rich text of
// its text blocks, on inputs a model can send that stress one part of them: a long line
// of empty runs followed by many lines, blank lines, LF CR line ends, and lines of failed
// link or image markers (one run per marker). Each runs at 100 KB and 1 MB, so the
// figures show both the cost at 1 MB and how it grows.

#include "common/bench_main.h"
#include "markdown/markdown_parser.h"
#include "markdown/render_block.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>
#include <cstdlib>
#include <malloc.h>
#include <map>

using namespace tegu;

namespace {

enum class Input { EmptyLinks, EmptyBolds, BlankLines, LfCr, Brackets, ImageOpeners };

const char* inputName(Input input)
{
    switch (input) {
    case Input::EmptyLinks: return "empty links then lines";
    case Input::EmptyBolds: return "empty bolds then lines";
    case Input::BlankLines: return "blank lines";
    case Input::LfCr: return "LF CR line ends";
    case Input::Brackets: return "one line of [";
    case Input::ImageOpeners: return "one line of ![";
    }
    return "";
}

// About `bytes` characters of the input.
QString makeInput(Input input, qsizetype bytes)
{
    // Half the text is one line of empty runs, the other half short lines after it.
    const auto emptyRunsThenLines = [bytes](const QString& unit) {
        QString text = unit.repeated(bytes / 2 / unit.size()) + QStringLiteral("x\n");
        text += QStringLiteral("x\n").repeated((bytes - text.size()) / 2);
        return text;
    };
    switch (input) {
    case Input::EmptyLinks: return emptyRunsThenLines(QStringLiteral("[](u)"));
    case Input::EmptyBolds: return emptyRunsThenLines(QStringLiteral("****"));
    case Input::BlankLines: return QStringLiteral("x") + QString(bytes - 2, QLatin1Char('\n')) + QStringLiteral("x");
    case Input::LfCr: return QStringLiteral("x\n\r").repeated(bytes / 3);
    case Input::Brackets: return QString(bytes, QLatin1Char('['));
    case Input::ImageOpeners: return QStringLiteral("![").repeated(bytes / 2);
    }
    return {};
}

const MarkdownDocument& document(Input input, qsizetype bytes)
{
    static std::map<std::pair<Input, qsizetype>, MarkdownDocument> cache;
    const auto key = std::make_pair(input, bytes);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, MarkdownParser().parse(makeInput(input, bytes))).first;
    return it->second;
}

// Gives the memory freed so far back to the system, so that the next iteration writes
// into new pages as a first render does, rather than into pages the previous iteration
// already faulted in (which only inputs below the allocator's mmap threshold would get).
void startColdIteration(benchmark::State& state)
{
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
}

// The blocks of a document, as the renderer builds and then drops them after taking their
// maps: the blocks' release is part of the figure.
void BM_RenderBlocks(benchmark::State& state, Input input)
{
    const MarkdownDocument& doc = document(input, state.range(0));
    for (auto _ : state) {
        startColdIteration(state);
        const QList<RenderBlock> blocks = markdown_render::buildRenderBlocks(doc);
        benchmark::DoNotOptimize(blocks.data());
    }
    state.SetLabel(inputName(input));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The rich text of every text block and quote, as the block views get it. The views keep
// it, so every block's markup stays alive until the iteration ends; it is released with
// the clock stopped.
void BM_ToHTML(benchmark::State& state, Input input)
{
    const QList<RenderBlock> blocks = markdown_render::buildRenderBlocks(document(input, state.range(0)));
    QList<StyledText> texts;
    for (const RenderBlock& b : blocks) {
        if (b.kind() == RenderBlock::Kind::Text)
            texts.append(b.styledText());
        else if (b.kind() == RenderBlock::Kind::BlockQuote)
            texts.append(markdown_render::attributedInlines(14, QFont::Normal, b.quote().items));
    }
    QList<QString> html;
    for (auto _ : state) {
        state.PauseTiming();
        html = QList<QString>();
        malloc_trim(0);
        html.reserve(texts.size());
        state.ResumeTiming();
        for (const StyledText& t : texts)
            html.append(t.toHTML(false));
        benchmark::DoNotOptimize(html.data());
    }
    qsizetype size = 0;
    for (const QString& h : html)
        size += h.size();
    // The markup of a run is about 90 characters: a line of a million runs is HTML of
    // about 200 MB, all of it new memory.
    state.counters["html_MB"] = double(size) * 2 / 1e6;
    state.SetLabel(inputName(input));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

#define TEGU_RENDER_INPUT(name)                                                                                        \
    BENCHMARK_CAPTURE(BM_RenderBlocks, name, Input::name)->Apply(sizes);                                               \
    BENCHMARK_CAPTURE(BM_ToHTML, name, Input::name)->Apply(sizes)
TEGU_RENDER_INPUT(EmptyLinks);
TEGU_RENDER_INPUT(EmptyBolds);
TEGU_RENDER_INPUT(BlankLines);
TEGU_RENDER_INPUT(LfCr);
TEGU_RENDER_INPUT(Brackets);
TEGU_RENDER_INPUT(ImageOpeners);

// For comparison: the cost of new memory alone, the floor under any stage whose output at
// 1 MB takes a hundred megabytes or more (writing one byte per page of a fresh allocation).
void BM_FreshMemory(benchmark::State& state)
{
    const size_t bytes = size_t(state.range(0)) << 20;
    for (auto _ : state) {
        char* p = static_cast<char*>(std::malloc(bytes));
        for (size_t i = 0; i < bytes; i += 4096)
            p[i] = 1;
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetLabel("MB of new memory");
}
BENCHMARK(BM_FreshMemory)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tegu::bench::run(argc, argv);
}
