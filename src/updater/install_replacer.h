#pragma once
// Puts a new version in place of an install: the new tree (or AppImage) is staged beside the
// install on the same file system, the install is renamed to its marked backup, and the
// staged copy renamed into place; when that last step fails the backup is renamed back.

#include "updater/install_locator.h"

#include <QString>
#include <functional>

namespace tegu::update {

struct ReplaceHooks {
    // Runs between the two renames: where a kill leaves no install in place.
    std::function<void()> betweenRenames;
};

// newItem: an unpacked TEGU folder, or an AppImage file. Empty on success, else what failed
// (the install is then where it was). Callable from any thread.
QString replaceInstall(const InstallLocation& install, const QString& newItem, const ReplaceHooks& hooks = {});

} // namespace tegu::update
