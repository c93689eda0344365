#pragma once
// What a tool call hands back to its caller: one final report per call, with the answer the
// model reads and the record the chat shows. A running command's live record travels apart,
// on the progress path, and never counts as the call's end.

#include "state/message.h"

#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace tegu {

// The tool message of a call: the model reads `content` in its next request.
struct ToolMessage {
    QString toolCallId; // the call's id
    QString name;       // the function name
    QString content;

    // {"tool_call_id", "role": "tool", "name", "content"}, all texts.
    QVariantMap toMap() const;
    QJsonObject toJson() const;

    bool operator==(const ToolMessage&) const = default;
};

struct ToolCallReport {
    // Present in every final report; absent only while the call waits for the user's approval.
    std::optional<ToolMessage> message;
    // The call's record: final (isLoading false), or the starting record with
    // confirmationState pending and a confirmationMessage.
    Message::ToolCallInfo info;

    bool isAwaitingConfirmation() const;
};

// Runs exactly once per call, on the main thread, after the call that started it returned.
using ToolCallCompletion = std::function<void(const ToolCallReport&)>;
// The live record of a running command (started, output grew); main thread; may run many
// times before the completion, never after it.
using ToolCallProgress = std::function<void(const Message::ToolCallInfo&)>;

} // namespace tegu
