/*
 * Checks the environment for a session bus before asking Qt for its connection.
 */
#include "platform/session_bus.h"

#include <QFileInfo>

namespace tegu {

QDBusConnection desktopSessionBus()
{
    const QString runtimeBus = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    // Without XDG_RUNTIME_DIR the path is plain "/bus", hence the separate test.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")
        && (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") || !QFileInfo::exists(runtimeBus)))
        return QDBusConnection(QStringLiteral("tegu-no-session-bus"));
    return QDBusConnection::sessionBus();
}

} // namespace tegu
