#pragma once
// What the tool-call card uses of the command executor's live process table: abort acts
// only on a process this run started and still holds, and the background check asks the
// table whether that process still runs. By default the shared command executor answers;
// tests put a table of their own in its place.

#include <QtGlobal>

namespace tegu {

class CommandProcessControl {
public:
    virtual ~CommandProcessControl() = default;
    // Terminates the process group the executor started under this pid (TERM, then KILL
    // after a grace time) without waiting for it. False when the table holds no such process.
    // Main thread.
    virtual bool abort(qint64 pid) = 0;
    // Whether the held process still runs; a pid the table does not hold has ended. Main thread.
    virtual bool isRunning(qint64 pid) = 0;
};

struct CommandProcessRegistry {
    static CommandProcessControl& control();
    static void setControl(CommandProcessControl* control);
};

} // namespace tegu
