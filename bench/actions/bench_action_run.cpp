// The executor's own time for a run of 10 rounds, each answered after 10 model calls (9 that
// ask for a tool, then the answer), against a loopback server; tools answer at once. The
// network and the server are excluded by replaying the run's very requests as plain HTTP
// posts to the same server, each on its own connection manager as the model client makes
// them: overhead = run - replay (goal: at most 5 ms). The iteration time is the main thread's
// CPU time, which a loaded machine disturbs less than wall time; run_ms and overhead_wall_ms
// give the wall figures.

#include "actions/action_execution_service.h"
#include "common/bench_main.h"
#include "common/records.h"
#include "common/strict_chat_server.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <ctime>

using namespace tegu;
using namespace tegu::test;

namespace {

constexpr int kRounds = 10;
constexpr int kCallsPerRound = 10;

struct Times {
    double wallMs = 0;
    double cpuMs = 0;
};

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The n-th call of a round asks for one tool until the last, which answers.
StrictChatServer::Turn turn(int index)
{
    if (index % kCallsPerRound == kCallsPerRound - 1)
        return StrictChatServer::Turn::text(QStringLiteral("answer %1").arg(index), 100, 20);
    return StrictChatServer::Turn::toolCalls(
        {{QStringLiteral("call_%1").arg(index), QStringLiteral("web_search"), QStringLiteral("{\"query\":\"x\"}")}});
}

Times runOnce(ActionExecutionService& service, AppState& app, const Action& action)
{
    QEventLoop loop;
    bool done = false;
    QElapsedTimer timer;
    timer.start();
    const double cpu = threadCpuMs();
    service.executeAction(action, app, true, [&](Result<ActionExecution, QString>) {
        done = true;
        loop.quit();
    });
    if (!done)
        loop.exec();
    return {double(timer.nsecsElapsed()) / 1e6, threadCpuMs() - cpu};
}

Times replay(const QString& url, const QList<QJsonObject>& bodies)
{
    QElapsedTimer timer;
    timer.start();
    const double cpu = threadCpuMs();
    for (const QJsonObject& body : bodies) {
        QNetworkRequest request{QUrl(url)};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer sk-bench");
        auto* manager = new QNetworkAccessManager;
        QNetworkReply* reply = manager->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        benchmark::DoNotOptimize(reply->readAll());
        reply->deleteLater();
        manager->deleteLater();
    }
    return {double(timer.nsecsElapsed()) / 1e6, threadCpuMs() - cpu};
}

void BM_ActionRunOverhead(benchmark::State& state)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("s.sqlite3")));
    AppState app(store);
    StrictChatServer server;
    if (!server.listen()) {
        state.SkipWithError("the loopback server did not listen");
        return;
    }
    int index = 0;
    server.answerWith([&index](const QJsonObject&, int) { return turn(index++); });
    AIModel m = model(QStringLiteral("bench-model"));
    m.address = server.url();
    m.token = QStringLiteral("sk-bench");
    app.setModels({m});
    app.setMaxCallDepth(kCallsPerRound);

    ActionExecutionService::Dependencies deps;
    deps.runToolCall = [](const APIResponse::ToolCall& call, AppState&, const QUuid&, const QStringList&,
                          ToolCallCompletion completion) {
        postToMain([call, completion] {
            completion({ToolMessage{call.id, call.name, QStringLiteral("result")}, Message::ToolCallInfo()});
        });
    };
    ActionExecutionService service(deps);

    Action action;
    action.id = QUuid::createUuid();
    action.name = QStringLiteral("bench");
    for (int r = 0; r < kRounds; ++r)
        action.messages.append(message(Message::MessageRole::user, QStringLiteral("question %1").arg(r)));
    action.selectedModelId = m.id;
    action.selectedToolIds = {QStringLiteral("web-search")};
    action.contextCount = 2;

    double overheadWall = 0;
    double runWall = 0;
    for (auto _ : state) {
        const qsizetype before = server.requestCount();
        index = 0;
        const Times run = runOnce(service, app, action);
        const QList<QJsonObject> bodies = server.bodies().mid(before);
        if (bodies.size() != kRounds * kCallsPerRound || !server.violations().isEmpty()) {
            state.SkipWithError("the run did not make the expected valid calls");
            return;
        }
        index = 0;
        const Times raw = replay(server.url(), bodies);
        state.SetIterationTime((run.cpuMs - raw.cpuMs) / 1e3);
        overheadWall += run.wallMs - raw.wallMs;
        runWall += run.wallMs;
    }
    state.counters["run_ms"] = runWall / double(state.iterations());
    state.counters["overhead_wall_ms"] = overheadWall / double(state.iterations());
}
BENCHMARK(BM_ActionRunOverhead)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
