#pragma once
// The desktop's session bus, only where one runs.

#include <QDBusConnection>

namespace tegu {

// The session bus when DBUS_SESSION_BUS_ADDRESS is set or $XDG_RUNTIME_DIR/bus exists;
// otherwise a connection that is not connected (without one the bus library would start a
// bus of its own for the X display).
QDBusConnection desktopSessionBus();

} // namespace tegu
