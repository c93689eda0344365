#pragma once
// Shared scaffolding of the tool tests: a state on its own store, tool calls, and a
// recorder of the reports a call ends with.

#include "common/records.h"
#include "common/test_main.h"
#include "state/app_state_test_support.h"
#include "platform/dispatch.h"
#include "tools/dispatch/tool_dispatcher.h"

#include <QSignalSpy>
#include <QTest>

namespace tegu::test {

inline APIResponse::ToolCall toolCall(const QString& name, const QString& arguments,
                                      const QString& id = QStringLiteral("call_1"))
{
    return APIResponse::ToolCall{id, name, arguments};
}

// Every final report and progress record of one call, with the thread each came on and
// whether the call that started it had returned by then.
struct ReportRecorder {
    QList<ToolCallReport> reports;
    QList<Message::ToolCallInfo> progress;
    bool started = false; // set by the test once executeToolCall returned
    bool reportBeforeReturn = false;
    bool reportOffMain = false;

    ToolCallCompletion completion()
    {
        return [this](const ToolCallReport& report) {
            if (!started)
                reportBeforeReturn = true;
            if (!isMainThread())
                reportOffMain = true;
            reports.append(report);
        };
    }
    ToolCallProgress progressCallback()
    {
        return [this](const Message::ToolCallInfo& info) { progress.append(info); };
    }

    // Waits for the first report, then a little longer to see that no second one follows.
    bool waitForOne(int timeoutMs = 10000)
    {
        if (!QTest::qWaitFor([this] { return !reports.isEmpty(); }, timeoutMs))
            return false;
        QTest::qWait(50);
        return reports.size() == 1 && !reportBeforeReturn && !reportOffMain;
    }
    const ToolCallReport& only() const { return reports.constFirst(); }
};

} // namespace tegu::test
