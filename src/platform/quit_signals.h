#pragma once
// A desktop program asked to end by the session (logout, kill, Ctrl+C in a terminal)
// quits its event loop normally, so the store is flushed and agents are stopped.

namespace tegu {

// Call once on the main thread after the application object exists.
// SIGTERM, SIGINT and SIGHUP then make QCoreApplication::quit() run on the main thread.
void quitOnTerminationSignals();

} // namespace tegu
