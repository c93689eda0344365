// Stream parsing throughput and tool-call assembly.
//   (a) one-token deltas (sizes 1 and 5 MB) arriving in 1 B, 17 B and 16 KB pieces;
//   (b) one long data line (5, 10 and 20 MB) arriving in 16 KB pieces;
//   (c) one tool call assembled from 10,000 argument fragments.
// Throughput in MB/s. Diagnostic lines go to /dev/null; results are printed on standard error.

#include "common/bench_main.h"
#include "model_client/stream_chunk_parser.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QHash>
#include <benchmark/benchmark.h>

using namespace tegu;

namespace {

// Builds events from ten tokens taken in turn, some of them multi-byte UTF-8, so small pieces can
// split a character. An event starts only while the size is below the target, so the result runs
// past it by less than one event plus the [DONE] line; the 256 spare bytes cover that without a
// reallocation.
QByteArray tokenStream(qsizetype targetBytes)
{
    static const char* tokens[] = {"The", " quick", " 蜥蜴", " jumps", ",", " über", " 🦎", " lazy", " dog", "."};
    QByteArray out;
    out.reserve(targetBytes + 256);
    int i = 0;
    while (out.size() < targetBytes) {
        const QJsonObject chunk{
            {"id", "chatcmpl-123"},
            {"object", "chat.completion.chunk"},
            {"created", 1700000000},
            {"model", "bench-model"},
            {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject{{"content", QString::fromUtf8(tokens[i++ % 10])}}}, {"finish_reason", QJsonValue::Null}}}}};
        out += "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
    }
    out += "data: [DONE]\n\n";
    return out;
}

// The text is ASCII, so its count of UTF-16 units equals its bytes in the JSON. The only newline
// is the last byte, so the line is complete only with the final piece.
QByteArray longLine(qsizetype targetBytes)
{
    QString text;
    text.reserve(targetBytes);
    while (text.size() < targetBytes)
        text += QStringLiteral("lorem ipsum dolor sit amet ");
    const QJsonObject chunk{{"choices", QJsonArray{QJsonObject{{"delta", QJsonObject{{"content", text}}}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n";
}

// The piece size must be above zero, or the inner loop would not advance. Each iteration gets a
// new parser, so no state carries over and its construction is timed too.
void feedInPieces(const QByteArray& bytes, qsizetype piece, benchmark::State& state)
{
    qsizetype pieces = 0;
    for (auto _ : state) {
        qsizetype delivered = 0;
        StreamChunkParser parser([&](const StreamPiece& p) { delivered += p.text.size(); });
        for (qsizetype i = 0; i < bytes.size(); i += piece) {
            // The last piece may be shorter: 40 bytes in pieces of 17 go in as 17, 17 and 6.
            parser.feed(QByteArrayView(bytes).sliced(i, std::min(piece, bytes.size() - i)));
            ++pieces;
        }
        parser.finish();
        if (delivered == 0)
            state.SkipWithError("nothing parsed");
        benchmark::DoNotOptimize(delivered);
        benchmark::DoNotOptimize(parser.fullContent().size());
    }
    bench::setMegabytesPerSecond(state, bytes.size());
}

void BM_TokenDeltas(benchmark::State& state)
{
    // The library may call this function several times while it settles the iteration count; the
    // static cache builds each size once and shares it between piece sizes.
    static QHash<qsizetype, QByteArray> cache;
    const qsizetype size = state.range(0) << 20;
    if (!cache.contains(size))
        cache.insert(size, tokenStream(size));
    feedInPieces(cache.value(size), state.range(1), state);
}
BENCHMARK(BM_TokenDeltas)
    ->ArgNames({"MB", "piece"})
    ->Args({1, 1})->Args({5, 1})
    ->Args({1, 17})->Args({5, 17})
    ->Args({1, 16384})->Args({5, 16384})
    ->Unit(benchmark::kMillisecond);

void BM_LongLine(benchmark::State& state)
{
    static QHash<qsizetype, QByteArray> cache;
    const qsizetype size = state.range(0) << 20;
    if (!cache.contains(size))
        cache.insert(size, longLine(size));
    feedInPieces(cache.value(size), 16384, state);
}
BENCHMARK(BM_LongLine)->ArgName("MB")->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_ToolCallFragments(benchmark::State& state)
{
    const int fragments = int(state.range(0));
    // The opening event carries the id and name with empty arguments; later ones carry only index
    // 0, which ties them to this call.
    QByteArray stream = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"write_file\",\"arguments\":\"\"}}]}}]}\n\n";
    for (int i = 0; i < fragments; ++i)
        stream += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"abc\\\"xyz \"}}]}}]}\n\n";
    for (auto _ : state) {
        StreamChunkParser parser;
        parser.feed(stream);
        parser.finish();
        const APIResponse r = parser.makeResponse(0, 200);
        // Unescaped, each fragment is abc"xyz and a space, 8 characters, so 10,000 fragments must
        // give 80,000.
        if (r.toolCalls->first().arguments.size() != qsizetype(fragments) * 8)
            state.SkipWithError("wrong assembly");
    }
    // Items are argument fragments; the opening event is not counted.
    state.SetItemsProcessed(int64_t(state.iterations()) * fragments);
}
BENCHMARK(BM_ToolCallFragments)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace

// The parser's diagnostic lines (one per tool-call update) go to standard output.
int main(int argc, char** argv) { return bench::run(argc, argv, true); }
