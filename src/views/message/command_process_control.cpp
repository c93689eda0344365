#include "views/message/command_process_control.h"

#include <atomic>

namespace tegu {

namespace {
// No table wired: nothing was started here, so nothing is held or running.
class EmptyProcessTable : public CommandProcessControl {
public:
    bool abort(qint64) override { return false; }
    bool isRunning(qint64) override { return false; }
};

std::atomic<CommandProcessControl*> g_control{nullptr};
} // namespace

CommandProcessControl& CommandProcessRegistry::control()
{
    static EmptyProcessTable empty;
    CommandProcessControl* wired = g_control.load();
    return wired ? *wired : empty;
}

void CommandProcessRegistry::setControl(CommandProcessControl* control) { g_control.store(control); }

} // namespace tegu
