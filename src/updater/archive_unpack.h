#pragma once
// Unpacks a downloaded .tar.gz into a private folder, refusing every entry that could land
// outside it: absolute paths, ".." parts, links leaving the folder, hard links, devices.

#include <QString>

namespace tegu::update {

// Bounds of what one artefact may unpack to.
inline constexpr qint64 kMaxUnpackedBytes = 2ll << 30;
inline constexpr int kMaxEntries = 100000;

// Empty on success, else what was refused or failed. destination must exist; on failure
// its contents are left for the caller to remove. Callable from any thread.
QString unpackArchive(const QString& archivePath, const QString& destination);

} // namespace tegu::update
