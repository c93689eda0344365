#pragma once
// Without a GPU, OpenGL is emulated on the CPU: the driver and its shader compiler add about
// 80 MB to every window and compile shaders before the first frame. Qt Quick's own raster
// renderer draws the same items lighter and sooner there.

#include <QString>

namespace tegu {

// True when no GPU device node is in `driDirectory` (DRM "card*" or "renderD*") and the user
// has not chosen a renderer through QT_QUICK_BACKEND or QSG_RHI_BACKEND.
bool preferSoftwareSceneGraph(const QString& driDirectory = QStringLiteral("/dev/dri"));

} // namespace tegu
