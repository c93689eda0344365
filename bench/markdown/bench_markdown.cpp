// Markdown parsing throughput on the same bytes: this project's parser (parse; parse and
// JSON encode; JSON decode), md4c (tables on) and cmark-gfm (table extension); the cost
// of one re-parse tick while a 20 KB answer streams; and pathological single lines.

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
#include <map>
#include <random>

using namespace tegu;

namespace {

// A realistic answer: Chinese and English prose with inline markup, headings, lists,
// code, a table and a quote, about `bytes` long.
QByteArray makeAnswer(qsizetype bytes, unsigned seed)
{
    std::mt19937 rng(seed);
    const char* zh[] = {"这个函数会先检查输入是否为空，然后再进行处理。", "我们可以使用缓存来减少重复计算的开销。",
                        "需要注意的是，网络请求可能会失败，所以要做好重试。", "下面给出一个完整的示例，供你参考。",
                        "总的来说，这种方法在大多数情况下都足够快。", "如果数据量很大，建议分批处理。"};
    const char* en[] = {"The parser walks the text once and keeps no state between calls.",
                        "Use a thread pool for work that takes longer than a millisecond.",
                        "Each request carries its own identifier so that late answers can be ignored.",
                        "This keeps memory usage flat even for very long conversations.",
                        "See the documentation for the full list of options."};
    const auto pick = [&](auto& arr) { return arr[rng() % (sizeof(arr) / sizeof(arr[0]))]; };
    QByteArray out;
    int section = 0;
    while (out.size() < bytes) {
        switch (rng() % 9) {
        case 0:
            ++section;
            out += "## 第" + QByteArray::number(section) + "部分 Section " + QByteArray::number(section) + "\n\n";
            break;
        case 1:
        case 2:
        case 3:
            out += QByteArray(pick(zh)) + " " + pick(en) + " 使用 `std::vector` 和 **关键步骤** 时，请参考 [文档](https://example.com/docs/" +
                   QByteArray::number(int(rng() % 100)) + ")。" + pick(zh) + "\n\n";
            break;
        case 4:
            for (int i = 0; i < 4; ++i)
                out += "- " + QByteArray(pick(en)) + " **" + pick(zh) + "**\n";
            out += "\n";
            break;
        case 5:
            for (int i = 1; i <= 3; ++i)
                out += QByteArray::number(i) + ". " + pick(zh) + " `step_" + QByteArray::number(i) + "()`\n";
            out += "\n";
            break;
        case 6:
            out += "```cpp\n#include <vector>\nint main() {\n    std::vector<int> v{1, 2, 3};\n    // 计算总和\n"
                   "    int sum = 0;\n    for (int x : v) sum += x;\n    return sum;\n}\n```\n\n";
            break;
        case 7:
            out += "| 名称 | Type | 说明 |\n|---|:-:|---|\n| id | `int` | 唯一标识 |\n| name | string | **用户名** |\n"
                   "| created | date | 创建时间 |\n\n";
            break;
        case 8:
            out += "> " + QByteArray(pick(zh)) + " " + pick(en) + "\n\n";
            break;
        }
    }
    return out;
}

const QByteArray& corpus(qsizetype bytes)
{
    static std::map<qsizetype, QByteArray> cache;
    auto it = cache.find(bytes);
    if (it != cache.end())
        return it->second;
    QByteArray text;
    if (bytes <= 20 * 1024) {
        text = makeAnswer(bytes, 7);
    } else {
        // Concatenations of distinct realistic answers of 1 to 20 KB.
        unsigned seed = 1;
        while (text.size() < bytes)
            text += makeAnswer(1024 + (seed * 7919) % (19 * 1024), seed) + "\n", ++seed;
    }
    return cache.emplace(bytes, std::move(text)).first->second;
}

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
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_TeguParse)->Apply(sizes)->Unit(benchmark::kMicrosecond);

void BM_TeguParseEncode(benchmark::State& state)
{
    const QByteArray& text = corpus(state.range(0));
    const MarkdownParser parser;
    for (auto _ : state) {
        const auto json = markdown_json::encode(parser.parse(QString::fromUtf8(text)));
        benchmark::DoNotOptimize(json->data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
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
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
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
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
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
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size());
}
BENCHMARK(BM_cmarkGfm)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// One tick of a streaming answer: parse the prefix received so far. Prefixes step through
// a 20 KB answer (about 100 ticks); the figure is the mean cost per tick, and the
// "_full" variant also folds the blocks and builds the views' data as the renderer does.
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

void BM_StreamingTickFull(benchmark::State& state)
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
BENCHMARK(BM_StreamingTickFull)->Unit(benchmark::kMicrosecond);

void BM_StreamingTickLast20KB(benchmark::State& state)
{
    const QString answer = QString::fromUtf8(corpus(20 << 10));
    const MarkdownParser parser;
    for (auto _ : state) {
        const auto maps = MarkdownRenderer::blockMaps(markdown_render::buildRenderBlocks(parser.parse(answer)), false);
        benchmark::DoNotOptimize(maps.data());
    }
}
BENCHMARK(BM_StreamingTickLast20KB)->Unit(benchmark::kMicrosecond);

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
    state.SetBytesProcessed(int64_t(state.iterations()) * line.size());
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

BENCHMARK_MAIN();
