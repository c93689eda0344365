#pragma once
// Whether sound can be played now: a sound server answers and offers an output. Qt reads its
// device list once, when first asked, and keeps it: a server that starts after the app never
// shows there. This asks the server itself each time, off the main thread, within a deadline.

#include <QObject>
#include <functional>

namespace tegu {

// done(true) when a sound server answered with at least one output, false when none answered
// within deadlineMs or it offers none. done runs on the main thread, after this returns, and
// never when context is gone first.
void probeAudioOutput(int deadlineMs, QObject* context, std::function<void(bool found)> done);

// The same answer, waited for: never on the main thread. The server is connected to, never
// started.
bool findAudioOutput(int deadlineMs);

} // namespace tegu
