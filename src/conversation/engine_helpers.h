#pragma once
// Small helpers shared by the engine's source files.

#include "conversation/conversation_services.h"
#include "state/app_state.h"
#include "state/message.h"

#include <QUuid>
#include <optional>

namespace tegu::engine {

inline QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

inline QString idText(const std::optional<QUuid>& id)
{
    return id ? idText(*id) : QStringLiteral("nil");
}

inline std::optional<QUuid> parseId(const QString& text)
{
    const QUuid id(text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

// Searched from the end, where replies are.
inline qsizetype indexOfMessage(const QList<Message>& messages, const QUuid& id)
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i)
        if (messages.at(i).id == id)
            return i;
    return -1;
}

inline ToolResultEntry toolEntry(const QString& callId, const QString& name, const QString& content)
{
    return {{QStringLiteral("tool_call_id"), callId},
            {QStringLiteral("role"), QStringLiteral("tool")},
            {QStringLiteral("name"), name},
            {QStringLiteral("content"), content}};
}

// An update of the reply message with the answer's tokens, duration and status.
inline AppState::MessageUpdate replyUpdate(const QUuid& messageId, const APIResponse& reply)
{
    AppState::MessageUpdate u;
    u.messageId = messageId;
    u.inputTokens = reply.inputTokens;
    u.outputTokens = reply.outputTokens;
    u.duration = reply.duration;
    u.status = reply.status;
    return u;
}

inline const QString kAgentPrefix = QStringLiteral("acp-");

inline bool isLocalAgent(const AIModel& model)
{
    return model.name.startsWith(kAgentPrefix) || model.model.startsWith(kAgentPrefix);
}

// The agent's id: the model's name without the prefix.
inline QString acpIdOf(const AIModel& model)
{
    return QString(model.name).remove(kAgentPrefix);
}

} // namespace tegu::engine
