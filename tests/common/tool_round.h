#pragma once
// One answer that calls many tools at once, as the chat engine writes it into the session: the
// answer with a loading card per call, then each call's result written over its record where
// it stands, the way the engine's executors hand them back (from their threads, posted to the
// main thread one by one). Header-only: for the tests and benchmarks that link the state library.

#include "common/records.h"
#include "state/app_state.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <functional>
#include <thread>

namespace tegu::test {

struct ToolRound {
    ChatSession session;
    QUuid messageId;
    QList<Message::ToolCallInfo> entries; // the loading cards, in the answer's order

    // A session whose last message is an answer still calling `calls` tools.
    explicit ToolRound(int calls)
        : session(test::session(QStringLiteral("tools"),
                                {test::message(Message::MessageRole::user, QStringLiteral("fetch these pages"))}))
    {
        Message answer = test::message(Message::MessageRole::assistant, QStringLiteral("调用工具中..."));
        answer.isLoading = true;
        QList<Message::ToolCallInfo> cards;
        for (int i = 0; i < calls; ++i) {
            Message::ToolCallInfo entry;
            entry.id = QUuid::createUuid();
            entry.toolName = QStringLiteral("网页内容获取");
            entry.query = QStringLiteral("https://example.com/page/%1").arg(i);
            entry.args = QStringLiteral("{\"url\":\"https://example.com/page/%1\"}").arg(i);
            entry.isLoading = true;
            entry.infos = QMap<QString, QString>{{QStringLiteral("messageid"), QStringLiteral("call_%1").arg(i)}};
            cards.append(entry);
        }
        answer.toolCalls = cards;
        messageId = answer.id;
        entries = cards;
        session.messages.append(answer);
    }

    // The record the executor of call `i` hands back: a new record with its result.
    Message::ToolCallInfo result(int i) const
    {
        Message::ToolCallInfo record = entries.at(i);
        record.id = QUuid::createUuid();
        record.isLoading = false;
        record.duration = 0.25 + i * 0.01;
        record.results = QList<Message::SearchResult>{
            {QStringLiteral("Page %1").arg(i), record.query, QStringLiteral("The text of page %1.").arg(i)}};
        return record;
    }

    // Writes call i's result over its card, as the engine does; false when the card is gone.
    bool write(AppState& state, int i) const
    {
        const ChatSession* s = state.findSession(session.id);
        if (!s)
            return false;
        qsizetype index = -1;
        for (qsizetype m = 0; m < s->messages.size(); ++m)
            if (s->messages.at(m).id == messageId)
                index = m;
        if (index < 0)
            return false;
        const auto change = index == s->messages.size() - 1 ? AppState::SessionChange::tail : AppState::SessionChange::whole;
        const Message::ToolCallInfo record = result(i);
        bool written = false;
        state.modifySession(session.id, change, [&](ChatSession& cs) {
            if (!cs.messages[index].toolCalls)
                return;
            for (Message::ToolCallInfo& entry : *cs.messages[index].toolCalls) {
                if (entry.infos == record.infos) {
                    entry = record;
                    written = true;
                }
            }
        });
        return written;
    }

    // The calls' results posted to the main thread one by one, `gap` apart, from a thread of
    // their own, as the executors post them; then `after` on that thread. Joined by the caller.
    std::thread answerAll(AppState& state, std::chrono::milliseconds gap, std::function<void()> after = {}) const
    {
        return std::thread([this, &state, gap, after = std::move(after)] {
            for (int i = 0; i < entries.size(); ++i) {
                std::this_thread::sleep_for(gap);
                QMetaObject::invokeMethod(&state, [this, &state, i] { write(state, i); }, Qt::QueuedConnection);
            }
            if (after)
                after();
        });
    }

    // How many calls of the stored answer have their result.
    int answered(const AppState& state) const
    {
        const ChatSession* s = state.findSession(session.id);
        int n = 0;
        for (const Message& m : s ? s->messages : QList<Message>())
            if (m.id == messageId && m.toolCalls)
                for (const Message::ToolCallInfo& call : *m.toolCalls)
                    n += call.isLoading ? 0 : 1;
        return n;
    }
};

} // namespace tegu::test
