// Local model gateway benchmarks, against a loopback upstream on this thread:
//   BM_GatewayAddedLatency/0: a plain (non-streamed) chat request sent straight to the upstream
//     and the same request through an OpenAI-style gateway, one after the other each iteration;
//     counters: p50 of each in µs and the p50 the gateway adds (goal ≤ 1 ms on loopback); also
//     the model client's own call to the upstream, which the gateway makes for every request.
//     The upstream keeps its connections alive, as a model server does, and the direct requests
//     go over one kept connection; the gateway's calls reuse its one kept connection to the
//     upstream (where a request that leaves in two writes waits for the upstream's delayed
//     acknowledgement, some 40 ms: a fresh connection each call would not show it). The gateway
//     closes each client connection after its answer, so each call through it connects anew.
//   BM_GatewayAddedLatency/1: the same for the first streamed chunk (time to first chunk).
//   BM_GatewayAddedLatency/2: the plain request with a 3 MB message (an attached image's size),
//     through the gateway against straight to the upstream in the same run (goal: at most twice
//     the direct time); the gateway reads it, converts it and the model client uploads it again,
//     so the body crosses loopback twice where the direct call sends it once. The raw clients'
//     requests are made before the clock starts, and the upstream lets each iteration's requests
//     go, as a model server keeps none: both sides are timed on memory already in use, not on
//     first touches of new pages, which on some machines cost more than the calls themselves.
//     model_client_per_direct: the model client's own 3 MB call against the raw client's (goal:
//     at most 2). For each of the three calls, *_main_cpu_us: the p50 of the main thread's CPU
//     time in it (this thread runs the caller, the gateway and the upstream; the model client's
//     network thread is not counted); peak_resident_added_MB: the most one iteration's calls
//     raised the resident memory at their peak.
//   BM_GatewayPythonClient: a Python program's plain HTTP client (its standard library's) sends
//     the 3 MB request straight to the upstream and through the gateway, one after the other,
//     each call on a connection of its own; counters: the p50 of each in µs and their ratio.
//   BM_GatewayConcurrentStreams: 50 streams of 200 pieces at once; each client's pieces carry
//     its own mark and must arrive all, in order, and alone (no cross-talk). Counters: open
//     descriptors and resident memory after the round, less before the first round.
//   BM_GatewaySmallBesideLarge/N: four chat requests of 20 MB (N messages: 200 of 100 KB, or
//     20,000 of 1 KB) and then a small one; the time from the small request to its answer while
//     the large ones are parsed and converted (goal ≤ 500 ms). The large clients then leave,
//     which ends their calls.
//   BM_GatewayHeldBodies: six chat requests of 30 MB at once against an upstream that answers
//     each 1.5 s after its body; counters: the peak resident memory added (goal: within the
//     budget for held bodies, 128 MB, with what the allocator rounds up), the requests answered
//     and refused 503.
//   BM_GatewaySlowBodies: four requests that announce 32 MB and send one byte, then 20 small
//     calls one after the other; counters: the small calls answered 200 (goal: all) and their
//     p50 time.
//   BM_GatewayLargeBody: a 10 MB body written in 1 KiB writes; the time from its last byte to
//     the router's answer (its media type is refused, so neither the JSON parse nor the upstream
//     is in it; goal ≤ 50 ms).

#include "common/bench_main.h"
#include "common/resident_memory.h"
#include "gateway/gateway_test_support.h"
#include "model_client/ai_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <ctime>
#include <memory>

using namespace tegu;
using namespace tegu::test;

