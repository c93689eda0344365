#pragma once
// The contract between the dispatcher and the executors of the built-in tools.
//
// The dispatcher calls an executor with a ToolCallContext. The executor starts its work and
// returns; when it is done it calls context.reporter.report(...) exactly once, from any thread.
// The dispatcher turns that into the call's one final report on the main thread. Executors
// never throw: a failure is the text of the tool message and the record's `error`
// (reportFailure does both). An executor that drops every copy of its reporter without
// reporting still ends the call: the dispatcher answers with kNoResultText.

#include "model_client/api_response.h"
#include "state/message.h"
#include "tools/dispatch/tool_call_report.h"

#include <QString>
#include <QUuid>
#include <memory>

namespace tegu {

class AppState;

class ToolReporter {
public:
    // Answer of a call whose executor never reported.
    static inline const QString kNoResultText = QStringLiteral("工具没有返回结果");

    ToolReporter() = default; // reports nowhere (tests of executors may use their own)

    // The call's answer: the tool message (its tool_call_id and name are filled from the call
    // when empty) and the final record, whose query and error are cut to kMaxToolRecordText.
    // Later reports of the same call are ignored.
    void report(ToolMessage message, Message::ToolCallInfo record) const;
    // A failure: `text` is the tool message's content and the record's `error`; the record is
    // `record` (isLoading false, duration set) or, when absent, one made from the call.
    void reportFailure(const QString& text, std::optional<Message::ToolCallInfo> record = std::nullopt) const;
    // The call waits for the user's approval after all (an executor found out only while
    // running): `start` is the call's starting record with a pending confirmation. Counts
    // as the call's report; the caller runs the call again once the user agreed.
    void reportAwaitingConfirmation(Message::ToolCallInfo start) const;
    // The call ends unanswered, and nothing answers for it (the application quits and its
    // caller stores the call as stopped).
    void withdraw() const;
    // Seconds since the dispatcher handed the call over (the record's `duration`).
    double elapsedSeconds() const;
    bool hasReported() const;

    // Used by the dispatcher: the reporter of one call, delivering to `deliver` on the main thread.
    static ToolReporter create(const APIResponse::ToolCall& call, std::function<void(ToolCallReport)> deliver);

private:
    struct State;
    std::shared_ptr<State> d;
};

struct ToolCallContext {
    APIResponse::ToolCall call; // as the model sent it
    QString functionName;       // the call's name trimmed of white space
    // The chat session of the call; on the action path the action's id stands in for it.
    QUuid sessionId;
    AppState* state = nullptr;
    ToolReporter reporter;
    bool approved = false;   // the user has just agreed to this call
    // The record that asked for that approval (the card the user answered); null when unknown.
    QUuid approvedPrompt;
    bool actionPath = false; // nobody is there to ask
};

// Executors of the built-in tools (one per function name) and of MCP tools share this shape.
using ToolExecutor = std::function<void(const ToolCallContext&)>;

// A final record of a call built from the call itself, as most executors start theirs:
// new id, display name, argument summary, args, isLoading false, duration.
Message::ToolCallInfo makeFinalToolCallInfo(const APIResponse::ToolCall& call, double durationSeconds);

// The arguments a call's record keeps: whole up to kMaxToolRecordText, else none. The model's
// call in its message (originToolCalls) holds them whole, and a cut copy could not run again.
std::optional<QString> recordedToolArguments(const QString& arguments);

} // namespace tegu
