// The cost of a reply streaming into a long session, and of start-up with older inline
// screenshots to move into files.
//
// BM_StreamChunks: 10,000 chunks of 16 characters, written by id into the reply of a
// session of 2,000 messages (a message arriving after the reply meanwhile), as the engine
// does. Reports the mean cost per chunk of the first and of the last 1,000 chunks
// ("first_us", "last_us"): they stay equal when no chunk copies the session or re-encodes it.
// The time column is the 10,000 chunks alone: building the session and tearing the state
// and its store down are left out.
// BM_StartUpWithScreenshots: starting the state (loading and the whole initialiser) on a
// store whose sessions carry 500 inline screenshots of 60 KB. "first" writes every file;
// "again" is a later launch before anything was saved, which finds the files already there;
// "loading alone" is the part of that time that is not the initialiser's.

#include "common/bench_main.h"
#include "common/records.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "state/cache_manager.h"
#include "state/json_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace tegu;

namespace {

constexpr int kMessages = 2000;
constexpr int kChunks = 10000;
constexpr int kWindow = 1000;
constexpr int kScreenshots = 500;
constexpr int kScreenshotBytes = 60 * 1024;

using test::at;

ChatSession longSession(int index, int messages)
{
    ChatSession s = test::session(QStringLiteral("会话 %1").arg(index));
    s.toolDepth = 0;
    for (int i = 0; i < messages; ++i) {
        Message m(QUuid::createUuid(), i % 2 ? Message::MessageRole::assistant : Message::MessageRole::user,
                  QStringLiteral("第 %1 条消息：").arg(i) + QString(200, QLatin1Char('x')), std::nullopt,
                  at(1700000000000 + i * 1000));
        if (i % 2) {
            m.inputTokens = 1000;
            m.outputTokens = 200;
            m.firstResponseTime = at(1700000000500 + i * 1000);
        }
        s.messages.append(m);
    }
    return s;
}

void BM_StreamChunks(benchmark::State& bs)
{
    QTemporaryDir dir;
    const QString chunk = QStringLiteral("流式文本片段 chunk…");
    double firstNs = 0;
    double lastNs = 0;
    double totalNs = 0;
    int runs = 0;
    for (auto _ : bs) {
        UserDefaults store(dir.filePath(QStringLiteral("stream%1.sqlite3").arg(runs)));
        AppState state(store, AppState::Initialisation::loadOnly);
        QList<ChatSession> sessions;
        for (int i = 0; i < 20; ++i)
            sessions.append(longSession(i, i == 0 ? kMessages : 50));
        state.setChatSessions(sessions);
        const QUuid id = state.chatSessionAt(0).id;
        state.setCurrentSessionId(id);
        const QUuid reply = *state.addMessageToSession(id, Message::MessageRole::assistant, QString(), std::nullopt, true);
        state.addMessageToSession(id, Message::MessageRole::tool, QStringLiteral("meanwhile"));
        // A view that reads the changed message on every signal.
        qsizetype seen = 0;
        QObject::connect(&state, &AppState::messageChanged, &state, [&](qsizetype row, qsizetype index) {
            seen += state.chatSessionAt(row).messages.at(index).content.size();
        });

        QElapsedTimer t;
        t.start();
        qint64 windowStart = 0;
        for (int i = 0; i < kChunks; ++i) {
            if (i == kWindow) {
                firstNs += double(t.nsecsElapsed() - windowStart);
            } else if (i == kChunks - kWindow) {
                windowStart = t.nsecsElapsed();
            }
            state.appendToLastMessage(id, chunk, reply);
        }
        lastNs += double(t.nsecsElapsed() - windowStart);
        totalNs += double(t.nsecsElapsed());
        bs.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        benchmark::DoNotOptimize(seen);

        if (state.chatSessionAt(0).messages.at(kMessages).content.size() != qsizetype(kChunks) * chunk.size())
            bs.SkipWithError("chunks went astray");
        ++runs;
    }
    bs.counters["first_us"] = firstNs / 1e3 / double(kWindow) / double(runs);
    bs.counters["last_us"] = lastNs / 1e3 / double(kWindow) / double(runs);
    bs.counters["per_chunk_us"] = totalNs / 1e3 / double(kChunks) / double(runs);
}
BENCHMARK(BM_StreamChunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// 50 sessions of 10 screenshots each, every screenshot different.
struct ScreenshotStore {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("screenshots.sqlite3"));
    QList<QUuid> sessionIds;

    ScreenshotStore()
    {
        QList<ChatSession> sessions;
        int n = 0;
        for (int i = 0; i < kScreenshots / 10; ++i) {
            ChatSession s = longSession(i, 20);
            for (int j = 0; j < 10; ++j) {
                QByteArray bytes(kScreenshotBytes, '\0');
                for (int k = 0; k < bytes.size(); ++k)
                    bytes[k] = char((k * 31 + n * 7) & 0xff);
                ++n;
                Message::ToolCallInfo call;
                call.id = QUuid::createUuid();
                call.toolName = QStringLiteral("web-screenshot");
                call.screenshotData = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
                s.messages[j * 2 + 1].toolCalls = QList<Message::ToolCallInfo>{call};
            }
            sessionIds.append(s.id);
            sessions.append(s);
        }
        UserDefaults store(path);
        store.setData(QStringLiteral("chatSessions"), json::encodeList(sessions));
        store.setString(QStringLiteral("uiMode"), QStringLiteral("常规模式"));
    }

    void removeFiles() const
    {
        for (const QUuid& id : sessionIds)
            QDir(CacheManager::shared().cacheDirectory().value() + QLatin1Char('/') + json::uuidText(id))
                .removeRecursively();
    }
};

ScreenshotStore& screenshotStore()
{
    static ScreenshotStore s;
    return s;
}

void BM_StartUpWithScreenshots(benchmark::State& bs)
{
    const bool fresh = bs.range(0) == 1;
    const bool loadOnly = bs.range(0) == 2;
    ScreenshotStore& data = screenshotStore();
    for (auto _ : bs) {
        if (fresh)
            data.removeFiles();
        // Start-up only: closing the state and its store afterwards is left out.
        QElapsedTimer t;
        t.start();
        UserDefaults store(data.path);
        AppState state(store, loadOnly ? AppState::Initialisation::loadOnly : AppState::Initialisation::complete);
        bs.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        benchmark::DoNotOptimize(state.chatSessionCount());
        const auto& calls = *state.chatSessionAt(0).messages.at(1).toolCalls;
        if (calls.first().screenshotPath.has_value() == loadOnly)
            bs.SkipWithError("screenshots were not migrated");
    }
    bs.SetLabel(fresh ? "first" : loadOnly ? "loading alone" : "again");
}
// 1: no files yet; 0: files there from an earlier launch; 2: loading without the
// initialiser's steps, the part of the time that is not the migration.
BENCHMARK(BM_StartUpWithScreenshots)->Arg(1)->Arg(0)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

TEGU_BENCH_MAIN()
