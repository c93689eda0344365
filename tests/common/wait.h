#pragma once
// Waiting for something that arrives through the event loop.

#include <functional>

namespace tegu::test {

// Runs the event loop until `condition` holds or `timeoutMs` passes; whether it holds.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

} // namespace tegu::test
