// Connections of the model client, against a loopback server that keeps them alive as model
// servers do:
//   BM_SequentialCalls/0: 20 plain calls to one host, one after another;
//   BM_SequentialCalls/1: 20 streamed calls;
//   BM_SequentialCalls/2: 20 plain calls over https (a self-signed certificate this program trusts).
// Counters: connections the server accepted per 20 calls (over https each is one TLS
// handshake; goal 1), threads started per call (by this process, once a warm-up call has run;
// goal 0) and the p50 of one call in µs.

#include "common/bench_main.h"
#include "common/loopback_server.h"
#include "common/thread_starts.h"
#include "model_client/ai_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>
#include <algorithm>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr int kCalls = 20;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

// One call to completion; false when it failed.
bool call(const AIModel& model, bool streamed)
{
    Message message;
    message.role = Message::MessageRole::user;
    message.content = QStringLiteral("你好");
    std::optional<bool> ok;
    ChunkCallback onChunk;
    if (streamed)
        onChunk = [](const StreamPiece&) {};
    AIService::shared().sendRequest({message}, std::nullopt, model, 0.7, std::nullopt, std::nullopt, onChunk,
                                    [&](ModelResult r) { ok = r.isOk(); });
    while (!ok)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    return *ok;
}

void BM_SequentialCalls(benchmark::State& state)
{
    const bool streamed = state.range(0) == 1;
    const bool https = state.range(0) == 2;
    LoopbackServer server;
    server.setKeepAlive(true);
    QTemporaryDir dir;
    if (https) {
        const auto certificate = makeTestCertificate(dir.path());
        if (!certificate) {
            state.SkipWithError("no test certificate (is openssl installed?)");
            return;
        }
        trustCertificate(certificate->certificate());
        server.listenTls(certificate->certificate(), certificate->key());
    } else {
        server.listen();
    }
    server.answerWith([streamed](const RecordedRequest&) {
        return streamed ? ScriptedReply::sse(QList<QJsonObject>{ScriptedReply::chunk({{"content", "a"}}),
                                                                 ScriptedReply::chunk({{"content", "b"}})})
                              .withChunked()
                        : ScriptedReply::completion(QStringLiteral("a"));
    });
    AIModel model;
    model.address = server.url();
    model.model = QStringLiteral("fake-model");
    model.token = QStringLiteral("sk-bench");
    if (!call(model, streamed)) {
        state.SkipWithError("the warm-up call failed");
        return;
    }
    const long threadsBefore = threadsStarted;
    qint64 calls = 0, connections = 0;
    QList<double> latency;
    for (auto _ : state) {
        // Each round starts with no connection open: the client's pooled one is closed.
        state.PauseTiming();
        server.closeConnections();
        server.clear();
        state.ResumeTiming();
        for (int i = 0; i < kCalls; ++i) {
            QElapsedTimer timer;
            timer.start();
            if (!call(model, streamed)) {
                state.SkipWithError("a call failed");
                return;
            }
            latency.append(double(timer.nsecsElapsed()) / 1000.0);
            ++calls;
        }
        connections += server.acceptedConnections();
    }
    state.counters[https ? "tls_handshakes_per_20" : "connections_per_20"] =
        double(connections) / double(state.iterations());
    state.counters["threads_started_per_call"] = double(threadsStarted - threadsBefore) / double(calls);
    state.counters["call_p50_us"] = median(latency);
}
BENCHMARK(BM_SequentialCalls)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
