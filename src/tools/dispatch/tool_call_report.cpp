/*
 * Converts a tool message to a map or JSON, and tells a report awaiting approval from a final one.
 */
#include "tools/dispatch/tool_call_report.h"

namespace tegu {

QVariantMap ToolMessage::toMap() const
{
    return {{QStringLiteral("tool_call_id"), toolCallId},
            {QStringLiteral("role"), QStringLiteral("tool")},
            {QStringLiteral("name"), name},
            {QStringLiteral("content"), content}};
}

QJsonObject ToolMessage::toJson() const
{
    return QJsonObject::fromVariantMap(toMap());
}

bool ToolCallReport::isAwaitingConfirmation() const
{
    // A message marks the report as final, whatever state its record holds.
    return !message && info.confirmationState == Message::ToolCallInfo::ConfirmationState::pending;
}

} // namespace tegu
