#pragma once
// What the executors of the web, notification, memory, delegation, skill and task-list tools
// share: reading their arguments and building their final record.

#include "state/message.h"
#include "tools/dispatch/tool_executor.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace tegu {

// The call's arguments as an object; the dispatcher has let only objects (or no text) through.
QJsonObject toolArguments(const ToolCallContext& context);

// The text under key. When it is missing or not a JSON string the call is answered with
// "参数无法解析: …" naming the key, and nothing is given back.
std::optional<QString> requireTextArgument(const ToolCallContext& context, const QJsonObject& arguments,
                                           const QString& key);

// A final record of an executor: new id, the tool's display name and query, not loading,
// the seconds since the call was handed over; every other field absent.
Message::ToolCallInfo toolResultRecord(const ToolCallContext& context, const QString& toolName, const QString& query);

// One result item of a record.
Message::SearchResult resultItem(const QString& title, const QString& description, const QString& url = {});

// Answers the call with `text` as its content; with an error record when `failed`.
void reportToolResult(const ToolCallContext& context, const QString& text, Message::ToolCallInfo record,
                      bool failed);

} // namespace tegu
