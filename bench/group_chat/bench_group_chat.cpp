// The prompt work of one group-chat round for 5 members over 1,000 and 10,000 messages:
// the self-judgement prompt of every member and the arbitration prompt (goal: the round's
// main-thread work at most 5 ms at 1,000 messages).

#include "common/bench_main.h"
#include "group_chat/group_chat_prompts.h"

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

} // namespace

int main(int argc, char** argv) { return tegu::bench::run(argc, argv, true); }
