#pragma once
// The browser engine's sandbox cannot start for root: there the engine would end the whole
// process at its first page. Run before the first web page of the process (before the
// application object), so that pages work for root and for a normal user alike.

namespace tegu::web_engine {

// For root without the sandbox already turned off: turns it off (with a log line) and
// returns true. For anybody else the sandbox stays on and nothing changes.
bool prepareSandbox();
// The same decision for a given user id, without touching the environment.
bool sandboxMustBeOff(unsigned effectiveUserId, bool alreadyOff);

} // namespace tegu::web_engine
