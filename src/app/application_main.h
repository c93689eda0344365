#pragma once
// The application's run, from the first object to the last flush of the store. main() is
// this alone; the end-to-end test runs the same start-up with a hook on the shown window.

#include <functional>

namespace tegu {

class TeguApp;

// `shown`, when given, runs once the main window has been shown, inside the event loop.
int runApplication(int& argc, char** argv, const std::function<void(TeguApp&)>& shown = {});

} // namespace tegu
