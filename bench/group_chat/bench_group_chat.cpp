// The prompt work of one group-chat round for 5 members over 1,000 and 10,000 messages:
// the self-judgement prompt of every member and the arbitration prompt (goal: the round's
// main-thread work at most 5 ms at 1,000 messages).
//
// BM_ChainSaves: one whole self-judgement chain in a session of that many messages, on a
// state with a store on disk: every member replies in the first round (the replies come
// back in one turn, as answers that finish together do), nobody in the second. The time
// column is the main thread's CPU time per chain, "rounds" the rounds of a chain,
// "saves_per_chain" the state's saves, "MB_per_chain" the value bytes the store wrote and
// "writer_ms_per_chain" its writer's time.

#include "common/bench_main.h"
#include "common/records.h"
#include "group_chat/group_chat_prompts.h"
#include "group_chat/group_chat_service.h"
#include "platform/user_defaults.h"
#include "state/app_state.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <ctime>

using namespace tegu;
using namespace tegu::group_chat;

namespace {

QList<Message> conversation(int count)
{
    QList<Message> list;
    for (int i = 0; i < count; ++i) {
        Message m(QUuid::createUuid(), i % 3 ? Message::MessageRole::assistant : Message::MessageRole::user,
                  QStringLiteral("第%1条消息，内容大约有五十个字符左右，用来模拟一段普通的群聊发言。").arg(i), std::nullopt,
                  QDateTime::currentDateTimeUtc());
        if (m.role == Message::MessageRole::assistant)
            m.name = QStringLiteral("成员%1").arg(i % 5);
        list.append(m);
    }
    return list;
}

QList<ChatMember> members()
{
    QList<ChatMember> list;
    for (int i = 0; i < 5; ++i) {
        ChatMember m;
        m.id = QUuid::createUuid();
        m.name = QStringLiteral("成员%1").arg(i);
        m.systemPrompt = QStringLiteral("一位乐于助人的群聊成员，说话简短。");
        list.append(m);
    }
    return list;
}

void BM_RoundPrompts(benchmark::State& state)
{
    const QList<Message> messages = conversation(int(state.range(0)));
    const QList<ChatMember> group = members();
    for (auto _ : state) {
        for (const ChatMember& m : group)
            benchmark::DoNotOptimize(autoReplyPrompt(messages, m, group));
        benchmark::DoNotOptimize(arbitrationPrompt(messages, group));
    }
}
BENCHMARK(BM_RoundPrompts)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

double threadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Answers every member's run on the next turn: a greeting the first time it asks, null after.
class ScriptedMembers : public ActionExecutionInterface {
public:
    int runs = 0;
    void executeAction(const Action& action, AppState&, bool, Completion completion) override
    {
        ++runs;
        const bool speaks = !m_spoken.contains(action.name.section(QLatin1Char('_'), 1, 1));
        m_spoken.insert(action.name.section(QLatin1Char('_'), 1, 1));
        QTimer::singleShot(0, [completion, speaks]() {
            ActionExecution run;
            run.status = ActionExecution::ExecutionStatus::success;
            ActionExecution::MessageResult reply;
            reply.content = speaks ? QStringLiteral("我同意，补充一点：先把需求写清楚再动手。") : QStringLiteral("null");
            reply.inputTokens = 900;
            reply.outputTokens = 20;
            run.messageResults = {reply};
            completion(Result<ActionExecution, QString>::ok(run));
        });
    }
    void reset() { m_spoken.clear(); }

private:
    QSet<QString> m_spoken;
};

void BM_ChainSaves(benchmark::State& bs)
{
    QTemporaryDir dir;
    UserDefaults store(dir.filePath(QStringLiteral("defaults.sqlite3")));
    AppState state(store);
    AIModel model = test::model(QStringLiteral("model"), true);
    state.setModels({model});
    ChatSession session = test::session(QStringLiteral("群聊"), conversation(int(bs.range(0))));
    session.isGroupChat = true;
    session.selectedModelId = model.id;
    ChatMember user;
    user.id = QUuid::createUuid();
    user.name = QStringLiteral("用户");
    session.members = QList<ChatMember>{user} + members();
    const QUuid id = session.id;
    state.setChatSessions({session});
    state.setCurrentSessionId(id);
    state.saveData();
    store.flush();

    ScriptedMembers executor;
    GroupChatService::Dependencies deps;
    deps.executor = &executor;
    deps.recheckDelayMs = 0;
    GroupChatService service(state, deps);

    double saves = 0, bytes = 0, writerNs = 0, rounds = 0;
    for (auto _ : bs) {
        executor.reset();
        const int runsBefore = executor.runs;
        const qint64 savesBefore = state.saveCount();
        const UserDefaults::Stats statsBefore = store.stats();
        QEventLoop loop;
        bool done = false;
        const double cpuBefore = threadCpuNs();
        service.checkGroupChatReplies(0.7, id, session.members, [&](QList<ChatMember>) {
            done = true;
            loop.quit();
        });
        if (!done)
            loop.exec();
        // the replies' save runs on the turn after the chain ended
        QCoreApplication::processEvents();
        bs.SetIterationTime((threadCpuNs() - cpuBefore) / 1e9);
        store.flush();
        saves += double(state.saveCount() - savesBefore);
        bytes += double(store.stats().bytesWritten - statsBefore.bytesWritten);
        writerNs += double(store.stats().writerNanos - statsBefore.writerNanos);
        rounds += double(executor.runs - runsBefore) / double(members().size());

        // the session as it was, outside the timing
        bs.PauseTiming();
        state.modifySession(id, AppState::SessionChange::whole, [&](ChatSession& s) {
            s.messages = session.messages;
            s.toolDepth = 0;
        });
        state.saveData();
        store.flush();
        bs.ResumeTiming();
    }
    const double n = double(bs.iterations());
    bs.counters["rounds"] = rounds / n;
    bs.counters["saves_per_chain"] = saves / n;
    bs.counters["MB_per_chain"] = bytes / 1e6 / n;
    bs.counters["writer_ms_per_chain"] = writerNs / 1e6 / n;
}
BENCHMARK(BM_ChainSaves)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
