/*
 * Tells whether Qt Quick should draw in software, from environment variables and device nodes.
 */
#include "platform/graphics_choice.h"

#include <QDir>

namespace tegu {

bool preferSoftwareSceneGraph(const QString& driDirectory)
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return false;
    // Device nodes are listed only with QDir::System. A missing folder gives an empty list.
    const QStringList nodes = QDir(driDirectory)
                                  .entryList({QStringLiteral("card*"), QStringLiteral("renderD*")},
                                             QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    return nodes.isEmpty();
}

} // namespace tegu
