// Connections of the model client, against a loopback server that keeps them alive as model
// servers do:
//   BM_SequentialCalls/0: 20 plain calls to one host, one after another;
//   BM_SequentialCalls/1: 20 streamed calls;
//   BM_SequentialCalls/2: 20 plain calls over https (a self-signed certificate this program trusts).
// Counters: connections the server accepted per 20 calls (over https each is one TLS
// handshake; goal 1), threads started per call (by this process, once a warm-up call has run;
// goal 0) and the p50 of one call in µs.
//   BM_LargeUploadHttp2: a 3 MB body (an attached image) posted by the model client over HTTP/2
// to a loopback TLS server (node's), and the same body posted from memory by a network manager
// of Qt's; each connection warmed first. Counters: the p50 of each in ms and their ratio
// (goal ≤ 1.2).

#include "common/bench_main.h"
#include "common/loopback_server.h"
#include "common/thread_starts.h"
#include "model_client/ai_service.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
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

// An HTTP/2 server over TLS on 127.0.0.1 that reads each request's body whole and answers with
// its size.
constexpr const char* kHttp2Server = R"(
const http2 = require('node:http2');
const fs = require('node:fs');
const [key, cert] = process.argv.slice(1);
const server = http2.createSecureServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) });
server.on('stream', (stream) => {
  let received = 0;
  stream.on('data', (chunk) => { received += chunk.length; });
  stream.on('end', () => {
    stream.respond({ ':status': 200, 'content-type': 'application/json' });
    stream.end(JSON.stringify({ received }));
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
)";

// Milliseconds until reply has finished; false when it failed or did not go over HTTP/2 with
// the whole body.
bool finishedOverHttp2(QNetworkReply* reply, qint64 bodyBytes, QList<double>& ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!reply->isFinished())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
    ms.append(double(timer.nsecsElapsed()) / 1e6);
    const bool ok = reply->error() == QNetworkReply::NoError
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()
        && QJsonDocument::fromJson(reply->readAll()).object().value("received").toInteger() == bodyBytes;
    reply->deleteLater();
    return ok;
}

void BM_LargeUploadHttp2(benchmark::State& state)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QTemporaryDir dir;
    const auto certificate = makeTestCertificate(dir.path());
    if (node.isEmpty() || !certificate) {
        state.SkipWithError("no node or no test certificate");
        return;
    }
    trustCertificate(certificate->certificate());
    QFile key(dir.filePath("h2-key.pem")), cert(dir.filePath("h2-cert.pem"));
    if (!key.open(QIODevice::WriteOnly) || key.write(certificate->keyPem) < 0 || !cert.open(QIODevice::WriteOnly)
        || cert.write(certificate->certificatePem) < 0) {
        state.SkipWithError("the certificate could not be written");
        return;
    }
    key.close();
    cert.close();
    QProcess server;
    server.start(node, {QStringLiteral("-e"), QString::fromUtf8(kHttp2Server), key.fileName(), cert.fileName()});
    if (!server.waitForReadyRead(20000)) {
        state.SkipWithError("the HTTP/2 server did not start");
        return;
    }
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/v1/chat/completions")
                       .arg(QString::fromUtf8(server.readLine().trimmed())));
    const QByteArray body = R"({"image":")" + QByteArray(3 * 1024 * 1024, 'A') + R"("})";
    const PreparedRequest request{url, "POST", {{"Content-Type", "application/json"}}, body};
    const auto viaModelClient = [&] {
        return AIService::shared().send(request, QNetworkProxy(QNetworkProxy::NoProxy), 60000);
    };
    QNetworkAccessManager manager;
    const auto fromMemory = [&] {
        QNetworkRequest r(url);
        r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        return manager.post(r, body);
    };
    QList<double> modelClient, memory, warmUp;
    if (!finishedOverHttp2(viaModelClient(), body.size(), warmUp) || !finishedOverHttp2(fromMemory(), body.size(), warmUp)) {
        state.SkipWithError("the warm-up upload failed or did not go over HTTP/2");
        return;
    }
    for (auto _ : state) {
        if (!finishedOverHttp2(viaModelClient(), body.size(), modelClient)
            || !finishedOverHttp2(fromMemory(), body.size(), memory)) {
            state.SkipWithError("an upload failed or did not go over HTTP/2");
            break;
        }
    }
    server.kill();
    server.waitForFinished();
    state.counters["model_client_p50_ms"] = median(modelClient);
    state.counters["from_memory_p50_ms"] = median(memory);
    state.counters["ratio"] = median(memory) > 0 ? median(modelClient) / median(memory) : 0;
}
BENCHMARK(BM_LargeUploadHttp2)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
