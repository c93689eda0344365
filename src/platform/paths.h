#pragma once
// Roots of the application's own folders, from the XDG variables.

#include <QString>

namespace tegu::paths {

inline constexpr const char* kAppFolder = "com.tegu";

// $XDG_DATA_HOME/com.tegu (the store lives here). Created 0700 when missing.
QString dataRoot();
// $XDG_CACHE_HOME/com.tegu (session folders, media caches, agent lists). Not created here.
QString cacheRoot();
// $XDG_CONFIG_HOME/com.tegu. Not created here.
QString configRoot();

// Creates path (and parents) when missing and sets the folder to owner-only (0700).
bool ensurePrivateDir(const QString& path);
// Sets a file to owner read/write only (0600).
bool makeFilePrivate(const QString& path);

} // namespace tegu::paths
