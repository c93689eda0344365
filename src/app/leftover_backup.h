#pragma once
// The copy of the application that a self-update keeps while it installs the new one.
// The updater names it "TEGU.app.back" inside the applications folder and puts its
// marker file inside; the next start removes it. A folder without the marker is never
// removed, so a path that merely happens to match is left alone.

#include <QString>

namespace tegu {

inline constexpr const char* kAppBackupName = "TEGU.app.back";
inline constexpr const char* kAppBackupMarker = ".tegu-update-backup";

// The first application folder of the local domain ("/opt" on Linux), or empty.
QString localApplicationsDirectory();

// Deletes <applicationsDir>/TEGU.app.back when it is a folder carrying the updater's
// marker. Prints what happened; an empty dir or a missing backup prints nothing.
void removeLeftoverAppBackup(const QString& applicationsDir);

} // namespace tegu
