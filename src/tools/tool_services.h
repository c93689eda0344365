#pragma once
// Start-up and quit wiring of the built-in tools, so that the application only has to call
// these two and the conversation engine only calls the dispatcher.

namespace tegu {

class AppState;

namespace ToolServices {
// After the state has loaded: records of commands that were still running when an earlier
// run ended are marked stopped (their processes are not this run's).
void install(AppState& state);
// At quit: the process groups of commands this run still holds are ended.
void uninstall();
} // namespace ToolServices

} // namespace tegu
