// Main-thread cost of the conversation engine with a model and tools that answer at once.
//
// BM_StreamedChunk/<tick>/<sessions>/<messages>: a 20 KB answer in 400 chunks of 50
// characters streams into the current session's placeholder (written by id, the screen's
// text updated); with tick=1 every chunk is also followed by a Markdown parse of the text so
// far, the most a render tick can cost. "us_per_chunk" must not grow with the number of
// sessions or with the messages of the current session.
// BM_TwoRoundToolRun/<sessions>/<messages>: send, an answer asking for one tool, its result,
// a second answer asking for two tools, their results, the final answer: everything the
// engine and the session writes do on the main thread, the fakes' own time being nil.
// "saves_per_run" counts the state's saves in it.
// BM_SaveAfterReplyChange/<sessions>/<messages>: one save of the state after the reply
// message changed; saves_per_run times this is the state's share of a tool run.
//
// Runs in a temporary home folder: nothing touches the real store or caches.

#include "common/bench_main.h"
#include "common/history_fixture.h"
#include "conversation/conversation_engine.h"
#include "markdown/markdown_parser.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

using namespace tegu;

namespace {

constexpr int kChunks = 400;
constexpr int kChunkSize = 50;

class InstantClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    void after(int, QObject* context, std::function<void()> fn) override
    {
        QPointer<QObject> guard(context);
        due.append([guard, fn]() {
            if (guard)
                fn();
        });
    }
    void runDue()
    {
        const auto tasks = std::exchange(due, {});
        for (const auto& t : tasks)
            t();
    }
    QList<std::function<void()>> due;
};

class NoCall final : public ModelCall {
public:
    std::optional<APIResponse> cancel() override { return std::nullopt; }
};

class ScriptedModel final : public ModelClient {
public:
    ChunkCallback onChunk;
    ModelCompletion completion;
    int requests = 0;
    std::shared_ptr<ModelCall> sendRequest(const QList<Message>&, const std::optional<QString>&, const AIModel&, double,
                                           const ToolDefinitions&, const QUuid&, ChunkCallback chunk,
                                           ModelCompletion done) override
    {
        ++requests;
        onChunk = std::move(chunk);
        completion = std::move(done);
        return std::make_shared<NoCall>();
    }
    void generateEmbedding(const QString&, const EmbeddingModel&, bool, EmbeddingCompletion) override {}
    void answer(APIResponse reply) { std::exchange(completion, {})(ModelResult(std::move(reply))); }
};

class InstantTools final : public ToolDispatcher {
public:
    ToolDefinitions buildToolDefinitions(const QSet<QString>&) override { return std::nullopt; }
    QString buildToolPromptSections(const QSet<QString>&, const QUuid&, const AIModel&) override { return {}; }
    void executeToolCall(const APIResponse::ToolCall& call, const QUuid&, const QStringList&, bool, Progress,
                         Completion completion) override
    {
        Message::ToolCallInfo record;
        record.id = QUuid::createUuid();
        record.toolName = call.name;
        completion({ToolResultEntry{{"tool_call_id", call.id}, {"role", "tool"}, {"name", call.name},
                                    {"content", QStringLiteral("结果")}}},
                   {record});
    }
    QList<qint64> runningCommands(const QUuid&) override { return {}; }
    QMap<qint64, QList<int>> listeningPorts(const QList<qint64>&) override { return {}; }
};

APIResponse reply(const QString& content, QList<APIResponse::ToolCall> calls = {})
{
    APIResponse r;
    r.content = content;
    r.inputTokens = 100;
    r.outputTokens = 10;
    if (!calls.isEmpty())
        r.toolCalls = calls;
    return r;
}

// A state with `sessions` sessions, the last one current with `messages` messages.
struct Setup {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> app;
    ChatViewState screen;
    std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
    std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
    std::unique_ptr<ConversationEngine> engine;
    QUuid current;
    int baseMessages = 0;

    Setup(int sessions, int messages)
    {
        store = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.sqlite3")));
        app = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        AIModel m;
        m.id = QUuid::createUuid();
        m.name = m.model = QStringLiteral("bench-model");
        m.tool_call = true;
        app->setModels({m});
        app->setSessionTokenLimit(0);
        app->setMaxCallDepth(1000);
        QList<ChatSession> list;
        list.reserve(sessions);
        for (int i = 0; i < sessions; ++i) {
            ChatSession cs = bench::makeSession(i);
            cs.selectedModelId = m.id;
            cs.selectedToolIds.clear();
            if (i == sessions - 1) {
                cs.messages.clear();
                for (int k = 0; k < messages; ++k)
                    cs.messages.append(bench::makeMessage(i, k));
            }
            list.append(cs);
        }
        app->setChatSessions(list);
        // The current session last in the list: the farthest for a lookup by id.
        current = list.last().id;
        baseMessages = messages;
        app->setCurrentSessionId(current);
        app->saveData();
        app->store().flush();
        ConversationServices services;
        services.clock = clock;
        services.model = model;
        services.tools = std::make_shared<InstantTools>();
        engine = std::make_unique<ConversationEngine>(*app, screen, services);
    }