namespace {

qint64 openDescriptors() { return QDir(QStringLiteral("/proc/self/fd")).count() - 2; }

// This thread's CPU time in microseconds.
double threadCpuMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Runs `call`, adds the main thread's CPU time in it to `cpu` and returns what `call` returned.
template <typename Call>
double withMainCpu(QList<double>& cpu, Call&& call)
{
    const double before = threadCpuMicros();
    const double result = call();
    cpu.append(threadCpuMicros() - before);
    return result;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray post(quint16 port, const QByteArray& body, const QByteArray& extraHeaders = {})
{
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/json\r\n" + extraHeaders
           + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray piece(const QString& text)
{
    return QJsonDocument(ScriptedReply::chunk({{QStringLiteral("content"), text}})).toJson(QJsonDocument::Compact);
}

// Microseconds until the answer is whole (plain) or its first content chunk is in (streamed),
// over a connection of its own; `request` is made before the clock starts, as a client has its
// request in hand before it connects. It asks for its connection to close, so that the answer's
// end is the close (the gateway closes it in any case).
double timeRequest(quint16 port, const QByteArray& request, bool streamed)
{
    QElapsedTimer timer;
    timer.start();
    RawClient client(port);
    client.write(request);
    if (streamed)
        client.readUntil("\"content\":\"a\"");
    else
        client.readUntilClosed();
    const double elapsed = double(timer.nsecsElapsed()) / 1000.0;
    if (streamed)
        client.readUntilClosed();
    return elapsed;
}

// The whole answer has arrived in `bytes` (a head and a body of its Content-Length, or its last
// chunk).
bool answerComplete(const QByteArray& bytes)
{
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QByteArray head = bytes.left(headEnd).toLower();
    if (head.contains("transfer-encoding: chunked"))
        return bytes.endsWith("0\r\n\r\n");
    const qsizetype at = head.indexOf("content-length:");
    if (at < 0)
        return false;
    const qsizetype end = head.indexOf("\r\n", at);
    const qint64 length = head.mid(at + 15, (end < 0 ? head.size() : end) - at - 15).trimmed().toLongLong();
    return bytes.size() >= headEnd + 4 + length;
}

// Microseconds until the answer is whole (plain) or its first content chunk is in (streamed),
// over a connection kept from call to call; the rest of the answer is read before returning.
// `request` is made before the clock starts: the time is the call's, not its making's (3 MB
// of new memory cost more than the call itself where the first touch of a page is dear).
double timeKeptRequest(RawClient& client, const QByteArray& request, bool streamed)
{
    const qsizetype from = client.received().size();
    QElapsedTimer timer;
    timer.start();
    client.write(request);
    double elapsed = -1;
    while (!client.closedByPeer()) {
        client.readAvailable();
        const QByteArray answer = client.received().mid(from);
        if (elapsed < 0 && (streamed ? answer.contains("\"content\":\"a\"") : answerComplete(answer)))
            elapsed = double(timer.nsecsElapsed()) / 1000.0;
        if (answerComplete(answer))
            break;
        RawClient::pump();
    }
    return elapsed;
}

// The same call made by the model client itself, which the gateway uses for every request.
double timeModelClient(const AIModel& model, bool streamed, const QString& text)
{
    Message message;
    message.role = Message::MessageRole::user;
    message.content = text;
    bool done = false;
    bool firstChunk = false;
    QElapsedTimer timer;
    timer.start();
    double elapsed = 0;
    ChunkCallback onChunk;
    if (streamed)
        onChunk = [&](const StreamPiece&) {
            if (!firstChunk)
                elapsed = double(timer.nsecsElapsed()) / 1000.0;
            firstChunk = true;
        };
    AIService::shared().sendRequest({message}, std::nullopt, model, 0.7, std::nullopt, std::nullopt, onChunk,
                                    [&](ModelResult) { done = true; });
    while (!done)
        RawClient::pump();
    return streamed ? elapsed : double(timer.nsecsElapsed()) / 1000.0;
}

void BM_GatewayAddedLatency(benchmark::State& state)
{
    const bool streamed = state.range(0) == 1;
    const QString text = state.range(0) == 2 ? QString(3 * 1024 * 1024, u'x') : QStringLiteral("你好");
    GatewayFixture f;
    // A model server keeps its connections: the gateway's calls reuse one.
    f.upstream.setKeepAlive(true);
    f.upstream.answerWith([streamed](const RecordedRequest&) {
        return streamed ? ScriptedReply::sse(QList<QByteArray>{piece(QStringLiteral("a")), piece(QStringLiteral("b"))})
                              .withChunked()
                        : ScriptedReply::completion(QStringLiteral("a"));
    });
    const QByteArray body = chatBody(text, streamed);
    const QByteArray directRequest = post(f.upstream.port(), body);
    const QByteArray gatewayRequest = post(f.port, body, "Connection: close\r\n");
    RawClient kept(f.upstream.port());
    QList<double> direct, client, through;
    QList<double> directCpu, clientCpu, throughCpu;
    qint64 peakAddedMB = 0;
    qint64 upstreamConnections = 0;
    for (auto _ : state) {
        // The upstream keeps the requests it got until the iteration's end: the peak is taken
        // over one iteration's calls.
        const qint64 residentBeforeMB = residentBytes() >> 20;
        resetPeakResident();
        const double straight =
            withMainCpu(directCpu, [&] { return timeKeptRequest(kept, directRequest, streamed); });
        if (straight < 0) {
            state.SkipWithError("the upstream closed the kept connection");
            return;
        }
        direct.append(straight);
        client.append(withMainCpu(clientCpu, [&] { return timeModelClient(f.model, streamed, text); }));
        through.append(withMainCpu(throughCpu, [&] { return timeRequest(f.port, gatewayRequest, streamed); }));
        peakAddedMB = std::max(peakAddedMB, peakResidentMB() - residentBeforeMB);
        // A model server keeps no request: the next calls reuse its memory, as a server's would.
        upstreamConnections += f.upstream.acceptedConnections();
        f.upstream.clear();
    }
    state.counters["direct_main_cpu_us"] = median(directCpu);
    state.counters["model_client_main_cpu_us"] = median(clientCpu);
    state.counters["gateway_main_cpu_us"] = median(throughCpu);
    state.counters["peak_resident_added_MB"] = double(peakAddedMB);
    state.counters["direct_p50_us"] = median(direct);
    state.counters["model_client_p50_us"] = median(client);
    state.counters["gateway_p50_us"] = median(through);
    state.counters["added_p50_us"] = median(through) - median(direct);
    state.counters["gateway_per_direct"] = median(through) / median(direct);
    state.counters["model_client_per_direct"] = median(client) / median(direct);
    // The kept direct one and the gateway's kept one.
    state.counters["upstream_connections"] = double(upstreamConnections);
}
BENCHMARK(BM_GatewayAddedLatency)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatewayAddedLatency)->Arg(2)->Iterations(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Times `calls` pairs of calls (straight, then through the gateway); prints the two lists of
// seconds as one JSON line.
constexpr const char* kPythonCalls = R"(
import http.client, json, sys, time
direct, gateway, calls = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = json.dumps({"model": "any", "messages": [{"role": "user", "content": "x" * (3 * 1024 * 1024)}]}).encode()
def call(port):
    start = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port)
    connection.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    connection.close()
    if answer.status != 200:
        sys.exit("status %d" % answer.status)
    return time.perf_counter() - start
times = {"direct": [], "gateway": []}
for _ in range(calls):
    times["direct"].append(call(direct))
    times["gateway"].append(call(gateway))
print(json.dumps(times))
)";

void BM_GatewayPythonClient(benchmark::State& state)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        state.SkipWithError("no python3");
        return;
    }
    GatewayFixture f;
    f.upstream.setKeepAlive(true);
    f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("a")); });
    QList<double> direct, through;
    for (auto _ : state) {
        QProcess process;
        process.start(python, {QStringLiteral("-c"), QString::fromUtf8(kPythonCalls), QString::number(f.upstream.port()),
                               QString::number(f.port), QStringLiteral("15")});
        // The upstream and the gateway's answers run on this thread. The upstream lets each
        // request go once answered, as a model server keeps none.
        while (process.state() != QProcess::NotRunning) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (f.upstream.requestCount() > 0)
                f.upstream.clear();
        }
        const QJsonObject times = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        if (process.exitCode() != 0 || times.isEmpty()) {
            state.SkipWithError(qPrintable(QStringLiteral("the Python client failed: ")
                                           + QString::fromUtf8(process.readAllStandardError())));
            return;
        }
        for (const QJsonValue& t : times.value(QStringLiteral("direct")).toArray())
            direct.append(t.toDouble() * 1e6);
        for (const QJsonValue& t : times.value(QStringLiteral("gateway")).toArray())
            through.append(t.toDouble() * 1e6);
        f.upstream.clear();
    }
    state.counters["direct_p50_us"] = median(direct);
    state.counters["gateway_p50_us"] = median(through);
    state.counters["gateway_per_direct"] = median(through) / median(direct);
}
BENCHMARK(BM_GatewayPythonClient)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayConcurrentStreams(benchmark::State& state)
{
    constexpr int kStreams = 50;
    constexpr int kPieces = 200;
    GatewayLimits limits;
    limits.maxConnections = kStreams;
    GatewayFixture f(ModelGateway::OutputType::openai, limits);
    f.upstream.answerWith([](const RecordedRequest& request) {
        const QString mark = request.json()
                                 .value(QStringLiteral("messages")).toArray().last().toObject()
                                 .value(QStringLiteral("content")).toString();
        QList<QByteArray> events;
        for (int i = 0; i < kPieces; ++i)
            events.append(piece(mark + QLatin1Char(':') + QString::number(i) + QLatin1Char(';')));
        return ScriptedReply::sse(events);
    });
    qint64 descriptorsBefore = -1, residentBefore = -1;
    for (auto _ : state) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int c = 0; c < kStreams; ++c) {
            clients.push_back(std::make_unique<RawClient>(f.port));
            clients.back()->write(post(f.port, chatBody(QStringLiteral("s%1").arg(c), true)));
        }
        QElapsedTimer deadline;
        deadline.start();
        int closed = 0;
        std::vector<bool> done(kStreams, false);
        while (closed < kStreams && deadline.elapsed() < 120000) {
            for (int c = 0; c < kStreams; ++c)
                if (!done[c] && clients[c]->readAvailable()) {
                    done[c] = true;
                    ++closed;
                }
            RawClient::pump();
        }
        state.PauseTiming();
        for (int c = 0; c < kStreams; ++c) {
            QString text;
            for (const auto& [name, data] : sseEvents(clients[c]->body())) {
                const QJsonObject chunk = QJsonDocument::fromJson(data).object();
                text += chunk.value(QStringLiteral("choices")).toArray().first().toObject()
                            .value(QStringLiteral("delta")).toObject().value(QStringLiteral("content")).toString();
            }
            QString expected;
            for (int i = 0; i < kPieces; ++i)
                expected += QStringLiteral("s%1:%2;").arg(c).arg(i);
            if (text != expected) {
                state.SkipWithError("a stream's pieces were lost, out of order or another's");
                break;
            }
        }
        clients.clear();
        // The gateway has closed its ends; let its thread finish the clean-up.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        f.upstream.clear();
        if (descriptorsBefore < 0) {
            descriptorsBefore = openDescriptors();
            residentBefore = residentBytes() >> 10;
        }
        state.ResumeTiming();
    }
    state.counters["descriptors_added"] = double(openDescriptors() - descriptorsBefore);
    state.counters["resident_added_KiB"] = double((residentBytes() >> 10) - residentBefore);
}
BENCHMARK(BM_GatewayConcurrentStreams)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayLargeBody(benchmark::State& state)
{
    GatewayFixture f;
    // Sent as text: answered by the router itself, so the figure is reading and routing.
    const QByteArray body = "{\"messages\":[],\"padding\":\"" + QByteArray(10 * 1000 * 1000, 'x') + "\"}";
    const QByteArray request = QByteArray(post(f.port, body)).replace("application/json", "text/plain");
    QList<double> afterLastByte;
    for (auto _ : state) {
        RawClient client(f.port);
        for (qsizetype at = 0; at < request.size(); at += 1024)
            client.write(request.mid(at, 1024));
        QElapsedTimer timer;
        timer.start();
        client.readUntilClosed();
        afterLastByte.append(double(timer.nsecsElapsed()) / 1e6);
        if (client.status() != 415)
            state.SkipWithError("the large body was not answered");
    }
    state.counters["after_last_byte_p50_ms"] = median(afterLastByte);
}
BENCHMARK(BM_GatewayLargeBody)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayHeldBodies(benchmark::State& state)
{
    constexpr int kClients = 6;
    DiscardingUpstream upstream;
    upstream.setAnswerDelay(1500);
    if (!upstream.listen()) {
        state.SkipWithError("no upstream");
        return;
    }
    GatewayFixture f(ModelGateway::OutputType::openai, {}, upstream.url());
    qint64 peakAdded = 0;
    int answered = 0, refused = 0;
    for (auto _ : state) {
        const LargeFloodOutcome flood = floodLargeRequests(f.port, kClients, 30LL << 20, 4096);
        if (!flood.wrong.isEmpty() || flood.stopped) {
            state.SkipWithError("a request was answered wrongly");
            return;
        }
        peakAdded = qMax(peakAdded, flood.peakMB - flood.beforeMB);
        answered += flood.answered;
        refused += flood.refused;
    }
    state.counters["peak_resident_added_MB"] = double(peakAdded);
    state.counters["budget_MB"] = double(GatewayLimits{}.maxHeldBodyBytes >> 20);
    state.counters["answered"] = benchmark::Counter(answered, benchmark::Counter::kAvgIterations);
    state.counters["refused"] = benchmark::Counter(refused, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GatewayHeldBodies)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewaySlowBodies(benchmark::State& state)
{
    constexpr int kSmall = 20;
    GatewayFixture f;
    f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("a")); });
    const QByteArray small = post(f.port, chatBody(QStringLiteral("你好")));
    int served = 0;
    QList<double> times;
    for (auto _ : state) {
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 4; ++i) {
            slow.push_back(std::make_unique<RawClient>(f.port));
            slow.back()->write("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(f.port)
                               + "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
                               + QByteArray::number(GatewayLimits{}.maxBodyBytes) + "\r\n\r\n{");
            slow.back()->readUntil("100 Continue\r\n\r\n");
        }
        for (int i = 0; i < kSmall; ++i) {
            QElapsedTimer timer;
            timer.start();
            RawClient client(f.port);
            client.write(small);
            client.readUntilClosed();
            times.append(double(timer.nsecsElapsed()) / 1e6);
            served += client.status() == 200 ? 1 : 0;
        }
    }
    state.counters["small_served"] = benchmark::Counter(served, benchmark::Counter::kAvgIterations);
    state.counters["small_of"] = kSmall;
    state.counters["small_p50_ms"] = median(times);
}
BENCHMARK(BM_GatewaySlowBodies)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewaySmallBesideLarge(benchmark::State& state)
{
    constexpr int kLarge = 4;
    GatewayFixture f;
    f.upstream.answerWith([](const RecordedRequest&) { return ScriptedReply::completion(QStringLiteral("a")); });
    const int count = int(state.range(0));
    QJsonArray messages;
    const QString text(20 * 1024 * 1024 / count, u'x');
    for (int i = 0; i < count; ++i)
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}});
    const QByteArray large = post(f.port, QJsonDocument(QJsonObject{{QStringLiteral("messages"), messages}}).toJson(QJsonDocument::Compact));
    const QByteArray small = post(f.port, chatBody(QStringLiteral("你好")));
    QList<double> beside;
    for (auto _ : state) {
        std::vector<std::unique_ptr<RawClient>> largeClients;
        for (int i = 0; i < kLarge; ++i) {
            largeClients.push_back(std::make_unique<RawClient>(f.port));
            largeClients.back()->write(large);
        }
        QElapsedTimer timer;
        timer.start();
        RawClient client(f.port);
        client.write(small);
        client.readUntilClosed();
        beside.append(double(timer.nsecsElapsed()) / 1e6);
        if (client.status() != 200)
            state.SkipWithError("the small call was not answered");
    }
    state.counters["small_p50_ms"] = median(beside);
    state.counters["small_max_ms"] = *std::max_element(beside.cbegin(), beside.cend());
}
BENCHMARK(BM_GatewaySmallBesideLarge)->Arg(200)->Arg(20000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
