#pragma once
// Where the running application is installed, and whether it may replace itself there:
// an AppImage ($APPIMAGE) or a self-contained TEGU folder (the parent of bin/). A folder
// the user cannot write, or one under a package manager's prefix (/usr, a root-owned
// /opt), does not update itself; the reason says which. A program started from the backup
// an update stopped between its renames left (TEGU.back/bin/tegu), or with the install
// missing beside such a backup, is that install, so that its start-up puts it back.

#include <QString>

namespace tegu {

inline constexpr const char* kInstallFolderName = "TEGU";
inline constexpr const char* kBackupMarkerName = ".tegu-update-backup";

struct InstallLocation {
    enum class Kind { none, folder, appImage };
    Kind kind = Kind::none;
    QString path;       // the install folder, or the AppImage file
    QString executable; // what a relaunch starts
    QString reason;     // kind none: why this install does not update itself

    bool canSelfUpdate() const { return kind != Kind::none; }
    // The replaced install is kept here (a folder holding the marker) until the next start.
    QString backupPath() const { return path.isEmpty() ? QString() : path + QStringLiteral(".back"); }
    // The executable's place inside the backup: what starts when the install is gone.
    QString backupExecutable() const;
    // QTemporaryDir's template for the folder an update stages its new copy in, beside the
    // install so that the renames stay on one file system.
    QString stagingTemplate() const;
};

// executable: the running program's path; appImage: $APPIMAGE (empty when not one).
InstallLocation locateInstall(const QString& executable, const QString& appImage);
// The running application's install.
InstallLocation runningInstall();

// The start-up's cleanup of the previous update. Staging folders an update killed midway left
// beside the install go. The backup beside the install goes when it carries the marker and is
// not where this process runs from; when the install itself is missing (an update stopped
// between its two renames), the backup is put back instead. Prints what happened; nothing
// when there was nothing to clean.
void removeLeftoverAppBackup(const InstallLocation& install, const QString& runningExecutable);

} // namespace tegu