    // Back to the history the run started with.
    void reset()
    {
        clock->runDue();
        app->modifySession(current, AppState::SessionChange::whole,
                           [&](ChatSession& s) { s.messages.resize(baseMessages); });
        app->saveData();
        app->store().flush();
    }
};

void BM_StreamedChunk(benchmark::State& state)
{
    const bool tick = state.range(0) != 0;
    Setup setup(int(state.range(1)), int(state.range(2)));
    const MarkdownParser parser;
    QStringList chunks;
    for (int i = 0; i < kChunks; ++i)
        chunks.append((i % 8 == 7 ? QStringLiteral("\n\n## 小节\n") : QStringLiteral("- 一项 **重点** `代码` ")) +
                      QString(kChunkSize, QLatin1Char('a')).left(kChunkSize - 20));
    qint64 totalNs = 0;
    qint64 totalChunks = 0;
    for (auto _ : state) {
        setup.engine->sendMessage(QStringLiteral("写一篇长文"), std::nullopt);
        QElapsedTimer timer;
        timer.start();
        for (const QString& chunk : chunks) {
            setup.model->onChunk(StreamPiece{StreamPiece::Kind::Answer, chunk});
            if (tick)
                benchmark::DoNotOptimize(parser.parse(setup.screen.streamingContent()));
        }
        const qint64 ns = timer.nsecsElapsed();
        state.SetIterationTime(double(ns) / 1e9);
        totalNs += ns;
        totalChunks += kChunks;
        setup.model->answer(reply(QString()));
        setup.reset();
    }
    state.counters["us_per_chunk"] = double(totalNs) / 1000.0 / double(totalChunks);
}
BENCHMARK(BM_StreamedChunk)
    ->ArgsProduct({{0, 1}, {10, 1000}, {20, 2000}})
    ->ArgNames({"tick", "sessions", "messages"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TwoRoundToolRun(benchmark::State& state)
{
    Setup setup(int(state.range(0)), int(state.range(1)));
    const auto settle = [&](int requests) {
        while (setup.model->requests < requests)
            QCoreApplication::processEvents();
    };
    qint64 saves = 0;
    for (auto _ : state) {
        const int before = setup.model->requests;
        const qint64 savesBefore = setup.app->saveCount();
        QElapsedTimer timer;
        timer.start();
        setup.engine->sendMessage(QStringLiteral("查两轮"), std::nullopt);
        setup.model->answer(reply(QString(), {{QStringLiteral("c1"), QStringLiteral("web_search"), QStringLiteral("{}")}}));
        settle(before + 2);
        setup.model->answer(reply(QString(), {{QStringLiteral("c2"), QStringLiteral("web_search"), QStringLiteral("{}")},
                                             {QStringLiteral("c3"), QStringLiteral("fetch_web_content"), QStringLiteral("{}")}}));
        settle(before + 3);
        setup.model->answer(reply(QStringLiteral("完成")));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        saves += setup.app->saveCount() - savesBefore;
        setup.reset();
    }
    // Saves of the state during one run: each encodes what changed of the session again.
    state.counters["saves_per_run"] = double(saves) / double(state.iterations());
}
BENCHMARK(BM_TwoRoundToolRun)
    ->ArgsProduct({{10, 1000}, {20, 2000}})
    ->ArgNames({"sessions", "messages"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One save after the reply message changed, as the engine's writes cause it many times in a
// tool run: the part of BM_TwoRoundToolRun that is the state's and not the engine's.
void BM_SaveAfterReplyChange(benchmark::State& state)
{
    Setup setup(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        setup.app->modifySession(setup.current, AppState::SessionChange::tail,
                                 [](ChatSession& s) { s.messages.last().content += QLatin1Char('x'); });
        QElapsedTimer timer;
        timer.start();
        setup.app->saveData();
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        setup.app->store().flush();
    }
}
BENCHMARK(BM_SaveAfterReplyChange)
    ->ArgsProduct({{10, 1000}, {20, 2000}})
    ->ArgNames({"sessions", "messages"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return tegu::bench::run(argc, argv, true);
}
