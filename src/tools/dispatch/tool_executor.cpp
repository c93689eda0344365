/*
 * Carries the single answer of a tool call from whatever thread finished it to the main thread.
 * Copies of a reporter share one state, and an atomic flag in it lets the first report, wait for
 * approval or withdrawal win; what follows is dropped. When the last copy goes away with the flag
 * still down, the state's destructor posts a failure itself. The remaining helpers build records
 * and keep their texts within bounds.
 */
#include "tools/dispatch/tool_executor.h"

#include "platform/dispatch.h"
#include "platform/log.h"
#include "state/tools_config.h"

#include <QElapsedTimer>
#include <atomic>

namespace tegu {

namespace {
const QString kTag = QStringLiteral("[ToolUtils] ");

// A record passed in keeps its own id and duration; `elapsed` counts only for the one built here
// from the call.
ToolCallReport failureReport(const APIResponse::ToolCall& call, const QString& text,
                             std::optional<Message::ToolCallInfo> record, double elapsed)
{
    Message::ToolCallInfo info = record ? *record : makeFinalToolCallInfo(call, elapsed);
    info.isLoading = false;
    info.error = text;
    return {ToolMessage{call.id, call.name.trimmed(), text}, info};
}
} // namespace

struct ToolReporter::State {
    APIResponse::ToolCall call;
    std::function<void(ToolCallReport)> deliver;
    QElapsedTimer timer;
    std::atomic<bool> reported{false};

    void post(ToolCallReport report)
    {
        // The lambda takes copies, since the destructor posts too and the state is gone by the
        // time the main thread runs it.
        postToMain([deliver = deliver, report = std::move(report)]() { deliver(report); });
    }

    ~State()
    {
        // The executor let go of the call without answering it: answer for it.
        if (!reported.load() && deliver) {
            logLine(kTag + escapedForLog(QStringLiteral("工具 %1 (%2) 没有返回结果").arg(call.name.trimmed(), call.id)));
            post(failureReport(call, ToolReporter::kNoResultText, std::nullopt, double(timer.nsecsElapsed()) / 1e9));
        }
    }
};

ToolReporter ToolReporter::create(const APIResponse::ToolCall& call, std::function<void(ToolCallReport)> deliver)
{
    ToolReporter reporter;
    reporter.d = std::make_shared<State>();
    reporter.d->call = call;
    reporter.d->deliver = std::move(deliver);
    reporter.d->timer.start();
    return reporter;
}

void ToolReporter::report(ToolMessage message, Message::ToolCallInfo record) const
{
    if (!d)
        return;
    // exchange tests and sets in one step, so of two threads reporting together exactly one goes
    // on to post.
    if (d->reported.exchange(true)) {
        logLine(kTag + escapedForLog(QStringLiteral("工具 %1 (%2) 的重复结果已忽略").arg(d->call.name.trimmed(), d->call.id)));
        return;
    }
    if (message.toolCallId.isEmpty())
        message.toolCallId = d->call.id;
    if (message.name.isEmpty())
        message.name = d->call.name.trimmed();
    // A peer's error or a model's arguments of megabytes stay whole in the tool message and the
    // call; the record, shown and saved with its message, keeps their start.
    record.query = boundedToolRecordText(record.query);
    if (record.args)
        record.args = recordedToolArguments(*record.args);
    if (record.error)
        record.error = boundedToolRecordText(*record.error);
    d->post({std::move(message), std::move(record)});
}

void ToolReporter::reportFailure(const QString& text, std::optional<Message::ToolCallInfo> record) const
{
    if (!d)
        return;
    // failureReport fills in the message each time, so it can be dereferenced; going through
    // report() adds the bounds and the duplicate check.
    ToolCallReport r = failureReport(d->call, text, std::move(record), elapsedSeconds());
    report(*r.message, r.info);
}

void ToolReporter::reportAwaitingConfirmation(Message::ToolCallInfo start) const
{
    if (!d || d->reported.exchange(true))
        return;
    start.confirmationState = Message::ToolCallInfo::ConfirmationState::pending;
    d->post({std::nullopt, std::move(start)});
}

void ToolReporter::withdraw() const
{
    // The raised flag holds back later reports as well as the answer from ~State.
    if (d)
        d->reported.store(true);
}

double ToolReporter::elapsedSeconds() const
{
    return d ? double(d->timer.nsecsElapsed()) / 1e9 : 0.0;
}

bool ToolReporter::hasReported() const
{
    return d && d->reported.load();
}

Message::ToolCallInfo makeFinalToolCallInfo(const APIResponse::ToolCall& call, double durationSeconds)
{
    const QString name = call.name.trimmed();
    Message::ToolCallInfo info;
    info.id = QUuid::createUuid();
    info.toolName = toolDisplayName(name);
    info.query = toolArgumentSummary(call.arguments, name);
    info.args = recordedToolArguments(call.arguments);
    info.isLoading = false;
    info.duration = durationSeconds;
    return info;
}

std::optional<QString> recordedToolArguments(const QString& arguments)
{
    // Counted in UTF-16 units; a text exactly at the limit is still kept.
    if (arguments.size() > kMaxToolRecordText)
        return std::nullopt;
    return arguments;
}

} // namespace tegu
