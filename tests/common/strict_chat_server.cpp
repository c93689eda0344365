/*
 * Turns each chat request into either a refusal or a scripted completion. A request body is
 * recorded first, then checked for tool-call ordering; a broken one gets a 400 whose text is also
 * kept as a violation, and a sound one takes the next queued turn, the script's turn or a plain
 * "ok". The turn is then rendered as completion JSON, with its stall and delay put on the reply.
 * Turns and the script are best set before the request they are meant for arrives, since the
 * choice is made on arrival.
 */
#include "common/strict_chat_server.h"

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QJsonArray>
#include <QSet>
#include <QThread>

namespace tegu::test {

StrictChatServer::Turn StrictChatServer::Turn::text(const QString& content, qint64 in, qint64 out)
{
    Turn t;
    t.content = content;
    t.inputTokens = in;
    t.outputTokens = out;
    return t;
}

StrictChatServer::Turn StrictChatServer::Turn::toolCalls(QList<Call> calls, const QString& content)
{
    Turn t;
    t.content = content;
    t.calls = std::move(calls);
    return t;
}

StrictChatServer::Turn StrictChatServer::Turn::error(int status)
{
    Turn t;
    t.status = status;
    return t;
}

bool StrictChatServer::listen()
{
    // Set before listening, so the first request already finds it. It captures this, so the object
    // must stay where it is while requests can come.
    m_server.answerWith([this](const RecordedRequest& r) { return answer(r); });
    return m_server.listen();
}

bool StrictChatServer::waitForRequests(int n, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Events are processed instead of sleeping, so work that depends on this thread's event loop
    // goes on during the wait. Refused requests count too.
    while (requestCount() < n && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return requestCount() >= n;
}

QString StrictChatServer::orderingProblem(const QJsonObject& body)
{
    // Exactly 20 tools pass and 21 are refused; a missing "tools" reads as an empty array.
    if (body.value(QStringLiteral("tools")).toArray().size() > kMaxTools)
        return QStringLiteral("more than %1 tools").arg(kMaxTools);
    QSet<QString> open;   // calls of the last assistant message not answered yet
    bool afterCalls = false; // only tool messages since an assistant message with calls
    const QJsonArray messages = body.value(QStringLiteral("messages")).toArray();
    for (int i = 0; i < messages.size(); ++i) {
        const QJsonObject m = messages.at(i).toObject();
        const QString role = m.value(QStringLiteral("role")).toString();
        if (role == QStringLiteral("tool")) {
            const QString id = m.value(QStringLiteral("tool_call_id")).toString();
            if (!afterCalls)
                return QStringLiteral("message %1: tool message without a preceding tool_calls").arg(i);
            // An id leaves the set once answered, so a second answer to the same call is refused
            // here.
            if (id.isEmpty() || !open.contains(id))
                return QStringLiteral("message %1: tool_call_id '%2' answers no open call").arg(i).arg(id);
            open.remove(id);
            continue;
        }
        // With calls c1 and c2 in message 1, a tool answer to c1 in message 2 and a user message
        // 3, this gives "message 3: call ids left unanswered: c2". Several ids come in no fixed
        // order, as the set is unordered.
        if (!open.isEmpty())
            return QStringLiteral("message %1: call ids left unanswered: %2").arg(i).arg(QStringList(open.values()).join(','));
        afterCalls = false;
        if (role == QStringLiteral("assistant")) {
            const QJsonArray calls = m.value(QStringLiteral("tool_calls")).toArray();
            // A call without an id is stored as an empty text, which no tool message can answer,
            // so such a request is always refused.
            for (const QJsonValue& c : calls)
                open.insert(c.toObject().value(QStringLiteral("id")).toString());
            afterCalls = !calls.isEmpty();
        }
    }
    // Calls in the last message have no later message to trip the check in the loop.
    if (!open.isEmpty())
        return QStringLiteral("end: call ids left unanswered: %1").arg(QStringList(open.values()).join(','));
    return {};
}

QJsonObject StrictChatServer::completionJson(const Turn& turn)
{
    QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), turn.content}};
    if (!turn.calls.isEmpty()) {
        QJsonArray calls;
        // The arguments go out as a JSON string, unparsed, so a test can send malformed ones.
        for (const Call& c : turn.calls)
            calls.append(QJsonObject{{QStringLiteral("id"), c.id},
                                     {QStringLiteral("type"), QStringLiteral("function")},
                                     {QStringLiteral("function"), QJsonObject{{QStringLiteral("name"), c.name},
                                                                              {QStringLiteral("arguments"), c.arguments}}}});
        message.insert(QStringLiteral("tool_calls"), calls);
    }
    return QJsonObject{
        {QStringLiteral("id"), QStringLiteral("chatcmpl-strict")},
        {QStringLiteral("object"), QStringLiteral("chat.completion")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("message"), message},
                                {QStringLiteral("finish_reason"),
                                 turn.calls.isEmpty() ? QStringLiteral("stop") : QStringLiteral("tool_calls")}}}},
        {QStringLiteral("usage"), QJsonObject{{QStringLiteral("prompt_tokens"), turn.inputTokens},
                                              {QStringLiteral("completion_tokens"), turn.outputTokens}}}};
}

ScriptedReply StrictChatServer::answer(const RecordedRequest& request)
{
    const QJsonObject body = request.json();
    // Taken before the append, so the script sees 0 for the first request; refused requests also
    // advance it.
    const int index = int(m_bodies.size());
    m_bodies.append(body);
    // Returning here leaves the queue untouched: the next accepted request gets the turn.
    if (const QString problem = orderingProblem(body); !problem.isEmpty()) {
        m_violations.append(problem);
        return ScriptedReply::json(
            QJsonObject{{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), problem},
                                                              {QStringLiteral("type"), QStringLiteral("invalid_request_error")}}}},
            400);
    }
    Turn turn = Turn::text(QStringLiteral("ok"));
    if (!m_turns.isEmpty())
        turn = m_turns.takeFirst();
    else if (m_script)
        turn = m_script(body, index);
    // An error turn uses only its status; its content, calls, stall and delay are ignored.
    if (turn.status != 200) {
        return ScriptedReply::json(QJsonObject{{QStringLiteral("error"),
                                                QJsonObject{{QStringLiteral("message"), QStringLiteral("scripted failure")}}}},
                                   turn.status);
    }
    ScriptedReply reply = ScriptedReply::json(completionJson(turn));
    if (turn.stall)
        reply.stalled();
    if (turn.delayMs > 0)
        reply.withHeadDelay(turn.delayMs);
    return reply;
}

} // namespace tegu::test
