/*
 * Common beginning and end of an executor: the arguments are parsed into an object, a required
 * text is taken from it or the call is answered with a failure, and at the end a record goes to
 * the call's reporter together with the tool message.
 */
#include "tools/executors/executor_support.h"

#include "platform/log.h"

#include <QJsonDocument>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ToolUtils] ");
}

QJsonObject toolArguments(const ToolCallContext& context)
{
    // Text that does not parse to an object, the empty text included, gives an empty object, so
    // the lack shows up later as a missing key.
    return QJsonDocument::fromJson(context.call.arguments.toUtf8()).object();
}

std::optional<QString> requireTextArgument(const ToolCallContext& context, const QJsonObject& arguments,
                                           const QString& key)
{
    const QJsonValue value = arguments.value(key);
    // An empty string passes; a number or null counts as missing.
    if (value.isString())
        return value.toString();
    // The tool and the call, never the arguments themselves.
    logLine(kTag + escapedForLog(QStringLiteral("工具 %1 (%2) 缺少文本参数 %3").arg(context.functionName, context.call.id, key)));
    context.reporter.reportFailure(QStringLiteral("参数无法解析: 缺少文本参数 \"%1\"").arg(key));
    return std::nullopt;
}

Message::ToolCallInfo toolResultRecord(const ToolCallContext& context, const QString& toolName, const QString& query)
{
    Message::ToolCallInfo record;
    record.id = QUuid::createUuid();
    record.toolName = toolName;
    record.query = query;
    record.isLoading = false;
    record.duration = context.reporter.elapsedSeconds();
    return record;
}

Message::SearchResult resultItem(const QString& title, const QString& description, const QString& url)
{
    Message::SearchResult item;
    item.title = title;
    item.description = description;
    item.url = url;
    return item;
}

void reportToolResult(const ToolCallContext& context, const QString& text, Message::ToolCallInfo record, bool failed)
{
    // On failure the same text goes into the record's error and into the tool message.
    if (failed)
        record.error = text;
    context.reporter.report(ToolMessage{context.call.id, context.functionName, text}, std::move(record));
}

} // namespace tegu
