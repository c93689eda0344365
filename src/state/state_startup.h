#pragma once
// What the initialiser does after loading: the built-in tools and search engines completed
// against their catalogues, a first open session, the screenshot migration, the delayed MCP
// reconnection and the observer of new agent sessions.

namespace tegu {

class AppState;

class StateStartUp {
public:
    static void run(AppState& state);
};

} // namespace tegu
