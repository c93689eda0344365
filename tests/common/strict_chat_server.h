#pragma once
// An OpenAI-compatible chat endpoint on 127.0.0.1 that checks each request as strict servers
// do and answers 400 when the request breaks the tool-call ordering:
//   - a "tool" message whose tool_call_id was not asked for by the assistant message with
//     "tool_calls" right before it (only tool messages may stand between them);
//   - a call id of such an assistant message left unanswered before the next other message;
//   - more than 20 entries in "tools".
// Accepted requests are answered from a queue of turns, then by a function; with neither,
// with a plain "ok".
//
//   StrictChatServer server;  server.listen();
//   server.enqueue(StrictChatServer::Turn::toolCalls({{"c1", "web_search", "{}"}}));
//   server.enqueue(StrictChatServer::Turn::text("done", 12, 3));

#include "common/loopback_server.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <functional>

namespace tegu::test {

class StrictChatServer {
public:
    struct Call {
        QString id;
        QString name;
        QString arguments;
    };
    struct Turn {
        QString content;
        QList<Call> calls;
        qint64 inputTokens = 0;
        qint64 outputTokens = 0;
        int status = 200;       // another status: an error reply
        bool stall = false;     // head only, then silence
        int delayMs = 0;        // before the reply

        static Turn text(const QString& content, qint64 in = 0, qint64 out = 0);
        static Turn toolCalls(QList<Call> calls, const QString& content = {});
        static Turn error(int status);
    };
    using Script = std::function<Turn(const QJsonObject& body, int index)>;

    static constexpr int kMaxTools = 20;

    bool listen();
    QString url() const { return m_server.url(); }
    LoopbackServer& server() { return m_server; }

    void enqueue(const Turn& turn) { m_turns.append(turn); }
    void answerWith(Script script) { m_script = std::move(script); }

    // Every request body, accepted or not, in arrival order.
    const QList<QJsonObject>& bodies() const { return m_bodies; }
    int requestCount() const { return int(m_bodies.size()); }
    // Why requests were refused, one text per refused request.
    const QStringList& violations() const { return m_violations; }
    bool waitForRequests(int n, int timeoutMs = 20000);

    // What is wrong with a request body's ordering; empty when nothing.
    static QString orderingProblem(const QJsonObject& body);
    // A complete chat completion for a turn.
    static QJsonObject completionJson(const Turn& turn);

private:
    ScriptedReply answer(const RecordedRequest& request);

    LoopbackServer m_server;
    QList<Turn> m_turns;
    Script m_script;
    QList<QJsonObject> m_bodies;
    QStringList m_violations;
};

} // namespace tegu::test
