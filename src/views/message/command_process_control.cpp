/*
 * Answers process questions from one of two tables, the shared command executor's or a replacement
 * held in g_control. The choice is made on each control() call, so a swap shows at the next one.
 */
#include "views/message/command_process_control.h"

#include "tools/executors/command_executor.h"

namespace tegu {

namespace {
// The command executor's own table of the commands this run started.
class ExecutorProcessTable : public CommandProcessControl {
public:
    bool abort(qint64 pid) override { return CommandExecutor::shared().abortProcess(pid); }
    bool isRunning(qint64 pid) override
    {
        const QList<CommandExecutor::RunningCommand> running = CommandExecutor::shared().runningCommands();
        return std::any_of(running.cbegin(), running.cend(), [pid](const CommandExecutor::RunningCommand& c) { return c.processId == pid; });
    }
};

CommandProcessControl* g_control = nullptr;
} // namespace

CommandProcessControl& CommandProcessRegistry::control()
{
    static ExecutorProcessTable executor;
    return g_control ? *g_control : executor;
}

// Ownership stays with the caller: the control must outlive its registration, and null brings the
// executor's table back.
void CommandProcessRegistry::setControl(CommandProcessControl* control) { g_control = control; }

} // namespace tegu
