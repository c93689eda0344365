#pragma once
// Running one executor on one call, outside the dispatcher: the context the dispatcher would
// give it and a recorder of the call's one report.

#include "tool_test_support.h"

#include <functional>

namespace tegu::test {

// Calls executor with a context for call and waits for the call's one report (the test fails
// when there is none, a second one, one before the executor returned, or one off the main thread).
inline ToolCallReport runExecutor(const std::function<void(const ToolCallContext&)>& executor,
                                  const APIResponse::ToolCall& call, AppState* state, const QUuid& sessionId,
                                  int timeoutMs = 10000, const QUuid& approvedPrompt = {})
{
    auto recorder = std::make_shared<ReportRecorder>();
    {
        ToolCallContext context;
        context.call = call;
        context.functionName = call.name.trimmed();
        context.sessionId = sessionId;
        context.state = state;
        // The run after the user agreed to the card of that record.
        context.approved = !approvedPrompt.isNull();
        context.approvedPrompt = approvedPrompt;
        context.reporter = ToolReporter::create(call, [recorder](ToolCallReport report) {
            recorder->completion()(report);
        });
        executor(context);
    }
    recorder->started = true;
    if (!recorder->waitForOne(timeoutMs)) {
        QTest::qFail(qPrintable(QStringLiteral("expected one report on the main thread after the call, got %1%2%3")
                                    .arg(recorder->reports.size())
                                    .arg(recorder->reportBeforeReturn ? QStringLiteral(", one before return") : QString())
                                    .arg(recorder->reportOffMain ? QStringLiteral(", one off the main thread") : QString())),
                     __FILE__, __LINE__);
        return recorder->reports.isEmpty() ? ToolCallReport{} : recorder->reports.first();
    }
    return recorder->only();
}

inline QString contentOf(const ToolCallReport& report) { return report.message ? report.message->content : QString(); }

} // namespace tegu::test
