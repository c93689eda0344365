// Agent client benchmarks, in a temporary HOME:
//   BM_ACPStartWithLongAnswerLine/N: from start() to its completion when the agent answers
//     initialize with one line of N MB (a small agent script writes it in one go); the
//     agent's own start-up is in the figure too, so compare the growth from N to 2N.
//   BM_ACPStoredSessionLookup: the chat's agent session looked up while 1,000 chats of 100
//     messages are open, as a start does when the agent answers.

#include "common/bench_main.h"
#include "platform/user_defaults.h"
#include "protocols/acp_service.h"
#include "state/app_state.h"
#include "state/json_codec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace tegu;

namespace {

// A state and the agent client on a new store of their own.
struct Client {
    QTemporaryDir dir;
    UserDefaults store{dir.filePath(QStringLiteral("s.sqlite3"))};
    AppState state{store};
    ACPService service{state};
};

void BM_ACPStartWithLongAnswerLine(benchmark::State& state)
{
    const int megabytes = int(state.range(0));
    Client client;
    ACPService::setAnswerTimeoutMs(120000);
    ACPClient agent;
    agent.clientName = QStringLiteral(TEGU_FIXTURE_AGENT);
    agent.args = QStringLiteral("long");
    agent.env = {{QStringLiteral("ACP_LINE_MB"), QString::number(megabytes)}};
    for (auto _ : state) {
        agent.id = QUuid::createUuid();
        bool done = false;
        bool ok = false;
        client.service.start(json::uuidText(agent.id), agent, QUuid::createUuid(),
                             [&](bool success, std::optional<QString>, std::optional<QString>, std::optional<double>) {
                                 done = true;
                                 ok = success;
                             });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        state.PauseTiming();
        if (!ok)
            state.SkipWithError("the agent's answer was not taken");
        client.service.stop(json::uuidText(agent.id));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * qint64(megabytes) * 1000 * 1000);
}
BENCHMARK(BM_ACPStartWithLongAnswerLine)->Arg(8)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ACPStoredSessionLookup(benchmark::State& state)
{
    Client client;
    QList<ChatSession> sessions;
    for (int i = 0; i < 1000; ++i) {
        ChatSession s;
        s.id = QUuid::createUuid();
        s.title = QStringLiteral("会话 %1").arg(i);
        s.createdAt = QDateTime::currentDateTimeUtc();
        s.acpSessionId = QStringLiteral("agent-session-%1").arg(i);
        for (int m = 0; m < 100; ++m)
            s.messages.append(Message(QUuid::createUuid(), Message::MessageRole::user,
                                      QString(240, QLatin1Char('x')), std::nullopt, s.createdAt));
        sessions.append(std::move(s));
    }
    const QUuid last = sessions.last().id;
    client.state.setChatSessions(std::move(sessions));
    for (auto _ : state)
        benchmark::DoNotOptimize(client.service.storedACPSessionId(last));
}
BENCHMARK(BM_ACPStoredSessionLookup)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return tegu::bench::run(argc, argv);
}
