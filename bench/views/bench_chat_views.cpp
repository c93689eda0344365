// The chat tab's work that grows with history: the session search over 1,000 sessions of
// 100 messages, switching the message list to a session of 2,000 messages, and one streamed
// chunk reaching the list while such a session is shown.

#include "common/bench_main.h"
#include "common/history_fixture.h"
#include "common/records.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"
#include "views/chat/message_list_controller.h"
#include "views/chat/session_search.h"

#include <QTemporaryDir>
#include <memory>

using namespace tegu;
using Role = Message::MessageRole;

namespace {

// A state on its own store holding `sessions` sessions of `messages` messages each, texts of
// about 200 characters; the first session is current.
struct History {
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> store;
    std::unique_ptr<AppState> state;
    History(int sessions, int messages)
    {
        store = std::make_unique<UserDefaults>(dir.filePath("defaults.sqlite3"));
        state = std::make_unique<AppState>(*store, AppState::Initialisation::loadOnly);
        QList<ChatSession> list;
        const QString filler = QStringLiteral("The quick brown fox jumps over the lazy dog while 中文 text flows by. ");
        for (int s = 0; s < sessions; ++s) {
            QList<Message> ms;
            ms.reserve(messages);
            for (int m = 0; m < messages; ++m)
                ms << test::message(m % 2 ? Role::assistant : Role::user,
                                    QStringLiteral("%1 message %2 of session %3").arg(filler.repeated(3)).arg(m).arg(s));
            list << test::session(QStringLiteral("Session %1").arg(s), ms);
        }
        state->setChatSessions(list);
        state->setCurrentSessionId(list.first().id);
    }
};

MessageListController::Streaming noStreaming() { return {[] { return std::optional<QUuid>(); }, [] { return QString(); }, {}, {}}; }

void BM_SessionSearch_1000x100(benchmark::State& st)
{
    History h(1000, 100);
    const QList<ChatSession> sessions = h.state->chatSessions();
    for (auto _ : st) {
        // a word found in the last session only: every message is scanned
        auto found = SessionSearch::search(sessions, QStringLiteral("session 999"));
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SessionSearch_1000x100)->Unit(benchmark::kMillisecond);

// The same history as a start reads it from the store: each session's messages are still
// their stored text, which a scan decodes. A text in every session (each is listed) and one
// in none (each is looked at whole).
void BM_SessionSearchStored_1000x100(benchmark::State& st)
{
    const bench::History& h = bench::history();
    UserDefaults store(h.path);
    AppState state(store, AppState::Initialisation::loadOnly);
    const QList<AppState::SessionSnapshot> snapshots = state.chatSessionSnapshots();
    const QString query = st.range(0) ? QStringLiteral("条消息") : QStringLiteral("short msg");
    for (auto _ : st) {
        auto found = SessionSearch::search(snapshots, query);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SessionSearchStored_1000x100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MessageListSwitch_2000(benchmark::State& st)
{
    History h(2, 2000);
    MessageListController list(*h.state, noStreaming());
    const QUuid a = h.state->chatSessionAt(0).id, b = h.state->chatSessionAt(1).id;
    bool toB = true;
    for (auto _ : st) {
        h.state->setCurrentSessionId(toB ? b : a);
        toB = !toB;
        benchmark::DoNotOptimize(list.rowCount());
    }
}
BENCHMARK(BM_MessageListSwitch_2000)->Unit(benchmark::kMillisecond);

void BM_StreamChunkInto2000(benchmark::State& st)
{
    History h(1, 2000);
    const QUuid id = h.state->chatSessionAt(0).id;
    h.state->addMessage(Role::assistant, QString(), std::nullopt, true);
    MessageListController list(*h.state, noStreaming());
    for (auto _ : st)
        h.state->appendToLastMessage(id, QStringLiteral("chunk "));
}
BENCHMARK(BM_StreamChunkInto2000)->Unit(benchmark::kMicrosecond);

} // namespace

TEGU_BENCH_MAIN()
