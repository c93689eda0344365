#pragma once
// The action executor as the delegation tool reaches it: the actions folder sits above the
// tools, so the application wires the real service here at start-up. Until it does, a run is
// answered as an action that cannot start.

#include "platform/result.h"
#include "state/action_records.h"

#include <QString>
#include <functional>

namespace tegu {

class AppState;

class ActionExecutionInterface {
public:
    virtual ~ActionExecutionInterface() = default;
    // Runs the action once in the background; a temporary run is recorded neither in the
    // stored action nor in the statistics. The completion runs exactly once: on the main
    // thread with the finished run or an error text, or at once on the calling thread with
    // the error when the action cannot start (no model with its selectedModelId).
    using Completion = std::function<void(Result<ActionExecution, QString>)>;
    virtual void executeAction(const Action& action, AppState& state, bool isTemporary, Completion completion) = 0;
};

// Process-wide wiring; set on the main thread before the first use.
struct ActionServices {
    static ActionExecutionInterface* executor;
};

} // namespace tegu
