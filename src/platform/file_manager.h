#pragma once
// Showing a file in the desktop's file manager.

#include <QDBusConnection>
#include <QString>

namespace tegu {

// Shows path selected in its folder where the file manager offers that on the session bus
// (org.freedesktop.FileManager1), else opens its folder with the desktop's default handler.
// Returns at once; the file manager answers later.
void revealInFileManager(const QString& path);
void revealInFileManager(const QString& path, const QDBusConnection& bus);

} // namespace tegu
