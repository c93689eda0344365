// Markdown parsing throughput on the same bytes: this project's parser (parse with and
// without freeing the document; parse and JSON encode; JSON decode), md4c (tables on) and
// cmark-gfm (table extension); the cost of one re-parse tick while a 20 KB answer streams;
// and pathological single lines.

#include "common/bench_main.h"
#include "markdown_corpus.h"
#include "markdown/markdown_element.h"
#include "markdown/markdown_parser.h"
#include "markdown/markdown_renderer.h"
#include "markdown/render_block.h"

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <md4c.h>

#include <QByteArray>
#include <QString>

using namespace tegu;
using tegu::bench::corpus;

namespace {

void sizes(benchmark::internal::Benchmark* b)
{
    for (qsizetype s : {1 << 10, 5 << 10, 20 << 10, 100 << 10, 1 << 20, 10 << 20})
        b->Arg(s);
}

void BM_TeguParse(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    const MarkdownParser parser;
    for (auto _ : state) {
        const MarkdownDocument doc = parser.parse(QString::fromUtf8(text));
        benchmark::DoNotOptimize(doc.data());
    }
    bench::setMegabytesPerSecond(state, text.size());
}
BENCHMARK(BM_TeguParse)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The same without the free of the document, which md4c (building no tree) never pays;
// BM_TeguParse, with the free, is what a re-parse costs the app.
void BM_TeguParseWithoutFree(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    const MarkdownParser parser;
    for (auto _ : state) {
        MarkdownDocument doc = parser.parse(QString::fromUtf8(text));
        benchmark::DoNotOptimize(doc.data());
        state.PauseTiming();
        doc = {};
        state.ResumeTiming();
    }
    bench::setMegabytesPerSecond(state, text.size());
}
BENCHMARK(BM_TeguParseWithoutFree)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_TeguParseEncode(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    const MarkdownParser parser;
    for (auto _ : state) {
        const auto json = markdown_json::encode(parser.parse(QString::fromUtf8(text)));
        benchmark::DoNotOptimize(json->data());
    }
    bench::setMegabytesPerSecond(state, text.size());
}
BENCHMARK(BM_TeguParseEncode)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Bytes processed are those of the Markdown source, so the figures compare with parsing.
void BM_TeguDecode(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    const QByteArray json = *markdown_json::encode(MarkdownParser().parse(QString::fromUtf8(text)));
    for (auto _ : state) {
        auto doc = markdown_json::decode(json);
        benchmark::DoNotOptimize(doc.isOk());
    }
    bench::setMegabytesPerSecond(state, text.size());
    state.counters["json_bytes"] = double(json.size());
}
BENCHMARK(BM_TeguDecode)->Apply(sizes)->Unit(benchmark::kMicrosecond);

int md4cBlock(MD_BLOCKTYPE, void*, void* u) { ++*static_cast<int64_t*>(u); return 0; }
int md4cSpan(MD_SPANTYPE, void*, void* u) { ++*static_cast<int64_t*>(u); return 0; }
int md4cText(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE n, void* u) { *static_cast<int64_t*>(u) += n; return 0; }

void BM_md4c(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_FLAG_TABLES;
    parser.enter_block = md4cBlock;
    parser.leave_block = md4cBlock;
    parser.enter_span = md4cSpan;
    parser.leave_span = md4cSpan;
    parser.text = md4cText;
    for (auto _ : state) {
        int64_t sink = 0;
        md_parse(text.constData(), MD_SIZE(text.size()), &parser, &sink);
        benchmark::DoNotOptimize(sink);
    }
    bench::setMegabytesPerSecond(state, text.size());
}
BENCHMARK(BM_md4c)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_cmarkGfm(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    cmark_gfm_core_extensions_ensure_registered();
    cmark_syntax_extension* table = cmark_find_syntax_extension("table");
    for (auto _ : state) {
        cmark_parser* p = cmark_parser_new(CMARK_OPT_DEFAULT);
        if (table)
            cmark_parser_attach_syntax_extension(p, table);
        cmark_parser_feed(p, text.constData(), size_t(text.size()));
        cmark_node* doc = cmark_parser_finish(p);
        benchmark::DoNotOptimize(doc);
        cmark_node_free(doc);
        cmark_parser_free(p);
    }
    bench::setMegabytesPerSecond(state, text.size());
}
BENCHMARK(BM_cmarkGfm)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// One tick of a streaming answer: parse the prefix received so far. Prefixes step through
// a 20 KB answer (about 100 ticks); the figure is the mean cost per tick, and the
// "Blocks" variants also fold every block and build the views' data from scratch. The
// renderer itself folds only what changed, and the block model and the views are left
// out here: markdown_view_bench times the whole tick in the real view.
QList<QString> streamingPrefixes()
{
    const QString answer = QString::fromUtf8(corpus(20 << 10));
    QList<QString> prefixes;
    const qsizetype step = answer.size() / 100;
    for (qsizetype n = step; n <= answer.size(); n += step)
        prefixes.append(answer.left(n));
    prefixes.append(answer);
    return prefixes;
}

void BM_StreamingTickParse(benchmark::State& state)
{
    const QList<QString> prefixes = streamingPrefixes();
    const MarkdownParser parser;
    qsizetype i = 0;
    for (auto _ : state) {
        const MarkdownDocument doc = parser.parse(prefixes[i]);
        benchmark::DoNotOptimize(doc.data());
        i = (i + 1) % prefixes.size();
    }
}
BENCHMARK(BM_StreamingTickParse)->Unit(benchmark::kMicrosecond);

void BM_StreamingTickParseAndBlocks(benchmark::State& state)
{
    const QList<QString> prefixes = streamingPrefixes();
    const MarkdownParser parser;
    qsizetype i = 0;
    for (auto _ : state) {
        const auto maps = MarkdownRenderer::blockMaps(markdown_render::buildRenderBlocks(parser.parse(prefixes[i])), false);
        benchmark::DoNotOptimize(maps.data());
        i = (i + 1) % prefixes.size();
    }
}
BENCHMARK(BM_StreamingTickParseAndBlocks)->Unit(benchmark::kMicrosecond);

void BM_StreamingTickParseAndBlocksAt20KB(benchmark::State& state)
{
    const QString answer = QString::fromUtf8(corpus(20 << 10));
    const MarkdownParser parser;
    for (auto _ : state) {
        const auto maps = MarkdownRenderer::blockMaps(markdown_render::buildRenderBlocks(parser.parse(answer)), false);
        benchmark::DoNotOptimize(maps.data());
    }
}
BENCHMARK(BM_StreamingTickParseAndBlocksAt20KB)->Unit(benchmark::kMicrosecond);

// Single lines that a naive inline scan would take quadratic time on. A leading letter
// keeps a line of backquotes or stars from being a fence or a rule, so that the inline
// scan sees all of it.
void pathological(benchmark::State& state, const char* unit)
{
    const QByteArray u(unit);
    const QString line = QStringLiteral("x") + QString::fromUtf8(u.repeated(state.range(0) / u.size()));
    const MarkdownParser parser;
    for (auto _ : state) {
        const MarkdownDocument doc = parser.parse(line);
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetComplexityN(state.range(0));
    bench::setMegabytesPerSecond(state, line.size());
}
#define TEGU_PATHOLOGICAL(name, unit)                                                                                  \
    void BM_Pathological_##name(benchmark::State& s) { pathological(s, unit); }                                       \
    BENCHMARK(BM_Pathological_##name)->RangeMultiplier(10)->Range(10 << 10, 1000 << 10)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond)
TEGU_PATHOLOGICAL(Brackets, "[");
TEGU_PATHOLOGICAL(Backquotes, "`");
TEGU_PATHOLOGICAL(DoubleStars, "**");
TEGU_PATHOLOGICAL(ImageOpeners, "![");
TEGU_PATHOLOGICAL(OpenLinks, "[a](");
TEGU_PATHOLOGICAL(StarWords, "**a ");
TEGU_PATHOLOGICAL(PipeLines, "| a ");

} // namespace

TEGU_BENCH_MAIN()
