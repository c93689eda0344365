#pragma once
// What the tool-call card uses of the command executor's live process table: abort acts
// only on a process this run started and still holds, and the background check asks the
// table whether that process still runs. The application wires the executor's table at
// start-up; until then nothing is held, so abort kills nothing.

#include <QtGlobal>

namespace tegu {

class CommandProcessControl {
public:
    virtual ~CommandProcessControl() = default;
    // Terminates the process group the executor started under this pid (TERM, then KILL
    // after a grace time). False when the table holds no such process. May block: called
    // off the main thread.
    virtual bool abort(qint64 pid) = 0;
    // Whether the held process still runs; a pid the table does not hold has ended.
    virtual bool isRunning(qint64 pid) = 0;
};

struct CommandProcessRegistry {
    static CommandProcessControl& control();
    static void setControl(CommandProcessControl* control);
};

} // namespace tegu
